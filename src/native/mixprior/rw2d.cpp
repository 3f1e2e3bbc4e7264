// pc_rw2diid_phi: the PC prior of the mixing parameter of the RW2D-IID model.
//
// The grid is placed on a torus about 1.55 times as long on each axis, each
// length rounded up to a product of powers of 2, 3 and 5 (at most 4096), so
// that the precision matrix of the second-order random walk is
// block-circulant and its eigenvalues are the 2-D DFT of its first column.
// Those eigenvalues, scaled to generalised marginal variance 1, go to
// mixprior_phi's eigenvalue path. The transforms are numpy's; the
// generalised inverse of the eigenvalues is taken natively.
#include "mixprior/mixprior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mixprior {
namespace {

using host::P;

// The parameters of pc_rw2diid_phi, in declaration order.
enum class Rw2d { size, alpha, u, lambda_, return_as_table, debug };

const char* const kDoc =
    "PC prior of the RW2D-IID mixing parameter phi, from the FFT eigenvalues of the RW2d kernel.\n"
    "\n"
    "The grid of `size` cells (one number or a pair) is padded to a torus about 1.55 times as\n"
    "long on each axis; the eigenvalues of its second-order random walk, scaled to generalised\n"
    "marginal variance 1, go to mixprior_phi, whose result (a table or the callable prior_phi)\n"
    "is returned.";


// The admissible torus lengths: 8 to 4096, no prime factor but 2, 3 and 5.
std::vector<long long> admissible_lengths() {
    std::vector<long long> good;
    for (long long v = 8; v <= 4096; ++v) {
        long long rest = v;
        for (long long p : {2, 3, 5}) {
            while (rest % p == 0) rest /= p;
        }
        if (rest == 1) good.push_back(v);
    }
    return good;
}

struct Torus {
    long long rows, cols;
};

// Each axis: the smallest admissible length not below max(1, floor(1.55 s)),
// or 4096 beyond it. A size that is not positive is refused.
Torus torus_shape(py::handle np, py::handle size) {
    py::object given = py::reinterpret_borrow<py::object>(size);
    if (host::truthy(host::invoke_method(np, "isscalar", size))) {
        py::object side = host::to_int(size);
        given = py::make_tuple(side, side);
    }
    // The builtin int, the dtype numpy reads as int64.
    py::handle int_dtype = host::type_object(&PyLong_Type);
    py::object s = host::invoke_method(np, "asarray", given, py::arg("dtype") = int_dtype);
    py::object scaled = host::invoke_method(np, "floor", host::mul(py::float_(1.55), s));
    py::object m = host::invoke_method(host::invoke_method(np, "maximum", 1, scaled), "astype", int_dtype);

    const std::vector<long long> good = admissible_lengths();
    long long lengths[2];
    for (int k = 0; k < 2; ++k) {
        const long long want = host::as_int64(host::to_int(host::getitem(m, py::int_(k)))).saturated();
        auto at = std::lower_bound(good.begin(), good.end(), want);
        lengths[k] = at == good.end() ? good.back() : *at;
    }
    for (int k = 0; k < 2; ++k) {
        if (host::as_int64(host::to_int(host::getitem(s, py::int_(k)))).saturated() <= 0) {
            host::raise(PyExc_ValueError, host::format("`size` must give positive grid lengths; got {!r}.", size));
        }
    }
    return {lengths[0], lengths[1]};
}

py::object pc_rw2diid_phi(Call& c) {
    py::object np = c.global("np");
    py::handle size = c.arg(Rw2d::size);
    const Torus t = torus_shape(np, size);
    const Py_ssize_t r = Py_ssize_t(t.rows), cols = Py_ssize_t(t.cols);

    auto sqrt_size = [&](py::handle x) { return host::invoke_method(c.global("math"), "sqrt", host::attr(x, "size")); };
    // Unitary 2-D DFT and its inverse.
    auto DFT2 = [&](py::handle x) {
        return host::truediv(host::invoke_method(host::attr(np, "fft"), "fft2", x), sqrt_size(x));
    };
    auto IDFT2 = [&](py::handle x) {
        return host::mul(host::invoke_method(host::attr(np, "fft"), "ifft2", x), sqrt_size(x));
    };
    // The 5-point Laplacian of the torus centred on cell (0, 0).
    auto make_base_1 = [&](double delta) {
        linalg::Array k = linalg::full(np, r, cols, 0.0);
        k.at(0, 0) = 4.0 + delta;
        k.at(0, 1) = k.at(1, 0) = k.at(r - 1, 0) = k.at(0, cols - 1) = -1.0;
        return k.obj();
    };
    // Its circular self-convolution: the first column of the RW2 precision.
    auto make_base = [&](double delta) {
        py::object k = make_base_1(delta);
        py::object squared = host::power(DFT2(k), py::int_(2));
        return host::mul(host::attr(IDFT2(squared), "real"), sqrt_size(k));
    };

    py::object base = make_base(0.0);
    py::object eig = host::attr(DFT2(base), "real");

    // Generalised inverse of the eigenvalues: the smallest (the null
    // eigenvalue) gets 0, every other one its reciprocal.
    host::BufferView e;
    auto take_eigenvalues = [&] {
        e = host::BufferView::strided(eig);
        if (!e.is_float64() || e.ndim() != 2 || e.shape(0) != r || e.shape(1) != cols) {
            host::type_error("np.fft.fft2 did not give a complex128 array of the torus' shape");
        }
    };
    take_eigenvalues();
    linalg::Array inv = linalg::empty(np, r, cols);
    // Taken again after np.empty ran, which may have resized them.
    take_eigenvalues();
    const char* ep = static_cast<const char*>(e.data());
    const Py_ssize_t s0 = e.stride(0), s1 = e.stride(1);
    auto eig_at = [ep, s0, s1](Py_ssize_t i, Py_ssize_t j) {
        return *reinterpret_cast<const double*>(ep + i * s0 + j * s1);
    };
    const bool clean = linalg::fp_clean(
        [&] {
            // numpy's sort puts NaN last: the smallest value that is not NaN.
            double smallest = std::numeric_limits<double>::quiet_NaN();
            for (Py_ssize_t i = 0; i < r; ++i) {
                for (Py_ssize_t j = 0; j < cols; ++j) {
                    const double x = eig_at(i, j);
                    if (std::isnan(smallest) || x < smallest) smallest = x;
                }
            }
            for (Py_ssize_t i = 0; i < r; ++i) {
                for (Py_ssize_t j = 0; j < cols; ++j) {
                    const double x = eig_at(i, j);
                    inv.at(i, j) = std::isgreater(x, smallest) ? 1.0 / x : 0.0;
                }
            }
        },
        size_t(r) * size_t(cols));
    if (!clean) {
        // numpy's own division, for its warnings on these values.
        py::object smallest = host::getitem(host::invoke_method(np, "sort", host::invoke_method(eig, "ravel")),
                py::int_(0));
        py::object mask = host::compare(eig, smallest, Py_GT);
        py::object recip = host::truediv(py::float_(1.0), host::getitem(eig, mask));
        // Cleared through a view taken after the code above, which may have
        // resized it.
        inv = inv.again("the array of inverse eigenvalues");
        std::fill(inv.data(), inv.data() + r * cols, 0.0);
        host::setitem(inv.obj(), mask, recip);
    }

    // The mean of the inverse eigenvalues: the generalised marginal variance.
    py::object v = host::attr(host::getitem(host::invoke_method(host::attr(np, "fft"), "ifft2", inv.obj()),
            py::make_tuple(0, 0)), "real");
    base = host::mul(base, v);
    py::object e_values = host::invoke_method(host::invoke_method(np, "maximum", 0.0, host::attr(DFT2(base), "real")),
            "ravel");

    return host::invoke(c.global("mixprior_phi"), py::arg("eigenvalues") = e_values,
            py::arg("marginal_variances") = 1.0,
                                    py::arg("return_as_table") = c.arg(Rw2d::return_as_table),
                                    py::arg("debug") = c.arg(Rw2d::debug), py::arg("alpha") = c.arg(Rw2d::alpha),
                                    py::arg("u") = c.arg(Rw2d::u), py::arg("lambda_") = c.arg(Rw2d::lambda_),
                                    py::arg("rankdef") = 1);
}

}  // namespace

host::Fn rw2d_fn() {
    return host::Fn("pc_rw2diid_phi")
        .doc(kDoc)
        .params({P(Rw2d::size, "size").ann("Union[int, Tuple[int, int]]"),
                 P(Rw2d::alpha, "alpha").ann("float").real_to_float(),
                 P(Rw2d::u, "u").ann("float").def(py::float_(0.5)).real_to_float(),
                 P(Rw2d::lambda_, "lambda_").ann("Optional[float]").def_none().number_to_float().optional(),
                 P(Rw2d::return_as_table, "return_as_table").ann("bool").def(py::bool_(false)).as_bool(),
                 P(Rw2d::debug, "debug").ann("bool").def(py::bool_(false)).as_bool()})
        .impl(pc_rw2diid_phi);
}

}  // namespace mixprior
