// The declarations of the module functions that varnorm, covmat and mixprior
// each define on themselves (module_functions.hpp), and the default of a
// module's eps.
#include "linalg/module_functions.hpp"

namespace linalg {

using host::P;

// Used as the annotation of Q wherever Q may be a dense array or a scipy sparse matrix.
const char* const kDenseOrSparse = "Union[np.ndarray, 'sp.spmatrix']";

host::Fn to_dense_fn() {
    return host::Fn("_to_dense").params({P(ToDense::Q, "Q").ann(kDenseOrSparse)}).returns("np.ndarray").impl(to_dense);
}

// Each module passes its own annotation for Q; when `documented` is false the function gets no
// docstring.
host::Fn components_fn(const char* q_annotation, bool documented) {
    host::Fn fn("_connected_components_from_Q");
    if (documented) {
        fn.doc("\n    Build an undirected graph from the sparsity pattern of Q (off-diagonals).\n"
               "    Return a list of node-index arrays, one per connected component.\n    ");
    }
    return fn.params({P(ComponentsFromQ::Q, "Q").ann(q_annotation)}).returns("List[np.ndarray]").impl(connected_components_from_Q);
}

host::Fn nullspace_fn(bool documented) {
    host::Fn fn("_nullspace");
    if (documented) {
        fn.doc("\n    Orthonormal basis (columns) for the nullspace of A (rows are constraints).\n"
               "    If A is empty, return I.\n    ");
    }
    // rtol defaults to the float 1e-12 when the caller leaves it out.
    return fn.params({P(Nullspace::A, "A").ann("np.ndarray"),
                       P(Nullspace::rtol, "rtol").ann("float").def(py::float_(1e-12)).number_to_float()})
        .returns("np.ndarray")
        .impl(nullspace);
}

host::Fn rowwise_diag_fn(bool documented) {
    host::Fn fn("_rowwise_diag_of_USUt");
    if (documented) fn.doc("diag(U S U^T) with S=Sinv given explicitly.");
    return fn.params({P(RowwiseDiag::U, "U").ann("np.ndarray"), P(RowwiseDiag::Sinv, "Sinv").ann("np.ndarray")})
        .returns("np.ndarray")
        .impl(rowwise_diag_of_USUt);
}

// math.sqrt(np.finfo(float).eps), with math and np read from the module's own attributes at the
// time of the call, so a module that replaced either gets its own value.
py::object sqrt_eps(py::module_& m) {
    return host::invoke_method(host::attr(m, "math"), "sqrt", host::attr(host::invoke_method(host::attr(m, "np"),
            "finfo", host::float_type()), "eps"));
}

}  // namespace linalg
