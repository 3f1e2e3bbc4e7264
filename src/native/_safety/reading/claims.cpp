// The quiet walk before numpy is handed a caller's value (reading.hpp):
// classes that only claim numpy's types, refused where they can be seen
// without running any code of the caller's.
#include "reading/reading.hpp"

#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

namespace safety {
namespace {

// What the walk passes over without a look: the host's plain values, whose
// classes cannot be assigned or given an MRO of their own.
bool plain(PyTypeObject* t) {
    return t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyUnicode_Type ||
           t == Py_TYPE(Py_None);
}

// The classes met in one walk, judged: nothing of the caller's runs while
// the walk reads, so a class found sound stays sound for the rest of it,
// and a run of objects of one class (the common case) costs one compare an
// object.
struct Judge {
    PyTypeObject* last = nullptr;
    bool claims(PyObject* item) {
        PyTypeObject* t = Py_TYPE(item);
        if (t == last) return false;
        if (!plain(t) && claim_of(t) != Claim::none) return true;
        last = t;
        return false;
    }
};

// The first object, in the array's order, of an array of numpy's holding
// references to objects whose class claims numpy's types, or null. Read
// where the cells lie: nothing run here can move them.
PyObject* first_claimed_object(PyObject* arr, Judge& judge) {
    const ArrayFields* f = array_fields(arr);
    if (descr_kind(f->descr) != 'O') return nullptr;
    const int nd = f->nd;
    for (int i = 0; i < nd; ++i) {
        if (f->dimensions[i] == 0) return nullptr;
    }
    // The last dimension is walked in one loop, the others counted in `at`.
    const Py_ssize_t n = nd > 0 ? f->dimensions[nd - 1] : 1;
    const Py_ssize_t step = nd > 0 ? f->strides[nd - 1] : 0;
    std::vector<Py_ssize_t> at(static_cast<size_t>(nd > 1 ? nd - 1 : 0), 0);
    const char* row = f->data;
    for (;;) {
        const char* cell = row;
        for (Py_ssize_t k = 0; k < n; ++k, cell += step) {
            PyObject* item;
            std::memcpy(&item, cell, sizeof item);
            // numpy's array of objects may hold nulls where it was never filled.
            if (item && judge.claims(item)) return item;
        }
        int i = nd - 2;
        for (; i >= 0; --i) {
            if (++at[static_cast<size_t>(i)] < f->dimensions[i]) {
                row += f->strides[i];
                break;
            }
            row -= (f->dimensions[i] - 1) * f->strides[i];
            at[static_cast<size_t>(i)] = 0;
        }
        if (i < 0) return nullptr;
    }
}

// An object met by the walk whose class claims numpy's types (the first of
// a sequence's own items, before those of the sequences it holds), or null.
// The exact lists and tuples are followed by an explicit stack, each once
// (a list may hold itself, or one row many times), so neither depth nor
// sharing can make the walk long or deep; a flat sequence of plain numbers
// pushes nothing and remembers nothing.
PyObject* first_claimed(PyObject* x) {
    std::vector<PyObject*> todo{x};
    std::unordered_set<PyObject*> seen;  // the sequences walked, but x
    bool walked_x = false;
    Judge judge;
    while (!todo.empty()) {
        PyObject* v = todo.back();
        todo.pop_back();
        PyTypeObject* t = Py_TYPE(v);
        if (plain(t)) continue;
        if (t == &PyList_Type || t == &PyTuple_Type) {
            if (v == x ? std::exchange(walked_x, true) : !seen.insert(v).second) continue;
            // Each item is read as it is popped: nothing of the caller's
            // runs during the walk, so the sequence holds what it held.
            PyObject** items = PySequence_Fast_ITEMS(v);
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = items[i];
                PyTypeObject* u = Py_TYPE(item);
                // A class judged already (never a sequence's or an array's:
                // those are followed, not judged).
                if (u == judge.last) continue;
                if (u == &PyList_Type || u == &PyTuple_Type || numpy_array(item)) {
                    todo.push_back(item);
                } else if (judge.claims(item)) {
                    return item;
                }
            }
            continue;
        }
        if (judge.claims(v)) return v;
        if (numpy_array(v)) {
            if (PyObject* found = first_claimed_object(v, judge)) return found;
        }
    }
    return nullptr;
}

}  // namespace

void refuse_claims(py::handle x) {
    // numpy's types are known before any object is judged by them (numpy
    // may have been imported after the module loaded).
    learn_numpy_types();
    PyObject* found = first_claimed(x.ptr());
    // Held before the refusal's message is made (an allocation).
    if (found) refuse_claimed_numpy(py::reinterpret_borrow<py::object>(found));
}

}  // namespace safety
