// What the graph readers and writers share: the record builder, shared ints,
// the collector pause, byte sources, the reading offset, the readers' errors
// and their second reading, the struct conventions of the binary file, the
// writers' node walk and the final write of an encoded file.
#include "graph.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace graph {

void index_out_of_range() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    host::throw_current();
}

PyObject* IntCache::get(size_t k) {
    py::object& slot = ints_[k - 1];
    if (!slot) slot = py::reinterpret_steal<py::object>(new_int((long long)k));
    Py_INCREF(slot.ptr());
    return slot.ptr();
}

#if PY_VERSION_HEX >= 0x030A0000
CollectorPause::CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
CollectorPause::~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
}
#else
CollectorPause::CollectorPause() {
    py::object gc = host::import("gc");
    was_enabled_ = host::truthy(gc.attr("isenabled")());
    if (was_enabled_) gc.attr("disable")();
}
CollectorPause::~CollectorPause() {
    if (!was_enabled_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* gc = PyImport_ImportModule("gc");
    PyObject* r = gc ? PyObject_CallMethod(gc, "enable", nullptr) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(gc);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}
#endif

namespace {

// A new list of the given length whose items are all still to be set.
py::object new_list(size_t size) { return host::steal_or_throw(PyList_New(Py_ssize_t(size))); }

// The host int kept for the marked value at `pos`. A marker without one
// would be a reader's fault: refused rather than read from nothing.
const py::object& big_at(const Parsed& p, size_t pos) {
    auto it = std::lower_bound(p.bigs.begin(), p.bigs.end(), pos,
                               [](const std::pair<size_t, py::object>& b, size_t k) { return b.first < k; });
    if (it == p.bigs.end() || it->first != pos || !it->second) {
        PyErr_SetString(PyExc_SystemError, "graph reader: a number kept as a host int is missing");
        host::throw_current();
    }
    return it->second;
}

// nnbs and nbs of what a reader gathered; `p` is emptied on the way, so that
// its memory is back before the record and its components are made.
std::pair<py::object, py::object> node_lists(Parsed& p) {
    const size_t n = p.n > 0 ? size_t(p.n) : 0;
    // Which record describes each node: the last one for its count, the last
    // one with a positive count for its neighbours.
    std::vector<int64_t> last(n, -1), last_list(n, -1);
    for (size_t r = 0; r < p.records.size(); ++r) {
        const size_t k = size_t(p.records[r].node - 1);
        last[k] = int64_t(r);
        if (p.records[r].count > 0) last_list[k] = int64_t(r);
    }

    CollectorPause pause;
    py::object nnbs = new_list(n);
    for (size_t k = 0; k < n; ++k) {
        const int64_t count = last[k] < 0 ? 0 : p.records[size_t(last[k])].count;
        PyList_SET_ITEM(nnbs.ptr(), Py_ssize_t(k), new_int(count));
    }
    std::vector<int64_t>().swap(last);

    py::object nbs = new_list(n);
    for (size_t k = 0; k < n; ++k) {
        size_t count = 0, start = 0;
        if (last_list[k] >= 0) {
            const Parsed::Record& rec = p.records[size_t(last_list[k])];
            count = size_t(rec.count);
            start = rec.start;
        }
        py::object list = new_list(count);
        for (size_t j = 0; j < count; ++j) {
            const int64_t v = p.values[start + j];
            PyObject* obj = v == Parsed::kBig ? big_at(p, start + j).inc_ref().ptr() : new_int(v);
            PyList_SET_ITEM(list.ptr(), Py_ssize_t(j), obj);
        }
        PyList_SET_ITEM(nbs.ptr(), Py_ssize_t(k), list.release().ptr());
    }
    std::vector<Parsed::Record>().swap(p.records);
    std::vector<int64_t>().swap(p.values);
    p.bigs.clear();
    return {std::move(nnbs), std::move(nbs)};
}

}  // namespace

py::object build_graph(Call& c, Parsed& p, py::handle n_obj, py::handle filename) {
    auto lists = node_lists(p);
    py::dict kwargs;
    kwargs["n"] = n_obj;
    kwargs["nnbs"] = lists.first;
    kwargs["nbs"] = lists.second;
    kwargs["cc"] = py::none();
    kwargs["graph_file"] = filename;
    py::object g = host::call(c.global("VeskGraph"), py::tuple(), kwargs);
    set_components(c, g);
    return g;
}

Offset offset_of(py::handle obj) {
    Offset off;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) host::throw_current();
    off.huge = overflow != 0 || v > kSmall || v < -kSmall;
    off.value = off.huge ? 0 : v;
    off.is_one = !off.huge && v == 1;
    return off;
}

py::object read_from_one(const Call& c, const char* reader, py::handle filename) {
    py::dict kw;
    kw["offset"] = py::int_(1);
    kw["size_only"] = py::bool_(false);
    return host::call(c.global(reader), py::make_tuple(py::reinterpret_borrow<py::object>(filename)), kw);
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
        py::object chunk = file_.attr("read")(want);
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
    host::raise(c.global("struct").attr("error"), message);
}

int32_t pack_int32(const Call& c, py::handle value) {
    // What struct does: an int as it is, any other object through __index__;
    // anything it refuses is handed to the host's struct.pack for its error.
    py::object index;
    PyObject* v = value.ptr();
    if (!PyLong_Check(v)) {
        PyObject* r = PyNumber_Index(v);
        if (r) {
            index = py::reinterpret_steal<py::object>(r);
            v = r;
        } else {
            PyErr_Clear();
            v = nullptr;
        }
    }
    if (v) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) host::throw_current();
        if (!overflow && x >= INT32_MIN && x <= INT32_MAX) return int32_t(x);
    }
    py::object packed = c.global("struct").attr("pack")("=i", value);
    if (!PyBytes_Check(packed.ptr()) || PyBytes_GET_SIZE(packed.ptr()) != 4) {
        struct_error(c, "required argument is not an integer");
    }
    int32_t out;
    std::memcpy(&out, PyBytes_AS_STRING(packed.ptr()), 4);
    return out;
}

Py_ssize_t nodes_to_write(py::handle n_obj) {
    py::object stop = host::add(n_obj, py::int_(1));
    py::object index = host::steal_or_throw(PyNumber_Index(stop.ptr()));
    // Clamped to the C range: a stop below it runs through no node, one
    // above it through more nodes than any list holds.
    const Py_ssize_t clamped = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (clamped == -1 && PyErr_Occurred()) host::throw_current();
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

namespace {

// The number a control-group limit file holds, or SIZE_MAX when it holds
// none ("max", no file).
size_t limit_in(const std::string& path) {
    std::ifstream in(path);
    unsigned long long v = 0;
    if (!(in >> v)) return SIZE_MAX;
    return size_t(v);
}

// The lowest memory limit of the process's control group and its
// ancestors, v1 (memory.limit_in_bytes) and v2 (memory.max).
size_t cgroup_limit() {
    size_t lowest = SIZE_MAX;
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // hierarchy-id:controllers:path; v2 has no controllers.
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        std::string root, file;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        for (;;) {
            lowest = std::min(lowest, limit_in(root + (path == "/" ? "" : path) + file));
            if (path.empty() || path == "/") break;
            const size_t cut = path.rfind('/');
            path = cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
        }
    }
    return lowest;
}

}  // namespace

size_t usable_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    const size_t physical = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : SIZE_MAX;
    const size_t memory = std::min(physical, cgroup_limit());
    return memory == SIZE_MAX ? 0 : memory;
}

bool MemoryGuard::fits(uint64_t nodes, uint64_t entries) {
    // Less than the interpreter with numpy loaded occupies by itself.
    constexpr uint64_t kAlwaysFits = uint64_t(16) << 20;
    uint64_t a, b, total;
    if (__builtin_mul_overflow(nodes, f_.per_node, &a) || __builtin_mul_overflow(entries, f_.per_entry, &b) ||
        __builtin_add_overflow(a, b, &total)) {
        return false;
    }
    if (total <= kAlwaysFits) return true;
    if (!asked_) {
        memory_ = usable_memory();
        asked_ = true;
    }
    return memory_ == 0 || total <= memory_;
}

}  // namespace graph
