"""The toolkit's protocol calls, load steps and declaration checks, through
the test module."""
import dataclasses
import math
import sys
import types
import weakref

import pytest

import quorval.utils
from quorval import _hostcheck as h


class NeverEqual:
    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


@pytest.mark.parametrize("a, b", [(1, 2), (2.0, 2), (float("nan"), float("nan")), ("b", "a"), ((1, 2), (1, 3))])
def test_comparisons_are_the_hosts(a, b):
    assert h.equality(a, b) == (a == b, a == b)
    assert h.order(a, b) == (a < b, a <= b, a > b, a >= b, a != b)


def test_only_same_or_eq_takes_the_identity_shortcut():
    nan, odd = math.nan, NeverEqual()
    assert h.equality(nan, nan) == (False, True)
    assert h.equality(odd, odd) == (False, True)
    # the shortcut is the one `in` takes
    assert (nan in [nan], odd in [odd]) == (True, True)


def test_comparison_errors_propagate():
    np = pytest.importorskip("numpy")

    with pytest.raises(ValueError) as info:
        h.equality(np.arange(2), np.arange(2))
    assert "truth value of an array" in str(info.value)
    with pytest.raises(TypeError) as info:
        h.order(1, "a")
    assert str(info.value) == "'<' not supported between instances of 'int' and 'str'"


@pytest.mark.parametrize("value, spec, text", [
    ("text", "", "text"),
    (3.5, "", "3.5"),
    (7, "04d", "0007"),
    (None, "", "None"),
])
def test_format_value_is_the_hosts_format(value, spec, text):
    assert h.format_value(value, spec) == text == format(value, spec)


class Answering:
    """An object whose special method answers `answer`, or raises it when it
    is an exception."""

    def __init__(self, answer):
        self.answer = answer

    def _answer(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


class Sized(Answering):
    __len__ = Answering._answer


def test_length_propagates_the_hosts_errors():
    assert h.length([1, 2, 3]) == 3
    assert h.length(Sized(4)) == 4
    with pytest.raises(KeyError):
        h.length(Sized(KeyError("raised by __len__")))
    with pytest.raises(ValueError) as info:
        h.length(Sized(-1))
    assert str(info.value) == "__len__() should return >= 0"
    with pytest.raises(TypeError) as info:
        h.length(5)
    assert str(info.value) == "object of type 'int' has no len()"


def test_item_access_is_the_hosts():
    d = {}
    assert h.item(d, "k", 5) == 5 and d == {"k": 5}
    with pytest.raises(KeyError):
        h.item({}, "missing")
    with pytest.raises(IndexError) as info:
        h.item([1], 3)
    assert str(info.value) == "list index out of range"


# ---------------------------------------------------------------- load steps

@pytest.mark.parametrize("name", ["quorval.options", "quorval.anything_else"])
def test_from_sibling_imports_from_the_modules_package(name):
    module = types.ModuleType(name)
    f = h.from_sibling(module, "utils", "vesk_anyMultibyteUTF8Characters")
    assert f is quorval.utils.vesk_anyMultibyteUTF8Characters
    # a namespace dict, as a function reads it at call time, works alike
    assert h.from_sibling(vars(module), "utils", "vesk_anyMultibyteUTF8Characters") is f


def test_from_sibling_never_takes_a_top_level_module_of_that_name(monkeypatch):
    decoy = types.ModuleType("utils")
    decoy.vesk_anyMultibyteUTF8Characters = "decoy"
    monkeypatch.setitem(sys.modules, "utils", decoy)
    f = h.from_sibling(types.ModuleType("quorval.options"), "utils", "vesk_anyMultibyteUTF8Characters")
    assert f is quorval.utils.vesk_anyMultibyteUTF8Characters
    with pytest.raises(ImportError) as info:
        h.from_sibling(types.ModuleType("toplevel"), "utils", "vesk_anyMultibyteUTF8Characters")
    assert str(info.value) == "attempted relative import with no known parent package"


def test_from_sibling_reports_a_missing_name_as_the_host_does():
    with pytest.raises(ImportError) as info:
        h.from_sibling(types.ModuleType("quorval.options"), "utils", "no_such_name")
    assert str(info.value) == f"cannot import name 'no_such_name' from 'quorval.utils' ({quorval.utils.__file__})"
    with pytest.raises(ModuleNotFoundError) as info:
        h.from_sibling(types.ModuleType("quorval.options"), "no_such_sibling", "x")
    assert str(info.value) == "No module named 'quorval.no_such_sibling'"


def test_optional_imports_all_or_nothing():
    import json

    found = types.ModuleType("found")
    assert h.optional_imports(found, "present") is True
    assert [k for k in vars(found) if not k.startswith("__")] == ["js", "dumps", "HAVE"]
    assert (found.js, found.dumps, found.HAVE) == (json, json.dumps, True)

    # The first import bound its name before the second failed: every name
    # ends as None, the flag False.
    missing = types.ModuleType("missing")
    assert h.optional_imports(missing, "broken") is False
    assert [k for k in vars(missing) if not k.startswith("__")] == ["js", "HAVE", "gone"]
    assert (missing.js, missing.gone, missing.HAVE) == (None, None, False)


def test_an_interrupt_while_importing_optionally_propagates(monkeypatch):
    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "quorval_no_such_module":
                raise KeyboardInterrupt
    monkeypatch.setattr(sys, "meta_path", [Finder(), *sys.meta_path])
    with pytest.raises(KeyboardInterrupt):
        h.optional_imports(types.ModuleType("m"), "broken")


class Failing:
    """A finder that raises the given error for one module name."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise self.error


@pytest.mark.parametrize("only_import_error", [False, True])
def test_try_import_gives_the_module_or_none_when_it_is_missing(only_import_error):
    import json

    assert h.try_import("json", only_import_error) is json
    assert h.try_import("quorval_no_such_module", only_import_error) is None


@pytest.mark.parametrize("error, missing", [
    (ValueError("raised while importing"), None),
    (ImportError("raised while importing"), None),
    (KeyboardInterrupt(), KeyboardInterrupt),
])
def test_try_import_by_default_takes_any_error_as_missing(monkeypatch, error, missing):
    monkeypatch.setattr(sys, "meta_path", [Failing("quorval_probe", error), *sys.meta_path])
    if missing is None:
        assert h.try_import("quorval_probe", False) is None
    else:
        with pytest.raises(missing):
            h.try_import("quorval_probe", False)


@pytest.mark.parametrize("error, propagates", [
    (ValueError("raised while importing"), True),
    (ImportError("raised while importing"), False),
    (ModuleNotFoundError("raised while importing"), False),
    (KeyboardInterrupt("raised while importing"), True),
])
def test_try_import_can_take_only_an_import_error_as_missing(monkeypatch, error, propagates):
    monkeypatch.setattr(sys, "meta_path", [Failing("quorval_probe", error), *sys.meta_path])
    if propagates:
        with pytest.raises(type(error)) as info:
            h.try_import("quorval_probe", True)
        assert info.value is error
    else:
        assert h.try_import("quorval_probe", True) is None


# ---------------------------------------------------------------- errors

def raising(error):
    def fn():
        raise error
    return fn


@pytest.mark.parametrize("catch, kind, error, caught", [
    (h.catch_error, KeyError, KeyError("k"), True),
    (h.catch_error, LookupError, KeyError("k"), True),
    (h.catch_error, (ValueError, KeyError), KeyError("k"), True),
    (h.catch_error, ValueError, KeyError("k"), False),
    (h.catch_error, Exception, KeyboardInterrupt(), False),
    (h.catch_error, BaseException, KeyboardInterrupt(), True),
    # several kinds given one by one, as `except (A, B)` lists them
    (h.catch_any_of, (TypeError, ValueError), ValueError("v"), True),
    (h.catch_any_of, (TypeError, ValueError), TypeError("t"), True),
    (h.catch_any_of, (TypeError, LookupError), KeyError("k"), True),
    (h.catch_any_of, (TypeError, ValueError), KeyError("k"), False),
    (h.catch_any_of, (Exception, ValueError), KeyboardInterrupt(), False),
])
def test_catch_error_takes_what_except_takes(catch, kind, error, caught):
    if caught:
        assert catch(kind, raising(error)) is error
    else:
        with pytest.raises(type(error)) as info:
            catch(kind, raising(error))
        assert info.value is error
    assert catch(kind, lambda: None) is None


def test_a_kind_caught_late_is_asked_for_only_once_the_error_has_come():
    events = []

    def kind():
        events.append("kind")
        return KeyError

    def body(error=None):
        def fn():
            events.append("body")
            if error:
                raise error
        return fn

    assert h.catch_error_late(kind, body()) is None
    assert events == ["body"]
    error = KeyError("k")
    assert h.catch_error_late(kind, body(error)) is error
    assert events == ["body", "body", "kind"]
    other = ValueError("v")
    with pytest.raises(ValueError) as info:
        h.catch_error_late(kind, body(other))
    assert info.value is other


@pytest.mark.parametrize("error", [KeyError("k"), KeyboardInterrupt()])
def test_any_error_is_caught_when_the_test_made_once_it_has_come_takes_it(error):
    events = []

    def takes(answer):
        def fn():
            events.append("takes")
            return answer
        return fn

    assert h.catch_if(lambda: None, takes(True)) is None
    assert events == []
    assert h.catch_if(raising(error), takes(True)) is error
    with pytest.raises(type(error)) as info:
        h.catch_if(raising(error), takes(False))
    assert info.value is error
    assert events == ["takes", "takes"]


def test_an_error_of_a_kind_caught_late_replaces_the_one_caught():
    with pytest.raises(NameError) as info:
        h.catch_error_late(raising(NameError("no kind")), raising(KeyError("k")))
    assert str(info.value) == "no kind"


class StrSub(str):
    def __str__(self):
        return "its own text"


class Text(Answering):
    __str__ = Answering._answer


@pytest.mark.parametrize("value", ["text", StrSub("held"), type("Plain", (str,), {})("plain"), 2.5, None,
                                   Text("answered"), Text(StrSub("held")), b"bytes"])
def test_str_of_is_the_hosts_str(value):
    ours, theirs = h.str_of(value), str(value)
    assert type(ours) is type(theirs) and ours == theirs
    if type(value) is str:
        assert ours is value


@pytest.mark.parametrize("value", [Text(KeyError("raised by __str__")), Text(3)])
def test_str_of_raises_the_hosts_errors(raised, value):
    assert raised(lambda: h.str_of(value)) == raised(lambda: str(value))


def python_finally(body, cleanup):
    try:
        body()
    finally:
        cleanup()


@pytest.mark.parametrize("cleanup", ["none", "other", "same"])
@pytest.mark.parametrize("body_fails", [True, False])
def test_a_cleanup_error_keeps_the_pending_one_as_its_context(body_fails, cleanup):
    def run(finally_):
        body_error = KeyError("raised by the body")
        cleanup_error = ValueError("raised by the cleanup")
        body = raising(body_error) if body_fails else (lambda: None)
        cleaned = {"none": lambda: None, "other": raising(cleanup_error), "same": raising(body_error)}[cleanup]
        try:
            finally_(body, cleaned)
        except Exception as exc:  # noqa: BLE001 - the error is what is compared
            context = exc.__context__
            return (type(exc), str(exc), type(context), context is body_error, exc.__suppress_context__)
        return None

    assert run(h.finally_) == run(python_finally)


@pytest.mark.parametrize("fn", [lambda: None, raising(KeyError("raised by the cleanup")), raising(KeyboardInterrupt())])
def test_a_quiet_cleanup_leaves_the_pending_error_as_it_was(fn):
    ran = []

    def cleanup():
        ran.append(True)
        fn()

    with pytest.raises(LookupError) as info:
        h.quietly(cleanup)
    assert type(info.value) is LookupError and str(info.value) == "set before the cleanup"
    assert info.value.__context__ is None
    assert ran == [True]


@pytest.fixture
def record_module(monkeypatch):
    module = types.ModuleType("quorval_record_check")
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


def test_a_record_has_the_namespace_of_a_class_statement(record_module):
    @dataclasses.dataclass
    class Pair:
        """A pair."""

        a: "int"
        b: "str" = "x"

        def swap(self):
            self.a, self.b = self.b, self.a

    Record = h.record(record_module)
    # A class statement also records its first source line (3.13 on); a
    # native class has none.
    assert list(vars(Record)) == [k for k in vars(Pair) if k != "__firstlineno__"]
    assert getattr(Record, "__static_attributes__", None) == getattr(Pair, "__static_attributes__", None)
    assert (Record.__name__, Record.__qualname__, Record.__module__) == ("Pair", "Pair", "quorval_record_check")
    assert Record.__doc__ == "A pair."
    assert record_module.__builtins__ is vars(__import__("builtins"))
    r = Record(1)
    assert repr(r) == "Pair(a=1, b='x')" and r == Record(1, "x") and r.__hash__ is None
    r.swap()
    assert (r.a, r.b) == ("x", 1)
    assert Record.swap.__qualname__ == "Pair.swap"


# ---------------------------------------------------------------- declarations

@pytest.mark.parametrize("kind, message", [
    ("twice", "f(): the check order names parameter 0 of 2 twice"),
    ("past", "f(): the check order names parameter 2 of 2"),
    ("missing", "f(): the check order leaves out the checked parameter 'a'"),
    ("swapped", "f(): parameter 'a' is at position 0 but its enum value is 1"),
    ("leak", "f(): parameter 'a' is at position 0 but its enum value is 1"),
    ("two_enums", "f(): parameter 'b' is named by enum (anonymous namespace)::Other, "
                  "parameter 'a' by enum (anonymous namespace)::Pair"),
    ("unnamed_after", "f(): parameter 'b' is not named by an enum value"),
    ("unnamed_first", "f(): parameter 'a' is not named by an enum value"),
    ("other_order", "f(): the check order is named by enum (anonymous namespace)::Other, "
                    "the parameters by enum (anonymous namespace)::Pair"),
    ("enum_past", "f(): enum (anonymous namespace)::Triple names value 2, past the last parameter 'b'"),
    ("enum_far", "f(): enum (anonymous namespace)::Gapped names value 9, past the last parameter 'b'"),
])
def test_a_faulty_declaration_is_refused(kind, message):
    # the check order, or the enum that names the parameters, disagrees with them
    # (an enum value past the last parameter would otherwise surface only at a
    # call that reads it)
    module = types.ModuleType("declared")
    with pytest.raises(SystemError) as info:
        h.declare(module, kind)
    assert str(info.value) == message
    assert not hasattr(module, "f")


def test_a_check_order_named_by_the_enum_runs_in_that_order():
    module = types.ModuleType("declared")
    f = h.declare(module, "fine")
    assert module.f is f and f(2.5, "b") == (2, "b") and f(b=1, a=True) == (1, 1)
    with pytest.raises(TypeError) as info:
        f("a", "b")
    assert str(info.value) == "Argument 'a' has incorrect type (expected int, got str)"


def test_a_declaration_whose_enum_and_names_disagree_stops_the_modules_load(raised):
    import importlib.machinery
    import importlib.util

    name = "_hostcheck_exec_enum_mismatch"
    loader = importlib.machinery.ExtensionFileLoader(name, h.__file__)
    spec = importlib.util.spec_from_file_location(name, h.__file__, loader=loader)
    module = importlib.util.module_from_spec(spec)
    assert raised(lambda: loader.exec_module(module)) == (
        SystemError, "f(): parameter 'first' is at position 0 but its enum value is 1")
    assert not hasattr(module, "f")


def test_an_argument_read_by_another_enum_is_refused():
    f = h.declare(types.ModuleType("declared"), "read_other")
    with pytest.raises(SystemError) as info:
        f(1, 2)
    assert str(info.value) == ("f(): an argument is read by enum (anonymous namespace)::Other, "
                               "the parameters are named by enum (anonymous namespace)::Pair")


# ---------------------------------------------------------------- buffers

def test_buffer_axes_exist_or_raise():
    np = pytest.importorskip("numpy")

    a = np.zeros((3, 4))
    assert h.buffer_axis(a, 0) == (3, 32) and h.buffer_axis(a.T, 1) == (3, 32)
    assert h.buffer_axis(np.float64(2.0), 0) == (1, 8)  # a 0-d buffer answers for axis 0
    for obj, axis in [(np.zeros(3), 1), (a, 2), (a, -1), (memoryview(b"abc"), 1)]:
        with pytest.raises(SystemError) as info:
            h.buffer_axis(obj, axis)
        assert str(info.value) == f"std::out_of_range: axis {axis} of a {memoryview(obj).ndim}-dimensional buffer"
    with pytest.raises(ValueError) as info:
        h.strided_items(np.zeros(3))
    assert str(info.value) == "expected a 2-dimensional buffer"


class FakeFile:
    def __init__(self, fd):
        self.fd = fd
        self.closed = False

    def fileno(self):
        return self.fd

    def close(self):
        self.closed = True


@pytest.mark.parametrize("fd, error, message", [
    (2**32 + 5, OverflowError, "Python int too large to convert to C int"),
    (-3, ValueError, "file descriptor cannot be a negative integer (-3)"),
    (1.5, TypeError, "fileno() returned a non-integer"),
])
def test_a_replaced_open_gives_no_descriptor_but_a_real_one(fd, error, message):
    made = []

    def fake_open(name, mode, buffering):
        made.append(FakeFile(fd))
        return made[-1]

    with pytest.raises(error) as info:
        h.open_fd(fake_open, "x")
    assert str(info.value) == message
    assert made[0].closed


def test_open_gives_the_files_descriptor(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"")
    assert h.open_fd(open, str(path)) >= 0


# ------------------------------------------------------------ what native code lets go of


def ending_object(events, name):
    """A new object whose end is told in `events` (a weak reference's
    callback, code of the caller's that runs as the object ends)."""
    class Ending:
        pass

    def make():
        obj = Ending()
        events.append(weakref.ref(obj, lambda _: events.append(name + " ended")))
        return obj

    return make


def test_the_last_reference_let_go_ends_its_object_only_when_the_call_ends():
    events = []
    kept = h.let_go_then(ending_object(events, "obj"), lambda: events.append("during"))
    assert kept == 1
    assert [e for e in events if isinstance(e, str)] == ["during", "obj ended"]


def test_a_reference_that_is_not_the_last_is_let_go_at_once():
    keep = []

    def make():
        obj = object()
        keep.append(obj)
        return obj

    assert h.let_go_then(make, lambda: None) == 0
    other = [object()]
    assert sys.getrefcount(keep[0]) == sys.getrefcount(other[0])  # no reference left behind


def test_what_a_nested_call_lets_go_of_ends_when_the_nested_call_ends():
    # The caller's code that the outer call runs calls a native function:
    # what that inner call kept ends as the inner call returns into the
    # caller's code, not when the outer call ends; the outer call's own
    # waits for the outer call.
    events = []
    inner = ending_object(events, "inner")
    outer = ending_object(events, "outer")
    counts = []

    def during():
        events.append("inner call")
        counts.append(h.let_go_then(inner, lambda: None))
        events.append("back in the outer call")

    counts.append(h.let_go_then(outer, during))
    assert [e for e in events if isinstance(e, str)] == [
        "inner call", "inner ended", "back in the outer call", "outer ended"]
    # kept_count() counts every call of the thread in progress: the outer
    # call's object and the inner call's own while the inner runs, the outer
    # call's alone once the inner has ended.
    assert counts == [2, 1]


def test_many_nested_calls_keep_no_more_than_their_own():
    # A caller's code that calls a native function many times from inside one
    # long native call: each inner call's objects end with it.
    events = []
    alive = []

    def during():
        for k in range(50):
            h.let_go_then(ending_object(events, "inner %d" % k), lambda: None)
            alive.append(h.let_go_then(lambda: None, lambda: None))

    h.let_go_then(ending_object(events, "outer"), during)
    assert alive == [1] * 50  # the outer call's object alone, each time
    ended = [e for e in events if isinstance(e, str)]
    assert ended == ["inner %d ended" % k for k in range(50)] + ["outer ended"]


def test_what_ending_a_kept_object_lets_go_of_is_let_go_too():
    # The finalizer of a kept object calls a native function that keeps an
    # object of its own: that one ends with that call, and the outer call
    # still ends with nothing kept.
    events = []
    second = ending_object(events, "second")

    def make():
        obj = ending_object(events, "first")()
        events.append(weakref.ref(obj, lambda _: h.let_go_then(second, lambda: None)))
        return obj

    assert h.let_go_then(make, lambda: None) == 1
    # (the host runs the callbacks of an object's weak references newest first)
    assert [e for e in events if isinstance(e, str)] == ["second ended", "first ended"]
    assert h.let_go_then(lambda: None, lambda: None) == 0


def test_threads_that_keep_something_leave_nothing_behind(run_python):
    # Each thread's native call keeps an object until it ends; the thread
    # then ends. Nothing of the toolkit's may stay allocated per thread:
    # 60,000 threads leave the C heap as it was (the margin is far below the
    # 30 bytes a thread each that per-thread bookkeeping would leave).
    code = """
    import ctypes
    import threading
    from quorval import _hostcheck as h

    class Ending:
        pass

    libc = ctypes.CDLL(None)

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
            "keepcost")]

    def heap_in_use():
        # The bytes malloc has handed out and not got back, in every arena.
        libc.mallinfo2.restype = MallInfo2
        return libc.mallinfo2().uordblks

    def work():
        assert h.let_go_then(Ending, lambda: None) == 1

    def threads(count):
        for _ in range(count // 20):  # twenty at a time: short-lived all the same
            batch = [threading.Thread(target=work) for _ in range(20)]
            for t in batch:
                t.start()
            for t in batch:
                t.join()

    if not hasattr(libc, "mallinfo2"):
        print("no mallinfo2")
    else:
        threads(2000)  # the host's own per-thread allocations reach their steady state
        before = heap_in_use()
        threads(60_000)
        print(heap_in_use() - before)
    """
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr
    if r.stdout.strip() == "no mallinfo2":
        pytest.skip("the C library has no mallinfo2 (glibc 2.33 or newer)")
    assert int(r.stdout) < 500_000


def test_an_error_on_its_way_out_is_kept_while_what_was_kept_ends():
    events = []

    def fail():
        raise LookupError("the call's own error")

    def make():
        obj = ending_object(events, "obj")()

        def finalizer(_):
            try:
                raise KeyError("raised while the object ends")
            except KeyError:
                events.append("handled")

        events.append(weakref.ref(obj, finalizer))
        return obj

    with pytest.raises(LookupError) as info:
        h.let_go_then(make, fail)
    assert str(info.value) == "the call's own error"
    assert [e for e in events if isinstance(e, str)] == ["handled", "obj ended"]


def test_a_kept_reference_given_another_object_lets_go_when_the_call_ends():
    events = []
    h.kept_reassigned(ending_object(events, "first"), lambda: events.append("during"))
    assert [e for e in events if isinstance(e, str)] == ["during", "first ended"]


@pytest.mark.parametrize("make", [lambda: 2.5 * 3, lambda: 10**30 + 1, lambda: "made " + str(7)],
                         ids=["float", "int", "str"])
def test_a_plain_value_is_let_go_at_once_whose_end_runs_no_code(make):
    assert h.let_go_then(make, lambda: None) == 0
