#include "safety.hpp"

namespace safety {

void raise_safety(const Call& c, py::handle message) {
    host::raise(c.global("SafetyError"), message);
}

void raise_safety(const Call& c, const std::string& message) {
    raise_safety(c, host::str(message));
}

void raise_safety_from(const Call& c, py::handle message, py::handle cause) {
    host::raise_from(c.global("SafetyError"), message, cause);
}

void raise_safety_from(const Call& c, const std::string& message, py::handle cause) {
    raise_safety_from(c, host::str(message), cause);
}

py::list requested_families(const Call& c, py::handle kwargs, py::handle families) {
    if (!families.is_none()) {
        return py::reinterpret_steal<py::list>(host::steal_or_throw(PySequence_List(families.ptr())).release());
    }
    py::object family = py::none();
    if (PyDict_Check(kwargs.ptr())) {
        // Through the mapping's own get, as a dict subclass would answer it.
        family = kwargs.attr("get")("family");
    }
    py::object spec = c.global("_normalize_family_spec")(family);
    return py::reinterpret_steal<py::list>(host::steal_or_throw(PySequence_List(spec.ptr())).release());
}

bool is_requested(py::handle families, const char* name) {
    int r = PySequence_Contains(families.ptr(), host::interned(name));
    if (r < 0) host::throw_current();
    return r == 1;
}

host::Param kwargs_param() {
    return host::P("kwargs").ann("Dict[str, Any]").exact(&PyDict_Type);
}

host::Param families_param() {
    return host::P("families").kwonly().ann("Iterable[str] | None").def_none();
}

host::Spec family_check(const char* name, host::Impl impl) {
    host::Spec s;
    s.name = name;
    s.params = {kwargs_param(), families_param()};
    s.returns = "None";
    s.impl = std::move(impl);
    return s;
}

host::Spec plain_check(const char* name, host::Impl impl) {
    host::Spec s;
    s.name = name;
    s.params = {kwargs_param()};
    s.returns = "None";
    s.impl = std::move(impl);
    return s;
}

}  // namespace safety
