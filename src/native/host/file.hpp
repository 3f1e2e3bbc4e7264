// Files through the host's own `open`, read and written with raw system calls.
//
// The interpreter lock is released around each system call, as the host's own
// file objects do, so a thread feeding a pipe that is being read can run
// meanwhile. Buffers handed to these calls must stay put for the whole call
// (C++ memory, or a BufferView held by the caller).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

namespace host {
namespace py = pybind11;

// OSError from errno, as the host raises it after a failed system call.
[[noreturn]] void raise_errno();

// Reads up to n bytes; returns how many arrived before end of file. Call with
// the interpreter lock held.
size_t read_fully(int fd, void* dst, size_t n);
// Writes all n bytes (or raises). Call with the interpreter lock held.
void write_fully(int fd, const void* src, size_t n);

// The same for the buffer of a Python object (an array the caller can
// reach): an interrupted call runs the signal handlers, whose code may move
// or resize that buffer, so `locate()` is asked for its start before the
// first call and again after the handlers ran. It raises when the buffer no
// longer holds the n bytes, and what it returns must stay valid until it is
// asked again (a view it keeps).
size_t read_fully(int fd, const std::function<void*()>& locate, size_t n);
void write_fully(int fd, const std::function<const void*()>& locate, size_t n);

// A host file object, closed on every way out. An error raised while closing
// after another error is dropped so that the first one reaches the caller.
class FileObject {
public:
    FileObject() = default;
    explicit FileObject(py::object file) : file_(std::move(file)) {}
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    virtual ~FileObject();
    py::handle get() const { return file_; }
    // Normal exit: close and let a failing close raise.
    void close();

protected:
    py::object file_;
};

// open(filename, mode, buffering=0) through the given `open` (the module's
// binding of the builtin, looked up by the caller), with its descriptor.
class OpenFile : public FileObject {
public:
    OpenFile(py::handle open, py::handle filename, const char* mode);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace host
