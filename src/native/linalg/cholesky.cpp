// Cholesky factorisation without the interpreter lock (see cholesky.hpp).
#include "linalg/cholesky.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace linalg {

namespace {

using Potrf = void(char* uplo, int* n, double* a, int* lda, int* info);
constexpr const char* kPotrfSignature =
    "void (char *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_d *, int *, int *)";

// Set while a module loads, under the interpreter lock; the objects are
// held for the life of the process, so the routine they carry stays valid.
Potrf* g_dpotrf = nullptr;
PyObject* g_linalg = nullptr;
PyObject* g_cho_factor = nullptr;

}  // namespace

void load_lapack() {
    if (g_dpotrf) return;
    host::catch_exception([] {
        py::object linalg = host::import("scipy.linalg");
        py::object cho_factor = host::attr(linalg, "cho_factor");
        py::object capi = host::attr(host::import("scipy.linalg.cython_lapack"), "__pyx_capi__");
        py::object capsule = host::getitem(capi, "dpotrf");
        const char* name = PyCapsule_GetName(capsule.ptr());
        if (!name) host::throw_current();
        if (std::strcmp(name, kPotrfSignature) != 0) return;
        void* routine = PyCapsule_GetPointer(capsule.ptr(), name);
        if (!routine) host::throw_current();
        capsule.release();
        g_linalg = linalg.release().ptr();
        g_cho_factor = cho_factor.release().ptr();
        g_dpotrf = reinterpret_cast<Potrf*>(routine);
    });
}

py::object cho_factor_lower(py::handle np, py::handle la, py::handle R) {
    if (!g_dpotrf || la.ptr() != g_linalg) return py::none();
    if (host::attr(la, "cho_factor").ptr() != g_cho_factor) return py::none();
    std::optional<ArrayView> r = ArrayView::of(R, 2);
    if (!r || r->rows() != r->cols() || r->rows() == 0 || r->rows() > INT_MAX) return py::none();

    const Py_ssize_t m = r->rows();
    Array out = empty(np, m, m);
    // R read through a view taken after np.empty ran, which may have resized
    // it: scipy's own cho_factor when it is no longer m x m.
    r = ArrayView::of(R, 2);
    if (!r || r->rows() != m || r->cols() != m) return py::none();
    const ArrayView& src = *r;
    double* fortran = out.data();
    bool finite = true;
    int info = 0;
    run(
        [&] {
            // out holds R in Fortran order (out = R^T in C order), as the
            // copy cho_factor hands to LAPACK; transposed tile by tile.
            constexpr Py_ssize_t kTile = 32;
            for (Py_ssize_t i0 = 0; i0 < m; i0 += kTile) {
                const Py_ssize_t i1 = std::min(m, i0 + kTile);
                for (Py_ssize_t j0 = 0; j0 < m; j0 += kTile) {
                    const Py_ssize_t j1 = std::min(m, j0 + kTile);
                    for (Py_ssize_t i = i0; i < i1; ++i) {
                        for (Py_ssize_t j = j0; j < j1; ++j) {
                            const double x = src.at(i, j);
                            finite = finite && std::isfinite(x);
                            fortran[j * m + i] = x;
                        }
                    }
                }
            }
            if (!finite) return;
            char uplo = 'L';
            int n = int(m), lda = int(m);
            g_dpotrf(&uplo, &n, fortran, &lda, &info);
        },
        size_t(m) * size_t(m));
    if (!finite || info != 0) return py::none();
    return host::attr(out.obj(), "T");
}

}  // namespace linalg
