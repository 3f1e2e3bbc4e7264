// quorval.options: the process-wide engine options.
//
// Defaults are never stored: the table is rebuilt on every read, so
// `num.threads` follows the CPU count of the moment, and the only state is
// `_VESK_OPTIONS`, the values the user has set. The program keys `vesk.call`
// and `tessor.call` are not in the table; while the user has not set them,
// every read locates the programs again through the enginerun module.
//
// Every function finds the store, its siblings, the imported locators and the
// modules it uses (os, warnings) in the module namespace at the moment of the
// call, so rebinding any of them on the module changes what the others do.
#include "host/host.hpp"

#include <Python.h>

#include <string>

namespace {
namespace py = pybind11;
using host::Call;
using host::Fn;
using host::P;

// The parameters of each function, in declaration order.
enum class GetOption { option };
enum class SetOption { args, kwargs };
enum class SetOne { option, value };

const char* const kModuleDoc =
    "Global options for quorval, the counterpart of the R-VESK options.\n"
    "\n"
    "    vesk_get_option()                     all current values, as a dict\n"
    "    vesk_get_option('key')                one value\n"
    "    vesk_get_option(['key1', 'key2'])     a list of values\n"
    "    vesk_set_option(key=value, ...)       set options by keyword\n"
    "    vesk_set_option('key', value)         set one option by its key\n"
    "    vesk_get_option_default()             the defaults, as a new dict\n"
    "    vesk_enabled_Cordane_features()       whether Cordane.features is on\n";

const char* const kGetDoc =
    "\n    Get current option(s). If option is None, return a dict of current values.\n"
    "    Special handling for 'vesk.call' and 'tessor.call' to avoid recursion.\n    ";

const char* const kSetDoc =
    "\n    Set global options.\n"
    "    Supported calls:\n"
    "      vesk_set_option(key=value, ...)\n"
    "      vesk_set_option(**{'vesk.mode': 'classic', 'num.threads': '4:1'})\n"
    "      vesk_set_option('key', value)\n    ";

// "head" + middle + "tail" with the host's `+` (so a str subclass's own
// __radd__ is honoured).
py::object add3(const char* head, py::handle middle, const char* tail) {
    return host::add(host::add(py::str(head), middle), py::str(tail));
}

// True when v is a str (or subclass) whose lower() reads "remote" or "vesk.remote".
bool names_remote(py::handle v) {
    if (!PyUnicode_Check(v.ptr())) return false;
    py::object lowered = host::invoke_method(v, "lower");
    return host::eq(lowered, "remote") || host::eq(lowered, "vesk.remote");
}

// The remote launcher's path in place of a value naming remote execution,
// when the launcher is found; the value itself otherwise.
py::object resolve_remote(const Call& c, py::object value) {
    if (!names_remote(value)) return value;
    py::object script = host::invoke(c.global("vesk_remote_script"));
    if (host::truthy(script)) return script;
    return value;
}

void warn(const Call& c, py::handle message) {
    host::invoke_method(c.global("warnings"), "warn", message);
}

// The `num.threads` default: the CPU count clamped to 1..16.
py::object cpu_default_string(Call& c) {
    py::object n = host::invoke_method(c.global("os"), "cpu_count");
    if (!host::truthy(n)) n = py::int_(1);
    // The clamp keeps n only while n < 16 and then only while n > 1, exactly
    // as min/max do; a value that compares false both ways (a NaN from a
    // replaced counter) therefore ends as 16, not as itself.
    py::int_ sixteen(16), one(1);
    if (!host::lt(n, sixteen)) n = sixteen;
    if (!host::gt(n, one)) n = one;
    return host::format("{}:1", n);
}

// The 24 defaults, in table order, in a new dict.
py::object get_option_default(Call& c) {
    py::dict d;
    d["vesk.arg"] = py::none();
    d["tessor.arg"] = py::str("");
    d["num.threads"] = host::invoke(c.global("_cpu_default_string"));
    d["smtp"] = py::str("default");
    d["safe"] = py::bool_(true);
    d["keep"] = py::bool_(false);
    d["verbose"] = py::bool_(false);
    d["save.memory"] = py::bool_(false);
    d["internal.opt"] = py::bool_(true);
    d["working.directory"] = py::none();
    d["silent"] = py::bool_(true);
    d["debug"] = py::bool_(false);
    d["show.warning.graph.file"] = py::bool_(true);
    d["scale.model.default"] = py::bool_(false);
    d["short.summary"] = py::bool_(false);
    d["vesk.timeout"] = py::int_(0);
    d["tessor.timeout"] = py::int_(0);
    d["vesk.mode"] = py::str("compact");
    d["malloc.lib"] = py::str("mi");
    d["tessor.evolution"] = py::int_(2);
    d["tessor.evolution.warn"] = py::bool_(true);
    d["tessor.evolution.verbosity"] = py::str("default");
    d["Cordane.features"] = py::bool_(false);
    d["numa"] = py::bool_(false);
    return std::move(d);
}

// Reads the whole table, one key, or a list of keys.
py::object get_option(Call& c) {
    py::object option = py::reinterpret_borrow<py::object>(c.arg(GetOption::option));
    py::object defaults = host::invoke(c.global("vesk_get_option_default"));

    // Locate the programs the user has not named, whatever is asked for.
    if (!host::contains(c.global("_VESK_OPTIONS"), py::str("vesk.call"))) {
        host::setitem(defaults, py::str("vesk.call"), host::invoke(c.global("enginerun_builtin")));
    }
    if (!host::contains(c.global("_VESK_OPTIONS"), py::str("tessor.call"))) {
        host::setitem(defaults, py::str("tessor.call"), host::invoke(c.global("tessor_call_builtin")));
    }

    py::object store = c.global("_VESK_OPTIONS");
    if (option.is_none()) {
        py::object result = host::call_one(host::type_object(&PyDict_Type), defaults);
        host::invoke_method(result, "update", store);
        py::object user_call = host::invoke_method(store, "get", "vesk.call");
        if (names_remote(user_call)) {
            py::object script = host::invoke(c.global("vesk_remote_script"));
            if (host::truthy(script)) host::setitem(result, py::str("vesk.call"), script);
        }
        return result;
    }

    const bool single = PyUnicode_Check(option.ptr());
    py::list keys;
    if (single) {
        keys.append(option);
    } else {
        keys = host::list_of(option);
    }

    py::list values;
    // Index loop over a list we own: a key's __eq__ may run user code, but
    // nobody else holds this list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        py::object key = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(keys.ptr(), i));
        if (host::contains(store, key)) {
            // The user's object itself; a "remote" vesk.call stays unresolved
            // here so that enginerun_no_remote sees what was set.
            values.append(host::getitem(store, key));
        } else if (host::contains(defaults, key)) {
            py::object value = host::getitem(defaults, key);
            if (host::eq(key, "vesk.call")) value = resolve_remote(c, value);
            values.append(value);
        } else {
            host::key_error(host::format("Unknown option '{}'", key));
        }
    }
    if (single) return values[0];
    return std::move(values);
}

// Stores one pair after checking the key.
py::object set_one(Call& c) {
    py::handle option = c.arg(SetOne::option);
    py::handle value = c.arg(SetOne::value);
    py::object keys = host::invoke_method(host::invoke(c.global("vesk_get_option_default")), "keys");
    py::object valid = host::set_of(keys);
    if (PySet_Add(valid.ptr(), py::str("vesk.call").ptr()) < 0) host::throw_current();
    if (PySet_Add(valid.ptr(), py::str("tessor.call").ptr()) < 0) host::throw_current();
    if (!host::contains(valid, option)) {
        host::key_error(add3("Unknown option '", option, "'"));
    }
    host::setitem(c.global("_VESK_OPTIONS"), option, value);
    return py::none();
}

bool equals_any(py::handle value, std::initializer_list<const char*> texts) {
    py::tuple choices(texts.size());
    size_t i = 0;
    for (const char* t : texts) {
        PyTuple_SET_ITEM(choices.ptr(), i++, py::str(t).release().ptr());
    }
    return host::contains(choices, value);
}

// One pass of checks over the current values, after every set.
py::object post_set_checks(Call& c) {
    // Engine mode.
    py::object mode = host::invoke(c.global("vesk_get_option"), "vesk.mode");
    if (!equals_any(mode, {"compact", "classic", "twostage", "experimental"})) {
        host::value_error(
            "Invalid 'vesk.mode'. Must be 'compact', 'classic', 'twostage', or 'experimental'.");
    }
    if (host::eq(mode, "experimental")) {
        host::setitem(c.global("_VESK_OPTIONS"), py::str("vesk.mode"), py::str("compact"));
    }

    // Memory allocator.
    py::object lib = host::invoke(c.global("vesk_get_option"), "malloc.lib");
    if (lib.is_none() || host::eq(lib, "default")) {
        py::object fallback = host::getitem(host::invoke(c.global("vesk_get_option_default")), py::str("malloc.lib"));
        host::setitem(c.global("_VESK_OPTIONS"), py::str("malloc.lib"), fallback);
    } else if (PyUnicode_Check(lib.ptr()) && host::truthy(host::invoke_method(lib, "startswith", "/")) &&
               !host::truthy(host::invoke_method(host::attr(c.global("os"), "path"), "exists", lib))) {
        warn(c, add3("User-defined library for option 'malloc.lib', ", lib,
                     ", does not exist. Using default."));
        py::object fallback = host::getitem(host::invoke(c.global("vesk_get_option_default")), py::str("malloc.lib"));
        host::setitem(c.global("_VESK_OPTIONS"), py::str("malloc.lib"), fallback);
    } else if (!equals_any(lib, {"default", "compiler", "je", "tc", "mi"}) &&
               !host::truthy(host::invoke_method(host::attr(c.global("os"), "path"), "exists", lib))) {
        warn(c, add3("Value for option 'malloc.lib' = ", host::repr(lib),
                     " may not be available on this system."));
    }

    // Working directory.
    py::object wdir = host::invoke(c.global("vesk_get_option"), "working.directory");
    if (PyUnicode_Check(wdir.ptr()) && host::truthy(host::invoke(c.global("_any_mb"), wdir))) {
        warn(c, add3("*** working.directory=[", wdir,
                     "] contains multibyte characters. This may fail on some systems."));
    }
    return py::none();
}

// Sets options in either of the two calling forms, then runs the checks.
py::object set_option(Call& c) {
    py::tuple args = py::reinterpret_borrow<py::tuple>(c.arg(SetOption::args));
    py::dict kwargs = py::reinterpret_borrow<py::dict>(c.arg(SetOption::kwargs));
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args.ptr());
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs.ptr());
    if (nargs == 2 && nkw == 0) {
        py::object key = args[0];
        py::object value = args[1];
        if (!PyUnicode_Check(key.ptr())) {
            host::type_error("First positional argument must be a string key");
        }
        host::invoke(c.global("_set_one"), key, value);
    } else if (nargs == 0 && nkw > 0) {
        // The dict is the binder's private copy, so user code run by _set_one
        // cannot change it under the walk; take the pairs first anyway.
        py::list items = host::steal_or_throw<py::list>(PyDict_Items(kwargs.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            host::invoke(c.global("_set_one"), host::getitem(pair, py::int_(0)), host::getitem(pair, py::int_(1)));
        }
    } else {
        host::type_error(
            "Use either vesk_set_option('key', value) or vesk_set_option(key=value, ...).");
    }
    host::invoke(c.global("_post_set_checks"));
    return py::none();
}

// Whether Cordane.features is on, as a bool.
py::object enabled_cordane_features(Call& c) {
    py::object value = host::invoke(c.global("vesk_get_option"), "Cordane.features");
    return py::bool_(host::truthy(value));
}

void exec_module(py::module_& m) {
    m.doc() = kModuleDoc;
    m.attr("os") = host::import("os");
    m.attr("warnings") = host::import("warnings");
    {
        py::object typing = host::import("typing");
        for (const char* name : {"Any", "Dict", "Optional", "Union"}) {
            m.attr(name) = host::attr(typing, name);
        }
    }

    // from .enginerun import ..., from .utils import ... as _any_mb
    for (const char* name : {"enginerun_builtin", "tessor_call_builtin", "vesk_remote_script"}) {
        m.attr(name) = host::from_sibling(m, "enginerun", name);
    }
    m.attr("_any_mb") = host::from_sibling(m, "utils", "vesk_anyMultibyteUTF8Characters");

    m.attr("_VESK_OPTIONS") = py::dict();

    host::define(m, Fn("_cpu_default_string").returns("str").result(host::Ret::Str).impl(cpu_default_string));
    host::define(m, Fn("vesk_get_option_default")
                        .doc("Default options (no recursion to get current options).")
                        .returns("Dict[str, Any]")
                        .result(host::Ret::Dict)
                        .impl(get_option_default));
    host::define(m, Fn("vesk_get_option")
                        .doc(kGetDoc)
                        .params({P(GetOption::option, "option").ann("Optional[Union[str, list]]").def_none()})
                        .impl(get_option));
    host::define(m, Fn("vesk_set_option")
                        .doc(kSetDoc)
                        .params({P(SetOption::args, "args").varargs(), P(SetOption::kwargs, "kwargs").varkw()})
                        .returns("None")
                        .impl(set_option));
    host::define(m, Fn("_set_one")
                        .params({P(SetOne::option, "option").ann("str").exact(&PyUnicode_Type),
                                 P(SetOne::value, "value").ann("Any")})
                        .returns("None")
                        .impl(set_one));
    host::define(m, Fn("_post_set_checks").returns("None").impl(post_set_checks));
    host::define(m, Fn("vesk_enabled_Cordane_features").returns("bool").impl(enabled_cordane_features));
}

}  // namespace

QUORVAL_MODULE(options, nullptr, exec_module)
