// What numpy's conversions are handed in place of a user value: the value
// itself when numpy's walk of it can run no code of the caller's, else a
// snapshot of every exact list and tuple numpy would walk, and for every
// object of a user's class a stand-in of a fixed class that asks the object
// what numpy asks, when numpy asks it; and the objects put back where
// numpy's object arrays hold their stand-ins. The host's C calls here are
// the ones numpy itself makes, so that the gate looks where numpy looks.
#include "numeric.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace safety {
namespace {

// ------------------------------------------------------------ the stand-ins

// What numpy is handed for an object of a user's class (and for one of a
// compiled class whose attribute lookup is its own, which may run code of
// the caller's: a weak reference's proxy, a module's __getattr__). Its class
// can be changed, or given __len__ and __getitem__, by code that runs while
// numpy converts (an item's __float__, an attribute numpy asks of another
// item), and numpy would then walk a list of its where it lies; and what it
// answers may change with each ask, or describe memory that code run
// meanwhile frees. So the gate asks it nothing: the stand-in's class is
// fixed, and each thing numpy may ask of an object it forwards to the
// object at the moment numpy asks, once for each ask of numpy's:
//
//   the array protocols  __array_struct__, __array_interface__ and
//                        __array__ (an attribute lookup of the object's:
//                        missing where its lookup says so, any other error
//                        as it comes, as numpy takes only an AttributeError
//                        for "missing"), and the buffer (the view is the
//                        object's own, exported by the object)
//   a sequence's         len() and iteration, the items read as numpy's
//                        PySequence_Fast reads them and handed on as a
//                        snapshot: exact lists and tuples copied, objects of
//                        users' classes among them as stand-ins in turn
//   a value's            float(), int(), truth, str() and repr()
//
// Which of these a stand-in offers is fixed by its type, chosen by the
// object's type alone, which runs no code: a sequence or not (a sequence
// slot), and a buffer slot or not. Four types, each with the slots that
// numpy's checks of an object's type look for and nothing else of their
// own. A class changed later is asked as it is then: a protocol gone makes
// numpy's ask fail as it would fail on the object, a sequence no longer one
// fails its len() as the object would; numpy never walks a list of the
// object's. It walks a list of its own instead, the one its PySequence_Fast
// makes of a stand-in's iteration, as it does of any sequence that is no
// list or tuple (and of the object itself): the gate has no hold on that
// list, which code run while numpy walks it can reach only through the
// garbage collector's view of every object (gc.get_referrers of an item,
// gc.get_objects). So a sequence whose type shows that numpy's asks of an
// array-like can find nothing on it, and run nothing, gets no stand-in: the
// walk reads it as numpy would next (its len(), then its items) and numpy
// is handed the snapshot, tuples that nothing can empty
// (Walk::plain_sequence).
//
// A class changed to one that only claims numpy's types (a metaclass's
// mro() naming numpy's generic over a list's layout, say) is refused at the
// ask, before anything of numpy's reads the object as a layout it does not
// have: the verdict on the object's class is made at every forward, on the
// class it has then (refuse_claimed_numpy, whose verdict on a sound class
// is kept while the class's MRO and bases are the tuples it was made on).
//
// A class of a user's metaclass is an object like any other here: numpy
// reads it as a sequence when its metaclass makes it one, and asks it the
// protocols, but takes what it finds on it that has a __get__ (a method, a
// property of the class's instances) for nothing: the stand-in says
// "missing" there, as numpy says it of the class itself.
//
// One more object gets a stand-in that numpy takes as one value and that
// forwards no protocol: a sequence whose len() or iteration failed when the
// gate read it (numpy would ask it again, and one that answered then would
// be walked where its items lie).
//
// An array numpy builds over memory the object exports keeps the object
// alive; an object array numpy builds gets the objects back in place of
// their stand-ins (put_back_origins).
struct StandIn {
    PyObject_HEAD
    PyObject* origin;
    int depth;  // where the object lies in the value numpy converts (the value itself is 1)
    bool asks;  // forwards numpy's asks of an array-like; else a value numpy takes as one
};
// A stand-in of a sequence carries, besides, where the conversion it was
// made for records what its iteration reads ahead of numpy (made in place,
// by stand_in; ended by its dealloc). The others are iterated never, and
// are kept as small as they were.
struct SequenceStandIn {
    StandIn base;
    std::shared_ptr<NumpyInput::ReadAhead> read;
};

StandIn* as_stand_in(PyObject* self) { return reinterpret_cast<StandIn*>(self); }
bool of_sequence(PyObject* self) { return Py_TYPE(self)->tp_as_sequence != nullptr; }
std::shared_ptr<NumpyInput::ReadAhead>& read_of(PyObject* self) {
    return reinterpret_cast<SequenceStandIn*>(self)->read;
}
PyObject* origin_of(PyObject* self) { return as_stand_in(self)->origin; }
py::object held_origin(PyObject* self) { return py::reinterpret_borrow<py::object>(origin_of(self)); }

// The object, held, once its class as it is now has been judged: what each
// forward asks it next reads it as the class it has.
py::object judged_origin(PyObject* self) {
    py::object origin = held_origin(self);
    refuse_claimed_numpy(origin);
    return origin;
}

// The attributes numpy reads an array-like through, in the order it asks them.
constexpr const char* kProtocols[] = {"__array_struct__", "__array_interface__", "__array__"};
constexpr size_t kProtocolCount = sizeof(kProtocols) / sizeof(kProtocols[0]);
// The same names as interned str, made when the module loads: asks_find_nothing
// looks them up for every item of a list.
PyObject* g_protocol_names[kProtocolCount] = {};

// Whether numpy, having found `found` as the protocol `protocol` of `origin`,
// takes it for nothing: on a class, what has a __get__ (a method, a property
// of its instances), unless it is the capsule or the dictionary the
// protocol gives; numpy's test of __get__ counts an error as none.
bool ignored_on_class(PyObject* origin, const char* protocol, py::handle found) {
    if (!PyType_Check(origin)) return false;
    if (protocol == kProtocols[0] && PyCapsule_CheckExact(found.ptr())) return false;
    if (protocol == kProtocols[1] && PyDict_Check(found.ptr())) return false;
    bool descriptor = false;
    host::catch_exception([&] { descriptor = host::has_attr(found, "__get__"); });
    return descriptor;
}

PyObject* stand_in_getattro(PyObject* self, PyObject* name) {
    if (as_stand_in(self)->asks && PyUnicode_Check(name)) {
        for (const char* protocol : kProtocols) {
            if (PyUnicode_CompareWithASCIIString(name, protocol) != 0) continue;
            return host::boundary<PyObject*>(nullptr, [&]() -> PyObject* {
                py::object origin = judged_origin(self);
                py::object found = host::optional_attr(origin, protocol);
                if (found && !ignored_on_class(origin.ptr(), protocol, found)) return found.release().ptr();
                // Missing on the object (its lookup raised AttributeError,
                // or found nothing): numpy is told so by an AttributeError
                // naming the attribute, which costs less than carrying the
                // object's own out through C++; numpy drops it either way.
                PyErr_SetObject(PyExc_AttributeError, name);
                return nullptr;
            });
        }
    }
    return PyObject_GenericGetAttr(self, name);
}

// The buffer is the object's own, asked for now: the view names the object
// (or what it exports through) as its exporter, so numpy's view of it holds
// the object and releases the buffer to it.
int stand_in_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    return host::boundary(-1, [&] {
        py::object origin = judged_origin(self);
        return PyObject_GetBuffer(origin.ptr(), view, flags);
    });
}

// len(), as numpy's PySequence_Size asks it: the object's answer, or its error.
Py_ssize_t stand_in_length(PyObject* self) {
    return host::boundary<Py_ssize_t>(-1, [&] {
        py::object origin = judged_origin(self);
        return PySequence_Size(origin.ptr());
    });
}

// Defined below, with the walk that makes their snapshots.
PyObject* stand_in_iter(PyObject* self);
PyObject* stand_in_item(PyObject* self, Py_ssize_t i);

// The host calls these slots: what they ask of the object, through the
// toolkit, inside the boundary that turns its errors back into the host's.
PyObject* stand_in_float(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::to_float(judged_origin(self)).release().ptr(); });
}
PyObject* stand_in_int(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::to_int(judged_origin(self)).release().ptr(); });
}
int stand_in_bool(PyObject* self) {
    return host::boundary(-1, [&] { return host::truthy(judged_origin(self)) ? 1 : 0; });
}
PyObject* stand_in_repr(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::repr(judged_origin(self)).release().ptr(); });
}
PyObject* stand_in_str(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] { return host::to_str(judged_origin(self)).release().ptr(); });
}

PySequenceMethods g_stand_in_items = {};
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
    using Record = std::shared_ptr<NumpyInput::ReadAhead>;
    if (of_sequence(self)) read_of(self).~Record();
    Py_TYPE(self)->tp_free(self);
}

// The stand-in types, by what the object's type offers numpy. Static types:
// the host lets no code set their attributes (a heap type's could be given
// __len__ and __getitem__), no instance is made but here, and none can be
// subclassed, made or pickled from the host. Their slots are filled in when
// the module is defined; the header alone is written here, as the host's
// own static types write it.
struct StandInKind {
    bool sequence;
    bool buffer;
    const char* name;
    const char* doc;
};
constexpr StandInKind kStandIns[] = {
    {true, false, "quorval._safety._ArrayLike",
     "What the gate hands numpy for a sequence of a user's class: numpy's asks reach the object."},
    {false, false, "quorval._safety._OneValue",
     "What the gate hands numpy for an object of a user's class that is no sequence, or for an object "
     "numpy takes as one value: numpy's asks reach the object."},
    {true, true, "quorval._safety._BufferLike",
     "What the gate hands numpy for a sequence of a user's class that exports a buffer: numpy's asks "
     "reach the object."},
    {false, true, "quorval._safety._OneBuffer",
     "What the gate hands numpy for an object of a user's class that exports a buffer and is no "
     "sequence: numpy's asks reach the object."},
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

PyTypeObject* stand_in_type(bool sequence, bool buffer) {
    for (size_t i = 0; i < kKinds; ++i) {
        if (kStandIns[i].sequence == sequence && kStandIns[i].buffer == buffer) return &g_stand_in_types[i];
    }
    throw std::logic_error("no stand-in type for this kind of object");
}

bool is_stand_in(PyObject* x) {
    PyTypeObject* t = Py_TYPE(x);
    return t >= &g_stand_in_types[0] && t < &g_stand_in_types[kKinds];
}

// A stand-in for `origin`, met at `depth`: one that forwards numpy's asks
// (`asks`), of the type for what the object's type offers; or one numpy
// takes as one value. Its iteration records what it reads ahead in `read`.
py::object stand_in(PyObject* origin, int depth, bool asks, const std::shared_ptr<NumpyInput::ReadAhead>& read) {
    PyTypeObject* t = Py_TYPE(origin);
    // The slots numpy's checks look for (PySequence_Check, PyObject_CheckBuffer).
    const bool sequence = asks && PySequence_Check(origin);
    const bool buffer = asks && t->tp_as_buffer && t->tp_as_buffer->bf_getbuffer;
    PyTypeObject* type = stand_in_type(sequence, buffer);
    if (!type->tp_name) throw std::logic_error("a stand-in is used before the module defined its type");
    auto* a = PyObject_GC_New(StandIn, type);
    if (!a) host::throw_current();
    Py_INCREF(origin);
    a->origin = origin;
    a->depth = depth;
    a->asks = asks;
    if (sequence) new (&read_of(reinterpret_cast<PyObject*>(a))) std::shared_ptr<NumpyInput::ReadAhead>(read);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(a));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(a));
}

// ------------------------------------------------------------ what numpy does with an object

// numpy walks no deeper than this many nested sequences (64 in numpy 2, 32
// before; numpy_max_dims); what lies deeper it takes as one object, so the
// copies below stop there too.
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

}  // namespace

// What the walks of one conversion handed numpy in place of the caller's
// exact lists: each list with the items its snapshot holds. numpy reads a
// list of the caller's as it fills its array, after code of the caller's
// may have run (a stand-in's answers, an item's __float__, a sequence the
// walk read ahead): a list that no longer holds what its snapshot holds
// once the conversion has returned would have given numpy other values.
// Ended once the conversion is done: a stand-in iterated later (by code of
// the caller's that kept one) records nothing.
class NumpyInput::ReadAhead {
public:
    void snapshot(PyObject* list, std::vector<host::Kept>&& items) {
        if (open_) lists_.push_back(List{py::reinterpret_borrow<py::object>(list), std::move(items)});
    }

    void verify() const {
        for (const List& l : lists_) {
            PyObject* list = l.list.ptr();
            const size_t n = l.items.size();
            bool same = static_cast<size_t>(PyList_GET_SIZE(list)) == n;
            for (size_t i = 0; same && i < n; ++i) {
                same = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)) == l.items[i].ptr();
            }
            if (!same) Held::changed();
        }
    }

    void end() {
        open_ = false;
        std::vector<List> gone;
        gone.swap(lists_);  // let go after the record is empty
    }

private:
    struct List {
        host::Kept list;
        std::vector<host::Kept> items;
    };
    std::vector<List> lists_;
    bool open_ = true;
};

NumpyInput::NumpyInput(py::object value, bool stand_ins, std::shared_ptr<ReadAhead> read)
    : value_(std::move(value)), stand_ins_(stand_ins), read_(std::move(read)) {}

NumpyInput::~NumpyInput() {
    if (read_) read_->end();
}

void NumpyInput::verify() const {
    if (read_) read_->verify();
}

namespace {

// How far numpy goes into the value it converts, followed as numpy follows
// it (its discovery of a shape, the same in numpy 1 and 2): levels count
// from the value itself (0); numpy goes into a sequence only above its
// deepest level so far, which starts at numpy_max_dims() and only ever
// comes up: to the level of a value it takes as one (a number), to the
// level below an empty sequence, and, once a value has fixed the shape, to
// the level of a sequence whose size differs from the shape's there. The
// walk tells numpy's sizes of what it hands (its tuples) and the values it
// takes by type; what only numpy learns (a stand-in's answers, an array's
// dimensions) can only bring that level up further, so the walk's level is
// never below numpy's, and a sequence the walk finds numpy will not go
// into it does not go into either. Before the shape is fixed, such an
// object may have given numpy sizes the walk does not know: the sizes are
// then no longer compared (`blind`), and a walk inside a value numpy is
// already walking (a stand-in's iteration) starts so.
class Discovery {
public:
    explicit Discovery(bool blind) : deepest_(numpy_max_dims()), blind_(blind) {}

    // Whether numpy goes into a sequence it meets at `level`.
    bool enters(int level) const { return level < deepest_; }
    // A value numpy takes as one, met at `level`.
    void one(int level) {
        if (level < deepest_) deepest_ = level;
        fixed_ = true;
    }
    // A sequence of `size` items numpy goes into at `level` (enters holds):
    // whether numpy goes on into its items.
    bool sequence(int level, size_t size) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(size);
        if (!fixed_) {
            shape_[level] = n;
        } else if (!blind_ && shape_[level] != n) {
            deepest_ = level;
            return false;
        }
        if (n == 0) {
            fixed_ = true;
            deepest_ = level + 1;
            return false;
        }
        return true;
    }
    // Whether nothing met at `level` changes what numpy goes into: the
    // shape is fixed, and numpy goes no deeper than that level already.
    bool settled(int level) const { return fixed_ && level >= deepest_; }
    // An object whose dimensions numpy alone learns.
    void unknown() {
        if (!fixed_) blind_ = true;
    }
    // Whether sizes are no longer compared: where numpy stops going in is
    // then known only by the values it takes as one.
    bool blind() const { return blind_; }

private:
    int deepest_;
    bool blind_;
    bool fixed_ = false;
    Py_ssize_t shape_[kDeepest + 1];
};

// The walk of a value as numpy walks it. First every exact list and tuple
// of the structure is copied, items held by strong references, in a pass
// that runs no code and makes no host object, so nothing can change the
// structure while it is copied. Then each copy is handed in numpy's order
// (depth first, as numpy discovers a shape), each of its other objects
// settled where numpy meets it: an object of a user's class becomes a
// stand-in, which asks it nothing, unless it is a sequence numpy's asks
// find nothing on and numpy goes into it there; that one, and one of a
// compiled class with the host's own attribute lookup, is looked at as
// numpy looks at it, which may run code, which can no longer change what
// was copied, and a sequence read from it is copied and handed in turn.
// Each copy becomes a tuple once all its items are settled.
// A stand-in's iteration walks the items it reads with a walk of its own,
// one level deeper.
//
// numpy reads a sequence of a user's class at each place it meets it (an
// object met twice may answer anew), so the walk does too. What reads
// nothing of the caller's is done once at each depth: the copy of an exact
// list or tuple met again there (a row shared by several rows, a list
// holding itself), its tuple when nothing under it was read, a stand-in,
// what an object of a compiled class gave; so that work grows with the
// distinct sequences, never with the paths to them. Every object the walk
// remembers is held until it ends, so no address it remembers can be taken
// by a new object.
class Walk {
public:
    // A walk of the value numpy is handed (`inside` false), or of the items
    // a stand-in's iteration reads, inside a value numpy walks already.
    // The snapshots of the caller's lists are recorded in `read` (made when
    // first needed, when empty).
    Walk(std::shared_ptr<NumpyInput::ReadAhead> read, bool inside)
        : read_(std::move(read)), numpy_(inside), inside_(inside) {}

    // The snapshots of the caller's exact lists recorded, when code of the
    // caller's may run before numpy has read them all: inside a conversion,
    // or once the walk read a sequence ahead or handed a stand-in.
    ~Walk() {
        if (!inside_ && !read_ahead_ && stand_ins_ == 0) return;
        if (!read_) return;  // nothing of the caller's was met that could run code
        for (auto& entry : nodes_) {
            PyObject* list = entry.first.object;
            if (PyList_CheckExact(list)) read_->snapshot(list, std::move(entry.second->items));
        }
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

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
        bool read = false;
        if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) return hand(copy(x, x, depth), depth, true, read);
        Handed h = item(x, depth, true);
        return h.node ? hand(h.node, depth, true, read) : h.object;
    }

    // The snapshot of `seq` (an exact list or tuple), read from `key` at
    // this depth: a tuple of its items as numpy is handed them.
    py::object items(PyObject* seq, PyObject* key, int depth) {
        bool read = false;
        return hand(copy(seq, key, depth), depth, true, read);
    }

    // x read as this walk reads it at the top of the value when it is a
    // sequence of a user's class read ahead of numpy (TopRead).
    TopRead top(PyObject* x) {
        TopRead out;
        if (is_stand_in(x) || PyList_CheckExact(x) || PyTuple_CheckExact(x) || taken_by_type(x)) return out;
        refuse_claimed_numpy(x);
        if (PyType_Check(x) || compiled_lookup(x) || !plain_sequence(x)) return out;
        // x is of a user's class: what PySequence_Fast gives is a list of
        // its own, new and the walk's alone.
        out.items = read_sequence(x);
        out.kind = out.items ? TopRead::Items : TopRead::One;
        return out;
    }

    // How many stand-ins numpy was handed.
    size_t stand_ins() const { return stand_ins_; }
    // The record of what was read ahead of numpy (empty when nothing was,
    // and no stand-in was made).
    const std::shared_ptr<NumpyInput::ReadAhead>& read() const { return read_; }

private:
    // A copied sequence: its items, and for each item that is a sequence
    // itself, the copy of that one; and its tuples, once made of items
    // that read nothing of the caller's (one for where numpy goes into its
    // items, one for where it does not).
    struct Node {
        std::vector<host::Kept> items;
        std::vector<struct Node*> inner;
        host::Kept entered;
        host::Kept passed;
    };
    // What an item is handed as: an object, or the copy of a sequence.
    struct Handed {
        host::Kept object;
        Node* node = nullptr;
        bool read = false;  // the copy of what was read ahead at this meeting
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

    // The record of what is read ahead of numpy, made when first needed.
    NumpyInput::ReadAhead& reads() {
        if (!read_) read_ = std::make_shared<NumpyInput::ReadAhead>();
        return *read_;
    }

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
        fill(node, seq, depth);
        return node;
    }

    // The copy of the items of `seq` that a sequence of a user's class gave
    // at this meeting: its own, never met again.
    Node* copy_once(PyObject* seq, int depth) {
        once_.push_back(std::make_unique<Node>());
        Node* node = once_.back().get();
        fill(node, seq, depth);
        return node;
    }

    void fill(Node* node, PyObject* seq, int depth) {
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
    }

    // The tuple numpy is handed for the copy `node`, met at this depth
    // (where numpy meets it, when `met`), its items settled in order, depth
    // first, as numpy meets them. `read` is set when an item was read ahead
    // of numpy for this meeting: the tuple is then this meeting's alone.
    py::object hand(Node* node, int depth, bool met, bool& read) {
        const int level = depth - 1;
        bool inside = false;
        if (met) {
            if (numpy_.enters(level)) {
                inside = numpy_.sequence(level, node->items.size());
            } else {
                numpy_.one(level);
            }
        }
        host::Kept& kept = inside ? node->entered : node->passed;
        if (kept) return kept;
        bool read_here = false;
        std::vector<py::object> out;
        out.reserve(node->items.size());
        for (size_t i = 0; i < node->items.size(); ++i) {
            if (node->inner[i]) {
                out.push_back(hand(node->inner[i], depth + 1, inside, read_here));
                continue;
            }
            Handed h = item(node->items[i].ptr(), depth + 1, inside);
            out.push_back(h.node ? hand(h.node, depth + 1, inside, read_here) : std::move(h.object));
            read_here = read_here || h.read;
        }
        py::object tuple = build(out);
        if (read_here) {
            read = true;
        } else {
            kept = tuple;
        }
        return tuple;
    }

    // A tuple of these items, filled with no code run in between.
    static py::object build(std::vector<py::object>& items) {
        const size_t n = items.size();
        py::object out = host::steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (size_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
        }
        return out;
    }

    // An item that is no exact list or tuple (those are copied already),
    // met at this depth (where numpy meets it, when `met`).
    Handed item(PyObject* x, int depth, bool met) {
        // A stand-in of an earlier call's (the caller can reach one) is
        // taken for its object: numpy is never handed a stand-in that the
        // gate would not put back.
        if (is_stand_in(x)) {
            held_.push_back(borrowed(x));
            x = origin_of(x);
        }
        const int level = depth - 1;
        if (depth > kDeepest) {
            if (met) numpy_.one(level);  // numpy's deepest level: it takes anything there as one value
            return Handed{borrowed(x)};
        }
        if (taken_by_type(x)) {
            if (met) taken_at(x, level);
            return Handed{borrowed(x)};
        }
        // Nothing may be asked of an object that only claims to be numpy's.
        refuse_claimed_numpy(x);
        // A class of a compiled metaclass is handed as it is: numpy asks it
        // itself, and nothing can change what the class is.
        if (PyType_Check(x) && !of_users_class(x)) {
            if (met) numpy_.unknown();
            return Handed{borrowed(x)};
        }
        // A sequence of a user's class that numpy goes into here is read at
        // this meeting, when nothing numpy does before it runs code of the
        // caller's (a stand-in met earlier that forwards numpy's asks would:
        // numpy reads this one after that code, so a stand-in has numpy ask
        // it at its own moment). Once the walk no longer knows where numpy
        // stops (blind), it reads one only at its first meeting at a depth,
        // so that its reads stay within one for each object and depth
        // whatever numpy would have skipped; numpy asks it again, at a
        // meeting after that, through a stand-in.
        if (met && !numpy_runs_code_ && numpy_.enters(level) && !compiled_lookup(x) && plain_sequence(x) &&
            first_blind(x, depth)) {
            read_ahead_ = true;
            Handed h = sequence(x, depth);
            if (h.node) {
                h.read = true;
            } else {
                numpy_.one(level);  // its stand-in, which numpy takes as one value
            }
            return h;
        }
        auto found = others_.find(Key{x, depth});
        Handed h;
        if (found != others_.end()) {
            h = found->second;
        } else {
            h = compiled_lookup(x) ? compiled(x, depth) : standing_in(x, depth, true);
            // An object handed as it is needs no memory of its own: numpy
            // asks it again anyway. What replaces one is kept for the
            // object's next meeting at this depth, and the object held.
            if (h.node || h.object.ptr() != x) {
                held_.push_back(borrowed(x));
                others_.emplace(Key{x, depth}, h);
            }
        }
        if (met && !h.node) {
            // numpy takes a stand-in that forwards nothing as one value,
            // and one it does not go into as one value too, whatever it
            // answers; anything else may answer with dimensions of its own.
            PyObject* handed = h.object.ptr();
            if (is_stand_in(handed) && as_stand_in(handed)->asks) numpy_runs_code_ = true;
            if (!numpy_.enters(level) || (is_stand_in(handed) && !as_stand_in(handed)->asks)) {
                numpy_.one(level);
            } else {
                numpy_.unknown();
            }
        }
        return h;
    }

    // An object numpy takes by its type, met at `level`: numpy's own scalars
    // of the kinds read_number_list reads, and the host's numbers, text and
    // None, are one value; an array of numpy's, or any other scalar of
    // numpy's, is taken as numpy alone knows.
    void taken_at(PyObject* x, int level) {
        if (numpy_.settled(level)) return;  // most items of a row: nothing to learn
        PyTypeObject* t = Py_TYPE(x);
        if (numpy_based(t) && number_kind(t) == NumberKind::Other) {
            numpy_.unknown();
        } else {
            numpy_.one(level);
        }
    }

    static bool of_users_class(PyObject* x) { return (Py_TYPE(x)->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0; }

    // Whether x may be read ahead at this depth as far as meetings go:
    // always while the walk follows numpy's sizes, else only at its first
    // meeting there.
    bool first_blind(PyObject* x, int depth) {
        if (!numpy_.blind()) return true;
        if (!read_blind_.insert(Key{x, depth}).second) return false;
        held_.push_back(borrowed(x));
        return true;
    }

    // Whether x is of a compiled class that looks its attributes up as the
    // host does for any object: asking it numpy's protocols runs no code of
    // the caller's, so the gate may ask them ahead of numpy. A compiled
    // class with a lookup of its own (a weak reference's proxy, a module
    // with a __getattr__ of its own) may run such code, and gets a stand-in
    // as an object of a user's class does.
    static bool compiled_lookup(PyObject* x) {
        return !of_users_class(x) && Py_TYPE(x)->tp_getattro == PyObject_GenericGetAttr;
    }

    // A stand-in for x, counted.
    Handed standing_in(PyObject* x, int depth, bool asks) {
        ++stand_ins_;
        reads();  // its iteration records into the same record
        return Handed{stand_in(x, depth, asks, read_)};
    }

    // The stand-in for an object that numpy takes as one value.
    Handed one_value(PyObject* x, int depth) { return standing_in(x, depth, false); }

    // An object of a compiled class that is no exact list or tuple, no
    // array and no scalar of numpy's (its class cannot change): what numpy
    // finds on it, in numpy's order. An object that exports a buffer, or
    // answers one of the array protocols (only an AttributeError means the
    // protocol is missing, as numpy asks), or is no sequence, is handed as
    // it is; a sequence is read as numpy reads one (sequence).
    Handed compiled(PyObject* x, int depth) {
        if (PyObject_CheckBuffer(x)) return Handed{borrowed(x)};
        for (const char* name : kProtocols) {
            if (host::optional_attr(x, name)) return Handed{borrowed(x)};
        }
        if (!PySequence_Check(x)) return Handed{borrowed(x)};
        return sequence(x, depth);
    }

    // Whether x, of a user's class, is a sequence that numpy's asks of an
    // array-like cannot find anything on (asks_find_nothing). The gate then
    // reads it as numpy goes on to (sequence), and numpy is handed
    // snapshots, never a list of its own that code run meanwhile could
    // reach through the garbage collector. Anything else gets a stand-in,
    // which numpy asks at its own time.
    static bool plain_sequence(PyObject* x) { return PySequence_Check(x) && asks_find_nothing(x); }

    // A sequence numpy found no protocol on, read as numpy reads one (its
    // len(), then its items by iteration), copied: the copy of an object of
    // a compiled class is kept for its depth, that of a user's class is
    // this meeting's own. numpy takes one whose len() fails, or whose
    // iteration fails with KeyError, as one value (it raises only a
    // RecursionError or MemoryError of len(), and any other error of the
    // iteration), and so does the gate: as a stand-in, so that numpy never
    // asks it again. Its class is judged right before each ask, as it is
    // then (its len() may have changed it).
    Handed sequence(PyObject* x, int depth) {
        py::object items = read_sequence(x);
        if (!items) return one_value(x, depth);
        Node* node = of_users_class(x) ? copy_once(items.ptr(), depth) : copy(items.ptr(), x, depth);
        return Handed{py::object(), node};
    }

    // The asks of sequence(): x's items as PySequence_Fast gives them, or
    // a null object for a sequence numpy takes as one value.
    static py::object read_sequence(PyObject* x) {
        refuse_claimed_numpy(x);
        if (PySequence_Size(x) < 0) {
            if (PyErr_ExceptionMatches(PyExc_RecursionError) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
                host::throw_current();
            }
            PyErr_Clear();
            return py::object();
        }
        refuse_claimed_numpy(x);
        PyObject* seq = PySequence_Fast(x, "Could not convert object to sequence");
        if (!seq) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) host::throw_current();
            PyErr_Clear();
            return py::object();
        }
        return py::reinterpret_steal<py::object>(seq);
    }

    std::shared_ptr<NumpyInput::ReadAhead> read_;
    Discovery numpy_;
    size_t stand_ins_ = 0;
    std::unordered_set<Key, KeyHash> looked_;
    std::unordered_set<Key, KeyHash> read_blind_;
    std::unordered_map<Key, std::unique_ptr<Node>, KeyHash> nodes_;
    std::vector<std::unique_ptr<Node>> once_;
    std::unordered_map<Key, Handed, KeyHash> others_;
    std::vector<host::Kept> held_;
    bool inside_;
    bool read_ahead_ = false;  // a sequence of a user's class was read ahead of numpy
    // numpy will run code of the caller's before it reads what is met from
    // now on: a stand-in that forwards numpy's asks was met. A sequence met
    // later is no longer read ahead (numpy would read it after that code):
    // it gets a stand-in, which numpy asks at its own moment.
    bool numpy_runs_code_ = false;
};

}  // namespace

namespace {

// The dictionary an object keeps its own attributes in, when it has made
// one, without making one: an object of 3.11 and later keeps them inline
// until something asks for the dictionary itself (its keys are then exact
// str), right before the object's header, where the host's own accessors
// read it (3.12 marks inline values by the low bit of that slot).
PyObject* existing_dict(PyObject* x) {
#if PY_VERSION_HEX >= 0x030B0000
    if (Py_TYPE(x)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        PyObject* d = reinterpret_cast<PyObject**>(x)[-3];
        return (reinterpret_cast<uintptr_t>(d) & 1) ? nullptr : d;
    }
#endif
    PyObject** slot = _PyObject_GetDictPtr(x);  // a slot of the object's own: no dictionary made
    return slot ? *slot : nullptr;
}

// Whether every key of the dictionary d is an exact str: a lookup of a str
// in it then compares no key through code of the caller's (a key of a
// class of the caller's whose hash collides would run its __eq__).
bool keys_are_text(PyObject* d) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// Whether looking names up on type t runs no code of the caller's: the
// host keeps what it found by the type's version tag (a lookup made again
// finds it there, as numpy's would), and a type without a valid tag whose
// classes' dictionaries hold only exact str keys compares none through
// code either.
bool type_lookups_quiet(PyTypeObject* t) {
    if (valid_tag(t) != 0) return true;
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(entry)) return false;
        PyObject* d = reinterpret_cast<PyTypeObject*>(entry)->tp_dict;
        if (d && !keys_are_text(d)) return false;
    }
    return true;
}

}  // namespace

bool asks_find_nothing(PyObject* x) {
    PyTypeObject* t = Py_TYPE(x);
    if (t->tp_as_buffer && t->tp_as_buffer->bf_getbuffer) return false;
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (!type_lookups_quiet(t)) return false;
    for (PyObject* name : g_protocol_names) {
        if (_PyType_Lookup(t, name)) return false;
    }
    // Nothing on the type: the host's lookup reads only the object's own
    // attributes, where it keeps them (a 3.11+ object its values inline,
    // with no dictionary made), and raises nothing for a name it lacks. An
    // object of a class that keeps none (__slots__, a compiled class) has
    // nothing to look at; one whose dictionary holds a key that is no exact
    // str is not asked (its comparison would be code numpy runs again when
    // it asks).
    if (t->tp_dictoffset == 0) return true;
    PyObject* d = existing_dict(x);
    if (d && !keys_are_text(d)) return false;
    for (PyObject* name : g_protocol_names) {
        if (host::optional_attr(x, py::handle(name))) return false;
    }
    return true;
}

namespace {

// iter() of a stand-in of a sequence, when numpy's PySequence_Fast asks it:
// the object's items read as PySequence_Fast reads them (a new list of its
// iteration; an exact list or tuple would be itself), with the object's
// errors as they come (numpy takes a KeyError for one value, as it would
// from the object), then walked one level below the object; an iterator
// over the snapshot.
PyObject* stand_in_iter(PyObject* self) {
    return host::boundary<PyObject*>(nullptr, [&] {
        py::object origin = judged_origin(self);
        py::object seq = host::steal_or_throw(PySequence_Fast(origin.ptr(), "Could not convert object to sequence"));
        Walk walk(read_of(self), true);
        py::object snapshot = walk.items(seq.ptr(), origin.ptr(), as_stand_in(self)->depth);
        return host::steal_or_throw(PyTuple_Type.tp_iter(snapshot.ptr())).release().ptr();
    });
}

// seq[i] of a stand-in of a sequence: the object's item, walked one level
// below the object.
PyObject* stand_in_item(PyObject* self, Py_ssize_t i) {
    return host::boundary<PyObject*>(nullptr, [&] {
        py::object item = host::item_at(judged_origin(self), i);
        Walk walk(read_of(self), true);
        return walk.value(item.ptr(), as_stand_in(self)->depth + 1).release().ptr();
    });
}

}  // namespace

TopRead read_ahead_top(py::handle x) {
    learn_numpy_types();
    Walk walk(nullptr, false);
    return walk.top(x.ptr());
}

NumpyInput numpy_input(py::handle x) {
    // numpy's types are known before the walk judges any object by them
    // (numpy may have been imported after the module loaded).
    learn_numpy_types();
    PyObject* p = x.ptr();
    Walk walk(nullptr, false);
    if ((PyList_CheckExact(p) || PyTuple_CheckExact(p)) && walk.inert(p, 1)) {
        return NumpyInput(py::reinterpret_borrow<py::object>(x), false, nullptr);
    }
    py::object out = walk.value(p, 1);
    return NumpyInput(std::move(out), walk.stand_ins() > 0, walk.read());
}

namespace {
// Whether a weak reference to x exists: through one, code of the caller's
// could reach an object that holds no other reference.
bool weakly_referenced(PyObject* x) {
    const Py_ssize_t offset = Py_TYPE(x)->tp_weaklistoffset;
    if (offset <= 0) return offset != 0;  // a list kept elsewhere cannot be read here: assume one
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(x) + offset) != nullptr;
}
}  // namespace

Held put_back_origins(py::object arr) {
    // Only numpy's own array type holds its items where this reads them
    // (a subclass or a replacement's result is left as it is).
    if (!numpy_array(arr)) return Held::take(std::move(arr));
    // Whether the array is the gate's alone, judged before anything here
    // takes a reference to it: numpy's array handed back may be the
    // caller's own (its __array__'s result, which may hold a stand-in the
    // caller reached), or a view of the caller's memory.
    bool alone = Py_REFCNT(arr.ptr()) == 1 && !weakly_referenced(arr.ptr());
    Held held = Held::take(std::move(arr));
    // Only an array of objects can hold a stand-in.
    if (!host::eq(host::attr(host::attr(held.object(), "dtype"), "kind"), "O")) return held;
    alone = alone && held.root().ptr() == held.object().ptr() &&
            host::truthy(host::attr(host::attr(held.object(), "flags"), "owndata"));
    // An array that is not the gate's alone is copied (numpy's own copy,
    // of cells checked to lie where they did) before anything is read of
    // it; the copy is the one to use, and no code of the caller's can
    // reach it. numpy's items of an object array are the objects
    // themselves, read and written without code of the caller's, through
    // the array's flat iterator (any layout).
    if (!alone) held = held.call_method("copy");
    py::object flat = host::attr(held.object(), "flat");
    const Py_ssize_t n = host::length(flat);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ at(i);
        py::object item = host::getitem(flat, at);
        if (is_stand_in(item.ptr())) host::setitem(flat, at, origin_of(item.ptr()));
    }
    return held;
}

namespace {
// body(cell) for each cell of `arr` (an array of numpy's), in the array's
// order, read where the cells lie: body must run no code that could move
// them.
template <class Body>
void each_cell(PyObject* arr, Body body) {
    const ArrayFields* f = array_fields(arr);
    const int nd = f->nd;
    for (int i = 0; i < nd; ++i) {
        if (f->dimensions[i] == 0) return;
    }
    std::vector<Py_ssize_t> at(static_cast<size_t>(nd > 0 ? nd : 0), 0);
    char* cell = f->data;
    for (;;) {
        body(cell);
        int i = nd - 1;
        for (; i >= 0; --i) {
            if (++at[static_cast<size_t>(i)] < f->dimensions[i]) {
                cell += f->strides[i];
                break;
            }
            cell -= (f->dimensions[i] - 1) * f->strides[i];
            at[static_cast<size_t>(i)] = 0;
        }
        if (i < 0) return;
    }
}

bool of_a_class_made_in_python(PyObject* item) {
    return item && PyType_HasFeature(Py_TYPE(item), Py_TPFLAGS_HEAPTYPE) && !is_stand_in(item);
}

bool of_objects(const Held& x) {
    return x.array() && descr_kind(array_fields(x.object().ptr())->descr) == 'O';
}

// The first object of an array of objects, in its order, of a class made in
// Python for which `judged` holds, or null: read where the cells lie, so
// `judged` must run no code.
template <class Judged>
PyObject* first_object(const Held& x, Judged judged) {
    PyObject* found = nullptr;
    each_cell(x.checked().ptr(), [&](char* cell) {
        if (found) return;
        PyObject* item;
        std::memcpy(&item, cell, sizeof item);
        if (of_a_class_made_in_python(item) && judged(item)) found = item;
    });
    return found;
}
}  // namespace

Held objects_stood_in(const Held& x) {
    // Whether any object needs a stand-in.
    if (!of_objects(x) || !first_object(x, [](PyObject*) { return true; })) return x;
    // numpy's own copy, the gate's alone: its cells are written here, each
    // such object replaced by a stand-in that holds it. Making a stand-in
    // may run a collection, whose code cannot reach the copy; the copy's
    // cells are checked before each is read.
    Held copy = x.call_method("copy");
    PyObject* arr = copy.checked().ptr();
    std::vector<char*> cells;
    each_cell(arr, [&](char* cell) { cells.push_back(cell); });
    for (char* cell : cells) {
        copy.checked();
        PyObject* item;
        std::memcpy(&item, cell, sizeof item);
        if (!of_a_class_made_in_python(item)) continue;
        PyObject* standing = stand_in(item, 1, true, nullptr).release().ptr();
        copy.checked();
        std::memcpy(cell, &standing, sizeof standing);
        host::let_go(item);  // the copy's reference: the stand-in holds its own
    }
    return copy;
}

void refuse_claimed_objects(const Held& x) {
    if (!of_objects(x)) return;
    // The judgement runs no code between the reads.
    PyObject* found = first_object(x, [](PyObject* item) { return claim_of(Py_TYPE(item)) != Claim::none; });
    // Held before the refusal's message is made (an allocation).
    if (found) refuse_claimed_numpy(py::reinterpret_borrow<py::object>(found));
}

void define_numpy_input(py::module_& m) {
    // numpy's own types, from the numpy the module found as it loaded.
    learn_numpy_types(m.attr("np"));
    for (size_t i = 0; i < kProtocolCount; ++i) {
        if (!g_protocol_names[i]) g_protocol_names[i] = host::interned(kProtocols[i]);  // kept for the process
    }
    if (g_stand_in_types[0].tp_name) return;  // readied by an earlier load of the module
    g_stand_in_number.nb_float = stand_in_float;
    g_stand_in_number.nb_int = stand_in_int;
    g_stand_in_number.nb_bool = stand_in_bool;
    g_stand_in_items.sq_length = stand_in_length;
    g_stand_in_items.sq_item = stand_in_item;
    g_stand_in_buffer.bf_getbuffer = stand_in_getbuffer;
    for (size_t i = 0; i < kKinds; ++i) {
        const StandInKind& kind = kStandIns[i];
        PyTypeObject* t = &g_stand_in_types[i];
        t->tp_name = kind.name;
        t->tp_basicsize = kind.sequence ? sizeof(SequenceStandIn) : sizeof(StandIn);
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
        t->tp_as_sequence = kind.sequence ? &g_stand_in_items : nullptr;
        t->tp_iter = kind.sequence ? stand_in_iter : nullptr;
        t->tp_as_buffer = kind.buffer ? &g_stand_in_buffer : nullptr;
        if (PyType_Ready(t) < 0) {
            for (PyTypeObject& u : g_stand_in_types) u.tp_name = nullptr;
            host::throw_current();
        }
    }
}

}  // namespace safety
