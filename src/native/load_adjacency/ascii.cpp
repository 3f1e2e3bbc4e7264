// The ASCII graph file: whitespace-separated integers (n, then per node its
// number, its neighbour count and its neighbours), "#" comments to the end of
// a line, UTF-8 text with any line ends.
//
// The reader streams the file in large blocks and keeps only the current line
// whole. Plain lines (ASCII, decimal tokens of modest size) are split, checked
// and fed to the record state machine without the interpreter lock; a line
// that needs the host's own rules (other characters, which may be Unicode
// whitespace or digits; a token int() must judge; a byte that is not UTF-8)
// is handed to the host's decoder, str.split and int() with the lock held.
//
// Errors come out in the order a reader that first decodes the whole file,
// then converts every token, then walks the records would give them: a byte
// that is not UTF-8 anywhere first, then the first token that is no integer,
// then the node count, then the first faulty record. So after a record fault
// the rest of the file is still checked, though not stored.
#include "graph.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace graph {
namespace {

constexpr const char* kFormat = "ASCII";

// The ASCII bytes that str.split() and str.strip() count as whitespace.
inline bool is_space(unsigned char b) { return (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x20); }

// A decimal token as int() reads it ([+-] digits with single underscores
// between them), when it has at most 18 significant digits. False sends the
// token to the host's int().
bool parse_small(const char* p, const char* e, int64_t& out) {
    bool neg = false;
    if (p < e && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    if (p == e || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    int digits = 0;
    bool underscore = false;
    for (; p < e; ++p) {
        const char ch = *p;
        if (ch == '_') {
            if (underscore) return false;
            underscore = true;
            continue;
        }
        if (ch < '0' || ch > '9') return false;
        underscore = false;
        if (v == 0 && ch == '0') continue;
        if (++digits > 18) return false;
        v = v * 10 + (ch - '0');
    }
    if (underscore) return false;
    out = neg ? -v : v;
    return true;
}

// The host's UnicodeDecodeError for these bytes, whose first faulty
// sequence is the one the scan found.
[[noreturn]] void raise_decode_error(const char* b, size_t len) {
    PyObject* s = PyUnicode_DecodeUTF8(b, Py_ssize_t(len), "strict");
    if (!s) host::throw_current();
    Py_DECREF(s);
    PyObject* err = PyUnicodeDecodeError_Create("utf-8", b, Py_ssize_t(len), 0, 1, "invalid data");
    if (err) {
        PyErr_SetObject(PyExc_UnicodeDecodeError, err);
        Py_DECREF(err);
    }
    host::throw_current();
}

py::object decode(const char* b, const char* e) {
    return host::steal_or_throw(PyUnicode_DecodeUTF8(b, e - b, "strict"));
}

// One token: a C integer when it is small, else the host int.
struct Token {
    int64_t v = 0;
    py::object big;  // set when only a host int holds the value
    bool small() const { return !big; }
    py::object obj() const { return big ? big : host::steal_or_throw(PyLong_FromLongLong(v)); }
};

std::string text_of(py::handle obj) { return host::utf8(host::to_str(obj)); }

// What the reader knows of the file so far, with no Python object in it: the
// record state machine and the scan of plain lines, which run without the
// interpreter lock. The host side (Reader below) hands it the tokens of the
// lines only the host can read, and keeps the Python objects (a number too
// large for a C integer, the error of the first token that is no integer).
struct ParseState {
    enum class Mode { Feed, Check, Skip };  // tokens stored / only checked / only UTF-8 checked
    enum class Pass { NeedHost, NeedData, Finished };
    enum class State { Head, Node, Count, Values };
    enum class Fault { None, Restart, OutOfBounds, NegativeNodes, NoMemory, Overflow, NegativeCount };

    ParseState(Offset offset, bool size_only, Nodes& nodes)
        : off(offset), size_only(size_only), out(nodes) {}

    // Whether the record of what has been stored so far still fits memory:
    // the node count, every neighbour number, and the records beyond one a
    // node (a node may be described again and again), each of which costs
    // less than a neighbour number.
    bool within_memory() {
        const size_t extra = out.records.size() > size_t(out.n) ? out.records.size() - size_t(out.n) : 0;
        return memory.fits(uint64_t(out.n), uint64_t(out.values.size() + extra));
    }

    // The plain lines of buf[ls, end) from `scan` on, up to the first line
    // the host must read (its end in host_le), the end of the bytes at hand,
    // or the end of the file.
    Pass pass(const char* buf, size_t& ls, size_t& scan, size_t end, bool eof, size_t& host_le) {
        for (;;) {
            size_t le = scan;
            while (le < end && buf[le] != '\n' && buf[le] != '\r') ++le;
            bool terminated = le < end;
            if (!terminated) {
                if (!eof) {
                    scan = end;
                    return Pass::NeedData;
                }
                if (ls == end) return Pass::Finished;
            }
            if (!line(buf + ls, buf + le)) {
                host_le = le;
                return Pass::NeedHost;
            }
            ls = scan = terminated ? le + 1 : le;
            if (!terminated) return Pass::Finished;
        }
    }

    // A line handled without the host; false (nothing consumed) when the
    // host must handle it.
    bool line(const char* b, const char* e) {
        const auto* ub = reinterpret_cast<const unsigned char*>(b);
        if (mode == Mode::Skip) return utf8_error_at(ub, size_t(e - b)) == size_t(e - b);
        const char* h = static_cast<const char*>(std::memchr(b, '#', size_t(e - b)));
        if (!h) h = e;
        const auto* uh = reinterpret_cast<const unsigned char*>(h);
        if (utf8_error_at(uh, size_t(e - h)) != size_t(e - h)) return false;
        toks.clear();
        for (const char* p = b; p < h;) {
            if (is_space(static_cast<unsigned char>(*p))) {
                ++p;
                continue;
            }
            const char* t = p;
            while (p < h && !is_space(static_cast<unsigned char>(*p))) {
                if (static_cast<unsigned char>(*p) >= 0x80) return false;
                ++p;
            }
            int64_t v;
            if (!parse_small(t, p, v)) return false;
            toks.push_back(v);
        }
        if (mode != Mode::Feed || toks.empty()) return true;
        if (off.huge) return false;
        for (int64_t v : toks) {
            if (!offset_fits(v)) return false;
        }
        for (int64_t v : toks) {
            feed(v);
            if (mode != Mode::Feed) break;
        }
        return true;
    }

    void set_fault(Fault f) {
        fault = f;
        mode = Mode::Check;
    }

    // Whether token + offset is a C integer that is not the marker of a
    // number kept as a host int. Both may each be as large as 2^62, so their
    // sum can leave int64 or land on the marker: such a token takes the
    // host's addition.
    bool offset_fits(int64_t v) const {
        int64_t sum;
        return !off.huge && !__builtin_add_overflow(v, off.value, &sum) && sum != Parsed::kBig;
    }

    // One small token (|v| <= 2^62); a node number or neighbour number only
    // when offset_fits(v).
    void feed(int64_t v) {
        have_tokens = true;
        switch (state) {
        case State::Head:
            n = v;
            state = State::Node;
            if (v < 0) {
                fault_text = std::to_string(v);
                set_fault(Fault::NegativeNodes);
            } else if (size_only) {
                mode = Mode::Check;
            } else if (!memory.fits(uint64_t(v))) {
                set_fault(Fault::NoMemory);
            } else {
                out.n = v;
            }
            return;
        case State::Node: {
            const int64_t idx = v + off.value;
            if (idx == 0 && !off.is_one) return set_fault(Fault::Restart);
            if (idx < 1 || idx > n) return set_fault(Fault::OutOfBounds);
            node = idx;
            state = State::Count;
            return;
        }
        case State::Count:
            if (v < 0) {
                fault_text = std::to_string(v);
                return set_fault(Fault::NegativeCount);
            }
            count_text.clear();
            count = v;
            given = 0;
            out.records.push_back({node, v, out.values.size()});
            state = v == 0 ? State::Node : State::Values;
            return;
        case State::Values:
            out.push_value(v + off.value);
            if (++given == count) state = State::Node;
            return;
        }
    }

    const Offset off;
    const bool size_only;
    MemoryGuard memory{kFileGraph};
    Nodes& out;

    Mode mode = Mode::Feed;
    State state = State::Head;
    Fault fault = Fault::None;
    std::string fault_text, count_text;
    bool have_tokens = false;
    int64_t n = 0, node = 0, count = 0, given = 0;
    std::vector<int64_t> toks;  // of the current line
};

// The reader: the file in blocks, the parse state's passes without the lock,
// and with the lock the lines only the host can read.
class Reader {
    using Mode = ParseState::Mode;
    using Pass = ParseState::Pass;
    using State = ParseState::State;
    using Fault = ParseState::Fault;

public:
    Reader(ByteSource& src, py::handle offset, bool size_only)
        : src_(src), offset_(py::reinterpret_borrow<py::object>(offset)), p_(offset_of(offset), size_only, out_) {}
    // The parse state refers to this reader's own records.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    enum class Result { NoTokens, Size, Restart, Graph };

    // Reads the whole file; raises what the file's first fault calls for.
    Result run() {
        // Small files need no large buffer: it grows with each read up to a block.
        std::vector<char> buf(kFirstRead);
        size_t ls = 0, scan = 0, end = 0, host_le = 0;
        bool eof = false;
        for (;;) {
            const Pass pass = host::without_lock([&] { return p_.pass(buf.data(), ls, scan, end, eof, host_le); });
            // Checked once a pass (a block of the file at most): what a
            // file asks for beyond memory stops being stored, and the rest
            // of the file is only checked.
            if (p_.mode == Mode::Feed && !p_.within_memory()) p_.set_fault(Fault::NoMemory);
            if (pass == Pass::Finished) break;
            if (pass == Pass::NeedHost) {
                const bool terminated = host_le < end;
                host_line(buf.data() + ls, buf.data() + host_le, terminated);
                ls = scan = terminated ? host_le + 1 : host_le;
                continue;
            }
            // More bytes: keep the current line, grow when it fills the buffer.
            if (ls > 0) {
                std::memmove(buf.data(), buf.data() + ls, end - ls);
                scan -= ls;
                end -= ls;
                ls = 0;
            }
            if (end == buf.size() || buf.size() < kBlock) buf.resize(buf.size() * 2);
            const size_t want = buf.size() - end;
            const size_t got = src_.read(buf.data() + end, want);
            end += got;
            eof = got < want;
        }
        return finish();
    }

    // The node count as the file gives it.
    py::object n_obj() const { return n_big_ ? n_big_ : host::steal_or_throw(PyLong_FromLongLong(p_.n)); }
    Parsed& parsed() { return out_; }

private:
    void host_line(const char* b, const char* e, bool terminated) {
        const size_t len = size_t(e - b);
        const size_t bad = utf8_error_at(reinterpret_cast<const unsigned char*>(b), len);
        if (bad != len) {
            // With its line end, so that a sequence cut by it reads as the
            // decoder of a whole file sees it.
            const size_t upto = std::min(len + (terminated ? 1 : 0), bad + 4);
            raise_decode_error(b, upto);
        }
        if (p_.mode == Mode::Skip) return;
        const char* h = static_cast<const char*>(std::memchr(b, '#', len));
        if (!h) h = e;
        for (const char* p = b; p < h && p_.mode != Mode::Skip;) {
            if (is_space(static_cast<unsigned char>(*p))) {
                ++p;
                continue;
            }
            const char* t = p;
            bool ascii = true;
            while (p < h && !is_space(static_cast<unsigned char>(*p))) {
                ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
                ++p;
            }
            Token tok;
            if (ascii && parse_small(t, p, tok.v)) {
                take(tok);
            } else if (ascii) {
                host_token(decode(t, p));
            } else {
                // Other characters may be whitespace too: split as str.split() does.
                py::object pieces = host::steal_or_throw(PyUnicode_Split(decode(t, p).ptr(), nullptr, -1));
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pieces.ptr()) && p_.mode != Mode::Skip; ++k) {
                    host_token(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pieces.ptr(), k)));
                }
            }
        }
    }

    // int(text); the first text that is no integer ends all reading of
    // tokens, and its error is the reader's unless a later byte is not UTF-8.
    void host_token(const py::object& text) {
        Token tok;
        try {
            tok.big = host::steal_or_throw(PyLong_FromUnicodeObject(text.ptr(), 10));
        } catch (py::error_already_set& e) {
            token_error_ = std::move(e);
            p_.mode = Mode::Skip;
            return;
        }
        const host::Int64 x = host::as_int64(tok.big);
        if (x.fits() && x.value >= -kSmall && x.value <= kSmall) {
            tok.v = x.value;
            tok.big = py::object();
        }
        take(tok);
    }

    void take(const Token& tok) {
        if (p_.mode != Mode::Feed) {
            p_.have_tokens = true;
            return;
        }
        // The node count and neighbour counts take no offset.
        if (tok.small() && (p_.state == State::Head || p_.state == State::Count || p_.offset_fits(tok.v))) {
            return p_.feed(tok.v);
        }
        p_.have_tokens = true;
        const py::object t = tok.obj();
        switch (p_.state) {
        case State::Head: {
            // |n| > 2^62: more nodes than any memory holds.
            n_big_ = t;
            p_.state = State::Node;
            if (host::lt(t, py::int_(0))) {
                p_.fault_text = text_of(t);
                p_.set_fault(Fault::NegativeNodes);
            } else if (p_.size_only) {
                p_.mode = Mode::Check;
            } else {
                // [0] * n: no index holds n, or no memory does.
                const host::Int64 v = host::as_int64(t);
                const bool no_index = !v.fits() || v.value > PY_SSIZE_T_MAX;
                p_.set_fault(no_index ? Fault::Overflow : Fault::NoMemory);
            }
            return;
        }
        case State::Node: {
            const host::Int64 i = host::as_int64(host::add(t, offset_));
            if (i.fits() && i.value == 0 && !p_.off.is_one) return p_.set_fault(Fault::Restart);
            if (!i.fits() || i.value < 1 || i.value > p_.n) return p_.set_fault(Fault::OutOfBounds);
            p_.node = i.value;
            p_.state = State::Count;
            return;
        }
        case State::Count:
            // A count no file can satisfy: the list ends short, at the latest
            // with the file.
            if (host::lt(t, py::int_(0))) {
                p_.fault_text = text_of(t);
                return p_.set_fault(Fault::NegativeCount);
            }
            p_.count_text = text_of(t);
            p_.count = INT64_MAX;
            p_.given = 0;
            p_.state = State::Values;
            return;
        case State::Values: {
            py::object v = host::add(t, offset_);
            const host::Int64 x = host::as_int64(v);
            if (x.fits() && x.value != Parsed::kBig) {
                out_.push_value(x.value);
            } else {
                out_.push_big(v);
            }
            if (++p_.given == p_.count) p_.state = State::Node;
            return;
        }
        }
    }

    Result finish() {
        if (token_error_) throw *token_error_;
        if (!p_.have_tokens) return Result::NoTokens;
        switch (p_.fault) {
        case Fault::None: break;
        case Fault::Restart: return Result::Restart;
        case Fault::OutOfBounds: out_of_bounds(kFormat);
        case Fault::NegativeNodes: negative_node_count(kFormat, p_.fault_text);
        case Fault::NoMemory: throw std::bad_alloc();
        case Fault::Overflow:
            host::raise(PyExc_OverflowError, std::string("cannot fit 'int' into an index-sized integer"));
        case Fault::NegativeCount: negative_neighbour_count(kFormat, p_.fault_text, p_.node);
        }
        if (p_.size_only) return Result::Size;
        if (p_.state == State::Count) index_out_of_range();
        if (p_.state == State::Values) {
            const std::string count = p_.count_text.empty() ? std::to_string(p_.count) : p_.count_text;
            host::value_error("ASCII graph file ends inside node " + std::to_string(p_.node) + "'s neighbour list (" +
                              std::to_string(p_.given) + " of " + count + " neighbours given).");
        }
        return Result::Graph;
    }

    ByteSource& src_;
    py::object offset_;
    Parsed out_;
    ParseState p_;
    py::object n_big_;  // the node count, when only a host int holds it
    std::optional<py::error_already_set> token_error_;  // int()'s error of the first text that is no integer
};

}  // namespace

py::object read_ascii(Call& c) {
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(ReadFile::filename));
    const bool size_only = host::truthy(c.arg(ReadFile::size_only));
    if (!host::truthy(c.global("os").attr("path").attr("exists")(filename))) return py::none();

    std::optional<Reader> reader;
    Reader::Result result;
    {
        host::OpenFile f(c.global("open"), filename, "rb");
        FdSource src(f.fd());
        reader.emplace(src, c.arg(ReadFile::offset), size_only);
        result = reader->run();
        f.close();
    }
    switch (result) {
    case Reader::Result::NoTokens: return py::none();
    case Reader::Result::Size: return reader->n_obj();
    case Reader::Result::Restart:
        reader.reset();  // nothing of the first reading is kept
        return read_from_one(c, "_read_ascii_internal", filename);
    case Reader::Result::Graph: break;
    }
    py::object n_obj = reader->n_obj();
    return build_graph(c, reader->parsed(), n_obj, filename);
}

// ---------------------------------------------------------------- writing

namespace {

void append_decimal(std::string& out, long long v) { out += std::to_string(v); }

// The UTF-8 bytes of a str (strict: a lone surrogate is the host's error).
void append_text(std::string& out, py::handle s) {
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (!p) host::throw_current();
    out.append(p, size_t(len));
}

// str(x): an exact int directly, anything else through the host.
void append_str(std::string& out, py::handle x) {
    if (PyLong_CheckExact(x.ptr())) {
        const host::Int64 v = host::as_int64(x);
        if (v.fits()) return append_decimal(out, v.value);
    }
    append_text(out, host::steal_or_throw(PyObject_Str(x.ptr())));
}

}  // namespace

py::object write_ascii(Call& c) {
    py::handle g = c.arg(WriteFile::g);
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(WriteFile::filename));

    // The whole text is made before the file is opened.
    std::string out;
    py::object n_obj = host::attr(g, "n");
    append_text(out, host::format_value(n_obj));
    out += '\n';
    const Py_ssize_t nodes = nodes_to_write(n_obj);
    py::object nbs = host::attr(g, "nbs");

    for (Py_ssize_t i = 1; i <= nodes; ++i) {
        py::object nbrs = node_list(nbs, i);
        append_decimal(out, i);
        out += ' ';
        append_decimal(out, host::length(nbrs));
        if (host::truthy(nbrs)) {
            host::for_each(nbrs, [&](const py::object& item) {
                out += ' ';
                append_str(out, item);
            });
        }
        out += '\n';
    }

    write_file(c, filename, out.data(), out.size());
    return filename;
}

}  // namespace graph
