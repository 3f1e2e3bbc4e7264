// quorval.enginerun: where the engine, the mesh program and the remote
// launcher live on this machine.
//
// Nothing here is cached and nothing is started: every call reads the
// environment and the disk afresh, so a program installed or an override
// changed while the process runs is seen at the next call. Every helper and
// module attribute (os, platform, _system, _resolve_path, ...) is looked up in
// the module namespace at the moment of use, so rebinding one on the module
// changes what the locators do (the tests rely on this to walk every row of
// the layout on one machine).
#include "host/host.hpp"

#include <Python.h>

namespace {
namespace py = pybind11;
using host::Call;
using host::Fn;

// The parameters of _resolve_path; every other function takes none.
enum class ResolvePath { parts };

const char* const kModuleDoc =
    "Location of the VESK engine programs shipped with quorval.\n"
    "\n"
    "The engine and the mesh program lie under bin/ of the package directory,\n"
    "chosen by operating system, machine and word size (W is 64bit or 32bit):\n"
    "\n"
    "    macOS on arm64/aarch64   bin/mac.arm64/vesk.run\n"
    "    macOS, other machines    bin/mac/W/vesk.run\n"
    "    Linux                    bin/linux/W/vesk.mkl.run\n"
    "    Windows                  bin/windows/W/vesk.exe\n"
    "\n"
    "The mesh program follows the same layout as tessor.run (tessor.exe on\n"
    "Windows); the remote launcher script is bin/remote/vesk.remote everywhere.\n"
    "\n"
    "Environment overrides, used when set to an existing path:\n"
    "\n"
    "    VESK_BIN          the engine program\n"
    "    TESSOR_BIN        the mesh program\n"
    "    VESK_REMOTE_BIN   the remote launcher script\n";

// The value of an override variable when it is non-empty and names an
// existing path (returned exactly as set), else a null handle.
py::object env_override(const Call& c, const char* variable) {
    py::object value = host::invoke_method(host::attr(c.global("os"), "environ"), "get", variable);
    if (!host::truthy(value)) return py::object();
    py::object exists = host::invoke_method(host::attr(c.global("os"), "path"), "exists", value);
    if (!host::truthy(exists)) return py::object();
    return value;
}

// What separates the engine from the mesh program in the common procedure.
struct Program {
    const char* variable;
    const char* darwin_file;
    const char* linux_file;
    const char* windows_file;
    const char* missing;
};

const Program kEngine{"VESK_BIN", "vesk.run", "vesk.mkl.run", "vesk.exe",
                      "VESK installation error; vesk binary not found for this OS/arch."};
const Program kMesh{"TESSOR_BIN", "tessor.run", "tessor.run", "tessor.exe",
                    "VESK installation error; tessor binary not found for this OS/arch."};

py::object locate(Call& c, const Program& p) {
    if (py::object v = env_override(c, p.variable)) return v;

    // All three are asked whatever the system, in this order.
    py::object system = host::invoke(c.global("_system"));
    py::object bits = host::invoke(c.global("_bits"));
    py::object machine = host::invoke(c.global("_machine"));

    py::object place;
    if (host::eq(system, "darwin")) {
        if (host::eq(machine, "arm64") || host::eq(machine, "aarch64")) {
            // Apple silicon builds have no word-size level.
            place = host::invoke(c.global("_resolve_path"), "bin", "mac.arm64", p.darwin_file);
        } else {
            place = host::invoke(c.global("_resolve_path"), "bin", "mac", host::format("{}bit", bits),
                                              p.darwin_file);
        }
    } else if (host::eq(system, "linux")) {
        place = host::invoke(c.global("_resolve_path"), "bin", "linux", host::format("{}bit", bits),
                                          p.linux_file);
    } else if (host::truthy(host::invoke_method(system, "startswith", "win"))) {
        place = host::invoke(c.global("_resolve_path"), "bin", "windows", host::format("{}bit", bits),
                                          p.windows_file);
    } else {
        host::runtime_error("Unknown OS");
    }
    // Only the row of this system is tried; a missing program is an
    // installation fault, not a reason to look elsewhere.
    if (host::truthy(place)) return place;
    host::raise(PyExc_FileNotFoundError, std::string(p.missing));
}

// `from .options import vesk_get_option`, done at call time so that the
// option store (which imports this module at load) can load in either order.
py::object import_vesk_get_option(const Call& c) {
    return host::from_sibling(c.globals(), "options", "vesk_get_option");
}

py::object bits(Call& c) {
    // The word size of the interpreter, not of the machine.
    py::object maxsize = host::attr(host::attr(c.global("os"), "sys"), "maxsize");
    py::object limit = host::steal_or_throw(PyLong_FromUnsignedLongLong(4294967296ULL));
    return py::str(host::gt(maxsize, limit) ? "64" : "32");
}

py::object system_name(Call& c) {
    return host::invoke_method(host::invoke_method(c.global("platform"), "system"), "lower");
}

py::object machine_name(Call& c) {
    return host::invoke_method(host::invoke_method(c.global("platform"), "machine"), "lower");
}

py::object package_root(Call& c) {
    py::object file = c.global("__file__");
    py::object absolute = host::invoke_method(host::attr(c.global("os"), "path"), "abspath", file);
    return host::invoke_method(host::attr(c.global("os"), "path"), "dirname", absolute);
}

py::object resolve_path(Call& c) {
    py::object root = host::invoke(c.global("_package_root"));
    py::tuple parts = py::reinterpret_borrow<py::tuple>(c.arg(ResolvePath::parts));
    Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    py::tuple args(n + 1);
    PyTuple_SET_ITEM(args.ptr(), 0, root.release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(parts.ptr(), i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(args.ptr(), i + 1, item);
    }
    py::object join = host::attr(host::attr(c.global("os"), "path"), "join");
    py::object path = host::call(join, args);
    py::object exists = host::invoke_method(host::attr(c.global("os"), "path"), "exists", path);
    if (host::truthy(exists)) return path;
    return py::none();
}

py::object engine_builtin(Call& c) { return locate(c, kEngine); }
py::object mesh_builtin(Call& c) { return locate(c, kMesh); }

py::object remote_script(Call& c) {
    if (py::object v = env_override(c, "VESK_REMOTE_BIN")) return v;
    return host::invoke(c.global("_resolve_path"), "bin", "remote", "vesk.remote");
}

py::object no_remote(Call& c) {
    py::object get = import_vesk_get_option(c);
    py::object value = get("vesk.call");
    if (value.is_none()) return host::invoke(c.global("enginerun_builtin"));
    py::object lowered = host::invoke_method(host::to_str(value), "lower");
    if (host::eq(lowered, "remote") || host::eq(lowered, "vesk.remote")) {
        return host::invoke(c.global("enginerun_builtin"));
    }
    // Anything but an exact str is refused by the declared return check.
    return value;
}

// A function of no arguments whose result must be a str (or None).
Fn no_arg(const char* name, const char* returns, host::Impl impl) {
    return Fn(name).returns(returns).result(host::Ret::Str).impl(std::move(impl));
}

void exec_module(py::module_& m) {
    m.doc() = kModuleDoc;
    m.attr("os") = host::import("os");
    m.attr("platform") = host::import("platform");
    m.attr("Optional") = host::attr(host::import("typing"), "Optional");

    host::define(m, no_arg("_bits", "str", bits));
    host::define(m, no_arg("_system", "str", system_name));
    host::define(m, no_arg("_machine", "str", machine_name));
    host::define(m, no_arg("_package_root", "str", package_root));
    host::define(m, no_arg("_resolve_path", "Optional[str]", resolve_path)
                        .params({host::P(ResolvePath::parts, "parts").varargs().ann("str")}));
    host::define(m, no_arg("enginerun_builtin", "str", engine_builtin)
                        .doc("Return the built-in path to the vesk executable for this OS/arch."));
    host::define(m, no_arg("tessor_call_builtin", "str", mesh_builtin)
                        .doc("Return the built-in path to the tessor executable for this OS/arch."));
    host::define(m, no_arg("vesk_remote_script", "Optional[str]", remote_script)
                        .doc("\n    Return the path to the remote launcher script if present, "
                             "else None.\n    "));
    host::define(m, no_arg("enginerun_no_remote", "str", no_remote)
                        .doc("\n    Return the current vesk.call (if set), except if it is "
                             "'remote'/'vesk.remote',\n"
                             "    then return the built-in path instead.\n"
                             "    (This is wired into options.get to avoid recursion.)\n    "));
}

}  // namespace

QUORVAL_MODULE(enginerun, nullptr, exec_module)
