// Module quorval.load_adjacency: its namespace, in binding order, the graph
// record class and the declarations of its thirteen functions.
#include "graph.hpp"
#include "host/module.hpp"

namespace graph {
namespace {

using host::P;
using host::Fn;

// The module docstring, handed to QUORVAL_MODULE at the end of the file; its field list matches
// the VeskGraph record declared in exec_module, where cc is filled in by with_cc.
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

// Only three functions carry a docstring through .doc(): add_graph_cc, vesk_load_adjacency and
// vesk_write_graph; the others are defined without one.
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

// VeskGraph.with_cc, declared once for the process at the first load.
const host::Spec* g_with_cc = nullptr;

// Runs on every exec_module call, but the early return on a set g_with_cc means the spec is built
// once and reused by later loads of the module.
void make_specs() {
    if (g_with_cc) return;
    g_with_cc = Fn("with_cc")
                    .qualname("VeskGraph.with_cc")
                    .params({P(WithCc::self, "self")})
                    .returns("'VeskGraph'")
                    .impl(with_cc)
                    .leak();
}

// Names are bound in the order the module namespace should list them: builtins, imported modules,
// the VeskGraph record, then the functions in definition order.
void exec_module(py::module_& m) {
    // A source module starts with its builtins in place; the dataclass
    // decorator compiles its generated methods against this namespace and
    // would otherwise add them in the middle of the module's own names.
    host::bind_builtins(m);
    // Imports are bound as module attributes because the implementations look them up by name
    // through c.global, as matrix.cpp does with "np".
    for (const char* name : {"gzip", "os", "struct", "tempfile"}) m.attr(name) = host::import(name);
    m.attr("np") = host::import("numpy");
    // scipy.sparse is optional; when it is absent, sp is None and matrix_to_graph sends every
    // input down the dense route.
    host::optional_imports(m, nullptr, {{"sp", "scipy.sparse"}});
    // Taken from the sibling module tripfile under this name, which is the name sparse_route looks
    // up to turn a sparse input into coordinate form.
    m.attr("vesk_as_dgTMatrix") = host::from_sibling(m, "tripfile", "vesk_as_dgTMatrix");

    // The record, handed to the host's dataclasses.dataclass with its
    // default options; with_cc sets self.cc.
    make_specs();
    // cc and graph_file default to None, so VeskGraph(n=..., nnbs=..., nbs=...), as make_graph
    // calls it, is a complete construction; assigns({"cc"}) records that with_cc sets that field.
    m.attr("VeskGraph") = host::Record("VeskGraph")
                              .field("n", "int")
                              .field("nnbs", "List[int]")
                              .field("nbs", "List[List[int]]")
                              .field("cc", "Optional[dict]", py::none())
                              .field("graph_file", "Optional[str]", py::none())
                              .method(g_with_cc)
                              .assigns({"cc"})
                              .make(m, host::attr(host::import("dataclasses"), "dataclass"));

    // One False and one 0 object serve as the defaults of every parameter below that uses them.
    const py::object False = py::bool_(false), Zero = py::int_(0);
    // Every str parameter is annotated "str" and restricted with exact() to PyUnicode_Type.
    auto str_param = [](auto arg, const char* name) { return P(arg, name).ann("str").exact(&PyUnicode_Type); };
    // Both internal readers share this signature (filename, offset=0, size_only=False) and differ
    // only in their implementation.
    auto reader = [&](const char* name, host::Impl impl) {
        // The offset is converted first, then size_only taken, then the file
        // name checked, so a bad offset is reported even beside a bad name.
        return Fn(name)
            .params({str_param(ReadFile::filename, "filename"),
                     P(ReadFile::offset, "offset").ann("int").def(Zero).as_int(),
                     P(ReadFile::size_only, "size_only").ann("bool").def(False).as_bool()})
            .returns("Optional[VeskGraph]")
            .check_order({ReadFile::offset, ReadFile::size_only, ReadFile::filename})
            .impl(std::move(impl));
    };
    // Both internal writers take a VeskGraph and a file name and return the name as a str.
    auto writer = [&](const char* name, host::Impl impl) {
        return Fn(name)
            .params({P(WriteFile::g, "g").ann("VeskGraph"), str_param(WriteFile::filename, "filename")})
            .returns("str")
            .result(host::Ret::Str)
            .impl(std::move(impl));
    };

    // Takes no arguments and returns the int magic value of the binary format.
    host::define(m, Fn("vesk_graph_binary_file_magic").returns("int").result(host::Ret::Int).impl(binary_file_magic));
    host::define(m, Fn("_add_graph_cc_impl")
                        .params({P(CcImpl::g, "g").ann("VeskGraph")})
                        .returns("dict")
                        .result(host::Ret::Dict)
                        .impl(add_graph_cc_impl));
    host::define(m, Fn("add_graph_cc")
                        .doc(kAddGraphCcDoc)
                        .params({P(AddCc::graph, "graph").ann("Union[VeskGraph, Any]")})
                        .returns("dict")
                        .result(host::Ret::Dict)
                        .impl(add_graph_cc));
    host::define(m, Fn("vesk_graph_size")
                        .params({P(GraphSize::graph_like, "graph_like").ann("Any")})
                        .returns("int")
                        .result(host::Ret::Int)
                        .impl(graph_size));
    // The ASCII reader is defined before _is_gzip_file, and the binary reader after it, following
    // the binding order.
    host::define(m, reader("_read_ascii_internal", read_ascii));
    host::define(m, Fn("_is_gzip_file").params({str_param(IsGzip::path, "path")}).returns("bool").impl(is_gzip_file));
    host::define(m, reader("_read_binary_internal", read_binary));
    // With size_only true, matrix_to_graph returns the row count from the matrix's shape instead
    // of building a VeskGraph.
    host::define(m, Fn("_matrix_to_graph_internal")
                        .params({P(MatrixToGraph::Q, "Q").ann("Any"),
                                 P(MatrixToGraph::size_only, "size_only").ann("bool").def(False).as_bool()})
                        .returns("VeskGraph")
                        .impl(matrix_to_graph));
    // Positional inputs are gathered into args; size_only can only be given by keyword because it
    // follows the varargs.
    host::define(m, Fn("vesk_load_adjacency")
                        .doc(kLoadAdjacencyDoc)
                        .params({P(Load::args, "args").varargs(),
                                 P(Load::size_only, "size_only").kwonly().ann("bool").def(False).as_bool()})
                        .returns("VeskGraph")
                        .impl(load_adjacency));
    // filename defaults to "graph.dat" and mode to "binary"; any further keyword arguments are
    // collected into kwargs for write_graph.
    host::define(m, Fn("vesk_write_graph")
                        .doc(kWriteGraphDoc)
                        .params({P(WriteGraph::graph_like, "graph_like").ann("Any"),
                                 str_param(WriteGraph::filename, "filename").def(py::str("graph.dat")),
                                 str_param(WriteGraph::mode, "mode").def(py::str("binary")),
                                 P(WriteGraph::kwargs, "kwargs").varkw()})
                        .returns("str")
                        .result(host::Ret::Str)
                        .impl(write_graph));
    host::define(m, writer("_write_graph_ascii_internal", write_ascii));
    host::define(m, writer("_write_graph_binary_internal", write_binary));
    // The last function bound; it takes a VeskGraph and returns its summary as a str.
    host::define(m, Fn("vesk_graph_summary")
                        .params({P(Summary::g, "g").ann("VeskGraph")})
                        .returns("str")
                        .result(host::Ret::Str)
                        .impl(graph_summary));
}

}  // namespace
}  // namespace graph

// The load steps leave as themselves: a missing numpy or tripfile keeps its
// own ImportError.
QUORVAL_MODULE(load_adjacency, graph::kModuleDoc, graph::exec_module)
