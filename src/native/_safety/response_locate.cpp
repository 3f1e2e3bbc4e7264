// Where the response of a model call lives: the model (or formula) mapping's
// `response` entry, read as a column name of `data`, a (name, values) pair or
// the values themselves; then flattened into a sequence of values.
#include "response.hpp"

namespace safety {
namespace response {
namespace {

// The column or entry `name` of `data`, or None. pandas is the module
// imported by the calling lookup (None when it is missing for this call).
py::object lookup_by_name(py::handle data, py::handle pandas, py::handle name) {
    if (data.is_none()) return py::none();
    if (is_data_frame(pandas, data)) {
        py::object columns = host::attr(data, "columns");
        if (!host::contains(columns, name)) return py::none();
        return host::getitem(data, name);
    }
    if (PyDict_Check(data.ptr())) {
        // Through the mapping's own get, so a dict subclass answers for itself.
        return host::invoke_method(data, "get", name);
    }
    return py::none();
}

py::object get_response_object(Call& c) {
    py::handle kwargs = c.arg(KwargsOnly::kwargs);
    py::object model = model_entry(kwargs);
    if (!PyDict_Check(model.ptr())) return py::none();
    py::object response = mapping_get(model, "response");
    if (response.is_none()) return py::none();
    py::object data = dict_entry(kwargs, "data");
    py::object pandas = host::try_import("pandas");
    if (PyUnicode_Check(response.ptr())) {
        // The nested lookup is annotated `name: str`: exactly a str.
        host::expect_exact(response, &PyUnicode_Type);
        return lookup_by_name(data, pandas, response);
    }
    if (auto values = pair_values(response)) return *values;
    return response;
}

// The function object first stored as `_extract_response_array`: while the
// module attribute is still this object, the checks may read a list
// response without building an array for it.
PyObject* g_original_extract = nullptr;

// _extract_response_array's work on the located response `obj`: numpy's
// array of it flattened (a view the gate keeps, when the array lies in
// memory of the caller's), else a new list of its items, else itself.
Held response_array(py::handle obj) {
    if (obj.is_none()) return Held::as_is(py::none());
    std::optional<py::object> failure;
    std::optional<Held> flat = numpy_flat(
        obj, [](const Held& arr) { return arr.call_method("reshape", py::int_(-1)); }, &failure);
    if (flat) return *flat;
    Held given = Held::as_is(py::reinterpret_borrow<py::object>(obj));
    // A response whose cells (or those of numpy's array of it, a data
    // frame's column, say) moved, or a view of the caller's left pointing
    // at freed cells, is kept as it is: its cells are never read, and
    // listing it would read them.
    if (Held::moved_error(*failure)) return Held::unreadable(given.object());
    if (!given.holds()) return given;
    // A class that only claims numpy's types is not listed: the element
    // path refuses it as it refuses such an item.
    if (claim_of(Py_TYPE(obj.ptr())) != Claim::none) return given;
    if (host::has_attr(obj, "__iter__") && !PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr())) {
        // Checked once more: the attribute's lookup may run code.
        return Held::as_is(host::list_of(given.checked()));
    }
    return given;
}

py::object extract_response_array(Call& c) {
    return response_array(host::invoke(c.global("_get_response_object"), c.arg(KwargsOnly::kwargs))).object();
}

}  // namespace

Response extract_response(const Call& c, py::handle kwargs) {
    Response out;
    py::object extract = c.global("_extract_response_array");
    if (extract.ptr() != g_original_extract) {
        out.object = Held::as_is(host::invoke(extract, kwargs));
        return out;
    }
    // The module's own function, its steps taken here: the kwargs of a
    // check are exactly a dict already, as its argument check requires.
    py::object obj = host::invoke(c.global("_get_response_object"), kwargs);
    if (PyList_CheckExact(obj.ptr())) {
        // numpy is imported as the function imports it; an array of a list
        // of plain numbers holds nothing the list does not.
        if (read_list_in_place(host::try_import("numpy"), obj, out.cells)) {
            out.native = true;
            return out;
        }
    }
    out.located = std::move(obj);
    out.pending = true;
    return out;
}

void Response::ready() {
    if (!pending) return;
    object = response_array(located);
    pending = false;
}

void define_locate(py::module_& m) {
    host::define(m, host::Fn("_get_response_object")
                        .params({kwargs_param(KwargsOnly::kwargs)})
                        .returns("Optional[Any]")
                        .impl(get_response_object));
    py::object extract = host::define(m, host::Fn("_extract_response_array")
                                             .params({kwargs_param(KwargsOnly::kwargs)})
                                             .returns("Optional[Any]")
                                             .impl(extract_response_array));
    g_original_extract = extract.release().ptr();  // kept for the life of the process
}

}  // namespace response
}  // namespace safety
