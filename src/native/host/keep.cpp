// What native code holds for itself while a call runs (keep.hpp).
#include "keep.hpp"

#include <vector>

namespace host {
namespace {

// Per thread: how deep native calls are nested, and the references kept
// until the outermost ends. Each thread runs its own calls; the host's lock
// is held whenever these are touched.
thread_local int t_depth = 0;
thread_local std::vector<PyObject*>* t_kept = nullptr;
QuietEnd g_quiet_end = nullptr;

// Whether ending obj runs no code: the host's plain values, and what the
// module's test says ends so.
bool ends_quietly(PyObject* obj) {
    return PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
           PyBytes_CheckExact(obj) || obj == Py_None || (g_quiet_end && g_quiet_end(obj));
}

}  // namespace

void set_quiet_end(QuietEnd test) noexcept { g_quiet_end = test; }

CallScope::CallScope() noexcept { ++t_depth; }

CallScope::~CallScope() {
    if (--t_depth > 0 || !t_kept || t_kept->empty()) return;
    // The error on its way out (an exception the call raises) stays: what
    // runs now is no part of the call, and its own errors are the host's to
    // report as unraisable.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // What ending them runs may call native functions, whose scopes keep and
    // let go of their own; what it keeps while no scope is open is let go
    // by this loop.
    while (t_kept && !t_kept->empty()) {
        std::vector<PyObject*> now;
        now.swap(*t_kept);
        for (PyObject* obj : now) Py_DECREF(obj);
    }
    PyErr_Restore(type, value, traceback);
}

void let_go_last(PyObject* obj) noexcept {
    if (t_depth == 0 || ends_quietly(obj)) {
        // No call is reading, or nothing runs as the object ends.
        Py_DECREF(obj);
        return;
    }
    try {
        if (!t_kept) t_kept = new std::vector<PyObject*>();  // kept for the thread's life
        t_kept->push_back(obj);
    } catch (...) {
        // No memory to keep it: it is better leaked than ended mid-read.
    }
}

size_t kept_count() noexcept { return t_kept ? t_kept->size() : 0; }

}  // namespace host
