// The I/O the graph readers and writers share: byte sources, the reading
// offset and the second reading of a file numbered from 0, the readers'
// errors, the struct conventions of the binary file, the writers' node walk
// and the final write of an encoded file.
#include "graph.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace graph {

Offset offset_of(py::handle obj) {
    Offset off;
    const host::Int64 v = host::as_int64(obj);
    off.huge = !v.fits() || v.value > kSmall || v.value < -kSmall;
    off.value = off.huge ? 0 : v.value;
    off.is_one = !off.huge && v.value == 1;
    return off;
}

py::object read_from_one(const Call& c, const char* reader, py::handle filename) {
    return host::invoke(c.global(reader), filename, py::arg("offset") = 1, py::arg("size_only") = false);
}

void out_of_bounds(const char* format) {
    host::value_error(std::string("Index out of bounds in ") + format + " graph file.");
}

void negative_node_count(const char* format, const std::string& n) {
    host::value_error("Negative node count " + n + " in " + format + " graph file.");
}

void negative_neighbour_count(const char* format, const std::string& count, int64_t node) {
    host::value_error("Negative neighbour count " + count + " for node " + std::to_string(node) + " in " + format +
                      " graph file.");
}

size_t FdSource::read(char* dst, size_t n) { return host::read_fully(fd_, dst, n); }

size_t StreamSource::read(char* dst, size_t n) {
    // Large requests, each answered by the host file object in one call.
    constexpr size_t kStep = size_t(1) << 22;
    size_t got = 0;
    while (got < n) {
        const size_t want = std::min(kStep, n - got);
        py::object chunk = host::invoke_method(file_, "read", want);
        if (!PyBytes_Check(chunk.ptr())) {
            host::type_error("read() should return bytes, not " + host::type_name(chunk));
        }
        const size_t len = size_t(PyBytes_GET_SIZE(chunk.ptr()));
        if (len > want) host::value_error("read() returned more bytes than requested");
        if (len == 0) break;
        std::memcpy(dst + got, PyBytes_AS_STRING(chunk.ptr()), len);
        got += len;
    }
    return got;
}

void struct_error(const Call& c, const std::string& message) {
    host::raise(host::attr(c.global("struct"), "error"), message);
}

int32_t pack_int32(const Call& c, py::handle value) {
    // What struct does: an int as it is, any other object through __index__;
    // anything it refuses is handed to the host's struct.pack for its error.
    // Whatever __index__ raises, of any kind, is set aside for that: pack
    // asks it again and reports what it raises then, in its own terms.
    py::object index;
    if (PyLong_Check(value.ptr())) {
        index = py::reinterpret_borrow<py::object>(value);
    } else {
        host::catch_error(PyExc_BaseException, [&] { index = host::to_index(value); });
    }
    if (index) {
        const host::Int64 x = host::as_int64(index);
        if (x.fits() && x.value >= INT32_MIN && x.value <= INT32_MAX) return int32_t(x.value);
    }
    py::object packed = host::invoke_method(c.global("struct"), "pack", "=i", value);
    if (!PyBytes_Check(packed.ptr()) || PyBytes_GET_SIZE(packed.ptr()) != 4) {
        struct_error(c, "required argument is not an integer");
    }
    int32_t out;
    std::memcpy(&out, PyBytes_AS_STRING(packed.ptr()), 4);
    return out;
}

Py_ssize_t nodes_to_write(py::handle n_obj) {
    py::object stop = host::add(n_obj, py::int_(1));
    py::object index = host::to_index(stop);
    // Clamped to the C range: a stop below it runs through no node, one
    // above it through more nodes than any list holds.
    const Py_ssize_t clamped = host::as_ssize_clamped(index);
    return clamped > 1 ? clamped - 1 : 0;
}

py::object node_list(py::handle nbs, Py_ssize_t i) {
    if (PyList_CheckExact(nbs.ptr()) && i - 1 < PyList_GET_SIZE(nbs.ptr())) {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(nbs.ptr(), i - 1));
    }
    return host::getitem(nbs, py::int_(i - 1));
}

void write_file(const Call& c, py::handle filename, const void* bytes, size_t size) {
    host::OpenFile f(c.global("open"), filename, "wb");
    host::write_fully(f.fd(), bytes, size);
    f.close();
}

}  // namespace graph
