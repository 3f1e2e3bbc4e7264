// A native function declared as data: host::Fn (the declaration, fluent),
// host::P (a parameter), the entry checks (Check) and result checks (Ret),
// and validate(), which refuses a faulty declaration when the module loads.
//
// One fluent form, an expression a module passes straight to host::define.
// Each parameter is named by its value of the function's argument enum, in
// order, so the enum and the list cannot drift apart unnoticed:
//
//   enum class Covmat { Q, constr, jitter, return_sparse };
//   host::define(m, host::Fn("covmat").doc(kDoc)
//                       .params({P(Covmat::Q, "Q"),
//                                P(Covmat::constr, "constr").exact(&PyDict_Type).optional().def_none(),
//                                P(Covmat::jitter, "jitter").number_to_float().optional().def_none(),
//                                P(Covmat::return_sparse, "return_sparse").as_bool().def(py::bool_(false))})
//                       .returns("np.ndarray")
//                       .check_order({Covmat::jitter, Covmat::return_sparse, Covmat::constr})
//                       .impl(covmat));
//
// and the implementation reads its arguments by the same enum:
// c.arg(Covmat::jitter). A parameter whose enum value is not its position, a
// list that mixes enums (or named and unnamed parameters), an enum that names
// a value past the last parameter, and a check order or an argument read by
// another enum are refused with SystemError (all but the last when the
// module loads).
//
// A declaration a module keeps for functions it makes later (methods of a
// record, per-object closures) is Fn(...).leak(): made at load, alive for the
// process.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace host {
namespace py = pybind11;

enum class Kind : unsigned char {
    Positional,      // positional or keyword
    PositionalOnly,  // before '/'
    KeywordOnly,     // after '*' or '*args'
    VarArgs,         // *args (bound as a tuple)
    VarKeywords,     // **kwargs (bound as a new dict)
};

// What happens to an argument on entry, before the body runs.
enum class Check : unsigned char {
    None,   // taken as given
    Exact,  // must be exactly `type` (instances of subclasses refused; None unless none_ok)
    Int,    // an int is kept; another number becomes int(x); anything else refused (expected int)
    // A float is kept; another number (an object with __index__, __int__ or
    // __float__) becomes float(x); anything else is refused with the binding
    // message (expected float).
    NumberToFloat,
    // A float is kept; anything the host's C-level float conversion takes
    // (__float__, then __index__) becomes a float, and its own TypeError
    // ("must be real number, not str") propagates for the rest.
    RealToFloat,
    Bool,   // becomes True or False by its truth value (None is false)
};

// How the result is checked before it is returned.
enum class Ret : unsigned char {
    None,  // not checked
    Str,   // exactly str or None, else TypeError "Expected str, got X"
    Dict,  // exactly dict or None, else TypeError "Expected dict, got X"
    Int,   // int or None pass; other numbers become int(); else TypeError "Expected int, got X"
};

struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    Check check = Check::None;
    PyTypeObject* type = nullptr;  // for Check::Exact
    bool none_ok = false;          // None passes the check untouched (Optional[...])
    std::optional<std::string> annotation;
    py::object default_value;      // null handle: required
    bool has_default = false;

    // The argument enum that names the parameter (P(E::x, "x")), or nullptr,
    // and its value there, which must be the parameter's position; and one
    // past the largest value the enum names (detail::enum_extent), which must
    // not lie past the last parameter.
    const std::type_info* arg_enum = nullptr;
    size_t enum_value = 0;
    size_t enum_extent = 0;

    explicit Param(std::string n) : name(std::move(n)) {}
    Param& ann(std::string text) { annotation = std::move(text); return *this; }
    Param& def(py::object value) { default_value = std::move(value); has_default = true; return *this; }
    Param& def_none() { return def(py::none()); }
    Param& exact(PyTypeObject* t) { check = Check::Exact; type = t; return *this; }
    Param& as_int() { check = Check::Int; return *this; }
    Param& number_to_float() { check = Check::NumberToFloat; return *this; }
    Param& real_to_float() { check = Check::RealToFloat; return *this; }
    Param& as_bool() { check = Check::Bool; return *this; }
    Param& optional() { none_ok = true; return *this; }
    Param& kwonly() { kind = Kind::KeywordOnly; return *this; }
    Param& posonly() { kind = Kind::PositionalOnly; return *this; }
    Param& varargs() { kind = Kind::VarArgs; return *this; }
    Param& varkw() { kind = Kind::VarKeywords; return *this; }
};
namespace detail {

// Whether V is one of the values E names. The compiler writes the template
// arguments into __PRETTY_FUNCTION__ (GCC and Clang): a named value by its
// name ("... V = Pair::past]"), any other as a cast number ("(Pair)3]").
template <class E, E V>
constexpr bool names_value() {
    const char* text = __PRETTY_FUNCTION__;
    size_t end = sizeof(__PRETTY_FUNCTION__) - 1;
    while (end > 0 && text[end - 1] == ']') --end;
    size_t begin = end;
    auto word = [](char ch) {
        return ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    };
    while (begin > 0 && word(text[begin - 1])) --begin;
    return begin < end && !(text[begin] >= '0' && text[begin] <= '9');
}

template <class E, size_t... V>
constexpr size_t enum_extent(std::index_sequence<V...>) {
    size_t extent = 0;
    ((extent = names_value<E, static_cast<E>(V)>() ? V + 1 : extent), ...);
    return extent;
}

// One past the largest value of 0 .. 63 that E names (0 when it names
// none): an argument enum's values are parameter positions, and no function
// has that many parameters.
template <class E>
constexpr size_t enum_extent() {
    return enum_extent<E>(std::make_index_sequence<64>());
}

}  // namespace detail

// A parameter named by its value of the function's argument enum.
template <class E>
Param P(E value, std::string name) {
    static_assert(std::is_enum<E>::value, "name the parameter by the function's argument enum");
    constexpr size_t extent = detail::enum_extent<E>();
    Param p(std::move(name));
    p.arg_enum = &typeid(E);
    p.enum_value = static_cast<size_t>(value);
    p.enum_extent = extent;
    return p;
}

class Call;
using Impl = std::function<py::object(Call&)>;

// The declaration the function object reads. Modules build it with Fn.
struct Spec {
    std::string name;
    std::string qualname;             // empty: same as name
    std::optional<std::string> doc;   // nullopt: __doc__ is None
    std::vector<Param> params;
    std::optional<std::string> returns;  // return annotation text
    Ret ret = Ret::None;
    // Order in which the entry checks run, as parameter indices; empty:
    // parameter order. A parameter with a check must be listed.
    std::vector<size_t> check_order;
    Impl impl;
    // The argument enum the parameters are named by (that of the first
    // parameter; nullptr for none) and the one the check order is named by.
    const std::type_info* arg_enum = nullptr;
    const std::type_info* order_enum = nullptr;
};

// SystemError naming the function when the declaration cannot be right: a
// parameter whose enum value is not its position, parameters named by
// different enums or only some of them by one, an enum that names a value
// past the last parameter (which only a call reading it would find), a
// check order named by another enum than the parameters, or one that names a
// parameter twice or one past the end, or leaves out a parameter whose
// argument is checked.
// define() and Fn::leak() call it, so a faulty declaration stops the
// module's load.
void validate(const Spec& spec);

class Fn {
public:
    explicit Fn(std::string name) { spec_.name = std::move(name); }

    // __qualname__ when it differs from the name ("UserDens.__call__").
    Fn& qualname(std::string text) { spec_.qualname = std::move(text); return *this; }
    // __doc__ (None when never given).
    Fn& doc(std::string text) { spec_.doc = std::move(text); return *this; }
    Fn& params(std::vector<Param> list) {
        spec_.params = std::move(list);
        spec_.arg_enum = spec_.params.empty() ? nullptr : spec_.params.front().arg_enum;
        return *this;
    }
    // The return annotation text.
    Fn& returns(std::string text) { spec_.returns = std::move(text); return *this; }
    // The check made on the result before it is returned.
    Fn& result(Ret check) { spec_.ret = check; return *this; }
    // The entry checks in this order, named by the function's argument enum.
    template <class E>
    Fn& check_order(std::initializer_list<E> order) {
        static_assert(std::is_enum<E>::value, "name the parameters by the function's argument enum");
        spec_.check_order.clear();
        for (E e : order) spec_.check_order.push_back(static_cast<size_t>(e));
        spec_.order_enum = &typeid(E);
        return *this;
    }
    Fn& impl(Impl body) { spec_.impl = std::move(body); return *this; }

    const Spec& spec() const { return spec_; }
    // A copy that lives as long as the process, for host::make_function;
    // made while a module loads.
    const Spec* leak() const;

private:
    Spec spec_;
};

}  // namespace host
