// Number conversions through the host's number protocols, so a user type with
// __float__/__index__/__int__ converts exactly as float()/int() would.
#pragma once

#include <pybind11/pybind11.h>

namespace host {
namespace py = pybind11;

// float(x) as a host float object; raises what float(x) raises.
py::object to_float(py::handle x);
// float(x) as a double; raises what float(x) raises.
double as_double(py::handle x);
// int(x) as a host int; raises what int(x) raises.
py::object to_int(py::handle x);
// True when x's type offers __index__, __int__ or __float__.
bool has_number_protocol(py::handle x);
// bool(x) through the host; raises what bool(x) raises.
bool truthy(py::handle x);

}  // namespace host
