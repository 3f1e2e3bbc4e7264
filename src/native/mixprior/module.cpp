// quorval.mixprior: loading, the declarations of its thirteen functions, and
// the small helpers the rest stands on (worker count, dense conversion,
// logit and logistic, the graph Laplacian).
#include "mixprior/mixprior.hpp"

#include "linalg/cholesky.hpp"

#include <cmath>

namespace mixprior {

using host::P;

py::object item(py::handle obj, py::handle key) { return host::steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr())); }

py::object item(py::handle obj, const char* key) { return item(obj, py::handle(host::interned(key))); }

py::object logistic(py::handle np, py::handle t) {
    py::object exp = np.attr("exp");
    py::object neg = host::steal_or_throw(PyNumber_Negative(t.ptr()));
    py::object e = exp(neg);
    py::float_ one(1.0);
    py::object denom = host::steal_or_throw(PyNumber_Add(one.ptr(), e.ptr()));
    return host::steal_or_throw(PyNumber_TrueDivide(one.ptr(), denom.ptr()));
}

Py_ssize_t rows_of(py::handle arr) {
    host::BufferView b;
    if (!host::catch_exception([&] { b = host::BufferView::strided(arr); }) && b.ndim() >= 1) return b.shape(0);
    return linalg::first_axis(arr);
}

void print_line(const Call& c, py::handle text) {
    py::object line = host::steal_or_throw(PyNumber_Add(text.ptr(), py::str("\n").ptr()));
    c.global("print")(line, py::arg("end") = "");
}

namespace {

bool greater(py::handle a, py::handle b) {
    return host::truthy(host::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)));
}

// ------------------------------------------------------------ worker count

// QUORVAL_NUM_THREADS, else OMP_NUM_THREADS, as a whole number (at least 1,
// no upper limit); otherwise the CPU count, capped at 8. A text that is not
// a whole number falls through to the CPU count.
py::object get_num_threads(Call& c) {
    py::object get = c.global("os").attr("environ").attr("get");
    py::object v = get("QUORVAL_NUM_THREADS");
    if (!host::truthy(v)) v = get("OMP_NUM_THREADS");
    if (host::truthy(v)) {
        PyObject* n = PyNumber_Long(v.ptr());
        if (n) {
            py::object count = py::reinterpret_steal<py::object>(n);
            py::int_ one(1);
            return greater(count, one) ? count : py::object(one);
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) host::throw_current();
        PyErr_Clear();
    }
    py::object result = py::int_(1);
    host::catch_exception([&] {
        py::object cpus = c.global("os").attr("cpu_count")();
        if (!host::truthy(cpus)) cpus = py::int_(1);
        py::int_ one(1), eight(8);
        py::object at_least_one = greater(cpus, one) ? cpus : py::object(one);
        result = greater(eight, at_least_one) ? at_least_one : py::object(eight);
    });
    return result;
}

// ------------------------------------------------------------ element-wise

py::object to_dense(Call& c) { return c.global("np").attr("asarray")(c.arg(0), py::arg("dtype") = float_type()); }

// log(p) - log1p(-p)
py::object logit(Call& c) {
    py::handle p = c.arg(0);
    py::object log_p = c.global("np").attr("log")(p);
    py::object log1p = c.global("np").attr("log1p");
    py::object neg = host::steal_or_throw(PyNumber_Negative(p.ptr()));
    py::object log1m_p = log1p(neg);
    return host::steal_or_throw(PyNumber_Subtract(log_p.ptr(), log1m_p.ptr()));
}

py::object expit(Call& c) { return logistic(c.global("np"), c.arg(0)); }

// ------------------------------------------------------------ Laplacian

// D - A of an adjacency or weight matrix. The diagonal of A is set to zero
// first, in place: a float64 array argument is A itself, so the caller's
// array comes back with a zero diagonal (that is what the host's conversion
// without a copy implies, and callers rely on it).
py::object mixprior_Q(Call& c) {
    py::object np = c.global("np");
    py::object A = c.global("_to_dense")(c.arg(0));

    std::optional<linalg::Array> a = linalg::Array::of(A, 2);
    if (a && a->rows() == a->cols()) {
        const Py_ssize_t n = a->rows();
        for (Py_ssize_t i = 0; i < n; ++i) a->at(i, i) = 0.0;
        linalg::Array out = linalg::empty(np, n, n);
        const double* weights = a->data();
        double* q = out.data();
        const bool clean = linalg::fp_clean(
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
        np.attr("fill_diagonal")(A, 0.0);
    }
    // numpy's own arithmetic: other layouts and shapes, or values that numpy
    // warns about.
    py::object deg = A.attr("sum")(py::arg("axis") = 1);
    py::object D = np.attr("diag")(deg);
    return host::steal_or_throw(PyNumber_Subtract(D.ptr(), A.ptr()));
}

// ------------------------------------------------------------ declarations

using host::spec;

const char* const kMixpriorQDoc =
    "Laplacian Q = D - A of an adjacency (or weight) matrix A.\n"
    "\n"
    "The diagonal of A is ignored (set to zero; a float64 array argument is changed in\n"
    "place), D is the diagonal matrix of the row sums of A, and the result is a new dense\n"
    "float64 array.";

// The defaults of eps, computed once at load: sqrt(machine epsilon) and 0.01
// times that.
py::object sqrt_eps(py::module_& m) {
    return m.attr("math").attr("sqrt")(m.attr("np").attr("finfo")(float_type()).attr("eps"));
}

void exec_module(py::module_& m) {
    m.attr("math") = host::import("math");
    m.attr("os") = host::import("os");
    m.attr("ThreadPoolExecutor") = host::import_from("concurrent.futures", "ThreadPoolExecutor");
    py::object typing = host::import("typing");
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("np") = host::import("numpy");
    m.attr("varnorm_internal") = host::import_from("quorval.varnorm", "varnorm_internal");

    // scipy is optional, all or nothing.
    if (host::catch_exception([&] {
            m.attr("UnivariateSpline") = host::import_from("scipy.interpolate", "UnivariateSpline");
            m.attr("la") = host::import("scipy.linalg");
            m.attr("HAVE_SCIPY") = py::bool_(true);
        })) {
        m.attr("HAVE_SCIPY") = py::bool_(false);
        m.attr("UnivariateSpline") = py::none();
        m.attr("la") = py::none();
    } else {
        linalg::load_lapack();
    }

    host::define(m, num_threads_spec());
    host::define(m, to_dense_spec());
    host::define(m, linalg::components_fn("np.ndarray", false));
    host::define(m, linalg::nullspace_fn(false));
    host::define(m, logit_spec());
    host::define(m, expit_spec());
    host::define(m, bym_constr_spec());
    py::object det_eps = host::steal_or_throw(PyNumber_Multiply(py::float_(0.01).ptr(), sqrt_eps(m).ptr()));
    host::define(m, sparse_det_spec(det_eps));
    host::define(m, varnorm_bym_internal_spec(sqrt_eps(m)));
    host::define(m, varnorm_bym_spec(sqrt_eps(m)));
    host::define(m, mixprior_Q_spec());
    host::define(m, mixprior_phi_spec(sqrt_eps(m)));
    host::define(m, rw2d_spec());
}

}  // namespace

host::Spec num_threads_spec() {
    return spec("_get_num_threads", std::string("Get number of threads to use for parallel computation."), {},
                std::string("int"), get_num_threads);
}

host::Spec to_dense_spec() {
    return spec("_to_dense", std::nullopt, {P("Q").ann("np.ndarray")}, std::string("np.ndarray"), to_dense);
}

host::Spec logit_spec() {
    return spec("_logit", std::nullopt, {P("p").ann("np.ndarray")}, std::string("np.ndarray"), logit);
}

host::Spec expit_spec() {
    return spec("_expit", std::nullopt, {P("t").ann("np.ndarray")}, std::string("np.ndarray"), expit);
}

host::Spec mixprior_Q_spec() {
    return spec("mixprior_Q", std::string(kMixpriorQDoc), {P("graph").ann("np.ndarray")}, std::string("np.ndarray"),
                mixprior_Q);
}

}  // namespace mixprior

QUORVAL_MODULE(mixprior, nullptr, mixprior::exec_module)
