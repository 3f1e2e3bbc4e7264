// Module quorval.tripfile: its namespace, in binding order, and the
// declarations of its nine functions.
#include "tripfile.hpp"
#include "host/module.hpp"

namespace tripfile {
namespace {

using host::P;
using host::Fn;

// Module docstring, assigned to m.doc() at the start of exec_module.
const char* const kModuleDoc =
    "Sparse-matrix utilities compatible with VESK's R helpers.\n"
    "\n"
    "The functions here mirror vesk.as.sparse, vesk.as.dgTMatrix, vesk.sparse.dim,\n"
    "vesk.sparse.check, vesk.sparse.get, vesk.tripfile.write and vesk.tripfile.read,\n"
    "with '_' in place of '.' in their names.\n"
    "\n"
    "SciPy COO (coordinate) format plays the role of R's Matrix::dgTMatrix.";

// Docstring for vesk_as_sparse; the defaults it leaves unstated are set in exec_module: unique
// True, na_rm False and zeros_rm False.
const char* const kAsSparseDoc =
    "Convert a dense/sparse matrix into SciPy COO (dgTMatrix analogue).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "A : array_like or scipy.sparse matrix\n"
    "    The matrix to convert.\n"
    "unique : bool\n"
    "    If True, coalesce duplicate (i, j) entries (sum them).\n"
    "na_rm : bool\n"
    "    Replace NaNs in the matrix values with zeros.\n"
    "zeros_rm : bool\n"
    "    Remove explicitly stored zeros from the sparse representation.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "coo_matrix\n"
    "    The matrix in coordinate form with float64 values.";

const char* const kSparseCheckDoc =
    "Validate and normalize A into a COO matrix (or return filename).\n"
    "\n"
    "Mirrors R's vesk.sparse.check().";

const char* const kSparseDimDoc =
    "Return the dimensions (nrow, ncol) of A.\n"
    "\n"
    "A string A is taken as the path of a whitespace-delimited (i j Aij)\n"
    "triplet text file.";

// Docstring for _dim_from_triplet_text_file, which vesk_sparse_dim uses when it is given a path
// string.
const char* const kDimFromTripletDoc =
    "Dimensions of a three-column text file i j Aij, following the R helpers'\n"
    "dimension function: the indices count as 0-based (1 is added) when min(i)\n"
    "or min(j) is 0, and as 1-based otherwise.";

// Return annotation shared by the COO-producing functions, kept as text that names the class
// through the module's own sp attribute.
const char* const kCooReturn = "'sp.coo_matrix'";

// Subscripts the given Union with one tuple, giving Union[np.ndarray, 'sp.spmatrix', list]; the
// middle member is a string reference, so no scipy class is needed here.
py::object typing_union(py::handle Union, py::handle np) {
    py::tuple members = py::make_tuple(host::attr(np, "ndarray"), py::str("sp.spmatrix"),
            host::type_object(&PyList_Type));
    return host::getitem(Union, members);
}

// The order matters: typing names must be on the module before ArrayLike is built from its Union,
// and scipy.sparse must load before any function is declared.
void exec_module(py::module_& m) {
    m.doc() = kModuleDoc;

    // os, np and sp are module attributes because the implementations look them up in the module
    // namespace at call time.
    m.attr("os") = host::import("os");
    py::object typing = host::import("typing");
    for (const char* name : {"Any", "Dict", "Optional", "Tuple", "Union"}) m.attr(name) = host::attr(typing, name);
    py::object np = host::import("numpy");
    m.attr("np") = np;

    py::object sp;
    // A failed scipy.sparse import becomes an ImportError with install advice, and the original
    // exception stays as its cause. Loading stops here, so the module never exists without sp.
    if (auto failure = host::catch_exception([&] { sp = host::import("scipy.sparse"); })) {
        host::raise_from(PyExc_ImportError,
                         "scipy is required for tripfile (scipy.sparse). "
                         "Install it with 'pip install scipy'.",
                         *failure);
    }
    m.attr("sp") = sp;

    py::list all;
    // __all__ holds the seven public names. _to_coo and _dim_from_triplet_text_file are defined
    // but left out.
    for (const char* name : {"vesk_as_sparse", "vesk_as_dgTMatrix", "vesk_sparse_dim", "vesk_sparse_check",
                             "vesk_sparse_get", "vesk_tripfile_write", "vesk_tripfile_read"}) {
        all.append(py::str(name));
    }
    m.attr("__all__") = all;
    // Reads Union back from the module, so this must follow the typing loop above.
    m.attr("ArrayLike") = typing_union(host::attr(m, "Union"), np);

    // One default object per value, shared by every parameter that declares it.
    const py::object True = py::bool_(true), False = py::bool_(false), None = py::none();
    const py::object default_file = py::str("SparseMatrix.dat");
    // The filename parameter of both the write and read functions defaults to "SparseMatrix.dat"
    // and is checked against the exact str type. The generic lambda accepts either function's enum
    // member.
    auto file_param = [&](auto arg) { return P(arg, "filename").ann("str").def(default_file).exact(&PyUnicode_Type); };

    // Defined first among the functions, although callers reach it by name at call time rather
    // than through this object.
    host::define(m, Fn("_to_coo")
                        .doc("Convert dense/sparse array-likes to COO with float64 dtype.")
                        .params({P(ToCoo::A, "A").ann("ArrayLike")})
                        .returns(kCooReturn)
                        .impl(to_coo));
    host::define(m, Fn("vesk_as_sparse")
                        .doc(kAsSparseDoc)
                        .params({P(AsSparse::A, "A").ann("ArrayLike"),
                                 P(AsSparse::unique, "unique").ann("bool").def(True).as_bool(),
                                 P(AsSparse::na_rm, "na_rm").ann("bool").def(False).as_bool(),
                                 P(AsSparse::zeros_rm, "zeros_rm").ann("bool").def(False).as_bool()})
                        .returns(kCooReturn)
                        .impl(as_sparse));
    // Takes any positional and keyword arguments and has no docstring; what it accepts is decided
    // inside as_dgTMatrix.
    host::define(m, Fn("vesk_as_dgTMatrix")
                        .params({P(AsDgT::args, "args").varargs(), P(AsDgT::kwargs, "kwargs").varkw()})
                        .returns(kCooReturn)
                        .impl(as_dgTMatrix));
    // Only an exact str path is accepted here, the same check used for filename.
    host::define(m, Fn("_dim_from_triplet_text_file")
                        .doc(kDimFromTripletDoc)
                        .params({P(DimFromText::path, "path").ann("str").exact(&PyUnicode_Type)})
                        .returns("Tuple[int, int]")
                        .impl(dim_from_triplet_text_file));
    host::define(m, Fn("vesk_sparse_dim")
                        .doc(kSparseDimDoc)
                        .params({P(SparseDim::A, "A").ann("Union[str, ArrayLike]")})
                        .returns("Tuple[int, int]")
                        .impl(sparse_dim));
    // must_be_squared defaults to True; the result is either the filename string or a COO matrix,
    // as the return annotation states.
    host::define(m, Fn("vesk_sparse_check")
                        .doc(kSparseCheckDoc)
                        .params({P(SparseCheck::A, "A").ann("Union[str, ArrayLike]"),
                                 P(SparseCheck::must_be_squared, "must_be_squared").ann("bool").def(True).as_bool()})
                        .returns("Union[str, 'sp.coo_matrix']")
                        .impl(sparse_check));
    // row and col both default to None and are marked optional, so either, both or neither may be
    // given.
    host::define(m, Fn("vesk_sparse_get")
                        .params({P(SparseGet::A, "A").ann("'sp.coo_matrix'"),
                                 P(SparseGet::row, "row").ann("Optional[int]").def(None).as_int().optional(),
                                 P(SparseGet::col, "col").ann("Optional[int]").def(None).as_int().optional()})
                        .returns("Dict[str, np.ndarray]")
                        .impl(sparse_get));
    // Declared to return str, with host::Ret::Str applied to the implementation's result.
    host::define(m, Fn("vesk_tripfile_write")
                        .params({P(TripfileWrite::A, "A").ann("ArrayLike"),
                                 file_param(TripfileWrite::filename)})
                        .returns("str")
                        .result(host::Ret::Str)
                        .impl(tripfile_write));
    host::define(m, Fn("vesk_tripfile_read")
                        .params({file_param(TripfileRead::filename)})
                        .returns(kCooReturn)
                        .impl(tripfile_read));
}

}  // namespace
}  // namespace tripfile

// The load steps leave as themselves: the scipy ImportError keeps its cause.
QUORVAL_MODULE(tripfile, nullptr, tripfile::exec_module)
