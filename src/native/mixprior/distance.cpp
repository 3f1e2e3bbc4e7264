// mixprior_phi, first half: the arguments and the distance d(phi) of the
// model with mixing parameter phi from its base model, on a grid of phi.
//
// Graph path: the structure matrix (a Laplacian or the given Q) is
// constrained per connected component and scaled, and d comes from
// constrained log-determinants at 52 grid points, in a pool of worker
// threads when more than one worker is configured (then all of the path runs
// with BLAS limited to its share of the cores, blas.cpp). The pool is the
// module's ThreadPoolExecutor: one task per grid value, results in grid order, the
// error of the earliest failing point raised once every running task has
// finished and the pool has shut down. The tasks only read the call's values;
// the linear algebra they run (products, SVD, factorisations) releases the
// interpreter lock.
//
// Eigenvalue path: a closed form over the eigenvalues of the structure
// matrix at 1000 grid points, on the caller's thread.
#include "mixprior/mixprior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace mixprior {
namespace {

using host::P;

const char* const kDoc =
    "PC prior of the BYM mixing parameter phi; counterpart of R-VESK's mixprior.phi.\n"
    "\n"
    "Returns:\n"
    "    If return_as_table is true: a dict {\"type\": \"table\", \"theta\": ..., \"logprior\": ...}\n"
    "    with the log density of theta = logit(phi) on a grid of 10000 points.\n"
    "    Otherwise: the callable prior_phi(phi) giving the log density at phi in (0,1).";

// The parameters of mixprior_phi, in declaration order.
enum class Phi {
    graph, Q, eigenvalues, marginal_variances, rankdef, alpha, u, lambda_, varnorm, return_as_table,
    adjust_for_con_comp, eps, debug
};
// The parameter of the distance function the pool runs.
enum class ComputeD { phi };

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether the host runs with assertions on (sys.flags.optimize false). A sys
// without `flags`, or flags without `optimize` (an AttributeError), leave
// them on; any other error of the read, or of the value's truth, propagates
// rather than passing for "on". The flags object is held while it is read:
// its attribute lookup may run code that replaces sys.flags.
bool assertions_enabled() {
    py::object flags = py::reinterpret_borrow<py::object>(PySys_GetObject("flags"));
    if (!flags) return true;
    py::object optimize = host::optional_attr(flags, "optimize");
    return !optimize || !host::truthy(optimize);
}

// The phi grids, phi = 1 / (1 + exp(-theta)). Graph path: theta at 40
// points from -15 to 0, then 1, 2, ..., 12.
py::object graph_grid(py::handle np) {
    py::object theta = host::invoke_method(np, "concatenate", py::make_tuple(host::invoke_method(np, "linspace", -15,
            0, 40), host::invoke_method(np, "arange", 1, 13)));
    return logistic(np, theta);
}

// Eigenvalue path: theta at 1000 points from -15 to 12.
py::object eigen_grid(py::handle np) { return logistic(np, host::invoke_method(np, "linspace", -15, 12, 1000)); }

// ------------------------------------------------------------ graph path

// What every grid point of one call reads; the distance function holds it
// as its closure (n, f, Qs, bc, rankdef, log_q1_det, debug).
struct GraphState {
    double n = 0.0;
    double f = 0.0;
    py::object Qs, bc, rankdef, log_q1_det;
    bool debug = false;

    py::tuple pack(py::handle n_obj) const {
        return py::make_tuple(py::reinterpret_borrow<py::object>(n_obj), py::float_(f), Qs, bc, rankdef, log_q1_det,
                              py::bool_(debug));
    }
    static GraphState unpack(py::handle closure) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(closure);
        GraphState s;
        s.n = host::as_double(t[0]);
        s.f = host::as_double(t[1]);
        s.Qs = t[2];
        s.bc = t[3];
        s.rankdef = t[4];
        s.log_q1_det = t[5];
        s.debug = t[6].ptr() == Py_True;
        return s;
    }
};

// d(phi) = sqrt(aa - bb) with aa = n phi f and
// bb = n log((1 - phi) / phi) + log|Qs + c I|_constr - (log|Qs|_constr - n log(phi)),
// c = phi / (1 - phi); NaN where aa < bb or either is NaN.
py::object distance(const Call& c, const GraphState& s, double phi) {
    py::object np = c.global("np");
    const double aa = (s.n * phi) * s.f;
    const double shift = divide(phi, 1.0 - phi);
    py::object M = linalg::plus_jitter(np, s.Qs, shift);
    py::object log_det_Qc = host::invoke(c.global("sparse_det_bym"), M, py::arg("adjust_for_con_comp") = true,
                                                       py::arg("constr") = host::getitem(s.bc, "constr"),
                                                       py::arg("rankdef") = s.rankdef);
    py::object log = host::attr(c.global("math"), "log");
    const double odds_term = s.n * host::as_double(log(divide(1.0 - phi, phi)));
    py::object sum = host::add(py::float_(odds_term), log_det_Qc);
    const double phi_term = s.n * host::as_double(host::invoke_method(c.global("math"), "log", phi));
    py::object inner = host::sub(s.log_q1_det, py::float_(phi_term));
    py::object bb = host::sub(sum, inner);

    py::float_ aa_obj(aa);
    py::object result;
    if (host::ge(aa_obj, bb)) {
        result = host::invoke_method(c.global("math"), "sqrt", host::sub(aa_obj, bb));
    } else {
        result = py::float_(kNaN);
    }
    if (s.debug) print_line(c, host::format("phi={:.4f} aa={:.6g} bb={:.6g} d={:.6g}", phi, aa_obj, bb, result));
    return result;
}

py::object compute_d_for_phi(Call& c) {
    return distance(c, GraphState::unpack(c.closure()), host::as_double(c.arg(ComputeD::phi)));
}

// Its declaration, made at load (declare_distance_closure); function
// objects refer to it for as long as the process lives.
const host::Spec* g_compute_d = nullptr;

// The values of the phi grid, a float64 vector.
std::vector<double> grid_values(py::handle phi) {
    const linalg::ArrayView grid = linalg::checked(py::reinterpret_borrow<py::object>(phi), 1, "the phi grid");
    return std::vector<double>(grid.data(), grid.data() + grid.rows());
}

// The 52 distances in grid order, in a pool of `num_threads` workers or on
// this thread.
py::object distances(const Call& c, const GraphState& s, py::handle n_obj, py::handle phi_s,
                     py::handle num_threads, bool pooled) {
    py::object np = c.global("np");
    py::object results;
    if (pooled) {
        py::object fn = host::make_function(g_compute_d, c.globals(), s.pack(n_obj));
        py::object pool = host::invoke(c.global("ThreadPoolExecutor"), py::arg("max_workers") = num_threads);
        const bool completed = host::with_context(pool, [&](py::handle executor) {
            results = host::list_of(host::invoke_method(executor, "map", fn, phi_s));
        });
        if (!completed) host::runtime_error("the thread pool suppressed the error of a grid point; no distances to use");
    } else {
        // The grid's values are copied out first: every distance runs code
        // (sparse_det_bym, np, math) that may resize the grid's array.
        const std::vector<double> grid = grid_values(phi_s);
        py::list values;
        for (double phi : grid) values.append(distance(c, s, phi));
        results = std::move(values);
    }
    return host::invoke_method(np, "array", results);
}

Grid graph_path(const Call& c) {
    py::object np = c.global("np");
    py::handle graph = c.arg(Phi::graph), Q = c.arg(Phi::Q);
    if (graph.is_none() == Q.is_none()) host::value_error("Give exactly one of `graph` or `Q` (unless using eigenvalues).");

    // The worker count is read before the matrix work, so that with a pool
    // the whole of it (the scaling and the determinants on this thread, then
    // the pool) runs under the same BLAS limit: multi-threaded BLAS beside a
    // busy machine costs more than it gives on these matrices, and every
    // determinant then comes out as with BLAS pinned to the share.
    py::object num_threads = host::invoke(c.global("_get_num_threads"));
    const bool pooled = host::gt(num_threads, py::int_(1));

    Grid g;
    auto steps = [&] {
        py::object Q0 = Q.is_none() ? host::invoke(c.global("mixprior_Q"),
                graph) : host::invoke(c.global("_to_dense"), Q);
        GraphState s;
        s.bc = host::invoke(c.global("bym_constr_internal"), Q0, py::arg("adjust_for_con_comp") = true);
        s.rankdef = c.arg(Phi::rankdef).is_none() ? host::to_int(host::getitem(s.bc, "rankdef"))
                                                  : py::reinterpret_borrow<py::object>(c.arg(Phi::rankdef));
        // The node count as the matrix's buffer holds it, not as a `.shape`
        // attribute of what a replaceable function returned says.
        py::object n_obj = py::int_(rows_of(Q0));
        s.n = host::as_double(n_obj);

        py::object scaled = host::invoke(c.global("varnorm_bym_internal"), 
            Q0, py::arg("eps") = py::float_(host::as_double(c.arg(Phi::eps))), py::arg("adjust_for_con_comp") = true);
        // Only the scaled matrix is read from here on: a Laplacian or a
        // converted copy made above is not held through the grid.
        Q0 = py::object();
        s.Qs = host::getitem(scaled, "Q");
        s.f = host::as_double(host::invoke_method(np, "nanmean", host::getitem(scaled, "var"))) - 1.0;
        s.debug = c.arg(Phi::debug).ptr() == Py_True;
        if (s.debug) {
            print_line(c, host::format("[mixprior_phi] n={} rankdef={} f={:.6g}", n_obj, s.rankdef, s.f));
        }

        g.phi = graph_grid(np);
        s.log_q1_det = host::invoke(c.global("sparse_det_bym"), s.Qs, py::arg("adjust_for_con_comp") = true,
                                                  py::arg("constr") = host::getitem(s.bc, "constr"),
                                                  py::arg("rankdef") = s.rankdef);
        g.d = distances(c, s, n_obj, g.phi, num_threads, pooled);
    };
    if (pooled) {
        with_blas_limited(num_threads, steps);
    } else {
        steps();
    }
    return g;
}

// ------------------------------------------------------------ eigenvalue path

Grid eigen_path(const Call& c) {
    py::object np = c.global("np");
    py::object ev = host::invoke_method(host::invoke_method(np, "asarray", c.arg(Phi::eigenvalues),
            py::arg("dtype") = host::float_type()), "ravel");
    py::object n_obj = host::attr(ev, "size");
    py::object reversed = host::steal_or_throw(PySlice_New(nullptr, nullptr, py::int_(-1).ptr()));
    ev = host::invoke_method(np, "maximum", host::getitem(host::invoke_method(np, "sort", ev), reversed), 0.0);

    py::handle rankdef = c.arg(Phi::rankdef);
    if (rankdef.is_none()) host::value_error("`rankdef` is required when providing eigenvalues.");
    py::int_ zero(0);
    if (host::lt(rankdef, zero) || host::gt(rankdef, n_obj)) {
        host::raise(PyExc_ValueError,
                    host::format("`rankdef` must lie between 0 and the number of eigenvalues ({}); got {}.", n_obj,
                                 rankdef));
    }

    py::object var = host::invoke_method(np, "asarray", c.arg(Phi::marginal_variances),
            py::arg("dtype") = host::float_type());
    const double f = host::as_double(host::invoke_method(np, "mean", var)) - 1.0;

    // 1/lambda_i - 1 for the n - rankdef largest, -1 for the rankdef smallest.
    py::object kept = host::sub(n_obj, rankdef);
    py::object head_slice = host::steal_or_throw(PySlice_New(zero.ptr(), kept.ptr(), nullptr));
    py::object inverse = host::truediv(py::float_(1.0), host::getitem(ev, head_slice));
    py::object joined = host::invoke_method(np, "concatenate", py::make_tuple(inverse, host::invoke_method(np,
            "zeros", rankdef)));
    py::object gamma_invm1 = host::sub(joined, py::float_(1.0));

    Grid g;
    g.phi = eigen_grid(np);
    // The grid's values are copied out, and the distances gathered apart
    // and written into d at the end: every grid point runs code (np's
    // ufuncs, the work array's sum) that may resize either array.
    const std::vector<double> phi = grid_values(g.phi);
    const Py_ssize_t len = Py_ssize_t(phi.size());
    linalg::Array d = linalg::empty(np, len);
    const double n = host::as_double(n_obj);

    // bb = sum(log1p(phi * gamma_invm1)), numpy's ufuncs and summation into
    // one reused buffer.
    py::object work = host::invoke_method(np, "empty_like", gamma_invm1);
    py::object multiply = host::attr(np, "multiply"), log1p = host::attr(np, "log1p");
    std::vector<double> dist;
    dist.reserve(phi.size());
    for (const double p : phi) {
        const double aa = (n * p) * f;
        multiply(p, gamma_invm1, py::arg("out") = work);
        log1p(work, py::arg("out") = work);
        const double bb = host::as_double(host::invoke_method(work, "sum"));
        dist.push_back(aa >= bb ? std::sqrt(aa - bb) : kNaN);
    }
    d = d.again("the array of distances");
    std::copy(dist.begin(), dist.end(), d.data());
    g.d = d.obj();
    return g;
}

// Non-finite distances are dropped, then the first six points when more
// than six remain.
Grid keep_usable(py::handle np, const Grid& g) {
    py::object ok = host::invoke_method(np, "isfinite", g.d);
    Grid out{host::getitem(g.phi, ok), host::getitem(g.d, ok)};
    if (host::length(out.d) > 6) {
        py::object tail = host::steal_or_throw(PySlice_New(py::int_(6).ptr(), nullptr, nullptr));
        out.phi = host::getitem(out.phi, tail);
        out.d = host::getitem(out.d, tail);
    }
    return out;
}

py::object mixprior_phi(Call& c) {
    const double alpha = host::as_double(c.arg(Phi::alpha));
    const double u = host::as_double(c.arg(Phi::u));
    if (assertions_enabled()) {
        // Both are assertions without a message, skipped when the host runs
        // with assertions disabled; nothing later reads either flag.
        if (c.arg(Phi::varnorm).ptr() != Py_True || c.arg(Phi::adjust_for_con_comp).ptr() != Py_True) {
            PyErr_SetNone(PyExc_AssertionError);
            host::throw_current();
        }
    }
    const bool use_eigs = !c.arg(Phi::eigenvalues).is_none() && !c.arg(Phi::marginal_variances).is_none();
    Grid g = use_eigs ? eigen_path(c) : graph_path(c);
    g = keep_usable(c.global("np"), g);
    return build_prior(c, g, alpha, u, c.arg(Phi::lambda_), c.arg(Phi::return_as_table).ptr() == Py_True);
}

}  // namespace

void declare_distance_closure() {
    if (g_compute_d) return;
    g_compute_d = host::Fn("_compute_d_for_phi")
                      .qualname("mixprior_phi.<locals>._compute_d_for_phi")
                      .params({P(ComputeD::phi, "phi").ann("float").real_to_float()})
                      .returns("float")
                      .impl(compute_d_for_phi)
                      .leak();
}

host::Fn mixprior_phi_fn(py::object eps_default) {
    return host::Fn("mixprior_phi")
        .doc(kDoc)
        .params({P(Phi::graph, "graph").kwonly().ann("Optional[np.ndarray]").def_none(),
                 P(Phi::Q, "Q").kwonly().ann("Optional[np.ndarray]").def_none(),
                 P(Phi::eigenvalues, "eigenvalues").kwonly().ann("Optional[np.ndarray]").def_none(),
                 P(Phi::marginal_variances, "marginal_variances").kwonly().ann("Optional[Union[np.ndarray, float]]").def_none(),
                 P(Phi::rankdef, "rankdef").kwonly().ann("Optional[int]").def_none().as_int().optional(),
                 P(Phi::alpha, "alpha").kwonly().ann("float").real_to_float(),
                 P(Phi::u, "u").kwonly().ann("float").def(py::float_(0.5)).real_to_float(),
                 P(Phi::lambda_, "lambda_").kwonly().ann("Optional[float]").def_none().number_to_float().optional(),
                 P(Phi::varnorm, "varnorm").kwonly().ann("bool").def(py::bool_(true)).as_bool(),
                 P(Phi::return_as_table, "return_as_table").kwonly().ann("bool").def(py::bool_(false)).as_bool(),
                 P(Phi::adjust_for_con_comp, "adjust_for_con_comp").kwonly().ann("bool").def(py::bool_(true)).as_bool(),
                 P(Phi::eps, "eps").kwonly().ann("float").def(std::move(eps_default)).real_to_float(),
                 P(Phi::debug, "debug").kwonly().ann("bool").def(py::bool_(false)).as_bool()})
        .check_order({Phi::alpha, Phi::rankdef, Phi::u, Phi::lambda_, Phi::varnorm, Phi::return_as_table,
                      Phi::adjust_for_con_comp, Phi::eps, Phi::debug})
        .impl(mixprior_phi);
}

}  // namespace mixprior
