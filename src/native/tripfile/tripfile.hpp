// quorval.tripfile: matrices in coordinate form, their shape checks, single
// rows and columns, and the engine's binary sparse-matrix file.
//
// Every implementation reaches numpy, scipy.sparse, os and its sibling
// functions through the module namespace at call time (Call::global), so a
// replaced module attribute changes what the next call uses.
#pragma once

#include "host/host.hpp"

#include <cstdint>

namespace tripfile {
namespace py = pybind11;
using host::Call;

// The parameters of each function, in declaration order (module.cpp), by
// which its implementation reads them.
enum class ToCoo { A };                               // _to_coo
enum class AsSparse { A, unique, na_rm, zeros_rm };   // vesk_as_sparse
enum class AsDgT { args, kwargs };                    // vesk_as_dgTMatrix
enum class DimFromText { path };                      // _dim_from_triplet_text_file
enum class SparseDim { A };                           // vesk_sparse_dim
enum class SparseCheck { A, must_be_squared };        // vesk_sparse_check
enum class SparseGet { A, row, col };                 // vesk_sparse_get
enum class TripfileWrite { A, filename };             // vesk_tripfile_write
enum class TripfileRead { filename };                 // vesk_tripfile_read

// Coordinate form and shape checks.
py::object to_coo(Call& c);
py::object as_sparse(Call& c);
py::object as_dgTMatrix(Call& c);
py::object dim_from_triplet_text_file(Call& c);
py::object sparse_dim(Call& c);
py::object sparse_check(Call& c);

// Single rows and columns.
py::object sparse_get(Call& c);

// The binary sparse-matrix file.
py::object tripfile_write(Call& c);
py::object tripfile_read(Call& c);

}  // namespace tripfile
