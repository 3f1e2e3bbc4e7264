// sparse_det_bym: the log-determinant of a precision matrix on the subspace
// that linear constraints leave free, log |U^T (Q + eps * mean(diag Q) I) U|
// with U an orthonormal basis of the null space of the constraint rows.
//
// The jittered matrix is formed natively; the null space, the projection and
// the Cholesky factorisation are numpy's and scipy's. All of it may run on the
// worker threads of mixprior_phi, so nothing here holds state.
#include "mixprior/mixprior.hpp"

#include "linalg/cholesky.hpp"

namespace mixprior {
namespace {

using host::P;

// The parameters of sparse_det_bym, in declaration order.
enum class SparseDet { Q, rankdef, adjust_for_con_comp, log, constr, eps };

const char* const kDoc =
    "Log-determinant of Q on the subspace left free by linear constraints A x = 0.\n"
    "\n"
    "With U an orthonormal basis of the null space of the rows of A (constr[\"A\"], or the\n"
    "BYM constraints of Q from bym_constr_internal when constr is None), the result is\n"
    "log |U^T (Q + eps * mean(diag(Q)) I) U|, from a Cholesky factorisation (retried once\n"
    "with 1e-12 added to the diagonal). With log false, the determinant itself is returned.\n"
    "rankdef is accepted for compatibility and does not change the result.";

// 2.0 * sum(log(diag(L))), numpy's arithmetic.
py::object logdet_from_factor(py::handle np, py::handle L) {
    py::object s = host::invoke_method(np, "sum", host::invoke_method(np, "log", host::invoke_method(np, "diag", L)));
    return host::mul(py::float_(2.0), s);
}

py::object numpy_cholesky(py::handle np, py::handle R) { return host::invoke_method(host::attr(np, "linalg"),
        "cholesky", R); }

// The log-determinant of R from its lower Cholesky factor: scipy's when
// available (computed without the interpreter lock when `la` is scipy's own
// module), else numpy's; one retry with 1e-12 added to the diagonal, always
// through numpy.
py::object cholesky_logdet(const Call& c, py::handle np, py::handle R) {
    if (host::truthy(c.global("HAVE_SCIPY")) && !c.global("la").is_none()) {
        py::object la = c.global("la");
        py::object factor = linalg::cho_factor_lower(np, la, R);
        if (!factor.is_none()) return logdet_from_factor(np, factor);
        factor = py::object();
        host::catch_error_late([&] { return host::attr(c.global("la"), "LinAlgError"); }, [&] {
            factor = host::getitem(host::invoke_method(la, "cho_factor", R, py::arg("lower") = true), py::int_(0));
        });
        if (factor) return logdet_from_factor(np, factor);
    } else {
        py::object factor;
        host::catch_error_late([&] { return host::attr(host::attr(np, "linalg"), "LinAlgError"); },
                               [&] { factor = numpy_cholesky(np, R); });
        if (factor) return logdet_from_factor(np, factor);
    }
    return logdet_from_factor(np, numpy_cholesky(np, linalg::plus_jitter(np, R, 1e-12)));
}

// R without rows and columns, as its buffer says.
bool is_empty_matrix(py::handle R) {
    host::BufferView b;
    if (host::catch_exception([&] { b = host::BufferView::strided(R); })) return false;
    return b.ndim() == 2 && b.shape(0) == 0 && b.shape(1) == 0;
}

py::object sparse_det_bym(Call& c) {
    const bool adjust = c.arg(SparseDet::adjust_for_con_comp).ptr() == Py_True;
    const bool log = c.arg(SparseDet::log).ptr() == Py_True;
    const double eps = host::as_double(c.arg(SparseDet::eps));
    py::object np = c.global("np");

    py::object Qd = host::invoke(c.global("_to_dense"), c.arg(SparseDet::Q));
    host::getitem(host::attr(Qd, "shape"), py::int_(0));  // its size: an argument without a first axis fails here
    py::object constr = py::reinterpret_borrow<py::object>(c.arg(SparseDet::constr));
    if (constr.is_none()) {
        py::object info = host::invoke(c.global("bym_constr_internal"), Qd,
                py::arg("adjust_for_con_comp") = py::bool_(adjust));
        constr = host::getitem(info, "constr");
    }
    py::object A = host::invoke_method(np, "asarray", host::getitem(constr, "A"),
            py::arg("dtype") = host::float_type());
    py::object U = host::invoke(c.global("_nullspace"), A);

    const double dmean = host::as_double(host::invoke_method(np, "mean", host::invoke_method(np, "diag", Qd)));
    py::object M = linalg::plus_jitter(np, Qd, eps * dmean);
    // A copy that the conversion made (Q not float64) is not held through
    // the projection and the factorisation.
    Qd = py::object();
    py::object R = linalg::project(U, M);
    M = py::object();
    U = py::object();
    // No free direction (constraints of full column rank, or an empty Q): the
    // determinant of the empty matrix, whose log is 0.0, without asking a
    // factorisation to accept a 0 x 0 matrix.
    py::object logdet = is_empty_matrix(R) ? logdet_from_factor(np, R) : cholesky_logdet(c, np, R);
    if (log) return logdet;
    return host::invoke_method(c.global("math"), "exp", logdet);
}

}  // namespace

host::Fn sparse_det_fn(py::object eps_default) {
    return host::Fn("sparse_det_bym")
        .doc(kDoc)
        .params({P(SparseDet::Q, "Q").ann("np.ndarray"),
                 P(SparseDet::rankdef, "rankdef").ann("Optional[int]").def_none().as_int().optional(),
                 P(SparseDet::adjust_for_con_comp, "adjust_for_con_comp").ann("bool").def(py::bool_(true)).as_bool(),
                 P(SparseDet::log, "log").ann("bool").def(py::bool_(true)).as_bool(),
                 linalg::constraints_param(SparseDet::constr),
                 P(SparseDet::eps, "eps").ann("float").def(std::move(eps_default)).real_to_float()})
        .returns("float")
        .check_order({SparseDet::rankdef, SparseDet::adjust_for_con_comp, SparseDet::log, SparseDet::eps,
                      SparseDet::constr})
        .impl(sparse_det_bym);
}

}  // namespace mixprior
