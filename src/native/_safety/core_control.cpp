// The shape of the `control` mapping: admitted sections, the family block's
// and the predictor's link-control setting, the predictor section and the
// engine section with its strategy choices. Read only; every section is read
// through its own get/keys/membership, so a dict subclass answers for itself.
#include "safety.hpp"
#include "reading/reading.hpp"

#include <Python.h>

#include <initializer_list>

namespace safety {
namespace {

using host::steal_or_throw;

enum class Control { kwargs, families };

// The admitted names and choices. They are made in the module's load step
// and kept for the life of the process (never released: a call may use them
// until the interpreter is gone); building them lazily on a first call would
// run the host under a C++ initialisation guard, which can deadlock against
// the interpreter lock when two threads make that call.
struct Tables {
    PyObject* top = nullptr;
    PyObject* vesk_keys = nullptr;
    PyObject* vb_keys = nullptr;
    PyObject* strategy = nullptr;
    PyObject* int_strategy = nullptr;
};
Tables g_tables;

void make_tables() {
    if (g_tables.top) return;
    Tables t;
    t.top = host::text_set({"family", "predictor", "compute", "vesk", "fixed", "mode", "expert",
                            "hazard", "lincomb", "update", "lp_scale", "pardiso", "stiles",
                            "taucs", "numa", "only_hyperparam"}).release().ptr();
    t.vesk_keys = host::text_set({"strategy", "int.strategy", "int_strategy", "control_vb",
                                  "adaptive_max"}).release().ptr();
    t.vb_keys = host::text_set({"enable", "strategy", "iter_max", "hessian_update",
                                "hessian_strategy", "verbose", "f_enable_limit",
                                "emergency"}).release().ptr();
    t.strategy = host::text_set({"auto", "gaussian", "simplified.laplace", "laplace",
                                 "adaptive"}).release().ptr();
    t.int_strategy = host::text_set({"auto", "ccd", "grid", "eb", "user", "user.std"}).release().ptr();
    g_tables = t;
}

PyObject* allowed_top() { return g_tables.top; }
PyObject* allowed_vesk_keys() { return g_tables.vesk_keys; }
PyObject* allowed_vb_keys() { return g_tables.vb_keys; }
PyObject* strategy_choices() { return g_tables.strategy; }
PyObject* int_strategy_choices() { return g_tables.int_strategy; }

bool is_mapping(py::handle x) { return PyDict_Check(x.ptr()); }

// set(section.keys()) - allowed
py::object extra_keys(py::handle section, PyObject* allowed) {
    if (PyDict_CheckExact(section.ptr())) {
        // The common case without building the key set: keys are hashable
        // and hashed already, so the walk runs no user code but a key's
        // __eq__ against an admitted name; the list keeps each key alive.
        py::object keys = steal_or_throw(PyDict_Keys(section.ptr()));
        py::object extra = steal_or_throw(PySet_New(nullptr));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
            py::object k = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(keys.ptr(), i));
            int in = PySet_Contains(allowed, k.ptr());
            if (in < 0) host::throw_current();
            if (!in && PySet_Add(extra.ptr(), k.ptr()) < 0) host::throw_current();
        }
        return extra;
    }
    py::object keys = host::invoke_method(section, "keys");
    py::object ks = host::set_of(keys);
    return host::sub(ks, allowed);
}

// The keys of `section` outside `allowed`, refused when there are any: the
// message names them at its one placeholder or, with `listing` set, names
// the admitted keys at the first and them at the second.
void refuse_extra_keys(const Call& c, py::handle section, PyObject* allowed, const char* message,
                       bool listing = false) {
    py::object extra = extra_keys(section, allowed);
    if (PySet_GET_SIZE(extra.ptr()) == 0) return;
    if (listing) refuse(c, host::format(message, host::join_sorted(allowed), host::join_sorted(extra)));
    refuse(c, host::format(message, host::join_sorted(extra)));
}

bool text_in(py::handle text, PyObject* set) {
    int r = PySet_Contains(set, text.ptr());
    if (r < 0) host::throw_current();
    return r == 1;
}


// Link-control validation, bound to the families of the enclosing call.
// `block` is exactly a dict or None (the caller tests that).
void validate_control_link(const Call& c, py::handle families, py::handle block) {
    if (!any_named(families, {"gamma", "gammasurv"})) {
        refuse(c, "control.link is only allowed for gamma likelihoods.");
    }
    if (!is_mapping(block)) {
        refuse(c, "control.link configuration must be a dict.");
    }
    py::object model = mapping_get(block, "model");
    if (model.is_none()) {
        refuse(c, "control.link['model'] must be specified.");
    }
    py::str model_norm = host::normalized(model);  // a failing str() propagates
    bool is_survival = any_named(families, {"gammasurv"});
    if (is_survival) {
        bool log_like = host::same_or_eq(model_norm, host::interned("log")) ||
                        host::same_or_eq(model_norm, host::interned("neglog"));
        if (!log_like && !host::same_or_eq(model_norm, host::interned("quantile"))) {
            refuse(c, "only 'log', 'neglog', or 'quantile' control.link model is allowed for gammasurv.");
        }
        if (log_like) return;
    } else if (!host::same_or_eq(model_norm, host::interned("quantile"))) {
        refuse(c, "only 'quantile' control.link model is allowed for gamma.");
    }
    py::object quantile = mapping_get(block, "quantile");
    if (quantile.is_none()) {
        refuse(c, "control.link['quantile'] must be provided when model='quantile'.");
    }
    double q = 0.0;
    if (auto err = host::catch_exception([&] { q = item_float(quantile); })) {
        refuse_from(c, "quantile must be numeric.", *err);
    }
    if (!(q > 0.0 && q < 1.0)) {
        refuse(c, "quantile must be in (0,1).");
    }
}

// The choice form: str(value).strip().lower() with "_" read as ".".
void normalize_choice(const Call& c, const char* name, py::handle value, PyObject* allowed) {
    py::object form;
    if (auto err = host::catch_exception([&] {
            py::str text = host::normalized(value);
            form = steal_or_throw(PyUnicode_Replace(text.ptr(), py::str("_").ptr(),
                                                    py::str(".").ptr(), -1));
        })) {
        refuse_from(c, host::format("control['vesk']['{}'] must be a string.", name), *err);
    }
    if (!text_in(form, allowed)) {
        refuse(c, host::format("control['vesk']['{}'] must be one of {}; got '{}'.", name, host::join_sorted(allowed),
                               value));
    }
}

// A control_vb choice, when set: its normalised text is one of `choices`,
// which the refusal names as `expected`.
void check_vb_choice(const Call& c, py::handle vb, const char* name,
                     std::initializer_list<const char*> choices, const char* expected) {
    py::object value = mapping_get(vb, name);
    if (value.is_none()) return;
    py::str text = host::normalized(value);
    for (const char* choice : choices) {
        if (host::same_or_eq(text, host::interned(choice))) return;
    }
    refuse(c, host::format("control['vesk']['control_vb']['{}'] must be {}; got '{}'.", name, expected, value));
}

// A link-control setting handed to the validation must be exactly a dict
// (or None where the caller allows it).
void expect_link_setting(py::handle link_conf) {
    host::expect_exact(link_conf, &PyDict_Type, /*none_ok=*/true);
}

py::object enforce_control_structure(Call& c) {
    py::handle kwargs = c.arg(Control::kwargs);      // exactly a dict
    py::handle families = c.arg(Control::families);  // exactly a tuple

    // The control mapping and its sections.
    py::object control = mapping_get(kwargs, "control");
    if (control.is_none()) return py::none();
    if (!is_mapping(control)) {
        refuse(c, "'control' must be a dict when provided.");
    }
    refuse_extra_keys(c, control, allowed_top(), "unsupported keys in 'control': {}.");

    // The family block: a mapping, and its link-control setting.
    py::object family = mapping_get(control, "family");
    if (!family.is_none() && !is_mapping(family)) {
        refuse(c, "control['family'] must be a dict.");
    }
    if (!family.is_none()) {
        py::object link_conf = mapping_get(family, "control.link");
        if (!host::truthy(link_conf)) link_conf = mapping_get(family, "control_link");
        if (!link_conf.is_none()) {
            expect_link_setting(link_conf);
            validate_control_link(c, families, link_conf);
        }
    }

    // The predictor section. Without one, only its own steps are
    // skipped: the engine section below is still examined.
    py::object predictor = mapping_get(control, "predictor");
    if (!predictor.is_none()) {
        if (!is_mapping(predictor)) {
            refuse(c, "control['predictor'] must be a dict.");
        }
        py::object allowed_predictor = steal_or_throw(PySet_New(nullptr));
        for (const char* k : {"compute", "link"}) {
            if (PySet_Add(allowed_predictor.ptr(), py::str(k).ptr()) < 0) host::throw_current();
        }
        if (host::contains(predictor, "control.link") || host::contains(predictor, "control_link")) {
            py::object link_conf = mapping_get(predictor, "control.link");
            if (!host::truthy(link_conf)) link_conf = mapping_get(predictor, "control_link");
            expect_link_setting(link_conf);
            validate_control_link(c, families, link_conf);  // None is refused there
            // Only the dotted spelling is admitted; control_link always ends
            // in the unsupported-keys rejection below.
            if (PySet_Add(allowed_predictor.ptr(), py::str("control.link").ptr()) < 0)
                host::throw_current();
        }
        refuse_extra_keys(c, predictor, allowed_predictor.ptr(), "unsupported keys in control['predictor']: {}.");
        if (host::contains(predictor, "compute")) {
            py::object compute = mapping_get(predictor, "compute");
            if (!PyBool_Check(compute.ptr())) {
                refuse(c, "control['predictor']['compute'] must be True/False.");
            }
        }
    }

    // The engine section.
    py::object vesk = mapping_get(control, "vesk");
    if (vesk.is_none()) return py::none();
    if (!is_mapping(vesk)) {
        refuse(c, "control['vesk'] must be a dict when provided.");
    }
    refuse_extra_keys(c, vesk, allowed_vesk_keys(), "control['vesk'] currently supports only {} overrides; found {}.",
                      /*listing=*/true);

    // The variational-Bayes sub-block.
    py::object vb = mapping_get(vesk, "control_vb");
    if (!vb.is_none()) {
        if (!is_mapping(vb)) {
            refuse(c, "control['vesk']['control_vb'] must be a dict.");
        }
        refuse_extra_keys(c, vb, allowed_vb_keys(), "control['vesk']['control_vb'] supports only {} keys; found {}.",
                          /*listing=*/true);
        check_vb_choice(c, vb, "strategy", {"mean", "variance"}, "'mean' or 'variance'");
        check_vb_choice(c, vb, "hessian_strategy", {"default", "full", "partial", "diagonal"},
                        "one of 'default', 'full', 'partial', 'diagonal'");
    }

    // The two strategy choices.
    py::object strategy = mapping_get(vesk, "strategy");
    if (!strategy.is_none()) normalize_choice(c, "strategy", strategy, strategy_choices());
    py::object int_strategy = mapping_get(vesk, "int.strategy");
    if (int_strategy.is_none() && host::contains(vesk, "int_strategy")) {
        int_strategy = mapping_get(vesk, "int_strategy");
    }
    if (!int_strategy.is_none()) {
        normalize_choice(c, "int.strategy", int_strategy, int_strategy_choices());
    }
    return py::none();
}

}  // namespace

void define_control_structure(py::module_& m) {
    make_tables();
    host::define(m, host::Fn("enforce_control_structure")
                        .doc("Allow only ``family`` and ``predictor`` keys in control, and constrain predictor.")
                        .params({kwargs_param(Control::kwargs),
                                 host::P(Control::families, "families")
                                     .ann("Tuple[str, ...]")
                                     .exact(&PyTuple_Type)
                                     .def(py::tuple())})
                        .returns("None")
                        .impl(enforce_control_structure));
}

}  // namespace safety
