#include "host.hpp"

namespace host {

int run_module_exec(PyObject* module, void (*exec)(py::module_&)) {
    try {
        py::detail::ensure_internals();
        ready_function_type();
        auto m = py::reinterpret_borrow<py::module_>(module);
        exec(m);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace host
