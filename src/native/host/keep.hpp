// What native code holds for itself while a call runs, and when it lets go.
//
// Letting go of the last reference to an object ends it, and ending it runs
// code of the caller's: its finalizer, the callbacks of its weak
// references, the finalizers of what it held. Code that lets go of
// something in the middle of a read (between taking a pointer, a size or a
// class and using it) would run that code there, where it can free or move
// what is being read. So what the toolkit's functions hold for themselves is
// let go through let_go: a reference that cannot be the last is dropped at
// once (nothing ends), the last one is kept until the native call it was let
// go in ends, after its last read (CallScope), and dropped then. A call
// nested in another (the caller's code, run by the outer call, calling a
// native function) lets go of its own as it ends: it returns into the
// caller's code, which runs anything it likes there anyway, and so nothing a
// long outer call lets its callbacks make piles up until it ends.
//
// Every function declared through the toolkit runs inside a CallScope; so
// must any slot of a type of a module's own that the host calls on its own
// (numpy asking an object the gate handed it, say), for it may be called
// outside any function of the toolkit.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace host {
namespace py = pybind11;

void let_go_last(PyObject* obj) noexcept;
size_t kept_count() noexcept;

// One native call of this thread in progress (they nest: a callback that
// calls a native function opens a scope inside another). When it ends,
// what let_go kept while it was the innermost is let go, in the order it
// was kept, the error being raised (if any) left as it was. Each scope owns
// what it keeps; the thread itself holds only a plain pointer to the
// innermost, so a thread that ends leaves nothing of the toolkit's behind.
class CallScope {
public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    friend void let_go_last(PyObject* obj) noexcept;
    friend size_t kept_count() noexcept;

    void keep(PyObject* obj) noexcept;
    void let_go_kept() noexcept;

    // A call keeps a few objects at most, as a rule: those need no
    // allocation; the rest go to `more_`, which has items only once
    // `few_` is full.
    static constexpr size_t kFew = 4;
    CallScope* outer_;
    size_t few_count_ = 0;
    PyObject* few_[kFew];
    std::vector<PyObject*> more_;
};

// Lets go of one strong reference held by native code (null: nothing).
// Runs no code of the caller's while a native call is in progress: see
// above. (let_go_last is let_go of a last reference.)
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

// How many references let_go keeps for this thread now, in all of its
// native calls in progress (tests).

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
