// Cholesky factorisation without the interpreter lock.
//
// scipy.linalg.cho_factor holds the interpreter lock while LAPACK factorises
// (its wrapper does not release it), which serialises threads that factorise
// side by side. When a module's `la` is scipy.linalg itself with its own
// cho_factor, the same LAPACK routine that cho_factor(R, lower=True) calls
// (scipy's dpotrf, from scipy.linalg.cython_lapack) runs here on the same
// Fortran-ordered copy of R without the lock, so the factor is scipy's, bit
// for bit.
#pragma once

#include "linalg/blocks.hpp"

namespace linalg {

// Finds scipy's routine and functions; call while a module loads, once
// scipy.linalg has been imported. Without them (another scipy build, an
// import error), cho_factor_lower never applies.
void load_lapack();
// cho_factor(R, lower=True)[0], an m x m Fortran-ordered float64 array whose
// lower triangle holds the factor (the strict upper triangle keeps R's
// values). None when `la` is not scipy.linalg with its own cho_factor, when R
// is not a finite, non-empty, square float64 matrix, or when the
// factorisation fails: the caller then runs la.cho_factor itself, for
// scipy's own result and errors.
py::object cho_factor_lower(py::handle np, py::handle la, py::handle R);

}  // namespace linalg
