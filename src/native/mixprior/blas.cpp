// The BLAS thread count while mixprior_phi's graph path works with a pool.
//
// Every worker calls numpy's and scipy's linear algebra, and the BLAS
// libraries behind them start their own threads, one per core by default:
// eight workers on eight cores would run up to sixty-four BLAS threads that
// spin and wait for each other. While a call that runs a pool does its matrix
// work, each BLAS library that threadpoolctl finds is limited to its current
// thread count divided among the workers (at least one thread), and the count
// it had is put back when the call's work is done, however it ends.
// Without threadpoolctl, BLAS is left alone.
//
// The BLAS setting is process-wide, so one call at a time holds a limit: a
// call that starts while another call's limit is in force (from another
// thread, or from inside a worker) runs under that limit and sets none of its
// own, so it can never save a limit as the caller's setting. The call that
// set the limit puts the setting back itself, on its own thread, through the
// limiter's context-manager exit (threadpoolctl lets only the thread that set
// a shared pool's size change it again).
#include "mixprior/mixprior.hpp"

#include <algorithm>
#include <climits>
#include <mutex>

namespace mixprior {
namespace {

// Plain C++ state, shared by every call of the process: whether a call's
// limit is in force.
std::recursive_mutex g_mutex;  // recursive: threadpoolctl's own calls may come back here
bool g_limited = false;

// Holds g_mutex. Waiting for it gives up the interpreter lock, since the
// holder may need that lock to finish (threadpoolctl's calls release it);
// only the wait runs without it, never a call into Python.
class Locked {
public:
    Locked() {
        if (!g_mutex.try_lock()) host::without_lock([] { g_mutex.lock(); });
    }
    ~Locked() { g_mutex.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// threadpoolctl's limiter of the BLAS libraries, or None when there is
// nothing to limit: no threadpoolctl, no BLAS library it knows, every library
// already at or below the share, or threadpoolctl failing in any ordinary way
// (then BLAS is left as it is, as without it).
//
// The loaded libraries are scanned once per call: from threadpoolctl 3.0 on,
// one ThreadpoolController gives both the thread counts and the limiter (its
// limit() works on the libraries that controller found). Releases before it
// have no controller: their threadpool_info and threadpool_limits scan once
// each.
py::object make_limiter(py::handle workers) {
    py::object tpc = host::try_import("threadpoolctl");
    if (tpc.is_none()) return py::none();
    py::object limiter = py::none();
    host::catch_exception([&] {
        const long long share_of = std::max(1LL, host::as_int64(host::to_int(workers)).saturated());
        py::object controller = host::has_attr(tpc, "ThreadpoolController")
                                    ? host::invoke(host::attr(tpc, "ThreadpoolController"))
                                    : py::object();
        py::object libraries = controller ? host::invoke(host::attr(controller,
                "info")) : host::invoke(host::attr(tpc, "threadpool_info"));
        py::str blas("blas");
        long long fewest = LLONG_MAX, most = 0;
        bool any = false;
        host::for_each(libraries, [&](py::handle lib) {
            // `lib["user_api"] == "blas"` by the entry's own __eq__, no identity shortcut.
            if (!host::eq(host::getitem(lib, "user_api"), blas)) return;
            const long long n = host::as_int64(host::to_int(host::getitem(lib, "num_threads"))).saturated();
            any = true;
            fewest = std::min(fewest, n);
            most = std::max(most, n);
        });
        if (!any) return;
        const long long share = std::max(1LL, fewest / share_of);
        if (most <= share) return;
        py::object limit = controller ? host::attr(controller, "limit") : host::attr(tpc, "threadpool_limits");
        limiter = limit(py::arg("limits") = share, py::arg("user_api") = blas);
    });
    return limiter;
}

// The limiter of this call, or None when this call limits nothing: no
// threadpoolctl, nothing to limit, or another call's limit in force.
py::object acquire(py::handle workers) {
    Locked lock;
    if (g_limited) return py::none();
    py::object limiter = make_limiter(workers);
    g_limited = !limiter.is_none();
    return limiter;
}

// Marks the limit as gone on every way out of the call that set it.
struct Released {
    ~Released() {
        Locked lock;
        g_limited = false;
    }
};

}  // namespace

void with_blas_limited(py::handle workers, const std::function<void()>& body) {
    py::object limiter = acquire(workers);
    if (limiter.is_none()) {
        body();
        return;
    }
    Released released;
    py::none none;
    try {
        host::invoke_method(limiter, "__enter__");
    } catch (py::error_already_set&) {
        // The limit is already in force: put it back before passing the error on.
        host::quietly([&] { host::invoke_method(limiter, "restore_original_limits"); });
        throw;
    }
    try {
        body();
    } catch (py::error_already_set&) {
        // The body's error is the one the caller sees.
        host::quietly([&] { host::invoke_method(limiter, "__exit__", none, none, none); });
        throw;
    }
    host::invoke_method(limiter, "__exit__", none, none, none);
}

}  // namespace mixprior
