// The gate driver: snapshot the call, admit the families, then run every
// check in its fixed order. Each check is looked up by name in the module
// namespace at the moment it is called, so a check that is rebound (a later
// fix, a test double) is the one that runs.
#include "safety.hpp"

#include <Python.h>

namespace safety {

// The other groups of the gate core, one source file each.
void define_family_helpers(py::module_& m);     // core_family.cpp
void define_control_structure(py::module_& m);  // core_control.cpp
void define_compute_section(py::module_& m);    // core_sections.cpp
void define_untested_arguments(py::module_& m); // core_sections.cpp

namespace {

constexpr const char* kCaptureDoc =
    "Snapshot the raw arguments supplied by the user.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    args\n"
    "        Positional arguments as received by the public entry point.\n"
    "    kwargs\n"
    "        Keyword arguments as received by the public entry point.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    dict\n"
    "        A shallow copy of the keyword arguments for downstream use.\n"
    "\n"
    "    Notes\n"
    "    -----\n"
    "    This helper exists so that we can enforce feature allow-lists before\n"
    "    the main solver pipeline runs.  For now it performs a defensive copy\n"
    "    of the inputs; future revisions can add validation without changing\n"
    "    the call sites.\n"
    "    ";

enum class Capture { args, kwargs };

struct Step {
    const char* name;
    bool with_families;  // passed as the keyword argument families=...
};

// The checks after the family admission, in the order they run; they share its result.
constexpr Step kSteps[] = {
    {"enforce_gaussian_hyperstructure", true},
    {"enforce_gamma_hyperstructure", true},
    {"enforce_gamma_support", true},
    {"enforce_logistic_hyperstructure", true},
    {"enforce_loglogistic_hyperstructure", true},
    {"enforce_sn_hyperstructure", true},
    {"enforce_t_hyperstructure", true},
    {"enforce_beta_hyperstructure", true},
    {"enforce_scale_usage", true},
    {"enforce_control_structure", true},
    {"enforce_random_structure", false},
    {"enforce_compute_section", false},
    {"enforce_exposure_usage", true},
    {"enforce_poisson_exposure", true},
    {"enforce_nbinomial_exposure", true},
    {"enforce_binomial_trials", true},
    {"enforce_binomial_family_variant", true},
    {"enforce_beta_support", true},
    {"enforce_survival_response", true},
    {"enforce_poisson_support", true},
    {"enforce_nbinomial_support", true},
    {"enforce_binomial_support", true},
    {"enforce_exponential_support", true},
    {"enforce_lognormal_support", true},
    {"enforce_weibull_support", true},
    {"enforce_loglogistic_support", true},
    {"enforce_gaussian_support", true},
    {"enforce_logistic_support", true},
    {"enforce_t_support", true},
    {"enforce_sn_support", true},
    {"enforce_offset_values", false},
    {"enforce_weights_values", false},
    {"enforce_untested_arguments", false},
};

py::object capture_user_call(Call& c) {
    py::handle args = c.arg(Capture::args);      // exactly a tuple (tested on entry)
    py::handle kwargs = c.arg(Capture::kwargs);  // exactly a dict (tested on entry)

    // A new dict every time, never the caller's; the caller's own
    // __args__/__families__ entries are overwritten in the copy only.
    py::object snapshot = host::steal_or_throw(PyDict_Copy(kwargs.ptr()));
    py::object positional = PyTuple_GET_SIZE(args.ptr()) > 0
        ? py::reinterpret_borrow<py::object>(args)
        : py::reinterpret_steal<py::object>(PyTuple_New(0));
    if (PyDict_SetItemString(snapshot.ptr(), "__args__", positional.ptr()) < 0)
        host::throw_current();

    // Family admission first: nothing else runs without a valid family.
    py::object admitted = host::invoke(c.global("enforce_allowed_family"), snapshot);
    py::object families = host::tuple_of(admitted);
    if (PyDict_SetItemString(snapshot.ptr(), "__families__", families.ptr()) < 0)
        host::throw_current();

    // The fixed sequence. The kwnames tuple is built per call: the checks
    // are user-replaceable and must not share mutable state with us.
    py::object kwnames = host::steal_or_throw(Py_BuildValue("(s)", "families"));
    for (const Step& step : kSteps) {
        py::object check = c.global(step.name);
        // The result is dropped.
        if (step.with_families) {
            host::vectorcall(check, {snapshot, families}, kwnames);
        } else {
            host::vectorcall(check, {snapshot});
        }
    }

    return snapshot;
}

}  // namespace

void define_core(py::module_& m) {
    host::define(m, host::Fn("capture_user_call")
                        .doc(kCaptureDoc)
                        .params({host::P(Capture::args, "args").ann("Tuple[Any, ...]").exact(&PyTuple_Type),
                                 kwargs_param(Capture::kwargs)})
                        .returns("Dict[str, Any]")
                        .impl(capture_user_call));

    define_family_helpers(m);
    define_control_structure(m);
    define_compute_section(m);
    define_untested_arguments(m);
}

}  // namespace safety
