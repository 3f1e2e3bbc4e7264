// quorval.mixprior: priors for the mixing parameter phi of BYM and RW2D-IID
// models, with the BYM constraints, constrained log-determinants and BYM
// scaling they rest on.
//
// One source unit per concern:
//   module.cpp       loading, declarations, worker count, _to_dense, _logit,
//                    _expit, mixprior_Q, and the small shared pieces
//   constraints.cpp  bym_constr_internal
//   logdet.cpp       sparse_det_bym
//   scaling.cpp      varnorm_bym_internal, varnorm_bym
//   distance.cpp     mixprior_phi: arguments and the distance grid (graph
//                    path with its thread pool, eigenvalue path)
//   blas.cpp         the BLAS thread count while a call with a pool works
//   prior.cpp        mixprior_phi: from the distance grid to the prior
//   rw2d.cpp         pc_rw2diid_phi
//
// Every function reads the module's names (np, math, os, la, HAVE_SCIPY,
// UnivariateSpline, ThreadPoolExecutor, varnorm_internal and the module's own
// functions) from its namespace at the moment of the call.
#pragma once

#include "linalg/blocks.hpp"
#include "linalg/module_functions.hpp"

#include <functional>

namespace mixprior {
namespace py = pybind11;
using host::Call;

// The declarations of the functions that other units hold, in the order the
// module defines them (module.cpp declares its own).
host::Fn bym_constr_fn();
host::Fn sparse_det_fn(py::object eps_default);
host::Fn varnorm_bym_internal_fn(py::object eps_default);
host::Fn varnorm_bym_fn(py::object eps_default);
host::Fn mixprior_phi_fn(py::object eps_default);
host::Fn rw2d_fn();

// The declarations of the functions mixprior_phi makes per call (the
// distance function its pool runs, the prior_phi it returns): made once
// while the module loads.
void declare_distance_closure();
void declare_prior_closures();

// The kept grid that the distance half of mixprior_phi hands to the prior
// half: phi values and their distances, 1-D float64 arrays of one length.
struct Grid {
    py::object phi;
    py::object d;
};

// The prior half of mixprior_phi: a PriorTable or the callable prior_phi.
py::object build_prior(const Call& c, const Grid& grid, double alpha, double u, py::handle lambda_,
                       bool return_as_table);

// Runs `body` (the matrix work of a call that runs a pool of `workers`
// threads) with the BLAS libraries of numpy and scipy limited to their thread
// count divided among the workers, through threadpoolctl when it can be
// imported, and puts the caller's setting back on every way out. An error of
// the body wins over one of the restoring; an error of the restoring alone
// propagates.
void with_blas_limited(py::handle workers, const std::function<void()>& body);

// Small shared pieces.
using linalg::divide;
// 1.0 / (1.0 + np.exp(-t)), numpy's arithmetic.
py::object logistic(py::handle np, py::handle t);
// The number of rows of a matrix as its buffer holds them, whatever a
// `.shape` attribute says: the size every native loop and every array sized
// for one takes. An object without a buffer of at least one axis answers
// through `.shape[0]`, with the host's errors.
Py_ssize_t rows_of(py::handle arr);
// print(text) through the module's `print`, written in one piece so that
// lines printed from several threads stay whole.
void print_line(const Call& c, py::handle text);

}  // namespace mixprior
