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
