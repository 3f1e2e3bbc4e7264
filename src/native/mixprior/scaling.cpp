// varnorm_bym_internal and varnorm_bym: the BYM structure matrix scaled so
// that the geometric mean of its marginal variances is 1 in each connected
// component, under a sum-to-zero constraint, through varnorm_internal.
//
// With adjust_for_con_comp false, only the nodes with a positive diagonal
// are scaled (as one block with one sum-to-zero row); the others keep their
// rows and columns and get NaN as their variance.
#include "mixprior/mixprior.hpp"

#include <algorithm>
#include <limits>

namespace mixprior {
namespace {

using host::P;

// The parameters of varnorm_bym_internal and varnorm_bym, in declaration order.
enum class Scaling { Q, eps, adjust_for_con_comp };

const char* const kInternalDoc =
    "\n    Scale a BYM structure matrix; counterpart of R-VESK's varnorm.bym.internal.\n"
    "    Uses the general varnorm_internal with a global sum-to-zero constraint inside each block.\n    ";

// {"A": ones((1, m)), "e": [0.0]}
py::dict sum_to_zero(py::handle np, Py_ssize_t m) {
    py::dict constr;
    constr["A"] = linalg::full(np, 1, m, 1.0).obj();
    constr["e"] = linalg::full(np, 1, 0.0).obj();
    return constr;
}

py::list index_list(const std::vector<Py_ssize_t>& idx) {
    py::list out;
    for (Py_ssize_t i : idx) out.append(py::int_(i));
    return out;
}

py::dict scaling_result(py::handle Q, py::handle var) {
    py::dict out;
    out["Q"] = Q;
    out["var"] = var;
    return out;
}

// The block of the nodes with a positive diagonal, through numpy (shapes
// that are not a float64 matrix).
py::object scale_block_numpy(const Call& c, py::handle np, py::handle Qd, py::handle mvar, double eps) {
    py::int_ zero(0);
    py::object positive = host::compare(host::invoke_method(np, "diag", Qd), zero, Py_GT);
    py::object idx = host::getitem(host::invoke_method(np, "where", positive), zero);
    const Py_ssize_t k = host::length(idx);
    if (k == 0) return scaling_result(Qd, mvar);
    py::object ix = host::invoke_method(np, "ix_", idx, idx);
    py::object QQ = host::getitem(Qd, ix);
    py::object res = host::invoke(c.global("varnorm_internal"), QQ, py::arg("constr") = sum_to_zero(np, k),
                                                  py::arg("eps") = py::float_(eps));
    host::setitem(Qd, ix, host::getitem(res, "Q"));
    host::setitem(mvar, idx, host::getitem(res, "var"));
    return scaling_result(Qd, mvar);
}

// What the errors name for the copy of Q that code run during the call resized.
const char* const kCopyOfQ = "the float64 copy of Q";

py::object varnorm_bym_internal(Call& c) {
    const double eps = host::as_double(c.arg(Scaling::eps));
    const bool adjust = c.arg(Scaling::adjust_for_con_comp).ptr() == Py_True;
    py::object np = c.global("np");

    // Q is converted once; every size below comes from that conversion's
    // buffer, so an object that converts differently each time cannot make
    // the sizes disagree.
    py::object dense = host::invoke(c.global("_to_dense"), c.arg(Scaling::Q));
    if (adjust) {
        const Py_ssize_t n = rows_of(dense);
        dense = py::object();  // not held while varnorm_internal makes its own copy
        return host::invoke(c.global("varnorm_internal"), c.arg(Scaling::Q), py::arg("constr") = sum_to_zero(np, n),
                                            py::arg("eps") = py::float_(eps));
    }

    py::object Qd = host::invoke_method(np, "array", dense, py::arg("dtype") = host::float_type());
    dense = py::object();  // a converted copy of Q is not held beside Qd
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::optional<linalg::Array> q = linalg::Array::of(Qd, 2);
    if (!q) return scale_block_numpy(c, np, Qd, linalg::full(np, rows_of(Qd), nan).obj(), eps);

    // The nodes with a positive diagonal, read before any code runs that
    // could resize Qd (np made it); Qd and mvar are written below through
    // views taken again after the last such code.
    std::vector<Py_ssize_t> idx;
    const Py_ssize_t diag = std::min(q->rows(), q->cols());
    for (Py_ssize_t i = 0; i < diag; ++i) {
        if (q->at(i, i) > 0.0) idx.push_back(i);
    }
    // Sized from the view the loops below walk.
    linalg::Array mvar = linalg::full(np, q->rows(), nan);
    if (idx.empty()) return scaling_result(Qd, mvar.obj());

    const Py_ssize_t k = Py_ssize_t(idx.size());
    linalg::Array QQ = linalg::take_block(np, *q, idx, kCopyOfQ);
    py::object res = host::invoke(c.global("varnorm_internal"), QQ.obj(), py::arg("constr") = sum_to_zero(np, k),
                                                  py::arg("eps") = py::float_(eps));
    py::object scaled = host::getitem(res, "Q");
    py::object var = host::getitem(res, "var");

    // Qd[ix_(idx, idx)] = res["Q"]; mvar[idx] = res["var"]
    const std::optional<linalg::ArrayView> s = linalg::ArrayView::of(scaled, 2);
    if (s && s->rows() == k && s->cols() == k) {
        linalg::Array now = q->again(kCopyOfQ);
        linalg::put_block(now, idx, *s);
    } else {
        py::list nodes = index_list(idx);
        py::object ix = host::invoke_method(np, "ix_", nodes, nodes);
        host::setitem(Qd, ix, scaled);
    }
    py::list key = index_list(idx);
    mvar = mvar.again("the array of marginal variances");
    linalg::put_items(mvar, idx, var, key);
    return scaling_result(Qd, mvar.obj());
}

py::object varnorm_bym(Call& c) {
    py::object res = host::invoke(c.global("varnorm_bym_internal"), c.arg(Scaling::Q),
            py::arg("eps") = c.arg(Scaling::eps),
                                                      py::arg("adjust_for_con_comp") = c.arg(Scaling::adjust_for_con_comp));
    return host::getitem(res, "Q");
}

// varnorm_bym_internal and varnorm_bym share their parameters; each gets
// its own default object for eps.
host::Fn scaling_fn(const char* name, const char* returns, py::object eps_default, host::Impl impl) {
    return host::Fn(name)
        .params({P(Scaling::Q, "Q").ann("np.ndarray"),
                 P(Scaling::eps, "eps").ann("float").def(std::move(eps_default)).real_to_float(),
                 P(Scaling::adjust_for_con_comp, "adjust_for_con_comp").ann("bool").def(py::bool_(true)).as_bool()})
        .returns(returns)
        .impl(std::move(impl));
}

}  // namespace

host::Fn varnorm_bym_internal_fn(py::object eps_default) {
    return scaling_fn("varnorm_bym_internal", "Dict[str, object]", std::move(eps_default), varnorm_bym_internal)
        .doc(kInternalDoc);
}

host::Fn varnorm_bym_fn(py::object eps_default) {
    return scaling_fn("varnorm_bym", "np.ndarray", std::move(eps_default), varnorm_bym);
}

}  // namespace mixprior
