// offset and weights, for every family: all values finite, weights also
// strictly positive. numpy's float view first; when numpy is missing or
// cannot convert the value, float() of each item decides.
#include "values.hpp"

namespace safety {
namespace values {
namespace {

struct ValueRule {
    const char* check;
    const char* key;
    const char* doc;
    const char* prefix;      // followed directly by the listing
    const char* unreadable;
    bool positive;           // values <= 0 are invalid too
};

const ValueRule kOffset{
    "enforce_offset_values",
    "offset",
    "Validate that offset values are finite (no NaN/Inf).\n"
    "\n"
    "    The offset is added to the linear predictor and must be a numeric\n"
    "    vector with finite values. This applies to all likelihood families.\n"
    "    ",
    "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up to 5): ",
    "could not interpret 'offset' as numeric values.",
    false,
};

const ValueRule kWeights{
    "enforce_weights_values",
    "weights",
    "Validate that weights values are strictly positive and finite.\n"
    "\n"
    "    Weights multiply the log-likelihood contribution of each observation.\n"
    "    They must be strictly positive (> 0) and finite.\n"
    "    ",
    "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): ",
    "could not interpret 'weights' as numeric values.",
    true,
};

py::object check_values(const ValueRule& r, Call& c) {
    py::handle kwargs = c.arg(KwargsOnly::kwargs);
    py::object value = dict_entry(kwargs, r.key);
    if (value.is_none()) return py::none();
    const bool positive = r.positive;
    auto invalid = [positive](double v, Py_ssize_t) { return (!is_finite(v)) | (positive & (v <= 0.0)); };

    std::vector<double> bad = value_offenders(
        c, [&value] { return Held::as_is(value); }, r.unreadable, invalid,
        [positive](const MathTests& m, double v) { return !m.isfinite(v) || (positive && v <= 0.0); });
    if (!bad.empty()) refuse(c, host::concat({py::str(r.prefix), list_text(bad)}));
    return py::none();
}

}  // namespace

void define_offset(py::module_& m) {
    for (const ValueRule* r : {&kOffset, &kWeights}) {
        host::define(m, plain_check(r->check, [r](Call& c) { return check_values(*r, c); }).doc(r->doc));
    }
}

}  // namespace values
}  // namespace safety
