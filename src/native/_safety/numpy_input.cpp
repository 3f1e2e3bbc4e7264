// What numpy's conversions are handed in place of a user value: the value
// itself when numpy's walk of it can run no code of the caller's, else a
// snapshot of every sequence numpy would walk, and a stand-in of a fixed
// class for every object of a user's class that numpy would read through an
// array protocol or take as one value (and for every sequence numpy takes
// as one value); and the objects put back where numpy's object arrays hold
// their stand-ins. The host's C calls here are the ones numpy itself makes,
// so that the snapshot looks where numpy looks.
#include "numeric.hpp"

#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace safety {
namespace {

// ------------------------------------------------------------ the stand-ins

// What numpy is handed for an object that it reads through an array
// protocol, or takes as one value, where what it would find could change
// while it converts: an object of a user's class (its class can be changed,
// or given __len__ and __getitem__, by code that runs meanwhile: an item's
// __float__, an attribute numpy asks of another item), or one whose len()
// or iteration failed (numpy asks such an object again, and one that
// answers then would be walked where its items lie). A stand-in's class is
// fixed. It offers the protocol the gate found, if any, and nothing else of
// its own, and answers it by asking the object at the moment numpy asks:
// an earlier item's code may have moved the memory an earlier answer
// described. What numpy asks of a value (float(), int(), truth, str(),
// repr()) it asks of the object.
//
// Four types, by what the object was when the gate looked: a sequence or
// not (numpy 1 reads a nested array-like through its protocol only when it
// is a sequence, so the stand-in of a sequence is one, whose items are
// none), and read through the buffer protocol or not (a type's slots are
// fixed, so a buffer is offered by the type). An array numpy builds over
// memory the object exports keeps the object alive; an object array numpy
// builds gets the objects back in place of their stand-ins
// (put_back_origins).
struct StandIn {
    PyObject_HEAD
    PyObject* origin;
    const char* protocol;  // the attribute answered, or null
};

PyObject* origin_of(PyObject* self) { return reinterpret_cast<StandIn*>(self)->origin; }

PyObject* stand_in_getattro(PyObject* self, PyObject* name) {
    auto* a = reinterpret_cast<StandIn*>(self);
    if (a->protocol && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, a->protocol) == 0) {
        return host::boundary<PyObject*>(nullptr, [&] { return host::attr(a->origin, a->protocol).release().ptr(); });
    }
    return PyObject_GenericGetAttr(self, name);
}

// The buffer is the object's own, asked for now: the view names the object
// as its exporter, so numpy's view of it holds the object and releases the
// buffer to it.
int stand_in_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    return PyObject_GetBuffer(origin_of(self), view, flags);
}

// The host calls these slots: what they ask of the object, through the
// toolkit, inside the boundary that turns its errors back into the host's.
PyObject* stand_in_float(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::to_float(origin_of(self)).release().ptr(); });
}
PyObject* stand_in_int(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::to_int(origin_of(self)).release().ptr(); });
}
int stand_in_bool(PyObject* self) {
    return host::boundary(-1, [&] { return host::truthy(origin_of(self)) ? 1 : 0; });
}
PyObject* stand_in_repr(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::repr(origin_of(self)).release().ptr(); });
}
PyObject* stand_in_str(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::to_str(origin_of(self)).release().ptr(); });
}

Py_ssize_t no_items_length(PyObject*) { return 0; }

PyObject* no_items_item(PyObject*, Py_ssize_t) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    return nullptr;
}

PySequenceMethods g_no_items = {};
PyNumberMethods g_stand_in_number = {};
PyBufferProcs g_stand_in_buffer = {};

int stand_in_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(origin_of(self));
    return 0;
}

int stand_in_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<StandIn*>(self)->origin);
    return 0;
}

void stand_in_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    stand_in_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// What the gate found on an object: its shape to numpy, and the protocol
// numpy reads it through.
enum class Shape : unsigned char { Sequence, OneValue };
enum class Through : unsigned char { Attribute, Buffer };

// The stand-in types, by shape and road. Static types: the host lets no
// code set their attributes (a heap type's could be given __len__ and
// __getitem__), and no instance is made but here. Their slots are filled in
// when the module is defined; the header alone is written here, as the
// host's own static types write it.
struct StandInKind {
    Shape shape;
    Through through;
    const char* name;
    const char* doc;
};
constexpr StandInKind kStandIns[] = {
    {Shape::Sequence, Through::Attribute, "quorval._safety._ArrayLike",
     "What the gate hands numpy for a sequence of a user's class read through an array protocol."},
    {Shape::OneValue, Through::Attribute, "quorval._safety._OneValue",
     "What the gate hands numpy for an object that numpy takes as one value or reads through an array "
     "protocol."},
    {Shape::Sequence, Through::Buffer, "quorval._safety._BufferLike",
     "What the gate hands numpy for a sequence of a user's class read through its buffer."},
    {Shape::OneValue, Through::Buffer, "quorval._safety._OneBuffer",
     "What the gate hands numpy for an object of a user's class that is no sequence, read through its "
     "buffer."},
};
constexpr size_t kKinds = sizeof(kStandIns) / sizeof(kStandIns[0]);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject g_stand_in_types[kKinds] = {
    {PyVarObject_HEAD_INIT(nullptr, 0)},
    {PyVarObject_HEAD_INIT(nullptr, 0)},
    {PyVarObject_HEAD_INIT(nullptr, 0)},
    {PyVarObject_HEAD_INIT(nullptr, 0)},
};
#pragma GCC diagnostic pop

PyTypeObject* stand_in_type(Shape shape, Through through) {
    for (size_t i = 0; i < kKinds; ++i) {
        if (kStandIns[i].shape == shape && kStandIns[i].through == through) return &g_stand_in_types[i];
    }
    throw std::logic_error("no stand-in type for this shape and road");
}

bool is_stand_in(PyObject* x) {
    PyTypeObject* t = Py_TYPE(x);
    return t >= &g_stand_in_types[0] && t < &g_stand_in_types[kKinds];
}

// A stand-in for `origin`, of the type for its shape and road, answering the
// attribute `protocol` (when given).
py::object stand_in(Shape shape, Through through, PyObject* origin, const char* protocol) {
    PyTypeObject* type = stand_in_type(shape, through);
    if (!type->tp_name) throw std::logic_error("a stand-in is used before the module defined its type");
    auto* a = PyObject_GC_New(StandIn, type);
    if (!a) host::throw_current();
    Py_INCREF(origin);
    a->origin = origin;
    a->protocol = protocol;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(a));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(a));
}

// ------------------------------------------------------------ what numpy does with an object

// numpy walks no deeper than this many nested sequences (64 in numpy 2, 32
// before); what lies deeper it takes as one object, so the look and the
// snapshot below stop there too.
constexpr int kDeepest = 64;

// What numpy takes as one value by the object's type alone, without asking
// the object anything: the host's numbers, text and None (subclasses
// included) and numpy's scalars; and numpy's arrays, which it reads as
// arrays. Each is judged by the type's real base chain, never by an MRO a
// metaclass may fill; a subclass instance cannot leave these kinds: the
// host lets an object change its class only to one of the same layout.
bool taken_by_type(PyObject* x) {
    PyTypeObject* t = Py_TYPE(x);
    if (x == Py_None || PyLong_Check(x) || PyUnicode_Check(x) || PyBytes_Check(x)) return true;  // by flags
    return derives_from(t, &PyFloat_Type) || derives_from(t, &PyComplex_Type) || numpy_based(t);
}

// The walk of a value as numpy walks it, in two steps. First every exact
// list and tuple of the structure is copied, items held by strong
// references, in a pass that runs no code and makes no host object, so
// nothing can change the structure while it is copied. Then each other
// object is looked at as numpy looks at it, in numpy's order; that may run
// code of the caller's, which can no longer change what was copied. A
// sequence read from such an object is copied and looked at in turn. Last,
// the copies become tuples.
//
// A sequence met again at the same depth (a row shared by several rows, a
// list holding itself) is done once there, so the work grows with the
// distinct sequences, never with the paths to them. Every object the walk
// remembers is held until it ends, so no address it remembers can be taken
// by a new object.
class Walk {
public:
    // Whether numpy's conversion of the exact list or tuple x reads only
    // plain numbers (read_number_list's kinds, an int a 64-bit integer
    // holds) in exact lists and tuples: it then runs no code of the
    // caller's and makes no object a collection could follow. Nothing here
    // runs code or makes a host object, so the structure cannot change
    // while it is looked at.
    bool inert(PyObject* x, int depth) {
        if (depth > kDeepest) return false;
        if (!looked_.insert(Key{x, depth}).second) return true;  // judged already, on this path's way down
        PyTypeObject* last = nullptr;  // sequences hold one kind of item, mostly
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(x); ++i) {
            PyObject* item = PySequence_Fast_ITEMS(x)[i];
            PyTypeObject* t = Py_TYPE(item);
            if (t == &PyList_Type || t == &PyTuple_Type) {
                if (!inert(item, depth + 1)) return false;
            } else if (t == &PyLong_Type) {
                if (!host::as_int64(item).fits()) return false;  // raises nothing for an exact int
            } else if (t != last) {
                if (number_kind(t) == NumberKind::Other) return false;
                last = t;
            }
        }
        return true;
    }

    // What numpy is handed for x, met at this depth.
    py::object value(PyObject* x, int depth) {
        if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
            Node* node = copy(x, x, depth);
            settle(node, depth);
            return build(node);
        }
        Handed h = item(x, depth);
        return h.node ? build(h.node) : h.object;
    }

private:
    // A copied sequence: its items, and for each item that is a sequence
    // itself, the copy of that one.
    struct Node {
        std::vector<py::object> items;
        std::vector<struct Node*> inner;
        bool settled = false;
        py::object built;
    };
    // What an item is handed as: an object, or the copy of a sequence.
    struct Handed {
        py::object object;
        Node* node = nullptr;
    };
    struct Key {
        PyObject* object;
        int depth;
        bool operator==(const Key& k) const { return object == k.object && depth == k.depth; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.object) * 131u + static_cast<size_t>(k.depth);
        }
    };

    static py::object borrowed(PyObject* x) { return py::reinterpret_borrow<py::object>(x); }

    // The copy of `seq` (an exact list or tuple: the sequence itself, or
    // the list numpy reads from `key`), and of every exact list and tuple
    // under it, down to numpy's depth. No code runs and no host object is
    // made (the copies live in the gate's own memory), so no collection can
    // run between reading a size and the last item.
    Node* copy(PyObject* seq, PyObject* key, int depth) {
        auto found = nodes_.find(Key{key, depth});
        if (found != nodes_.end()) return found->second.get();
        held_.push_back(borrowed(key));
        Node* node = nodes_.emplace(Key{key, depth}, std::make_unique<Node>()).first->second.get();
        node->items.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            node->items.push_back(borrowed(PySequence_Fast_ITEMS(seq)[i]));
        }
        node->inner.assign(node->items.size(), nullptr);
        if (depth < kDeepest) {
            for (size_t i = 0; i < node->items.size(); ++i) {
                PyObject* it = node->items[i].ptr();
                if (PyList_CheckExact(it) || PyTuple_CheckExact(it)) node->inner[i] = copy(it, it, depth + 1);
            }
        }
        return node;
    }

    // Every other item of the copy looked at, in order and depth first, as
    // numpy looks at them; this may run code of the caller's.
    void settle(Node* node, int depth) {
        if (node->settled) return;
        node->settled = true;
        if (depth >= kDeepest) return;
        for (size_t i = 0; i < node->items.size(); ++i) {
            if (node->inner[i]) {
                settle(node->inner[i], depth + 1);
                continue;
            }
            Handed h = item(node->items[i].ptr(), depth + 1);
            if (h.node) {
                node->inner[i] = h.node;
            } else {
                node->items[i] = std::move(h.object);
            }
        }
    }

    // The tuples the copies become; a copy met again is the same tuple.
    py::object build(Node* node) {
        if (node->built) return node->built;
        const size_t n = node->items.size();
        py::object out = host::steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (size_t i = 0; i < n; ++i) {
            py::object v = node->inner[i] ? build(node->inner[i]) : node->items[i];
            PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v.release().ptr());
        }
        node->built = out;
        return out;
    }

    // An item that is no exact list or tuple (those are copied already).
    Handed item(PyObject* x, int depth) {
        if (depth > kDeepest || taken_by_type(x)) return Handed{borrowed(x)};
        // Nothing may be asked of an object that only claims to be numpy's.
        refuse_claimed_numpy(x);
        // numpy takes a class as one value (unless its metaclass makes it a
        // sequence); a metaclass of a user's could become one.
        if (PyType_Check(x) && !of_users_class(x)) return Handed{borrowed(x)};
        auto found = others_.find(Key{x, depth});
        if (found != others_.end()) return found->second;
        Handed h = PyType_Check(x) ? one_value(x) : other(x, depth);
        // An object handed as it is needs no memory of its own: numpy asks
        // it again anyway. What replaces one is kept for the object's next
        // meeting at this depth, and the object held.
        if (h.node || h.object.ptr() != x) {
            held_.push_back(borrowed(x));
            others_.emplace(Key{x, depth}, h);
        }
        return h;
    }

    static bool of_users_class(PyObject* x) { return (Py_TYPE(x)->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0; }

    // A stand-in for x, counted.
    Handed standing_in(Shape shape, Through through, PyObject* x, const char* protocol = nullptr) {
        ++stand_ins_;
        return Handed{stand_in(shape, through, x, protocol)};
    }

    // The stand-in for an object that numpy takes as one value.
    Handed one_value(PyObject* x) { return standing_in(Shape::OneValue, Through::Attribute, x); }

    // An object that is no exact list or tuple, no array and no scalar of
    // numpy's: what numpy finds on it, in numpy's order. First the array
    // protocols: the buffer protocol (numpy reads a view of the buffer, and
    // looks on when the object refuses it), then __array_struct__,
    // __array_interface__ and __array__, asked of the object itself. An
    // object of a compiled class is handed as it is (its class cannot
    // change); one of a user's class as a stand-in offering the protocol
    // found, which numpy's ask reaches then.
    // Without them, a sequence is read as numpy reads one (its len(), then
    // its items by iteration), copied and looked at. numpy takes one whose
    // len() fails, or whose iteration fails with KeyError, as one value (it
    // raises only a RecursionError or MemoryError of len(), and any other
    // error of the iteration), and so does the gate: as a stand-in, whatever
    // its class, so that numpy never asks it again. Anything else numpy
    // takes as one value: handed as it is when its class is compiled, else
    // as a stand-in.
    Handed other(PyObject* x, int depth) {
        const bool users = of_users_class(x);
        const Shape shape = PySequence_Check(x) ? Shape::Sequence : Shape::OneValue;
        if (PyObject_CheckBuffer(x)) {
            if (!users) return Handed{borrowed(x)};
            // Asked as numpy asks (a full read-only view), and given back at once.
            Py_buffer probe;
            if (PyObject_GetBuffer(x, &probe, PyBUF_FULL_RO) == 0) {
                PyBuffer_Release(&probe);
                return standing_in(shape, Through::Buffer, x);
            }
            PyErr_Clear();
        }
        for (const char* name : {"__array_struct__", "__array_interface__", "__array__"}) {
            // As numpy asks: only an AttributeError means the protocol is missing.
            if (!host::optional_attr(x, name)) continue;
            if (!users) return Handed{borrowed(x)};
            return standing_in(shape, Through::Attribute, x, name);
        }
        if (shape == Shape::OneValue) return users ? one_value(x) : Handed{borrowed(x)};
        if (PySequence_Size(x) < 0) {
            if (PyErr_ExceptionMatches(PyExc_RecursionError) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
                host::throw_current();
            }
            PyErr_Clear();
            return one_value(x);
        }
        PyObject* seq = PySequence_Fast(x, "Could not convert object to sequence");
        if (!seq) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) host::throw_current();
            PyErr_Clear();
            return one_value(x);
        }
        py::object items = py::reinterpret_steal<py::object>(seq);
        Node* node = copy(items.ptr(), x, depth);
        settle(node, depth);
        return Handed{py::object(), node};
    }

public:
    // How many stand-ins numpy was handed.
    size_t stand_ins() const { return stand_ins_; }

private:
    size_t stand_ins_ = 0;
    std::unordered_set<Key, KeyHash> looked_;
    std::unordered_map<Key, std::unique_ptr<Node>, KeyHash> nodes_;
    std::unordered_map<Key, Handed, KeyHash> others_;
    std::vector<py::object> held_;
};

}  // namespace

py::object numpy_input(py::handle x, bool* stand_ins) {
    PyObject* p = x.ptr();
    Walk walk;
    if (stand_ins) *stand_ins = false;
    if ((PyList_CheckExact(p) || PyTuple_CheckExact(p)) && walk.inert(p, 1)) {
        return py::reinterpret_borrow<py::object>(x);
    }
    py::object out = walk.value(p, 1);
    if (stand_ins) *stand_ins = walk.stand_ins() > 0;
    return out;
}

void put_back_origins(py::handle arr) {
    // Only numpy's own array type holds its items where this reads them
    // (a subclass or a replacement's result is left as it is), and only an
    // array of objects can hold a stand-in.
    if (!numpy_array(arr)) return;
    if (!host::eq(host::attr(host::attr(arr, "dtype"), "kind"), "O")) return;
    // A flat view of the new array (numpy made it contiguous); numpy's
    // items of an object array are the objects themselves, read and
    // written without code of the caller's.
    py::object flat = host::call_method(arr, "reshape", py::int_(-1));
    const Py_ssize_t n = host::length(flat);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ at(i);
        py::object item = host::getitem(flat, at);
        if (is_stand_in(item.ptr())) host::setitem(flat, at, origin_of(item.ptr()));
    }
}

void define_numpy_input(py::module_& m) {
    // numpy's own types, from the numpy the module found as it loaded.
    learn_numpy_types(m.attr("np"));
    if (g_stand_in_types[0].tp_name) return;  // readied by an earlier load of the module
    g_stand_in_number.nb_float = stand_in_float;
    g_stand_in_number.nb_int = stand_in_int;
    g_stand_in_number.nb_bool = stand_in_bool;
    g_no_items.sq_length = no_items_length;
    g_no_items.sq_item = no_items_item;
    g_stand_in_buffer.bf_getbuffer = stand_in_getbuffer;
    for (size_t i = 0; i < kKinds; ++i) {
        const StandInKind& kind = kStandIns[i];
        PyTypeObject* t = &g_stand_in_types[i];
        t->tp_name = kind.name;
        t->tp_basicsize = sizeof(StandIn);
        t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t->tp_doc = kind.doc;
        t->tp_getattro = stand_in_getattro;
        t->tp_repr = stand_in_repr;
        t->tp_str = stand_in_str;
        t->tp_traverse = stand_in_traverse;
        t->tp_clear = stand_in_clear;
        t->tp_dealloc = stand_in_dealloc;
        t->tp_free = PyObject_GC_Del;
        t->tp_as_number = &g_stand_in_number;
        t->tp_as_sequence = kind.shape == Shape::Sequence ? &g_no_items : nullptr;
        t->tp_as_buffer = kind.through == Through::Buffer ? &g_stand_in_buffer : nullptr;
        if (PyType_Ready(t) < 0) {
            for (PyTypeObject& u : g_stand_in_types) u.tp_name = nullptr;
            host::throw_current();
        }
    }
}

}  // namespace safety
