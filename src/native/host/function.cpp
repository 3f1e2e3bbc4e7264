// The native function object and its binder.
//
// One small type per extension module (the toolkit is linked statically into
// each). It carries the declaration, the module namespace it reads its
// globals from, an optional closure, and the writable attributes a host
// function has (__name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__, __dict__). Binding follows the host's
// rules and messages; the entry checks run before the implementation.
#include "host.hpp"

#include <structmember.h>

#include <cstring>
#include <new>

namespace host {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Spec* spec;
    PyObject* globals;      // dict
    PyObject* closure;      // any (None when unused)
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // any
    PyObject* doc;          // any
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL (built on first access)
    PyObject* dict;         // instance __dict__
    PyObject* weakreflist;
    PyObject* interned;     // tuple of the parameter names as interned str
};

PyTypeObject* function_type();

inline FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---------------------------------------------------------------- binding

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
    switch (p.check) {
    case Check::None:
        return;
    case Check::Exact:
        if (value.is_none() && p.none_ok) return;
        if (Py_TYPE(value.ptr()) == p.type) return;
        argument_type_error(p.name, p.type, value);
    case Check::Int:
        if (value.is_none() && p.none_ok) return;
        if (PyLong_CheckExact(value.ptr())) return;
        if (has_number_protocol(value)) {
            value = to_int(value);
            return;
        }
        argument_type_error(p.name, "int", value);
    case Check::Float:
        if (value.is_none() && p.none_ok) return;
        if (PyFloat_CheckExact(value.ptr())) return;
        if (has_number_protocol(value)) {
            value = to_float(value);
            return;
        }
        argument_type_error(p.name, "float", value);
    case Check::Double: {
        if (value.is_none() && p.none_ok) return;
        if (PyFloat_CheckExact(value.ptr())) return;
        const double d = PyFloat_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw_current();
        value = py::float_(d);
        return;
    }
    case Check::Bool:
        value = py::bool_(!value.is_none() && truthy(value));
        return;
    }
}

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

// ---------------------------------------------------------------- type slots

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (Py_EnterRecursiveCall(" while calling a native function")) return nullptr;
    PyObject* out = nullptr;
    try {
        FunctionObject* f = as_fn(self);
        Call call(self, bind(f, args, PyVectorcall_NARGS(nargsf), kwnames));
        py::object result = f->spec->impl(call);
        if (!result) result = py::none();
        out = check_return(*f->spec, std::move(result)).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    Py_LeaveRecursiveCall();
    return out;
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->interned);
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->interned);
    return 0;
}

void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_fn(self)->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
    // Held while it is read: a str subclass's __str__ may reset __qualname__.
    py::object qualname = py::reinterpret_borrow<py::object>(as_fn(self)->qualname);
    return PyUnicode_FromFormat("<function %S at %p>", qualname.ptr(), self);
}

// Attribute access -------------------------------------------------------

PyObject* get_slot(PyObject* v) {
    if (!v) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}

int set_slot(PyObject** slot, PyObject* value) {
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return get_slot(as_fn(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    return set_slot(&as_fn(self)->name, value);
}
PyObject* get_qualname(PyObject* self, void*) { return get_slot(as_fn(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    return set_slot(&as_fn(self)->qualname, value);
}
PyObject* get_module(PyObject* self, void*) { return get_slot(as_fn(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) { return set_slot(&as_fn(self)->module, value); }
PyObject* get_doc(PyObject* self, void*) { return get_slot(as_fn(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) { return set_slot(&as_fn(self)->doc, value); }
PyObject* get_defaults(PyObject* self, void*) { return get_slot(as_fn(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return set_slot(&as_fn(self)->defaults, value);
}
PyObject* get_kwdefaults(PyObject* self, void*) { return get_slot(as_fn(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return set_slot(&as_fn(self)->kwdefaults, value);
}

PyObject* build_annotations(const Spec& s) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (const Param& p : s.params) {
        if (!p.annotation) continue;
        PyObject* v = PyUnicode_FromStringAndSize(p.annotation->data(), p.annotation->size());
        if (!v || PyDict_SetItemString(d, p.name.c_str(), v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    if (s.returns) {
        PyObject* v = PyUnicode_FromStringAndSize(s.returns->data(), s.returns->size());
        if (!v || PyDict_SetItemString(d, "return", v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return d;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (!f->annotations) {
        f->annotations = build_annotations(*f->spec);
        if (!f->annotations) return nullptr;
    }
    return get_slot(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    return set_slot(&as_fn(self)->annotations, value);
}

PyObject* get_globals(PyObject* self, void*) { return get_slot(as_fn(self)->globals); }

// inspect.signature support: an inspect.Signature built from the declaration
// and the object's defaults and annotations, read as inspect reads those of
// the host's own functions. Each of the three is taken once and held while
// it is read: a key's __eq__ met in a lookup may replace or drop them.
PyObject* get_signature(PyObject* self, void*) {
    try {
        FunctionObject* f = as_fn(self);
        const Spec& s = *f->spec;
        const py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
        const py::object kwdefaults = py::reinterpret_borrow<py::object>(f->kwdefaults);
        py::object annotations = steal_or_throw(get_annotations(self, nullptr));
        py::object inspect = import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");

        // annotations.get(name, empty) and kwdefaults.get(name, empty), errors included.
        auto lookup = [&](py::handle mapping, const std::string& name) {
            py::str key(name);
            PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw_current();
            return v ? py::reinterpret_borrow<py::object>(v) : empty;
        };

        Py_ssize_t npos = 0;
        for (const Param& p : s.params)
            if (p.kind == Kind::Positional || p.kind == Kind::PositionalOnly) ++npos;
        // The positional parameters from `first_default` on take the
        // defaults from the first entry on; inspect slices the parameter
        // list with npos - len(defaults), which counts from the end when a
        // too long tuple makes it negative.
        const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
        Py_ssize_t first_default = npos - ndefaults;
        if (first_default < 0) first_default = npos + first_default > 0 ? npos + first_default : 0;
        Py_ssize_t posi = 0;
        py::list params;
        for (const Param& p : s.params) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            py::object deflt = empty;
            switch (p.kind) {
            case Kind::PositionalOnly:
            case Kind::Positional:
                if (p.kind == Kind::PositionalOnly) kind = "POSITIONAL_ONLY";
                if (defaults && posi >= first_default)
                    deflt = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), posi - first_default));
                ++posi;
                break;
            case Kind::KeywordOnly:
                kind = "KEYWORD_ONLY";
                if (kwdefaults) deflt = lookup(kwdefaults, p.name);
                break;
            case Kind::VarArgs: kind = "VAR_POSITIONAL"; break;
            case Kind::VarKeywords: kind = "VAR_KEYWORD"; break;
            }
            py::object ann = lookup(annotations, p.name);
            py::dict kw;
            kw["default"] = deflt;
            kw["annotation"] = ann;
            params.append(Parameter(py::str(p.name), Parameter.attr(kind), **kw));
        }
        py::dict kw;
        kw["return_annotation"] = lookup(annotations, "return");
        return inspect.attr("Signature")(params, **kw).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyObject* fn_reduce(PyObject* self, PyObject*) { return get_slot(as_fn(self)->qualname); }

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t;
        std::memset(&t, 0, sizeof(t));
        PyObject* head = reinterpret_cast<PyObject*>(&t);
        head->ob_refcnt = 1;
        t.tp_name = "quorval.native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                     Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_descr_get = fn_descr_get;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_dealloc = fn_dealloc;
        t.tp_repr = fn_repr;
        t.tp_getset = fn_getset;
        t.tp_methods = fn_methods;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_doc = "A function of quorval's native core.";
        return t;
    }();
    // Readied in the module's load step (ready_function_type), before any
    // function object is made.
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw_current();
        ready = true;
    }
    return &type;
}

py::object declared_defaults(const Spec& s) {
    py::list d;
    for (const Param& p : s.params) {
        if ((p.kind == Kind::Positional || p.kind == Kind::PositionalOnly) && p.has_default) {
            d.append(p.default_value);
        }
    }
    if (d.size() == 0) return py::none();
    return py::tuple(d);
}

py::object declared_kwdefaults(const Spec& s) {
    py::dict d;
    for (const Param& p : s.params) {
        if (p.kind == Kind::KeywordOnly && p.has_default) d[py::str(p.name)] = p.default_value;
    }
    if (d.size() == 0) return py::none();
    return d;
}

}  // namespace

// ---------------------------------------------------------------- public

Call::Call(PyObject* func, std::vector<py::object>&& values) : func_(func), values_(std::move(values)) {}

const std::string& Call::name() const { return as_fn(func_)->spec->name; }

py::dict Call::globals() const { return py::reinterpret_borrow<py::dict>(as_fn(func_)->globals); }

py::object Call::global(const char* name) const {
    py::handle key(interned(name));
    PyObject* v = PyDict_GetItemWithError(as_fn(func_)->globals, key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw_current();
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        v = PyDict_GetItemWithError(builtins, key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw_current();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_current();
}

py::object Call::closure() const { return py::reinterpret_borrow<py::object>(as_fn(func_)->closure); }

py::object make_function(const Spec* spec, py::dict globals, py::object closure) {
    return make_function(spec, std::move(globals), std::move(closure), declared_defaults(*spec),
                         declared_kwdefaults(*spec));
}

py::object make_function(const Spec* spec, py::dict globals, py::object closure, py::object defaults,
                         py::object kwdefaults) {
    PyTypeObject* type = function_type();
    py::tuple interned(spec->params.size());
    for (size_t i = 0; i < spec->params.size(); ++i) {
        interned[i] = steal_or_throw(PyUnicode_InternFromString(spec->params[i].name.c_str()));
    }
    py::str name(spec->name);
    py::str qualname(spec->qualname.empty() ? spec->name : spec->qualname);
    py::object module = py::none();
    if (PyObject* m = PyDict_GetItemString(globals.ptr(), "__name__")) module = py::reinterpret_borrow<py::object>(m);
    py::object doc = spec->doc ? py::object(py::str(*spec->doc)) : py::none();

    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw_current();
    f->vectorcall = fn_vectorcall;
    f->spec = spec;
    f->globals = globals.release().ptr();
    f->closure = (closure ? closure : py::none()).release().ptr();
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->defaults = defaults.is_none() ? nullptr : defaults.release().ptr();
    f->kwdefaults = kwdefaults.is_none() ? nullptr : kwdefaults.release().ptr();
    f->annotations = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->interned = interned.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object define(py::module_& m, Spec spec) {
    // Declarations live as long as the process: the functions built from
    // them can outlive any module state.
    const Spec* owned = new Spec(std::move(spec));
    py::dict globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
    py::object fn = make_function(owned, globals);
    if (PyObject_SetAttrString(m.ptr(), owned->name.c_str(), fn.ptr()) < 0) throw_current();
    return fn;
}

void ready_function_type() { function_type(); }

}  // namespace host
