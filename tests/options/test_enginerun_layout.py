"""Locating the engine, the mesh program and the remote launcher.

No real program exists here: every test builds a fake package tree in
tmp_path and points the module's `_package_root` at it (the locators look it
up in the module namespace at call time), or names files through the
environment overrides.
"""
import os
import pathlib
import sys
import types

import pytest

import quorval.enginerun as enginerun
import quorval.options as options

ENGINE_MISSING = "VESK installation error; vesk binary not found for this OS/arch."
MESH_MISSING = "VESK installation error; tessor binary not found for this OS/arch."


def install(base, *parts):
    path = pathlib.Path(base).joinpath(*parts)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    return str(path)


def platform_as(monkeypatch, system, machine, bits):
    monkeypatch.setattr(enginerun, "_system", lambda: system)
    monkeypatch.setattr(enginerun, "_machine", lambda: machine)
    monkeypatch.setattr(enginerun, "_bits", lambda: bits)


# system, machine, word size, engine place, mesh place (under the package root)
LAYOUT = [
    ("darwin", "arm64", "64", ("bin", "mac.arm64", "vesk.run"), ("bin", "mac.arm64", "tessor.run")),
    ("darwin", "aarch64", "32", ("bin", "mac.arm64", "vesk.run"), ("bin", "mac.arm64", "tessor.run")),
    ("darwin", "x86_64", "64", ("bin", "mac", "64bit", "vesk.run"), ("bin", "mac", "64bit", "tessor.run")),
    ("darwin", "i386", "32", ("bin", "mac", "32bit", "vesk.run"), ("bin", "mac", "32bit", "tessor.run")),
    ("linux", "x86_64", "64", ("bin", "linux", "64bit", "vesk.mkl.run"), ("bin", "linux", "64bit", "tessor.run")),
    ("linux", "aarch64", "64", ("bin", "linux", "64bit", "vesk.mkl.run"), ("bin", "linux", "64bit", "tessor.run")),
    ("linux", "i686", "32", ("bin", "linux", "32bit", "vesk.mkl.run"), ("bin", "linux", "32bit", "tessor.run")),
    ("windows", "amd64", "64", ("bin", "windows", "64bit", "vesk.exe"), ("bin", "windows", "64bit", "tessor.exe")),
    ("win32", "x86", "32", ("bin", "windows", "32bit", "vesk.exe"), ("bin", "windows", "32bit", "tessor.exe")),
]

# Every place of the layout, to show that only the row of the system is tried.
ALL_PLACES = sorted({row[3] for row in LAYOUT} | {row[4] for row in LAYOUT})

LOCATORS = [
    pytest.param(enginerun.enginerun_builtin, 3, ENGINE_MISSING, id="engine"),
    pytest.param(enginerun.tessor_call_builtin, 4, MESH_MISSING, id="mesh"),
]


@pytest.mark.parametrize("system,machine,bits,engine,mesh", LAYOUT)
def test_layout_row_gives_the_installed_place(root, monkeypatch, system, machine, bits, engine, mesh):
    platform_as(monkeypatch, system, machine, bits)
    engine_path = install(root, *engine)
    mesh_path = install(root, *mesh)
    assert enginerun.enginerun_builtin() == engine_path == os.path.join(str(root), *engine)
    assert enginerun.tessor_call_builtin() == mesh_path


@pytest.mark.parametrize("system,machine,bits,engine,mesh", LAYOUT)
@pytest.mark.parametrize("locate,column,message", LOCATORS)
def test_missing_program_is_not_looked_for_in_other_rows(
        root, monkeypatch, system, machine, bits, engine, mesh, locate, column, message):
    platform_as(monkeypatch, system, machine, bits)
    own = (system, machine, bits, engine, mesh)[column]
    for place in ALL_PLACES:
        if place != own:
            install(root, *place)
    with pytest.raises(FileNotFoundError) as err:
        locate()
    assert err.value.args == (message,)


@pytest.mark.parametrize("system", ["", "freebsd", "sunos", "cygwin_nt-10.0", "msys", "Linux"])
@pytest.mark.parametrize("locate,column,message", LOCATORS)
def test_unknown_os_even_with_a_tree(root, monkeypatch, system, locate, column, message):
    platform_as(monkeypatch, system, "x86_64", "64")
    for place in ALL_PLACES:
        install(root, *place)
    with pytest.raises(RuntimeError) as err:
        locate()
    assert err.value.args == ("Unknown OS",)


@pytest.mark.parametrize("system", ["linux", "freebsd"])
def test_system_word_size_and_machine_asked_in_order(root, monkeypatch, system):
    asked = []
    monkeypatch.setattr(enginerun, "_system", lambda: asked.append("system") or system)
    monkeypatch.setattr(enginerun, "_bits", lambda: asked.append("bits") or "64")
    monkeypatch.setattr(enginerun, "_machine", lambda: asked.append("machine") or "x86_64")
    with pytest.raises((FileNotFoundError, RuntimeError)):
        enginerun.enginerun_builtin()
    assert asked == ["system", "bits", "machine"]


def test_replaced_resolver_is_used_and_result_checked(root, monkeypatch):
    platform_as(monkeypatch, "linux", "x86_64", "64")
    seen = []
    monkeypatch.setattr(enginerun, "_resolve_path", lambda *parts: seen.append(parts) or "/found")
    assert enginerun.tessor_call_builtin() == "/found"
    assert seen == [("bin", "linux", "64bit", "tessor.run")]
    # Falsy places count as missing.
    monkeypatch.setattr(enginerun, "_resolve_path", lambda *parts: "")
    with pytest.raises(FileNotFoundError) as err:
        enginerun.enginerun_builtin()
    assert err.value.args == (ENGINE_MISSING,)
    # The declared str result is checked before it leaves.
    monkeypatch.setattr(enginerun, "_resolve_path", lambda *parts: pathlib.Path("/found"))
    with pytest.raises(TypeError) as err:
        enginerun.enginerun_builtin()
    assert str(err.value) == "Expected str, got " + type(pathlib.Path("/found")).__name__


# ---------------------------------------------------------------- overrides

OVERRIDE_CASES = [
    pytest.param(enginerun.enginerun_builtin, "VESK_BIN", ("bin", "linux", "64bit", "vesk.mkl.run"), id="VESK_BIN"),
    pytest.param(enginerun.tessor_call_builtin, "TESSOR_BIN", ("bin", "linux", "64bit", "tessor.run"), id="TESSOR_BIN"),
    pytest.param(enginerun.vesk_remote_script, "VESK_REMOTE_BIN", ("bin", "remote", "vesk.remote"), id="VESK_REMOTE_BIN"),
]


def override_value(kind, tmp_path, monkeypatch):
    """The text to put into an override, and whether it should count."""
    if kind == "empty":
        return "", False
    if kind == "missing":
        return str(tmp_path / "no" / "such" / "program"), False
    if kind == "file":
        return install(tmp_path, "elsewhere", "prog"), True
    if kind == "directory":
        (tmp_path / "adir").mkdir()
        return str(tmp_path / "adir"), True
    if kind == "relative":
        install(tmp_path, "rel", "prog")
        monkeypatch.chdir(tmp_path)
        return os.path.join("rel", ".", "..", "rel", "prog"), True
    raise AssertionError(kind)


@pytest.mark.parametrize("locate,variable,place", OVERRIDE_CASES)
@pytest.mark.parametrize("kind", ["unset", "empty", "missing", "file", "directory", "relative"])
@pytest.mark.parametrize("installed", [True, False], ids=["installed", "not-installed"])
def test_override(root, tmp_path, monkeypatch, locate, variable, place, kind, installed):
    platform_as(monkeypatch, "linux", "x86_64", "64")
    layout_path = install(root, *place) if installed else None
    if kind == "unset":
        counts = False
    else:
        value, counts = override_value(kind, tmp_path, monkeypatch)
        monkeypatch.setenv(variable, value)
    if counts:
        # Returned exactly as set: not made absolute, not normalised.
        assert locate() == value
    elif installed:
        assert locate() == layout_path
    elif locate is enginerun.vesk_remote_script:
        assert locate() is None
    else:
        message = ENGINE_MISSING if variable == "VESK_BIN" else MESH_MISSING
        with pytest.raises(FileNotFoundError) as err:
            locate()
        assert err.value.args == (message,)


@pytest.mark.parametrize("locate,variable,place", OVERRIDE_CASES[:2])
def test_counting_override_skips_the_system(root, tmp_path, monkeypatch, locate, variable, place):
    def boom():
        raise AssertionError("the system must not be examined")
    monkeypatch.setattr(enginerun, "_system", boom)
    monkeypatch.setattr(enginerun, "_bits", boom)
    monkeypatch.setattr(enginerun, "_machine", boom)
    monkeypatch.setenv(variable, install(tmp_path, "x", "prog"))
    assert locate() == str(tmp_path / "x" / "prog")
    platform_as(monkeypatch, "plan9", "x", "64")
    assert locate() == str(tmp_path / "x" / "prog")


def test_nothing_is_cached(root, monkeypatch, tmp_path):
    platform_as(monkeypatch, "linux", "x86_64", "64")
    with pytest.raises(FileNotFoundError):
        enginerun.enginerun_builtin()
    path = install(root, "bin", "linux", "64bit", "vesk.mkl.run")
    assert enginerun.enginerun_builtin() == path
    monkeypatch.setenv("VESK_BIN", str(tmp_path))
    assert enginerun.enginerun_builtin() == str(tmp_path)
    os.unlink(path)
    monkeypatch.delenv("VESK_BIN")
    with pytest.raises(FileNotFoundError):
        enginerun.enginerun_builtin()


def test_remote_script_needs_no_known_system(root, monkeypatch):
    platform_as(monkeypatch, "plan9", "x", "64")
    assert enginerun.vesk_remote_script() is None
    path = install(root, "bin", "remote", "vesk.remote")
    assert enginerun.vesk_remote_script() == path


# ---------------------------------------------------------------- private helpers

@pytest.mark.parametrize("maxsize,expected", [
    (2**63 - 1, "64"),
    (2**32 + 1, "64"),
    (2**32, "32"),
    (2**31 - 1, "32"),
])
def test_word_size(monkeypatch, maxsize, expected):
    fake_os = types.SimpleNamespace(sys=types.SimpleNamespace(maxsize=maxsize), path=os.path, environ=os.environ)
    monkeypatch.setattr(enginerun, "os", fake_os)
    assert enginerun._bits() == expected


def test_word_size_of_this_interpreter():
    assert enginerun._bits() == ("64" if sys.maxsize > 2**32 else "32")


def test_system_and_machine_are_lower_cased(monkeypatch):
    fake = types.SimpleNamespace(system=lambda: "Darwin", machine=lambda: "ARM64")
    monkeypatch.setattr(enginerun, "platform", fake)
    assert (enginerun._system(), enginerun._machine()) == ("darwin", "arm64")


def test_lower_cased_names_choose_the_row(root, monkeypatch):
    monkeypatch.setattr(enginerun, "platform",
                        types.SimpleNamespace(system=lambda: "Darwin", machine=lambda: "AArch64"))
    path = install(root, "bin", "mac.arm64", "vesk.run")
    assert enginerun.enginerun_builtin() == path


def test_system_and_machine_of_this_host():
    import platform
    assert enginerun._system() == platform.system().lower()
    assert enginerun._machine() == platform.machine().lower()


def test_package_root_is_the_folder_of_the_module_file(monkeypatch):
    expected = os.path.dirname(os.path.abspath(enginerun.__file__))
    assert enginerun._package_root() == expected
    assert os.path.basename(expected) == "quorval"
    monkeypatch.setattr(enginerun, "__file__", os.path.join("/opt", "site", "quorval", "enginerun.so"))
    assert enginerun._package_root() == os.path.join("/opt", "site", "quorval")


def test_resolve_path(root, tmp_path):
    install(root, "bin", "linux", "64bit", "vesk.mkl.run")
    assert enginerun._resolve_path("bin", "linux", "64bit", "vesk.mkl.run") == \
        os.path.join(str(root), "bin", "linux", "64bit", "vesk.mkl.run")
    assert enginerun._resolve_path("bin", "linux") == os.path.join(str(root), "bin", "linux")
    assert enginerun._resolve_path() == str(root)
    assert enginerun._resolve_path("bin", "mac") is None
    os.symlink(str(tmp_path / "gone"), str(root / "dangling"))
    assert enginerun._resolve_path("dangling") is None
    os.symlink(str(root / "bin"), str(root / "link"))
    assert enginerun._resolve_path("link", "linux") == os.path.join(str(root), "link", "linux")


# ---------------------------------------------------------------- enginerun_no_remote

@pytest.fixture
def engine(root, monkeypatch):
    """An installed engine and mesh program on a 64-bit Linux layout."""
    platform_as(monkeypatch, "linux", "x86_64", "64")
    install(root, "bin", "linux", "64bit", "tessor.run")
    return install(root, "bin", "linux", "64bit", "vesk.mkl.run")


class Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    # The case's name (ids=repr): the default repr carries the object's
    # address, new at every run.
    def __repr__(self):
        return "Shown(%r)" % self.text


class MyStr(str):
    pass


@pytest.mark.parametrize("value", [
    "remote", "REMOTE", "Remote", "vesk.remote", "VESK.Remote", None,
    Shown("ReMoTe"), Shown("vesk.REMOTE"), MyStr("Remote"),
], ids=repr)
def test_no_remote_gives_the_builtin_path(engine, value):
    options._VESK_OPTIONS["vesk.call"] = value
    assert enginerun.enginerun_no_remote() == engine


def test_no_remote_unset_gives_the_builtin_path(engine):
    assert enginerun.enginerun_no_remote() == engine


@pytest.mark.parametrize("value", ["/opt/Vesk/bin/vesk", "remote-ish", "", "vesk"])
def test_no_remote_keeps_a_path_text(engine, value):
    options._VESK_OPTIONS["vesk.call"] = value
    assert enginerun.enginerun_no_remote() == value


@pytest.mark.parametrize("value,name", [
    (5, "int"), (b"remote", "bytes"), (["remote"], "list"), (Shown("/usr/bin/vesk"), "Shown"),
    (MyStr("/usr/bin/vesk"), "MyStr"), (pathlib.PurePosixPath("/usr/bin/vesk"), "PurePosixPath"),
], ids=repr)
def test_no_remote_refuses_other_values(engine, value, name):
    options._VESK_OPTIONS["vesk.call"] = value
    with pytest.raises(TypeError) as err:
        enginerun.enginerun_no_remote()
    assert str(err.value) == "Expected str, got " + name


def test_no_remote_needs_the_mesh_program_while_unset(root, monkeypatch):
    platform_as(monkeypatch, "linux", "x86_64", "64")
    install(root, "bin", "linux", "64bit", "vesk.mkl.run")
    options._VESK_OPTIONS["vesk.call"] = "/my/vesk"
    with pytest.raises(FileNotFoundError) as err:
        enginerun.enginerun_no_remote()
    assert err.value.args == (MESH_MISSING,)
    options._VESK_OPTIONS["tessor.call"] = "/my/tessor"
    assert enginerun.enginerun_no_remote() == "/my/vesk"


def test_no_remote_imports_the_store_at_call_time(root, monkeypatch):
    asked = []
    monkeypatch.setattr(options, "vesk_get_option", lambda key: asked.append(key) or "/via/replacement")
    assert enginerun.enginerun_no_remote() == "/via/replacement"
    assert asked == ["vesk.call"]


def test_no_remote_import_failures(root, monkeypatch):
    monkeypatch.delattr(options, "vesk_get_option")
    with pytest.raises(ImportError) as err:
        enginerun.enginerun_no_remote()
    assert str(err.value) == \
        "cannot import name 'vesk_get_option' from 'quorval.options' (%s)" % options.__file__
    monkeypatch.setitem(sys.modules, "quorval.options", None)
    with pytest.raises(ImportError) as err:
        enginerun.enginerun_no_remote()
    assert str(err.value) == "import of quorval.options halted; None in sys.modules"


# ---------------------------------------------------------------- the module itself

PUBLIC_DOCS = {
    "enginerun_builtin": "Return the built-in path to the vesk executable for this OS/arch.",
    "tessor_call_builtin": "Return the built-in path to the tessor executable for this OS/arch.",
    "vesk_remote_script": "\n    Return the path to the remote launcher script if present, else None.\n    ",
    "enginerun_no_remote": (
        "\n    Return the current vesk.call (if set), except if it is 'remote'/'vesk.remote',\n"
        "    then return the built-in path instead.\n"
        "    (This is wired into options.get to avoid recursion.)\n    "),
    "_bits": None, "_system": None, "_machine": None, "_package_root": None, "_resolve_path": None,
}

ANNOTATIONS = {
    "enginerun_builtin": {"return": "str"},
    "tessor_call_builtin": {"return": "str"},
    "vesk_remote_script": {"return": "Optional[str]"},
    "enginerun_no_remote": {"return": "str"},
    "_bits": {"return": "str"},
    "_system": {"return": "str"},
    "_machine": {"return": "str"},
    "_package_root": {"return": "str"},
    "_resolve_path": {"parts": "str", "return": "Optional[str]"},
}


def test_module_namespace():
    import platform
    import typing
    names = {n for n in vars(enginerun) if not n.startswith("__")}
    assert names == {"os", "platform", "Optional"} | set(PUBLIC_DOCS)
    assert enginerun.os is os and enginerun.platform is platform
    assert enginerun.Optional is typing.Optional
    assert not hasattr(enginerun, "__all__")
    for word in ("mac.arm64", "vesk.mkl.run", "vesk.exe", "tessor.run", "tessor.exe",
                 "VESK_BIN", "TESSOR_BIN", "VESK_REMOTE_BIN", "32bit", "64bit"):
        assert word in enginerun.__doc__


@pytest.mark.parametrize("name", sorted(PUBLIC_DOCS))
def test_function_introspection(name):
    fn = getattr(enginerun, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "quorval.enginerun"
    assert fn.__doc__ == PUBLIC_DOCS[name]
    assert fn.__annotations__ == ANNOTATIONS[name]
    assert fn.__defaults__ is None and fn.__kwdefaults__ is None


@pytest.mark.parametrize("first,second", [
    ("quorval.enginerun", "quorval.options"),
    ("quorval.options", "quorval.enginerun"),
])
def test_modules_load_in_either_order(run_python, first, second):
    code = (
        "import sys, importlib\n"
        f"importlib.import_module({first!r})\n"
        f"loaded = {second!r} in sys.modules\n"
        f"importlib.import_module({second!r})\n"
        "print(loaded)\n"
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    # enginerun never pulls in the option store by loading; options pulls in enginerun.
    assert out.stdout.strip() == str(first == "quorval.options")
