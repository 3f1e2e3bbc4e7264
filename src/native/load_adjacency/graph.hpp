// quorval.load_adjacency: the graph record VeskGraph, its connected
// components, the engine's binary and ASCII graph files, graphs from matrices
// and inline definitions, and the text summary.
//
// Every implementation reaches its siblings, the record class and the host
// modules (os, gzip, struct, tempfile, np, sp) through the module namespace at
// call time (Call::global), so a replaced module attribute changes what the
// next call uses.
//
// Large graphs stay native end to end: the readers parse blocks of the file
// into flat arrays without the interpreter lock, and the only Python objects
// made are those the record must hold: its lists and one int per entry. The
// ints are made in list order, so that everything that later walks the lists
// (the components, the host's collector, their release) reads memory in
// order; ints shared between lists would be smaller but are visited at
// random, which costs more than making them.
//
// This header is what the module's files share. The files:
//
//   module.cpp        the namespace, the record class and the declarations
//   dispatch.cpp      one entry for every graph description; the writers' entry
//   binary.cpp        the binary graph file, plain or gzip
//   ascii.cpp         the ASCII graph file
//   utf8.cpp          the ASCII reader's UTF-8 check
//   matrix.cpp        graphs from dense and sparse matrices
//   components.cpp    connected components
//   summary.cpp       the text summary
//   builder.cpp       the record assembly from what a reader gathered, and the
//                     shared ints and collector pause of every list maker
//   fileio.cpp        the I/O the readers and writers share
//   memory_guard.cpp  the memory a record may take
#pragma once

#include "host/host.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace graph {
namespace py = pybind11;
using host::Call;

// The parameters of each function, in declaration order (module.cpp), by
// which its implementation reads them. The two readers share one parameter
// list, and so do the two writers.
enum class CcImpl { g };                              // _add_graph_cc_impl
enum class AddCc { graph };                           // add_graph_cc
enum class WithCc { self };                           // VeskGraph.with_cc
enum class GraphSize { graph_like };                  // vesk_graph_size
enum class ReadFile { filename, offset, size_only };  // _read_ascii_internal, _read_binary_internal
enum class IsGzip { path };                           // _is_gzip_file
enum class MatrixToGraph { Q, size_only };            // _matrix_to_graph_internal
enum class Load { args, size_only };                  // vesk_load_adjacency
enum class WriteGraph { graph_like, filename, mode, kwargs };  // vesk_write_graph
enum class WriteFile { g, filename };                 // _write_graph_ascii_internal, _write_graph_binary_internal
enum class Summary { g };                             // vesk_graph_summary

// Components (components.cpp).
py::object add_graph_cc_impl(Call& c);
py::object add_graph_cc(Call& c);
py::object with_cc(Call& c);
// g.cc = add_graph_cc(g), through the module's add_graph_cc.
void set_components(const Call& c, py::handle g);

// Binary graph file (binary.cpp).
py::object binary_file_magic(Call& c);
py::object is_gzip_file(Call& c);
py::object read_binary(Call& c);
py::object write_binary(Call& c);

// ASCII graph file (ascii.cpp).
py::object read_ascii(Call& c);
py::object write_ascii(Call& c);

// Matrix to graph (matrix.cpp).
py::object matrix_to_graph(Call& c);

// Input dispatch and writing (dispatch.cpp).
py::object load_adjacency(Call& c);
py::object graph_size(Call& c);
py::object write_graph(Call& c);

// Summary (summary.cpp).
py::object graph_summary(Call& c);

// ---------------------------------------------------------------- the record builder (builder.cpp)

// The host's IndexError "list index out of range".
[[noreturn]] void index_out_of_range();

// Keeps the host's cyclic garbage collector from running while a large
// graph's lists are made (the lists hold only ints, so no cycle can form
// meanwhile, and the lock is held throughout). Without it, making a million
// lists would start collections that walk every list made so far again and
// again. The collector's earlier state comes back on every way out.
class CollectorPause {
public:
    CollectorPause();
    ~CollectorPause();
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_ = false;
};

// The int objects 1..size, each made once when first asked for and then
// shared (ints are immutable, so sharing them is invisible to the caller).
class IntCache {
public:
    explicit IntCache(size_t size) : ints_(size) {}
    // A new reference to the int k (1 <= k <= size).
    PyObject* get(size_t k);

private:
    std::vector<py::object> ints_;
};

// A new host int; its failure is thrown.
inline PyObject* new_int(long long v) {
    PyObject* obj = PyLong_FromLongLong(v);
    if (!obj) host::throw_current();
    return obj;
}

// What a graph-file reader gathers before the record is built: the node
// count and every node record in file order. Neighbour numbers are kept with
// the reading offset already added. The parsers fill this part without the
// interpreter lock, so it holds no Python object.
struct Nodes {
    struct Record {
        int64_t node;   // 1-based, within 1..n
        int64_t count;  // as read, >= 0
        size_t start;   // first neighbour in `values` (when count > 0)
    };
    // In `values`: the number is one only a host int holds (Parsed::bigs).
    static constexpr int64_t kBig = INT64_MIN;

    int64_t n = 0;
    std::vector<Record> records;
    std::vector<int64_t> values;

    void push_value(int64_t v) { values.push_back(v); }
};

// With the numbers only a host int can hold, which the host side of a
// reader adds (their slots in `values` hold kBig).
struct Parsed : Nodes {
    std::vector<std::pair<size_t, py::object>> bigs;  // by position, ascending

    void push_big(py::object v) {
        bigs.emplace_back(values.size(), std::move(v));
        values.push_back(kBig);
    }
};

// Builds VeskGraph(n=n_obj, nnbs=..., nbs=..., cc=None, graph_file=filename)
// from what a reader gathered (the last record of a node gives its count, the
// last one with a positive count its neighbours), then sets its cc through
// the module's add_graph_cc. `parsed` is emptied on the way.
py::object build_graph(Call& c, Parsed& parsed, py::handle n_obj, py::handle filename);

// ---------------------------------------------------------------- shared I/O (fileio.cpp)

// The readers ask the file for blocks that grow from a small first one, so
// that a small file (or a count it cannot back) costs no large buffer.
constexpr size_t kFirstRead = size_t(64) << 10;
constexpr size_t kBlock = size_t(4) << 20;

// Offsets and numbers within this bound add up within int64.
constexpr int64_t kSmall = int64_t(1) << 62;

// The reading offset as a C integer. An offset beyond kSmall (`huge`) puts
// every node number out of 1..n, so the first record fails its range check.
struct Offset {
    int64_t value = 0;
    bool huge = false;
    bool is_one = false;
};
Offset offset_of(py::handle obj);

// A file whose node numbers start at 0: the module's reader `reader` run
// again on it with offset 1.
py::object read_from_one(const Call& c, const char* reader, py::handle filename);

// The readers' errors; `format` names the file ("binary", "ASCII").
[[noreturn]] void out_of_bounds(const char* format);
[[noreturn]] void negative_node_count(const char* format, const std::string& n);
[[noreturn]] void negative_neighbour_count(const char* format, const std::string& count, int64_t node);

// A source of bytes: a raw descriptor, or a host file object read in large
// blocks (gzip streams).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes into dst; fewer only at the end of the stream.
    virtual size_t read(char* dst, size_t n) = 0;
};

class FdSource : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    size_t read(char* dst, size_t n) override;

private:
    int fd_;
};

class StreamSource : public ByteSource {
public:
    explicit StreamSource(py::handle file) : file_(file) {}
    size_t read(char* dst, size_t n) override;

private:
    py::handle file_;
};

// The host's struct.error with this message.
[[noreturn]] void struct_error(const Call& c, const std::string& message);
// The int32 that struct.pack("=i", value) stores; its error is the host's own.
int32_t pack_int32(const Call& c, py::handle value);

// For the writers: how many nodes range(1, n + 1) runs through, and the
// neighbour list of node i, nbs[i - 1].
Py_ssize_t nodes_to_write(py::handle n_obj);
py::object node_list(py::handle nbs, Py_ssize_t i);

// Writes `bytes` to `filename` through the builtin open ("wb"): called only
// once the whole content is encoded, so a graph that cannot be encoded never
// touches the file.
void write_file(const Call& c, py::handle filename, const void* bytes, size_t size);

// ---------------------------------------------------------------- UTF-8 (utf8.cpp)

// Where the first sequence in s[0, n) that is not strict UTF-8 (as the host
// decodes it) starts; n when there is none. Runs without the lock.
size_t utf8_error_at(const unsigned char* s, size_t n);

// ---------------------------------------------------------------- memory guard (memory_guard.cpp)

// What building a graph record costs at its peak, in bytes per node and per
// neighbour number: the record's lists and ints, its components and the
// native arrays behind them. Measured as the peak resident memory of the
// whole call at 10^6 and 4 x 10^6 nodes on CPython 3.9, 3.11 and 3.13 (the
// figures within 1% of each other), with about a sixth more as margin. A
// count read from the input that the machine's memory cannot hold at this
// rate is refused with MemoryError before anything is built, instead of the
// process being ended by the system once memory runs out.
struct Footprint {
    uint64_t per_node;
    uint64_t per_entry;
};
// A record read from a file or an inline definition, or made from a dense
// matrix: 292 bytes a node at the most (no neighbours, so that every node
// is a component of its own), 52 a neighbour number (a node's first; 41
// each for more).
constexpr Footprint kFileGraph{340, 64};
// A record from a sparse matrix, whose neighbour numbers are numpy
// integers: 308 bytes a row, 150 a stored entry.
constexpr Footprint kMatrixGraph{360, 176};
// The components of a record that is already there: 210 bytes a node.
constexpr Footprint kComponents{245, 0};

// Memory the process may fill, in bytes: the machine's physical memory, or
// the limit of its control group (a container) when that is lower; 0 when
// unknown.
size_t usable_memory();

// Whether records of a given size fit memory at the rate of a footprint.
// The system is asked for its memory once, and only for a record larger
// than what the host interpreter with numpy loaded takes itself (such a
// small one always passes), so that small records cost no file reads.
class MemoryGuard {
public:
    explicit MemoryGuard(const Footprint& f) : f_(f) {}
    // A record of `nodes` nodes and `entries` neighbour numbers.
    bool fits(uint64_t nodes, uint64_t entries = 0);

private:
    Footprint f_;
    size_t memory_ = 0;
    bool asked_ = false;
};

}  // namespace graph
