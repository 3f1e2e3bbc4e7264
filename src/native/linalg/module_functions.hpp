// The module functions that varnorm, covmat and mixprior each define on
// themselves: `_to_dense`, `_connected_components_from_Q`, `_nullspace` and
// `_rowwise_diag_of_USUt`. Defined on each module, they read that module's
// namespace (`np`, `sp`, `HAVE_SCIPY`, its own `_to_dense`) at every call.
//
// Their implementations are in module_functions.cpp, their declarations for
// host::define (and the default of a module's eps) in module_declarations.cpp.
// The `constr` parameter that these modules' own functions declare alike is
// here too.
#pragma once

#include "linalg/blocks.hpp"

namespace linalg {

// ------------------------------------------------------------ declarations

// Annotation text of a Q that may be dense or scipy sparse.
extern const char* const kDenseOrSparse;

// The `constr` parameter of the functions that take a constraint dict
// (varnorm's, covmat, mixprior's sparse_det_bym): exactly a dict, or None,
// its default. Named by the function's own argument enum.
template <class E>
host::Param constraints_param(E value) {
    return host::P(value, "constr").ann("Optional[Dict[str, np.ndarray]]").def_none().exact(&PyDict_Type).optional();
}

// Declarations for host::define. `documented` gives the docstrings that
// varnorm's copies carry (the other modules' copies have none);
// `q_annotation` is the annotation text of the component search's Q.
host::Fn to_dense_fn();
host::Fn components_fn(const char* q_annotation, bool documented);
host::Fn nullspace_fn(bool documented);
host::Fn rowwise_diag_fn(bool documented);

// The default of a module's eps: math.sqrt(np.finfo(float).eps) through the
// module's own math and np, made while it loads (each function gets its own
// float object).
py::object sqrt_eps(py::module_& m);

// ------------------------------------------------------------ implementations

// The parameters of each module function, in declaration order.
enum class ToDense { Q };
enum class ComponentsFromQ { Q };
enum class Nullspace { A, rtol };
enum class RowwiseDiag { U, Sinv };

py::object to_dense(host::Call& c);
py::object connected_components_from_Q(host::Call& c);
py::object nullspace(host::Call& c);
py::object rowwise_diag_of_USUt(host::Call& c);

}  // namespace linalg
