// The engine's binary graph file:
//
//   int32 magic (-1), int32 n,
//   n records: int32 node, int32 count k, k x int32 neighbour numbers
//
// native byte order, no padding; a whole-file gzip stream is recognised by its
// first two bytes. The reader pulls the stream in large blocks, never more
// than the rest of the records must still hold, and parses each block without
// the interpreter lock. Nothing is sized from a count read from the file:
// records and neighbours are stored as they arrive, so a damaged header or
// count fails with the short-piece error as soon as the bytes run out; a
// file that holds every record of a count no memory can hold fails with
// MemoryError before the record is built (graph.hpp, kFileGraph).
#include "graph.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace graph {
namespace {

constexpr const char* kFormat = "binary";

int32_t load_i32(const char* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

[[noreturn]] void short_piece(const Call& c, int64_t bytes) {
    struct_error(c, "unpack requires a buffer of " + std::to_string(bytes) + " bytes");
}

// The node records after the header, as a resumable state machine over the
// bytes at hand. It holds no host object, so it runs without the lock.
class RecordParser {
public:
    enum class Event { More, Done, Restart, OutOfBounds, Negative };

    RecordParser(int64_t n, Offset off, Nodes& out) : n_(n), off_(off), out_(out) {}

    // Bytes still certainly to come: every remaining record holds at least
    // its node number and count. Reading no more than this never reads past
    // the last record.
    size_t lower_bound() const {
        const int64_t later = std::max<int64_t>(n_ - done_ - 1, 0);
        int64_t now = 8;
        if (phase_ == Phase::Count) now = 4;
        if (phase_ == Phase::Values) now = 4 * left_;
        return size_t(now + 8 * later);
    }
    // The size of the piece being read, as its decoding would report it.
    int64_t piece() const { return phase_ == Phase::Values ? 4 * count_ : 4; }
    int64_t node() const { return node_; }
    int64_t count() const { return count_; }
    // From now on records are only checked, and what was stored goes.
    void stop_storing() {
        if (!store_) return;
        store_ = false;
        std::vector<Nodes::Record>().swap(out_.records);
        std::vector<int64_t>().swap(out_.values);
    }
    bool storing() const { return store_; }

    // Parses the records in [p, end), p left after the last whole piece.
    Event run(const char*& p, const char* end) {
        while (done_ < n_) {
            switch (phase_) {
            case Phase::Node: {
                if (end - p < 4) return Event::More;
                const int64_t v = load_i32(p);
                p += 4;
                if (off_.huge) return Event::OutOfBounds;
                const int64_t idx = v + off_.value;
                if (idx == 0 && !off_.is_one) return Event::Restart;
                if (idx < 1 || idx > n_) return Event::OutOfBounds;
                node_ = idx;
                phase_ = Phase::Count;
                break;
            }
            case Phase::Count: {
                if (end - p < 4) return Event::More;
                count_ = load_i32(p);
                p += 4;
                if (count_ < 0) return Event::Negative;
                if (store_) out_.records.push_back({node_, count_, out_.values.size()});
                if (count_ == 0) {
                    ++done_;
                    phase_ = Phase::Node;
                } else {
                    left_ = count_;
                    phase_ = Phase::Values;
                }
                break;
            }
            case Phase::Values: {
                const int64_t m = std::min<int64_t>(left_, (end - p) / 4);
                if (m == 0) return Event::More;
                if (store_) {
                    for (int64_t j = 0; j < m; ++j) out_.push_value(load_i32(p + 4 * j) + off_.value);
                }
                p += 4 * m;
                left_ -= m;
                if (left_ == 0) {
                    ++done_;
                    phase_ = Phase::Node;
                }
                break;
            }
            }
        }
        return Event::Done;
    }

private:
    enum class Phase { Node, Count, Values };

    int64_t n_;
    Offset off_;
    Nodes& out_;
    int64_t done_ = 0;
    bool store_ = true;
    Phase phase_ = Phase::Node;
    int64_t node_ = 0, count_ = 0, left_ = 0;
};

// The open file: a gzip stream through the module's gzip, else the builtin
// open on a raw descriptor. Closed on every way out.
struct Input {
    std::unique_ptr<host::FileObject> file;
    std::unique_ptr<ByteSource> source;

    Input(const Call& c, py::handle filename, bool gz) {
        if (gz) {
            file = std::make_unique<host::FileObject>(host::invoke_method(c.global("gzip"), "open", filename, "rb"));
            source = std::make_unique<StreamSource>(file->get());
        } else {
            auto f = std::make_unique<host::OpenFile>(c.global("open"), filename, "rb");
            source = std::make_unique<FdSource>(f->fd());
            file = std::move(f);
        }
    }
    void close() { file->close(); }
};

}  // namespace

py::object binary_file_magic(Call&) { return py::int_(-1); }

py::object is_gzip_file(Call& c) {
    host::OpenFile f(c.global("open"), c.arg(IsGzip::path), "rb");
    unsigned char head[2];
    const size_t got = host::read_fully(f.fd(), head, 2);
    f.close();
    return py::bool_(got == 2 && head[0] == 0x1f && head[1] == 0x8b);
}

py::object read_binary(Call& c) {
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(ReadFile::filename));
    const Offset off = offset_of(c.arg(ReadFile::offset));
    const bool size_only = host::truthy(c.arg(ReadFile::size_only));

    if (!host::truthy(host::invoke_method(host::attr(c.global("os"), "path"), "exists", filename))) return py::none();
    const bool gz = host::truthy(host::invoke(c.global("_is_gzip_file"), filename));

    Parsed parsed;
    {
        Input in(c, filename, gz);
        char word[4];
        if (in.source->read(word, 4) < 4) {
            in.close();
            return py::none();
        }
        py::object first = py::int_(load_i32(word));
        py::object magic = host::invoke(c.global("vesk_graph_binary_file_magic"));
        if (host::ne(first, magic)) {
            in.close();
            return py::none();
        }
        if (in.source->read(word, 4) < 4) short_piece(c, 4);
        const int64_t n = load_i32(word);
        if (n < 0) negative_node_count(kFormat, std::to_string(n));
        if (size_only) {
            in.close();
            return py::int_(n);
        }
        parsed.n = n;
        RecordParser parser(n, off, parsed);
        // A record that memory cannot hold, for its node count or for the
        // neighbour numbers that arrive, is not stored; the file is still
        // read to its end, so that one too short for its count gives its own
        // error, and a whole one MemoryError before anything is built.
        MemoryGuard memory(kFileGraph);
        if (!memory.fits(uint64_t(n))) parser.stop_storing();
        std::vector<char> buf;
        size_t pos = 0, end = 0;
        size_t step = kFirstRead;
        bool at_end = false;
        RecordParser::Event ev;
        for (;;) {
            const char* p = buf.data() + pos;
            ev = host::without_lock([&] { return parser.run(p, buf.data() + end); });
            pos = size_t(p - buf.data());
            if (!memory.fits(uint64_t(n), parsed.values.size())) parser.stop_storing();
            if (ev != RecordParser::Event::More) break;
            if (at_end) short_piece(c, parser.piece());
            // Keep the unread tail (less than one int32) and read the next block.
            const size_t tail = end - pos;
            if (tail) std::memmove(buf.data(), buf.data() + pos, tail);
            const size_t want = std::min(std::max<size_t>(parser.lower_bound(), 4), step);
            step = std::min(2 * step, kBlock);
            if (buf.size() < tail + want) buf.resize(tail + want);
            const size_t got = in.source->read(buf.data() + tail, want);
            pos = 0;
            end = tail + got;
            at_end = got < want;
        }
        switch (ev) {
        case RecordParser::Event::Restart:
            in.close();
            parsed = Parsed();  // nothing of the first reading is kept
            return read_from_one(c, "_read_binary_internal", filename);
        case RecordParser::Event::OutOfBounds: out_of_bounds(kFormat);
        case RecordParser::Event::Negative:
            negative_neighbour_count(kFormat, std::to_string(parser.count()), parser.node());
        default: break;
        }
        in.close();
        if (!parser.storing()) throw std::bad_alloc();
    }
    py::int_ n_obj(parsed.n);
    return build_graph(c, parsed, n_obj, filename);
}

py::object write_binary(Call& c) {
    py::handle g = c.arg(WriteFile::g);
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(WriteFile::filename));

    // The whole file is encoded before it is opened.
    std::vector<int32_t> out;
    out.push_back(pack_int32(c, host::invoke(c.global("vesk_graph_binary_file_magic"))));
    py::object n_obj = host::attr(g, "n");
    out.push_back(pack_int32(c, n_obj));
    const Py_ssize_t nodes = nodes_to_write(n_obj);
    py::object nbs = host::attr(g, "nbs");
    // Room for the node headers, never more than the list itself can fill
    // (n may claim more nodes than there are lists).
    if (PyList_CheckExact(nbs.ptr())) out.reserve(2 + 2 * size_t(std::min(nodes, PyList_GET_SIZE(nbs.ptr()))));

    for (Py_ssize_t i = 1; i <= nodes; ++i) {
        py::object nbrs = node_list(nbs, i);
        out.push_back(int32_t(i));
        const Py_ssize_t len = host::length(nbrs);
        out.push_back(len <= INT32_MAX ? int32_t(len) : pack_int32(c, py::int_(len)));
        if (!host::truthy(nbrs)) continue;

        // A plain list of ints within int32 is read in place: nothing of it
        // can run code of the caller's, so the list cannot change under us.
        if (PyList_CheckExact(nbrs.ptr()) && PyList_GET_SIZE(nbrs.ptr()) == len) {
            const size_t mark = out.size();
            Py_ssize_t j = 0;
            for (; j < len; ++j) {
                PyObject* item = PyList_GET_ITEM(nbrs.ptr(), j);
                if (!PyLong_CheckExact(item)) break;
                const host::Int64 x = host::as_int64(item);
                if (!x.fits() || x.value < INT32_MIN || x.value > INT32_MAX) break;
                out.push_back(int32_t(x.value));
            }
            if (j == len) continue;
            out.resize(mark);  // the general path below takes the node again
        }

        // The entries as *nbrs unpacks them: a tuple taken once, so code run
        // while one is packed (a replaced struct.pack for an int beyond
        // int32) cannot change what the rest are read from.
        py::tuple items = host::tuple_of(nbrs);
        const Py_ssize_t got = PyTuple_GET_SIZE(items.ptr());
        if (got != len) {
            struct_error(c, "pack expected " + std::to_string(len) + " items for packing (got " +
                                std::to_string(got) + ")");
        }
        for (Py_ssize_t j = 0; j < got; ++j) out.push_back(pack_int32(c, PyTuple_GET_ITEM(items.ptr(), j)));
    }

    write_file(c, filename, out.data(), out.size() * sizeof(int32_t));
    return filename;
}

}  // namespace graph
