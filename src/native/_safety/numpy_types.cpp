// Whether a module is numpy itself, and whether a type is one of numpy's
// own: decided here alone, and by what no code in the host can forge. The
// module by the name compiled into its extension; the types by identity
// with the types numpy's own compiled functions hand back, learned once,
// and along a type's real base chain (tp_base, which the host keeps
// layout-compatible), never by names or by the MRO a metaclass may fill.
#include "numeric.hpp"

#include <cstring>
#include <string>
#include <utility>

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
    bool tried = false;    // learning was tried with a genuine numpy
};
OwnTypes g_own;

// The scalar types read_number_list reads, by the dtype names numpy's own
// parser resolves, with the size their value takes after the object header.
struct NamedScalar {
    const char* dtype;
    NumberKind kind;
    size_t size;
};
constexpr NamedScalar kScalars[] = {
    {"float64", NumberKind::Float, 8},   {"float32", NumberKind::Float32, 4},
    {"float16", NumberKind::Half, 2},    {"int8", NumberKind::Int8, 1},
    {"int16", NumberKind::Int16, 2},     {"int32", NumberKind::Int32, 4},
    {"int64", NumberKind::Int64, 8},     {"longlong", NumberKind::Int64, 8},
    {"uint8", NumberKind::UInt8, 1},     {"uint16", NumberKind::UInt16, 2},
    {"uint32", NumberKind::UInt32, 4},   {"uint64", NumberKind::UInt64, 8},
    {"ulonglong", NumberKind::UInt64, 8}, {"bool", NumberKind::NumpyBool, 1},
};

bool compiled(PyTypeObject* t) { return t && !(t->tp_flags & Py_TPFLAGS_HEAPTYPE); }

// numpy's compiled asarray when `np` is numpy itself, else null: a plain
// module whose asarray is the function of that name that numpy's extension
// defines. The extension's name is compiled into it, and no assignment in
// the host can change it.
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
    if (!owner || !PyModule_Check(owner)) return nullptr;
    const PyModuleDef* mod = PyModule_GetDef(owner);
    if (!mod) {
        if (PyErr_Occurred()) host::throw_current();
        return nullptr;
    }
    const char* name = mod->m_name;
    const bool numpys = name && (std::strcmp(name, "_multiarray_umath") == 0 ||
                                 std::strcmp(name, "numpy._core._multiarray_umath") == 0 ||
                                 std::strcmp(name, "numpy.core._multiarray_umath") == 0);
    return numpys ? f : nullptr;
}

// The types numpy's own asarray hands back: the array type of asarray(0.0)
// and the scalar type of each 0-d array's item; numpy's generic is the root
// of float64's base chain below the host's object. Each must be a compiled
// type. Anything that goes wrong leaves the types unknown, so that no type
// counts as numpy's own: every road that asks then takes its general form.
void learn(PyObject* asarray) {
    g_own.tried = true;
    OwnTypes own;
    auto failed = host::catch_exception([&] {
        py::handle fn(asarray);
        py::object arr = fn(0.0);
        own.ndarray = Py_TYPE(arr.ptr());
        if (!compiled(own.ndarray)) return;
        py::tuple at;  // () selects a 0-d array's one item
        for (const NamedScalar& s : kScalars) {
            py::object item = host::getitem(fn(0, py::arg("dtype") = s.dtype), at);
            PyTypeObject* t = Py_TYPE(item.ptr());
            // The value sits right after the object header, within the object.
            if (!compiled(t) || t->tp_basicsize < 0 ||
                static_cast<size_t>(t->tp_basicsize) < sizeof(PyObject) + s.size) {
                return;
            }
            // numpy's float64 is read as the host's float it derives from.
            if (s.kind == NumberKind::Float && !PyType_IsSubtype(t, &PyFloat_Type)) return;
            own.scalars.push_back({t, s.kind});
        }
        PyTypeObject* root = own.scalars.front().type;
        while (root->tp_base && root->tp_base != &PyBaseObject_Type) root = root->tp_base;
        if (!compiled(root) || root->tp_base != &PyBaseObject_Type) return;
        own.generic = root;
        own.learned = true;
    });
    if (failed || !own.learned) return;
    own.tried = true;
    g_own = std::move(own);
}

}  // namespace

bool genuine_numpy(py::handle np) {
    PyObject* f = compiled_asarray(np);
    if (!f) return false;
    if (!g_own.tried) learn(f);
    return true;
}

void learn_numpy_types(py::handle np) {
    if (!np.is_none()) genuine_numpy(np);
}

bool numpy_array(py::handle x) { return g_own.learned && Py_TYPE(x.ptr()) == g_own.ndarray; }

bool numpy_based(PyTypeObject* t) {
    return g_own.learned && (derives_from(t, g_own.ndarray) || derives_from(t, g_own.generic));
}

void refuse_claimed_numpy(py::handle x) {
    PyTypeObject* t = Py_TYPE(x.ptr());
    if (!g_own.learned || numpy_based(t)) return;
    auto names_numpy = [](PyTypeObject* u) {
        return PyType_IsSubtype(u, g_own.ndarray) || PyType_IsSubtype(u, g_own.generic);
    };
    if (!names_numpy(t)) return;
    // A compiled type's MRO is fixed where it was compiled: numpy's own
    // text and bytes scalars derive from the host's str and bytes and name
    // numpy's types after them, and so do their subclasses.
    PyTypeObject* solid = t;
    while (solid && !compiled(solid)) solid = solid->tp_base;
    if (solid && names_numpy(solid)) return;
    host::type_error(std::string("an object of class '") + t->tp_name +
                     "' names numpy's types in its method resolution order without deriving from them");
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
