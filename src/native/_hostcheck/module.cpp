// A small module of declared functions that exercises the toolkit's binder,
// entry checks, return checks and function-object attributes, so they are
// tested once, independently of any one module's logic.
#include "host/host.hpp"

#include <cstring>

namespace py = pybind11;
using host::Call;
using host::P;

namespace {

// Returns the bound values as a tuple, so tests see exactly what was bound.
py::object echo(Call& c) {
    py::tuple out(c.size());
    for (size_t i = 0; i < c.size(); ++i) out[i] = c.arg(i);
    return out;
}

// The declarations behind `returns`, one per kind of result check, made
// when the module first loads; every call shares them.
const host::Spec* g_result_specs[3] = {nullptr, nullptr, nullptr};

py::object closure_value(Call& c) { return c.closure(); }

}  // namespace

static void exec_module(py::module_& m) {

    host::define(m, {"echo", "", std::string("Bind and return the arguments."),
                     {P("a").ann("Dict[str, Any]").exact(&PyDict_Type),
                      P("b").ann("Tuple[str, ...]").exact(&PyTuple_Type).def(py::tuple()),
                      P("flag").kwonly().ann("Iterable[str] | None").def_none()},
                     std::string("None"), host::Ret::None, {}, echo});
    host::define(m, {"convert", "", std::nullopt,
                     {P("n").ann("int").as_int(), P("x").ann("float").as_float(),
                      P("maybe").ann("Optional[int]").as_int().optional().def_none(),
                      P("on").ann("bool").as_bool().def(py::bool_(false)),
                      P("name").ann("str").exact(&PyUnicode_Type).optional().def_none()},
                     std::nullopt, host::Ret::None, {4, 0, 1, 2, 3}, echo});
    host::define(m, {"varargs", "", std::nullopt,
                     {P("first").posonly(), P("rest").varargs(), P("options").varkw()},
                     std::nullopt, host::Ret::None, {}, echo});
    host::define(m, {"mixed", "", std::nullopt,
                     {P("a"), P("b").def(py::int_(1)), P("c").kwonly().def(py::int_(2)), P("rest").varkw()},
                     std::nullopt, host::Ret::None, {}, echo});
    host::define(m, {"nothing", "", std::nullopt, {}, std::string("str"), host::Ret::Str,
                     {}, [](Call&) -> py::object { return py::str("ok"); }});
    if (!g_result_specs[0]) {
        const std::pair<const char*, host::Ret> kinds[3] = {
            {"as_str", host::Ret::Str}, {"as_dict", host::Ret::Dict}, {"as_int", host::Ret::Int}};
        for (int i = 0; i < 3; ++i) {
            g_result_specs[i] = new host::Spec{kinds[i].first, "", std::nullopt, {}, std::nullopt,
                                               kinds[i].second, {}, closure_value};
        }
    }
    host::define(m, {"returns", "", std::nullopt, {P("value"), P("kind").exact(&PyUnicode_Type)},
                     std::string("Any"), host::Ret::None, {},
                     [](Call& c) -> py::object {
                         // Re-check the value as the declared kind of result would be:
                         // a function object that returns it, its closure.
                         std::string kind = host::utf8(c.arg(1));
                         const host::Spec* s = kind == "str"    ? g_result_specs[0]
                                               : kind == "dict" ? g_result_specs[1]
                                                                : g_result_specs[2];
                         py::object fn = host::make_function(s, c.globals(),
                                                             py::reinterpret_borrow<py::object>(c.arg(0)));
                         return fn();
                     }});
    host::define(m, {"late", "", std::nullopt, {P("name").exact(&PyUnicode_Type)}, std::nullopt,
                     host::Ret::None, {},
                     [](Call& c) -> py::object { return c.global(host::utf8(c.arg(0)).c_str()); }});
    host::define(m, {"raise_from", "", std::nullopt, {P("cls"), P("message"), P("cause")}, std::nullopt,
                     host::Ret::None, {},
                     [](Call& c) -> py::object { host::raise_from(c.arg(0), c.arg(1), c.arg(2)); }});
    host::define(m, {"catch", "", std::nullopt, {P("fn")}, std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object {
                         auto caught = host::catch_exception([&] { c.arg(0)(); });
                         return caught ? *caught : py::none();
                     }});
    host::define(m, {"float_list", "", std::nullopt, {P("values")}, std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object {
                         std::vector<double> v;
                         for (py::handle x : c.arg(0)) v.push_back(host::as_double(x));
                         return host::float_list_text(v);
                     }});
    host::define(m, {"buffer_info", "", std::nullopt, {P("obj")}, std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object {
                         host::BufferView v(c.arg(0));
                         return py::make_tuple(py::str(std::string(1, v.format())), v.is_float64(),
                                               v.is_int32(), v.native_order(), v.size());
                     }});
    host::define(m, {"unpack", "", std::nullopt, {P("obj"), P("n").as_int()}, std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object {
                         py::list out;
                         for (py::object& item : host::unpack(c.arg(0), c.arg(1).cast<size_t>())) out.append(item);
                         return py::tuple(out);
                     }});
    host::define(m, {"strided_items", "", std::nullopt, {P("obj")}, std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object {
                         // The float64 items of a 2-D buffer of any layout, read through its strides.
                         host::BufferView v = host::BufferView::strided(c.arg(0));
                         const char* p = static_cast<const char*>(v.data());
                         py::list rows;
                         for (Py_ssize_t i = 0; i < v.shape(0); ++i) {
                             py::list row;
                             for (Py_ssize_t j = 0; j < v.shape(1); ++j) {
                                 row.append(*reinterpret_cast<const double*>(p + i * v.stride(0) + j * v.stride(1)));
                             }
                             rows.append(row);
                         }
                         return rows;
                     }});
    host::define(m, {"normalized", "", std::nullopt, {P("value")}, std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object { return host::normalized(c.arg(0)); }});
    host::define(m, {"interned", "", std::nullopt, {P("text").exact(&PyUnicode_Type)}, std::nullopt,
                     host::Ret::None, {},
                     [](Call& c) -> py::object {
                         // Asked through one buffer whose contents change from call to
                         // call, as a caller passing a temporary text does.
                         static char buffer[64];
                         std::string text = host::utf8(c.arg(0));
                         if (text.size() >= sizeof buffer) host::value_error("text too long");
                         std::memcpy(buffer, text.c_str(), text.size() + 1);
                         return py::reinterpret_borrow<py::object>(host::interned(buffer));
                     }});
    host::define(m, {"doubles", "", std::nullopt,
                     {P("x").ann("float").as_double(), P("maybe").as_double().optional().def_none()},
                     std::nullopt, host::Ret::None, {}, echo});
    host::define(m, {"import_from", "", std::nullopt, {P("module").exact(&PyUnicode_Type), P("name").exact(&PyUnicode_Type)},
                     std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object {
                         return host::import_from(host::utf8(c.arg(0)).c_str(), host::utf8(c.arg(1)).c_str());
                     }});
    host::define(m, {"sibling", "", std::nullopt, {P("module"), P("name").exact(&PyUnicode_Type)}, std::nullopt,
                     host::Ret::None, {},
                     [](Call& c) -> py::object { return host::str(host::sibling(c.arg(0), host::utf8(c.arg(1)).c_str())); }});
    host::define(m, {"with_context", "", std::nullopt, {P("cm"), P("body")}, std::nullopt, host::Ret::None, {},
                     [](Call& c) -> py::object {
                         // (completed, what the body returned)
                         py::object result = py::none();
                         const bool completed = host::with_context(c.arg(0), [&](py::handle value) { result = c.arg(1)(value); });
                         return py::make_tuple(completed, result);
                     }});
}

QUORVAL_MODULE(_hostcheck, "Declared functions that exercise the native toolkit.", exec_module)
