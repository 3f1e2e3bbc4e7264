// The load steps of load.hpp: imports, optional imports, the builtins and
// record classes.
#include "host.hpp"

#include <algorithm>

namespace host {

py::object import(const char* name) { return steal_or_throw(hosted([&] { return PyImport_ImportModule(name); })); }

py::object try_import(const char* name, Missing missing) {
    py::object mod = py::none();
    auto failed = catch_error(missing == Missing::ImportErrorOnly ? PyExc_ImportError : PyExc_Exception,
                              [&] { mod = import(name); });
    if (failed) return py::none();
    return mod;
}

py::object import_from(const std::string& module, const char* name) {
    return name_from(import(module.c_str()), name);
}

py::object name_from(py::handle mod, const char* name) {
    PyObject* found = hosted([&] { return PyObject_GetAttrString(mod.ptr(), name); });
    if (found) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    py::object modname = py::getattr(mod, "__name__", py::str("<unknown module name>"));
    py::object path = py::getattr(mod, "__file__", py::none());
    py::str message = path.is_none()
        ? format("cannot import name {!r} from {!r} (unknown location)", name, modname)
        : format("cannot import name {!r} from {!r} ({})", name, modname, path);
    PyErr_SetImportError(message.ptr(), modname.ptr(), path.ptr());
    throw_current();
}

std::string sibling(py::handle m, const char* name) {
    const std::string full = utf8(m.attr("__name__"));
    const auto dot = full.rfind('.');
    return (dot == std::string::npos ? std::string() : full.substr(0, dot + 1)) + name;
}

py::object from_sibling(py::handle module, const char* sibling, const char* name) {
    py::object full = PyDict_Check(module.ptr()) ? getitem(module, "__name__") : attr(module, "__name__");
    py::object parts = steal_or_throw(PyUnicode_RPartition(to_str(full).ptr(), py::str(".").ptr()));
    py::object package = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parts.ptr(), 0));

    // A small namespace that names only the package: the relative import
    // resolves against it whatever state the module's own __package__ and
    // __spec__ are in (a module still loading, a namespace at call time).
    py::dict context;
    context["__name__"] = full;
    context["__package__"] = package;
    py::object fromlist = steal_or_throw(Py_BuildValue("(s)", name));
    py::object mod = steal_or_throw(
        hosted([&] { return PyImport_ImportModuleLevel(sibling, context.ptr(), nullptr, fromlist.ptr(), 1); }));
    return name_from(mod, name);
}

bool optional_imports(py::module_& m, const char* flag, std::initializer_list<OptionalImport> imports) {
    const auto failed = catch_exception([&] {
        for (const OptionalImport& one : imports) {
            m.attr(one.attr) = one.name ? import_from(one.module, one.name) : import(one.module);
        }
    });
    if (failed) {
        if (flag) m.attr(flag) = py::bool_(false);
        for (const OptionalImport& one : imports) m.attr(one.attr) = py::none();
        return false;
    }
    if (flag) m.attr(flag) = py::bool_(true);
    return true;
}

void bind_builtins(py::module_& m) {
    PyObject* globals = PyModule_GetDict(m.ptr());
    const int present = hosted([&] { return PyDict_Contains(globals, interned("__builtins__")); });
    if (present < 0) throw_current();
    if (present) return;
    if (PyDict_SetItem(globals, interned("__builtins__"), PyEval_GetBuiltins()) < 0) throw_current();
}

Record& Record::field(const char* name, const char* annotation, py::object default_value) {
    fields_.push_back(Field{name, annotation, std::move(default_value)});
    return *this;
}

Record& Record::method(const Spec* spec) {
    methods_.push_back(spec);
    return *this;
}

py::object Record::make(py::module_& m, py::handle decorator) const {
    bind_builtins(m);
    py::dict globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));

    // The class body, in the order a class statement builds it: the module
    // and qualified name, the annotations (set up before the body runs), the
    // docstring, then the body's own names in source order.
    py::dict ns;
    ns["__module__"] = attr(m, "__name__");
    ns["__qualname__"] = str(name_);
    py::dict annotations;
    for (const Field& f : fields_) annotations[str(f.name)] = str(f.annotation);
    ns["__annotations__"] = annotations;
    if (doc_) ns["__doc__"] = str(*doc_);
    for (const Field& f : fields_) {
        if (f.default_value) ns[str(f.name)] = f.default_value;
    }
    for (const Spec* spec : methods_) ns[str(spec->name)] = make_function(spec, globals);
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 a class statement also records, sorted, the attributes its
    // methods assign through self. (It records __firstlineno__ too, which a
    // class with no source line cannot have.)
    std::vector<std::string> assigned = assigns_;
    std::sort(assigned.begin(), assigned.end());
    py::tuple names(assigned.size());
    for (size_t i = 0; i < assigned.size(); ++i) names[i] = str(assigned[i]);
    ns["__static_attributes__"] = names;
#endif

    py::tuple bases;
    py::object plain = vectorcall(type_object(&PyType_Type), {str(name_), bases, ns});
    return call_one(decorator, plain);
}

}  // namespace host
