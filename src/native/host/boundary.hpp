// Where C++ meets the host: every place the host calls into the toolkit (a
// function call, a module's load step, an attribute getter such as
// __signature__) runs its C++ inside `boundary`, so that no C++ exception
// ever unwinds into the interpreter (which would end the process through
// std::terminate). The one translation:
//
//   py::error_already_set       the host error it carries, restored as it is
//   pybind11's builtin kinds    their host kind (py::value_error -> ValueError, ...)
//   std::bad_alloc              MemoryError
//   std::length_error           MemoryError: a container asked for more items
//                               than it can hold, which no allocation can give
//   any other C++ exception     SystemError naming its type and what() text; when
//                               a failed host call left its error set (pybind11's
//                               allocation checks report that way), that error
//                               is the cause and is kept instead
//
// and one thing that is no error: a thread that the host ends while the
// interpreter is torn down (park.hpp), whose unwind is stopped here at the
// latest (the toolkit's own host calls stop it sooner) and the thread parked,
// since it may neither return into the host nor unwind through it.
//
// It also names C++ types readably for the toolkit's own messages.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

#include "keep.hpp"
#include "park.hpp"

namespace host {

// The readable name of a C++ type ("std::runtime_error", "Covmat"); its
// mangled name when demangling fails.
std::string readable_type_name(const std::type_info& type);

// Sets the host's error for the C++ exception being handled. Call only from
// inside a catch block.
void set_error_from_current_exception() noexcept;

// f() with every C++ exception turned into the host's error; `on_error`
// (nullptr, -1, ...) is returned when f threw, with the error set. f runs
// as one native call (CallScope, keep.hpp): what it lets go of is let go
// once this call has ended, after f's last read.
template <class R, class F>
QUORVAL_CATCHES_UNWIND R boundary(R on_error, F&& f) noexcept {
    CallScope scope;
    try {
        return f();
    } catch (ForcedUnwind&) {
        park_thread();  // the scope is not ended either: nothing is let go without a thread state
    } catch (...) {
        set_error_from_current_exception();
        return on_error;
    }
}

}  // namespace host
