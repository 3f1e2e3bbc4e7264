// The checks of exposure, trials, scale, offset and weights: registration and
// the buffer they share.
#include "values.hpp"

namespace safety {

void define_values(py::module_& m) {
    values::define_exposure(m);
    values::define_trials(m);
    values::define_scale(m);
    values::define_offset(m);
}

namespace values {

F64 float_cells(py::handle np, const Held& x) {
    F64 a = as_f64(np, x);
    if (!a.flat()) host::type_error("numpy handed back no one-dimensional float64 buffer");
    return a;
}

void check_length(const Call& c, py::handle kwargs, Py_ssize_t n, const char* message) {
    py::object count = host::invoke(c.global("_infer_observation_count"), kwargs);
    if (count.is_none()) return;
    py::int_ length(n);
    // The length is an int made here, equal to the count whenever it is the
    // count itself: the host's != alone decides.
    if (host::ne(length, count)) refuse(c, host::format(message, length, count));
}

}  // namespace values
}  // namespace safety
