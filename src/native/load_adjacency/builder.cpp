// The graph record assembly: what a reader gathered (graph.hpp, Parsed)
// turned into the lists nnbs and nbs and the VeskGraph built from them, and
// what every maker of a record's lists shares: the shared ints, the
// collector pause and the host's list index error.
#include "graph.hpp"

#include <algorithm>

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
    was_enabled_ = host::truthy(host::invoke_method(gc, "isenabled"));
    if (was_enabled_) host::invoke_method(gc, "disable");
}
CollectorPause::~CollectorPause() {
    if (was_enabled_) host::quietly([] { host::call_method(host::import("gc"), "enable"); });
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
    py::object g = host::invoke(c.global("VeskGraph"), py::arg("n") = n_obj, py::arg("nnbs") = lists.first,
                                         py::arg("nbs") = lists.second, py::arg("cc") = py::none(),
                                         py::arg("graph_file") = filename);
    set_components(c, g);
    return g;
}

}  // namespace graph
