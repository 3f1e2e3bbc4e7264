// A thread that the host ends while it runs native code.
//
// When the main thread has finished and the interpreter is being torn down,
// CPython 3.9 to 3.13 end a daemon thread that asks for the interpreter lock
// again by pthread_exit, which on glibc unwinds the thread's stack as a C++
// exception (abi::__forced_unwind) from inside the lock's re-acquisition:
// from PyEval_RestoreThread after work without the lock, and from any C API
// call that runs Python code (the thread's Python code gives the lock up now
// and then and asks for it back). That unwind must not travel through native
// frames: it has no interpreter lock and no thread state, so a destructor that
// drops the last reference to an object (a py::object, a kept list) would end
// it without a thread state, a fatal error of the host; a noexcept function or
// a destructor it leaves ends the process through std::terminate, and a
// catch-all that swallows it ends it as "exception not rethrown".
//
// So the toolkit stops the unwind where it enters native code, before any
// destructor of ours has run, and parks the thread there for good, as CPython
// 3.14 itself does with such threads (PyThread_hang_thread): the thread holds
// nothing the exit needs, and the process's exit ends it.
//
//   host::hosted([&] { return PyObject_GetItem(obj, key); })   // one C API call that may run Python code
//   host::cleaned_up(body, cleanup)                            // a cleanup that must not run as the thread ends
//   catch (host::ForcedUnwind&) { host::park_thread(); }       // before a catch-all of a noexcept function
//                                                              // (the function marked QUORVAL_CATCHES_UNWIND)
#pragma once

#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace host {

#if defined(__GLIBCXX__)
// What pthread_exit's unwind is caught as.
using ForcedUnwind = abi::__forced_unwind;
#else
// Elsewhere the C library ends a thread without unwinding it through C++
// frames: nothing is ever caught as this.
struct ForcedUnwind {};
#endif

// A function whose handler catches the forced unwind is marked so: the C++
// runtime hands such a handler the unwind's exception object, which is none
// of its own, as a null reference, and the undefined-behaviour sanitizer's
// check of reference bindings (on in the sanitizer build) would take that
// for a fault of ours. GCC keeps that check in a template's handler unless
// the whole sanitizer is off for the function; these functions are small,
// and what they call (a lambda's body) is checked in its own right.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVAL_CATCHES_UNWIND __attribute__((no_sanitize("undefined")))
#else
#define QUORVAL_CATCHES_UNWIND
#endif

// Parks the calling thread for the rest of the process: it never returns.
// Called where a forced unwind has been caught, the thread then holding
// neither the interpreter lock nor a thread state.
[[noreturn]] void park_thread() noexcept;

// f(): one call of the C API that may run Python code (a caller's method, a
// finalizer, an import, the host's own code in Python), the thread parked
// right there when the host ends it during the call. f must hold nothing
// with a destructor: only the call itself is inside the try block, so that
// nothing of ours is unwound before the catch. Table-based exception
// handling makes the try block free on the way that does not throw.
template <class F>
QUORVAL_CATCHES_UNWIND inline decltype(auto) hosted(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (ForcedUnwind&) {
        park_thread();
    }
}

// body(); on a C++ exception of it, cleanup() runs before the exception
// travels on, unless the host is ending the thread: then nothing of the
// host's may run, and the unwind passes on as it came.
template <class Body, class Cleanup>
QUORVAL_CATCHES_UNWIND inline decltype(auto) cleaned_up(Body&& body, Cleanup&& cleanup) {
    try {
        return std::forward<Body>(body)();
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
}

}  // namespace host
