// Prior rules of the likelihood hyperparameters. gamma, logistic,
// loglogistic and beta entries must all name the prior loggamma or pc.prec;
// skew-normal and Student-t entries follow per-hyperparameter rules (the
// precision as above, the skewness pc.sn, the degrees of freedom pc.dof),
// and an entry fixed without a prior passes there.
#include "hyper.hpp"

#include <vector>

namespace safety {
namespace hyper {
namespace {

struct Required {
    const char* check;
    std::vector<const char*> triggers;
    std::vector<const char*> names;  // allowed_names; empty: not passed
    const char* missing;
    const char* unsupported;
};

const std::vector<Required> kRequired = {
        {"enforce_gamma_hyperstructure",
         {"gamma", "gammasurv"},
         {"prec"},
         "gamma/gammasurv hyperparameters require explicit 'prior'.",
         "gamma/gammasurv hyperparameters currently support only 'loggamma' or 'pc.prec' prior."},
        {"enforce_logistic_hyperstructure",
         {"logistic"},
         {"prec"},
         "logistic hyperparameters require explicit 'prior'.",
         "logistic hyperparameters currently support only 'loggamma' or 'pc.prec' prior."},
        {"enforce_loglogistic_hyperstructure",
         {"loglogistic", "loglogisticsurv"},
         {"alpha"},
         "loglogistic hyperparameters require explicit 'prior'.",
         "loglogistic hyperparameters currently support only 'loggamma' or 'pc.prec' prior."},
        {"enforce_beta_hyperstructure",
         {"beta"},
         {},
         "beta hyperparameters require explicit 'prior'.",
         "beta hyperparameters currently support only 'loggamma' or 'pc.prec' prior."},
};

// One hyperparameter of the skew-normal or Student-t likelihood.
struct Rule {
    std::vector<const char*> priors;  // admitted normalised priors
    const char* message;
};

struct PerName {
    const char* check;
    const char* family;
    const char* names[2];   // the family's hyperparameter names, precision first
    const char* special;    // the one name with its own rule
    Rule special_rule;
    Rule other_rule;        // every other entry
    const char* missing;
};

const PerName kSn{
    "enforce_sn_hyperstructure",
    "sn",
    {"prec", "skew"},
    "skew",
    {{"pc.sn"}, "skew parameter for skew-normal supports only 'pc.sn' prior."},
    {{"loggamma", "pc.prec"},
     "precision parameter for skew-normal supports only 'loggamma' or 'pc.prec' prior."},
    "skew-normal hyperparameters require explicit 'prior'.",
};

const PerName kT{
    "enforce_t_hyperstructure",
    "t",
    {"prec", "dof"},
    "prec",
    {{"loggamma", "pc.prec"},
     "precision parameter for student-t supports only 'loggamma' or 'pc.prec' prior."},
    {{"pc.dof", "pcdof"}, "degrees-of-freedom parameter for student-t supports only 'pc.dof' prior."},
    "student-t hyperparameters require explicit 'prior'.",
};

py::list text_list(const std::vector<const char*>& texts) {
    py::list out;
    for (const char* t : texts) out.append(py::str(t));
    return out;
}

bool admitted(py::handle prior, const std::vector<const char*>& priors) {
    py::str norm = host::normalized(prior);  // only compared, never written back
    for (const char* p : priors) {
        if (host::eq(norm, host::interned(p))) return true;
    }
    return false;
}

// The entries of the call's family block, normalised (and written back) by
// the module's `_normalize_hyper_entries`; None when the check has nothing
// to read.
py::object entries_of(const Call& c, py::handle kwargs, const std::vector<const char*>& names) {
    py::object block = family_block(kwargs);
    if (block.is_none()) return block;
    py::object normalize = c.global("_normalize_hyper_entries");
    if (names.empty()) return normalize(block);
    return normalize(block, py::arg("allowed_names") = text_list(names));
}

py::object required_prior(const Required& r, Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list families = requested_families(c);
    bool triggered = false;
    for (const char* t : r.triggers) triggered = triggered || host::contains(families, t);
    if (!triggered) return py::none();

    py::object entries = entries_of(c, kwargs, r.names);
    if (entries.is_none()) return py::none();
    host::for_each(entries, [&](py::handle item) {
        py::object entry = unpack_pair(item).second;
        py::object prior = mapping_get(entry, "prior");
        if (prior.is_none()) refuse(c, r.missing);
        if (!admitted(prior, {"loggamma", "pc.prec"})) refuse(c, r.unsupported);
    });
    return py::none();
}

py::object per_name_prior(const PerName& f, Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list families = requested_families(c);
    if (!host::contains(families, f.family)) return py::none();

    py::object entries = entries_of(c, kwargs, {f.names[0], f.names[1]});
    if (entries.is_none()) return py::none();
    Py_ssize_t position = 0;
    host::for_each(entries, [&](py::handle item) {
        auto [name, entry] = unpack_pair(item);
        // An unnamed entry (list form, or a single entry once written back as
        // a list) is the hyperparameter of its position: precision first.
        if (name.is_none() && position < 2) name = py::str(f.names[position]);
        ++position;

        py::object fixed = mapping_get(entry, "fixed");
        bool is_fixed = false;
        if (!fixed.is_none()) is_fixed = host::truthy(host::invoke(c.global("_is_truthy"), fixed));
        py::object prior = mapping_get(entry, "prior");
        if (prior.is_none()) {
            if (is_fixed) return;
            refuse(c, f.missing);
        }
        const Rule& rule = host::eq(name, host::interned(f.special)) ? f.special_rule : f.other_rule;
        if (!admitted(prior, rule.priors)) refuse(c, rule.message);
    });
    return py::none();
}

}  // namespace

void define_priors(py::module_& m) {
    for (const Required& r : kRequired) {
        const Required* rp = &r;
        host::define(m, family_check(r.check, [rp](Call& c) { return required_prior(*rp, c); }));
    }
    for (const PerName* f : {&kSn, &kT}) {
        host::define(m, family_check(f->check, [f](Call& c) { return per_name_prior(*f, c); }));
    }
}

}  // namespace hyper
}  // namespace safety
