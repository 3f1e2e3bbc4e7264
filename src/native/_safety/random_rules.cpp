// Structural rules of the clinear, seasonal, ar and generic latent models.
// They only read: the entry keeps the user's own values, unconverted.
#include "reading/reading.hpp"
#include "random.hpp"

namespace safety {
namespace latent {
namespace {

using host::steal_or_throw;

// An integer setting of a model: required, a whole number, within bounds.
struct IntSetting {
    const char* key;
    const char* missing;       // the key is absent or None
    const char* not_integer;   // no whole number (the failed conversion as cause, if any)
    long min;
    bool has_max;
    long max;
    const char* out_of_range;  // "{}" is the converted number
};

constexpr IntSetting kSeasonLength = {
    "season.length",
    "seasonal model requires 'season.length' parameter (the periodicity m of the seasonal "
    "component).",
    "seasonal 'season.length' must be a positive integer.",
    2, false, 0,
    "seasonal 'season.length' must be at least 2.",
};

constexpr IntSetting kArOrder = {
    "order",
    "ar model requires 'order' parameter (the autoregressive order p, must be 1-10).",
    "ar 'order' must be a positive integer (1-10).",
    1, true, 10,
    "ar 'order' must be between 1 and 10 (inclusive); got {}.",
};

void check_int_setting(const Call& c, const Entry& entry, const IntSetting& s) {
    py::object value = dict_entry(entry.dict, s.key);
    if (value.is_none()) refuse(c, s.missing);
    py::object number;
    if (auto err = host::catch_error({PyExc_TypeError, PyExc_ValueError}, [&] { number = host::to_int(value); })) {
        refuse_from(c, s.not_integer, *err);
    }
    // int() truncates: 2.5 would be taken as 2. A value with a fractional
    // part is refused (text converts only when it spells a whole number).
    if (has_fraction(value, number)) refuse(c, s.not_integer);
    py::object low = py::int_(s.min);
    bool out = host::lt(number, low);
    if (!out && s.has_max) out = host::lt(py::int_(s.max), number);
    if (out) refuse(c, host::format(s.out_of_range, number));
}

}  // namespace

void rule_seasonal(const Call& c, Entry& entry) { check_int_setting(c, entry, kSeasonLength); }

void rule_ar(const Call& c, Entry& entry) { check_int_setting(c, entry, kArOrder); }

void rule_clinear(const Call& c, Entry& entry) {
    py::object rng = dict_entry(entry.dict, "range");
    if (rng.is_none()) return;
    bool pair = PyList_Check(rng.ptr()) || PyTuple_Check(rng.ptr());
    if (pair) pair = host::length(rng) == 2;
    if (!pair) refuse(c, "clinear 'range' must be a two-value sequence (low, high).");
    py::object ends[2] = {host::getitem(rng, py::int_(0)), host::getitem(rng, py::int_(1))};
    double low = 0.0, high = 0.0;
    double* slots[2] = {&low, &high};
    for (int i = 0; i < 2; ++i) {
        if (auto err = host::catch_exception([&] { *slots[i] = item_float(ends[i]); })) {
            refuse_from(c, "clinear 'range' entries must be numeric.", *err);
        }
    }
    MathTests math(c);
    if (math.isnan(low) || math.isnan(high) || !(low < high)) {
        refuse(c, "clinear 'range' requires low < high (NaN not allowed).");
    }
    const bool low_inf = math.isinf(low) && low < 0;
    const bool high_finite = math.isfinite(high);
    if (low_inf && high_finite) {
        refuse(c, "clinear 'range' with (-Inf, high) where high is finite is not supported by "
                  "R-VESK. Use (low, Inf), (low, high) both finite, or (-Inf, Inf).");
    }
}

void rule_generic(const Call& c, Entry& entry) {
    py::object cmatrix = dict_entry(entry.dict, "Cmatrix");
    if (cmatrix.is_none()) refuse(c, "generic/generic0/1/2 models require 'Cmatrix'.");
    const char* not_square_text = "generic* model 'Cmatrix' must be a square matrix.";
    auto dense = [&] {
        if (not_square(asarray(host::import("numpy"), cmatrix).object())) refuse(c, not_square_text);
    };
    auto missing = host::catch_error(PyExc_ImportError, [&] {
        py::object sparse = host::import("scipy.sparse");
        if (host::truthy(host::invoke_method(sparse, "issparse", cmatrix))) {
            py::object shape = host::attr(cmatrix, "shape");
            if (host::length(shape) != 2 || unequal_sides(shape)) refuse(c, not_square_text);
        } else {
            dense();
        }
    });
    if (missing) {
        // Without scipy (or numpy) the dense test runs once more on its own;
        // a missing numpy then reaches the caller as its import error.
        dense();
    }
}

}  // namespace latent
}  // namespace safety
