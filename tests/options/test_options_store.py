"""The option store: defaults, reads, the two ways of setting, the checks
run after every set, and the remote-script substitution.

The engine programs do not exist here: the `programs` fixture names fake ones
through VESK_BIN and TESSOR_BIN in tmp_path, and a fake package root keeps
the layout (and the remote script) under the test's control.
"""
import os
import pathlib
import types
import warnings

import pytest

from tests.conftest import SUBCLASS_NOTE

import quorval.enginerun as enginerun
import quorval.options as options

ENGINE_MISSING = "VESK installation error; vesk binary not found for this OS/arch."
MESH_MISSING = "VESK installation error; tessor binary not found for this OS/arch."
MODE_ERROR = "Invalid 'vesk.mode'. Must be 'compact', 'classic', 'twostage', or 'experimental'."
FORM_ERROR = "Use either vesk_set_option('key', value) or vesk_set_option(key=value, ...)."

TABLE_KEYS = [
    "vesk.arg", "tessor.arg", "num.threads", "smtp", "safe", "keep", "verbose", "save.memory",
    "internal.opt", "working.directory", "silent", "debug", "show.warning.graph.file",
    "scale.model.default", "short.summary", "vesk.timeout", "tessor.timeout", "vesk.mode",
    "malloc.lib", "tessor.evolution", "tessor.evolution.warn", "tessor.evolution.verbosity",
    "Cordane.features", "numa",
]


def expected_defaults(threads):
    return [
        ("vesk.arg", None), ("tessor.arg", ""), ("num.threads", threads), ("smtp", "default"),
        ("safe", True), ("keep", False), ("verbose", False), ("save.memory", False),
        ("internal.opt", True), ("working.directory", None), ("silent", True), ("debug", False),
        ("show.warning.graph.file", True), ("scale.model.default", False),
        ("short.summary", False), ("vesk.timeout", 0), ("tessor.timeout", 0),
        ("vesk.mode", "compact"), ("malloc.lib", "mi"), ("tessor.evolution", 2),
        ("tessor.evolution.warn", True), ("tessor.evolution.verbosity", "default"),
        ("Cordane.features", False), ("numa", False),
    ]


def install(base, *parts):
    path = pathlib.Path(base).joinpath(*parts)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    return str(path)


@pytest.fixture(autouse=True)
def clean(root):
    """An empty store, no override, and an empty fake package directory."""
    return root


@pytest.fixture
def programs(tmp_path, monkeypatch):
    engine = install(tmp_path, "progs", "vesk")
    mesh = install(tmp_path, "progs", "tessor")
    monkeypatch.setenv("VESK_BIN", engine)
    monkeypatch.setenv("TESSOR_BIN", mesh)
    return types.SimpleNamespace(engine=engine, mesh=mesh)


@pytest.fixture
def remote(clean):
    return install(clean, "bin", "remote", "vesk.remote")


def cpu_count_is(monkeypatch, n):
    monkeypatch.setattr(options, "os", types.SimpleNamespace(cpu_count=lambda: n, path=os.path))


def caught(fn, *args, **kwargs):
    """Run fn, returning (result, [(category, message), ...]) of every warning."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = fn(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in seen]


# ---------------------------------------------------------------- defaults

@pytest.mark.parametrize("count,text", [
    (None, "1:1"), (0, "1:1"), (1, "1:1"), (2, "2:1"), (8, "8:1"), (15, "15:1"), (16, "16:1"),
    (64, "16:1"), (-3, "1:1"),
    # A replaced counter's non-int answers go through the same two comparisons.
    (8.5, "8.5:1"), (16.0, "16:1"), (1.0, "1:1"), (float("nan"), "16:1"),
], ids=repr)
def test_thread_default_follows_the_cpu_count(monkeypatch, count, text):
    cpu_count_is(monkeypatch, count)
    assert options._cpu_default_string() == text
    assert options.vesk_get_option_default()["num.threads"] == text


def test_defaults_table(monkeypatch):
    cpu_count_is(monkeypatch, 8)
    first = options.vesk_get_option_default()
    assert type(first) is dict
    assert list(first.items()) == expected_defaults("8:1")
    for key, value in first.items():
        assert type(value) is type(dict(expected_defaults("8:1"))[key])
    first["keep"] = "changed"
    first["vesk.call"] = "x"
    second = options.vesk_get_option_default()
    assert second is not first
    assert list(second.items()) == expected_defaults("8:1")
    assert options._VESK_OPTIONS == {}


def test_defaults_are_rebuilt_on_every_read(monkeypatch, programs):
    cpu_count_is(monkeypatch, 4)
    assert options.vesk_get_option("num.threads") == "4:1"
    cpu_count_is(monkeypatch, 12)
    assert options.vesk_get_option("num.threads") == "12:1"


# ---------------------------------------------------------------- reading

def test_whole_table_with_neither_program_key_set(monkeypatch, programs):
    cpu_count_is(monkeypatch, 2)
    table = options.vesk_get_option()
    assert list(table.items()) == expected_defaults("2:1") + [
        ("vesk.call", programs.engine), ("tessor.call", programs.mesh)]
    table["keep"] = True
    assert options.vesk_get_option("keep") is False


@pytest.mark.parametrize("user,tail", [
    ({"keep": True}, ["vesk.call", "tessor.call"]),
    ({"vesk.call": "/v"}, ["tessor.call", "vesk.call"]),
    ({"tessor.call": "/t"}, ["vesk.call", "tessor.call"]),
    ({"vesk.call": "/v", "tessor.call": "/t"}, ["vesk.call", "tessor.call"]),
    ({"tessor.call": "/t", "vesk.call": "/v"}, ["tessor.call", "vesk.call"]),
])
def test_whole_table_order(programs, user, tail):
    for key, value in user.items():
        options._set_one(key, value)
    table = options.vesk_get_option()
    assert list(table) == TABLE_KEYS + tail
    expected = dict(options.vesk_get_option_default(),
                    **{"vesk.call": programs.engine, "tessor.call": programs.mesh})
    expected.update(user)
    assert table == expected


def test_single_key_returns_the_stored_object(programs):
    assert options.vesk_get_option("keep") is False
    assert options.vesk_get_option(option="safe") is True
    value = ["a", "list"]
    options._set_one("keep", value)
    assert options.vesk_get_option("keep") is value
    assert options.vesk_get_option()["keep"] is value


class MyStr(str):
    pass


def test_program_keys_read_singly(programs):
    assert options.vesk_get_option("vesk.call") == programs.engine
    assert options.vesk_get_option(MyStr("tessor.call")) == programs.mesh
    options._set_one("vesk.call", "REMOTE")
    assert options.vesk_get_option("vesk.call") == "REMOTE"


@pytest.mark.parametrize("make,expected", [
    (lambda: ("keep", "safe", "keep"), [False, True, False]),
    (lambda: ["vesk.mode"], ["compact"]),
    (lambda: [], []),
    (lambda: (k for k in ["smtp", "numa"]), ["default", False]),
    (lambda: {"tessor.evolution"}, [2]),
    (lambda: {"debug": 1, "silent": 2}.keys(), [False, True]),
], ids=["tuple-with-repeat", "list", "empty", "generator", "set", "dict-keys"])
def test_list_forms(programs, make, expected):
    result = options.vesk_get_option(make())
    assert type(result) is list and result == expected


def test_list_form_with_program_keys(programs):
    options._set_one("tessor.call", "/t")
    assert options.vesk_get_option(["tessor.call", "vesk.call"]) == ["/t", programs.engine]


@pytest.mark.parametrize("option,key_text", [
    ("nope", "nope"), ("num_threads", "num_threads"), ("Keep", "Keep"), ("", ""),
    (["keep", "nope"], "nope"), ([5], "5"), ((None,), "None"), ([("a", 1)], "('a', 1)"),
], ids=repr)
def test_unknown_keys(programs, option, key_text):
    with pytest.raises(KeyError) as err:
        options.vesk_get_option(option)
    assert err.value.args == ("Unknown option '" + key_text + "'",)


def test_not_iterable_option(programs):
    with pytest.raises(TypeError) as err:
        options.vesk_get_option(5)
    assert str(err.value) == "'int' object is not iterable"


@pytest.mark.parametrize("option", [None, "keep", [], ["keep"]], ids=repr)
def test_reads_need_both_programs_while_unset(tmp_path, monkeypatch, option):
    with pytest.raises(FileNotFoundError) as err:
        options.vesk_get_option(option)
    assert err.value.args == (ENGINE_MISSING,)
    monkeypatch.setenv("VESK_BIN", install(tmp_path, "v"))
    with pytest.raises(FileNotFoundError) as err:
        options.vesk_get_option(option)
    assert err.value.args == (MESH_MISSING,)
    options._set_one("tessor.call", "/t")
    options.vesk_get_option(option)


def test_only_vesk_call_set_still_needs_the_mesh_program():
    options._set_one("vesk.call", "/v")
    with pytest.raises(FileNotFoundError) as err:
        options.vesk_get_option("keep")
    assert err.value.args == (MESH_MISSING,)


def test_locators_found_in_the_namespace_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(options, "enginerun_builtin", lambda: calls.append("engine") or "/E")
    monkeypatch.setattr(options, "tessor_call_builtin", lambda: calls.append("mesh") or "/T")
    assert options.vesk_get_option([]) == []
    assert options.vesk_get_option("vesk.call") == "/E"
    assert calls == ["engine", "mesh", "engine", "mesh"]
    options._set_one("vesk.call", "/v")
    options._set_one("tessor.call", "/t")
    del calls[:]
    assert options.vesk_get_option()["vesk.call"] == "/v"
    assert calls == []


def test_replaced_store_is_used(monkeypatch, programs):
    monkeypatch.setattr(options, "_VESK_OPTIONS", {"keep": "from-replacement"})
    assert options.vesk_get_option("keep") == "from-replacement"
    options._set_one("safe", 0)
    assert options._VESK_OPTIONS == {"keep": "from-replacement", "safe": 0}


# ---------------------------------------------------------------- remote substitution

@pytest.mark.parametrize("value", ["remote", "REMOTE", "vesk.remote", "Vesk.Remote", MyStr("Remote")], ids=repr)
def test_whole_table_puts_the_remote_script_in_place(programs, remote, value):
    options._set_one("vesk.call", value)
    assert options.vesk_get_option()["vesk.call"] == remote
    # Single and list reads give the user's value as set.
    assert options.vesk_get_option("vesk.call") is value
    assert options.vesk_get_option(["vesk.call"])[0] is value


def test_remote_script_override(programs, tmp_path, monkeypatch):
    script = install(tmp_path, "launch")
    monkeypatch.setenv("VESK_REMOTE_BIN", script)
    options._set_one("vesk.call", "remote")
    assert options.vesk_get_option()["vesk.call"] == script


@pytest.mark.parametrize("value", ["REMOTE", "remote"])
def test_remote_without_a_script_keeps_the_value(programs, value):
    options._set_one("vesk.call", value)
    assert options.vesk_get_option()["vesk.call"] == value


@pytest.mark.parametrize("script", ["", None, 0])
def test_falsy_script_keeps_the_value(programs, monkeypatch, script):
    monkeypatch.setattr(options, "vesk_remote_script", lambda: script)
    options._set_one("vesk.call", "remote")
    assert options.vesk_get_option()["vesk.call"] == "remote"


class Shown:
    def __str__(self):
        return "remote"

    # The case's name (ids=repr): the default repr carries the object's
    # address, new at every run.
    def __repr__(self):
        return "Shown()"


@pytest.mark.parametrize("value", ["/usr/bin/remote", "remotes", Shown(), b"remote", None], ids=repr)
def test_other_values_are_not_substituted(programs, remote, value):
    options._set_one("vesk.call", value)
    assert options.vesk_get_option()["vesk.call"] is value


def test_builtin_path_reading_remote_is_substituted_on_key_reads(monkeypatch, programs, remote):
    monkeypatch.setattr(options, "enginerun_builtin", lambda: "Remote")
    assert options.vesk_get_option("vesk.call") == remote
    assert options.vesk_get_option(["keep", "vesk.call"]) == [False, remote]
    # The whole table substitutes only a value the user has set.
    assert options.vesk_get_option()["vesk.call"] == "Remote"


# ---------------------------------------------------------------- setting

def test_set_by_key_and_value(programs):
    assert options.vesk_set_option("keep", True) is None
    assert options._VESK_OPTIONS == {"keep": True}
    assert options.vesk_get_option("keep") is True


def test_set_by_keywords_in_call_order(programs):
    options.vesk_set_option(verbose=True, keep=1, debug="yes")
    assert list(options._VESK_OPTIONS.items()) == [("verbose", True), ("keep", 1), ("debug", "yes")]
    options.vesk_set_option(**{"num.threads": "3:1", "verbose": False})
    assert list(options._VESK_OPTIONS.items()) == [
        ("verbose", False), ("keep", 1), ("debug", "yes"), ("num.threads", "3:1")]


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (("keep",), {}),
    (("keep", True, 1), {}),
    (("keep", True, "safe", False), {}),
    (("keep", True), {"safe": False}),
    (("keep",), {"safe": False}),
], ids=["none", "one", "three", "four", "pair-and-keyword", "one-and-keyword"])
def test_other_call_forms(programs, args, kwargs):
    with pytest.raises(TypeError) as err:
        options.vesk_set_option(*args, **kwargs)
    assert str(err.value) == FORM_ERROR
    assert options._VESK_OPTIONS == {}


@pytest.mark.parametrize("key", [1, None, b"keep", ("keep",)], ids=repr)
def test_positional_key_must_be_text(programs, key):
    with pytest.raises(TypeError) as err:
        options.vesk_set_option(key, 2)
    assert str(err.value) == "First positional argument must be a string key"
    assert options._VESK_OPTIONS == {}


def test_positional_key_of_a_str_subclass(programs):
    with pytest.raises(TypeError) as err:
        options.vesk_set_option(MyStr("keep"), True)
    assert str(err.value) == (
        "Argument 'option' has incorrect type (expected str, got MyStr)" + SUBCLASS_NOTE)
    assert options._VESK_OPTIONS == {}


def test_unknown_keyword_keeps_earlier_pairs_and_skips_the_checks(programs, monkeypatch):
    checks = []
    monkeypatch.setattr(options, "_post_set_checks", lambda: checks.append(1))
    with pytest.raises(KeyError) as err:
        options.vesk_set_option(keep=True, num_threads="4:1")
    assert err.value.args == ("Unknown option 'num_threads'",)
    assert options._VESK_OPTIONS == {"keep": True}
    assert checks == []
    options.vesk_set_option(safe=False)
    assert checks == [1]


def test_set_calls_the_module_helpers(monkeypatch):
    seen = []
    monkeypatch.setattr(options, "_set_one", lambda k, v: seen.append((k, v)))
    monkeypatch.setattr(options, "_post_set_checks", lambda: seen.append("checks"))
    options.vesk_set_option("a", 1)
    options.vesk_set_option(b=2, c=3)
    assert seen == [("a", 1), "checks", ("b", 2), ("c", 3), "checks"]


@pytest.mark.parametrize("key,message", [
    (None, "Argument 'option' has incorrect type (expected str, got NoneType)"),
    (b"keep", "Argument 'option' has incorrect type (expected str, got bytes)"),
    (3, "Argument 'option' has incorrect type (expected str, got int)"),
    (MyStr("keep"), "Argument 'option' has incorrect type (expected str, got MyStr)" + SUBCLASS_NOTE),
], ids=repr)
def test_set_one_key_type(key, message):
    with pytest.raises(TypeError) as err:
        options._set_one(key, 1)
    assert str(err.value) == message
    assert options._VESK_OPTIONS == {}


@pytest.mark.parametrize("key", ["num_threads", "Keep", "vesk_call", "", "vesk.call "])
def test_set_one_unknown_key(key):
    with pytest.raises(KeyError) as err:
        options._set_one(key, 1)
    assert err.value.args == ("Unknown option '" + key + "'",)


@pytest.mark.parametrize("key", TABLE_KEYS + ["vesk.call", "tessor.call"])
def test_set_one_stores_without_checking(key):
    value = object()
    assert options._set_one(option=key, value=value) is None
    assert options._VESK_OPTIONS[key] is value


def test_setting_again_replaces_in_place(programs):
    options.vesk_set_option(keep=1, safe=2)
    options.vesk_set_option("keep", 3)
    assert list(options._VESK_OPTIONS.items()) == [("keep", 3), ("safe", 2)]


def test_setting_vesk_call_alone_still_needs_the_mesh_program(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError) as err:
        options.vesk_set_option("vesk.call", "/my/vesk")
    assert err.value.args == (MESH_MISSING,)
    assert options._VESK_OPTIONS == {"vesk.call": "/my/vesk"}
    options.vesk_set_option("tessor.call", "/my/tessor")
    assert options.vesk_get_option()["tessor.call"] == "/my/tessor"


# ---------------------------------------------------------------- post-set checks

@pytest.mark.parametrize("mode,stored", [
    ("compact", "compact"), ("classic", "classic"), ("twostage", "twostage"), ("experimental", "compact"),
])
def test_valid_modes(programs, mode, stored):
    _, seen = caught(options.vesk_set_option, "vesk.mode", mode)
    assert seen == []
    assert options._VESK_OPTIONS["vesk.mode"] == stored


@pytest.mark.parametrize("mode", ["Classic", "COMPACT", "", None, 1, ["compact"]], ids=repr)
def test_invalid_mode_stays_and_keeps_failing(programs, mode):
    with pytest.raises(ValueError) as err:
        options.vesk_set_option("vesk.mode", mode)
    assert err.value.args == (MODE_ERROR,)
    assert options.vesk_get_option("vesk.mode") is mode
    with pytest.raises(ValueError) as err:
        options.vesk_set_option("keep", True)
    assert err.value.args == (MODE_ERROR,)
    assert options._VESK_OPTIONS["keep"] is True
    options.vesk_set_option("vesk.mode", "classic")
    assert options.vesk_get_option("vesk.mode") == "classic"


def test_invalid_mode_skips_the_other_rules(programs):
    options._set_one("malloc.lib", None)
    options._set_one("working.directory", "/tmp/d\u00e5ta")
    options._set_one("vesk.mode", "fast")
    with pytest.raises(ValueError):
        caught(options._post_set_checks)
    assert options._VESK_OPTIONS["malloc.lib"] is None


@pytest.mark.parametrize("value,stored,message", [
    (None, "mi", None),
    ("default", "mi", None),
    ("mi", "mi", None),
    ("je", "je", None),
    ("tc", "tc", None),
    ("compiler", "compiler", None),
    ("/no/such/libjemalloc.so",
     "mi", "User-defined library for option 'malloc.lib', /no/such/libjemalloc.so, does not exist. Using default."),
    ("jemalloc", "jemalloc", "Value for option 'malloc.lib' = 'jemalloc' may not be available on this system."),
    ("/", "/", None),
    ("", "", "Value for option 'malloc.lib' = '' may not be available on this system."),
    (MyStr("/gone/lib.so"),
     "mi", "User-defined library for option 'malloc.lib', /gone/lib.so, does not exist. Using default."),
], ids=repr)
def test_malloc_lib(programs, value, stored, message):
    _, seen = caught(options.vesk_set_option, "malloc.lib", value)
    assert seen == ([] if message is None else [(UserWarning, message)])
    assert options._VESK_OPTIONS["malloc.lib"] == stored


def test_malloc_lib_existing_paths_draw_no_warning(programs, tmp_path, monkeypatch):
    lib = install(tmp_path, "lib", "libtc.so")
    _, seen = caught(options.vesk_set_option, **{"malloc.lib": lib})
    assert seen == [] and options._VESK_OPTIONS["malloc.lib"] == lib
    monkeypatch.chdir(tmp_path / "lib")
    _, seen = caught(options.vesk_set_option, "malloc.lib", "libtc.so")
    assert seen == [] and options._VESK_OPTIONS["malloc.lib"] == "libtc.so"


def test_malloc_lib_warning_repeats_on_later_sets(programs):
    _, seen = caught(options.vesk_set_option, "malloc.lib", "jemalloc")
    _, again = caught(options.vesk_set_option, "keep", True)
    assert seen == again == [
        (UserWarning, "Value for option 'malloc.lib' = 'jemalloc' may not be available on this system.")]
    # A missing absolute path is reset, so it is warned about once only.
    caught(options.vesk_set_option, "malloc.lib", "/gone/lib.so")
    _, later = caught(options.vesk_set_option, "keep", False)
    assert later == []


def test_malloc_lib_existence_test_errors_pass_through(programs, monkeypatch):
    class Refused(Exception):
        pass

    def exists(path):
        raise Refused(path)
    monkeypatch.setattr(options, "os", types.SimpleNamespace(path=types.SimpleNamespace(exists=exists),
                                                             cpu_count=os.cpu_count))
    with pytest.raises(Refused) as err:
        options.vesk_set_option("malloc.lib", "jemalloc")
    assert err.value.args == ("jemalloc",)


# A value that is neither text nor a path object reaches the host's existence
# test as it is: the test's own TypeError comes through, the value stays, and
# every later set stores its pairs and fails the same way until the value is
# replaced (as with an invalid engine mode).
@pytest.mark.parametrize("value", [3.5, ["je"], {"lib": "je"}], ids=repr)
def test_malloc_lib_that_is_no_path_fails_every_set_until_replaced(programs, value):
    with pytest.raises(TypeError) as reference:
        os.path.exists(value)
    with pytest.raises(TypeError) as err:
        caught(options.vesk_set_option, "malloc.lib", value)
    assert str(err.value) == str(reference.value)
    assert options._VESK_OPTIONS["malloc.lib"] is value
    with pytest.raises(TypeError) as err:
        caught(options.vesk_set_option, **{"keep": True, "working.directory": "/d\u00e5ta"})
    assert str(err.value) == str(reference.value)
    assert options._VESK_OPTIONS == {"malloc.lib": value, "keep": True, "working.directory": "/d\u00e5ta"}
    _, seen = caught(options.vesk_set_option, "malloc.lib", "je")
    assert seen == [(UserWarning, "*** working.directory=[/d\u00e5ta] contains multibyte characters. "
                                  "This may fail on some systems.")]


def test_malloc_lib_int_is_taken_as_a_file_descriptor(programs, tmp_path):
    fd = os.open(str(tmp_path / "held"), os.O_CREAT | os.O_RDONLY)
    try:
        _, seen = caught(options.vesk_set_option, "malloc.lib", fd)
        assert seen == [] and options._VESK_OPTIONS["malloc.lib"] == fd
    finally:
        os.close(fd)
    _, seen = caught(options.vesk_set_option, "keep", True)
    assert seen == [(UserWarning, "Value for option 'malloc.lib' = %d may not be available on this system." % fd)]
    assert options._VESK_OPTIONS["malloc.lib"] == fd


@pytest.mark.parametrize("wdir,message", [
    ("/tmp/d\u00e5ta", "*** working.directory=[/tmp/d\u00e5ta] contains multibyte characters. This may fail on some systems."),
    ("C:\\\u6570\u636e", "*** working.directory=[C:\\\u6570\u636e] contains multibyte characters. This may fail on some systems."),
    ("/tmp/data", None),
    (None, None),
    (pathlib.PurePosixPath("/tmp/d\u00e5ta"), None),
], ids=repr)
def test_working_directory(programs, wdir, message):
    _, seen = caught(options.vesk_set_option, **{"working.directory": wdir})
    assert seen == ([] if message is None else [(UserWarning, message)])
    assert options._VESK_OPTIONS["working.directory"] is wdir


def test_checks_use_the_module_warnings_and_multibyte_test(programs, monkeypatch):
    warned, tested = [], []
    monkeypatch.setattr(options, "warnings", types.SimpleNamespace(warn=lambda *a, **k: warned.append((a, k))))
    monkeypatch.setattr(options, "_any_mb", lambda text: tested.append(text) or True)
    options.vesk_set_option(**{"working.directory": "/plain", "malloc.lib": "jemalloc"})
    assert tested == ["/plain"]
    assert warned == [
        (("Value for option 'malloc.lib' = 'jemalloc' may not be available on this system.",), {}),
        (("*** working.directory=[/plain] contains multibyte characters. This may fail on some systems.",), {}),
    ]


def test_checks_read_through_vesk_get_option(monkeypatch):
    asked = []
    values = {"vesk.mode": "experimental", "malloc.lib": "default", "working.directory": None}
    monkeypatch.setattr(options, "vesk_get_option", lambda key: asked.append(key) or values[key])
    options._post_set_checks()
    assert asked == ["vesk.mode", "malloc.lib", "working.directory"]
    assert options._VESK_OPTIONS == {"vesk.mode": "compact", "malloc.lib": "mi"}


# ---------------------------------------------------------------- Cordane features

@pytest.mark.parametrize("value,expected", [
    (None, False), ("yes", True), (0, False), ([], False), (1, True), (True, True), ("", False),
], ids=repr)
def test_cordane_features(programs, value, expected):
    if value is not None:
        options._set_one("Cordane.features", value)
    assert options.vesk_enabled_Cordane_features() is expected


def test_cordane_features_needs_the_programs():
    with pytest.raises(FileNotFoundError) as err:
        options.vesk_enabled_Cordane_features()
    assert err.value.args == (ENGINE_MISSING,)


# ---------------------------------------------------------------- the module itself

DOCS = {
    "vesk_get_option_default": "Default options (no recursion to get current options).",
    "vesk_get_option": (
        "\n    Get current option(s). If option is None, return a dict of current values.\n"
        "    Special handling for 'vesk.call' and 'tessor.call' to avoid recursion.\n    "),
    "vesk_enabled_Cordane_features": None,
    "_set_one": None,
    "_post_set_checks": None,
    "_cpu_default_string": None,
}

ANNOTATIONS = {
    "vesk_get_option_default": {"return": "Dict[str, Any]"},
    "vesk_get_option": {"option": "Optional[Union[str, list]]"},
    "vesk_set_option": {"return": "None"},
    "vesk_enabled_Cordane_features": {"return": "bool"},
    "_set_one": {"option": "str", "value": "Any", "return": "None"},
    "_post_set_checks": {"return": "None"},
    "_cpu_default_string": {"return": "str"},
}


def test_module_namespace():
    import typing
    names = {n for n in vars(options) if not n.startswith("__")}
    assert names == {"os", "warnings", "Any", "Dict", "Optional", "Union", "enginerun_builtin",
                     "tessor_call_builtin", "vesk_remote_script", "_any_mb", "_VESK_OPTIONS"} | set(ANNOTATIONS)
    assert not hasattr(options, "__all__")
    assert options.os is os and options.warnings is warnings
    assert (options.Any, options.Dict, options.Optional, options.Union) == \
        (typing.Any, typing.Dict, typing.Optional, typing.Union)
    assert options.enginerun_builtin is enginerun.enginerun_builtin
    assert options.tessor_call_builtin is enginerun.tessor_call_builtin
    assert options.vesk_remote_script is enginerun.vesk_remote_script
    from quorval.utils import vesk_anyMultibyteUTF8Characters
    assert options._any_mb is vesk_anyMultibyteUTF8Characters
    assert type(options._VESK_OPTIONS) is dict
    doc = options.__doc__
    assert "R-VESK" in doc
    for name in ("vesk_get_option", "vesk_set_option", "vesk_get_option_default",
                 "vesk_enabled_Cordane_features", "vesk_set_option('key', value)"):
        assert name in doc


@pytest.mark.parametrize("name", sorted(ANNOTATIONS))
def test_function_introspection(name):
    fn = getattr(options, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "quorval.options"
    assert fn.__annotations__ == ANNOTATIONS[name]
    if name == "vesk_set_option":
        assert fn.__doc__.startswith("\n    Set global options.\n")
        assert "vesk_set_option('key', value)" in fn.__doc__
        assert "vesk_set_option(key=value, ...)" in fn.__doc__
    else:
        assert fn.__doc__ == DOCS[name]
    assert fn.__defaults__ == ((None,) if name == "vesk_get_option" else None)
    assert fn.__kwdefaults__ is None


# The refusals' messages are those of every declared function
# (tests/package/test_binding_contract.py); here, that the store is left alone.
@pytest.mark.parametrize("call", [
    lambda: options._set_one("keep"),
    lambda: options._set_one("keep", 1, 2),
    lambda: options._set_one("keep", 1, option="keep"),
    lambda: options._post_set_checks(x=1),
])
def test_a_call_refused_in_binding_leaves_the_store_alone(call):
    with pytest.raises(TypeError):
        call()
    assert options._VESK_OPTIONS == {}


@pytest.mark.parametrize("stub,missing", [
    ("quorval.utils", "vesk_anyMultibyteUTF8Characters"),
    ("quorval.enginerun", "enginerun_builtin"),
])
def test_load_fails_with_the_import_error(run_python, stub, missing):
    code = (
        "import sys, types\n"
        f"sys.modules[{stub!r}] = types.ModuleType({stub!r})\n"
        "try:\n"
        "    import quorval.options\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e, e.__cause__, 'quorval.options' in sys.modules)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"ImportError cannot import name {missing!r} from {stub!r} (unknown location) None False\n"
