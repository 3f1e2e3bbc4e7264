// The shared native toolkit: every extension module of quorval declares its
// functions as data and lets this layer do what the host interpreter does for
// its own functions (binding, exact-type checks, defaults, annotations,
// docstrings, late-bound globals, method binding).
//
//   spec.hpp       host::Fn (a declaration, fluent), host::P (a parameter
//                  named by its argument enum), the entry and result checks
//   call.hpp       host::Call (what an implementation receives), host::define,
//                  host::make_function
//   boundary.hpp   the one translation of C++ exceptions into the host's errors
//   keep.hpp       what native code holds for itself while a call runs, let
//                  go without running the caller's code mid-read (let_go, Kept)
//   protocol.hpp   the host's operators and protocols: items, containers
//                  (list(), tuple(), set(), sorted(), dict.update), attributes,
//                  comparisons, arithmetic, calls, iteration, with
//   number.hpp     float(), int(), operator.index() and C numbers read from them
//   errors.hpp     raising, catching one kind, cleanups that keep the error
//   load.hpp       imports and load steps: sibling and optional imports,
//                  record classes
//   text.hpp       str(), repr(), format, sorted listings, interned names
//   buffer.hpp     read-only and writable views of numeric buffers
//   file.hpp       open through the host, raw reads and writes
//   nogil.hpp      work without the interpreter lock
//   park.hpp       a thread the host ends during native code (daemon threads
//                  at the interpreter's exit): parked, never unwound
//   module.hpp     the module entry point (QUORVAL_MODULE)
//
// One way to talk to a Python object, in module code:
//
//   host::    operators, comparisons, items, len, `in`, iteration,
//             containers, numbers, str(), optional attributes, imports,
//             raising and catching: each call throws the host's error as it
//             comes, so no pending error is ever left to check
//   pybind11  handles (py::object and kin) and attribute assignment at
//             load (m.attr("x") = v); attribute reads and calls go through
//             host::attr and host::invoke (fn, a, py::arg("k") = v),
//             invoke_method, call, call_method and vectorcall, whose host
//             call is made where a thread the host ends is parked before
//             anything of ours unwinds (park.hpp): pybind11's own call
//             operator would end its argument tuple without a thread state
//   C API     exact-type fast paths only (PyList_GET_ITEM on an exact list,
//             PyLong_CheckExact, ...); no protocol call (PyNumber_*,
//             PyObject_Call*, PyObject_GetIter, PyIter_Next, PySequence_List,
//             PyObject_Str, ...) outside host/
//
// This header includes them all.
#pragma once

#include <pybind11/pybind11.h>

#include "spec.hpp"
#include "call.hpp"
#include "boundary.hpp"
#include "keep.hpp"
#include "errors.hpp"
#include "text.hpp"
#include "number.hpp"
#include "protocol.hpp"
#include "buffer.hpp"
#include "module.hpp"
#include "file.hpp"
#include "load.hpp"
#include "nogil.hpp"
#include "park.hpp"
