// The response checks: where the response of a model call is found and how
// it is read (the located values, pairs, data frames), and the registration
// of the response functions and checks, one source file each. The numbers
// they read are numeric.hpp's.
#pragma once

#include "reading/reading.hpp"

#include <optional>

namespace safety {
namespace response {

// Registration, one per source file; define_response calls them in order.
void define_locate(py::module_& m);
void define_count(py::module_& m);
void define_support(py::module_& m);
void define_beta(py::module_& m);
void define_survival(py::module_& m);

// isinstance(obj, pandas.DataFrame); false when pandas is None (missing for this call).
bool is_data_frame(py::handle pandas, py::handle obj);
// The second item of a two-item tuple (subclasses unpacked by iteration,
// with the host's ValueError when the iteration disagrees); nullopt when
// `value` is not a tuple of length 2.
std::optional<py::object> pair_values(py::handle value);

// The response as the support checks read it. `object` is what the
// module's `_extract_response_array(kwargs)` (looked up now) returns, None
// for no response: the caller's own object under a replacement of that
// name, else this module's flat array of the located response (Held: its
// cells are read only where they still lie). While that name still holds
// this module's own function, and the located response is a list of plain
// numbers under numpy itself, no array is built for it: `native` is set and
// `cells` holds the values numpy's conversions would give; `object` is then
// unset. Otherwise, under this module's own function, the array is built
// when the check first needs it (ready()), after the imports and
// conversions of other values that come before it.
struct Response {
    Held object;
    F64 cells;
    bool native = false;
    // The located response, whose array is still to be built.
    py::object located;
    bool pending = false;

    // No response located.
    bool absent() const { return !native && (pending ? located.is_none() : object.object().is_none()); }
    // `object` built now when it is still to be built: numpy's array of
    // the located response.
    void ready();
};
Response extract_response(const Call& c, py::handle kwargs);

}  // namespace response
}  // namespace safety
