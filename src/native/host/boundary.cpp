// The one translation of C++ exceptions into the host's errors, and the
// readable names of C++ types (boundary.hpp).
#include "host.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace host {

std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return out;
}

namespace {

// The readable name of the type of the exception being handled ("int",
// "std::runtime_error"); its mangled name when demangling fails.
std::string current_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    return readable_type_name(*type);
}

// SystemError "<type>: <what>", unless a host error is already set: a failed
// host call whose failure a C++ check then reported keeps its own error.
QUORVAL_CATCHES_UNWIND void set_system_error(const char* what) {
    if (PyErr_Occurred()) return;
    try {
        const std::string type = current_type_name();
        if (what) {
            PyErr_Format(PyExc_SystemError, "%s: %s", type.c_str(), what);
        } else {
            PyErr_Format(PyExc_SystemError, "C++ exception of type %s", type.c_str());
        }
    } catch (ForcedUnwind&) {
        park_thread();  // never met here (nothing above runs Python code); never swallowed
    } catch (...) {
        PyErr_NoMemory();  // the name itself could not be built
    }
}

}  // namespace

QUORVAL_CATCHES_UNWIND void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (ForcedUnwind&) {
        park_thread();  // not an error to report: the host is ending the thread (park.hpp)
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more items than it can ever hold (a size
        // taken from the input): an allocation that cannot succeed.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_system_error(e.what());
    } catch (...) {
        set_system_error(nullptr);
    }
}

}  // namespace host
