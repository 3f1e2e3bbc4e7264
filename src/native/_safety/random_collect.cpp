// enforce_random_structure: finds the model mapping, collects the entries of
// its `random` into the check's own copies, runs every stage over them, and
// only when every entry has passed replaces `random` in the caller's mapping
// (a refused call leaves the caller's objects exactly as they were).
#include "random.hpp"

namespace safety {
namespace latent {
namespace {

using host::steal_or_throw;

// A new plain dict with the items of `spec`, as dict(spec) makes it.
py::object ensure_entry(const Call& c, py::handle spec) {
    if (!PyDict_Check(spec.ptr())) refuse(c, "random effect specifications must be dicts.");
    py::object copy = steal_or_throw(PyDict_New());
    host::dict_merge(copy, spec);
    return copy;
}

py::list collect(const Call& c, py::handle block) {
    py::list entries;
    bool labelled = false;
    if (PyDict_Check(block.ptr())) {
        // A mapping that names a model is a single entry, not a table of them.
        labelled = !host::contains(block, "model");
    }
    if (labelled) {
        py::object items = host::call_method(block, "items");
        host::for_each(items, [&](py::handle pair) {
            auto [label, spec] = unpack_pair(pair);
            py::object entry = ensure_entry(c, spec);
            // The label names the effect unless the entry brings its own id
            // (or a covariate, from which the id is taken later).
            if (dict_entry(entry, "id").is_none() && dict_entry(entry, "covariate").is_none()) {
                host::setitem(entry, "id", label);
            }
            entries.append(entry);
        });
        return entries;
    }
    if (PyList_Check(block.ptr()) || PyTuple_Check(block.ptr())) {
        host::for_each(block, [&](py::handle spec) { entries.append(ensure_entry(c, spec)); });
    } else {
        entries.append(ensure_entry(c, block));
    }
    return entries;
}

py::object enforce_random_structure(Call& c) {
    py::handle kwargs = c.arg(KwargsOnly::kwargs);  // exactly a dict
    py::object model = model_entry(kwargs);
    if (!PyDict_Check(model.ptr())) return py::none();
    py::object block = mapping_get(model, "random");
    if (block.is_none()) return py::none();

    py::list entries = collect(c, block);
    const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
    if (n == 0) refuse(c, "empty random-effect specification is not allowed.");

    // Every SPDE entry is validated before any other entry is looked at.
    const std::vector<bool> spde = spde_pass(c, entries);

    // The list is the gate's own; its size is still read at every step, as
    // the rules below run code of the caller's.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(entries.ptr()); ++i) {
        if (spde[static_cast<size_t>(i)]) continue;
        Entry entry;
        entry.dict = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i));
        check_model_keys_id(c, entry);
        if (entry.model->rule) entry.model->rule(c, entry);
        py::object hyper = dict_entry(entry.dict, "hyper");
        if (!hyper.is_none()) check_hyper(c, entry, hyper);
    }

    // The one write into an object the caller shares.
    host::setitem(model, "random", entries);
    return py::none();
}

}  // namespace
}  // namespace latent

void define_random(py::module_& m) {
    host::define(m, plain_check("enforce_random_structure", latent::enforce_random_structure));
}

}  // namespace safety
