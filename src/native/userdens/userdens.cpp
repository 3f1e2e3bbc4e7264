// quorval.userdens: user-written log-prior functions bound to named context
// values as `UserDens` records, their kind code, and their recognition.
//
// `UserDens` is a genuine dataclass of the host: a plain class is assembled
// through type() and handed to dataclasses.dataclass, so repr, equality and
// the missing hash are exactly what the host generates for such a record.
// Its `__call__` is a toolkit function object, which binds as a method when
// it sits on the class.
//
// Every function looks its collaborators (`inspect`, `UserDens`,
// `_USERDENS_CODE`) up in the module namespace at the moment of the call, so
// rebinding a module attribute changes later calls.
#include "host/host.hpp"

namespace {

namespace py = pybind11;
using host::Call;
using host::Fn;
using host::P;

// The parameters of each function, in declaration order.
enum class RecordCall { self, theta };      // UserDens.__call__
enum class Forward { theta };               // wrapped(theta), context forwarded
enum class Plain { theta, ctx, fn };        // wrapped(theta, _ctx, _fn)
enum class Define { userdens, context };    // vesk_userdens_define
enum class IsUserDens { obj };              // vesk_is_userdens

// The kind code of user-defined priors: fixed text, never computed.
constexpr const char* kUserDensCode = "c5c4fee74dc9299b6753b8605e303f59a1236bfa";

constexpr const char* kWrappedQualname = "vesk_userdens_define.<locals>.wrapped";

// ---------------------------------------------------------------------------
// UserDens.__call__(self, theta): self.fn(theta), fn read afresh each time and
// the result handed back exactly as the callable returned it.

py::object userdens_call(Call& c) {
    py::object fn = host::attr(c.arg(RecordCall::self), "fn");
    return host::call_one(fn, c.arg(RecordCall::theta));
}

// The declarations of the function objects made per record or per class,
// made in the load step and leaked on purpose: function objects refer to
// their declaration for as long as the process lives.
struct Specs {
    const host::Spec* call = nullptr;     // UserDens.__call__
    const host::Spec* forward = nullptr;  // wrapped(theta), context forwarded
    const host::Spec* plain = nullptr;    // wrapped(theta, _ctx, _fn)
};
Specs g_specs;

// ---------------------------------------------------------------------------
// The two wrappers that vesk_userdens_define puts into a record.

// For a callable with a `**` catch-all: wrapped(theta) calls
// userdens(theta, **context). The closure is (userdens, context); the context
// dict is unpacked into a fresh dict at every call, so the callable can never
// alter the dict the wrapper keeps.
py::object wrapped_forward_context(Call& c) {
    py::object closure = c.closure();
    py::object fn = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(closure.ptr(), 0));
    py::object context = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(closure.ptr(), 1));
    py::object kwargs = host::steal_or_throw(PyDict_Copy(context.ptr()));
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(c.arg(Forward::theta)));
    return host::call(fn, args, kwargs);
}


// For any other callable: wrapped(theta, _ctx=context, _fn=userdens) returns
// _fn(theta). The context travels only as a default, never to the callable;
// each wrapper object carries its own __defaults__.
py::object wrapped_plain(Call& c) {
    return host::call_one(c.arg(Plain::fn), c.arg(Plain::theta));
}

void make_specs() {
    if (g_specs.call) return;
    g_specs.call = Fn("__call__")
                       .qualname("UserDens.__call__")
                       .params({P(RecordCall::self, "self"), P(RecordCall::theta, "theta").ann("Any")})
                       .returns("float")
                       .impl(userdens_call)
                       .leak();
    g_specs.forward = Fn("wrapped")
                          .qualname(kWrappedQualname)
                          .params({P(Forward::theta, "theta")})
                          .impl(wrapped_forward_context)
                          .leak();
    g_specs.plain = Fn("wrapped")
                        .qualname(kWrappedQualname)
                        .params({P(Plain::theta, "theta"),
                                 P(Plain::ctx, "_ctx").def_none(),
                                 P(Plain::fn, "_fn").def_none()})
                        .impl(wrapped_plain)
                        .leak();
}

// ---------------------------------------------------------------------------
// Module functions.

py::object vesk_userdens_code(Call& c) {
    return c.global("_USERDENS_CODE");
}

// Whether the callable takes a `**` keyword catch-all, as inspect reports it;
// the scan stops at the first such parameter.
bool takes_var_keywords(py::handle signature) {
    py::object params = host::invoke_method(host::attr(signature, "parameters"), "values");
    return host::for_each(params, [](py::handle p) {
        py::object kind = host::attr(p, "kind");
        py::object var_keyword = host::attr(p, "VAR_KEYWORD");
        // `p.kind == p.VAR_KEYWORD` and then its truth, with no shortcut for
        // identical objects: a kind's own __eq__ always has the last word.
        return host::eq(kind, var_keyword) ? host::Loop::Break : host::Loop::Continue;
    });
}

py::object vesk_userdens_define(Call& c) {
    py::object userdens = py::reinterpret_borrow<py::object>(c.arg(Define::userdens));
    py::object context = py::reinterpret_borrow<py::object>(c.arg(Define::context));  // new dict per call

    if (!PyCallable_Check(userdens.ptr())) {
        host::type_error("`userdens` must be callable");
    }
    py::object signature = host::invoke_method(c.global("inspect"), "signature", userdens);
    bool var_keywords = takes_var_keywords(signature);

    py::object wrapped;
    if (var_keywords) {
        wrapped = host::make_function(g_specs.forward, c.globals(),
                                      py::make_tuple(userdens, context));
    } else {
        wrapped = host::make_function(g_specs.plain, c.globals(), py::none(),
                                      py::make_tuple(context, userdens), py::none());
    }

    py::object record_type = c.global("UserDens");
    py::object code = c.global("_USERDENS_CODE");
    py::dict kwargs;
    kwargs["fn"] = wrapped;
    kwargs["code"] = code;
    kwargs["context"] = host::steal_or_throw(PyDict_Copy(context.ptr()));
    return host::call(record_type, py::tuple(), kwargs);
}

py::object vesk_is_userdens(Call& c) {
    py::object obj = py::reinterpret_borrow<py::object>(c.arg(IsUserDens::obj));

    py::object record_type = c.global("UserDens");
    if (host::is_instance(obj, record_type)) return py::bool_(true);

    if (!PyDict_Check(obj.ptr())) return py::bool_(false);

    // The dict form; a dict subclass answers through its own methods, each
    // result held strongly since any of them may run user code.
    if (!host::contains(obj, py::str("userdens"))) return py::bool_(false);
    py::object fn = host::invoke_method(obj, "get", "userdens");
    if (!PyCallable_Check(fn.ptr())) return py::bool_(false);
    if (!host::contains(obj, py::str("code"))) return py::bool_(false);
    py::object code = host::invoke_method(obj, "get", "code");
    if (!PyUnicode_Check(code.ptr())) return py::bool_(false);

    py::object given = host::getitem(obj, py::str("code"));
    return py::bool_(host::eq(given, c.global("_USERDENS_CODE")));
}

// ---------------------------------------------------------------------------
// Module assembly.

const char* const kUserDensDoc =
    "A user-defined prior density.\n"
    "\n"
    "Fields:\n"
    "    fn: callable taking theta and returning the log-prior density at theta.\n"
    "    code: fixed identifier that makes the object recognisable as a\n"
    "        user-defined prior.\n"
    "    context: captured variables made available to the function.";

const char* const kCodeDoc = "Return the identifier code of user-defined priors.";

const char* const kDefineDoc =
    "Bind a user log-prior function and its context into a UserDens record.\n"
    "\n"
    "Args:\n"
    "    userdens: callable taking theta and returning the log-prior density at\n"
    "        theta. When it accepts arbitrary keyword arguments (**kwargs), the\n"
    "        context values are passed to it as keyword arguments at each call.\n"
    "    **context: named values captured with the function and stored in the\n"
    "        record's context.\n"
    "\n"
    "Returns:\n"
    "    A new UserDens record.";

const char* const kIsDoc =
    "Return True when obj is a user-defined prior.\n"
    "\n"
    "Accepts both UserDens records and the dict form: a dict holding a callable\n"
    "under \"userdens\" and the identifier code under \"code\".";

void exec_module(py::module_& m) {
    host::bind_builtins(m);
    make_specs();
    py::object dataclasses = host::import("dataclasses");
    m.attr("dataclass") = host::attr(dataclasses, "dataclass");
    py::object typing = host::import("typing");
    for (const char* n : {"Any", "Callable", "Dict", "Optional"}) {
        m.attr(n) = host::attr(typing, n);
    }
    m.attr("inspect") = host::import("inspect");
    m.attr("_USERDENS_CODE") = py::str(kUserDensCode);
    m.attr("UserDens") = host::Record("UserDens")
                             .doc(kUserDensDoc)
                             .field("fn", "Callable[[Any], float]")
                             .field("code", "str", host::attr(m, "_USERDENS_CODE"))
                             .field("context", "Optional[Dict[str, Any]]", py::none())
                             .method(g_specs.call)
                             .make(m, host::attr(m, "dataclass"));

    host::define(m, Fn("vesk_userdens_code")
                        .doc(kCodeDoc)
                        .returns("str")
                        .result(host::Ret::Str)
                        .impl(vesk_userdens_code));
    host::define(m, Fn("vesk_userdens_define")
                        .doc(kDefineDoc)
                        .params({P(Define::userdens, "userdens").posonly().ann("Callable[..., float]"),
                                 P(Define::context, "context").varkw()})
                        .returns("UserDens")
                        .impl(vesk_userdens_define));
    host::define(m, Fn("vesk_is_userdens")
                        .doc(kIsDoc)
                        .params({P(IsUserDens::obj, "obj").ann("Any")})
                        .returns("bool")
                        .impl(vesk_is_userdens));
}

}  // namespace

QUORVAL_MODULE(userdens, nullptr, exec_module)
