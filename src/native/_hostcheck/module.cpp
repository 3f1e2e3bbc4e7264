// A small module of declared functions that exercises the toolkit's binder,
// entry checks, return checks, function-object attributes, C++ exception
// boundary, declaration checks, operators and protocols and helpers, so they
// are tested once, independently of any one module's logic.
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
    // The tuple has one slot per value that c.values() holds, filled by index in binding order, so
    // positional, keyword, default and collected values all appear where the declaration put their
    // parameter.
    py::tuple out(c.size());
    for (size_t i = 0; i < c.size(); ++i) out[i] = c.values()[i];
    return out;
}

// Serves as the body of as_str, as_dict and as_int: returning the closure hands back whatever
// value the caller of make_function attached, so only the declared result check decides the
// outcome.
py::object closure_value(Call& c) { return c.closure(); }

// The parameters of each function, in order. Functions of the same shape
// share one: a declaration names its parameters by the enum its body reads.
enum class Returns { value, kind };
// Shared by every two-parameter function below whatever its parameter names are, so first and
// second mean only the first and second declared slot.
enum class Binary { first, second };  // any function of two parameters
enum class Unary { value };           // any function of one parameter
enum class RaiseFrom { cls, message, cause };
// Three slots for from_sibling: the module, then the sibling's name, then the name to fetch from
// it.
enum class FromSibling { module, sibling, name };
enum class Declare { module, kind };
enum class Item { obj, key, value };
enum class Echo { a, b, flag };
enum class VarArgs { first, rest, options };
// The slot order matches mixed's declaration: a, b, keyword-only c, then the collected keywords.
enum class Mixed { a, b, c, rest };
enum class Doubles { x, maybe };
enum class Operator { name, a, b };
enum class Vectorcall { fn, args, kwnames };
enum class CallMethod { obj, name, args };
// Used only by dict_update; the third slot chooses between the two update paths.
enum class Update { d, other, how };

// The declarations of the function objects made per call, made when the
// module first loads; every call shares them.
struct Declarations {
    // Null until make_declarations runs; returns picks as_str or as_dict by its kind text and
    // falls back to as_int for any other text.
    const host::Spec* as_str = nullptr;  // one per kind of result check
    const host::Spec* as_dict = nullptr;
    const host::Spec* as_int = nullptr;
    const host::Spec* undecodable = nullptr;
    const host::Spec* swap = nullptr;    // Pair.swap, a method of the test record
};
// The single process-wide set, filled once and read by returns, undecodable and record.
Declarations g_decl;

// Builds the per-call Specs with leak() so they outlive this function; g_decl keeps the only
// pointers to them.
void make_declarations() {
    // All five pointers are set in the same run and as_str comes first, so a non-null as_str means
    // the set is complete; a later module load returns here instead of building a second set.
    if (g_decl.as_str) return;
    g_decl.as_str = Fn("as_str").result(host::Ret::Str).impl(closure_value).leak();
    g_decl.as_dict = Fn("as_dict").result(host::Ret::Dict).impl(closure_value).leak();
    g_decl.as_int = Fn("as_int").result(host::Ret::Int).impl(closure_value).leak();
    // A parameter name that the host decodes only up to its NUL: the function
    // object can be made (its names are interned as C strings), but building
    // its signature meets the undecodable rest.
    g_decl.undecodable = Fn("undecodable").params({P(Unary::value, std::string("ok\0\xff", 4))}).impl(echo).leak();
    // The qualname places swap inside the Pair record that record() builds, and its one parameter
    // is the instance.
    g_decl.swap = Fn("swap")
                      .qualname("Pair.swap")
                      .params({P(Unary::value, "self")})
                      .impl([](Call& c) -> py::object {
                          py::handle self = c.arg(Unary::value);
                          // Reads a before it is overwritten; with a=1, b="x" the steps below
                          // leave a="x" and b=1.
                          py::object a = host::attr(self, "a");
                          self.attr("a") = host::attr(self, "b");
                          self.attr("b") = a;
                          // Returns None, as a method that only assigns fields would.
                          return py::none();
                      })
                      .leak();
}

// The C++ exceptions that can reach a boundary of the toolkit, by name.
[[noreturn]] void throw_kind(const std::string& kind) {
    // Each recognised kind throws before the next comparison; any other text falls through to
    // host::value_error.
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "length_error") throw std::length_error("vector::reserve");
    if (kind == "runtime_error") throw std::runtime_error("native step failed");
    if (kind == "value_error") throw py::value_error("pybind11 value error");
    if (kind == "key_error") throw py::key_error("pybind11 key error");
    // The host error is set before the throw, because pybind11's error_already_set takes over
    // whatever error is pending when it is constructed.
    if (kind == "error_already_set") {
        PyErr_SetString(PyExc_LookupError, "set by the host");
        throw py::error_already_set();
    }
    // Unlike error_already_set, this leaves a MemoryError pending while a plain std::runtime_error
    // travels, so the boundary receives two errors that disagree.
    if (kind == "pending") {
        // A failed host call that a C++ check reports with its own exception,
        // as pybind11's allocation checks do.
        PyErr_SetString(PyExc_MemoryError, "the host call failed");
        throw std::runtime_error("Could not allocate the object!");
    }
    // An int throws something outside the std::exception hierarchy and outside pybind11's types.
    if (kind == "int") throw 42;
    host::value_error("unknown kind");
}

// Slot order is n, x, maybe, on, name; convert's check_order lists them in a different order, with
// name first.
enum class Convert { n, x, maybe, on, name };

// ---------------------------------------------------------------- protocol

// The operators by the names the host's operator module gives them.
py::object binary_operator(const std::string& name, py::handle a, py::handle b) {
    using Op = py::object (*)(py::handle, py::handle);
    // A static table built on first use and searched linearly; each name appears once, so the
    // first match is the only one.
    static const std::pair<const char*, Op> ops[] = {
        {"add", host::add},       {"sub", host::sub},         {"mul", host::mul},
        {"truediv", host::truediv}, {"pow", host::power},     {"matmul", host::matmul},
        {"and_", host::bit_and},  {"or_", host::bit_or},      {"xor", host::bit_xor},
        {"lshift", host::lshift}, {"rshift", host::rshift},   {"isub", host::isub},
    };
    for (const auto& op : ops) {
        if (name == op.first) return op.second(a, b);
    }
    // Any name missing from the table, including an empty one, reaches this error.
    host::value_error("unknown operator " + name);
}

py::object unary_operator(const std::string& name, py::handle a) {
    using Op = py::object (*)(py::handle);
    // The same lookup for one-operand operations; "index" and "int" route to host::to_index and
    // host::to_int respectively.
    static const std::pair<const char*, Op> ops[] = {
        {"neg", host::neg}, {"abs", host::absolute}, {"invert", host::invert},
        {"index", host::to_index}, {"int", host::to_int},
    };
    for (const auto& op : ops) {
        if (name == op.first) return op.second(a);
    }
    // Unknown unary names end here as a ValueError through host::value_error.
    host::value_error("unknown operator " + name);
}

// Text parameters here are declared .exact(&PyUnicode_Type), so each body can pass them straight
// to host::utf8 without a type test of its own.
void define_protocol_checks(py::module_& m) {
    host::define(m, Fn("binary_operator")
                        .params({P(Operator::name, "name").exact(&PyUnicode_Type), P(Operator::a, "a"),
                                 P(Operator::b, "b")})
                        .impl([](Call& c) -> py::object {
                            return binary_operator(host::utf8(c.arg(Operator::name)), c.arg(Operator::a),
                                                   c.arg(Operator::b));
                        }));
    // Reuses Binary: its first slot holds the operator name and its second the operand, although
    // the exposed names are name and a.
    host::define(m, Fn("unary_operator")
                        .params({P(Binary::first, "name").exact(&PyUnicode_Type), P(Binary::second, "a")})
                        .impl([](Call& c) -> py::object {
                            return unary_operator(host::utf8(c.arg(Binary::first)), c.arg(Binary::second));
                        }));
    // i is converted by as_int at binding time, so the cast to Py_ssize_t below only has to fit it
    // into that width.
    host::define(m, Fn("item_at").params({P(Binary::first, "seq"), P(Binary::second, "i").as_int()})
                        .impl([](Call& c) -> py::object {
                            return host::item_at(c.arg(Binary::first), c.arg(Binary::second).cast<Py_ssize_t>());
                        }));
    host::define(m, Fn("int64").params({P(Unary::value, "x")}).impl([](Call& c) -> py::object {
        // (value, overflow, saturated)
        const host::Int64 r = host::as_int64(c.arg(Unary::value));
        // The first element becomes None whenever r.fits() is false, so a caller sees overflow and
        // saturation flags beside a missing value rather than a clipped number.
        return py::make_tuple(r.fits() ? py::object(py::int_(r.value)) : py::object(py::none()), r.overflow,
                              r.saturated());
    }));
    host::define(m, Fn("ssize")
                        .params({P(Binary::first, "x"), P(Binary::second, "overflow").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            // the index value, beyond the range an OverflowError, an
                            // IndexError or the nearest end ("clamped"); or an int's
                            // own value ("int")
                            const std::string kind = host::utf8(c.arg(Binary::second));
                            py::handle x = c.arg(Binary::first);
                            // Texts other than "clamped" and "int" fall to the last line: "index"
                            // selects IndexError, and any other text, including an empty one,
                            // selects OverflowError.
                            if (kind == "clamped") return py::int_(host::as_ssize_clamped(x));
                            if (kind == "int") return py::int_(host::int_as_ssize(x));  // no __index__
                            return py::int_(host::as_ssize(x, kind == "index" ? PyExc_IndexError : PyExc_OverflowError));
                        }));
    // args is the varargs slot and is read as a tuple, so its size selects the arity of the method
    // call.
    host::define(m, Fn("call_method")
                        .params({P(CallMethod::obj, "obj"), P(CallMethod::name, "name").exact(&PyUnicode_Type),
                                 P(CallMethod::args, "args").varargs()})
                        .impl([](Call& c) -> py::object {
                            // obj.name(), obj.name(a) or obj.name(a, b)
                            py::handle obj = c.arg(CallMethod::obj), args = c.arg(CallMethod::args);
                            const std::string name = host::utf8(c.arg(CallMethod::name));
                            // Each case passes borrowed items from the args tuple, which c keeps
                            // alive for the length of the call.
                            switch (PyTuple_GET_SIZE(args.ptr())) {
                            case 0: return host::call_method(obj, name.c_str());
                            case 1: return host::call_method(obj, name.c_str(), PyTuple_GET_ITEM(args.ptr(), 0));
                            case 2:
                                return host::call_method(obj, name.c_str(), PyTuple_GET_ITEM(args.ptr(), 0),
                                                         PyTuple_GET_ITEM(args.ptr(), 1));
                            }
                            // Three or more extra arguments leave the switch and end in this
                            // error.
                            host::value_error("at most two arguments");
                        }));
    host::define(m, Fn("vectorcall")
                        .params({P(Vectorcall::fn, "fn"), P(Vectorcall::args, "args").exact(&PyTuple_Type),
                                 P(Vectorcall::kwnames, "kwnames")})
                        .impl([](Call& c) -> py::object {
                            // fn(*args[:n], **dict(zip(kwnames, args[n:]))), the values
                            // passed as the toolkit's hot paths pass them
                            py::handle args = c.arg(Vectorcall::args), kwnames = c.arg(Vectorcall::kwnames);
                            // n counts every value passed, positional values and keyword values
                            // together.
                            const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
                            std::vector<py::handle> values;
                            // The handles are borrowed from the args tuple, which stays referenced
                            // by c, so no reference counting is needed here.
                            for (Py_ssize_t k = 0; k < n; ++k) values.emplace_back(PyTuple_GET_ITEM(args.ptr(), k));
                            // None becomes an empty handle so host::vectorcall receives no keyword
                            // names at all; with args=(1, 2, 3) and kwnames=("k",) the call is
                            // fn(1, 2, k=3).
                            py::handle names = kwnames.is_none() ? py::handle() : kwnames;
                            py::handle fn = c.arg(Vectorcall::fn);
                            // The values go in a braced list of fixed length, so only the counts
                            // 0, 1, 3 and 10 are spelled out; every other count raises.
                            switch (n) {
                            case 0: return host::vectorcall(fn, {}, names);
                            case 1: return host::vectorcall(fn, {values[0]}, names);
                            case 3: return host::vectorcall(fn, {values[0], values[1], values[2]}, names);
                            case 10:
                                return host::vectorcall(fn, {values[0], values[1], values[2], values[3], values[4],
                                                             values[5], values[6], values[7], values[8], values[9]},
                                                        names);
                            }
                            host::value_error("0, 1, 3 or 10 arguments");
                        }));
    host::define(m, Fn("take_until").params({P(Binary::first, "iterable"), P(Binary::second, "stop")})
                        .impl([](Call& c) -> py::object {
                            // (the items before the first one equal to stop, whether it was met)
                            py::list items;
                            // broke reports whether the callback stopped the loop: for [1, 2, 3,
                            // 4] with stop 3 the result is ([1, 2], True), and with stop 9 it is
                            // ([1, 2, 3, 4], False).
                            const bool broke = host::for_each(c.arg(Binary::first), [&](py::handle item) {
                                // same_or_eq matches by identity or by equality, so an object that
                                // is unequal to itself but identical to stop still ends the loop.
                                if (host::same_or_eq(item, c.arg(Binary::second))) return host::Loop::Break;
                                items.append(item);
                                return host::Loop::Continue;
                            });
                            return py::make_tuple(items, broke);
                        }));
    host::define(m, Fn("pairs").params({P(Binary::first, "a"), P(Binary::second, "b")}).impl([](Call& c) -> py::object {
        // list(zip(a, b)), read through two iterators
        host::Iterator a(c.arg(Binary::first)), b(c.arg(Binary::second));
        py::list out;
        for (;;) {
            // An empty object signals that the iterator is exhausted; a is advanced first, so once
            // b runs out one item of a has already been consumed.
            py::object x = a.next();
            if (!x) break;
            py::object y = b.next();
            // For a=[1, 2, 3] and b="xy", the result is [(1, 'x'), (2, 'y')], and a's third item
            // has been read and dropped.
            if (!y) break;
            out.append(py::make_tuple(x, y));
        }
        return out;
    }));
    host::define(m, Fn("contains_text")
                        .params({P(Binary::first, "container"), P(Binary::second, "text").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            // The text is held in a named std::string so that the c_str pointer
                            // stays valid through the containment test.
                            const std::string text = host::utf8(c.arg(Binary::second));
                            return py::bool_(host::contains(c.arg(Binary::first), text.c_str()));
                        }));
    host::define(m, Fn("eq_text")
                        .params({P(Binary::first, "a"), P(Binary::second, "text").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            const std::string text = host::utf8(c.arg(Binary::second));
                            // Compares the object with text built from the UTF-8 copy; the third
                            // element of builtin_kind below also reports the toolkit's own float
                            // type.
                            return py::bool_(host::eq(c.arg(Binary::first), text.c_str()));
                        }));
    host::define(m, Fn("builtin_kind").params({P(Unary::value, "obj")}).impl([](Call& c) -> py::object {
        // (isinstance(obj, float), isinstance(obj, str)) by the types' C objects,
        // and the toolkit's float type
        py::handle obj = c.arg(Unary::value);
        // Both tests use the types' C objects, so subclasses of float or str are judged by
        // host::is_instance's own rule.
        return py::make_tuple(host::is_instance(obj, &PyFloat_Type), host::is_instance(obj, &PyUnicode_Type),
                              host::float_type());
    }));
    host::define(m, Fn("try_import")
                        .params({P(Binary::first, "name").exact(&PyUnicode_Type),
                                 P(Binary::second, "import_error_only").as_bool()})
                        .impl([](Call& c) -> py::object {
                            const std::string name = host::utf8(c.arg(Binary::first));
                            // The bool slot is compared to Py_True by identity; any other bound
                            // value selects AnyError.
                            return host::try_import(name.c_str(), c.arg(Binary::second).ptr() == Py_True
                                                                      ? host::Missing::ImportErrorOnly
                                                                      : host::Missing::AnyError);
                        }));
    host::define(m, Fn("catch_error").params({P(Binary::first, "kind"), P(Binary::second, "fn")})
                        .impl([](Call& c) -> py::object {
                            // The body's result is discarded; caught holds the error object only
                            // when one matching kind was raised.
                            auto caught = host::catch_error(c.arg(Binary::first), [&] { host::call(c.arg(Binary::second)); });
                            // Returns None when fn returned normally, so a caller cannot tell that
                            // case apart from a caught error whose value is None.
                            return caught ? *caught : py::none();
                        }));
    host::define(m, Fn("catch_any_of")
                        .params({P(Binary::first, "kinds").exact(&PyTuple_Type), P(Binary::second, "fn")})
                        .impl([](Call& c) -> py::object {
                            // except (kinds[0], kinds[1]) around fn()
                            py::handle kinds = c.arg(Binary::first);
                            // kinds must hold exactly two entries, since the catch list below is
                            // built from two fixed items.
                            if (PyTuple_GET_SIZE(kinds.ptr()) != 2) host::value_error("two kinds");
                            auto caught = host::catch_error({PyTuple_GET_ITEM(kinds.ptr(), 0), PyTuple_GET_ITEM(kinds.ptr(), 1)},
                                                            [&] { host::call(c.arg(Binary::second)); });
                            return caught ? *caught : py::none();
                        }));
    host::define(m, Fn("catch_error_late").params({P(Binary::first, "kind"), P(Binary::second, "fn")})
                        .impl([](Call& c) -> py::object {
                            // except kind(): around fn(), the kind asked of kind() once fn has raised
                            auto caught = host::catch_error_late([&] { return host::call(c.arg(Binary::first)); },
                                                                 [&] { host::call(c.arg(Binary::second)); });
                            return caught ? *caught : py::none();
                        }));
    host::define(m, Fn("catch_if").params({P(Binary::first, "fn"), P(Binary::second, "takes")})
                        .impl([](Call& c) -> py::object {
                            // except BaseException as e: return e if takes() else raise, around fn()
                            auto caught = host::catch_if([&] { host::call(c.arg(Binary::first)); },
                                                         [&] { return host::truthy(host::call(c.arg(Binary::second))); });
                            return caught ? *caught : py::none();
                        }));
    host::define(m, Fn("hash_of").params({P(Unary::value, "value")}).impl([](Call& c) -> py::object {
        return py::int_(host::hash(c.arg(Unary::value)));
    }));
    // Reuses Item's three slots: obj holds the descriptor, key holds the instance and value holds
    // the type, in that order.
    host::define(m, Fn("bind_descriptor")
                        .params({P(Item::obj, "descr"), P(Item::key, "obj"), P(Item::value, "type")})
                        .impl([](Call& c) -> py::object {
                            return host::bind_descriptor(c.arg(Item::obj), c.arg(Item::key), c.arg(Item::value));
                        }));
    host::define(m, Fn("container")
                        .params({P(Binary::first, "kind").exact(&PyUnicode_Type), P(Binary::second, "iterable")})
                        .impl([](Call& c) -> py::object {
                            // list(iterable), tuple(iterable), set(iterable) or sorted(iterable)
                            const std::string kind = host::utf8(c.arg(Binary::first));
                            py::handle iterable = c.arg(Binary::second);
                            // The kind text is compared against each known name in turn, and an
                            // unknown kind reaches the error below.
                            if (kind == "list") return host::list_of(iterable);
                            if (kind == "tuple") return host::tuple_of(iterable);
                            if (kind == "set") return host::set_of(iterable);
                            if (kind == "sorted") return host::sorted_list(iterable);
                            host::value_error("unknown kind " + kind);
                        }));
    host::define(m, Fn("dict_update")
                        .params({P(Update::d, "d").exact(&PyDict_Type), P(Update::other, "other"),
                                 P(Update::how, "how").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            // d.update(other) as dict.update ("update") or as the host's
                            // merge of a mapping ("merge")
                            py::handle d = c.arg(Update::d), other = c.arg(Update::other);
                            // Only the exact text "merge" takes the merge path; every other text
                            // uses dict_update.
                            if (host::utf8(c.arg(Update::how)) == "merge") {
                                host::dict_merge(d, other);
                            } else {
                                host::dict_update(d, other);
                            }
                            return py::none();
                        }));
    host::define(m, Fn("optional_attr")
                        .params({P(Binary::first, "obj"), P(Binary::second, "name").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            // (True, obj.name) when obj has it, else (False, None)
                            const std::string name = host::utf8(c.arg(Binary::second));
                            py::object value = host::optional_attr(c.arg(Binary::first), name.c_str());
                            // An empty object signals that the attribute is absent; a present
                            // attribute whose value is None still yields (True, None).
                            if (!value) return py::make_tuple(false, py::none());
                            return py::make_tuple(true, value);
                        }));
    host::define(m, Fn("str_of").params({P(Unary::value, "value")}).impl([](Call& c) -> py::object {
        return host::str_of(c.arg(Unary::value));
    }));
    host::define(m, Fn("finally_").params({P(Binary::first, "body"), P(Binary::second, "cleanup")})
                        .impl([](Call& c) -> py::object {
                            // try: body() finally: cleanup()
                            try {
                                host::call(c.arg(Binary::first));
                            } catch (py::error_already_set& e) {
                                host::cleanup_during(e, [&] { host::call(c.arg(Binary::second)); });
                                // Rethrows the body's error after cleanup has run, so the caller
                                // sees that error and not something else.
                                throw;
                            }
                            // On the normal path cleanup runs after body, and body's own return
                            // value is dropped.
                            host::call(c.arg(Binary::second));
                            return py::none();
                        }));
    host::define(m, Fn("let_go_then").params({P(Binary::first, "make"), P(Binary::second, "during")})
                        .impl([](Call& c) -> py::object {
                            // obj = make(), held here alone; let go; during();
                            // then how many references this thread keeps.
                            PyObject* obj = host::call(c.arg(Binary::first)).release().ptr();
                            host::let_go(obj);
                            host::call(c.arg(Binary::second));
                            // The count is read after during() has run, so it reflects whatever
                            // during did with the object that was let go.
                            return py::int_(host::kept_count());
                        }));
    host::define(m, Fn("kept_reassigned").params({P(Binary::first, "first"), P(Binary::second, "during")})
                        .impl([](Call& c) -> py::object {
                            // A Kept holding first() alone, given another
                            // object, then during(): the first is kept.
                            host::Kept kept = host::call(c.arg(Binary::first));
                            kept = py::none();
                            host::call(c.arg(Binary::second));
                            return py::none();
                        }));
    host::define(m, Fn("quietly").params({P(Unary::value, "fn")}).impl([](Call& c) -> py::object {
        // fn() run quietly while LookupError("set before the cleanup") is
        // pending; that error is then raised.
        PyErr_SetString(PyExc_LookupError, "set before the cleanup");
        host::quietly([&] { host::call(c.arg(Unary::value)); });
        // Raises whatever error is pending at this point, which by the existing comment is the
        // LookupError set above.
        host::throw_current();
    }));
}

// ---------------------------------------------------------------- declarations

// f(a, b), named by Pair; Other names them too, Triple and Gapped name a
// value more.
enum class Pair { a, b };
// Other has the same member names as Pair but is a separate type, so mixing the two within one
// declaration is a fault the checks can see.
enum class Other { a, b };
enum class Triple { a, b, c };
// far = 9 leaves values 2 through 8 unnamed, placing its range well beyond the function's two
// parameters.
enum class Gapped { a, b, far = 9 };

// Each call to declare builds a new Fn f, varies it by kind, and then defines it on the given
// module, except when kind is "leak".
void define_declaration_checks(py::module_& m) {
    host::define(m, Fn("declare")
                        .params({P(Declare::module, "module"), P(Declare::kind, "kind").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            // Declares f(a: int, b) on the module, faulty as `kind` says in its
                            // check order or in the enums that name its parameters; "leak" keeps
                            // a faulty declaration for later instead.
                            auto mod = py::reinterpret_borrow<py::module_>(c.arg(Declare::module));
                            const std::string kind = host::utf8(c.arg(Declare::kind));
                            // The baseline: a takes an int through as_int, b is unchecked, and the
                            // body returns (a, b).
                            Fn f = Fn("f").params({P(Pair::a, "a").as_int(), P(Pair::b, "b")}).impl([](Call& call) -> py::object {
                                return py::make_tuple(call.arg(Pair::a), call.arg(Pair::b));
                            });
                            if (kind == "twice") f.check_order({Pair::a, Pair::a});
                            // static_cast<Pair>(2) names the slot just past Pair::b, a position
                            // the function does not have.
                            if (kind == "past") f.check_order({Pair::a, static_cast<Pair>(2)});
                            if (kind == "missing") f.check_order({Pair::b});
                            if (kind == "fine") f.check_order({Pair::b, Pair::a});
                            // "swapped" and "leak" both replace the parameters with a list whose
                            // enum values and names cross over: slot b is named "a".
                            if (kind == "swapped" || kind == "leak") f.params({P(Pair::b, "a"), P(Pair::a, "b")});
                            if (kind == "two_enums") f.params({P(Pair::a, "a"), P(Other::b, "b")});
                            // host::Param("b") declares a name with no enum slot, so b cannot be
                            // tied to a position by the enum.
                            if (kind == "unnamed_after") f.params({P(Pair::a, "a"), host::Param("b")});
                            if (kind == "unnamed_first") f.params({host::Param("a"), P(Pair::b, "b")});
                            if (kind == "other_order") f.check_order({Other::b, Other::a});
                            // Triple names a third value, c, but only a and b are declared here.
                            if (kind == "enum_past") f.params({P(Triple::a, "a"), P(Triple::b, "b")});
                            if (kind == "enum_far") f.params({P(Gapped::a, "a"), P(Gapped::b, "b")});
                            if (kind == "read_other") {
                                // The body is replaced so it reads a slot through Other, while the
                                // parameters remain declared through Pair.
                                f.impl([](Call& call) -> py::object {
                                    return py::reinterpret_borrow<py::object>(call.arg(Other::a));
                                });
                            }
                            if (kind == "leak") {
                                // The faulty declaration is leaked and not defined, so any check
                                // it triggers has to happen outside this call.
                                f.leak();
                                return py::none();
                            }
                            // Returns whatever host::define produces for f on the module that was
                            // passed in.
                            return host::define(mod, f);
                        }));
}

}  // namespace

// Runs when the _hostcheck module loads; make_declarations comes first so that returns,
// undecodable and record find their Specs set.
static void exec_module(py::module_& m) {
    make_declarations();

    // a must be exactly a dict, b exactly a tuple that defaults to the empty tuple, and flag is
    // keyword-only and defaults to None.
    host::define(m, Fn("echo")
                        .doc("Bind and return the arguments.")
                        .params({P(Echo::a, "a").ann("Dict[str, Any]").exact(&PyDict_Type),
                                 P(Echo::b, "b").ann("Tuple[str, ...]").exact(&PyTuple_Type).def(py::tuple()),
                                 P(Echo::flag, "flag").kwonly().ann("Iterable[str] | None").def_none()})
                        .returns("None")
                        .impl(echo));
    // check_order lists name before n, x, maybe and on, which differs from the parameter order;
    // maybe and name also accept None.
    host::define(m, Fn("convert")
                        .params({P(Convert::n, "n").ann("int").as_int(),
                                 P(Convert::x, "x").ann("float").number_to_float(),
                                 P(Convert::maybe, "maybe").ann("Optional[int]").as_int().optional().def_none(),
                                 P(Convert::on, "on").ann("bool").as_bool().def(py::bool_(false)),
                                 P(Convert::name, "name").ann("str").exact(&PyUnicode_Type).optional().def_none()})
                        .check_order({Convert::name, Convert::n, Convert::x, Convert::maybe, Convert::on})
                        .impl(echo));
    // first is positional-only, rest collects extra positionals and options collects extra
    // keywords; echo returns all three slots.
    host::define(m, Fn("varargs")
                        .params({P(VarArgs::first, "first").posonly(), P(VarArgs::rest, "rest").varargs(),
                                 P(VarArgs::options, "options").varkw()})
                        .impl(echo));
    host::define(m, Fn("mixed")
                        .params({P(Mixed::a, "a"), P(Mixed::b, "b").def(py::int_(1)),
                                 P(Mixed::c, "c").kwonly().def(py::int_(2)), P(Mixed::rest, "rest").varkw()})
                        .impl(echo));
    // The declared result check is Str, so the "ok" body passes it.
    host::define(m, Fn("nothing").returns("str").result(host::Ret::Str).impl([](Call&) -> py::object {
        return py::str("ok");
    }));
    host::define(m, Fn("returns")
                        .params({P(Returns::value, "value"), P(Returns::kind, "kind").exact(&PyUnicode_Type)})
                        .returns("Any")
                        .impl([](Call& c) -> py::object {
                            // Re-check the value as the declared kind of result would be:
                            // a function object that returns it, its closure.
                            const std::string kind = host::utf8(c.arg(Returns::kind));
                            // Any kind text other than "str" or "dict" selects as_int.
                            const host::Spec* s = kind == "str" ? g_decl.as_str
                                                  : kind == "dict" ? g_decl.as_dict
                                                                   : g_decl.as_int;
                            // The new function object runs closure_value and then its declared
                            // result check; returns(5, "str") therefore hands the value 5 to
                            // as_str's check.
                            py::object fn = host::make_function(
                                s, c.globals(), py::reinterpret_borrow<py::object>(c.arg(Returns::value)));
                            return host::call(fn);
                        }));
    host::define(m, Fn("late").params({P(Unary::value, "name").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // Looks up the name in the module's globals at call time, so a global added after load is
        // still found.
        return c.global(host::utf8(c.arg(Unary::value)).c_str());
    }));
    host::define(m, Fn("raise_from")
                        .params({P(RaiseFrom::cls, "cls"), P(RaiseFrom::message, "message"),
                                 P(RaiseFrom::cause, "cause")})
                        .impl([](Call& c) -> py::object {
        // The body only raises; all three arguments go to host::raise_from unchanged.
        host::raise_from(c.arg(RaiseFrom::cls), c.arg(RaiseFrom::message), c.arg(RaiseFrom::cause));
    }));
    host::define(m, Fn("catch").params({P(Unary::value, "fn")}).impl([](Call& c) -> py::object {
        // caught is empty when fn returns normally, and that case becomes None below.
        auto caught = host::catch_exception([&] { host::call(c.arg(Unary::value)); });
        return caught ? *caught : py::none();
    }));
    host::define(m, Fn("float_list").params({P(Unary::value, "values")}).impl([](Call& c) -> py::object {
        std::vector<double> v;
        // Every item passes through host::as_double before formatting, so one non-numeric item
        // stops the whole call.
        host::for_each(c.arg(Unary::value), [&](py::handle x) { v.push_back(host::as_double(x)); });
        return host::float_list_text(v);
    }));
    host::define(m, Fn("buffer_info").params({P(Unary::value, "obj")}).impl([](Call& c) -> py::object {
        host::BufferView v(c.arg(Unary::value));
        // format() returns one char, which is wrapped as a one-character str; the size comes from
        // the view itself.
        return py::make_tuple(py::str(std::string(1, v.format())), v.is_float64(), v.is_int32(), v.native_order(),
                              v.size());
    }));
    host::define(m, Fn("open_fd").params({P(Binary::first, "open"), P(Binary::second, "filename")}).impl([](Call& c) -> py::object {
        // The descriptor of open(filename, "rb", buffering=0), the file closed again.
        host::OpenFile f(c.arg(Binary::first), c.arg(Binary::second), "rb");
        // The descriptor number is read before close, so the value returned refers to a descriptor
        // that is already closed.
        const int fd = f.fd();
        f.close();
        return py::int_(fd);
    }));
    host::define(m, Fn("buffer_axis").params({P(Binary::first, "obj"), P(Binary::second, "axis").as_int()}).impl([](Call& c) -> py::object {
        // (length, stride) of one axis of a buffer of any layout
        host::BufferView v = host::BufferView::strided(c.arg(Binary::first));
        // The axis arrives as an int through as_int and is narrowed to int for shape() and
        // stride().
        const int axis = c.arg(Binary::second).cast<int>();
        return py::make_tuple(v.shape(axis), v.stride(axis));
    }));
    host::define(m, Fn("fill").params({P(Binary::first, "obj"), P(Binary::second, "value").real_to_float()}).impl([](Call& c) -> py::object {
        // Writes value into every float64 item of a writable buffer.
        host::WritableView v(c.arg(Binary::first));
        // Only float64 buffers proceed; the text "fill" goes to expect alongside the required item
        // type.
        v.expect(host::Item::Float64, "fill");
        // PyFloat_AS_DOUBLE performs no type check, so it relies on real_to_float having bound a
        // float to this slot.
        const double x = PyFloat_AS_DOUBLE(c.arg(Binary::second).ptr());
        double* items = v.items<double>();
        // Both the pointer and the length are taken while the lock is held; only the plain loop
        // over doubles runs without it.
        host::without_lock([&] { std::fill(items, items + v.size(), x); });
        return py::none();
    }));
    host::define(m, Fn("unpack").params({P(Binary::first, "obj"), P(Binary::second, "n").as_int()}).impl([](Call& c) -> py::object {
        py::list out;
        // n is bound as an int and cast to size_t; the unpacked objects are then copied into a
        // list and returned as a tuple.
        for (py::object& item : host::unpack(c.arg(Binary::first), c.arg(Binary::second).cast<size_t>())) {
            out.append(item);
        }
        return py::tuple(out);
    }));
    host::define(m, Fn("strided_items").params({P(Unary::value, "obj")}).impl([](Call& c) -> py::object {
        // The float64 items of a 2-D buffer of any layout, read through its strides.
        host::BufferView v = host::BufferView::strided(c.arg(Unary::value));
        // Any other number of dimensions is rejected before shape(1) or stride(1) is read.
        if (v.ndim() != 2) host::value_error("expected a 2-dimensional buffer");
        // Going through char* means the strides count bytes.
        const char* p = static_cast<const char*>(v.data());
        py::list rows;
        for (Py_ssize_t i = 0; i < v.shape(0); ++i) {
            py::list row;
            for (Py_ssize_t j = 0; j < v.shape(1); ++j) {
                // For a 2×3 float64 buffer in C order, the strides are (24, 8), so item [1][2]
                // sits at 24 + 16 = 40 bytes; in Fortran order they are (8, 16).
                row.append(*reinterpret_cast<const double*>(p + i * v.stride(0) + j * v.stride(1)));
            }
            rows.append(row);
        }
        return rows;
    }));
    host::define(m, Fn("normalized").params({P(Unary::value, "value")}).impl([](Call& c) -> py::object {
        return host::normalized(c.arg(Unary::value));
    }));
    host::define(m, Fn("interned").params({P(Unary::value, "text").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // Asked through one buffer whose contents change from call to call,
        // as a caller passing a temporary text does.
        static char buffer[64];
        std::string text = host::utf8(c.arg(Unary::value));
        // 64 bytes leave room for at most 63 bytes of text plus its NUL; a 64-byte text is
        // rejected.
        if (text.size() >= sizeof buffer) host::value_error("text too long");
        // Copies size + 1 bytes so that the NUL terminator comes along into the shared buffer.
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        // reinterpret_borrow adds a reference of its own to what host::interned returns.
        return py::reinterpret_borrow<py::object>(host::interned(buffer));
    }));
    host::define(m, Fn("doubles")
                        .params({P(Doubles::x, "x").ann("float").real_to_float(),
                                 P(Doubles::maybe, "maybe").real_to_float().optional().def_none()})
                        .impl(echo));
    // Both the module name and the attribute name are exact str, decoded to UTF-8 before the
    // import.
    host::define(m, Fn("import_from")
                        .params({P(Binary::first, "module").exact(&PyUnicode_Type),
                                 P(Binary::second, "name").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            return host::import_from(host::utf8(c.arg(Binary::first)),
                                                     host::utf8(c.arg(Binary::second)).c_str());
                        }));
    host::define(m, Fn("sibling")
                        .params({P(Binary::first, "module"), P(Binary::second, "name").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
        // The result of host::sibling passes through host::str before it is returned.
        return host::str(host::sibling(c.arg(Binary::first), host::utf8(c.arg(Binary::second)).c_str()));
    }));
    host::define(m, Fn("from_sibling")
                        .params({P(FromSibling::module, "module"),
                                 P(FromSibling::sibling, "sibling").exact(&PyUnicode_Type),
                                 P(FromSibling::name, "name").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
                            return host::from_sibling(c.arg(FromSibling::module),
                                                      host::utf8(c.arg(FromSibling::sibling)).c_str(),
                                                      host::utf8(c.arg(FromSibling::name)).c_str());
                        }));
    host::define(m, Fn("with_context").params({P(Binary::first, "cm"), P(Binary::second, "body")}).impl([](Call& c) -> py::object {
        // (completed, what the body returned)
        py::object result = py::none();
        // result stays None if the body is never reached, and completed reports how with_context
        // finished.
        const bool completed = host::with_context(
            c.arg(Binary::first), [&](py::handle value) { result = host::call_one(c.arg(Binary::second), value); });
        return py::make_tuple(completed, result);
    }));
    host::define(m, Fn("equality").params({P(Binary::first, "a"), P(Binary::second, "b")}).impl([](Call& c) -> py::object {
        // (a == b, a is b or a == b) by the toolkit's named forms
        py::handle a = c.arg(Binary::first), b = c.arg(Binary::second);
        // The first element uses plain equality, and the second also accepts identity.
        const bool equal = host::eq(a, b);
        const bool same = host::same_or_eq(a, b);
        return py::make_tuple(equal, same);
    }));
    host::define(m, Fn("order").params({P(Binary::first, "a"), P(Binary::second, "b")}).impl([](Call& c) -> py::object {
        // (a < b, a <= b, a > b, a >= b, a != b)
        py::handle a = c.arg(Binary::first), b = c.arg(Binary::second);
        // The comparisons are made separately, so each goes through its own rich comparison, and
        // ne is not derived from eq.
        const bool lt = host::lt(a, b), le = host::le(a, b), gt = host::gt(a, b), ge = host::ge(a, b);
        const bool ne = host::ne(a, b);
        return py::make_tuple(lt, le, gt, ge, ne);
    }));
    host::define(m, Fn("format_value")
                        .params({P(Binary::first, "value"), P(Binary::second, "spec").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
        return host::format_value(c.arg(Binary::first), host::utf8(c.arg(Binary::second)).c_str());
    }));
    host::define(m, Fn("length").params({P(Unary::value, "obj")}).impl([](Call& c) -> py::object {
        return py::int_(host::length(c.arg(Unary::value)));
    }));
    host::define(m, Fn("item")
                        .params({P(Item::obj, "obj"), P(Item::key, "key"), P(Item::value, "value").def_none()})
                        .impl([](Call& c) -> py::object {
        // obj[key] = value when a value is given, then obj[key]
        if (!c.arg(Item::value).is_none()) host::setitem(c.arg(Item::obj), c.arg(Item::key), c.arg(Item::value));
        return host::getitem(c.arg(Item::obj), c.arg(Item::key));
    }));
    host::define(m, Fn("optional_imports")
                        .params({P(Declare::module, "module"), P(Declare::kind, "kind").exact(&PyUnicode_Type)})
                        .impl([](Call& c) -> py::object {
        // All of json (the module, then its dumps) or, for "broken", json
        // and a module that does not exist.
        auto mod = py::reinterpret_borrow<py::module_>(c.arg(Declare::module));
        // Only "broken" adds a module that cannot be imported; every other kind imports json and
        // json.dumps.
        if (host::utf8(c.arg(Declare::kind)) == "broken") {
            // Entries take the form (name, module) or (name, module, attribute), and "HAVE" is the
            // flag name handed to optional_imports.
            return py::bool_(host::optional_imports(mod, "HAVE", {{"js", "json"}, {"gone", "quorval_no_such_module"}}));
        }
        return py::bool_(host::optional_imports(mod, "HAVE", {{"js", "json"}, {"dumps", "json", "dumps"}}));
    }));
    host::define(m, Fn("record").params({P(Unary::value, "module")}).impl([](Call& c) -> py::object {
        // The record Pair(a: int, b: str = "x") with a method swap that
        // assigns both fields, on the given module (registered in sys.modules).
        auto mod = py::reinterpret_borrow<py::module_>(c.arg(Unary::value));
        // Builds the record class with the module's dataclass decorator and places it on the given
        // module.
        return host::Record("Pair")
            .doc("A pair.")
            .field("a", "int")
            .field("b", "str", py::str("x"))
            .method(g_decl.swap)
            .assigns({"b", "a"})
            .make(mod, host::import("dataclasses").attr("dataclass"));
    }));
    host::define(m, Fn("raise_cpp").params({P(Unary::value, "kind").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // throw_kind never returns, so this body needs no return statement.
        throw_kind(host::utf8(c.arg(Unary::value)));
    }));
    host::define(m, Fn("raise_cpp_unlocked").params({P(Unary::value, "kind").exact(&PyUnicode_Type)}).impl([](Call& c) -> py::object {
        // The same C++ exceptions, thrown while the interpreter lock is
        // released (only those that need no host call to make).
        const std::string kind = host::utf8(c.arg(Unary::value));
        // Nothing inside the lambda calls the host, so it can run without the interpreter lock.
        host::without_lock([&] {
            if (kind == "bad_alloc") throw std::bad_alloc();
            if (kind == "length_error") {
                // What a container asked for more items than it can hold throws.
                std::vector<double> items;
                // vector::reserve throws std::length_error when asked for more than max_size()
                // items.
                items.reserve(items.max_size() + 1);
            }
            if (kind == "runtime_error") throw std::runtime_error("native step failed");
            if (kind == "int") throw 42;
        });
        // Reached only for kinds that threw nothing inside the lambda, such as "value_error" or
        // unknown text; such calls return None.
        return py::none();
    }));
    host::define(m, Fn("undecodable").impl([](Call& c) -> py::object {
        // Each call builds a fresh function object from the shared undecodable Spec, using this
        // module's globals.
        return host::make_function(g_decl.undecodable, c.globals());
    }));
    // The protocol and declaration-check functions are added after the functions above, on the
    // same module object.
    define_protocol_checks(m);
    define_declaration_checks(m);
}

// Registers _hostcheck with its docstring and exec_module as the step that loads it.
QUORVAL_MODULE(_hostcheck, "Declared functions that exercise the native toolkit.", exec_module)

// Further entry points in the same library, each a module whose load step
// throws one kind of C++ exception or makes a faulty declaration. A test
// loads them from this file under their own names; no package import ever
// asks for them.
namespace {

// Each of these exec functions throws while its module is loading, so nothing gets defined on m.
void exec_bad_alloc(py::module_&) { throw_kind("bad_alloc"); }
void exec_length_error(py::module_&) { throw_kind("length_error"); }
void exec_runtime_error(py::module_&) { throw_kind("runtime_error"); }
void exec_value_error(py::module_&) { throw_kind("value_error"); }
void exec_int(py::module_&) { throw_kind("int"); }
// A declaration whose enum and names disagree (the parameters swapped).
void exec_enum_mismatch(py::module_& m) {
    // The enum slots and the names are crossed: Binary::second is named "first" and Binary::first
    // is named "second".
    host::define(m, Fn("f").params({P(Binary::second, "first"), P(Binary::first, "second")}).impl(echo));
}

}  // namespace

// The nullptr leaves this module without a docstring; exec_bad_alloc throws as it loads.
QUORVAL_MODULE(_hostcheck_exec_bad_alloc, nullptr, exec_bad_alloc)
QUORVAL_MODULE(_hostcheck_exec_length_error, nullptr, exec_length_error)
QUORVAL_MODULE(_hostcheck_exec_runtime_error, nullptr, exec_runtime_error)
QUORVAL_MODULE(_hostcheck_exec_value_error, nullptr, exec_value_error)
QUORVAL_MODULE(_hostcheck_exec_int, nullptr, exec_int)
QUORVAL_MODULE(_hostcheck_exec_enum_mismatch, nullptr, exec_enum_mismatch)
