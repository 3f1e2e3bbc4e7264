// The shared native toolkit: every extension module of quorval declares its
// functions as data and lets this layer do what the host interpreter does for
// its own functions (binding, exact-type checks, defaults, annotations,
// docstrings, late-bound globals, method binding).
//
//   spec.hpp       host::Fn (a declaration, fluent), host::P (a parameter)
//   call.hpp       host::Call (what an implementation receives), host::define,
//                  host::make_function
//   boundary.hpp   the one translation of C++ exceptions into the host's errors
//   protocol.hpp   the host's operators and protocols (getitem, eq, call, ...)
//   load.hpp       load steps: sibling imports, optional imports, record classes
//   nogil.hpp      work without the interpreter lock
//   errors.hpp, text.hpp, number.hpp, buffer.hpp, file.hpp, module.hpp
//
// This header includes them all.
#pragma once

#include <pybind11/pybind11.h>

#include "spec.hpp"
#include "call.hpp"
#include "boundary.hpp"
#include "errors.hpp"
#include "text.hpp"
#include "number.hpp"
#include "protocol.hpp"
#include "buffer.hpp"
#include "module.hpp"
#include "file.hpp"
#include "load.hpp"
#include "nogil.hpp"
