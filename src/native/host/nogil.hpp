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
// report a failure by a C++ exception or a result value.
#pragma once

#include <Python.h>

#include <utility>

namespace host {
namespace detail {

// The lock released while it lives, retaken on every way out.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace detail

// work() without the lock; its result, or its exception once the lock is
// retaken.
template <class Work>
decltype(auto) without_lock(Work&& work) {
    detail::Unlocked unlocked;
    return std::forward<Work>(work)();
}

// The same, releasing the lock only when `release` holds (small work is
// cheaper done with the lock kept).
template <class Work>
decltype(auto) without_lock_if(bool release, Work&& work) {
    if (!release) return std::forward<Work>(work)();
    detail::Unlocked unlocked;
    return std::forward<Work>(work)();
}

}  // namespace host
