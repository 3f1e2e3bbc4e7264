// Lists of numbers of a user's class converted as numpy's float conversion
// converts them, without handing numpy a stand-in for every item
// (numeric.hpp): FloatItems, read_float_items.
#include "numeric.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace safety {
namespace {

static_assert(sizeof(PyObject*) == sizeof(double), "an item is held in the slot its value takes");

// What an item's class tells of how numpy converts the item, once its kind
// of plain number (NumberKind) is Other.
enum Verdict : unsigned char {
    kUnjudged = 0,
    kPlain,    // a plain number, read as read_number_list reads it
    kRefused,  // not converted here: the list takes the road it always took
    kScalar,   // a subclass of float or int, which numpy takes as one value by its type
    kObject,   // an object numpy takes as one value once its asks find nothing
};

// The verdicts last made, by class and the class's version tag: a list
// holds objects of one class or a few, judged once each. Plain data, read
// and written under the interpreter lock. The host gives a tag twice only
// after its type cache is cleared (sys._clear_type_cache() on 3.9), so
// a verdict kept is only trusted for what cannot hurt: what it could let
// through wrongly is asked of the class again at every item (take), and
// the class judged again right before its float() (value_of).
struct Judged {
    PyTypeObject* type;
    unsigned int tag;
    Verdict verdict;
};
constexpr size_t kJudgedSlots = 16;  // a power of two
Judged g_judged[kJudgedSlots];

size_t judged_slot(PyTypeObject* t) {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(t));
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 60) & (kJudgedSlots - 1);
}

// Whether numpy's discovery reads the item's class without running code:
// numpy looks the class up in a dictionary of its own, which hashes it
// (and compares it on a collision) through its metaclass. Read at every
// item: assigning a class's __class__ gives it another metaclass without a
// new tag.
bool hashed_as_types_are(PyTypeObject* t) {
    PyTypeObject* meta = Py_TYPE(t);
    return meta->tp_hash == PyType_Type.tp_hash && meta->tp_richcompare == PyType_Type.tp_richcompare;
}

// The verdict on the class of `item` (no plain number), made now. Nothing
// is asked of the item: its class alone is read.
Verdict verdict_of(PyObject* item) {
    PyTypeObject* t = Py_TYPE(item);
    // numpy's own arrays and scalars (subclasses too), and what numpy takes
    // by its type in its own way (text, bytes, complex numbers, classes) or
    // walks (lists, tuples, dictionaries, whose subclasses it may read as
    // sequences): the road it always took.
    if (numpy_based(t) || PyType_Check(item) || PyUnicode_Check(item) || PyBytes_Check(item) ||
        derives_from(t, &PyComplex_Type) || PyList_Check(item) || PyTuple_Check(item) || PyDict_Check(item)) {
        return kRefused;
    }
    // A class that only claims numpy's types is left to the walk, which
    // refuses it.
    if (claim_of(t) != Claim::none) return kRefused;
    if (derives_from(t, &PyFloat_Type) || derives_from(t, &PyLong_Type)) return kScalar;
    // numpy asks an object that offers a buffer for it, and asks one that
    // looks its attributes up on its own through that lookup; a sequence it
    // walks.
    if (t->tp_as_buffer && t->tp_as_buffer->bf_getbuffer) return kRefused;
    if (t->tp_getattro != PyObject_GenericGetAttr) return kRefused;
    if (PySequence_Check(item)) return kRefused;
    return kObject;
}

// The verdict on the class of `item`, kept by the class's version tag.
// Judging runs no code, so the class and its tag are what they were.
Verdict judged(PyObject* item) {
    PyTypeObject* t = Py_TYPE(item);
    const unsigned int tag = valid_tag(t);
    Judged& slot = g_judged[judged_slot(t)];
    if (tag != 0 && slot.type == t && slot.tag == tag) return slot.verdict;
    const Verdict v = verdict_of(item);
    if (tag != 0) slot = Judged{t, tag, v};
    return v;
}

}  // namespace

FloatItems& FloatItems::operator=(FloatItems&& other) noexcept {
    if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
        size_ = other.size_;
        converted_ = other.converted_;
        live_ = std::move(other.live_);
        other.size_ = other.converted_ = 0;
    }
    return *this;
}

void FloatItems::release() noexcept {
    // Letting an item go may end it, and its finalizer may run: the slots
    // are taken out of the object first, so that nothing it does (a call
    // that moves into or out of this object) reaches them.
    const Py_ssize_t from = converted_, to = size_;
    converted_ = size_ = 0;
    std::unique_ptr<double[]> slots = std::move(slots_);
    for (Py_ssize_t i = from; i < to; ++i) {
        PyObject* item;
        std::memcpy(&item, &slots[i], sizeof item);
        host::let_go(item);
    }
}

inline __attribute__((always_inline)) FloatItems::Taken FloatItems::qualify(PyObject* item, Seen& seen,
                                                                            bool no_int_subclass) {
    PyTypeObject* t = Py_TYPE(item);
    if (reinterpret_cast<PyObject*>(t) != seen.type.ptr() || seen.tag == 0 || valid_tag(t) != seen.tag) {
        seen.type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        seen.tag = valid_tag(t);
        seen.kind = number_kind(t);
        seen.verdict = seen.kind != NumberKind::Other ? kPlain : judged(item);
    }
    // What a kept verdict may not tell is asked of the class itself at every
    // item (a slot read each): its metaclass, whether it is a sequence, and,
    // with numpy's three lookups of the object's own attributes, whether it
    // offers a buffer or a lookup of its own or shows a protocol. (A version
    // tag is no proof on its own: a host that clears its type cache hands
    // tags out again.)
    switch (seen.verdict) {
        case kPlain:
            return Taken::number;
        case kScalar:
            if (!hashed_as_types_are(t) || (no_int_subclass && derives_from(t, &PyLong_Type))) return Taken::no;
            return Taken::number;
        case kObject:
            if (!hashed_as_types_are(t) || PySequence_Check(item) || !asks_find_nothing(item)) return Taken::no;
            return Taken::object;
        default:
            return Taken::no;
    }
}

bool FloatItems::take(py::handle np, py::handle x, FloatRoad road, FloatItems& out) {
    PyObject* seq = x.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
    // numpy itself, with its scalar types known (they are read, and a class
    // that only claims them is refused, by them).
    if (!genuine_numpy(np) || !numpy_types_learned()) return false;
    host::Kept list = py::reinterpret_borrow<py::object>(x);  // held while it is read
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    FloatItems items;
    items.slots_.reset(new double[n > 0 ? static_cast<size_t>(n) : 1]);
    Seen seen;
    bool objects = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Nothing here runs code of the caller's (a lookup that could is not
        // made: the item does not qualify then), so the list and its items
        // stay as they are; each item is held before anything is asked.
        PyObject* item = PySequence_Fast_ITEMS(seq)[i];
        Py_INCREF(item);
        std::memcpy(&items.slots_[i], &item, sizeof item);
        items.size_ = i + 1;
        // numpy's own dtype of numbers alone reads a subclass of int by its
        // int() when no float is among them: not on a road that takes it.
        switch (qualify(item, seen, road != FloatRoad::direct)) {
            case Taken::number:
                continue;
            case Taken::object:
                objects = true;
                continue;
            case Taken::no:
                return false;
        }
    }
    // The list numpy reads as it fills its array: on the direct road, and
    // where numbers alone make numpy's dtype float64. An array of objects
    // holds the items as they were.
    if (PyList_CheckExact(seq) && (road == FloatRoad::direct || !objects)) items.live_ = std::move(list);
    out = std::move(items);
    return true;
}

double FloatItems::value_of(PyObject* item, Seen& seen) {
    PyTypeObject* t = Py_TYPE(item);
    if (reinterpret_cast<PyObject*>(t) != seen.type.ptr()) {
        // A plain number's type is no class of the caller's: its kind stays.
        seen.type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        seen.kind = number_kind(t);
        seen.verdict = seen.kind != NumberKind::Other ? kPlain : kUnjudged;
    }
    if (seen.verdict == kPlain) {
        double v;
        if (number_value(item, seen.kind, v)) return v;
        return host::as_double(item);  // an int too large: float() raises what numpy's conversion raises
    }
    // The class is judged again right before the item's float(), as
    // item_float judges it: an earlier item's code may have assigned it, and
    // a class that only claims numpy's types is refused (the host's float()
    // would read the object as a layout it does not have). Whatever else it
    // has become, numpy's conversion asks it nothing more at this step.
    refuse_claimed_numpy(py::handle(item));
    // numpy's lookup of the class in its dictionary, through a metaclass
    // given to the class meanwhile: its hash asked as numpy asks it.
    if (!hashed_as_types_are(t)) host::hash(host::type_object(t));
    double v = 0.0;
    // numpy's own words for an item that is a sequence by now, with the
    // error of its float() as the cause.
    auto sequence = [item] { return PySequence_Check(item) && !PyBytes_Check(item) && !PyUnicode_Check(item); };
    if (auto error = host::catch_if([&] { v = host::as_double(py::handle(item)); }, sequence)) {
        host::raise_from(PyExc_ValueError, "setting an array element with a sequence.", *error);
    }
    return v;
}

PyObject* FloatItems::live_item(Py_ssize_t i, host::Kept& fresh) const {
    PyObject* live = live_.ptr();
    // numpy's conversion ends as soon as the list's length is not the one
    // it began with (an earlier item's code changed it): no values come of
    // it, and the list is refused.
    if (PyList_GET_SIZE(live) != size_) Held::changed();
    if (i == size_) return nullptr;
    PyObject* now = PyList_GET_ITEM(live, i);
    if (now == held(i)) return now;
    // Another object where the one taken lay (the list was reordered): numpy
    // reads it as it fills, its dtype chosen already, when what it is can be
    // told without running code; otherwise the list is refused.
    Seen seen;
    fresh = py::reinterpret_borrow<py::object>(now);
    if (qualify(now, seen, false) == Taken::no) Held::changed();
    return now;
}

F64 FloatItems::values() && {
    Seen seen;
    while (converted_ < size_) {
        const Py_ssize_t i = converted_;
        host::Kept fresh;
        PyObject* now = numpys_item(i, fresh);
        // The slot's reference, let go with the item once its value is read.
        host::Kept taken = py::reinterpret_steal<py::object>(held(i));
        ++converted_;  // slot i holds no item from now on
        const double v = value_of(now, seen);
        slots_[i] = v;
    }
    // numpy's own conversion ends with the length it began with.
    host::Kept none;
    numpys_item(size_, none);
    const Py_ssize_t n = size_;
    size_ = converted_ = 0;
    return F64(std::move(slots_), n);
}

py::object FloatItems::tuple() const {
    py::object out = host::steal_or_throw(PyTuple_New(size_ - converted_));
    for (Py_ssize_t i = converted_; i < size_; ++i) {
        PyObject* item = held(i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(out.ptr(), i - converted_, item);
    }
    return out;
}

bool FloatItems::take_top(py::handle np, py::handle x, FloatRoad road, FloatItems& out, py::object& substitute) {
    PyObject* p = x.ptr();
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) return take(np, x, road, out);
    // Read only where the items could then be taken: numpy itself, its
    // types known (looking numpy's asarray up on it runs nothing, so the
    // read comes where numpy's conversion would make it).
    if (!genuine_numpy(np) || !numpy_types_learned()) return false;
    TopRead read = read_ahead_top(x);
    switch (read.kind) {
        case TopRead::None:
            return false;
        case TopRead::One: {
            // numpy's float64 array of one value: the float() of x, asked
            // as for any item (value_of), x judged right before it.
            FloatItems one;
            one.slots_.reset(new double[1]);
            Py_INCREF(p);
            std::memcpy(&one.slots_[0], &p, sizeof p);
            one.size_ = 1;
            out = std::move(one);
            return true;
        }
        case TopRead::Items:
            // numpy's own list of what x gave, which nothing else reads.
            if (take(np, read.items, road, out)) {
                out.live_ = host::Kept();
                return true;
            }
            substitute = std::move(read.items);
            return false;
    }
    return false;
}

bool read_float_items(py::handle np, py::handle x, FloatRoad road, F64& out, py::object* substitute) {
    FloatItems items;
    py::object read;
    if (!(substitute ? FloatItems::take_top(np, x, road, items, read) : FloatItems::take(np, x, road, items))) {
        if (substitute) *substitute = std::move(read);
        return false;
    }
    out = std::move(items).values();
    return true;
}

}  // namespace safety
