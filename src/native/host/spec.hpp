// A native function declared as data.
//
// One fluent form, an expression a module passes straight to host::define:
//
//   enum Arg { kQ, kConstr, kJitter, kReturnSparse };   // the parameters, in order
//   host::define(m, host::Fn("covmat").doc(kDoc)
//                       .params({P("Q"), P("constr").exact(&PyDict_Type).optional().def_none(),
//                                P("jitter").as_float().optional().def_none(),
//                                P("return_sparse").as_bool().def(py::bool_(false))})
//                       .returns("np.ndarray").check_order({kJitter, kReturnSparse, kConstr})
//                       .impl(covmat));
//
// and the implementation reads its arguments by the same names: c.arg(kJitter).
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
    Float,  // a number becomes float(x); anything else refused (expected float)
    Double, // a float is kept; anything else goes through the host's C-level float
            // conversion (__float__, then __index__), whose TypeError propagates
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

    explicit Param(std::string n) : name(std::move(n)) {}
    Param& ann(std::string text) { annotation = std::move(text); return *this; }
    Param& def(py::object value) { default_value = std::move(value); has_default = true; return *this; }
    Param& def_none() { return def(py::none()); }
    Param& exact(PyTypeObject* t) { check = Check::Exact; type = t; return *this; }
    Param& as_int() { check = Check::Int; return *this; }
    Param& as_float() { check = Check::Float; return *this; }
    Param& as_double() { check = Check::Double; return *this; }
    Param& as_bool() { check = Check::Bool; return *this; }
    Param& optional() { none_ok = true; return *this; }
    Param& kwonly() { kind = Kind::KeywordOnly; return *this; }
    Param& posonly() { kind = Kind::PositionalOnly; return *this; }
    Param& varargs() { kind = Kind::VarArgs; return *this; }
    Param& varkw() { kind = Kind::VarKeywords; return *this; }
};
inline Param P(std::string name) { return Param(std::move(name)); }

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
};

// SystemError naming the function when the declaration cannot be right: a
// check order that names a parameter twice or one past the end, or leaves
// out a parameter whose argument is checked. define() and Fn::leak() call it,
// so a faulty declaration stops the module's load.
void validate(const Spec& spec);

class Fn {
public:
    explicit Fn(std::string name) { spec_.name = std::move(name); }

    // __qualname__ when it differs from the name ("UserDens.__call__").
    Fn& qualname(std::string text) { spec_.qualname = std::move(text); return *this; }
    // __doc__ (None when never given).
    Fn& doc(std::string text) { spec_.doc = std::move(text); return *this; }
    Fn& params(std::vector<Param> list) { spec_.params = std::move(list); return *this; }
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
