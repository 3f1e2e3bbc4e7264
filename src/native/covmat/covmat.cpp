// quorval.covmat: the covariance matrix of a precision matrix Q, on the
// subspace that linear constraints A x = 0 leave free.
//
// Without constraints it is numpy's inverse of Q; with them it is
// U S^-1 U^T, U an orthonormal basis of the null space of A's rows and
// S = U^T (Q + jitter I) U. The products and inverses are numpy's; the
// jittered matrix is formed natively. np, sp, HAVE_SCIPY, _to_dense and
// _nullspace are looked up in the module namespace at every call.
#include "linalg/blocks.hpp"
#include "linalg/module_functions.hpp"

namespace covmat {
namespace {

namespace py = pybind11;
using host::Call;
using host::P;

// The parameters of covmat, in declaration order.
enum class Covmat { Q, constr, jitter, return_sparse };

const char* const kCovmatDoc =
    "Covariance matrix of a precision matrix Q under linear constraints A x = 0.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "Q : array_like or scipy.sparse matrix\n"
    "    The n x n precision matrix.\n"
    "constr : dict or None\n"
    "    Constraints; only constr[\"A\"] (k x n, one constraint per row) is read, and\n"
    "    constr[\"e\"] is ignored: the right-hand sides count as zero. Without \"A\"\n"
    "    (or with None there) the result is the plain inverse of Q.\n"
    "jitter : float or None\n"
    "    Added to the diagonal of Q inside the constrained subspace; by default\n"
    "    1e-12 times the mean of the diagonal of Q.\n"
    "return_sparse : bool\n"
    "    Return a scipy.sparse CSR matrix (when scipy is available).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray or scipy.sparse.csr_matrix\n"
    "    The n x n covariance matrix U S^-1 U^T, where the columns of U are an\n"
    "    orthonormal basis of the null space of A and S = U^T (Q + jitter I) U.";

py::object covmat(Call& c) {
    const bool return_sparse = c.arg(Covmat::return_sparse).ptr() == Py_True;
    py::object np = c.global("np");

    py::object Qd = host::invoke(c.global("_to_dense"), c.arg(Covmat::Q));
    const Py_ssize_t n = linalg::square_size(Qd);

    py::object result;
    py::object given = linalg::constraint_matrix(c.arg(Covmat::constr));
    if (given.is_none()) {
        result = host::invoke_method(host::attr(np, "linalg"), "inv", Qd);
    } else {
        py::object A = host::invoke_method(np, "asarray", given, py::arg("dtype") = host::float_type());
        py::object U = host::invoke(c.global("_nullspace"), A);
        py::object free_dims = host::item_at(host::attr(U, "shape"), 1);
        if (host::eq(free_dims, py::int_(0))) {
            // No free direction left: the covariance is zero.
            result = host::invoke_method(np, "zeros", py::make_tuple(n, n), py::arg("dtype") = host::float_type());
        } else {
            double jitter;
            if (c.arg(Covmat::jitter).is_none()) {
                // 1e-12 times the mean of the diagonal, as trace * 1e-12 / n.
                jitter = linalg::divide(host::as_double(host::invoke_method(np, "trace", Qd)) * 1e-12, double(n));
            } else {
                jitter = host::as_double(c.arg(Covmat::jitter));
            }
            // (U^T (Qd + jitter I)) U, then (U Sinv) U^T. Each n x n
            // intermediate is let go as soon as the next one is made, and so
            // is Qd (the dense form of a sparse Q is ours alone), so that no
            // more than three such matrices are alive at once.
            py::object M = linalg::plus_jitter(np, Qd, jitter);
            Qd = py::object();
            py::object UtM = host::matmul(host::attr(U, "T"), M);
            M = py::object();
            py::object S = host::matmul(UtM, U);
            UtM = py::object();
            py::object Sinv = host::invoke_method(host::attr(np, "linalg"), "inv", S);
            S = py::object();
            py::object USinv = host::matmul(U, Sinv);
            Sinv = py::object();
            result = host::matmul(USinv, host::attr(U, "T"));
        }
    }

    if (return_sparse && host::truthy(c.global("HAVE_SCIPY"))) return host::invoke_method(c.global("sp"),
            "csr_matrix", result);
    return result;
}

void exec_module(py::module_& m) {
    m.attr("math") = host::import("math");
    py::object typing = host::import("typing");
    for (const char* name : {"Dict", "Optional", "Union"}) m.attr(name) = host::attr(typing, name);
    m.attr("np") = host::import("numpy");
    host::optional_imports(m, "HAVE_SCIPY", {{"sp", "scipy.sparse"}});

    host::define(m, linalg::to_dense_fn());
    host::define(m, linalg::nullspace_fn(false));
    host::define(m, host::Fn("covmat")
                        .doc(kCovmatDoc)
                        .params({P(Covmat::Q, "Q").ann(linalg::kDenseOrSparse),
                                 linalg::constraints_param(Covmat::constr),
                                 P(Covmat::jitter, "jitter").ann("Optional[float]").def_none().number_to_float().optional(),
                                 P(Covmat::return_sparse, "return_sparse").ann("bool").def(py::bool_(false)).as_bool()})
                        .returns("Union[np.ndarray, 'sp.csr_matrix']")
                        .check_order({Covmat::jitter, Covmat::return_sparse, Covmat::constr})
                        .impl(covmat));
}

}  // namespace
}  // namespace covmat

QUORVAL_MODULE(covmat, nullptr, covmat::exec_module)
