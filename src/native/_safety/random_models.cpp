// The admitted latent models as one table (entry keys, number of hyper
// entries, semantic hyper names, structural rule), and the first per-entry
// stage: the model name, the admitted keys and the entry's id.
#include "random.hpp"

#include <cstring>
#include <vector>

namespace safety {
namespace latent {
namespace {

using host::steal_or_throw;

// Admitted entry keys, in ascending text order.
constexpr const char* kIidKeys[] = {"constr", "diagonal", "fixed", "hyper",
                                    "id",     "initial",  "model", "n"};
constexpr const char* kIidkdKeys[] = {"constr", "diagonal", "hyper", "id", "model", "n", "order"};
constexpr const char* kRwKeys[] = {"constr", "cyclic", "diagonal",    "hyper", "id",
                                   "model",  "n",      "scale.model", "values"};
constexpr const char* kLinearKeys[] = {"covariate", "diagonal", "id",
                                       "mean.linear", "model",  "prec.linear"};
constexpr const char* kClinearKeys[] = {"covariate", "diagonal", "hyper", "id", "model", "range"};
constexpr const char* kZKeys[] = {"Cmatrix", "Z",     "constr", "diagonal", "extraconstr",
                                  "hyper",   "id",    "model",  "precision"};
constexpr const char* kGenericKeys[] = {"Cmatrix", "constr", "diagonal", "extraconstr",
                                        "hyper",   "id",     "model",    "n"};
constexpr const char* kSeasonalKeys[] = {"constr", "diagonal", "extraconstr", "hyper",
                                         "id",     "model",    "n",           "scale.model",
                                         "season.length", "values"};
constexpr const char* kAr1Keys[] = {"constr", "cyclic", "diagonal", "extraconstr",
                                    "hyper",  "id",     "model",    "values"};
constexpr const char* kArKeys[] = {"constr", "diagonal", "extraconstr", "hyper",
                                   "id",     "model",    "order",       "values"};
constexpr const char* kBesagKeys[] = {
    "adjust.for.con.comp", "compute", "constr", "control.group", "diagonal", "graph",
    "group", "hyper", "id", "model", "n", "ngroup", "nrep", "rankdef", "replicate",
    "scale.model", "values", "vb.correct"};
constexpr const char* kBym2Keys[] = {
    "compute", "constr", "control.group", "diagonal", "extraconstr", "graph", "group",
    "hyper", "id", "model", "n", "ngroup", "nrep", "rankdef", "replicate", "scale.model",
    "values", "vb.correct"};

// Semantic hyper names with their positions, in the order messages list them.
constexpr HyperName kPrecNames[] = {{"prec", 1}, {"precision", 1}};
constexpr HyperName kClinearNames[] = {{"beta", 1}, {"b", 1}};
constexpr HyperName kGeneric1Names[] = {{"prec", 1}, {"precision", 1}, {"beta", 2}, {"b", 2}};
constexpr HyperName kGeneric2Names[] = {{"prec", 1}, {"precision", 1}, {"prec.random", 2}};
constexpr HyperName kAr1Names[] = {{"prec", 1}, {"precision", 1}, {"rho", 2}, {"mean", 3}};
constexpr HyperName kArNames[] = {
    {"prec", 1},   {"precision", 1}, {"pacf1", 2}, {"pacf2", 3}, {"pacf3", 4},  {"pacf4", 5},
    {"pacf5", 6},  {"pacf6", 7},     {"pacf7", 8}, {"pacf8", 9}, {"pacf9", 10}, {"pacf10", 11}};
constexpr HyperName kBym2Names[] = {{"prec", 1}, {"precision", 1}, {"phi", 2}};
constexpr Span<HyperName> kNoNames = {nullptr, 0};

// A model without a fixed number of hyper entries admits 1 to 299 of them.
constexpr int kOpenMax = 299;

// linear takes no hyperparameters: its keys exclude `hyper`, so its count
// and names are never read.
constexpr LatentModel kModels[] = {
    {"iid", span(kIidKeys), 1, 1, span(kPrecNames), nullptr},
    {"linear", span(kLinearKeys), 0, 0, kNoNames, nullptr},
    {"clinear", span(kClinearKeys), 1, 1, span(kClinearNames), rule_clinear},
    {"z", span(kZKeys), 1, 1, span(kPrecNames), rule_z},
    {"generic0", span(kGenericKeys), 1, 1, span(kPrecNames), rule_generic},
    {"generic1", span(kGenericKeys), 2, 2, span(kGeneric1Names), rule_generic},
    {"generic2", span(kGenericKeys), 2, 2, span(kGeneric2Names), rule_generic},
    {"iidkd", span(kIidkdKeys), 1, kOpenMax, kNoNames, nullptr},
    {"rw1", span(kRwKeys), 1, 1, span(kPrecNames), nullptr},
    {"rw2", span(kRwKeys), 1, 1, span(kPrecNames), nullptr},
    {"seasonal", span(kSeasonalKeys), 1, 1, span(kPrecNames), rule_seasonal},
    {"ar1", span(kAr1Keys), 1, 3, span(kAr1Names), nullptr},
    {"ar", span(kArKeys), 1, 11, span(kArNames), rule_ar},
    {"besag", span(kBesagKeys), 1, 1, span(kPrecNames), nullptr},
    {"bym2", span(kBym2Keys), 1, 2, span(kBym2Names), nullptr},
};

const LatentModel* find_model(py::handle name) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) {
        // Text that cannot be encoded (a lone surrogate) names no model.
        PyErr_Clear();
        return nullptr;
    }
    for (const LatentModel& m : kModels) {
        if (std::strlen(m.name) == static_cast<size_t>(size) && std::memcmp(m.name, text, size) == 0) {
            return &m;
        }
    }
    return nullptr;
}

std::string model_listing() {
    std::vector<const char*> names;
    for (const LatentModel& m : kModels) names.push_back(m.name);
    return sorted_listing({names.data(), names.size()});
}

}  // namespace

void check_model_keys_id(const Call& c, Entry& entry) {
    // The user's own text stays in the entry; the rules go by its normalised form.
    py::object model = dict_find(entry.dict, "model");
    if (!model) model = py::str("");
    py::str name = host::normalized(model);
    entry.model_name = host::str_of(name);
    entry.model = find_model(entry.model_name);
    if (!entry.model) {
        refuse(c, "random effects currently support only model in " +
                            model_listing() + ".");
    }

    py::object keys = steal_or_throw(PyDict_Keys(entry.dict.ptr()));
    py::list unknown = keys_outside(keys, entry.model->keys);
    if (PyList_GET_SIZE(unknown.ptr()) > 0) {
        refuse(c, host::format("unknown key(s) {} for '{}' random effect. Allowed keys: {}.",
                               host::join_sorted(unknown), entry.model_name,
                               host::str(sorted_listing(entry.model->keys))));
    }

    // A true id names the effect; linear and clinear may name it by their
    // covariate instead (only they admit that key).
    py::object id = dict_find(entry.dict, "id");
    py::object ident = (id && host::truthy(id)) ? id : dict_entry(entry.dict, "covariate");
    if (ident.is_none()) {
        refuse(c, "random effects must include an 'id' (or 'covariate' for linear/clinear "
                  "models).");
    }
    if (!id) host::setitem(entry.dict, "id", ident);
}

}  // namespace latent
}  // namespace safety
