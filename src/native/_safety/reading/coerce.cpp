// The value coercion (reading.hpp): flat float lists for E, Ntrials, scale
// and prior parameters, read as floats in place where numpy allows it, and
// the number of observations a value holds.
#include "reading/reading.hpp"

#include <optional>
#include <string>

namespace safety {
namespace {

// The function objects first stored as `_as_float_list` and
// `_normalize_positive_sequence`: while the module attribute is still this
// object, counting may skip building the probe list and the value checks may
// read numpy's cells in place.
PyObject* g_original_as_float_list = nullptr;
PyObject* g_original_positive_sequence = nullptr;

enum class Coerce { name, values };
enum class Length { value };

// arr.astype(float).reshape(-1): numpy's float array of the value, row by
// row.
Held float_flat(const Held& arr) {
    return arr.call_method("astype", host::float_type()).call_method("reshape", py::int_(-1));
}

// The refusal of a value the coercion cannot read, `exc` its cause.
[[noreturn]] void unreadable(const Call& c, py::handle name, py::handle exc) {
    refuse_from(c, host::concat({py::str("could not interpret '"), name, py::str("' as numeric values.")}), exc);
}

// The element path of the coercion: the host's float() item by item in
// iteration order (a subclass of list or tuple through its own iteration),
// or of the value itself; a failure is refused under `name`. The __iter__
// test lies outside the guarded conversion: its errors propagate.
std::vector<double> plain_floats(const Call& c, py::handle name, py::handle values) {
    // A class that only claims numpy's types is refused before anything is
    // asked of the value: what it would find of numpy's reads the object as
    // a layout it does not have.
    if (auto exc = host::catch_exception([&] { refuse_claimed_numpy(values); })) unreadable(c, name, *exc);
    PyObject* v = values.ptr();
    bool iterate = PyList_Check(v) || PyTuple_Check(v) || PySet_Check(v) ||
                   (host::has_attr(values, "__iter__") && !PyUnicode_Check(v) && !PyBytes_Check(v));
    std::vector<double> out;
    std::optional<py::object> exc = iterate
        ? element_floats(Held::as_is(py::reinterpret_borrow<py::object>(values)), out, SubclassItems::iterated)
        : host::catch_exception([&] { out.push_back(item_float(values)); });
    if (exc) unreadable(c, name, *exc);
    return out;
}

// The one behaviour of `_as_float_list` and `_normalize_positive_sequence`.
py::object coerce(Call& c) {
    py::handle name = c.arg(Coerce::name);
    py::handle values = c.arg(Coerce::values);

    // numpy first: whatever it can turn into a float array, flattened row by
    // row (numpy_flat's steps, under one catch); a list of plain numbers is
    // read where it lies, as numpy's conversion would read it.
    py::object listed;
    Held taken;
    auto numpy_failed = host::catch_exception([&] {
        py::object np = host::import("numpy");
        F64 cells;
        if (read_list_in_place(np, values, cells)) {
            listed = float_list(cells.values());
            return;
        }
        taken = asarray(np, values);
        listed = size_is_zero(taken.object()) ? py::object(py::list())
                                              : float_flat(taken).call_method("tolist").object();
    });
    if (!numpy_failed) return listed;
    // numpy's array of the value moved under the road: the value's own
    // items are not read either (a data frame's column would read the view
    // pandas keeps of the memory that moved).
    if (Held::moved_error(*numpy_failed) || (taken && !taken.holds())) {
        unreadable(c, name, Held::moved_error(*numpy_failed) ? *numpy_failed : Held::moved_exception());
    }
    numpy_failed.reset();
    return float_list(plain_floats(c, name, values));
}

// The float64 cells of `arr` in row-major order, when it is exactly numpy's
// ndarray exporting native float64 items, C-contiguous, as many as numpy
// says it holds.
bool genuine_cells(const Held& arr, F64& out) {
    if (!arr.array()) return false;
    const Py_ssize_t size = host::int_as_ssize(host::attr(arr.object(), "size"));
    std::optional<F64> cells = F64::try_of(arr);
    if (!cells || cells->size() != size) return false;
    out = std::move(*cells);
    return true;
}

// The numpy path of the coercion with the cells kept: asarray, then its own
// cells when they are float64 already (astype would copy them unchanged),
// else those of astype(float).reshape(-1). False when what numpy handed back
// cannot be read that way (a module put in numpy's place); its errors propagate.
bool numpy_cells(py::handle np, py::handle values, F64& out) {
    // A list of plain numbers: the values astype(float) would give, read
    // from the list in one pass.
    if (read_list_in_place(np, values, out)) return true;
    Held arr = asarray(np, values);
    if (size_is_zero(arr.object())) {
        out = F64();
        return true;
    }
    if (genuine_cells(arr, out)) return true;
    return genuine_cells(float_flat(arr), out);
}

// arr.ndim, which must be an int (a replacement module's array may give
// anything): read without asking __index__.
Py_ssize_t ndim_of(py::handle arr) { return host::int_as_ssize(host::attr(arr, "ndim")); }

py::object first_dim(py::handle arr) {
    py::object shape = host::attr(arr, "shape");
    return host::to_int(host::item_at(shape, 0));
}

// A plain numeric ndarray counts its rows without any conversion: the probe
// list would hold shape[0] items (1-D), one item (0-D), or, for more
// dimensions, the rows are what counts. A list of plain numbers counts its
// items: the probe list holds one float per item, and when an int is too
// large for a float numpy's array of the list still has one cell per item.
// Only while `_as_float_list` is ours and numpy is numpy itself.
std::optional<py::object> fast_count(Call& c, py::handle value) {
    if (!g_original_as_float_list) return std::nullopt;
    py::object current = c.global("_as_float_list");
    if (current.ptr() != g_original_as_float_list) return std::nullopt;
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (!numpy) {
        if (PyErr_Occurred()) host::throw_current();
        return std::nullopt;
    }
    py::object np = py::reinterpret_steal<py::object>(numpy);
    if (!PyModule_Check(np.ptr())) return std::nullopt;
    if (PyList_CheckExact(value.ptr())) {
        if (!genuine_numpy(np) || !plain_number_list(value)) return std::nullopt;
        return py::int_(PyList_GET_SIZE(value.ptr()));
    }
    if (!genuine_numpy(np) || !numpy_array(value)) return std::nullopt;
    py::object kind = host::attr(host::attr(value, "dtype"), "kind");
    std::string k = host::utf8(kind);
    if (k != "b" && k != "i" && k != "u" && k != "f") return std::nullopt;
    if (ndim_of(value) == 0) return py::int_(1);
    return first_dim(value);
}

// Whether the element path of the coercion reads `value` under the probe's
// name, n set to the number of floats it read; false when it refuses the
// value (its SafetyError), anything else propagates.
bool element_count(const Call& c, py::handle value, Py_ssize_t& n) {
    return !host::catch_error_late([&] { return c.global("SafetyError"); }, [&] {
        n = static_cast<Py_ssize_t>(plain_floats(c, py::str("_probe"), value).size());
    });
}

py::object coerce_length(Call& c) {
    py::handle value = c.arg(Length::value);
    if (value.is_none()) return py::none();
    if (auto n = fast_count(c, value)) return *n;

    // Numeric values: the probe conversion decides; rows count, not cells.
    // While `_as_float_list` is this module's own, its steps are taken here,
    // and numpy's one array of the value serves the probe and the shape
    // alike (the value is converted once). A replaced function is called,
    // and the value converted again for its shape.
    Py_ssize_t n = 0;
    bool converted = true;
    std::optional<py::object> shaped;  // numpy's array of the value, when converted once
    if (g_original_as_float_list && c.global("_as_float_list").ptr() == g_original_as_float_list) {
        // with_asarray's steps, under one catch.
        auto numpy_failed = host::catch_exception([&] {
            py::object np = host::import("numpy");
            Held arr = asarray(np, value);
            shaped = arr.object();
            if (size_is_zero(arr.object())) return;  // the probe is empty
            Held flat = float_flat(arr);
            // numpy's own array holds as many floats as its list would; a
            // replacement's list is asked for.
            n = genuine_numpy(np) ? host::length(flat.object()) : host::length(flat.call_method("tolist").object());
        });
        if (numpy_failed) {
            numpy_failed.reset();
            converted = element_count(c, value, n);
        }
    } else {
        converted = !host::catch_error_late([&] { return c.global("SafetyError"); }, [&] {
            n = host::length(host::invoke(c.global("_as_float_list"), "_probe", value));
        });
        // numpy's array of the value, when numpy is there and builds one (a
        // failure leaves none: the counts below go without it).
        with_asarray(value, [&](const py::object&, const Held& arr) { shaped = arr.object(); });
    }
    if (converted) {
        if (shaped && ndim_of(*shaped) >= 2) return first_dim(*shaped);
        return py::int_(n);
    }

    // Anything numpy can shape: its first dimension.
    if (auto arr = shaped) {
        std::optional<py::object> rows;
        auto failed = host::catch_exception([&] {
            if (ndim_of(*arr) >= 1) rows = first_dim(*arr);
        });
        if (!failed && rows) return *rows;
    }

    // Otherwise its length, if it has one (none for a class that only
    // claims numpy's types).
    py::object length;
    auto failed = host::catch_exception([&] {
        refuse_claimed_numpy(value);
        length = py::int_(host::length(value));
    });
    if (failed) return py::none();
    return length;
}

host::Fn coercion(const char* name, const char* doc) {
    return host::Fn(name)
        .doc(doc)
        .params({host::P(Coerce::name, "name").ann("str").exact(&PyUnicode_Type),
                 host::P(Coerce::values, "values").ann("Any")})
        .returns("Iterable[float]")
        .impl(coerce);
}

}  // namespace

void define_coercion(py::module_& m) {
    py::object as_float_list = host::define(
        m, coercion("_as_float_list", "Coerce values to a flat list of floats, mirroring VESK expectations."));
    g_original_as_float_list = as_float_list.release().ptr();  // kept for the life of the process

    py::object positive = host::define(
        m, coercion("_normalize_positive_sequence", "Return a flat list of floats, raising SafetyError on conversion issues."));
    g_original_positive_sequence = positive.release().ptr();  // likewise

    host::define(m, host::Fn("_coerce_length")
                        .params({host::P(Length::value, "value").ann("Any")})
                        .returns("Optional[int]")
                        .impl(coerce_length));
}

Floats read_floats(const Call& c, const char* fn, py::handle name, py::handle values) {
    py::object f = c.global(fn);
    Floats out;
    const bool own = f.ptr() == g_original_as_float_list || f.ptr() == g_original_positive_sequence;
    if (own) {
        bool read = false;
        auto numpy_failed = host::catch_exception([&] {
            py::object np = host::import("numpy");
            read = numpy_cells(np, values, out.cells);
        });
        // A list that changed, or cells that moved, under numpy's road: the
        // value is refused as coerce() refuses it.
        if (numpy_failed && Held::moved_error(*numpy_failed)) unreadable(c, name, *numpy_failed);
        if (numpy_failed) {
            numpy_failed.reset();
            out.plain = plain_floats(c, name, values);
            return out;
        }
        if (read) {
            out.from_cells = true;
            return out;
        }
        out.cells = F64{};
    }
    // A replaced function, or a numpy whose arrays cannot be read in place.
    append_floats(host::invoke(f, name, values), out.plain, SubclassItems::iterated);
    return out;
}

}  // namespace safety
