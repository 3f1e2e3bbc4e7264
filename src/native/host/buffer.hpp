// Raw access to contiguous numeric buffers (numpy arrays and anything else
// that exports the buffer protocol), so hot paths can run in C++ without
// per-element interpreter calls and without compiling against numpy headers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace host {
namespace py = pybind11;

// The item kinds the raw loops read, native byte order.
enum class Item : unsigned char { Float64, Int32, Int64 };
// Its dtype name: "float64", "int32", "int64".
const char* item_name(Item kind);
// Its size in bytes.
size_t item_size(Item kind);

// A read-only C-contiguous view of an object's buffer (WritableView below
// for one to write through). Holds a strong reference to the exporter for as
// long as the view lives.
class BufferView {
public:
    BufferView() = default;
    // Raises the host's error when obj exports no C-contiguous buffer.
    explicit BufferView(py::handle obj) : BufferView(obj, false) {}
    // A read-only view of any layout (transposed or sliced arrays): items are
    // reached through stride(i), which may be negative.
    static BufferView strided(py::handle obj);
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&& other) noexcept;
    BufferView& operator=(BufferView&& other) noexcept;
    ~BufferView();

    void* data() const { return view_.buf; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    Py_ssize_t size() const { return view_.itemsize ? view_.len / view_.itemsize : 0; }
    Py_ssize_t ndim() const { return view_.ndim; }
    // The length of axis i, for 0 <= i < ndim() (std::out_of_range otherwise,
    // which the toolkit's boundary reports as SystemError: ask ndim() first).
    Py_ssize_t shape(int i) const {
        check_axis(i);
        return view_.shape && view_.ndim > 0 ? view_.shape[i] : size();
    }
    // Bytes between neighbours along axis i (C order when the exporter gives
    // none), for 0 <= i < ndim() as for shape().
    Py_ssize_t stride(int i) const;
    // The struct-module format character of the items ('d', 'i', 'q', ...).
    char format() const;
    // The whole item format without its byte-order marker ("d", "Zd", "?").
    const char* format_code() const;
    // False for items stored in the other byte order ('>f8' on this machine).
    bool native_order() const;
    // Native-order float64 / int32 / int64 items.
    bool is_float64() const;
    bool is_int32() const;
    bool is_int64() const;
    bool holds(Item kind) const;
    // For a buffer a replaceable module or a user object handed back (a
    // replaced `np` can return anything): unless it holds items of `kind`,
    // and exactly n of them when n >= 0, TypeError "<source> did not give
    // a native <dtype> array". The raw loops trust the item size and count.
    void expect(Item kind, const char* source, Py_ssize_t n = -1) const;

    template <class T>
    const T* as() const { return static_cast<const T*>(view_.buf); }

protected:
    // WritableView asks the exporter for write access through this.
    BufferView(py::handle obj, bool writable);
    void check_axis(int i) const;

    Py_buffer view_{};
    bool held_ = false;
};

// A writable C-contiguous view: the exporter must grant write access (a
// read-only numpy array or a bytes object is refused with the host's
// error). Reads as a BufferView; only this type hands out items to write.
class WritableView : public BufferView {
public:
    WritableView() = default;
    explicit WritableView(py::handle obj) : BufferView(obj, true) {}

    template <class T>
    T* items() { return static_cast<T*>(view_.buf); }
};

}  // namespace host
