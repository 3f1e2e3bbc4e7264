// Whether a module is numpy itself, whether a type is one of numpy's own,
// and whether a type's method resolution order was forged: decided here
// alone, and by what no code in the host can replace. The module by the
// name compiled into its extension; the types from the table of numpy's C
// interface that numpy's compiled module hands every extension built on
// numpy, and along a type's real base chain (tp_base, which the host keeps
// layout-compatible), never by names, by functions a caller can wrap, or
// by the MRO a metaclass may fill.
#include "reading/reading.hpp"

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace safety {
namespace {

// numpy's types never go away once its extension is loaded (they are static
// types of a module the host never unloads), so the pointers are kept for
// the life of the process. Filled once, under the interpreter lock.
struct OwnTypes {
    PyTypeObject* ndarray = nullptr;
    PyTypeObject* generic = nullptr;
    struct Scalar {
        PyTypeObject* type;
        NumberKind kind;
    };
    std::vector<Scalar> scalars;
    bool learned = false;  // ndarray, generic and the scalars all known
};
OwnTypes g_own;

// The compiled module last found and refused (its table failed a check):
// held, so that the address cannot name another module, and not looked at
// again. A module found in its place later is looked at afresh.
PyObject* g_refused = nullptr;

bool compiled(PyTypeObject* t) { return t && !(t->tp_flags & Py_TPFLAGS_HEAPTYPE); }

// numpy's array type and its generic scalar type as met before numpy's
// table taught them (numpy's compiled module out of the host's module table,
// or its table replaced): known by what only compiled code can make, a
// compiled type under numpy's own full name, right under the host's object
// and, for the array type, large enough for numpy's array object. A class
// made in the host cannot pass for one: every class made there is a heap
// type, whatever name it is given. Static types live as long as the
// process, so the first one met is kept.
PyTypeObject* g_met_ndarray = nullptr;

bool compiled_named(PyTypeObject* t, const char* name) {
    return compiled(t) && t->tp_name && std::strcmp(t->tp_name, name) == 0 && t->tp_base == &PyBaseObject_Type;
}

bool met_ndarray(PyTypeObject* t) {
    if (t == g_met_ndarray) return true;
    if (g_met_ndarray || !compiled_named(t, "numpy.ndarray") || t->tp_basicsize < 0 ||
        static_cast<size_t>(t->tp_basicsize) < sizeof(ArrayFields)) {
        return false;
    }
    g_met_ndarray = t;
    return true;
}

// Whether t is numpy's array type or its generic scalar type: by identity
// once learned, else as met.
bool numpy_root(PyTypeObject* t);

// The names numpy's compiled module carries in its module definition (the
// PyModuleDef compiled into the extension, which no assignment in the host
// reaches): the short one and the full ones of numpy 1 and numpy 2.
bool numpys_module_name(const char* name) {
    return name && (std::strcmp(name, "_multiarray_umath") == 0 ||
                    std::strcmp(name, "numpy._core._multiarray_umath") == 0 ||
                    std::strcmp(name, "numpy.core._multiarray_umath") == 0);
}

// Whether m is an extension module compiled as numpy's; a module made in
// the host (types.ModuleType, a stand-in) has no definition.
bool numpys_module(PyObject* m) {
    if (!m || !PyModule_Check(m)) return false;
    const PyModuleDef* def = PyModule_GetDef(m);
    if (!def) {
        if (PyErr_Occurred()) host::throw_current();
        return false;
    }
    return numpys_module_name(def->m_name);
}

// numpy's compiled asarray when `np` is numpy itself, else null: a plain
// module whose asarray is the function of that name that numpy's extension
// defines.
PyObject* compiled_asarray(py::handle np) {
    if (!PyModule_CheckExact(np.ptr())) return nullptr;
    // The module's own namespace, read without calling anything.
    PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(np.ptr()), host::interned("asarray"));
    if (!f) {
        if (PyErr_Occurred()) host::throw_current();
        return nullptr;
    }
    if (!PyCFunction_Check(f)) return nullptr;
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    PyObject* owner = PyCFunction_GET_SELF(f);
    if (!def || !def->ml_name || std::strcmp(def->ml_name, "asarray") != 0) return nullptr;
    return numpys_module(owner) ? f : nullptr;
}

// Where numpy's C interface keeps the types read here (numpy's
// __multiarray_api.h; the same in numpy 1 and numpy 2), and its entry 0,
// the function that gives the interface's ABI version.
enum ApiEntry : size_t {
    kVersion = 0,
    kArrayType = 2,
    kBoolType = 8,
    kGenericType = 10,
    kByteType = 20,   // then short, int, long, long long
    kUByteType = 25,  // then their unsigned kinds
    kFloatType = 30,
    kDoubleType = 31,
    kHalfType = 217,
};
// The ABI majors of the tables read here: numpy 1 (0x01000009) and numpy 2
// (0x02000000). Another major may move the entries.
bool known_abi(unsigned int version) { return (version >> 24) == 1 || (version >> 24) == 2; }

// The kind numpy's integer of a C type of `bytes` bytes is read as; Other
// for a size read_number_list does not read.
NumberKind integer_kind(size_t bytes, bool is_signed) {
    switch (bytes) {
        case 1: return is_signed ? NumberKind::Int8 : NumberKind::UInt8;
        case 2: return is_signed ? NumberKind::Int16 : NumberKind::UInt16;
        case 4: return is_signed ? NumberKind::Int32 : NumberKind::UInt32;
        case 8: return is_signed ? NumberKind::Int64 : NumberKind::UInt64;
        default: return NumberKind::Other;
    }
}

// The table of numpy's C interface, from the capsule `_ARRAY_API` of
// numpy's compiled module `m`, when it is one: a capsule without a name
// whose entry 31 is a compiled subclass of the host's float. That entry is
// checked first, by address alone, against the host's own list of float's
// subclasses: numpy's module holds another nameless capsule (its ufuncs'
// table) and an assignment can put it under this name, and entry 0 is only
// called once the table is known to be this one. Null otherwise.
void** array_api_table(PyObject* m) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(m), host::interned("_ARRAY_API"));
    if (!found) {
        if (PyErr_Occurred()) host::throw_current();
        return nullptr;
    }
    py::object capsule = py::reinterpret_borrow<py::object>(found);
    if (!PyCapsule_CheckExact(capsule.ptr()) || !PyCapsule_IsValid(capsule.ptr(), nullptr)) return nullptr;
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
    if (!table) {
        PyErr_Clear();
        return nullptr;
    }
    // float's subclasses, asked of the host's float (whose attributes no
    // code in the host can change); the list holds them while they are
    // compared.
    py::object subclasses = host::call_method(host::float_type(), "__subclasses__");
    if (!PyList_CheckExact(subclasses.ptr())) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses.ptr()); ++i) {
        PyObject* t = PyList_GET_ITEM(subclasses.ptr(), i);
        if (static_cast<void*>(t) == table[kDoubleType] && compiled(reinterpret_cast<PyTypeObject*>(t))) {
            return table;
        }
    }
    return nullptr;
}

// numpy's types from its C interface's table, each checked: compiled, its
// value within the object's size (right after the object header, where
// number_value reads it), float64 deriving from the host's float (it is
// read as one), every scalar type deriving from generic along its real
// base chain, and generic deriving from the host's object alone. False
// when any check fails.
bool read_table(void** table, OwnTypes& own) {
    unsigned int (*abi_version)(void) = nullptr;
    std::memcpy(&abi_version, &table[kVersion], sizeof abi_version);  // a function's address, kept as data
    if (!abi_version) return false;
    const unsigned int version = abi_version();
    if (!known_abi(version)) return false;
    auto type_at = [table](size_t i) { return static_cast<PyTypeObject*>(table[i]); };
    own.ndarray = type_at(kArrayType);
    own.generic = type_at(kGenericType);
    if (!compiled(own.ndarray) || !compiled(own.generic) || own.generic->tp_base != &PyBaseObject_Type) {
        return false;
    }
    // The C types of numpy's integers, in the table's order.
    constexpr size_t kIntegerSizes[] = {sizeof(signed char), sizeof(short), sizeof(int), sizeof(long),
                                        sizeof(long long)};
    struct Entry {
        size_t index;
        NumberKind kind;
        size_t size;
    };
    std::vector<Entry> entries = {
        {kDoubleType, NumberKind::Float, sizeof(double)},
        {kFloatType, NumberKind::Float32, sizeof(float)},
        {kHalfType, NumberKind::Half, sizeof(uint16_t)},
        {kBoolType, NumberKind::NumpyBool, sizeof(unsigned char)},
    };
    for (size_t k = 0; k < sizeof kIntegerSizes / sizeof kIntegerSizes[0]; ++k) {
        const size_t size = kIntegerSizes[k];
        entries.push_back({kByteType + k, integer_kind(size, true), size});
        entries.push_back({kUByteType + k, integer_kind(size, false), size});
    }
    for (const Entry& e : entries) {
        PyTypeObject* t = type_at(e.index);
        if (!compiled(t) || t->tp_basicsize < 0 ||
            static_cast<size_t>(t->tp_basicsize) < sizeof(PyObject) + e.size || !derives_from(t, own.generic)) {
            return false;
        }
        if (e.kind == NumberKind::Float && !PyType_IsSubtype(t, &PyFloat_Type)) return false;
        if (e.kind != NumberKind::Other) own.scalars.push_back({t, e.kind});
    }
    own.learned = true;
    return true;
}

// numpy's compiled module as the host's module table holds it (numpy 2's
// name first, then numpy 1's), or null when neither holds one.
py::object find_numpys_module() {
    for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        py::object m = py::reinterpret_steal<py::object>(PyImport_GetModule(host::interned(name)));
        if (!m) {
            if (PyErr_Occurred()) host::throw_current();
            continue;
        }
        if (numpys_module(m.ptr())) return m;
    }
    return py::object();
}

// numpy's types learned, when they are not yet and numpy's compiled module
// is loaded: cheap while numpy is not loaded (two lookups in the module
// table) and nothing at all once learned. A module whose table fails a
// check is kept as refused; one without its table yet (still loading) is
// looked at again. An error of the Exception family leaves the types
// unknown, dropped; every road that asks then takes its general form.
void learn() {
    if (g_own.learned) return;
    host::catch_exception([] {
        py::object m = find_numpys_module();
        if (!m || m.ptr() == g_refused) return;
        void** table = array_api_table(m.ptr());
        if (!table) return;
        OwnTypes own;
        if (read_table(table, own)) {
            g_own = std::move(own);
            return;
        }
        Py_XDECREF(g_refused);
        g_refused = m.release().ptr();
    });
}

// Whether `u` lies in the closure of t's real bases (t, its tp_bases, and
// theirs, all the way up).
bool among_bases(PyTypeObject* t, PyTypeObject* u) {
    std::vector<PyTypeObject*> todo{t};
    std::vector<PyTypeObject*> seen;
    while (!todo.empty()) {
        PyTypeObject* s = todo.back();
        todo.pop_back();
        if (s == u) return true;
        bool met = false;
        for (PyTypeObject* v : seen) met = met || v == s;
        if (met) continue;
        seen.push_back(s);
        PyObject* bases = s->tp_bases;
        if (bases && PyTuple_Check(bases)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
                PyObject* b = PyTuple_GET_ITEM(bases, i);
                if (PyType_Check(b)) todo.push_back(reinterpret_cast<PyTypeObject*>(b));
            }
        } else if (s->tp_base) {
            todo.push_back(s->tp_base);
        }
    }
    return false;
}

// Whether u's layout chain (tp_base, up to the host's object) holds a
// compiled type that is not on t's own: code of such a type reads an object
// of t as a layout it does not have.
bool brings_layout(PyTypeObject* t, PyTypeObject* u) {
    for (; u; u = u->tp_base) {
        if (compiled(u) && !derives_from(t, u)) return true;
    }
    return false;
}

// Whether t's MRO names a type outside the closure of its real bases that
// brings another compiled layout: a metaclass's mro() put it there, or
// that of a base (the MRO of a subclass is merged from its bases' MROs).
// Entries on t's own base chain, and Python classes brought in beside it
// (a mixin a metaclass lists), are what the host and numpy read safely.
// Pointers alone are read: no code runs and nothing is asked of any type.
bool forged_layout(PyTypeObject* t) {
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(entry)) continue;
        PyTypeObject* u = reinterpret_cast<PyTypeObject*>(entry);
        if (derives_from(t, u) || !brings_layout(t, u)) continue;
        if (!among_bases(t, u)) return true;
    }
    return false;
}

// The last type found sound (claiming none of numpy's types, and not
// forged), with the MRO and bases it had then and whether numpy's types
// were known: the quiet walk and the element paths ask about every object
// of a user's class, mostly many objects of one class in a row, and those
// are judged once. The verdict reads nothing but the
// type's MRO and its base chains, and the host gives a type a new MRO tuple
// whenever its bases, or a base's, change (a metaclass's mro() too): the
// tuples are held, so that their addresses name no other tuple while they
// are compared. (A version tag would not do: a host that clears its type
// cache, before 3.11, hands the same tags out again.)
struct Sound {
    PyTypeObject* type = nullptr;
    PyObject* mro = nullptr;    // held
    PyObject* bases = nullptr;  // held
    PyTypeObject* base = nullptr;
    bool learned = false;
};
Sound g_sound;  // kept for the life of the process (nothing is let go at its end)

bool judged_sound(PyTypeObject* t) {
    return g_sound.type == t && g_sound.mro == t->tp_mro && g_sound.bases == t->tp_bases &&
           g_sound.base == t->tp_base && g_sound.learned == g_own.learned && t->tp_mro;
}

bool forged_layout_judged(PyTypeObject* t) {
    if (judged_sound(t)) return false;
    if (forged_layout(t)) return true;
    if (t->tp_mro) {
        PyObject* old_mro = g_sound.mro;
        PyObject* old_bases = g_sound.bases;
        Py_INCREF(t->tp_mro);
        Py_XINCREF(t->tp_bases);
        g_sound = Sound{t, t->tp_mro, t->tp_bases, t->tp_base, g_own.learned};
        // The tuples of the record replaced may hold the last reference to
        // a class (one whose bases were changed since): they are let go
        // once the call ends, never during a judgement, whose callers read
        // on with what they read before it.
        host::let_go(old_mro);
        host::let_go(old_bases);
    }
    return false;
}

}  // namespace

bool numpy_function(py::handle fn) {
    return PyCFunction_Check(fn.ptr()) && numpys_module(PyCFunction_GET_SELF(fn.ptr()));
}

bool genuine_numpy(py::handle np) {
    learn();
    return compiled_asarray(np) != nullptr;
}

void learn_numpy_types() { learn(); }

bool numpy_array(py::handle x) {
    PyTypeObject* t = Py_TYPE(x.ptr());
    return g_own.learned ? t == g_own.ndarray : met_ndarray(t);
}

namespace {
bool numpy_root(PyTypeObject* t) {
    if (g_own.learned) return t == g_own.ndarray || t == g_own.generic;
    return met_ndarray(t) || compiled_named(t, "numpy.generic");
}
}  // namespace

bool numpy_based(PyTypeObject* t) {
    for (; t; t = t->tp_base) {
        if (numpy_root(t)) return true;
    }
    return false;
}

namespace {
inline __attribute__((always_inline)) Claim claim(PyTypeObject* t) {
    if (judged_sound(t)) return Claim::none;
    if (!numpy_based(t)) {
        // Whether u's MRO names numpy's array type or generic scalar type.
        auto names_numpy = [](PyTypeObject* u) {
            PyObject* mro = u->tp_mro;
            if (!mro || !PyTuple_Check(mro)) return false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
                PyObject* entry = PyTuple_GET_ITEM(mro, i);
                if (PyType_Check(entry) && numpy_root(reinterpret_cast<PyTypeObject*>(entry))) return true;
            }
            return false;
        };
        if (names_numpy(t)) {
            // A compiled type's MRO is fixed where it was compiled: numpy's
            // own text and bytes scalars derive from the host's str and
            // bytes and name numpy's types after them, and so do their
            // subclasses.
            PyTypeObject* solid = t;
            while (solid && !compiled(solid)) solid = solid->tp_base;
            if (!solid || !names_numpy(solid)) return Claim::numpy;
        }
    }
    return forged_layout_judged(t) ? Claim::forged : Claim::none;
}
}  // namespace

Claim claim_of(PyTypeObject* t) { return claim(t); }

void refuse_claimed_numpy(py::handle x) {
    PyTypeObject* t = Py_TYPE(x.ptr());
    switch (claim(t)) {
        case Claim::none:
            return;
        case Claim::numpy:
            host::type_error(std::string("an object of class '") + t->tp_name +
                             "' names numpy's types in its method resolution order without deriving from them");
        case Claim::forged:
            host::type_error(std::string("an object of class '") + t->tp_name +
                             "' names types in its method resolution order that are not among its bases");
    }
}

NumberKind number_kind(PyTypeObject* t) {
    if (t == &PyFloat_Type) return NumberKind::Float;
    if (t == &PyLong_Type) return NumberKind::Int;
    if (t == &PyBool_Type) return NumberKind::Bool;
    if (t == Py_TYPE(Py_None)) return NumberKind::None;
    for (const OwnTypes::Scalar& s : g_own.scalars) {
        if (s.type == t) return s.kind;
    }
    return NumberKind::Other;
}

}  // namespace safety
