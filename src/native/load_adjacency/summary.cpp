// The five-line text summary of a graph: node count, number of components,
// and how many nodes have each neighbour count.
#include "graph.hpp"

#include <algorithm>

namespace graph {
namespace {

// Distinct neighbour counts, ascending, with how often each occurs, as texts.
struct Table {
    std::vector<py::object> names, counts;
};

// Every value an exact int that fits a C integer: counted natively. False
// (nothing read that could run code) when another kind of value is met.
bool count_plain(py::handle nnbs, Table& t) {
    PyObject* o = nnbs.ptr();
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    std::vector<long long> values(static_cast<size_t>(size));
    for (Py_ssize_t k = 0; k < size; ++k) {
        if (!PyLong_CheckExact(items[k])) return false;
        const host::Int64 v = host::as_int64(items[k]);
        if (!v.fits()) return false;
        values[size_t(k)] = v.value;
    }
    std::sort(values.begin(), values.end());
    for (size_t k = 0; k < values.size();) {
        size_t e = k;
        while (e < values.size() && values[e] == values[k]) ++e;
        t.names.push_back(host::str(std::to_string(values[k])));
        t.counts.push_back(host::str(std::to_string(e - k)));
        k = e;
    }
    return true;
}

// The host's way: a dict counting each value, then its keys sorted.
void count_by_host(py::handle nnbs, Table& t) {
    py::dict tab;
    py::int_ one(1), zero(0);
    host::for_each(nnbs, [&](const py::object& v) {
        PyObject* cur = PyDict_GetItemWithError(tab.ptr(), v.ptr());
        if (!cur && PyErr_Occurred()) host::throw_current();
        py::object held = py::reinterpret_borrow<py::object>(cur ? cur : zero.ptr());
        py::object next = host::add(held, one);
        if (PyDict_SetItem(tab.ptr(), v.ptr(), next.ptr()) < 0) host::throw_current();
    });
    py::list names = host::sorted_list(tab);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(names.ptr()); ++k) {
        py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), k));
        PyObject* count = PyDict_GetItemWithError(tab.ptr(), name.ptr());
        if (!count) {
            if (!PyErr_Occurred()) host::key_error(name);
            host::throw_current();
        }
        py::object count_held = py::reinterpret_borrow<py::object>(count);
        t.names.push_back(host::str_of(name));
        t.counts.push_back(host::str_of(count_held));
    }
}

// prefix + the texts, each padded on the left to `width`, joined by spaces.
py::object line(const char* prefix, const std::vector<py::object>& texts, Py_ssize_t width) {
    py::list parts;
    for (const py::object& s : texts) {
        const Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
        const py::str pad(std::string(size_t(std::max<Py_ssize_t>(width - len, 0)), ' '));
        parts.append(host::concat({pad, s}));
    }
    return host::concat({py::str(prefix), host::join(parts, " ")});
}

}  // namespace

py::object graph_summary(Call& c) {
    py::handle g = c.arg(Summary::g);
    Table t;
    py::object nnbs = host::attr(g, "nnbs");
    if (!count_plain(nnbs, t)) {
        t = Table();
        count_by_host(nnbs, t);
    }
    py::object n = host::attr(g, "n");
    py::object cc = host::attr(g, "cc");

    py::object ncc = py::str("NA");
    if (host::truthy(cc)) {
        ncc = host::format_value(host::getitem(cc, "n"));
    }
    Py_ssize_t width = 1;
    if (!t.names.empty()) {
        width = 0;
        for (const py::object& s : t.names) width = std::max(width, PyUnicode_GET_LENGTH(s.ptr()));
    }
    py::list lines;
    lines.append(host::concat({py::str("\tn = "), host::format_value(n)}));
    lines.append(host::concat({py::str("\tncc = "), ncc}));
    lines.append(py::str("\tnnbs ="));
    lines.append(line("\t  (names) ", t.names, width));
    lines.append(line("\t  (count) ", t.counts, width));
    return host::join(lines, "\n");
}

}  // namespace graph
