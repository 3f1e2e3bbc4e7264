// The response checks: registration, and the readings of the located
// response that the locating and counting share (data frames, pairs).
#include "response.hpp"


namespace safety {

void define_response(py::module_& m) {
    response::define_locate(m);
    define_coercion(m);
    response::define_count(m);
    response::define_support(m);
    response::define_beta(m);
    response::define_survival(m);
}

namespace response {

bool is_data_frame(py::handle pandas, py::handle obj) {
    if (pandas.is_none()) return false;
    return host::is_instance(obj, host::attr(pandas, "DataFrame"));
}

std::optional<py::object> pair_values(py::handle value) {
    if (!PyTuple_Check(value.ptr())) return std::nullopt;
    if (host::length(value) != 2) return std::nullopt;
    // A tuple subclass is unpacked by iterating it, as `_, v = value` does.
    return unpack_pair(value).second;
}

}  // namespace response
}  // namespace safety
