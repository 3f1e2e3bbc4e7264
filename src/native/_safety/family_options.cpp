// The family block `control['family']`: which option keys the requested
// likelihoods admit, the `variant` value, where `hyper` may stand and what it
// may be, the beta censoring threshold, and every family's link allow-list.
//
// The rules are tables read by one code path: a family flag per row of
// kFlags, admission and placement as masks of flags, and one row per family
// link list. The block is read through its own get/in/[] so a dict subclass
// answers for itself; nothing is written. Sets handed to the host are built
// afresh on every call from the C tables below.
#include "hyper.hpp"
#include "reading/reading.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace safety {
namespace {

using host::steal_or_throw;

// ------------------------------------------------------------------ flags

enum Flag : unsigned {
    kBinomial,         // binomial or xbinomial
    kNbinomial,
    kNbinomial2,
    kBetabinomial,
    kBeta,
    kLogistic,
    kLoglogistic,      // loglogistic or loglogisticsurv
    kLoglogisticOnly,  // loglogistic alone (its link list differs in name only)
    kLoglogisticsurv,
    kWeibull,
    kWeibullsurv,
    kExponential,
    kExponentialsurv,
    kLognormal,
    kLognormalsurv,
    kSn,
    kT,
    kGaussian,
    kPoisson,
    kGamma,
    kGammasurv,
    kFlagCount,
};

using Mask = std::uint32_t;
static_assert(kFlagCount <= 32, "flags must fit a mask");

constexpr Mask bit(Flag f) { return Mask(1) << f; }
template <class... F>
constexpr Mask bits(F... f) { return (bit(f) | ...); }

struct FlagRow {
    Flag flag;
    const char* names[2];  // the second may be absent
};

// In the order the flags are computed; a user's __eq__ sees this order.
constexpr FlagRow kFlags[] = {
    {kBinomial, {"binomial", "xbinomial"}},
    {kNbinomial, {"nbinomial"}},
    {kNbinomial2, {"nbinomial2"}},
    {kBetabinomial, {"betabinomial"}},
    {kBeta, {"beta"}},
    {kLogistic, {"logistic"}},
    {kLoglogistic, {"loglogistic", "loglogisticsurv"}},
    {kLoglogisticOnly, {"loglogistic"}},
    {kLoglogisticsurv, {"loglogisticsurv"}},
    {kWeibull, {"weibull"}},
    {kWeibullsurv, {"weibullsurv"}},
    {kExponential, {"exponential"}},
    {kExponentialsurv, {"exponentialsurv"}},
    {kLognormal, {"lognormal"}},
    {kLognormalsurv, {"lognormalsurv"}},
    {kSn, {"sn"}},
    {kT, {"t"}},
    {kGaussian, {"gaussian"}},
    {kPoisson, {"poisson"}},
    {kGamma, {"gamma"}},
    {kGammasurv, {"gammasurv"}},
};

// ------------------------------------------------------------ admission

constexpr Mask kAnyFamily = (Mask(1) << kFlagCount) - 1;

struct KeyRule {
    const char* key;
    Mask families;  // admitted when any of these is requested
};

constexpr KeyRule kAdmission[] = {
    {"variant", bits(kBinomial, kBetabinomial, kNbinomial, kNbinomial2, kLoglogistic, kWeibull,
                     kWeibullsurv)},
    {"hyper", bits(kNbinomial, kNbinomial2, kBetabinomial, kBeta, kLogistic, kWeibull,
                   kWeibullsurv, kLognormal, kLognormalsurv, kLoglogistic, kSn, kT, kGaussian,
                   kGamma, kGammasurv, kExponentialsurv)},
    {"beta.censor.value", bits(kBeta)},
    {"link", kAnyFamily},
    {"control.link", bits(kGamma, kGammasurv, kWeibull, kWeibullsurv, kNbinomial)},
};

// Where a `hyper` value may stand: every family admitting the key except
// nbinomial2, which is admitted the key but has no hyperparameters to set.
constexpr Mask kHyperPlacement = bits(kNbinomial, kBetabinomial, kBeta, kLogistic, kLognormal,
                                      kLognormalsurv, kWeibull, kWeibullsurv, kLoglogistic, kSn,
                                      kT, kGaussian, kGamma, kGammasurv, kExponentialsurv);

// ------------------------------------------------------------ link lists

constexpr int kMaxLinks = 18;

struct LinkRow {
    Flag flag;
    const char* family;            // as the message names it
    const char* links[kMaxLinks];  // unused slots are null
};

// In the order the lists are tested: with several families requested, the
// first list here that lacks the link is the one reported.
constexpr LinkRow kLinks[] = {
    {kBeta, "beta",
     {"cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit"}},
    {kExponential, "exponential", {"default", "log"}},
    {kExponentialsurv, "exponentialsurv", {"default", "log", "neglog"}},
    {kLognormal, "lognormal", {"default", "identity"}},
    {kLognormalsurv, "lognormalsurv", {"default", "identity"}},
    {kLogistic, "logistic", {"default", "identity"}},
    {kSn, "sn", {"default", "identity"}},
    {kLoglogisticOnly, "loglogistic", {"default", "log", "neglog"}},
    {kLoglogisticsurv, "loglogisticsurv", {"default", "log", "neglog"}},
    {kWeibull, "weibull", {"default", "log", "neglog", "quantile"}},
    {kWeibullsurv, "weibullsurv", {"default", "log", "neglog", "quantile"}},
    {kT, "t", {"default", "identity"}},
    {kGaussian, "gaussian",
     {"cauchit", "default", "identity", "log", "loga", "logit", "logoffset"}},
    {kPoisson, "poisson", {"default", "log", "logoffset", "quantile"}},
    {kBinomial, "binomial",
     {"cauchit", "ccloglog", "cgevit", "cloglog", "default", "gevit", "log", "loga", "logit",
      "logitoffset", "loglog", "powerlogit", "pquantile", "probit", "quantile", "robit", "sn",
      "sslogit"}},
    {kGamma, "gamma", {"default", "log", "quantile"}},
    {kNbinomial, "nbinomial", {"default", "log", "logoffset", "quantile"}},
    {kBetabinomial, "betabinomial",
     {"cauchit", "ccloglog", "cloglog", "default", "loga", "logit", "loglog", "probit", "robit",
      "sn"}},
    {kGammasurv, "gammasurv", {"default", "log", "neglog", "quantile"}},
};

// ------------------------------------------------------------ messages

constexpr const char* kBlockNotDict =
    "control['family'] must be a dict when specifying family options.";
constexpr const char* kVariantNotInteger = "control['family']['variant'] must be an integer (0 or 1).";
constexpr const char* kHyperPlacementText =
    "control['family']['hyper'] is only allowed for "
    "gaussian/gamma/gammasurv/exponentialsurv/nbinomial/betabinomial/beta/logistic/lognormal/"
    "lognormalsurv/weibull/weibullsurv/loglogistic/loglogisticsurv/sn/t.";
constexpr const char* kHyperContainer = "control['family']['hyper'] must be a dict or list of dicts.";
constexpr const char* kCensorNotNumber = "control['family']['beta.censor.value'] must be a number.";

// ------------------------------------------------------------ helpers

// The flags of the requested names: for each row, a scan of the names that
// stops at the first one equal to a name of the row.
Mask family_flags(py::handle names) {
    Mask flags = 0;
    for (const FlagRow& row : kFlags) {
        if (any_named(names, row.names)) flags |= bit(row.flag);
    }
    return flags;
}

// A new set of the non-null texts among the first n.
py::object text_set(const char* const* texts, size_t n) {
    py::object set = steal_or_throw(PySet_New(nullptr));
    for (size_t i = 0; i < n && texts[i]; ++i) {
        if (PySet_Add(set.ptr(), host::interned(texts[i])) < 0) host::throw_current();
    }
    return set;
}

// ------------------------------------------------------------ the rules

void check_admitted_keys(const Call& c, py::handle block, Mask flags) {
    py::object allowed = steal_or_throw(PySet_New(nullptr));
    for (const KeyRule& rule : kAdmission) {
        if ((rule.families & flags) && PySet_Add(allowed.ptr(), host::interned(rule.key)) < 0) {
            host::throw_current();
        }
    }

    // set(block.keys()) - allowed: a key counts by its presence, whatever it holds.
    py::object key_source = PyDict_CheckExact(block.ptr())
        ? py::reinterpret_borrow<py::object>(block)
        : host::invoke_method(block, "keys");
    py::object present = host::set_of(key_source);
    py::object extra = host::sub(present, allowed);
    if (PySet_GET_SIZE(extra.ptr()) > 0) {
        // The second part names the offending keys. Keys that are not texts
        // cannot be sorted or joined: the host's TypeError then stands.
        py::str admitted = host::join_sorted(allowed);
        py::str offending = host::join_sorted(extra);
        refuse(c, host::format("control['family'] only accepts {} for these likelihoods: {}.", admitted, offending));
    }
}

// int() of the block's `variant`. int() truncates a fractional number
// toward zero, so 1.9 would pass as 1 while the call goes on holding 1.9:
// a value with a fractional part is refused.
py::object variant_integer(const Call& c, py::handle block) {
    py::object value;
    py::object as_int;
    if (auto err = host::catch_exception([&] {
            value = host::getitem(block, "variant");
            as_int = host::to_int(value);
        })) {
        refuse_from(c, kVariantNotInteger, *err);
    }
    if (has_fraction(value, as_int)) refuse(c, kVariantNotInteger);
    return as_int;
}

void check_variant(const Call& c, py::handle block, Mask flags) {
    py::object value = variant_integer(c, block);

    // nbinomial2 admits only the default, even beside nbinomial.
    std::vector<long> allowed = {0, 1};
    if (flags & bit(kNbinomial)) allowed.push_back(2);
    if (flags & bit(kNbinomial2)) allowed = {0};

    const host::Int64 v = host::as_int64(value);
    for (long a : allowed) {
        if (v.fits() && v.value == a) return;
    }
    py::list shown;
    for (long a : allowed) shown.append(a);
    refuse(c, host::format("control['family']['variant'] must be one of {} for the requested family.",
                           host::repr(shown)));
}

void check_hyper(const Call& c, py::handle block, Mask flags) {
    py::object hyper = mapping_get(block, "hyper");
    if (hyper.is_none()) return;
    if (!(flags & kHyperPlacement)) refuse(c, kHyperPlacementText);
    if (!PyDict_Check(hyper.ptr()) && !PyList_Check(hyper.ptr())) {
        refuse(c, kHyperContainer);
    }
}

void check_censor_value(const Call& c, py::handle block) {
    py::object value = mapping_get(block, "beta.censor.value");
    if (value.is_none()) return;
    py::object as_float;
    if (auto err = host::catch_error({PyExc_TypeError, PyExc_ValueError}, [&] { as_float = item_float_object(value); })) {
        refuse_from(c, kCensorNotNumber, *err);
    }
    const double f = host::as_double(as_float);  // an exact float: float() makes one
    // Written as the range it is, so that NaN, which no comparison holds
    // for, falls outside it.
    if (!(f >= 0.0 && f < 0.5)) {
        refuse(c, host::concat({py::str("control['family']['beta.censor.value'] must be in [0, 0.5); got "),
                                host::str_of(as_float), py::str(".")}));
    }
}

// Every triggered list must hold the link; each list fetches and normalises
// it afresh, as the block may answer differently each time it is asked.
void check_links(const Call& c, py::handle block, Mask flags) {
    for (const LinkRow& row : kLinks) {
        if (!(flags & bit(row.flag))) continue;
        if (!host::contains(block, "link")) continue;
        py::object link_val = mapping_get(block, "link");
        if (link_val.is_none()) continue;
        py::object link_norm = host::invoke(c.global("_normalize_link_value"), link_val);
        py::object allowed = text_set(row.links, kMaxLinks);
        if (link_norm.is_none()) continue;
        if (host::contains(allowed, link_norm)) continue;

        py::list names = host::sorted_list(allowed);
        py::str shown = host::str_of(link_val);
        refuse(c, host::concat({host::str("control['family']['link'] for " + std::string(row.family) +
                                          " must be one of "),
                                host::repr(names), py::str("; got '"), shown, py::str("'.")}));
    }
}

py::object enforce_binomial_family_variant(Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);  // exactly a dict (tested on entry)
    py::list names = requested_families(c);
    const Mask flags = family_flags(names);
    if (!flags) return py::none();

    py::object block = hyper::family_entry(kwargs);
    if (block.is_none()) return py::none();
    if (!PyDict_Check(block.ptr())) refuse(c, kBlockNotDict);

    check_admitted_keys(c, block, flags);
    if (host::contains(block, "variant")) check_variant(c, block, flags);
    check_hyper(c, block, flags);
    if ((flags & bit(kBeta)) && host::contains(block, "beta.censor.value")) check_censor_value(c, block);
    check_links(c, block, flags);
    return py::none();
}

}  // namespace

void define_family_options(py::module_& m) {
    host::define(m, family_check("enforce_binomial_family_variant", enforce_binomial_family_variant));
}

}  // namespace safety
