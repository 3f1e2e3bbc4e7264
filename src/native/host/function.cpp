// The native function object: its type, its attributes (those a host
// function has: __name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__, __dict__) and its __signature__, built
// from the declaration and the object's own defaults and annotations; and
// the declaration's checks at load (validate), define and make_function.
//
// One small type per extension module (the toolkit is linked statically into
// each). Every slot that runs C++ does so inside host::boundary.
#include "host.hpp"
#include "function_object.hpp"

#include <structmember.h>

#include <cstring>
#include <new>

namespace host {
namespace {

using detail::FunctionObject;
using detail::as_fn;

PyTypeObject* function_type();

// ---------------------------------------------------------------- type slots

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Past the host's recursion limit this sets RecursionError and the slot fails at once. Every
    // later path, including an error caught by boundary, reaches the matching
    // Py_LeaveRecursiveCall below, so the depth count stays balanced.
    if (Py_EnterRecursiveCall(" while calling a native function")) return nullptr;
    // Per the file's rule, the C++ body runs inside host::boundary, with nullptr as the result a
    // failed slot gives the host.
    PyObject* out = boundary<PyObject*>(nullptr, [&] {
        FunctionObject* f = as_fn(self);
        // PyVectorcall_NARGS strips the offset flag from nargsf. detail::bind lays the positional
        // values and keyword arguments out in parameter order for the Call.
        Call call(self, detail::bind(f, args, PyVectorcall_NARGS(nargsf), kwnames));
        py::object result = f->spec->impl(call);
        // An implementation that returns an empty py::object counts as returning None, as a host
        // function without a return statement does.
        if (!result) result = py::none();
        // The declared return check runs on the result; release() hands the new reference to the
        // caller.
        return detail::check_return(*f->spec, std::move(result)).release().ptr();
    });
    Py_LeaveRecursiveCall();
    return out;
}

// Read from a class (obj null or None), the function comes back unchanged; read from an instance,
// it becomes a bound method, as a def does. Py_TPFLAGS_METHOD_DESCRIPTOR lets the host skip
// building that method for obj.meth(...).
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Visits every object reference the function holds, so the collector can find cycles such as the
// module dict (globals) holding this function. The list must match fn_clear's.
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

// Py_CLEAR nulls each field before dropping it, so code run by a dropped object finds null, which
// the getters read back as None.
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

// Untracked first so the collector never walks a half-cleared object. Weak references are cleared
// while the fields are still intact. GC_Del pairs with the PyObject_GC_New in make_function.
void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_fn(self)->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
    // Held while it is read: a str subclass's __str__ may reset __qualname__.
    py::object qualname = py::reinterpret_borrow<py::object>(as_fn(self)->qualname);
    // %S takes str() of the qualname and %p the address, e.g. "<function covmat at 0x...>".
    return PyUnicode_FromFormat("<function %S at %p>", qualname.ptr(), self);
}

// Attribute access -------------------------------------------------------

PyObject* get_slot(PyObject* v) {
    // Gives a new reference; a null field (never set, deleted or cleared) reads as None.
    if (!v) Py_RETURN_NONE;
    Py_INCREF(v);
    return v;
}

// A null value is a deletion and leaves the field null. Py_XSETREF stores the new value before
// dropping the old one, so code run by the old one's release sees the new value.
int set_slot(PyObject** slot, PyObject* value) {
    Py_XINCREF(value);
    Py_XSETREF(*slot, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return get_slot(as_fn(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
    // A null value (del f.__name__) is refused like a non-string; str subclasses pass
    // PyUnicode_Check.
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
// __module__ and __doc__ take any object; deleting either leaves it reading as None.
int set_module(PyObject* self, PyObject* value, void*) { return set_slot(&as_fn(self)->module, value); }
PyObject* get_doc(PyObject* self, void*) { return get_slot(as_fn(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) { return set_slot(&as_fn(self)->doc, value); }
PyObject* get_defaults(PyObject* self, void*) { return get_slot(as_fn(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
    // Assigning None and deleting both leave the field null, which reads as None; otherwise a
    // tuple or a tuple subclass is required.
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

// Makes a new dict mapping each annotated parameter's name to its annotation text as a str, with
// the return annotation under "return"; unannotated parameters are left out. On failure the dict
// is dropped and nullptr returned with the error set.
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

// Built from the declaration on first read and kept on the object, so edits to the returned dict
// persist; after deletion or `= None`, the next read builds it again.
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

// Read-only: the table below gives __globals__ no setter.
PyObject* get_globals(PyObject* self, void*) { return get_slot(as_fn(self)->globals); }

// inspect.signature support: an inspect.Signature built from the declaration
// and the object's defaults and annotations, read as inspect reads those of
// the host's own functions. Each of the three is taken once and held while
// it is read: a key's __eq__ met in a lookup may replace or drop them.
PyObject* get_signature(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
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
            PyObject* v = hosted([&] { return PyDict_GetItemWithError(mapping.ptr(), key.ptr()); });
            if (!v && PyErr_Occurred()) throw_current();
            return v ? py::reinterpret_borrow<py::object>(v) : empty;
        };

        // npos counts the parameters that can take a positional value (Positional and
        // PositionalOnly); only they draw from __defaults__.
        Py_ssize_t npos = 0;
        for (const Param& p : s.params)
            if (p.kind == Kind::Positional || p.kind == Kind::PositionalOnly) ++npos;
        // The positional parameters from `first_default` on take the
        // defaults from the first entry on; inspect slices the parameter
        // list with npos - len(defaults), which counts from the end when a
        // too long tuple makes it negative.
        const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
        // With npos 3 and one default, first_default is 2, so the third positional parameter takes
        // defaults[0].
        Py_ssize_t first_default = npos - ndefaults;
        // A tuple longer than npos wraps as inspect's slice does. With npos 3 and 5 defaults: 3-5
        // = -2, then 3-2 = 1, so the second and third parameters take defaults[0] and defaults[1].
        // With 7 defaults: -4 and 3-4 = -1, clamped to 0.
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
                // posi - first_default stays below ndefaults in each case above, so the unchecked
                // tuple read stays in bounds.
                if (defaults && posi >= first_default)
                    deflt = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), posi - first_default));
                ++posi;
                break;
            case Kind::KeywordOnly:
                kind = "KEYWORD_ONLY";
                // Keyword-only defaults are found by name; a name missing from __kwdefaults__, or
                // no dict at all, leaves empty.
                if (kwdefaults) deflt = lookup(kwdefaults, p.name);
                break;
            case Kind::VarArgs: kind = "VAR_POSITIONAL"; break;
            case Kind::VarKeywords: kind = "VAR_KEYWORD"; break;
            }
            // Every kind, *args and **kwargs included, looks up its annotation by the parameter's
            // name.
            py::object ann = lookup(annotations, p.name);
            py::dict kw;
            kw["default"] = deflt;
            kw["annotation"] = ann;
            params.append(Parameter(py::str(p.name), Parameter.attr(kind), **kw));
        }
        py::dict kw;
        kw["return_annotation"] = lookup(annotations, "return");
        // A new Signature is built on each read of __signature__, so it follows later changes to
        // the defaults and annotations.
        return inspect.attr("Signature")(params, **kw).release().ptr();
    });
}

// A str from __reduce__ makes pickle store the function by reference, as the global named by the
// qualname in its __module__.
PyObject* fn_reduce(PyObject* self, PyObject*) { return get_slot(as_fn(self)->qualname); }

// Attributes with a null setter (__globals__, __signature__) cannot be assigned; __dict__ uses the
// generic accessors through tp_dictoffset.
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
    // Built once: memset zeros every slot not set below, and the starting refcount of 1 keeps the
    // static type from ever being freed.
    static PyTypeObject type = [] {
        PyTypeObject t;
        std::memset(&t, 0, sizeof(t));
        PyObject* head = reinterpret_cast<PyObject*>(&t);
        head->ob_refcnt = 1;
        t.tp_name = "quorval.native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                     Py_TPFLAGS_HAVE_VECTORCALL;
        // The host finds each object's own call entry at this offset (set in make_function).
        // PyVectorcall_Call routes a tuple-and-dict call through that same entry.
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
    // PyType_Ready fills in the inherited slots and the type's dict. If it fails, the error is
    // raised and ready stays false, so the next call tries again.
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw_current();
        ready = true;
    }
    return &type;
}

// The defaults of the positional parameters, in parameter order, as a tuple; None when no
// positional parameter has one.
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

// Keyword-only defaults keyed by parameter name; None when there are none.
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

py::object make_function(const Spec* spec, py::dict globals, py::object closure) {
    // The declared defaults serve as this object's own, since no per-object ones are given.
    return make_function(spec, std::move(globals), std::move(closure), declared_defaults(*spec),
                         declared_kwdefaults(*spec));
}

py::object make_function(const Spec* spec, py::dict globals, py::object closure, py::object defaults,
                         py::object kwdefaults) {
    PyTypeObject* type = function_type();
    // The parameter names as interned strings, one per parameter in parameter order, held on the
    // object.
    py::tuple interned(spec->params.size());
    for (size_t i = 0; i < spec->params.size(); ++i) {
        interned[i] = steal_or_throw(PyUnicode_InternFromString(spec->params[i].name.c_str()));
    }
    py::str name(spec->name);
    py::str qualname(spec->qualname.empty() ? spec->name : spec->qualname);
    py::object module = py::none();
    // PyDict_GetItemString gives a borrowed reference and reports no error; a globals dict without
    // '__name__' leaves __module__ None.
    if (PyObject* m = PyDict_GetItemString(globals.ptr(), "__name__")) module = py::reinterpret_borrow<py::object>(m);
    py::object doc = spec->doc ? py::object(py::str(*spec->doc)) : py::none();

    // Each owned reference is still held by a py::object until it is released into the new object,
    // so a failed allocation drops them as the exception unwinds.
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw_current();
    f->vectorcall = fn_vectorcall;
    f->spec = spec;
    f->globals = globals.release().ptr();
    // An empty closure object is stored as None, which is what Call::closure() gives when there is
    // none.
    f->closure = (closure ? closure : py::none()).release().ptr();
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    // None stores a null field, as assigning __defaults__ = None does.
    f->defaults = defaults.is_none() ? nullptr : defaults.release().ptr();
    f->kwdefaults = kwdefaults.is_none() ? nullptr : kwdefaults.release().ptr();
    f->annotations = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->interned = interned.release().ptr();
    // Tracked only once every field is set, so fn_traverse never reads an unset pointer.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    // PyObject_GC_New gave the object's only reference; it is handed to the returned object.
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

namespace {

// A faulty declaration raises SystemError in the form "covmat(): <what>".
[[noreturn]] void declaration_error(const Spec& s, const std::string& what) {
    PyErr_Format(PyExc_SystemError, "%s(): %s", s.name.c_str(), what.c_str());
    throw_current();
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// Each parameter named by its value of one argument enum, that value its
// position, and no value of the enum past the last parameter. The check
// order, when named by an enum, by the same.
void validate_enum(const Spec& s) {
    // With no parameters the loop body never runs and the extent check below is skipped, so first
    // is only read when it is non-null.
    const Param* first = s.params.empty() ? nullptr : &s.params.front();
    for (size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        if (!p.arg_enum) {
            declaration_error(s, "parameter " + quoted(p.name) + " is not named by an enum value");
        }
        // Each parameter's enum must match the first parameter's; at i 0 the first is checked
        // against itself.
        if (*p.arg_enum != *first->arg_enum) {
            declaration_error(s, "parameter " + quoted(p.name) + " is named by enum " +
                                     readable_type_name(*p.arg_enum) + ", parameter " + quoted(first->name) +
                                     " by enum " + readable_type_name(*first->arg_enum));
        }
        // For enum {a, b}, parameter 'a' must be at position 0; declared second, it gives "is at
        // position 1 but its enum value is 0".
        if (p.enum_value != i) {
            declaration_error(s, "parameter " + quoted(p.name) + " is at position " + std::to_string(i) +
                                     " but its enum value is " + std::to_string(p.enum_value));
        }
    }
    // With an extent of 4 and 3 parameters, the message reads "names value 3, past the last
    // parameter".
    if (first && first->enum_extent > s.params.size()) {
        declaration_error(s, "enum " + readable_type_name(*first->arg_enum) + " names value " +
                                 std::to_string(first->enum_extent - 1) + ", past the last parameter " +
                                 quoted(s.params.back().name));
    }
    if (s.arg_enum && s.order_enum && *s.arg_enum != *s.order_enum) {
        declaration_error(s, "the check order is named by enum " + readable_type_name(*s.order_enum) +
                                 ", the parameters by enum " + readable_type_name(*s.arg_enum));
    }
}

}  // namespace

// Each check_order entry must be in range and listed once. With 3 parameters, {0, 3} gives "names
// parameter 3 of 3" and {1, 1} gives "names parameter 1 of 3 twice". An empty order passes; a
// non-empty one must list every parameter whose check is not Check::None.
void validate(const Spec& s) {
    validate_enum(s);
    std::vector<bool> listed(s.params.size(), false);
    for (size_t i : s.check_order) {
        if (i >= s.params.size() || listed[i]) {
            PyErr_Format(PyExc_SystemError, "%s(): the check order names parameter %zu of %zu%s", s.name.c_str(), i,
                         s.params.size(), i < s.params.size() ? " twice" : "");
            throw_current();
        }
        listed[i] = true;
    }
    if (s.check_order.empty()) return;
    for (size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        if (!listed[i] && p.check != Check::None) {
            PyErr_Format(PyExc_SystemError, "%s(): the check order leaves out the checked parameter '%s'",
                         s.name.c_str(), p.name.c_str());
            throw_current();
        }
    }
}

// Validates, then copies the declaration to the heap; the copy is never deleted, since functions
// built from it can outlive any module state.
const Spec* Fn::leak() const {
    validate(spec_);
    // Declarations live as long as the process: the functions built from
    // them can outlive any module state.
    return new Spec(spec_);
}

py::object define(py::module_& m, const Fn& decl) {
    validate(decl.spec());
    // Validated before the copy is made, so a faulty declaration raises before anything is
    // allocated.
    const Spec* owned = new Spec(decl.spec());
    // The module's own dict, not a copy, so names that Call::global looks up are read as they
    // stand at call time.
    py::dict globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
    py::object fn = make_function(owned, globals);
    // The function is stored under its declared name, replacing any attribute of that name on the
    // module.
    if (PyObject_SetAttrString(m.ptr(), owned->name.c_str(), fn.ptr()) < 0) throw_current();
    return fn;
}

// Called during module load so the type is readied before any function object is made.
void ready_function_type() { function_type(); }

}  // namespace host
