// Placeholder until the response checks land.
#include "safety.hpp"

namespace safety {
void define_response(py::module_&) {}
}  // namespace safety
