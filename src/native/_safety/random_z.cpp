// The z latent model: its design matrix Z (n observations by m effects), the
// optional square Cmatrix over the m effects, the precision, and extra
// constraints over the augmented latent field of n + m values. Only shapes
// are read: a sparse matrix is never densified, a numpy array never copied,
// and the entry keeps the user's own objects.
#include "reading/reading.hpp"
#include "random.hpp"

namespace safety {
namespace latent {
namespace {

using host::steal_or_throw;

// A sparse matrix as it is (when scipy was found at load), else
// numpy.asarray(value); a failed import or conversion is refused with
// `failed`, the error as its cause. Only its shape is read.
py::object as_matrix(const Call& c, py::handle value, const char* failed) {
    if (host::truthy(c.global("_HAVE_SCIPY")) &&
        host::truthy(host::invoke_method(c.global("sp"), "issparse", value))) {
        return py::reinterpret_borrow<py::object>(value);
    }
    py::object arr;
    if (auto err = with_asarray(value, [&](const py::object&, const Held& a) { arr = a.object(); })) {
        refuse_from(c, failed, *err);
    }
    return arr;
}

void check_extra_constraints(const Call& c, const Entry& entry, py::handle z_arr) {
    py::object extra = dict_entry(entry.dict, "extraconstr");
    if (extra.is_none()) return;
    if (!PyDict_Check(extra.ptr())) {
        refuse(c, "z model 'extraconstr' must be a dict with keys 'A' and 'e'.");
    }
    constexpr const char* kConstraintKeys[] = {"A", "e"};
    py::object keys = host::call_method(extra, "keys");
    py::list unknown = keys_outside(keys, span(kConstraintKeys));
    if (PyList_GET_SIZE(unknown.ptr()) > 0) {
        refuse(c, host::concat({py::str("z model 'extraconstr' only allows keys 'A' and 'e'; found "),
                                host::join_sorted(unknown), py::str(".")}));
    }
    py::object a = mapping_get(extra, "A");
    py::object e = mapping_get(extra, "e");
    if (a.is_none()) refuse(c, "z model 'extraconstr' requires 'A' matrix.");

    // numpy's array of A, one constraint given as a row of its own; only its
    // shape is read. Its reshape is part of the conversion: an array whose
    // cells moved meanwhile is as unconvertible as any other.
    py::object a_arr;
    py::object one = py::int_(1), two = py::int_(2);
    if (auto err = with_asarray(a, [&](const py::object&, const Held& arr) {
            Held rows = arr;
            if (!host::ne(host::attr(arr.object(), "ndim"), one)) rows = arr.call_method("reshape", one, py::int_(-1));
            a_arr = rows.object();
        })) {
        refuse_from(c, "z model 'extraconstr' 'A' must be convertible to a numpy array.", *err);
    }
    if (host::ne(host::attr(a_arr, "ndim"), two)) {
        refuse(c, "z model 'extraconstr' 'A' must be a 1D or 2D array.");
    }
    auto [n_obs, m_effects] = unpack_pair(host::attr(z_arr, "shape"));
    py::object expected = host::add(n_obs, m_effects);
    py::object columns = axis_length(a_arr, 1);
    if (host::ne(columns, expected)) {
        refuse(c, host::format("z model 'extraconstr' 'A' must have {} columns (n={} + m={}) to match the "
                               "augmented latent field; got {}.",
                               expected, n_obs, m_effects, columns));
    }
    if (e.is_none()) return;

    // numpy's array of e, a single right-hand side counting as one.
    py::object e_arr;
    if (auto err = with_asarray(e, [&](const py::object& np, const Held& arr) {
            e_arr = numpy_call(np, "atleast_1d", arr).object();
        })) {
        refuse_from(c, "z model 'extraconstr' 'e' must be convertible to a numpy array.", *err);
    }
    py::object length = axis_length(e_arr, 0);
    py::object rows = axis_length(a_arr, 0);
    if (host::ne(length, rows)) {
        refuse(c, host::format("z model 'extraconstr' 'e' length ({}) must match number of rows in 'A' ({}).", length,
                               rows));
    }
}

}  // namespace

void rule_z(const Call& c, Entry& entry) {
    py::object z = dict_entry(entry.dict, "Z");
    if (z.is_none()) refuse(c, "z model requires 'Z' design matrix.");
    py::object z_arr = as_matrix(c, z, "z model 'Z' must be convertible to a numpy array.");
    py::object two = py::int_(2);
    if (host::ne(host::attr(z_arr, "ndim"), two)) {
        refuse(c, "z model 'Z' must be a 2D matrix (n_obs \xC3\x97 n_random_effects).");
    }

    py::object cmatrix = dict_entry(entry.dict, "Cmatrix");
    if (!cmatrix.is_none()) {
        py::object c_arr =
            as_matrix(c, cmatrix, "z model 'Cmatrix' must be convertible to a numpy array.");
        if (not_square(c_arr)) refuse(c, "z model 'Cmatrix' must be square (m \xC3\x97 m).");
        py::object columns = axis_length(z_arr, 1);  // asked before the Cmatrix's side
        if (host::ne(axis_length(c_arr, 0), columns)) {
            refuse(c, "z model 'Cmatrix' dimension must match number of columns in 'Z'.");
        }
    }

    py::object precision = dict_entry(entry.dict, "precision");
    if (!precision.is_none()) {
        double p = 0.0;
        if (auto err = host::catch_exception([&] { p = item_float(precision); })) {
            refuse_from(c, "z model 'precision' must be numeric.", *err);
        }
        if (!MathTests(c).isfinite(p) || p <= 0.0) {
            refuse(c, "z model 'precision' must be a positive, finite number.");
        }
    }

    check_extra_constraints(c, entry, z_arr);
}

}  // namespace latent
}  // namespace safety
