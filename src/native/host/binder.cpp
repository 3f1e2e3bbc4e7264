// The binder of the native function object: arguments to parameters with
// the host's rules and messages (too many positionals, missing ones,
// duplicate and unknown keywords, defaults), then the declared entry checks;
// and the check of a declared result.
#include "host.hpp"
#include "function_object.hpp"

namespace host {
namespace detail {
namespace {

[[noreturn]] void argtuple_invalid(const Spec& s, bool exact, Py_ssize_t min, Py_ssize_t max,
                                   Py_ssize_t found) {
    Py_ssize_t expected;
    const char* more_or_less;
    if (found < min) {
        expected = min;
        more_or_less = "at least";
    } else {
        expected = max;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 s.name.c_str(), more_or_less, expected, expected == 1 ? "" : "s", found);
    throw_current();
}

[[noreturn]] void keyword_error(const char* fmt, const Spec& s, PyObject* key) {
    PyErr_Format(PyExc_TypeError, fmt, s.name.c_str(), key);
    throw_current();
}

void check_entry(const Param& p, py::object& value) {
    // None passes every check of an Optional parameter untouched; a bool
    // parameter reads None as false instead.
    if (p.check != Check::Bool && p.none_ok && value.is_none()) return;
    switch (p.check) {
    case Check::None:
        return;
    case Check::Exact:
        if (Py_TYPE(value.ptr()) == p.type) return;
        argument_type_error(p.name, p.type, value);
    case Check::Int:
    case Check::NumberToFloat: {
        const bool want_int = p.check == Check::Int;
        if (want_int ? PyLong_CheckExact(value.ptr()) : PyFloat_CheckExact(value.ptr())) return;
        if (!has_number_protocol(value)) argument_type_error(p.name, want_int ? "int" : "float", value);
        value = want_int ? to_int(value) : to_float(value);
        return;
    }
    case Check::RealToFloat: {
        if (PyFloat_CheckExact(value.ptr())) return;
        const double d = hosted([&] { return PyFloat_AsDouble(value.ptr()); });
        if (d == -1.0 && PyErr_Occurred()) throw_current();
        value = py::float_(d);
        return;
    }
    case Check::Bool:
        value = py::bool_(!value.is_none() && truthy(value));
        return;
    }
}

// The value a keyword names, or nullptr: kwnames are usually interned like
// the parameter names, so identity answers first.
PyObject* keyword_value(PyObject* kwnames, PyObject* const* kwvalues, PyObject* name) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == name) return kwvalues[k];
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return kwvalues[k];
    }
    return nullptr;
}

}  // namespace

py::object check_return(const Spec& s, py::object result) {
    switch (s.ret) {
    case Ret::None:
        return result;
    case Ret::Str:
        if (result.is_none() || PyUnicode_CheckExact(result.ptr())) return result;
        expected_error("str", result);
    case Ret::Dict:
        if (result.is_none() || PyDict_CheckExact(result.ptr())) return result;
        expected_error("dict", result);
    case Ret::Int:
        if (result.is_none() || PyLong_CheckExact(result.ptr())) return result;
        if (has_number_protocol(result)) return to_int(result);
        expected_error("int", result);
    }
    return result;
}

// Binds (args[0:nargs], kwnames -> args[nargs:]) to the parameters in the
// host's order: too many positionals, then missing required ones, then the
// keywords in the order given (duplicates and unknown names), then defaults,
// then the entry checks.
std::vector<py::object> bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Spec& s = *f->spec;
    const size_t nparams = s.params.size();
    std::vector<py::object> values(nparams);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* kwvalues = args + nargs;

    // Functions that take nothing answer as the host's no-argument functions do.
    if (nparams == 0) {
        if (nkw) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", s.name.c_str());
            throw_current();
        }
        if (nargs) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                         s.name.c_str(), nargs);
            throw_current();
        }
        return values;
    }

    std::vector<size_t> pos;  // indices of positional parameters
    Py_ssize_t varargs = -1, varkw = -1;
    for (size_t i = 0; i < nparams; ++i) {
        Kind k = s.params[i].kind;
        if (k == Kind::Positional || k == Kind::PositionalOnly) pos.push_back(i);
        else if (k == Kind::VarArgs) varargs = static_cast<Py_ssize_t>(i);
        else if (k == Kind::VarKeywords) varkw = static_cast<Py_ssize_t>(i);
    }
    const Py_ssize_t npos = static_cast<Py_ssize_t>(pos.size());
    // The defaults as they are now, held for the whole binding: a keyword's
    // __hash__ or __eq__ run below may replace or drop the object's own.
    const py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
    const py::object kwdefaults = py::reinterpret_borrow<py::object>(f->kwdefaults);
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    const Py_ssize_t nreq = npos > ndefaults ? npos - ndefaults : 0;
    const bool exact = nreq == npos && varargs < 0;
    const Py_ssize_t max_pos = varargs < 0 ? npos : PY_SSIZE_T_MAX;

    if (nargs > npos && varargs < 0) argtuple_invalid(s, exact, nreq, max_pos, nargs);

    const Py_ssize_t taken = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < taken; ++i) {
        values[pos[i]] = py::reinterpret_borrow<py::object>(args[i]);
    }
    if (varargs >= 0) {
        py::tuple rest(nargs > taken ? nargs - taken : 0);
        for (Py_ssize_t i = taken; i < nargs; ++i) {
            rest[i - taken] = py::reinterpret_borrow<py::object>(args[i]);
        }
        values[varargs] = std::move(rest);
    }

    PyObject* names = f->interned;
    Py_ssize_t kw_left = nkw;
    // Positional parameters not given by position: from the keywords, else
    // the default, else the binding error that names how many were given.
    for (Py_ssize_t i = nargs; i < npos; ++i) {
        const Param& p = s.params[pos[i]];
        if (kw_left > 0 && p.kind == Kind::Positional) {
            if (PyObject* v = keyword_value(kwnames, kwvalues, PyTuple_GET_ITEM(names, pos[i]))) {
                values[pos[i]] = py::reinterpret_borrow<py::object>(v);
                --kw_left;
                continue;
            }
        }
        if (i < nreq) argtuple_invalid(s, exact, nreq, max_pos, i);
    }
    for (size_t i = 0; i < nparams; ++i) {
        if (s.params[i].kind != Kind::KeywordOnly || kw_left == 0) continue;
        if (PyObject* v = keyword_value(kwnames, kwvalues, PyTuple_GET_ITEM(names, i))) {
            values[i] = py::reinterpret_borrow<py::object>(v);
            --kw_left;
        }
    }

    py::dict extra;
    if (kw_left > 0) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name.c_str());
                throw_current();
            }
            Py_ssize_t match = -1;
            for (size_t i = 0; i < nparams; ++i) {
                Kind kind = s.params[i].kind;
                if (kind != Kind::Positional && kind != Kind::KeywordOnly) continue;
                PyObject* n = PyTuple_GET_ITEM(names, i);
                if (n == key || PyUnicode_Compare(n, key) == 0) {
                    match = static_cast<Py_ssize_t>(i);
                    break;
                }
            }
            if (match >= 0) {
                // Given by position too: a duplicate.
                if (s.params[match].kind == Kind::Positional) {
                    for (Py_ssize_t i = 0; i < taken; ++i) {
                        if (pos[i] == static_cast<size_t>(match)) {
                            keyword_error("%s() got multiple values for keyword argument '%U'", s, key);
                        }
                    }
                }
                continue;  // already bound above
            }
            if (varkw >= 0) {
                if (PyDict_SetItem(extra.ptr(), key, kwvalues[k]) < 0) throw_current();
                continue;
            }
            keyword_error("%s() got an unexpected keyword argument '%U'", s, key);
        }
    }
    if (varkw >= 0) values[varkw] = extra;

    // Defaults: the last entries of __defaults__ cover the last positional
    // parameters (a longer tuple leaves its first entries unused, as the
    // host's own functions do), __kwdefaults__ the keyword-only ones.
    for (Py_ssize_t i = nreq; i < npos; ++i) {
        if (!values[pos[i]]) {
            values[pos[i]] = py::reinterpret_borrow<py::object>(
                PyTuple_GET_ITEM(defaults.ptr(), ndefaults - npos + i));
        }
    }
    for (size_t i = 0; i < nparams; ++i) {
        if (s.params[i].kind != Kind::KeywordOnly || values[i]) continue;
        PyObject* v = nullptr;
        if (kwdefaults) {
            v = PyDict_GetItemWithError(kwdefaults.ptr(), PyTuple_GET_ITEM(names, i));
            if (!v && PyErr_Occurred()) throw_current();
        }
        if (!v) {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", s.name.c_str(),
                         PyTuple_GET_ITEM(names, i));
            throw_current();
        }
        values[i] = py::reinterpret_borrow<py::object>(v);
    }

    // Entry checks, in the declared order.
    if (s.check_order.empty()) {
        for (size_t i = 0; i < nparams; ++i) check_entry(s.params[i], values[i]);
    } else {
        for (size_t i : s.check_order) check_entry(s.params[i], values[i]);
    }
    return values;
}

}  // namespace detail

// ---------------------------------------------------------------- Call

using detail::as_fn;

Call::Call(PyObject* func, std::vector<py::object>&& values)
    : func_(func), spec_(as_fn(func)->spec), values_(std::move(values)) {}

const std::string& Call::name() const { return spec_->name; }

void Call::wrong_enum(const std::type_info& used) const {
    const std::string used_name = readable_type_name(used);
    const std::string declared = readable_type_name(*spec_->arg_enum);
    PyErr_Format(PyExc_SystemError, "%s(): an argument is read by enum %s, the parameters are named by enum %s",
                 spec_->name.c_str(), used_name.c_str(), declared.c_str());
    throw_current();
}

py::dict Call::globals() const { return py::reinterpret_borrow<py::dict>(as_fn(func_)->globals); }

py::object Call::global(const char* name) const {
    py::handle key(interned(name));
    // A key of the caller's in either namespace may run its __eq__.
    PyObject* v = hosted([&] { return PyDict_GetItemWithError(as_fn(func_)->globals, key.ptr()); });
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw_current();
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        v = hosted([&] { return PyDict_GetItemWithError(builtins, key.ptr()); });
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_current();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_current();
}

py::object Call::closure() const { return py::reinterpret_borrow<py::object>(as_fn(func_)->closure); }

}  // namespace host
