// The ASCII graph file: whitespace-separated integers (n, then per node its
// number, its neighbour count and its neighbours), "#" comments to the end of
// a line, UTF-8 text with any line ends.
//
// The reader streams the file in large blocks and keeps only the current line
// whole. One tokenizer (each_token) splits a line, and one grammar
// (ParseState::step: the node count, then per record its node, its count and
// its neighbours) reads the tokens' numbers, as either of two number types: a
// C integer (CNumber) or a host int (HostNumber). Plain lines (ASCII, decimal
// tokens of modest size) are read as C integers without the interpreter lock.
// At the first token that needs the host's own rules (other characters,
// which may be Unicode whitespace or digits; a token int() must judge; a sum
// with the offset that only a host int holds; a byte that is not UTF-8) the
// line is handed over, with the numbers read before that token, to the host
// side: the host's decoder, str.split and int(), with the lock held.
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

// ---------------------------------------------------------------- the tokenizer

// The ASCII bytes that str.split() and str.strip() count as whitespace.
inline bool is_space(unsigned char b) { return (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x20); }

// Where the comment of the line [b, e) starts (e when it has none).
const char* comment_at(const char* b, const char* e) {
    const char* h = static_cast<const char*>(std::memchr(b, '#', size_t(e - b)));
    return h ? h : e;
}

// The tokens of [p, e), a line up to its comment: each run of bytes between
// ASCII whitespace, handed in order to take(begin, end, ascii), where `ascii`
// says that no byte of it lies beyond ASCII (such bytes may be Unicode
// whitespace, which only the host's str.split() tells). take() returns false
// to stop at its token. Returns where the walk stopped: e, or the start of
// the token take() refused.
template <class Take>
const char* each_token(const char* p, const char* e, Take&& take) {
    while (p < e) {
        if (is_space(static_cast<unsigned char>(*p))) {
            ++p;
            continue;
        }
        const char* t = p;
        bool ascii = true;
        for (; p < e && !is_space(static_cast<unsigned char>(*p)); ++p) {
            ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
        }
        if (!take(t, p, ascii)) return t;
    }
    return e;
}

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

std::string text_of(py::handle obj) { return host::utf8(host::to_str(obj)); }

// ---------------------------------------------------------------- the numbers

// The grammar's two number types. Each answers what the grammar asks of a
// token's number:
//   small()             the number when |v| <= 2^62, a bound within which the
//                       grammar computes in C integers
//   negative(), text()  its sign, and its decimal text for the messages
//   index_sized()       whether an index (Py_ssize_t) holds it
//   plus_offset()       number + offset (a node number), when a C integer
//                       holds the sum
//   push_plus_offset()  number + offset stored as the next neighbour number

// A token's number as a C integer, read without the lock: |v| <= 2^62, and
// number + offset is a C integer other than the marker of a kept host int
// (ParseState::holds).
struct CNumber {
    int64_t v;
    int64_t offset;
    Nodes& out;

    std::optional<int64_t> small() const { return v; }
    bool negative() const { return v < 0; }
    std::string text() const { return std::to_string(v); }
    bool index_sized() const { return v <= PY_SSIZE_T_MAX; }
    std::optional<int64_t> plus_offset() const { return v + offset; }
    void push_plus_offset() const { out.push_value(v + offset); }
};

// A token's number as a host int (any int), read with the lock held; the
// offset is added by the host's addition.
struct HostNumber {
    py::object v;
    py::handle offset;
    Parsed& out;

    std::optional<int64_t> small() const {
        const host::Int64 x = host::as_int64(v);
        if (x.fits() && x.value >= -kSmall && x.value <= kSmall) return x.value;
        return std::nullopt;
    }
    bool negative() const { return host::lt(v, py::int_(0)); }
    std::string text() const { return text_of(v); }
    bool index_sized() const {
        const host::Int64 x = host::as_int64(v);
        return x.fits() && x.value <= PY_SSIZE_T_MAX;
    }
    std::optional<int64_t> plus_offset() const {
        const host::Int64 x = host::as_int64(host::add(v, offset));
        if (x.fits()) return x.value;
        return std::nullopt;
    }
    void push_plus_offset() const {
        py::object sum = host::add(v, offset);
        const host::Int64 x = host::as_int64(sum);
        if (x.fits() && x.value != Parsed::kBig) {
            out.push_value(x.value);
        } else {
            out.push_big(std::move(sum));
        }
    }
};

// ---------------------------------------------------------------- the grammar and the lock-free pass

// What the reader knows of the file so far, with no Python object in it: the
// grammar's state and the pass over plain lines, which run without the
// interpreter lock. The host side (Reader below) reads the rest of a line
// the pass hands over, and keeps the Python objects (the numbers kept as
// host ints, the error of the first token that is no integer).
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
    // the host must read (its end in host_le, the token it must read from in
    // host_at), the end of the bytes at hand, or the end of the file.
    Pass pass(const char* buf, size_t& ls, size_t& scan, size_t end, bool eof, size_t& host_at, size_t& host_le) {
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
            if (const char* at = line(buf + ls, buf + le)) {
                host_at = size_t(at - buf);
                host_le = le;
                return Pass::NeedHost;
            }
            ls = scan = terminated ? le + 1 : le;
            if (!terminated) return Pass::Finished;
        }
    }

    // Reads the line [b, e) without the host: nullptr when it read it whole,
    // else the token from which the host must read it (b when the host must
    // read all of it), the numbers of the tokens before that one in `held`,
    // not yet stepped. A line is stepped whole by one side, so that the
    // memory check between passes falls between lines.
    const char* line(const char* b, const char* e) {
        held.clear();
        const auto* ub = reinterpret_cast<const unsigned char*>(b);
        if (mode == Mode::Skip) return utf8_error_at(ub, size_t(e - b)) == size_t(e - b) ? nullptr : b;
        const char* h = comment_at(b, e);
        const auto* uh = reinterpret_cast<const unsigned char*>(h);
        if (utf8_error_at(uh, size_t(e - h)) != size_t(e - h)) return b;
        const char* stop = each_token(b, h, [&](const char* t, const char* te, bool ascii) {
            int64_t v;
            if (!ascii || !parse_small(t, te, v) || !holds(v)) return false;
            held.push_back(v);
            return true;
        });
        if (stop != h) return stop;
        for (int64_t v : held) {
            step(c_number(v));
            if (mode != Mode::Feed) break;
        }
        return nullptr;
    }

    void set_fault(Fault f) {
        fault = f;
        mode = Mode::Check;
    }

    // Whether a number v (|v| <= 2^62) is read as a CNumber: while tokens
    // are stored, v + offset must be a C integer that is not the marker of a
    // number kept as a host int. Both may each be as large as 2^62, so their
    // sum can leave int64 or land on the marker: such a token takes the
    // host's addition. (Asked of every token, as the pass tells them apart
    // before stepping any, so before their place in a record is known.)
    bool holds(int64_t v) const {
        int64_t sum;
        return mode != Mode::Feed ||
               (!off.huge && !__builtin_add_overflow(v, off.value, &sum) && sum != Parsed::kBig);
    }

    CNumber c_number(int64_t v) { return CNumber{v, off.value, out}; }

    // The grammar: one token's number, as either number type. Only the
    // host side steps a HostNumber (with the lock held).
    template <class Num>
    void step(const Num& x) {
        have_tokens = true;
        if (mode != Mode::Feed) return;
        switch (state) {
        case State::Head: {
            const std::optional<int64_t> v = x.small();
            if (v) {
                n = *v;
            } else {
                n_text = x.text();
            }
            state = State::Node;
            if (x.negative()) {
                fault_text = x.text();
                set_fault(Fault::NegativeNodes);
            } else if (size_only) {
                mode = Mode::Check;
            } else if (!x.index_sized()) {
                // [0] * n: no index holds n...
                set_fault(Fault::Overflow);
            } else if (!v || !memory.fits(uint64_t(*v))) {
                // ...or no memory does (|n| > 2^62: more nodes than any memory holds).
                set_fault(Fault::NoMemory);
            } else {
                out.n = *v;
            }
            return;
        }
        case State::Node: {
            const std::optional<int64_t> i = x.plus_offset();
            if (i && *i == 0 && !off.is_one) return set_fault(Fault::Restart);
            if (!i || *i < 1 || *i > n) return set_fault(Fault::OutOfBounds);
            node = *i;
            state = State::Count;
            return;
        }
        case State::Count: {
            if (x.negative()) {
                fault_text = x.text();
                return set_fault(Fault::NegativeCount);
            }
            given = 0;
            const std::optional<int64_t> v = x.small();
            if (!v) {
                // A count no file can satisfy: the list ends short, at the
                // latest with the file.
                count_text = x.text();
                count = INT64_MAX;
                state = State::Values;
                return;
            }
            count_text.clear();
            count = *v;
            out.records.push_back({node, *v, out.values.size()});
            state = *v == 0 ? State::Node : State::Values;
            return;
        }
        case State::Values:
            x.push_plus_offset();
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
    // The texts of the node count and of the current neighbour count when
    // only a host int holds them, and of the number a fault names.
    std::string n_text, count_text, fault_text;
    bool have_tokens = false;
    int64_t n = 0, node = 0, count = 0, given = 0;
    std::vector<int64_t> held;  // of the current line, read but not yet stepped
};

// ---------------------------------------------------------------- the host side

// The reader: the file in blocks, the lock-free passes, and with the lock
// the rest of each line the pass hands over.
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
        size_t ls = 0, scan = 0, end = 0, host_at = 0, host_le = 0;
        bool eof = false;
        for (;;) {
            const Pass pass =
                host::without_lock([&] { return p_.pass(buf.data(), ls, scan, end, eof, host_at, host_le); });
            // Checked once a pass (a block of the file at most): what a
            // file asks for beyond memory stops being stored, and the rest
            // of the file is only checked.
            if (p_.mode == Mode::Feed && !p_.within_memory()) p_.set_fault(Fault::NoMemory);
            if (pass == Pass::Finished) break;
            if (pass == Pass::NeedHost) {
                const bool terminated = host_le < end;
                host_line(buf.data() + ls, buf.data() + host_at, buf.data() + host_le, terminated);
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
    py::object n_obj() const {
        if (p_.n_text.empty()) return host::steal_or_throw(PyLong_FromLongLong(p_.n));
        return host::steal_or_throw(PyLong_FromString(p_.n_text.c_str(), nullptr, 10));
    }
    Parsed& parsed() { return out_; }

private:
    // The line [b, e) from the token at `from` on; the numbers the pass
    // held from the tokens before it are stepped first.
    void host_line(const char* b, const char* from, const char* e, bool terminated) {
        const size_t len = size_t(e - b);
        const size_t bad = utf8_error_at(reinterpret_cast<const unsigned char*>(b), len);
        if (bad != len) {
            // With its line end, so that a sequence cut by it reads as the
            // decoder of a whole file sees it.
            const size_t upto = std::min(len + (terminated ? 1 : 0), bad + 4);
            raise_decode_error(b, upto);
        }
        if (p_.mode == Mode::Skip) return;
        for (int64_t v : p_.held) take(v);
        each_token(from, comment_at(from, e), [&](const char* t, const char* te, bool ascii) {
            int64_t v;
            if (ascii && parse_small(t, te, v)) {
                take(v);
            } else if (ascii) {
                host_token(decode(t, te));
            } else {
                // Other characters may be whitespace too: split as str.split() does.
                py::object pieces = host::steal_or_throw(PyUnicode_Split(decode(t, te).ptr(), nullptr, -1));
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pieces.ptr()) && p_.mode != Mode::Skip; ++k) {
                    host_token(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pieces.ptr(), k)));
                }
            }
            return p_.mode != Mode::Skip;
        });
    }

    // int(text); the first text that is no integer ends all reading of
    // tokens, and its error is the reader's unless a later byte is not UTF-8.
    void host_token(const py::object& text) {
        py::object v;
        try {
            v = host::steal_or_throw(PyLong_FromUnicodeObject(text.ptr(), 10));
        } catch (py::error_already_set& e) {
            token_error_ = std::move(e);
            p_.mode = Mode::Skip;
            return;
        }
        const host::Int64 x = host::as_int64(v);
        if (x.fits() && x.value >= -kSmall && x.value <= kSmall) return take(x.value);
        p_.step(HostNumber{std::move(v), offset_, out_});
    }

    // A number |v| <= 2^62, as a CNumber where the pass would read it so.
    void take(int64_t v) {
        if (p_.holds(v)) return p_.step(p_.c_number(v));
        p_.step(HostNumber{host::steal_or_throw(PyLong_FromLongLong(v)), offset_, out_});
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
    std::optional<py::error_already_set> token_error_;  // int()'s error of the first text that is no integer
};

}  // namespace

py::object read_ascii(Call& c) {
    py::object filename = py::reinterpret_borrow<py::object>(c.arg(ReadFile::filename));
    const bool size_only = host::truthy(c.arg(ReadFile::size_only));
    if (!host::truthy(host::invoke_method(host::attr(c.global("os"), "path"), "exists", filename))) return py::none();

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
    append_text(out, host::str_of(x));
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
