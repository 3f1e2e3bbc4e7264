// Hyperparameters of a random-effect entry: a mapping of semantic names
// ("prec", "rho", ...) or positional names ("theta1", "theta2", ...) becomes
// the positional list; the list is checked for its length against the
// model's admitted count and for the keys of each hyper entry, and a new list
// of new mappings replaces the entry's `hyper`.
#include "random.hpp"

namespace safety {
namespace latent {
namespace {

using host::steal_or_throw;

constexpr const char* kHyperEntryKeys[] = {"prior", "param", "initial", "fixed"};

// The 1-based position a lower-cased key stands for, as a host int, or a
// null handle when it names none: a semantic name of the model, "theta"
// (position 1), or "theta" followed by what the host's int() reads as a
// whole number (which may be 0, negative or very large).
py::object position_of(py::handle key, Span<HyperName> names) {
    py::object rest;
    if (PyUnicode_Check(key.ptr())) {
        for (const HyperName& n : names) {
            if (PyUnicode_CompareWithASCIIString(key.ptr(), n.name) == 0) {
                return py::int_(n.position);
            }
        }
        const Py_ssize_t len = PyUnicode_GET_LENGTH(key.ptr());
        int starts = static_cast<int>(PyUnicode_Tailmatch(key.ptr(), host::interned("theta"), 0, len, -1));
        if (starts < 0) host::throw_current();
        if (!starts) return py::object();
        if (len == 5) return py::int_(1);
        rest = steal_or_throw(PyUnicode_Substring(key.ptr(), 5, len));
    } else {
        // A key whose lower() gave something else than text: asked through
        // its own operations (bytes refuse the text prefix with a TypeError).
        py::object starts = host::invoke_method(key, "startswith", py::handle(host::interned("theta")));
        if (!host::truthy(starts)) return py::object();
        if (!host::ne(key, host::interned("theta"))) return py::int_(1);
        py::object from5 = steal_or_throw(PySlice_New(py::int_(5).ptr(), Py_None, Py_None));
        rest = host::getitem(key, from5);
    }
    py::object number;
    if (host::catch_error(PyExc_ValueError, [&] { number = host::to_int(rest); })) return py::object();
    return number;
}

py::object lowered(py::handle key) {
    return host::call_method(key, "lower");
}

[[noreturn]] void refuse_count(const Call& c, const Entry& entry, py::handle count) {
    const LatentModel& m = *entry.model;
    if (m.min_hyper == m.max_hyper) {
        refuse(c, host::format("{} model expects exactly {} hyperparameter entr{}; got {}.", entry.model_name,
                               m.min_hyper, m.min_hyper == 1 ? "y" : "ies", count));
    }
    refuse(c, host::format("{} model expects between {} and {} hyperparameter entries; got {}.", entry.model_name,
                           m.min_hyper, m.max_hyper, count));
}

bool outside_count(const LatentModel& m, py::handle count) {
    return host::lt(count, py::int_(m.min_hyper)) || host::lt(py::int_(m.max_hyper), count);
}

// dict(value), as the host's mapping constructor takes it.
py::object as_dict(py::handle value) {
    py::object d = steal_or_throw(PyDict_New());
    host::dict_update(d, value);
    return d;
}

// The list form of a hyper mapping. Positions beyond the model's largest
// count are never materialised: such a mapping ends in the count refusal,
// which reports the highest position as the number of entries.
py::object list_from_mapping(const Call& c, const Entry& entry, py::handle hyper) {
    const Span<HyperName> names = entry.model->names;

    // Sizing: the highest position any key names (keys naming none are
    // reported by the placing pass below).
    py::object max_theta = py::int_(0);
    host::for_each(hyper, [&](py::handle key) {
        py::object pos = position_of(lowered(key), names);
        if (pos && host::lt(max_theta, pos)) max_theta = pos;
    });
    const bool materialise = !host::lt(py::int_(entry.model->max_hyper), max_theta);
    py::list list;
    if (materialise) {
        const Py_ssize_t n = host::as_ssize(max_theta);  // 0 to the largest count
        for (Py_ssize_t i = 0; i < n; ++i) list.append(py::dict());
    }

    // Placing: every key must name a position, each position once.
    py::dict placed;  // position -> the key that named it
    py::object items = host::call_method(hyper, "items");
    host::for_each(items, [&](py::handle pair) {
        auto [key, value] = unpack_pair(pair);
        py::object pos = position_of(lowered(key), names);
        if (!pos) {
            std::string shown;
            for (const HyperName& n : names) {
                if (!shown.empty()) shown += ", ";
                shown += std::string("'") + n.name + "'";
            }
            if (shown.empty()) shown = "'theta1'";
            refuse(c, host::format("{} model 'hyper' has unknown key '{}'. Use semantic names like {} or "
                                   "positional names like 'theta1', 'theta2', etc.",
                                   entry.model_name, key, host::str(shown)));
        }
        if (host::lt(pos, py::int_(1)) || host::lt(max_theta, pos)) {
            refuse(c, host::format("{} model 'hyper' key '{}' maps to invalid position {}.", entry.model_name, key,
                                   pos));
        }
        PyObject* earlier = PyDict_GetItemWithError(placed.ptr(), pos.ptr());
        if (earlier) {
            // Two names for one hyperparameter: keeping either would drop
            // the other's prior without a word.
            py::object first = py::reinterpret_borrow<py::object>(earlier);
            refuse(c, host::format("{} model 'hyper' keys '{}' and '{}' both map to position {}; give each "
                                   "hyperparameter only once.",
                                   entry.model_name, first, key, pos));
        }
        if (PyErr_Occurred()) host::throw_current();
        if (PyDict_SetItem(placed.ptr(), pos.ptr(), key.ptr()) < 0) host::throw_current();
        if (materialise) {
            const Py_ssize_t idx = host::as_ssize(pos) - 1;  // 1 to max_theta
            if (PyList_SetItem(list.ptr(), idx, value.inc_ref().ptr()) < 0) host::throw_current();
        }
    });
    if (!materialise) refuse_count(c, entry, max_theta);
    return list;
}

}  // namespace

void check_hyper(const Call& c, Entry& entry, py::handle given) {
    py::object hyper = py::reinterpret_borrow<py::object>(given);
    if (PyDict_Check(hyper.ptr())) hyper = list_from_mapping(c, entry, hyper);
    if (!PyList_Check(hyper.ptr())) {
        refuse(c, host::format("{} model 'hyper' must be a list of dicts or a dict with semantic names.",
                               entry.model_name));
    }
    py::object count = py::int_(host::length(hyper));
    if (outside_count(*entry.model, count)) refuse_count(c, entry, count);

    py::list validated;
    host::for_each(hyper, [&](py::handle element) {
        py::object d = as_dict(element);
        py::object keys = steal_or_throw(PyDict_Keys(d.ptr()));
        py::list extra = keys_outside(keys, span(kHyperEntryKeys));
        if (PyList_GET_SIZE(extra.ptr()) > 0) {
            refuse(c, host::format("{} model 'hyper' only allows {}; found {}.", entry.model_name,
                                   host::str(sorted_listing(span(kHyperEntryKeys))), host::join_sorted(extra)));
        }
        validated.append(d);
    });
    host::setitem(entry.dict, "hyper", validated);
}

}  // namespace latent
}  // namespace safety
