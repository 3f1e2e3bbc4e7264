// What native code holds for itself while a call runs, and when it lets go.
//
// Letting go of the last reference to an object ends it, and ending it runs
// code of the caller's: its finalizer, the callbacks of its weak
// references, the finalizers of what it held. Code that lets go of
// something in the middle of a read (between taking a pointer, a size or a
// class and using it) would run that code there, where it can free or move
// what is being read. So what the toolkit's functions hold for themselves is
// let go through let_go: a reference that cannot be the last is dropped at
// once (nothing ends), the last one is kept until the outermost native call
// of the thread ends, after its last read (CallScope), and dropped then.
//
// Every function declared through the toolkit runs inside a CallScope; so
// must any slot of a type of a module's own that the host calls on its own
// (numpy asking an object the gate handed it, say), for it may be called
// outside any function of the toolkit.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace host {
namespace py = pybind11;

// One native call of this thread in progress (they nest: a callback that
// calls a native function opens a scope inside another). When the
// outermost one ends, what let_go kept is let go, in the order it was
// kept, the error being raised (if any) left as it was.
class CallScope {
public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// Lets go of one strong reference held by native code (null: nothing).
// Runs no code of the caller's: see above.
void let_go_last(PyObject* obj) noexcept;  // let_go of a last reference
inline void let_go(PyObject* obj) noexcept {
    if (!obj) return;
    if (Py_REFCNT(obj) > 1) {
        Py_DECREF(obj);  // not the last: nothing ends
        return;
    }
    let_go_last(obj);
}
inline void let_go(py::handle obj) noexcept { let_go(obj.ptr()); }
inline void let_go(py::object&& obj) noexcept { let_go(obj.release().ptr()); }

// How many references let_go keeps for this thread now (tests).
size_t kept_count() noexcept;

// A module's test of objects whose end runs no code, besides the host's
// plain values (exact float, int, str, bytes, None), which let_go lets go
// at once whatever references remain: a module that keeps large objects
// of its own making (numeric arrays, say) tells them so, that they are not
// held past their use. It must run no code and must not fail. One per
// module (the toolkit is linked into each), set when the module loads.
using QuietEnd = bool (*)(PyObject*);
void set_quiet_end(QuietEnd test) noexcept;

// A strong reference that is let go through let_go (a py::object in every
// other respect): for the objects native code keeps for its own
// bookkeeping across a call (what it is reading, what it handed on, what
// it learned), so that no destructor or assignment of its lets the caller's
// code run mid-read.
class Kept : public py::object {
public:
    Kept() = default;
    Kept(py::object o) noexcept : py::object(std::move(o)) {}  // NOLINT: a py::object is kept as it is
    Kept(const Kept& o) = default;
    Kept(Kept&& o) noexcept = default;
    Kept& operator=(Kept&& o) noexcept {
        if (this != &o) {
            PyObject* old = release().ptr();
            static_cast<py::object&>(*this) = std::move(static_cast<py::object&>(o));
            let_go(old);
        }
        return *this;
    }
    Kept& operator=(const Kept& o) {
        Kept copy(o);
        return *this = std::move(copy);
    }
    ~Kept() { let_go(release().ptr()); }
};

}  // namespace host
