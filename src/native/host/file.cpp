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

size_t read_fully(int fd, void* dst, size_t n) {
    char* p = static_cast<char*>(dst);
    size_t got = 0;
    while (got < n) {
        ssize_t r;
        Py_BEGIN_ALLOW_THREADS
        r = ::read(fd, p + got, std::min(n - got, kMaxIo));
        Py_END_ALLOW_THREADS
        if (r < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) throw_current();
                continue;
            }
            raise_errno();
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return got;
}

void write_fully(int fd, const void* src, size_t n) {
    const char* p = static_cast<const char*>(src);
    size_t done = 0;
    while (done < n) {
        ssize_t w;
        Py_BEGIN_ALLOW_THREADS
        w = ::write(fd, p + done, std::min(n - done, kMaxIo));
        Py_END_ALLOW_THREADS
        if (w < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) throw_current();
                continue;
            }
            raise_errno();
        }
        if (w == 0) {
            errno = EIO;
            raise_errno();
        }
        done += size_t(w);
    }
}

FileObject::~FileObject() {
    if (!file_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethod(file_.ptr(), "close", nullptr);
    if (r) Py_DECREF(r); else PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

void FileObject::close() {
    py::object f = std::move(file_);
    if (f) f.attr("close")();
}

OpenFile::OpenFile(py::handle open, py::handle filename, const char* mode) {
    file_ = open(filename, mode, py::arg("buffering") = 0);
    py::object fd = file_.attr("fileno")();
    fd_ = int(PyLong_AsLong(fd.ptr()));
    if (fd_ == -1 && PyErr_Occurred()) throw_current();
}

}  // namespace host
