// One entry for every graph description: a file (binary first, then ASCII),
// an inline definition (written to a temporary file and read back), a graph
// record (passed through) or a matrix; the node count of any of them; and
// writing any of them in either format.
#include "graph.hpp"

namespace graph {
namespace {

py::object read_file(const Call& c, py::handle path, bool size_only) {
    py::object r = host::invoke(c.global("_read_binary_internal"), path, py::arg("offset") = 0,
            py::arg("size_only") = size_only);
    if (!r.is_none()) return r;
    r = host::invoke(c.global("_read_ascii_internal"), path, py::arg("offset") = 0, py::arg("size_only") = size_only);
    if (!r.is_none()) return r;
    host::raise(PyExc_ValueError, host::concat({py::str("Unrecognized graph file: "), path}));
}

// Every argument becomes one line of a temporary file, which is then read
// as a graph file. The file is removed on every way out.
py::object read_inline(const Call& c, py::handle args, bool size_only) {
    py::object tmp =
        host::invoke_method(c.global("tempfile"), "NamedTemporaryFile", "w", py::arg("delete") = false,
                py::arg("encoding") = "utf-8");
    py::object name = host::attr(tmp, "name");

    // A file already gone (or not removable) is no error of the reading.
    auto remove = [&] {
        py::object unlink = host::attr(c.global("os"), "unlink");
        host::catch_error(PyExc_OSError, [&] { host::call_one(unlink, name); });
    };

    try {
        try {
            py::str newline("\n");
            const Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
            for (Py_ssize_t k = 0; k < count; ++k) {
                py::object a = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), k));
                py::object text = PyUnicode_CheckExact(a.ptr()) ? a : py::object(host::str_of(a));
                host::invoke_method(tmp, "write", host::concat({text, newline}));
            }
        } catch (py::error_already_set& e) {
            host::cleanup_during(e, [&] { host::invoke_method(tmp, "close"); });
            throw;
        }
        host::invoke_method(tmp, "close");
    } catch (py::error_already_set& e) {
        host::cleanup_during(e, remove);
        throw;
    }

    py::object result;
    try {
        result = host::invoke(c.global("vesk_load_adjacency"), name, py::arg("size_only") = size_only);
    } catch (py::error_already_set& e) {
        host::cleanup_during(e, remove);
        throw;
    }
    remove();
    return result;
}

}  // namespace

py::object load_adjacency(Call& c) {
    py::handle args = c.arg(Load::args);
    const bool size_only = host::truthy(c.arg(Load::size_only));
    if (PyTuple_GET_SIZE(args.ptr()) == 0) {
        host::value_error("Provide a graph description (file, matrix, or inline sequence)");
    }
    py::object graph = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));

    if (host::is_instance(graph, &PyUnicode_Type)) {
        py::object path = host::attr(c.global("os"), "path");
        if (host::truthy(host::invoke_method(path, "exists", graph)) && host::truthy(host::invoke_method(path,
                "isfile", graph))) {
            return read_file(c, graph, size_only);
        }
        return read_inline(c, args, size_only);
    }
    if (PyTuple_GET_SIZE(args.ptr()) > 1) return read_inline(c, args, size_only);
    if ((host::is_instance(graph, &PyLong_Type) || host::is_instance(graph, &PyFloat_Type)) &&
        !host::has_attr(graph, "shape")) {
        return read_inline(c, args, size_only);
    }
    if (host::is_instance(graph, c.global("VeskGraph"))) {
        if (size_only) return host::attr(graph, "n");
        return graph;
    }
    return host::invoke(c.global("_matrix_to_graph_internal"), graph, py::arg("size_only") = size_only);
}

py::object graph_size(Call& c) {
    return host::invoke(c.global("vesk_load_adjacency"), c.arg(GraphSize::graph_like), py::arg("size_only") = true);
}

py::object write_graph(Call& c) {
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(WriteGraph::filename));
    py::object g = host::invoke(c.global("vesk_load_adjacency"), c.arg(WriteGraph::graph_like));
    py::object mode = host::call_method(c.arg(WriteGraph::mode), "lower");
    const char* writer = nullptr;
    if (PyUnicode_Check(mode.ptr())) {
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "binary") == 0) writer = "_write_graph_binary_internal";
        if (PyUnicode_CompareWithASCIIString(mode.ptr(), "ascii") == 0) writer = "_write_graph_ascii_internal";
    }
    if (!writer) host::value_error("mode must be 'binary' or 'ascii'");
    return host::invoke(c.global(writer), g, filename);
}

}  // namespace graph
