// Connected components of a graph record: the ComponentInfo mapping
// {"id", "n", "nodes", "mean"}, add_graph_cc and VeskGraph.with_cc.
//
// The neighbour lists are read once into flat native arrays (each entry as
// its 0-based target), the breadth-first labelling runs over those arrays
// without the interpreter lock, and the result lists are then filled with
// shared int objects. The visiting order is the one of a first-in first-out
// search started from every unlabelled node in ascending order, so the first
// bad entry met is the one such a search would meet.
//
// A neighbour number must lie within 1..n: a number below 1 is refused with
// the same IndexError as one above n (it would otherwise reach the label of a
// node counted from the end).
#include "graph.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace graph {
namespace {

// Codes of a converted entry besides a node index (>= 0):
//   -1    an int outside 1..n;
//   <= -2 a host object (entry - 1) that only the host can use as an index,
//         resolved when the search reads it: deferred[-2 - code].
// T is int32_t whenever the node count allows, to halve what the search
// walks through at random.
template <class T>
struct Adjacency {
    std::vector<int64_t> start{0};  // list k is target[start[k] .. start[k+1])
    std::vector<T> target;
    std::vector<py::object> deferred;
    size_t lists() const { return start.size() - 1; }
};

// f(item) for every item of `seq`, each a borrowed PyObject*: an exact list
// or tuple by position, its size read again at every step (f may run code
// that changes the list), anything else through the host's iteration.
template <class F>
void each_item(py::handle seq, F&& f) {
    PyObject* o = seq.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        const bool is_list = PyList_CheckExact(o);
        for (Py_ssize_t k = 0; k < (is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++k) {
            f(is_list ? PyList_GET_ITEM(o, k) : PyTuple_GET_ITEM(o, k));
        }
    } else {
        host::for_each(seq, [&](const py::object& item) { f(item.ptr()); });
    }
}

template <class T>
class Converter {
public:
    Converter(Adjacency<T>& adj, int64_t n) : adj_(adj), n_(n) {}

    // One element of `nbs`: each of its entries minus 1, in stored order.
    void list(py::handle lst) {
        each_item(lst, [&](PyObject* item) {
            if (!(PyLong_CheckExact(item) && exact(item))) entry(py::reinterpret_borrow<py::object>(item));
        });
        adj_.start.push_back(int64_t(adj_.target.size()));
    }

private:
    // An exact int that fits a C integer: no code can run. False when the
    // host must do the subtraction.
    bool exact(PyObject* item) {
        const host::Int64 v = host::as_int64(item);
        if (!v.fits()) return false;
        adj_.target.push_back(v.value >= 1 && v.value <= n_ ? T(v.value - 1) : T(-1));
        return true;
    }

    void entry(const py::object& item) {
        py::object w = host::sub(item, one_);
        if (PyLong_CheckExact(w.ptr())) {
            const host::Int64 v = host::as_int64(w);
            if (v.fits() && v.value >= PY_SSIZE_T_MIN && v.value <= PY_SSIZE_T_MAX) {
                adj_.target.push_back(v.value >= 0 && v.value < n_ ? T(v.value) : T(-1));
                return;
            }
        }
        if (adj_.deferred.size() >= size_t(std::numeric_limits<T>::max()) - 2) throw std::bad_alloc();
        adj_.target.push_back(T(-2 - T(adj_.deferred.size())));
        adj_.deferred.push_back(std::move(w));
    }

    Adjacency<T>& adj_;
    int64_t n_;
    py::int_ one_{1};
};

// The node a deferred entry names, as the host's list indexing reads it: an
// object without __index__ is no index (TypeError), a number that fits no
// index is the host's IndexError, and anything outside 0..n-1 is out of range.
// A slice gives a list, never an unlabelled node: -1 then means "skip".
int64_t resolve(const py::object& w, int64_t n) {
    PyObject* o = w.ptr();
    if (!PyIndex_Check(o)) {
        if (PySlice_Check(o)) return -1;
        PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(o)->tp_name);
        host::throw_current();
    }
    const Py_ssize_t i = host::as_ssize(w, PyExc_IndexError);
    if (i < 0 || i >= n) index_out_of_range();
    return int64_t(i);
}

enum class Outcome { Done, OutOfRange, MissingList };

// Breadth-first labelling (components 1..C) from every unlabelled node in
// ascending order. A node is marked when it is queued; it is taken from the
// queue, and its list read, in the same order as when it is marked on being
// taken. Deferred entries need the host, so the search holds the lock when
// there are any.
template <class T, bool WithHost>
Outcome label_components(const Adjacency<T>& adj, int64_t n, std::vector<T>& label, int64_t& components) {
    label.assign(size_t(n), 0);
    std::vector<T> queue;
    queue.reserve(size_t(n));
    const int64_t lists = int64_t(adj.lists());
    for (int64_t i = 0; i < n; ++i) {
        if (label[size_t(i)]) continue;
        const T c = T(++components);
        queue.clear();
        queue.push_back(T(i));
        label[size_t(i)] = c;
        for (size_t head = 0; head < queue.size(); ++head) {
            const size_t u = size_t(queue[head]);
            if (int64_t(u) >= lists) return Outcome::MissingList;
            const T* e = adj.target.data() + adj.start[u];
            const T* end = adj.target.data() + adj.start[u + 1];
            for (; e < end; ++e) {
                int64_t v = *e;
                if (v < 0) {
                    if (v == -1) return Outcome::OutOfRange;
                    if constexpr (WithHost) {
                        v = resolve(adj.deferred[size_t(-2 - v)], n);
                        if (v < 0) continue;
                    }
                }
                if (label[size_t(v)]) continue;
                label[size_t(v)] = c;
                queue.push_back(T(v));
            }
        }
    }
    return Outcome::Done;
}

// The ComponentInfo of the lists in `nbs`, `labels` being [0] * n.
template <class T>
py::object components(py::object labels, int64_t n, py::handle nbs) {
    Adjacency<T> adj;
    {
        Converter<T> convert(adj, n);
        each_item(nbs, [&](PyObject* list) { convert.list(py::reinterpret_borrow<py::object>(list)); });
    }

    std::vector<T> label;
    int64_t count = 0;
    const Outcome outcome = adj.deferred.empty()
        ? host::without_lock([&] { return label_components<T, false>(adj, n, label, count); })
        : label_components<T, true>(adj, n, label, count);
    if (outcome != Outcome::Done) index_out_of_range();
    std::vector<T>().swap(adj.target);
    adj.deferred.clear();

    // Nodes of each component in ascending order, by counting: component c
    // takes order[pos[c] .. pos[c + 1]).
    const size_t C = size_t(count);
    std::vector<int64_t> pos(C + 2, 0), fill(C + 2);
    std::vector<T> order(static_cast<size_t>(n));
    host::without_lock([&] {
        for (int64_t i = 0; i < n; ++i) ++pos[size_t(label[size_t(i)]) + 1];
        for (size_t k = 1; k <= C + 1; ++k) pos[k] += pos[k - 1];
        std::copy(pos.begin(), pos.end(), fill.begin());
        for (int64_t i = 0; i < n; ++i) order[size_t(fill[size_t(label[size_t(i)])]++)] = T(i);
    });

    CollectorPause pause;
    IntCache component{C};
    py::object nodes = host::steal_or_throw(PyList_New(Py_ssize_t(C)));
    for (size_t k = 1; k <= C; ++k) {
        const int64_t begin = pos[k], end = pos[k + 1];
        py::object list = host::steal_or_throw(PyList_New(Py_ssize_t(end - begin)));
        for (int64_t j = begin; j < end; ++j) {
            PyList_SET_ITEM(list.ptr(), Py_ssize_t(j - begin), new_int((long long)order[size_t(j)] + 1));
        }
        PyList_SET_ITEM(nodes.ptr(), Py_ssize_t(k - 1), list.release().ptr());
    }
    // `labels` may be a list that the node count's own multiplication handed
    // back and that code run since (an entry's subtraction, an old item's
    // release) has shortened: the host's error for a label it no longer has.
    if (PyList_GET_SIZE(labels.ptr()) < n) index_out_of_range();
    // "mean" names the component of every node that is not alone in it.
    py::object mean = host::steal_or_throw(PyList_New(Py_ssize_t(n)));
    for (int64_t i = 0; i < n; ++i) {
        const size_t l = size_t(label[size_t(i)]);
        if (PyList_SetItem(labels.ptr(), Py_ssize_t(i), component.get(l)) < 0) host::throw_current();
        PyObject* m = Py_None;
        if (pos[l + 1] - pos[l] > 1) {
            m = component.get(l);
        } else {
            Py_INCREF(m);
        }
        PyList_SET_ITEM(mean.ptr(), Py_ssize_t(i), m);
    }

    py::dict info;
    info["id"] = labels;
    info["n"] = py::int_(count);
    info["nodes"] = nodes;
    info["mean"] = mean;
    return std::move(info);
}

}  // namespace

py::object add_graph_cc_impl(Call& c) {
    py::handle g = c.arg(CcImpl::g);
    py::object n_obj = host::attr(g, "n");
    // A node count whose components memory cannot hold is refused before
    // anything is made: an int at once (nothing of it runs code), any other
    // count once the host has turned it into the list below.
    MemoryGuard memory(kComponents);
    if (PyLong_CheckExact(n_obj.ptr())) {
        // Beyond an index: left to the repetition, for its own error.
        const host::Int64 v = host::as_int64(n_obj);
        if (v.fits() && v.value > 0 && v.value <= PY_SSIZE_T_MAX && !memory.fits(uint64_t(v.value))) {
            throw std::bad_alloc();
        }
    }
    // [0] * n, by the host's own repetition (its errors and limits).
    py::list zero(1);
    zero[0] = py::int_(0);
    py::object labels = host::mul(zero, n_obj);
    if (!PyList_CheckExact(labels.ptr())) {
        host::type_error("can't use " + host::type_name(n_obj) + " as a node count");
    }
    const int64_t n = PyList_GET_SIZE(labels.ptr());
    if (!memory.fits(uint64_t(n))) throw std::bad_alloc();
    py::object nbs = host::attr(g, "nbs");
    if (n < INT32_MAX) return components<int32_t>(labels, n, nbs);
    return components<int64_t>(labels, n, nbs);
}

py::object add_graph_cc(Call& c) {
    py::handle graph = c.arg(AddCc::graph);
    if (host::is_instance(graph, c.global("VeskGraph"))) return host::invoke(c.global("_add_graph_cc_impl"), graph);
    py::object g = host::invoke(c.global("vesk_load_adjacency"), graph);
    return host::invoke(c.global("_add_graph_cc_impl"), g);
}

void set_components(const Call& c, py::handle g) {
    py::object cc = host::invoke(c.global("add_graph_cc"), g);
    py::setattr(g, host::interned("cc"), cc);
}

py::object with_cc(Call& c) {
    py::handle self = c.arg(WithCc::self);
    set_components(c, self);
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace graph
