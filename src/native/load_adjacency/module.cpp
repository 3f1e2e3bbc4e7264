// Module quorval.load_adjacency: its namespace, in binding order, the graph
// record class and the declarations of its thirteen functions.
#include "graph.hpp"
#include "host/module.hpp"

namespace graph {
namespace {

using host::P;
using host::spec;

const char* const kModuleDoc =
    "\n"
    "Read/write VESK graph objects (ASCII or binary), and build graphs from matrices.\n"
    "\n"
    "Graph object mirrors R's structure:\n"
    "- n      : number of nodes (int)\n"
    "- nnbs   : list[int] number of neighbors for each node (1-based nodes)\n"
    "- nbs    : list[list[int]] neighbor lists (1-based indices)\n"
    "- cc     : dict with connected component info:\n"
    "           { 'id': list[int], 'n': int, 'nodes': list[list[int]], 'mean': list[int|None] }\n"
    "\n"
    "Binary format matches the R writer (1-based indices):\n"
    "  int32 magic = -1\n"
    "  int32 n\n"
    "  repeat i=1..n:\n"
    "    int32 i\n"
    "    int32 nnbs[i]\n"
    "    int32 neighbors[nnbs[i]]\n";

const char* const kAddGraphCcDoc =
    "\n    Add connected components info; accept VeskGraph or a graph-like input.\n    ";

const char* const kLoadAdjacencyDoc =
    "\n"
    "    Read a graph from:\n"
    "      - filename (str): ASCII or (gz) binary detected automatically\n"
    "      - VeskGraph: returned as-is (or size)\n"
    "      - matrix (numpy or scipy.sparse)\n"
    "      - definition (sequence of ints/strings) -> treated as inline ASCII\n"
    "    ";

const char* const kWriteGraphDoc = "\n    Write graph to ASCII or binary file. Returns filename.\n    ";

// VeskGraph.with_cc: built from constants only, once for the process.
const host::Spec* with_cc_spec() {
    static const host::Spec* s = [] {
        auto* w = new host::Spec;
        w->name = "with_cc";
        w->qualname = "VeskGraph.with_cc";
        w->params = {P("self")};
        w->returns = "'VeskGraph'";
        w->impl = with_cc;
        return w;
    }();
    return s;
}

// The record: a plain class assembled as a class statement would build it,
// handed to the host's dataclasses.dataclass with its default options.
py::object make_graph_class(py::module_& m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str("VeskGraph");
    py::dict annotations;
    annotations["n"] = py::str("int");
    annotations["nnbs"] = py::str("List[int]");
    annotations["nbs"] = py::str("List[List[int]]");
    annotations["cc"] = py::str("Optional[dict]");
    annotations["graph_file"] = py::str("Optional[str]");
    ns["__annotations__"] = annotations;
    ns["cc"] = py::none();
    ns["graph_file"] = py::none();
    ns["with_cc"] = host::make_function(with_cc_spec(), m.attr("__dict__"));

    py::tuple bases;
    py::object plain = host::steal_or_throw(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject*>(&PyType_Type), py::str("VeskGraph").ptr(), bases.ptr(), ns.ptr(), nullptr));
    // The decorator finds this module through sys.modules, where the import
    // system has put it before running this load step.
    return host::import("dataclasses").attr("dataclass")(plain);
}

void exec_module(py::module_& m) {
    // A source module starts with its builtins in place; the dataclass
    // decorator compiles its generated methods against this namespace and
    // would otherwise add them in the middle of the module's own names.
    py::dict globals = m.attr("__dict__");
    if (!globals.contains("__builtins__")) {
        globals["__builtins__"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    }
    for (const char* name : {"gzip", "os", "struct", "tempfile"}) m.attr(name) = host::import(name);
    m.attr("np") = host::import("numpy");
    m.attr("sp") = host::try_import("scipy.sparse");

    // The sibling in the same package, whatever the package is called.
    m.attr("vesk_as_dgTMatrix") = host::import_from(host::sibling(m, "tripfile"), "vesk_as_dgTMatrix");

    m.attr("VeskGraph") = make_graph_class(m);

    const py::object False = py::bool_(false), Zero = py::int_(0);
    auto str_param = [](const char* name) { return P(name).ann("str").exact(&PyUnicode_Type); };
    auto reader_params = [&] {
        return std::vector<host::Param>{str_param("filename"), P("offset").ann("int").def(Zero).as_int(),
                                        P("size_only").ann("bool").def(False).as_bool()};
    };
    // The offset is converted first, then size_only taken, then the file
    // name checked, so a bad offset is reported even beside a bad name.
    const std::vector<size_t> reader_check_order{1, 2, 0};

    host::define(m, spec("vesk_graph_binary_file_magic", std::nullopt, {}, "int", binary_file_magic, host::Ret::Int));
    host::define(m, spec("_add_graph_cc_impl", std::nullopt, {P("g").ann("VeskGraph")}, "dict", add_graph_cc_impl,
                         host::Ret::Dict));
    host::define(m, spec("add_graph_cc", kAddGraphCcDoc, {P("graph").ann("Union[VeskGraph, Any]")}, "dict",
                         add_graph_cc, host::Ret::Dict));
    host::define(m, spec("vesk_graph_size", std::nullopt, {P("graph_like").ann("Any")}, "int", graph_size,
                         host::Ret::Int));
    host::define(m, spec("_read_ascii_internal", std::nullopt, reader_params(), "Optional[VeskGraph]", read_ascii,
                         host::Ret::None, reader_check_order));
    host::define(m, spec("_is_gzip_file", std::nullopt, {str_param("path")}, "bool", is_gzip_file));
    host::define(m, spec("_read_binary_internal", std::nullopt, reader_params(), "Optional[VeskGraph]", read_binary,
                         host::Ret::None, reader_check_order));
    host::define(m, spec("_matrix_to_graph_internal", std::nullopt,
                         {P("Q").ann("Any"), P("size_only").ann("bool").def(False).as_bool()}, "VeskGraph",
                         matrix_to_graph));
    host::define(m, spec("vesk_load_adjacency", kLoadAdjacencyDoc,
                         {P("args").varargs(), P("size_only").kwonly().ann("bool").def(False).as_bool()},
                         "VeskGraph", load_adjacency));
    host::define(m, spec("vesk_write_graph", kWriteGraphDoc,
                         {P("graph_like").ann("Any"), str_param("filename").def(py::str("graph.dat")),
                          str_param("mode").def(py::str("binary")), P("kwargs").varkw()},
                         "str", write_graph, host::Ret::Str));
    host::define(m, spec("_write_graph_ascii_internal", std::nullopt, {P("g").ann("VeskGraph"), str_param("filename")},
                         "str", write_ascii, host::Ret::Str));
    host::define(m, spec("_write_graph_binary_internal", std::nullopt,
                         {P("g").ann("VeskGraph"), str_param("filename")}, "str", write_binary, host::Ret::Str));
    host::define(m, spec("vesk_graph_summary", std::nullopt, {P("g").ann("VeskGraph")}, "str", graph_summary,
                         host::Ret::Str));
}

}  // namespace
}  // namespace graph

// The load steps leave as themselves: a missing numpy or tripfile keeps its
// own ImportError.
QUORVAL_MODULE(load_adjacency, graph::kModuleDoc, graph::exec_module)
