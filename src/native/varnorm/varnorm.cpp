// quorval.varnorm: scaling of (intrinsic) precision matrices so that, in each
// connected component of the graph of Q, the geometric mean of the marginal
// variances is 1.
//
// The per-component work runs natively on the arrays: the component search,
// block extraction and write-back, the constraint rows that touch the
// component, the jittered block, the variance diagonal and the scaling. The
// linear algebra (SVD inside _nullspace, the projection products, Cholesky or
// inverse) is numpy's and scipy's. The helpers, np, la, math and HAVE_SCIPY
// are looked up in the module namespace at every call.
#include "linalg/blocks.hpp"
#include "linalg/module_functions.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace varnorm {
namespace {

namespace py = pybind11;
using host::Call;
using host::P;
using linalg::Array;
using linalg::ArrayView;

// The parameters of varnorm_internal and varnorm, in declaration order.
enum class Scaling { Q, constr, eps };

const char* const kInternalDoc =
    "Scale a precision matrix per connected component; counterpart of R-VESK's varnorm.internal.\n"
    "\n"
    "Returns a dict with \"Q\", the scaled matrix as a dense float64 array, and \"var\", the\n"
    "marginal variance of every node after scaling. In each connected component of the graph\n"
    "of Q (its off-diagonal non-zeros), the marginal variances are taken on the subspace that\n"
    "the rows of constr[\"A\"] restricted to the component leave free, with eps times the\n"
    "largest diagonal entry added as jitter, and the component's block is scaled so that\n"
    "the geometric mean of these variances is 1. A node without neighbours gets precision 1\n"
    "and variance 1. constr[\"e\"] is not read; Q is not changed.";

const char* const kVarnormDoc =
    "Scale a precision matrix per connected component; counterpart of R-VESK's varnorm.\n"
    "\n"
    "Returns the scaled Q as a dense float64 array: the \"Q\" entry of varnorm_internal,\n"
    "which makes the geometric mean of the marginal variances 1 in each connected component.";

// The constraint matrix of a call, read and converted once, at the first
// component that consults it.
class Constraints {
public:
    explicit Constraints(py::handle constr) : constr_(py::reinterpret_borrow<py::object>(constr)) {}

    // The rows of A that touch the component (non-zero sum of absolute values
    // over its columns), restricted to those columns: r x k.
    py::object rows_for(py::handle np, py::handle comp, const std::vector<int64_t>& raw, Py_ssize_t k) {
        load(np);
        if (A_.is_none()) return linalg::empty(np, 0, k).obj();
        // A view taken at each component: code run since the last one (the
        // caller's A is theirs to change) may have resized the array.
        if (const std::optional<ArrayView> view = native_ ? ArrayView::of(native_, 2) : std::nullopt) {
            const ArrayView& a = *view;
            std::vector<Py_ssize_t> cols = linalg::in_range(raw, a.cols(), 1);
            std::vector<unsigned char> touched(size_t(a.rows()), 0);
            const bool clean = linalg::fp_clean(
                [&] {
                    for (Py_ssize_t i = 0; i < a.rows(); ++i) {
                        const double* row = a.data() + i * a.cols();
                        auto magnitude = [row, &cols](Py_ssize_t j) { return std::fabs(row[cols[j]]); };
                        touched[i] = std::isgreater(linalg::pairwise_sum(magnitude, 0, k), 0.0);
                    }
                },
                size_t(a.rows()) * size_t(k));
            if (clean) {
                // The kept rows are copied out before np.empty runs, so that
                // nothing is read from A after it.
                std::vector<double> kept;
                Py_ssize_t r = 0;
                for (Py_ssize_t i = 0; i < a.rows(); ++i) {
                    if (!touched[i]) continue;
                    ++r;
                    const double* row = a.data() + i * a.cols();
                    for (Py_ssize_t j = 0; j < k; ++j) kept.push_back(row[cols[j]]);
                }
                Array out = linalg::empty(np, r, k);
                std::copy(kept.begin(), kept.end(), out.data());
                return out.obj();
            }
        }
        // numpy's own selection: other shapes, or sums that numpy would warn about.
        py::object all = host::steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
        py::tuple key = py::make_tuple(all, comp);
        py::object Ac = host::getitem(A_, key);
        py::object sums = host::invoke_method(host::invoke_method(np, "abs", Ac), "sum", py::arg("axis") = 1);
        py::int_ zero(0);
        py::object positive = host::compare(sums, zero, Py_GT);
        py::object keep = host::getitem(host::invoke_method(np, "where", positive), zero);
        if (host::length(keep) == 0) return linalg::empty(np, 0, k).obj();
        return host::getitem(Ac, keep);
    }

private:
    void load(py::handle np) {
        if (loaded_) return;
        loaded_ = true;
        A_ = py::none();
        py::object given = linalg::constraint_matrix(constr_);
        if (given.is_none()) return;
        A_ = host::invoke_method(np, "asarray", given, py::arg("dtype") = host::float_type());
        // A 2-D array in another layout is copied once into C order for all
        // components; other shapes go through numpy's own indexing.
        if (ArrayView::of(A_, 2)) {
            native_ = A_;
        } else {
            py::object copy = host::invoke_method(np, "ascontiguousarray", A_);
            if (ArrayView::of(copy, 2)) native_ = copy;
        }
    }

    py::object constr_;
    bool loaded_ = false;
    py::object A_;
    py::object native_;  // A_ (or its C-order copy) when native loops can read it
};

// Largest diagonal entry, NaN when any is NaN (numpy's max); none for an
// empty block.
std::optional<double> largest_diagonal(const ArrayView& QQ) {
    if (QQ.rows() == 0) return std::nullopt;
    double lam = QQ.at(0, 0);
    for (Py_ssize_t i = 1; i < QQ.rows() && !std::isnan(lam); ++i) {
        const double d = QQ.at(i, i);
        if (std::isnan(d) || std::isgreater(d, lam)) lam = d;
    }
    return lam;
}

// R^-1: Cholesky through scipy when it is there (numpy's inverse when R is not
// positive definite), numpy's inverse otherwise.
py::object inverse(const Call& c, py::handle np, py::handle R) {
    // No free direction (m = 0): the inverse of the empty matrix is the empty
    // matrix, as numpy's inverse gives it; some scipy releases refuse it in
    // cho_solve instead.
    const std::optional<ArrayView> r = ArrayView::of(R, 2);
    if (r && r->rows() == 0 && r->cols() == 0) return linalg::empty(np, 0, 0).obj();
    if (host::truthy(c.global("HAVE_SCIPY")) && !c.global("la").is_none()) {
        py::object la = c.global("la");
        py::object solved;
        host::catch_error_late([&] { return host::attr(c.global("la"), "LinAlgError"); }, [&] {
            std::vector<py::object> factor = host::unpack(host::invoke_method(la, "cho_factor", R,
                    py::arg("lower") = true), 2);
            py::object m = host::item_at(host::attr(R, "shape"), 0);
            solved = host::invoke_method(la, "cho_solve", py::make_tuple(factor[0], factor[1]),
                    host::invoke_method(np, "eye", m));
        });
        if (solved) return solved;
    }
    return host::invoke_method(host::attr(np, "linalg"), "inv", R);
}

// What the errors name for arrays that code run during the call resized.
const char* const kCopyOfQ = "the float64 copy of Q";
const char* const kVariances = "the array of marginal variances";
const char* const kBlock = "the block of Q";

py::object varnorm_internal(Call& c) {
    const double eps = host::as_double(c.arg(Scaling::eps));
    py::object np = c.global("np");

    py::object dense = host::invoke(c.global("_to_dense"), c.arg(Scaling::Q));
    py::object Qd_obj = host::invoke_method(np, "array", dense, py::arg("dtype") = host::float_type(),
            py::arg("order") = "C");
    // A sparse Q's dense form is a temporary of its own: once copied it only
    // costs a second n x n matrix.
    dense = py::object();
    // Every loop below walks Qd's buffer, so its size is the buffer's. Qd
    // and marg are handed to or made by code that can resize them
    // (_connected_components_from_Q gets Qd, np made both), and every
    // component runs such code: each is read and written only through a
    // view taken again after the last of it (again()).
    Array Qd = linalg::square_matrix(Qd_obj, "np.array");
    const Py_ssize_t n = Qd.rows();

    py::object comps = host::invoke(c.global("_connected_components_from_Q"), Qd_obj);
    Array marg = linalg::full(np, n, 0.0);

    Constraints constraints(c.arg(Scaling::constr));
    host::for_each(comps, [&](py::handle comp) {
        const std::vector<int64_t> raw = linalg::node_indices(np, comp);
        const std::vector<Py_ssize_t> idx = linalg::in_range(raw, n, 0);
        const Py_ssize_t k = Py_ssize_t(idx.size());

        if (k == 1) {
            // A node on its own: precision 1, variance 1, constraints not consulted.
            Qd = Qd.again(kCopyOfQ);
            marg = marg.again(kVariances);
            Qd.at(idx[0], idx[0]) = 1.0;
            marg[idx[0]] = 1.0;
            return;
        }

        Array QQ = linalg::take_block(np, Qd, idx, kCopyOfQ);
        // Read now, while no code has run since the block was made; an empty
        // block's error is raised where numpy's max would raise it.
        const std::optional<double> top = largest_diagonal(QQ);
        py::object A = constraints.rows_for(np, comp, raw, k);
        py::object U = host::invoke(c.global("_nullspace"), A);
        if (!top) host::value_error("zero-size array to reduction operation maximum which has no identity");
        const double lam = *top;
        py::object R = linalg::project(U, linalg::plus_jitter(np, QQ.obj(), lam * eps));
        py::object Sinv = inverse(c, np, R);
        py::object mvar = host::invoke(c.global("_rowwise_diag_of_USUt"), U, Sinv);

        py::object mean_log = host::invoke_method(host::invoke_method(np, "log", mvar), "mean");
        py::object fac_obj = host::invoke_method(c.global("math"), "exp", mean_log);
        const double fac = host::as_double(fac_obj);

        Qd = Qd.again(kCopyOfQ);
        QQ = QQ.again(kBlock);
        double* q = Qd.data();
        const double* block = QQ.data();
        const bool clean = linalg::fp_clean(
            [&] {
                for (Py_ssize_t a = 0; a < k; ++a) {
                    double* row = q + idx[a] * n;
                    const double* src = block + a * k;
                    for (Py_ssize_t b = 0; b < k; ++b) row[idx[b]] = fac * src[b];
                }
            },
            size_t(k) * size_t(k));
        if (!clean) {
            // numpy's product, for its warnings (or errors) on this block.
            py::object scaled = host::mul(fac_obj, QQ.obj());
            ArrayView s = linalg::checked(scaled, 2, "the scaled block");
            if (s.rows() != k || s.cols() != k) host::type_error("the scaled block has the wrong shape");
            Qd = Qd.again(kCopyOfQ);
            linalg::put_block(Qd, idx, s);
        }

        py::object var = host::truediv(mvar, fac_obj);
        marg = marg.again(kVariances);
        linalg::put_items(marg, idx, var, comp);
    });

    py::dict result;
    result["Q"] = Qd.obj();
    result["var"] = marg.obj();
    return std::move(result);
}

py::object varnorm(Call& c) {
    py::object result = host::invoke(c.global("varnorm_internal"), py::arg("Q") = c.arg(Scaling::Q),
                                                     py::arg("constr") = c.arg(Scaling::constr),
                                                     py::arg("eps") = c.arg(Scaling::eps));
    return host::getitem(result, "Q");
}

// varnorm_internal and varnorm share their parameters; each gets its own
// default object for eps.
host::Fn scaling_fn(const char* name, const char* doc, const char* returns, py::object eps_default,
                    host::Impl impl) {
    return host::Fn(name)
        .doc(doc)
        .params({P(Scaling::Q, "Q").ann(linalg::kDenseOrSparse),
                 linalg::constraints_param(Scaling::constr),
                 P(Scaling::eps, "eps").ann("float").def(std::move(eps_default)).number_to_float()})
        .returns(returns)
        .check_order({Scaling::eps, Scaling::constr})
        .impl(std::move(impl));
}

void exec_module(py::module_& m) {
    m.attr("math") = host::import("math");
    py::object typing = host::import("typing");
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Union"}) m.attr(name) = host::attr(typing, name);
    m.attr("np") = host::import("numpy");
    host::optional_imports(m, "HAVE_SCIPY", {{"sp", "scipy.sparse"}, {"la", "scipy.linalg"}});

    host::define(m, linalg::to_dense_fn());
    host::define(m, linalg::components_fn(linalg::kDenseOrSparse, true));
    host::define(m, linalg::nullspace_fn(true));
    host::define(m, linalg::rowwise_diag_fn(true));

    host::define(m, scaling_fn("varnorm_internal", kInternalDoc, "Dict[str, object]", linalg::sqrt_eps(m),
                               varnorm_internal));
    host::define(m, scaling_fn("varnorm", kVarnormDoc, "Union[np.ndarray, 'sp.spmatrix']", linalg::sqrt_eps(m),
                               varnorm));
}

}  // namespace
}  // namespace varnorm

QUORVAL_MODULE(varnorm, nullptr, varnorm::exec_module)
