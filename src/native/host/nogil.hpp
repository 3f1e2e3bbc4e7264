// Native work without the interpreter lock, so that other threads run
// meanwhile (hot loops over raw buffers, system calls).
//
//   size_t n = host::without_lock([&] { return count_rows(buf, len); });
//   host::without_lock_if(work >= kLarge, [&] { scale(x, n); });
//
// A C++ exception of the work (std::bad_alloc from a vector that grows, or
// std::length_error from one asked for more items than it can hold) leaves
// the block with the lock retaken before it travels on, so it reaches the
// toolkit's boundary and becomes the host's error there (MemoryError for
// both).
// The work must not touch Python objects, raise host errors or call the C API:
// report a failure by a C++ exception or a result value, a value (not a
// reference: the work ends before the lock is retaken).
//
// The lock is retaken by a plain call after the work, never by a destructor:
// while the interpreter is being torn down, CPython 3.9 to 3.13 end a daemon
// thread that asks for the lock again by unwinding it from inside
// PyEval_RestoreThread, which no destructor can let pass (park.hpp). The
// thread is parked there instead, before anything of ours is unwound.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "park.hpp"

namespace host {
namespace detail {

// The lock retaken after work without it; a thread the host ends meanwhile
// never returns.
QUORVAL_CATCHES_UNWIND inline void retake_lock(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (ForcedUnwind&) {
        park_thread();
    }
}

// work() with the lock released; it is retaken before work's result or its
// C++ exception leaves (the work makes no host call, so no forced unwind
// comes out of it).
template <class Work>
auto run_unlocked(Work&& work) {
    using Result = decltype(std::forward<Work>(work)());
    static_assert(!std::is_reference<Result>::value, "work without the lock returns a value, not a reference");
    PyThreadState* state = PyEval_SaveThread();
    auto retake = [state] { retake_lock(state); };
    if constexpr (std::is_void<Result>::value) {
        cleaned_up(std::forward<Work>(work), retake);
        retake_lock(state);
    } else {
        Result result = cleaned_up(std::forward<Work>(work), retake);
        retake_lock(state);
        return result;
    }
}

}  // namespace detail

// work() without the lock; its result, or its exception once the lock is
// retaken.
template <class Work>
auto without_lock(Work&& work) {
    return detail::run_unlocked(std::forward<Work>(work));
}

// The same, releasing the lock only when `release` holds (small work is
// cheaper done with the lock kept).
template <class Work>
auto without_lock_if(bool release, Work&& work) {
    if (!release) return std::forward<Work>(work)();
    return detail::run_unlocked(std::forward<Work>(work));
}

}  // namespace host
