// What an implementation receives (host::Call), and the function objects
// made from a declaration (spec.hpp): host::define, host::make_function.
//
//   py::object covmat(host::Call& c) {
//       py::handle jitter = c.arg(Covmat::jitter);  // the enum the parameters are named by
//       py::object np = c.global("np");             // looked up at call time
//       ...
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "spec.hpp"

namespace host {
namespace py = pybind11;

// Everything an implementation needs: the bound values in parameter order
// (a *args parameter as a tuple, a **kwargs parameter as a dict), the module
// namespace for late binding, and the function object itself.
class Call {
public:
    Call(PyObject* func, std::vector<py::object>&& values);

    size_t size() const { return values_.size(); }
    // The bound value of a parameter, named by the function's argument enum
    // (c.arg(Covmat::jitter)). An enum other than the one the parameters are
    // named by is refused with SystemError. Every value the enum names is a
    // parameter's position (the load refuses the declaration otherwise); a
    // value past the parameters, which only a number cast to the enum or a
    // read in a function without parameters can give, is refused with
    // SystemError too (std::out_of_range, reported as SystemError).
    template <class E, std::enable_if_t<std::is_enum<E>::value, int> = 0>
    py::handle arg(E e) const {
        if (spec_->arg_enum && *spec_->arg_enum != typeid(E)) wrong_enum(typeid(E));
        return values_.at(static_cast<size_t>(e));
    }
    // Every bound value in parameter order, for code that walks them all.
    const std::vector<py::object>& values() const { return values_; }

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
    [[noreturn]] void wrong_enum(const std::type_info& used) const;

    PyObject* func_;
    const Spec* spec_;
    std::vector<py::object> values_;
};

// Builds the function object for `spec`, reading its globals from `globals`
// (its __module__ is globals['__name__']). The spec lives as long as the
// process (Fn::leak). `defaults`/`kwdefaults`, when given, replace the
// declared defaults for this object only (the declared ones serve as the
// template).
py::object make_function(const Spec* spec, py::dict globals, py::object closure = py::none());
py::object make_function(const Spec* spec, py::dict globals, py::object closure,
                         py::object defaults, py::object kwdefaults);

// Creates the function object for the declaration and stores it on the
// module under its name. Returns the object.
py::object define(py::module_& m, const Fn& fn);

}  // namespace host
