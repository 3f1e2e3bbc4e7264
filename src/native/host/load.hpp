// Imports and the load steps that several modules take, each written once:
// import, try_import, import_from, name_from and sibling (the host's import
// statements, also used at call time), from_sibling (a relative import),
// optional_imports (all or nothing), bind_builtins and Record (a dataclass
// made as a class statement makes it).
//
//   // from .enginerun import enginerun_builtin   (the package of module m)
//   m.attr("enginerun_builtin") = host::from_sibling(m, "enginerun", "enginerun_builtin");
//
//   // scipy, all or nothing: sp and la bound to the modules and HAVE_SCIPY True,
//   // or all three None/False when any import fails
//   host::optional_imports(m, "HAVE_SCIPY", {{"sp", "scipy.sparse"}, {"la", "scipy.linalg"}});
//
//   // a record class as a dataclass statement makes it
//   m.attr("UserDens") = host::Record("UserDens").doc(kDoc)
//       .field("fn", "Callable[[Any], float]")
//       .field("code", "str", m.attr("_USERDENS_CODE"))
//       .method(call_spec)                 // a leaked declaration, qualname "UserDens.__call__"
//       .make(m, m.attr("dataclass"));
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "spec.hpp"

namespace host {
namespace py = pybind11;

// Import a module through the host; errors propagate.
py::object import(const char* name);

// What counts as a missing module for try_import.
enum class Missing : unsigned char {
    AnyError,         // any Exception-family error of the import
    ImportErrorOnly,  // only an ImportError (ModuleNotFoundError included);
                      // any other error of the import propagates
};
// Import, or None when the module is missing (anything outside the
// Exception family, a KeyboardInterrupt, always propagates).
py::object try_import(const char* name, Missing missing = Missing::AnyError);

// `from module import name`: the module's attribute, or the host's
// ImportError "cannot import name ..." (with its name and path) when the
// module lacks it; errors of the import itself propagate.
py::object import_from(const std::string& module, const char* name);
// The second half of it, on a module already imported (by a relative
// import, say): its attribute `name`, or that same ImportError.
py::object name_from(py::handle mod, const char* name);
// The full name of module `name` in the package of module `m`, whatever
// the package is called ("quorval.utils" beside "quorval.options"; `name`
// itself beside a top-level module).
std::string sibling(py::handle m, const char* name);

// `from .<sibling> import <name>` in a module whose full name is `module`'s
// __name__ (a module object, or a module namespace dict at call time): the
// relative import resolves against the package part of that name, so a
// top-level module of the same name is never taken, and a module with no
// package gets the host's ImportError. A missing name gives the host's
// "cannot import name ..." ImportError.
py::object from_sibling(py::handle module, const char* sibling, const char* name);

// One optional import: `attr` = the module `module`, or its attribute `name`
// when given (from module import name).
struct OptionalImport {
    const char* attr;
    const char* module;
    const char* name = nullptr;
};

// Imports that all succeed or all count as missing. Each is bound on m as it
// arrives; when one fails with an Exception-family error, `flag` (when given)
// is bound False and every attr None, else `flag` is bound True after them.
// Anything else (a KeyboardInterrupt) ends the load. Returns whether all
// were found.
bool optional_imports(py::module_& m, const char* flag, std::initializer_list<OptionalImport> imports);

// A source module starts with __builtins__ in its namespace; a native one
// gets it here (no-op when present). Code compiled against the namespace
// (a dataclass's generated methods) needs it; binding it first keeps it
// among the leading names, not in the middle of the module's own.
void bind_builtins(py::module_& m);

// A record class: a plain class with these fields and methods, assembled as
// a class statement builds its namespace on the running host version, then
// handed to `decorator` (the host's dataclasses.dataclass). The module must
// be in sys.modules (it is while it loads): the decorator looks it up there.
class Record {
public:
    explicit Record(std::string name) : name_(std::move(name)) {}
    Record& doc(std::string text) { doc_ = std::move(text); return *this; }
    // A field with its annotation text and, when given, its default.
    Record& field(const char* name, const char* annotation, py::object default_value = py::object());
    // A method made from a declaration that lives for the process
    // (Fn::leak()); its qualname should read "<Record>.<name>".
    Record& method(const Spec* spec);
    // The attributes that the methods assign through self (self.x = ...),
    // which a class statement records from 3.13 on.
    Record& assigns(std::vector<std::string> names) { assigns_ = std::move(names); return *this; }
    py::object make(py::module_& m, py::handle decorator) const;

private:
    struct Field {
        std::string name;
        std::string annotation;
        py::object default_value;
    };
    std::string name_;
    std::optional<std::string> doc_;
    std::vector<Field> fields_;
    std::vector<const Spec*> methods_;
    std::vector<std::string> assigns_;
};

}  // namespace host
