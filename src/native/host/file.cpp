// Files through the host's open, raw reads and writes (file.hpp).
#include "host.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace host {
namespace {

// Largest single read()/write() request; Linux caps one call near 2 GiB.
constexpr size_t kMaxIo = size_t(1) << 30;

}  // namespace

void raise_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_current();
}

namespace {

// Repeats the system call `op` (read or write) until n bytes have moved, the
// interpreter lock released around each call; an interrupted call is
// retried once pending signals have been handled, and `handled()` is called
// after them (their code may have moved the caller's buffer). Returns the
// bytes moved before a call moved none (the end of a file being read).
template <class Op, class Handled>
size_t transfer(Op op, size_t n, Handled handled) {
    size_t done = 0;
    while (done < n) {
        // errno survives retaking the lock.
        const ssize_t r = without_lock([&] { return op(done, std::min(n - done, kMaxIo)); });
        if (r < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) throw_current();
                handled();
                continue;
            }
            raise_errno();
        }
        if (r == 0) break;
        done += size_t(r);
    }
    return done;
}

void short_write() {
    errno = EIO;
    raise_errno();
}

}  // namespace

size_t read_fully(int fd, void* dst, size_t n) {
    char* p = static_cast<char*>(dst);
    return transfer([&](size_t at, size_t len) { return ::read(fd, p + at, len); }, n, [] {});
}

void write_fully(int fd, const void* src, size_t n) {
    const char* p = static_cast<const char*>(src);
    if (transfer([&](size_t at, size_t len) { return ::write(fd, p + at, len); }, n, [] {}) < n) short_write();
}

size_t read_fully(int fd, const std::function<void*()>& locate, size_t n) {
    char* p = static_cast<char*>(locate());
    return transfer([&](size_t at, size_t len) { return ::read(fd, p + at, len); }, n,
                    [&] { p = static_cast<char*>(locate()); });
}

void write_fully(int fd, const std::function<const void*()>& locate, size_t n) {
    const char* p = static_cast<const char*>(locate());
    if (transfer([&](size_t at, size_t len) { return ::write(fd, p + at, len); }, n,
                 [&] { p = static_cast<const char*>(locate()); }) < n) {
        short_write();
    }
}

FileObject::~FileObject() {
    if (file_) quietly([&] { call_method(file_, "close"); });
}

void FileObject::close() {
    py::object f = std::move(file_);
    if (f) call_method(f, "close");
}

OpenFile::OpenFile(py::handle open, py::handle filename, const char* mode) {
    // Through the toolkit's calls, as every call that runs code of the
    // caller's or of the host's io (park.hpp).
    const py::tuple buffering = py::make_tuple(py::handle(interned("buffering")));
    file_ = vectorcall(open, {filename, str(mode), py::int_(0)}, buffering);
    py::object fd = call_method(file_, "fileno");
    // The number a replaced `open` gives is checked as the host checks a
    // descriptor: an int that fits a C int and is not negative, never cut
    // down to one that names another open file.
    if (!PyLong_Check(fd.ptr())) type_error("fileno() returned a non-integer");
    fd_ = PyObject_AsFileDescriptor(fd.ptr());
    if (fd_ < 0) throw_current();
}

}  // namespace host
