// What native code holds for itself while a call runs (keep.hpp).
#include "keep.hpp"

#include "park.hpp"

namespace host {
namespace {

// The innermost native call of this thread in progress, or null: a plain
// pointer, so that nothing of the toolkit's outlives a thread (each scope
// owns what it keeps, and is gone when its call is). The host's lock is held
// whenever the scopes are touched; each thread runs its own calls.
thread_local CallScope* t_innermost = nullptr;
QuietEnd g_quiet_end = nullptr;

// Whether ending obj runs no code: the host's plain values, and what the
// module's test says ends so.
bool ends_quietly(PyObject* obj) {
    return PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
           PyBytes_CheckExact(obj) || obj == Py_None || (g_quiet_end && g_quiet_end(obj));
}

// Drops one reference; the end it may bring runs the caller's code, in which
// the host may end the thread (park.hpp).
void drop(PyObject* obj) noexcept {
    hosted([&] { Py_DECREF(obj); });
}

}  // namespace

void set_quiet_end(QuietEnd test) noexcept { g_quiet_end = test; }

CallScope::CallScope() noexcept : outer_(t_innermost) { t_innermost = this; }

CallScope::~CallScope() {
    if (few_count_ != 0) let_go_kept();
    t_innermost = outer_;
}

void CallScope::keep(PyObject* obj) noexcept {
    if (few_count_ < kFew) {
        few_[few_count_++] = obj;
        return;
    }
    try {
        more_.push_back(obj);
    } catch (const std::exception&) {
        // No memory to keep it (bad_alloc, length_error): it is better
        // leaked than ended mid-read.
    }
}

void CallScope::let_go_kept() noexcept {
    // The error on its way out (an exception the call raises) stays: what
    // runs now is no part of the call, and its own errors are the host's to
    // report as unraisable.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // This scope stays the innermost meanwhile: what the code run by the
    // ends keeps (outside any native call of its own, whose scope lets go
    // of its own) is let go by the next round, in the order it was kept.
    while (few_count_ != 0) {
        PyObject* few[kFew];
        const size_t n = few_count_;
        for (size_t i = 0; i < n; ++i) few[i] = few_[i];
        few_count_ = 0;
        std::vector<PyObject*> more;
        more.swap(more_);
        for (size_t i = 0; i < n; ++i) drop(few[i]);
        for (PyObject* obj : more) drop(obj);
    }
    PyErr_Restore(type, value, traceback);
}

void let_go_last(PyObject* obj) noexcept {
    CallScope* scope = t_innermost;
    if (!scope || ends_quietly(obj)) {
        // No call is reading, or nothing runs as the object ends.
        drop(obj);
        return;
    }
    scope->keep(obj);
}

size_t kept_count() noexcept {
    size_t n = 0;
    for (const CallScope* s = t_innermost; s; s = s->outer_) n += s->few_count_ + s->more_.size();
    return n;
}

}  // namespace host
