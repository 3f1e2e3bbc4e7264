// The shared native toolkit: every extension module of quorval declares its
// functions as data and lets this layer do what the host interpreter does for
// its own functions (binding, exact-type checks, defaults, annotations,
// docstrings, late-bound globals, method binding).
//
//   host::Spec         one function's declaration (name, doc, params, return)
//   host::Param        one parameter, built fluently: P("kwargs").exact(&PyDict_Type)
//   host::Call         what an implementation receives: bound values + namespace
//   host::spec         a declaration in one call
//   host::define       create the function object and store it on a module
//   host::make_function  create a function object (closures, per-instance defaults)
//
// Message helpers, conversions, buffers and files live in errors.hpp, text.hpp,
// number.hpp, buffer.hpp and file.hpp; this header includes them all.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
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

struct Spec {
    std::string name;
    std::string qualname;             // empty: same as name
    std::optional<std::string> doc;   // nullopt: __doc__ is None
    std::vector<Param> params;
    std::optional<std::string> returns;  // return annotation text
    Ret ret = Ret::None;
    // Order in which the entry checks run, as parameter indices; empty: parameter order.
    std::vector<size_t> check_order;
    Impl impl;
};

// A declaration in one call, for modules that list their functions as a table.
inline Spec spec(std::string name, std::optional<std::string> doc, std::vector<Param> params,
                 std::optional<std::string> returns, Impl impl, Ret ret = Ret::None,
                 std::vector<size_t> check_order = {}) {
    Spec s;
    s.name = std::move(name);
    s.doc = std::move(doc);
    s.params = std::move(params);
    s.returns = std::move(returns);
    s.ret = ret;
    s.check_order = std::move(check_order);
    s.impl = std::move(impl);
    return s;
}

// Everything an implementation needs: the bound values in parameter order
// (a *args parameter as a tuple, a **kwargs parameter as a dict), the module
// namespace for late binding, and the function object itself.
class Call {
public:
    Call(PyObject* func, std::vector<py::object>&& values);

    size_t size() const { return values_.size(); }
    py::handle arg(size_t i) const { return values_[i]; }
    py::object& operator[](size_t i) { return values_[i]; }

    // The function's declared name (for messages) and its module namespace.
    const std::string& name() const;
    py::dict globals() const;
    // A name of the module namespace at this moment (then the builtins);
    // NameError "name 'x' is not defined" when it is in neither.
    py::object global(const char* name) const;
    // Per-object payload given to make_function (None when there is none).
    py::object closure() const;
    py::handle self() const { return func_; }

private:
    PyObject* func_;
    std::vector<py::object> values_;
};

// Builds the function object for `spec`, reading its globals from `globals`
// (its __module__ is globals['__name__']). The spec lives as long as the
// process. `defaults`/`kwdefaults`, when given, replace the declared
// defaults for this object only (the declared ones serve as the template).
py::object make_function(const Spec* spec, py::dict globals, py::object closure = py::none());
py::object make_function(const Spec* spec, py::dict globals, py::object closure,
                         py::object defaults, py::object kwdefaults);

// Creates the function object for `spec` and stores it on the module under
// its name. Returns the object.
py::object define(py::module_& m, Spec spec);

}  // namespace host

#include "errors.hpp"
#include "text.hpp"
#include "number.hpp"
#include "buffer.hpp"
#include "module.hpp"
#include "file.hpp"
