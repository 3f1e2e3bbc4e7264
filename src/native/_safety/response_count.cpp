// How many observations a model call holds: the first column of `data` that
// the module's `_coerce_length` (looked up now) counts, else `data` itself,
// else the model's response as its location reads it.
#include "response.hpp"

namespace safety {
namespace response {
namespace {

py::object infer_observation_count(Call& c) {
    py::handle kwargs = c.arg(KwargsOnly::kwargs);
    py::object data = dict_entry(kwargs, "data");
    if (is_data_frame(host::try_import("pandas"), data)) {
        return py::int_(host::length(data));
    }
    if (PyDict_Check(data.ptr())) {
        py::object values = host::invoke_method(data, "values");
        py::object found;
        host::for_each(values, [&](py::handle column) {
            py::object n = host::invoke(c.global("_coerce_length"), column);
            if (n.is_none()) return host::Loop::Continue;
            found = std::move(n);
            return host::Loop::Break;
        });
        if (found) return found;
    }
    {
        py::object n = host::invoke(c.global("_coerce_length"), data);
        if (!n.is_none()) return n;
    }
    py::object model = model_entry(kwargs);
    if (!PyDict_Check(model.ptr())) return py::none();
    py::object response = mapping_get(model, "response");
    if (PyUnicode_Check(response.ptr())) return py::none();
    if (response.is_none()) return py::none();
    // A (name, values) pair holds its observations in its second item, as
    // the response location reads it; the pair itself is not two observations.
    if (auto values = pair_values(response)) response = *values;
    return host::invoke(c.global("_coerce_length"), response);
}

}  // namespace

void define_count(py::module_& m) {
    host::define(m, host::Fn("_infer_observation_count")
                        .params({kwargs_param(KwargsOnly::kwargs)})
                        .returns("Optional[int]")
                        .impl(infer_observation_count));
}

}  // namespace response
}  // namespace safety
