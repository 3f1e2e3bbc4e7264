// quorval.mixprior: loading, the declarations of its thirteen functions, and
// the small helpers the rest stands on (worker count, dense conversion,
// logit and logistic, the graph Laplacian).
#include "mixprior/mixprior.hpp"

#include "linalg/cholesky.hpp"

#include <optional>

namespace mixprior {

using host::Fn;
using host::P;

py::object logistic(py::handle np, py::handle t) {
    py::object exp = host::attr(np, "exp");
    py::object e = exp(host::neg(t));
    py::float_ one(1.0);
    py::object denom = host::add(one, e);
    return host::truediv(one, denom);
}

Py_ssize_t rows_of(py::handle arr) {
    host::BufferView b;
    if (!host::catch_exception([&] { b = host::BufferView::strided(arr); }) && b.ndim() >= 1) return b.shape(0);
    return linalg::first_axis(arr);
}

void print_line(const Call& c, py::handle text) {
    py::object line = host::add(text, py::str("\n"));
    host::invoke(c.global("print"), line, py::arg("end") = "");
}

namespace {

// The parameters of each function, in declaration order.
enum class ToDense { Q };
enum class Logit { p };
enum class Expit { t };
enum class MixpriorQ { graph };

// ------------------------------------------------------------ worker count

// QUORVAL_NUM_THREADS, else OMP_NUM_THREADS (an empty one counts as unset),
// as a whole number (at least 1, no upper limit); otherwise the CPU count,
// capped at 8. A text that is not a whole number falls through to the CPU
// count, not to the other variable.
py::object get_num_threads(Call& c) {
    py::object get = host::attr(host::attr(c.global("os"), "environ"), "get");
    py::object v = get("QUORVAL_NUM_THREADS");
    if (!host::truthy(v)) v = get("OMP_NUM_THREADS");
    if (host::truthy(v)) {
        // int(v); a text that is no whole number (ValueError) falls through.
        py::object count;
        if (!host::catch_error(PyExc_ValueError, [&] { count = host::to_int(v); })) {
            py::int_ one(1);
            return host::gt(count, one) ? count : py::object(one);
        }
    }
    py::object result = py::int_(1);
    host::catch_exception([&] {
        py::object cpus = host::invoke_method(c.global("os"), "cpu_count");
        if (!host::truthy(cpus)) cpus = py::int_(1);
        py::int_ one(1), eight(8);
        py::object at_least_one = host::gt(cpus, one) ? cpus : py::object(one);
        result = host::gt(eight, at_least_one) ? at_least_one : py::object(eight);
    });
    return result;
}

// ------------------------------------------------------------ element-wise

py::object to_dense(Call& c) {
    return host::invoke_method(c.global("np"), "asarray", c.arg(ToDense::Q), py::arg("dtype") = host::float_type());
}

// log(p) - log1p(-p)
py::object logit(Call& c) {
    py::handle p = c.arg(Logit::p);
    py::object log_p = host::invoke_method(c.global("np"), "log", p);
    py::object log1p = host::attr(c.global("np"), "log1p");
    py::object log1m_p = log1p(host::neg(p));
    return host::sub(log_p, log1m_p);
}

py::object expit(Call& c) { return logistic(c.global("np"), c.arg(Expit::t)); }

// ------------------------------------------------------------ Laplacian

// D - A of an adjacency or weight matrix. The diagonal of A is set to zero
// first, in place: a float64 array argument is A itself, so the caller's
// array comes back with a zero diagonal (that is what the host's conversion
// without a copy implies, and callers rely on it).
py::object mixprior_Q(Call& c) {
    py::object np = c.global("np");
    py::object A = host::invoke(c.global("_to_dense"), c.arg(MixpriorQ::graph));

    std::optional<linalg::Array> a = linalg::Array::of(A, 2);
    if (a && a->rows() == a->cols()) {
        const Py_ssize_t n = a->rows();
        for (Py_ssize_t i = 0; i < n; ++i) a->at(i, i) = 0.0;
        linalg::Array out = linalg::empty(np, n, n);
        // A read through a view taken after np.empty ran, which may have
        // resized it: numpy's arithmetic below when it is no longer n x n.
        a = linalg::Array::of(A, 2);
        const bool same = a && a->rows() == n && a->cols() == n;
        const double* weights = same ? a->data() : nullptr;
        double* q = out.data();
        const bool clean = same && linalg::fp_clean(
            [&] {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    const double* row = weights + i * n;
                    const double deg = linalg::pairwise_sum([row](Py_ssize_t j) { return row[j]; }, 0, n);
                    double* dst = q + i * n;
                    // np.diag(deg) - A: deg - A[i, i] on the diagonal, 0.0 - A[i, j] off it.
                    for (Py_ssize_t j = 0; j < n; ++j) dst[j] = (i == j ? deg : 0.0) - row[j];
                }
            },
            size_t(n) * size_t(n));
        if (clean) return out.obj();
    } else {
        host::invoke_method(np, "fill_diagonal", A, 0.0);
    }
    // numpy's own arithmetic: other layouts and shapes, or values that numpy
    // warns about.
    py::object deg = host::invoke_method(A, "sum", py::arg("axis") = 1);
    py::object D = host::invoke_method(np, "diag", deg);
    return host::sub(D, A);
}

// ------------------------------------------------------------ declarations

const char* const kMixpriorQDoc =
    "Laplacian Q = D - A of an adjacency (or weight) matrix A.\n"
    "\n"
    "The diagonal of A is ignored (set to zero; a float64 array argument is changed in\n"
    "place), D is the diagonal matrix of the row sums of A, and the result is a new dense\n"
    "float64 array.";

void exec_module(py::module_& m) {
    m.attr("math") = host::import("math");
    m.attr("os") = host::import("os");
    m.attr("ThreadPoolExecutor") = host::import_from("concurrent.futures", "ThreadPoolExecutor");
    py::object typing = host::import("typing");
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Union"}) m.attr(name) = host::attr(typing, name);
    m.attr("np") = host::import("numpy");
    m.attr("varnorm_internal") = host::from_sibling(m, "varnorm", "varnorm_internal");
    if (host::optional_imports(m, "HAVE_SCIPY",
                               {{"UnivariateSpline", "scipy.interpolate", "UnivariateSpline"}, {"la", "scipy.linalg"}})) {
        linalg::load_lapack();
    }

    declare_distance_closure();
    declare_prior_closures();

    host::define(m, Fn("_get_num_threads")
                        .doc("Get number of threads to use for parallel computation.")
                        .returns("int")
                        .impl(get_num_threads));
    host::define(m, Fn("_to_dense").params({P(ToDense::Q, "Q").ann("np.ndarray")}).returns("np.ndarray").impl(to_dense));
    host::define(m, linalg::components_fn("np.ndarray", false));
    host::define(m, linalg::nullspace_fn(false));
    host::define(m, Fn("_logit").params({P(Logit::p, "p").ann("np.ndarray")}).returns("np.ndarray").impl(logit));
    host::define(m, Fn("_expit").params({P(Expit::t, "t").ann("np.ndarray")}).returns("np.ndarray").impl(expit));
    host::define(m, bym_constr_fn());
    // The defaults of eps, each function its own, computed once at load:
    // sqrt(machine epsilon), and 0.01 times that for the determinant.
    py::object det_eps = host::mul(py::float_(0.01), linalg::sqrt_eps(m));
    host::define(m, sparse_det_fn(det_eps));
    host::define(m, varnorm_bym_internal_fn(linalg::sqrt_eps(m)));
    host::define(m, varnorm_bym_fn(linalg::sqrt_eps(m)));
    host::define(m, Fn("mixprior_Q")
                        .doc(kMixpriorQDoc)
                        .params({P(MixpriorQ::graph, "graph").ann("np.ndarray")})
                        .returns("np.ndarray")
                        .impl(mixprior_Q));
    host::define(m, mixprior_phi_fn(linalg::sqrt_eps(m)));
    host::define(m, rw2d_fn());
}

}  // namespace
}  // namespace mixprior

QUORVAL_MODULE(mixprior, nullptr, mixprior::exec_module)
