// The entry point of an extension module.
//
// QUORVAL_MODULE(name, doc, exec) defines PyInit_<name> with one exec step,
// `void exec(py::module_& m)`, that runs the module's load steps in order.
// A failing step ends the import with its own exception (a missing sibling
// module with its ImportError, a keyboard interrupt as itself), not one
// wrapped in a generic "initialization failed"; a C++ exception becomes the
// host's error as boundary.hpp says. `doc` may be nullptr.
//
// The modules keep process-wide state (the function type, declarations,
// interned names), so they load in the main interpreter only: from 3.12 on
// the slot below makes a subinterpreter's import fail with ImportError
// instead of sharing that state across interpreters.
#pragma once

#include <pybind11/pybind11.h>

namespace host {

// Readies the toolkit's function type (done by run_module_exec first).
void ready_function_type();

// Runs exec on the new module; 0 on success, -1 with the error set.
int run_module_exec(PyObject* module, void (*exec)(pybind11::module_&));

}  // namespace host

#if PY_VERSION_HEX >= 0x030C0000
#define QUORVAL_MODULE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define QUORVAL_MODULE_INTERPRETERS_SLOT
#endif

#define QUORVAL_MODULE(NAME, DOC, EXEC)                                                        \
    static int quorval_exec_##NAME(PyObject* m) { return ::host::run_module_exec(m, EXEC); } \
    static PyModuleDef_Slot quorval_slots_##NAME[] = {                                       \
        {Py_mod_exec, reinterpret_cast<void*>(&quorval_exec_##NAME)},                         \
        QUORVAL_MODULE_INTERPRETERS_SLOT                                                      \
        {0, nullptr},                                                                         \
    };                                                                                        \
    static PyModuleDef quorval_def_##NAME = {                                                 \
        PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr, quorval_slots_##NAME,                  \
        nullptr, nullptr, nullptr,                                                            \
    };                                                                                        \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##NAME() { return PyModuleDef_Init(&quorval_def_##NAME); }
