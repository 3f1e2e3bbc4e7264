// Read-only and writable views of numeric buffers (buffer.hpp).
#include "host.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace host {

// Asks for a C-contiguous buffer with its format string, adding write access only when asked; the
// exporter's own code may run inside the request, and a refusal becomes the host's error.
BufferView::BufferView(py::handle obj, bool writable) {
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (hosted([&] { return PyObject_GetBuffer(obj.ptr(), &view_, flags); }) < 0) throw_current();
    held_ = true;
}

BufferView BufferView::strided(py::handle obj) {
    BufferView v;
    // PyBUF_RECORDS_RO also accepts non-contiguous layouts and returns strides and format, but
    // never grants write access.
    if (hosted([&] { return PyObject_GetBuffer(obj.ptr(), &v.view_, PyBUF_RECORDS_RO); }) < 0) throw_current();
    v.held_ = true;
    return v;
}

void BufferView::check_axis(int i) const {
    // A 0-dimensional buffer answers for axis 0 as one of its size, as before.
    if (i == 0 && view_.ndim == 0) return;
    // Any other axis, negative or past the last, is refused, so shape() and stride() never index
    // past the exporter's arrays.
    if (i < 0 || i >= view_.ndim) {
        throw std::out_of_range("axis " + std::to_string(i) + " of a " + std::to_string(view_.ndim) +
                                "-dimensional buffer");
    }
}

Py_ssize_t BufferView::stride(int i) const {
    check_axis(i);
    // Exporter strides are used when given; otherwise C order is derived: itemsize times the
    // lengths of all later axes. For float64 with shape (3, 4), axis 0 gives 8*4 = 32 and axis 1
    // gives 8.
    if (view_.strides && view_.ndim > 0) return view_.strides[i];
    Py_ssize_t s = view_.itemsize;
    for (int k = view_.ndim - 1; k > i; --k) s *= view_.shape[k];
    return s;
}

BufferView::BufferView(BufferView&& other) noexcept : view_(other.view_), held_(other.held_) {
    // The source is emptied so that only one object releases the buffer.
    other.held_ = false;
    other.view_ = Py_buffer{};
}

BufferView& BufferView::operator=(BufferView&& other) noexcept {
    if (this != &other) {
        // This view's own buffer is released before it takes the other's, so nothing is held twice
        // or leaked.
        if (held_) hosted([&] { PyBuffer_Release(&view_); });  // a __release_buffer__ or finalizer may run
        view_ = other.view_;
        held_ = other.held_;
        other.held_ = false;
        other.view_ = Py_buffer{};
    }
    return *this;
}

BufferView::~BufferView() {
    if (held_) hosted([&] { PyBuffer_Release(&view_); });
}

const char* BufferView::format_code() const {
    // With no format given, the buffer protocol means unsigned bytes.
    const char* f = view_.format ? view_.format : "B";
    // Skip the byte-order/size marker such as '<', '=', '@'.
    while (*f == '<' || *f == '>' || *f == '=' || *f == '@' || *f == '!') ++f;
    return f;
}

char BufferView::format() const { return *format_code(); }

bool BufferView::native_order() const {
    const char* f = view_.format ? view_.format : "B";
    const uint16_t probe = 1;
    // The probe's first byte is 1 only on little-endian machines; '!' is network order, which is
    // big-endian.
    const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    switch (*f) {
    case '<': return little;
    case '>':
    case '!': return !little;
    default: return true;  // '@', '=' or no marker: native
    }
}

bool BufferView::is_float64() const { return format() == 'd' && view_.itemsize == 8 && native_order(); }

bool BufferView::is_int32() const {
    char c = format();
    // The item size decides: 'l' counts as int32 only where it is 4 bytes wide.
    return (c == 'i' || c == 'l') && view_.itemsize == 4 && native_order();
}

bool BufferView::is_int64() const {
    char c = format();
    return (c == 'l' || c == 'q') && view_.itemsize == 8 && native_order();
}

bool BufferView::holds(Item kind) const {
    switch (kind) {
    case Item::Float64: return is_float64();
    case Item::Int32: return is_int32();
    case Item::Int64: return is_int64();
    }
    return false;
}

const char* item_name(Item kind) {
    switch (kind) {
    case Item::Float64: return "float64";
    case Item::Int32: return "int32";
    case Item::Int64: return "int64";
    }
    return "";
}

size_t item_size(Item kind) {
    switch (kind) {
    case Item::Float64: return sizeof(double);
    case Item::Int32: return sizeof(int32_t);
    case Item::Int64: return sizeof(int64_t);
    }
    return 0;
}

void BufferView::expect(Item kind, const char* source, Py_ssize_t n) const {
    // A view that holds nothing, whether default-built or moved from, always fails this check.
    if (held_ && holds(kind) && (n < 0 || size() == n)) return;
    type_error(std::string(source) + " did not give a native " + item_name(kind) + " array");
}

}  // namespace host
