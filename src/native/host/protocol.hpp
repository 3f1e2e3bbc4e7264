// The host's operators and protocols, one call each, with the host's errors
// thrown as they come (no pending error is ever left to check):
//
//   items       getitem, setitem, item_at, length, contains
//   containers  list_of, tuple_of, set_of, sorted_list, dict_update, dict_merge
//   attributes  attr, has_attr, optional_attr, bind_descriptor
//   comparisons eq, ne, lt, le, gt, ge, same_or_eq, compare
//   arithmetic  add, sub, mul, truediv, power, matmul, neg, absolute, isub,
//               bit_and, bit_or, bit_xor, invert, lshift, rshift
//   calls       call, call_one, call_method, vectorcall, invoke, invoke_method
//   iteration   for_each (with an early exit), Iterator, unpack
//   the rest    is_instance, type_object, hash, format_value, with_context
//
// Names say which equality is meant:
//
//   eq(a, b)          bool(a == b): the operands' __eq__ always runs, as the
//                     `==` operator does (NaN == NaN is False, and an object
//                     whose __eq__ says False is unequal even to itself)
//   same_or_eq(a, b)  a is b or bool(a == b): the identity shortcut that `in`,
//                     list.index, list.count and dict lookups take
//   compare(a, b, op) the result of a OP b as the object it is (numpy gives an
//                     array of booleans), for the caller to reduce
//
// Number reads (operator.index, int(x) as a C integer) are in number.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "errors.hpp"

namespace host {
namespace py = pybind11;

// ---------------------------------------------------------------- items

// obj[key] and obj[key] = value (any mapping or sequence; a text key is
// interned).
py::object getitem(py::handle obj, py::handle key);
py::object getitem(py::handle obj, const char* key);
void setitem(py::handle obj, py::handle key, py::handle value);
void setitem(py::handle obj, const char* key, py::handle value);
// seq[i] by the sequence protocol: a negative i counts from the end of a
// sequence that knows its length; the host's IndexError past either end, its
// TypeError for an object that is no sequence.
py::object item_at(py::handle seq, Py_ssize_t i);

// len(obj); the host's error (a raising or negative __len__) propagates
// instead of a -1 read as a size.
Py_ssize_t length(py::handle obj);

// `item in container` through the host (the container's __contains__, else
// iteration); errors raised by either propagate. A text item is interned.
bool contains(py::handle container, py::handle item);
bool contains(py::handle container, const char* item);

// ---------------------------------------------------------------- containers

// list(iterable), tuple(iterable) (an exact tuple is itself) and
// set(iterable), with the constructors' errors.
py::list list_of(py::handle iterable);
py::tuple tuple_of(py::handle iterable);
py::set set_of(py::handle iterable);
// sorted(iterable): a new list sorted by list.sort() (stable; the items
// compared with <, so mixed kinds raise its TypeError).
py::list sorted_list(py::handle iterable);

// d.update(other) for a dict d, as dict.update takes one argument: an exact
// dict, or any object with a `keys` attribute (hasattr), merged as a
// mapping (dict_merge); anything else read as an iterable of key-value
// pairs, with the host's errors for an item that is no pair.
void dict_update(py::handle d, py::handle other);
// d.update(mapping) for a dict d and an object taken as a mapping without
// asking it for `keys` first: the host's own merge (a dict that iterates as
// a dict is read from its storage; anything else through keys(), then each
// value by item).
void dict_merge(py::handle d, py::handle mapping);

// ---------------------------------------------------------------- attributes

// getattr(obj, name), the name interned.
py::object attr(py::handle obj, const char* name);

// hasattr(obj, name): only an AttributeError means "no"; any other error
// raised while looking the name up propagates.
bool has_attr(py::handle obj, const char* name);

// getattr(obj, name) when obj has it, else a null object: only an
// AttributeError means "missing" (not even made where the host can tell
// beforehand); any other error raised while looking the name up propagates.
py::object optional_attr(py::handle obj, const char* name);
// The same for a name that is a str already (one interned when the module
// loaded, for a lookup made at every item of a list).
py::object optional_attr(py::handle obj, py::handle name);

// descr.__get__(obj, type), as an attribute lookup binds a descriptor it
// found on `type` (descr itself when its type has no __get__); what the
// getter raises propagates.
py::object bind_descriptor(py::handle descr, py::handle obj, py::handle type);

// ---------------------------------------------------------------- comparisons

// The comparison operators, taken by truth value (bool(a OP b)).
bool eq(py::handle a, py::handle b);
// a == "text" (the text as a str).
bool eq(py::handle a, const char* text);
bool ne(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
bool le(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);
bool same_or_eq(py::handle a, py::handle b);
// a OP b as the host gives it; op is Py_EQ, Py_NE, Py_LT, Py_LE, Py_GT, Py_GE.
py::object compare(py::handle a, py::handle b, int op);

// ---------------------------------------------------------------- arithmetic

// The binary operators by the host's rules (the reflected method of the
// right operand included), named as the host's operator module names them
// where C++ leaves the name free: a + b, a - b, a * b, a / b, a ** b, a @ b,
// a & b, a | b, a ^ b, a << b, a >> b.
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object truediv(py::handle a, py::handle b);
py::object power(py::handle a, py::handle b);
py::object matmul(py::handle a, py::handle b);
py::object bit_and(py::handle a, py::handle b);
py::object bit_or(py::handle a, py::handle b);
py::object bit_xor(py::handle a, py::handle b);
py::object lshift(py::handle a, py::handle b);
py::object rshift(py::handle a, py::handle b);
// a -= b: the result to bind to a (a itself when a's type subtracts in place,
// as a numpy array does).
py::object isub(py::handle a, py::handle b);
// -a, abs(a), ~a.
py::object neg(py::handle a);
py::object absolute(py::handle a);
py::object invert(py::handle a);

// ---------------------------------------------------------------- calls

// fn(*args, **kw): args a tuple, kw a dict or a null handle for none.
py::object call(py::handle fn, py::handle args, py::handle kw = py::handle());
// fn() and fn(arg).
py::object call(py::handle fn);
py::object call_one(py::handle fn, py::handle arg);

// stack[0].name(*stack[1:n]), the name interned and looked up as a method
// call looks it up (no bound method is made for a plain method of the
// type). For a caller that must put the object in place last, right before
// the call, with nothing run in between.
py::object call_method_with(const char* name, PyObject* const* stack, size_t n);

// obj.name(*args), the name interned and looked up as a method call looks it
// up (no bound method is made for a plain method of the type); every
// argument is a handle (py::object, py::str, PyObject*, ...).
template <class... Args>
py::object call_method(py::handle obj, const char* name, Args&&... args) {
    PyObject* const stack[] = {obj.ptr(), py::handle(args).ptr()...};
    return call_method_with(name, stack, sizeof...(Args) + 1);
}

// fn(positional..., **{kwnames[k]: value}) by the vectorcall protocol, for
// hot paths: no argument tuple or dict is built. `args` holds the positional
// values, then one value for each name of `kwnames` (a tuple of str, or a
// null handle for no keywords).
py::object vectorcall(py::handle fn, std::initializer_list<py::handle> args, py::handle kwnames = py::handle());

namespace detail {
template <class A>
constexpr bool is_keyword = std::is_same<std::decay_t<A>, py::arg_v>::value;
inline const char* keyword_name(const py::arg_v& a) { return a.name; }
template <class A>
const char* keyword_name(const A&) { return nullptr; }
inline py::object argument_value(py::arg_v&& a) { return std::move(a.value); }
inline py::object argument_value(const py::arg_v& a) { return a.value; }
template <class A>
py::object argument_value(A&& a) {
    using T = std::decay_t<A>;
    if constexpr (std::is_base_of<py::handle, T>::value) {
        return py::reinterpret_borrow<py::object>(a);
    } else if constexpr (py::detail::is_pyobject<T>::value) {
        return py::object(std::forward<A>(a));  // an attribute or item accessor
    } else {
        return py::cast(std::forward<A>(a));
    }
}
template <class... Args>
constexpr bool keywords_last() {
    bool seen = false, ok = true;
    ((seen = seen || is_keyword<Args>, ok = ok && (!seen || is_keyword<Args>)), ...);
    return ok;
}
// fn(values[0..n-nkw), **{names[k]: values[n-nkw+k]}) by the vectorcall protocol.
py::object invoke_values(py::handle fn, const py::object* values, size_t n, const char* const* names, size_t nkw);
}  // namespace detail

// fn(args...) as pybind11's own fn(args...) makes it, through the toolkit:
// positional arguments (handles, or C++ values converted as pybind11
// converts them), then keywords given as py::arg("name") = value. Made by
// the vectorcall protocol inside hosted() (park.hpp), as every toolkit call
// that may run Python code: module code calls functions of the caller's,
// of the host or of numpy this way rather than by pybind11's call operator,
// whose argument tuple would be ended, without a thread state, by a thread
// the host ends during the call.
template <class... Args>
py::object invoke(py::handle fn, Args&&... args) {
    static_assert(detail::keywords_last<Args...>(), "keywords come after the positional arguments");
    constexpr size_t n = sizeof...(Args);
    constexpr size_t nkw = (size_t(0) + ... + size_t(detail::is_keyword<Args>));
    const char* names[nkw + 1] = {};
    size_t k = 0;
    ((detail::is_keyword<Args> ? void(names[k++] = detail::keyword_name(args)) : void()), ...);
    (void)k;
    const py::object values[n + 1] = {detail::argument_value(std::forward<Args>(args))...};
    return detail::invoke_values(fn, values, n, names, nkw);
}

// obj.name(args...) as invoke() calls it, the attribute looked up through
// the toolkit (attr()).
template <class... Args>
py::object invoke_method(py::handle obj, const char* name, Args&&... args) {
    return invoke(attr(obj, name), std::forward<Args>(args)...);
}

// ---------------------------------------------------------------- iteration

// What a for_each body returns to go on with the next item or to end the
// loop there, as `continue` and `break` do.
enum class Loop : bool { Continue, Break };

// iter(iterable), read one item at a time.
class Iterator {
public:
    explicit Iterator(py::handle iterable);
    // next(it): the next item, or a null object once the iterator is
    // exhausted; an error of the iteration propagates.
    py::object next();

private:
    py::object it_;
};

// `for item in iterable: body(item)` through the host's iteration protocol,
// each item held by a strong reference while body runs; an error of the
// iteration itself propagates. A body that returns Loop ends the loop at the
// first Loop::Break; for_each returns whether one did (false when the items
// ran out, as a for loop's `else` runs).
template <class F>
bool for_each(py::handle iterable, F&& body) {
    Iterator it(iterable);
    while (py::object item = it.next()) {
        using R = decltype(body(item));
        static_assert(std::is_void<R>::value || std::is_same<R, Loop>::value,
                      "a for_each body returns nothing or a host::Loop");
        if constexpr (std::is_void<R>::value) {
            body(item);
        } else {
            if (body(item) == Loop::Break) return true;
        }
    }
    return false;
}

// a, b, ... = obj with n targets: the items of obj in order, with the host's
// unpacking errors (not iterable, too few, too many).
std::vector<py::object> unpack(py::handle obj, size_t n);

// ---------------------------------------------------------------- the rest

// isinstance(obj, cls), errors of a custom __instancecheck__ included; cls
// may be a built-in type given by its C object (&PyUnicode_Type).
bool is_instance(py::handle obj, py::handle cls);
bool is_instance(py::handle obj, PyTypeObject* cls);

// hash(obj): its type's __hash__ (a metaclass's, for a class); what it
// raises propagates.
Py_hash_t hash(py::handle obj);

// A type object as a handle (&PyFloat_Type as the host's `float`).
inline py::handle type_object(PyTypeObject* type) { return py::handle(reinterpret_cast<PyObject*>(type)); }

// format(value, spec): what an f-string shows of the value ("" for spec
// gives str(value) for most kinds, a str unchanged).
py::object format_value(py::handle value, const char* spec = "");

// `with cm as value: body(value)` through the host's context-manager protocol
// (__enter__ and __exit__ looked up on the type). __exit__ sees the body's
// error, and an error it raises itself has that one as its context. Returns
// false when __exit__ suppressed the body's error.
bool with_context(py::handle cm, const std::function<void(py::handle)>& body);

}  // namespace host
