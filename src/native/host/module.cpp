// The exec step every module's entry point runs (module.hpp).
#include "host.hpp"

namespace host {

int run_module_exec(PyObject* module, void (*exec)(py::module_&)) {
    return boundary(-1, [&] {
        // pybind11 keeps per-interpreter state that its error and lock
        // helpers reach on first use; asking it for its shared data makes
        // that state now, with the lock held, as its own module entry does.
        (void)py::get_shared_data("");
        ready_function_type();
        auto m = py::reinterpret_borrow<py::module_>(module);
        exec(m);
        return 0;
    });
}

}  // namespace host
