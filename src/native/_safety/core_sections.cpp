// The compute switches of `control` and the block on top-level arguments
// whose effect on the engine's input files is not yet verified.
#include "reading/reading.hpp"

#include <Python.h>

#include <vector>

namespace safety {
namespace {

using host::steal_or_throw;

// ---------------------------------------------------------------- compute

// The admitted compute switches, made in the module's load step and kept
// for the life of the process (see the control tables for why not lazily).
PyObject* g_compute_keys = nullptr;

PyObject* allowed_compute_keys() { return g_compute_keys; }

py::object enforce_compute_section(Call& c) {
    py::handle kwargs = c.arg(KwargsOnly::kwargs);  // exactly a dict

    // `kwargs.get("control") or {}`; only a mapping is examined here,
    // the control-structure check owns the rest of its shape.
    py::object control = dict_entry(kwargs, "control");
    if (!host::truthy(control)) return py::none();
    if (!PyDict_Check(control.ptr())) return py::none();

    // Through the mapping's own get (the plain lookup for an exact dict).
    py::object compute = mapping_get(control, "compute");
    if (compute.is_none()) return py::none();
    if (!PyDict_Check(compute.ptr())) {
        refuse(c, "control['compute'] must be a dict if provided.");
    }

    // Every unsupported switch is named, before any value is looked at.
    py::object key_list = PyDict_CheckExact(compute.ptr())
        ? steal_or_throw(PyDict_Keys(compute.ptr()))
        : host::invoke_method(compute, "keys");
    py::object keys = host::set_of(key_list);
    py::object extra = host::sub(keys, allowed_compute_keys());
    if (PySet_GET_SIZE(extra.ptr()) > 0) {
        refuse(c, host::format("unsupported keys in control['compute']: {}. Allowed: {}.", host::join_sorted(extra),
                               host::join_sorted(allowed_compute_keys())));
    }

    // Values: a bool, or an int (subclasses too) equal to 0 or 1.
    py::object present = host::bit_and(allowed_compute_keys(), keys);
    host::for_each(present, [&](py::handle key) {
        py::object value = host::getitem(compute, key);
        if (PyBool_Check(value.ptr())) return;
        if (PyLong_Check(value.ptr()) &&
            (host::same_or_eq(value, py::int_(0)) || host::same_or_eq(value, py::int_(1)))) {
            return;
        }
        refuse(c, host::format("control['compute']['{}'] must be boolean.", key));
    });
    return py::none();
}

// ---------------------------------------------------------- untested args

struct Untested {
    const char* name;
    const char* description;
    bool true_allowed;  // the object True itself passes
};

// Observation, output and execution arguments, examined in this order.
constexpr Untested kUntested[] = {
    {"strata", "stratification specification", false},
    {"lp_scale", "linear predictor scale", false},
    {"link_covariates", "link function covariates", false},
    {"selection", "selection specification", false},
    {"silent", "silent mode", false},
    {"enginerun", "custom VESK binary path", false},
    {"vesk_arg", "custom VESK arguments", false},
    {"safe", "safe mode retry behavior", true},
    {"debug", "debug mode", false},
    {"dry_run", "dry run mode", false},
    {"collect", "result collection flag", true},
};

constexpr double kDefaultQuantiles[] = {0.025, 0.5, 0.975};

constexpr const char* kUntestedDoc =
    "Block top-level arguments that have not been tested for input file parity with R-VESK.\n"
    "\n"
    "    These arguments may work but have not been verified to produce identical\n"
    "    model and data input files. They will be enabled as testing coverage\n"
    "    expands.\n"
    "    ";

[[noreturn]] void refuse_quantiles(const Call& c, py::handle cause) {
    py::object defaults = steal_or_throw(Py_BuildValue("(ddd)", kDefaultQuantiles[0],
                                                       kDefaultQuantiles[1],
                                                       kDefaultQuantiles[2]));
    py::str message = host::concat(
        {py::str("custom 'quantiles' values are not yet tested for input "
                 "file parity with R-VESK. Please use the default quantiles "),
         host::repr(defaults), py::str(" or omit the argument.")});
    if (cause) refuse_from(c, message, cause);
    refuse(c, message);
}

py::object enforce_untested_arguments(Call& c) {
    py::handle kwargs = c.arg(KwargsOnly::kwargs);  // exactly a dict

    for (const Untested& row : kUntested) {
        py::object value = dict_entry(kwargs, row.name);
        if (value.is_none()) continue;  // None counts as absent
        if (row.true_allowed && value.ptr() == Py_True) continue;
        refuse(c, std::string("'") + row.name + "' (" + row.description +
                            ") is not yet tested for input file parity with R-VESK. This feature "
                            "will be enabled once testing coverage is complete.");
    }

    py::object quantiles = dict_entry(kwargs, "quantiles");
    if (quantiles.is_none()) return py::none();

    // Read the value as floats, item by item, as float() reads them. A value
    // that cannot be read that way is not the default either: it is refused
    // with the same message, its conversion error as the cause. Errors
    // outside TypeError/ValueError (an int too large for a float) propagate.
    std::vector<double> user_q;
    if (auto conversion_error = host::catch_error({PyExc_TypeError, PyExc_ValueError}, [&] {
            refuse_claimed_numpy(quantiles);
            host::for_each(quantiles, [&](py::handle item) { user_q.push_back(item_float(item)); });
        })) {
        refuse_quantiles(c, *conversion_error);
    }

    bool same = user_q.size() == 3;
    for (size_t i = 0; same && i < 3; ++i) same = user_q[i] == kDefaultQuantiles[i];
    if (!same) refuse_quantiles(c, py::handle());
    return py::none();
}

}  // namespace

void define_compute_section(py::module_& m) {
    if (!g_compute_keys) {
        g_compute_keys = host::text_set({"config", "dic", "cpo", "mlik", "return_marginals", "waic", "po"})
                             .release()
                             .ptr();
    }
    host::define(m, plain_check("enforce_compute_section", enforce_compute_section));
}

void define_untested_arguments(py::module_& m) {
    host::define(m, plain_check("enforce_untested_arguments", enforce_untested_arguments).doc(kUntestedDoc));
}

}  // namespace safety
