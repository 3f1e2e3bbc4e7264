// The gaussian family block: only `hyper`, a list or tuple of entries with
// the keys prior, param, initial, fixed and id; priors loggamma and pc.prec;
// the precision offset (id "precoffset") stays fixed with no prior and no
// parameters; a loggamma prior needs two positive, finite parameters. Read
// as the caller gave it: nothing is written back.
#include "reading/reading.hpp"
#include "hyper.hpp"

namespace safety {
namespace hyper {
namespace {

enum class Validate { family_block };

void validate_entry(const Call& c, py::handle entry) {
    if (!PyDict_Check(entry.ptr())) refuse(c, "entries within control['family']['hyper'] must be dicts.");
    py::object extra = extra_keys(entry, {"prior", "param", "initial", "fixed", "id"});
    if (PySet_GET_SIZE(extra.ptr()) > 0) {
        refuse(c, host::format("unsupported keys in gaussian hyper specification: {}.", host::join_sorted(extra)));
    }

    py::object prior = mapping_get(entry, "prior");
    py::object prior_norm = prior.is_none() ? py::object(py::none()) : py::object(host::normalized(prior));
    // The normalised prior is `text` by the host's ==, which its __eq__ answers.
    auto prior_is = [&](const char* text) { return host::eq(prior_norm, host::interned(text)); };
    const bool precoffset =
        host::eq(host::normalized(mapping_get(entry, "id", py::str(""))), host::interned("precoffset"));
    if (!prior.is_none() && !prior_is("loggamma") && !prior_is("pc.prec")) {
        // "none" is the precision offset's own prior, and only its own.
        if (!(precoffset && prior_is("none"))) {
            refuse(c, host::format("unsupported prior '{}' for gaussian; allowed: {}.", prior,
                                   py::str("loggamma, pc.prec")));
        }
    }

    if (precoffset) {
        if (!prior.is_none() && !prior_is("none")) {
            refuse(c, "gaussian 'precoffset' prior is read-only (must remain 'none').");
        }
        if (host::contains(entry, "param") && host::truthy(mapping_get(entry, "param"))) {
            refuse(c, "gaussian 'precoffset' does not accept custom 'param'.");
        }
        if (host::contains(entry, "fixed") && !host::truthy(mapping_get(entry, "fixed"))) {
            refuse(c, "gaussian 'precoffset' must stay 'fixed = True'.");
        }
    }

    if (!prior.is_none() && prior_is("loggamma")) {
        py::object param = mapping_get(entry, "param");
        Floats vals;
        if (!param.is_none()) vals = read_floats(c, "_as_float_list", py::str("param"), param);
        bool valid = vals.size() == 2;
        if (valid) {
            // The two values are the gate's own before the tests, which may
            // run code of the caller's (finding `math`, a replaced `math`).
            double pair[2];
            vals.read([&pair](const double* d, Py_ssize_t) {
                pair[0] = d[0];
                pair[1] = d[1];
            });
            const MathTests m(c);
            for (double v : pair) valid = valid && v > 0.0 && m.isfinite(v);
        }
        if (!valid) refuse(c, "loggamma prior requires two positive parameters (shape, rate).");
    }
}

py::object validate_gaussian_family_block(Call& c) {
    py::handle block = c.arg(Validate::family_block);  // exactly a dict
    py::object extra = extra_keys(block, {"hyper"});
    if (PySet_GET_SIZE(extra.ptr()) > 0) {
        refuse(c, host::format("unsupported keys in control['family'] for gaussian: {}.", host::join_sorted(extra)));
    }
    py::object hyper = mapping_get(block, "hyper", py::list());
    if (!host::truthy(hyper)) hyper = py::list();
    if (!PyList_Check(hyper.ptr()) && !PyTuple_Check(hyper.ptr())) {
        refuse(c, "control['family']['hyper'] must be a list of dicts.");
    }
    host::for_each(hyper, [&](py::handle entry) { validate_entry(c, entry); });
    return py::none();
}

py::object enforce_gaussian_hyperstructure(Call& c) {
    py::handle kwargs = c.arg(FamilyCheck::kwargs);
    py::list families = requested_families(c);
    if (!host::contains(families, "gaussian")) return py::none();
    py::object block = family_block(kwargs);
    if (block.is_none()) return py::none();
    // Through the module's function, so that its argument check applies.
    host::invoke(c.global("_validate_gaussian_family_block"), block);
    return py::none();
}

}  // namespace

void define_gaussian(py::module_& m) {
    host::define(m, family_check("enforce_gaussian_hyperstructure", enforce_gaussian_hyperstructure));

    host::define(m, host::Fn("_validate_gaussian_family_block")
                        .params({host::P(Validate::family_block, "family_block")
                                     .ann("Dict[str, Any]")
                                     .exact(&PyDict_Type)})
                        .returns("None")
                        .impl(validate_gaussian_family_block));
}

}  // namespace hyper
}  // namespace safety
