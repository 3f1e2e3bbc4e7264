// A small module of declared functions that exercises the toolkit's binder,
// entry checks, return checks, function-object attributes, C++ exception
// boundary and helpers, so they are tested once, independently of any one
// module's logic.
#include "host/host.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace py = pybind11;
using host::Call;
using host::Fn;
using host::P;

namespace {

// Returns the bound values as a tuple, so tests see exactly what was bound.
py::object echo(Call& c) {
    py::tuple out(c.size());
    for (size_t i = 0; i < c.size(); ++i) out[i] = c.values()[i];
    return out;
}

py::object closure_value(Call& c) { return c.closure(); }

enum class Returns { value, kind };
enum class Binary { first, second };  // any function of two parameters
enum class Unary { value };           // any function of one parameter
enum class RaiseFrom { cls, message, cause };
enum class FromSibling { module, sibling, name };
enum class Declare { module, kind };
enum class Item { obj, key, value };

// The declarations of the function objects made per call, made when the
// module first loads; every call shares them.
struct Declarations {
    const host::Spec* as_str = nullptr;  // one per kind of result check
    const host::Spec* as_dict = nullptr;
    const host::Spec* as_int = nullptr;
    const host::Spec* undecodable = nullptr;
    const host::Spec* swap = nullptr;    // Pair.swap, a method of the test record
};
Declarations g_decl;

void make_declarations() {
    if (g_decl.as_str) return;
    g_decl.as_str = Fn("as_str").result(host::Ret::Str).impl(closure_value).leak();
    g_decl.as_dict = Fn("as_dict").result(host::Ret::Dict).impl(closure_value).leak();
    g_decl.as_int = Fn("as_int").result(host::Ret::Int).impl(closure_value).leak();
    // A parameter name that the host decodes only up to its NUL: the function
    // object can be made (its names are interned as C strings), but building
    // its signature meets the undecodable rest.
    g_decl.undecodable = Fn("undecodable").params({P(std::string("ok\0\xff", 4))}).impl(echo).leak();
    g_decl.swap = Fn("swap")
                      .qualname("Pair.swap")
                      .params({P("self")})
                      .impl([](Call& c) -> py::object {
                          py::handle self = c.arg(Unary::value);
                          py::object a = host::attr(self, "a");
                          self.attr("a") = host::attr(self, "b");
                          self.attr("b") = a;
                          return py::none();
                      })
                      .leak();
}

// The C++ exceptions that can reach a boundary of the toolkit, by name.
[[noreturn]] void throw_kind(const std::string& kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "length_error") throw std::length_error("vector::reserve");
    if (kind == "runtime_error") throw std::runtime_error("native step failed");
    if (kind == "value_error") throw py::value_error("pybind11 value error");
    if (kind == "key_error") throw py::key_error("pybind11 key error");
    if (kind == "error_already_set") {
        PyErr_SetString(PyExc_LookupError, "set by the host");
        throw py::error_already_set();
    }
    if (kind == "pending") {
        // A failed host call that a C++ check reports with its own exception,
        // as pybind11's allocation checks do.
        PyErr_SetString(PyExc_MemoryError, "the host call failed");
        throw std::runtime_error("Could not allocate the object!");
    }
    if (kind == "int") throw 42;
    host::value_error("unknown kind");
}

enum class Convert { n, x, maybe, on, name };
}  // namespace

static void exec_module(py::module_& m) {
    make_declarations();

    host::define(m, Fn("echo")
                        .doc("Bind and return the arguments.")
                        .params({P("a").ann("Dict[str, Any]").exact(&PyDict_Type),
                                 P("b").ann("Tuple[str, ...]").exact(&PyTuple_Type).def(py::tuple()),
                                 P("flag").kwonly().ann("Iterable[str] | None").def_none()})
                        .returns("None")
                        .impl(echo));
    host::define(m, Fn("convert")
                        .params({P("n").ann("int").as_int(), P("x").ann("float").as_float(),
                                 P("maybe").ann("Optional[int]").as_int().optional().def_none(),
                                 P("on").ann("bool").as_bool().def(py::bool_(false)),
                                 P("name").ann("str").exact(&PyUnicode_Type).optional().def_none()})
                        .check_order({Convert::name, Convert::n, Convert::x, Convert::maybe, Convert::on})
                        .impl(echo));
    host::define(m, Fn("varargs").params({P("first").posonly(), P("rest").varargs(), P("options").varkw()}).impl(echo));
    host::define(m, Fn("mixed")
                        .params({P("a"), P("b").def(py::int_(1)), P("c").kwonly().def(py::int_(2)), P("rest").varkw()})
                        .impl(echo));
    host::define(m, Fn("nothing").returns("str").result(host::Ret::Str).impl([](Call&) -> py::object {
        return py::str("ok");
    }));
    host::define(m, Fn("returns")
                        .params({P("value"), P("kind").exact(&PyUnicode_Type)})
                        .returns("Any")
                        .impl([](Call& c) -> py::object {
                            // Re-check the value as the declared kind of result would be:
                            // a function object that returns it, its closure.
                            const std::string kind = host::utf8(c.arg(Returns::kind));
                            const host::Spec* s = kind == "str" ? g_decl.as_str
                                                  : kind == "dict" ? g_decl.as_dict
                                                                   : g_decl.as_int;
                            py::object fn = host::make_function(
                                s, c.globals(), py::reinterpret_borrow<py::object>(c.arg(Returns::value)));
                            return host::call(fn);
                        }));
    host::define(m, Fn("late").params({P("name").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        return c.global(host::utf8(c.arg(Unary::value)).c_str());
    }));
    host::define(m, Fn("raise_from").params({P("cls"), P("message"), P("cause")}).impl([](Call& c) -> py::object {
        host::raise_from(c.arg(RaiseFrom::cls), c.arg(RaiseFrom::message), c.arg(RaiseFrom::cause));
    }));
    host::define(m, Fn("catch").params({P("fn")}).impl([](Call& c) -> py::object {
        auto caught = host::catch_exception([&] { host::call(c.arg(Unary::value)); });
        return caught ? *caught : py::none();
    }));
    host::define(m, Fn("float_list").params({P("values")}).impl([](Call& c) -> py::object {
        std::vector<double> v;
        host::for_each(c.arg(Unary::value), [&](py::handle x) { v.push_back(host::as_double(x)); });
        return host::float_list_text(v);
    }));
    host::define(m, Fn("buffer_info").params({P("obj")}).impl([](Call& c) -> py::object {
        host::BufferView v(c.arg(Unary::value));
        return py::make_tuple(py::str(std::string(1, v.format())), v.is_float64(), v.is_int32(), v.native_order(),
                              v.size());
    }));
    host::define(m, Fn("open_fd").params({P("open"), P("filename")}).impl([](Call& c) -> py::object {
        // The descriptor of open(filename, "rb", buffering=0), the file closed again.
        host::OpenFile f(c.arg(Binary::first), c.arg(Binary::second), "rb");
        const int fd = f.fd();
        f.close();
        return py::int_(fd);
    }));
    host::define(m, Fn("buffer_axis").params({P("obj"), P("axis").as_int()}).impl([](Call& c) -> py::object {
        // (length, stride) of one axis of a buffer of any layout
        host::BufferView v = host::BufferView::strided(c.arg(Binary::first));
        const int axis = c.arg(Binary::second).cast<int>();
        return py::make_tuple(v.shape(axis), v.stride(axis));
    }));
    host::define(m, Fn("fill").params({P("obj"), P("value").as_double()}).impl([](Call& c) -> py::object {
        // Writes value into every float64 item of a writable buffer.
        host::WritableView v(c.arg(Binary::first));
        v.expect(host::Item::Float64, "fill");
        const double x = PyFloat_AS_DOUBLE(c.arg(Binary::second).ptr());
        double* items = v.items<double>();
        host::without_lock([&] { std::fill(items, items + v.size(), x); });
        return py::none();
    }));
    host::define(m, Fn("unpack").params({P("obj"), P("n").as_int()}).impl([](Call& c) -> py::object {
        py::list out;
        for (py::object& item : host::unpack(c.arg(Binary::first), c.arg(Binary::second).cast<size_t>())) {
            out.append(item);
        }
        return py::tuple(out);
    }));
    host::define(m, Fn("strided_items").params({P("obj")}).impl([](Call& c) -> py::object {
        // The float64 items of a 2-D buffer of any layout, read through its strides.
        host::BufferView v = host::BufferView::strided(c.arg(Unary::value));
        if (v.ndim() != 2) host::value_error("expected a 2-dimensional buffer");
        const char* p = static_cast<const char*>(v.data());
        py::list rows;
        for (Py_ssize_t i = 0; i < v.shape(0); ++i) {
            py::list row;
            for (Py_ssize_t j = 0; j < v.shape(1); ++j) {
                row.append(*reinterpret_cast<const double*>(p + i * v.stride(0) + j * v.stride(1)));
            }
            rows.append(row);
        }
        return rows;
    }));
    host::define(m, Fn("normalized").params({P("value")}).impl([](Call& c) -> py::object {
        return host::normalized(c.arg(Unary::value));
    }));
    host::define(m, Fn("interned").params({P("text").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // Asked through one buffer whose contents change from call to call,
        // as a caller passing a temporary text does.
        static char buffer[64];
        std::string text = host::utf8(c.arg(Unary::value));
        if (text.size() >= sizeof buffer) host::value_error("text too long");
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return py::reinterpret_borrow<py::object>(host::interned(buffer));
    }));
    host::define(m, Fn("doubles")
                        .params({P("x").ann("float").as_double(), P("maybe").as_double().optional().def_none()})
                        .impl(echo));
    host::define(m, Fn("import_from")
                        .params({P("module").exact(&PyUnicode_Type), P("name").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            return host::import_from(host::utf8(c.arg(Binary::first)),
                                                     host::utf8(c.arg(Binary::second)).c_str());
                        }));
    host::define(m, Fn("sibling").params({P("module"), P("name").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        return host::str(host::sibling(c.arg(Binary::first), host::utf8(c.arg(Binary::second)).c_str()));
    }));
    host::define(m, Fn("from_sibling")
                        .params({P("module"), P("sibling").exact(&PyUnicode_Type), P("name").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            return host::from_sibling(c.arg(FromSibling::module),
                                                      host::utf8(c.arg(FromSibling::sibling)).c_str(),
                                                      host::utf8(c.arg(FromSibling::name)).c_str());
                        }));
    host::define(m, Fn("with_context").params({P("cm"), P("body")}).impl([](Call& c) -> py::object {
        // (completed, what the body returned)
        py::object result = py::none();
        const bool completed = host::with_context(
            c.arg(Binary::first), [&](py::handle value) { result = host::call_one(c.arg(Binary::second), value); });
        return py::make_tuple(completed, result);
    }));
    host::define(m, Fn("equality").params({P("a"), P("b")}).impl([](Call& c) -> py::object {
        // (a == b, a is b or a == b) by the toolkit's named forms
        py::handle a = c.arg(Binary::first), b = c.arg(Binary::second);
        const bool equal = host::eq(a, b);
        const bool same = host::same_or_eq(a, b);
        return py::make_tuple(equal, same);
    }));
    host::define(m, Fn("order").params({P("a"), P("b")}).impl([](Call& c) -> py::object {
        // (a < b, a <= b, a > b, a >= b, a != b)
        py::handle a = c.arg(Binary::first), b = c.arg(Binary::second);
        const bool lt = host::lt(a, b), le = host::le(a, b), gt = host::gt(a, b), ge = host::ge(a, b);
        const bool ne = host::ne(a, b);
        return py::make_tuple(lt, le, gt, ge, ne);
    }));
    host::define(m, Fn("format_value").params({P("value"), P("spec").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        return host::format_value(c.arg(Binary::first), host::utf8(c.arg(Binary::second)).c_str());
    }));
    host::define(m, Fn("length").params({P("obj")}).impl([](Call& c) -> py::object {
        return py::int_(host::length(c.arg(Unary::value)));
    }));
    host::define(m, Fn("item").params({P("obj"), P("key"), P("value").def_none()}).impl([](Call& c) -> py::object {
        // obj[key] = value when a value is given, then obj[key]
        if (!c.arg(Item::value).is_none()) host::setitem(c.arg(Item::obj), c.arg(Item::key), c.arg(Item::value));
        return host::getitem(c.arg(Item::obj), c.arg(Item::key));
    }));
    host::define(m, Fn("optional_imports").params({P("module"), P("kind").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // All of json (the module, then its dumps) or, for "broken", json
        // and a module that does not exist.
        auto mod = py::reinterpret_borrow<py::module_>(c.arg(Declare::module));
        if (host::utf8(c.arg(Declare::kind)) == "broken") {
            return py::bool_(host::optional_imports(mod, "HAVE", {{"js", "json"}, {"gone", "quorval_no_such_module"}}));
        }
        return py::bool_(host::optional_imports(mod, "HAVE", {{"js", "json"}, {"dumps", "json", "dumps"}}));
    }));
    host::define(m, Fn("record").params({P("module")}).impl([](Call& c) -> py::object {
        // The record Pair(a: int, b: str = "x") with a method swap that
        // assigns both fields, on the given module (registered in sys.modules).
        auto mod = py::reinterpret_borrow<py::module_>(c.arg(Unary::value));
        return host::Record("Pair")
            .doc("A pair.")
            .field("a", "int")
            .field("b", "str", py::str("x"))
            .method(g_decl.swap)
            .assigns({"b", "a"})
            .make(mod, host::import("dataclasses").attr("dataclass"));
    }));
    host::define(m, Fn("declare").params({P("module"), P("kind").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // Declares f(a: int, b) on the module with a faulty check order.
        enum Arg { kA, kB, kC };
        auto mod = py::reinterpret_borrow<py::module_>(c.arg(Declare::module));
        const std::string kind = host::utf8(c.arg(Declare::kind));
        Fn f = Fn("f").params({P("a").as_int(), P("b")}).impl(echo);
        if (kind == "twice") f.check_order({kA, kA});
        if (kind == "past") f.check_order({kA, kC});
        if (kind == "missing") f.check_order({kB});
        if (kind == "fine") f.check_order({kB, kA});
        return host::define(mod, f);
    }));
    host::define(m, Fn("raise_cpp").params({P("kind").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        throw_kind(host::utf8(c.arg(Unary::value)));
    }));
    host::define(m, Fn("raise_cpp_unlocked").params({P("kind").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // The same C++ exceptions, thrown while the interpreter lock is
        // released (only those that need no host call to make).
        const std::string kind = host::utf8(c.arg(Unary::value));
        host::without_lock([&] {
            if (kind == "bad_alloc") throw std::bad_alloc();
            if (kind == "length_error") {
                // What a container asked for more items than it can hold throws.
                std::vector<double> items;
                items.reserve(items.max_size() + 1);
            }
            if (kind == "runtime_error") throw std::runtime_error("native step failed");
            if (kind == "int") throw 42;
        });
        return py::none();
    }));
    host::define(m, Fn("undecodable").impl([](Call& c) -> py::object {
        return host::make_function(g_decl.undecodable, c.globals());
    }));
}

QUORVAL_MODULE(_hostcheck, "Declared functions that exercise the native toolkit.", exec_module)

// Further entry points in the same library, each a module whose load step
// throws one kind of C++ exception. A test loads them from this file under
// their own names; no package import ever asks for them.
namespace {

void exec_bad_alloc(py::module_&) { throw_kind("bad_alloc"); }
void exec_length_error(py::module_&) { throw_kind("length_error"); }
void exec_runtime_error(py::module_&) { throw_kind("runtime_error"); }
void exec_value_error(py::module_&) { throw_kind("value_error"); }
void exec_int(py::module_&) { throw_kind("int"); }

}  // namespace

QUORVAL_MODULE(_hostcheck_exec_bad_alloc, nullptr, exec_bad_alloc)
QUORVAL_MODULE(_hostcheck_exec_length_error, nullptr, exec_length_error)
QUORVAL_MODULE(_hostcheck_exec_runtime_error, nullptr, exec_runtime_error)
QUORVAL_MODULE(_hostcheck_exec_value_error, nullptr, exec_value_error)
QUORVAL_MODULE(_hostcheck_exec_int, nullptr, exec_int)
