"""How every declared native function binds its arguments, tested once for all.

The functions of the nine extension modules, the native methods of their
records and the functions they make per object all bind through the
toolkit's one binder. Its generic refusals -- positional arguments too many,
a missing positional or keyword-only argument, a value given by position and
by keyword, an unknown keyword (the name of a *args parameter among them), a
positional-only parameter given by keyword -- are tested here for each of
them. The cases are made from the declaration as the function object reports
it (inspect.signature: the parameters, their kinds and the object's
defaults): each is a complete call but for one fault.

Each case is first made to a Python function of the same signature, name and
qualname, compiled here: it must refuse the call (a case it accepts is a
fault of the table). The binder words its refusals in the host's C-level
forms, not as a Python function does, and names the function by __name__ on
every Python version; so the facts the reference gives -- which argument,
how many positional arguments were taken and given -- are carried into those
forms (host_form) and the native message is compared whole with the result.

What is particular to a function (its declared signature, its entry checks
and their order, its defaults' values, its own refusals, a refusal seen
through a bound method) is tested beside the function; an entry check that
a module's functions share through one declaration (the gate's kwargs) once
for all of them, beside the module (tests/_safety/test_safety_core_module.py);
the binder itself, with its order between faults, in tests/host.
"""
import importlib
import inspect
import re
import sys

import pytest

MODULES = ["_safety", "options", "enginerun", "tripfile", "load_adjacency", "varnorm", "covmat", "mixprior", "userdens"]

# Packages whose absence keeps a module from loading: its rows skip.
OPTIONAL = {"numpy", "scipy", "pandas"}

Parameter = inspect.Parameter
POSITIONAL = (Parameter.POSITIONAL_ONLY, Parameter.POSITIONAL_OR_KEYWORD)


def is_native(obj):
    kind = type(obj)
    return kind.__name__ == "native_function" and kind.__module__ == "quorval"


def label(fn):
    return f"{fn.__module__}.{fn.__qualname__}"


def missing_package(exc):
    """The optional package whose absence made the import fail, else None.
    A module may say so in its own words (quorval.tripfile's "scipy is
    required ..."), with the host's ModuleNotFoundError as the cause; the
    package counts as missing when a submodule of it is what was not found
    (scipy.sparse, while scipy is blocked)."""
    while exc is not None:
        if isinstance(exc, ModuleNotFoundError) and exc.name:
            package = exc.name.split(".")[0]
            return package if package in OPTIONAL else None
        exc = exc.__cause__
    return None


def declared_functions():
    """A row for every native function of the nine modules and of the
    classes they define, each once, named by its module and qualname (a
    function one module takes from another is listed under its own module);
    a module that cannot load for want of an optional package gives one
    skipped row. A row's value makes the function: make(monkeypatch)."""
    rows, seen = [], set()

    def add(fn):
        if id(fn) not in seen:
            seen.add(id(fn))
            rows.append(pytest.param(lambda _monkeypatch, fn=fn: fn, id=label(fn)))

    for name in MODULES:
        try:
            module = importlib.import_module("quorval." + name)
        except ImportError as exc:
            package = missing_package(exc)
            if package is None:
                raise
            rows.append(pytest.param(None, id="quorval." + name,
                                     marks=pytest.mark.skip(reason=f"quorval.{name} needs {package}")))
            continue
        for value in vars(module).values():
            if is_native(value):
                add(value)
            elif isinstance(value, type) and value.__module__ == module.__name__:
                for member in vars(value).values():
                    if is_native(member):
                        add(member)
    return rows


# ---------------------------------------------------------------- functions made per object

def userdens_wrapper(_monkeypatch):
    ud = importlib.import_module("quorval.userdens")
    return ud.vesk_userdens_define(lambda theta: 0.0, scale=2).fn


def userdens_forwarding_wrapper(_monkeypatch):
    ud = importlib.import_module("quorval.userdens")
    return ud.vesk_userdens_define(lambda theta, **context: 0.0, scale=2).fn


EIGEN = dict(eigenvalues=[3.2, 2.1, 1.4, 0.9, 0.5, 0.0], marginal_variances=1.6, rankdef=1, alpha=0.05)


def prior_phi_spline(_monkeypatch):
    return importlib.import_module("quorval.mixprior").mixprior_phi(**EIGEN)


def prior_phi_linear(monkeypatch):
    mp = importlib.import_module("quorval.mixprior")
    monkeypatch.setattr(mp, "HAVE_SCIPY", False)
    return mp.mixprior_phi(**EIGEN)


class Mapped(Exception):
    pass


def pool_distance(monkeypatch):
    """The distance function mixprior_phi maps over its grid in a pool."""
    import numpy as np

    mp = importlib.import_module("quorval.mixprior")
    mapped = []

    class Pool:
        def __init__(self, max_workers):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def map(self, fn, *iterables):
            mapped.append(fn)
            raise Mapped

    monkeypatch.setenv("QUORVAL_NUM_THREADS", "2")
    monkeypatch.setattr(mp, "ThreadPoolExecutor", Pool)
    with pytest.raises(Mapped):
        mp.mixprior_phi(graph=np.eye(4, k=1) + np.eye(4, k=-1), alpha=0.1)
    return mapped[0]


MADE = [
    pytest.param(userdens_wrapper, id="vesk_userdens_define(f).fn"),
    pytest.param(userdens_forwarding_wrapper, id="vesk_userdens_define(f with **).fn"),
    pytest.param(prior_phi_spline, id="mixprior_phi(...) spline prior_phi", marks=pytest.mark.needs("numpy", "scipy")),
    pytest.param(prior_phi_linear, id="mixprior_phi(...) linear prior_phi", marks=pytest.mark.needs("numpy")),
    pytest.param(pool_distance, id="mixprior_phi pool's _compute_d_for_phi", marks=pytest.mark.needs("numpy")),
]

FUNCTIONS = declared_functions() + MADE


# ---------------------------------------------------------------- the cases

class Arg:
    """A value no function's body ever sees: every case fails in binding."""

    def __repr__(self):
        return "ARG"


ARG = Arg()


class Shape:
    """What binding reads of a signature."""

    def __init__(self, sig):
        params = list(sig.parameters.values())
        self.params = params
        self.positional = [p for p in params if p.kind in POSITIONAL]
        self.required = [p for p in self.positional if p.default is Parameter.empty]
        self.keyword_only = [p for p in params if p.kind is Parameter.KEYWORD_ONLY]
        self.needed_keywords = {p.name: ARG for p in self.keyword_only if p.default is Parameter.empty}
        self.varargs = any(p.kind is Parameter.VAR_POSITIONAL for p in params)
        self.varkw = any(p.kind is Parameter.VAR_KEYWORD for p in params)

    def unknown_keyword(self):
        # A prefix of a parameter's name where one is free: a binder that
        # matched names by their first letters would take it.
        names = {p.name for p in self.params}
        for p in self.params:
            if len(p.name) > 1 and p.name[:-1] not in names:
                return p.name[:-1]
        return "unknown"


def cases(shape):
    """{(kind, parameter): (args, kwargs)}: complete calls but for one
    binding fault each (parameter is "" where the kind names none)."""
    positional, required, needed = shape.positional, shape.required, shape.needed_keywords
    filled = [ARG] * len(required)
    out = {}
    if not shape.varargs:
        out["one positional too many", ""] = ([ARG] * (len(positional) + 1), needed)
        out["two positionals too many", ""] = ([ARG] * (len(positional) + 2), needed)
    if required:
        out["no positional", ""] = ([], needed)
        if len(required) > 1:
            out["last required positional missing", ""] = (filled[:-1], needed)
        later = {p.name: ARG for p in positional[1:] if p.kind is Parameter.POSITIONAL_OR_KEYWORD}
        if later:
            out["first positional missing, the rest by keyword", ""] = ([], {**later, **needed})
    for p in shape.keyword_only:
        if p.default is Parameter.empty:
            out["keyword-only missing", p.name] = (filled, {k: v for k, v in needed.items() if k != p.name})
    for j, p in enumerate(positional):
        if p.kind is Parameter.POSITIONAL_OR_KEYWORD:
            out["by position and keyword", p.name] = ([ARG] * max(j + 1, len(required)), {**needed, p.name: ARG})
        elif not (shape.varkw and p.default is not Parameter.empty):
            # By keyword instead of by position: the later ones by keyword too.
            later = {q.name: ARG for q in required[j + 1:] if q.kind is Parameter.POSITIONAL_OR_KEYWORD}
            out["positional-only by keyword", p.name] = ([ARG] * j, {**needed, **later, p.name: ARG})
            if not shape.varkw:
                out["positional-only by position and keyword", p.name] = (
                    [ARG] * max(j + 1, len(required)), {**needed, p.name: ARG})
    if not shape.varkw:
        out["an unknown keyword", ""] = (filled, {**needed, shape.unknown_keyword(): ARG})
        for p in shape.params:
            if p.kind is Parameter.VAR_POSITIONAL:
                out["the name of *args as a keyword", p.name] = (filled, {**needed, p.name: ARG})
    return out


# ---------------------------------------------------------------- the reference and the host's forms

def reference_for(fn, shape):
    """A Python function with fn's parameters (kinds and which have
    defaults), name and qualname."""
    text, last_posonly = [], None
    for i, p in enumerate(shape.params):
        if p.kind is Parameter.KEYWORD_ONLY and not any(t.startswith("*") for t in text):
            text.append("*")
        if p.kind is Parameter.VAR_POSITIONAL:
            text.append("*" + p.name)
        elif p.kind is Parameter.VAR_KEYWORD:
            text.append("**" + p.name)
        else:
            text.append(p.name + ("" if p.default is Parameter.empty else "=_default"))
        if p.kind is Parameter.POSITIONAL_ONLY:
            last_posonly = len(text)
    if last_posonly is not None:
        text.insert(last_posonly, "/")
    namespace = {"_default": None}
    exec(compile(f"def {fn.__name__}({', '.join(text)}):\n    pass\n", "<reference>", "exec"), namespace)
    ref = namespace[fn.__name__]
    ref.__qualname__ = fn.__qualname__
    if hasattr(ref.__code__, "co_qualname"):  # what 3.11 and later name in these messages
        ref.__code__ = ref.__code__.replace(co_qualname=fn.__qualname__)
    return ref


def plural(n):
    return "" if n == 1 else "s"


PYTHON_FORMS = [
    ("too many", r"takes (?:from \d+ to )?(?P<most>\d+) positional arguments? but (?P<given>\d+)"
                 r"(?: positional arguments?)?(?: \(and \d+ keyword-only arguments?\))? (?:was|were) given"),
    ("missing", r"missing \d+ required positional arguments?: '(?P<arg>\w+)'.*"),
    ("keyword-only missing", r"missing \d+ required keyword-only arguments?: '(?P<arg>\w+)'.*"),
    ("twice", r"got multiple values for argument '(?P<arg>\w+)'"),
    ("unknown", r"got an unexpected keyword argument '(?P<arg>\w+)'(?:\. Did you mean '\w+'\?)?"),
    ("positional-only by keyword", r"got some positional-only arguments passed as keyword arguments: '(?P<arg>\w+)'"),
]


def host_form(fn, shape, args, python_message):
    """The Python function's refusal of a call, in the words the binder uses."""
    head = re.match(r"(.*?)\(\) ", python_message)
    assert head and head.group(1) in (fn.__name__, fn.__qualname__), python_message
    body = python_message[head.end():]
    for kind, pattern in PYTHON_FORMS:
        found = re.fullmatch(pattern, body)
        if found:
            break
    else:
        raise AssertionError("a refusal the table does not know: " + python_message)
    name, facts = fn.__name__, found.groupdict()
    npos, nreq = len(shape.positional), len(shape.required)
    exact = nreq == npos and not shape.varargs

    def missing(arg):
        given = [p.name for p in shape.positional].index(arg)
        return (f"{name}() takes {'exactly' if exact else 'at least'} {nreq} "
                f"positional argument{plural(nreq)} ({given} given)")

    if kind == "too many":
        if not shape.params:
            return f"{name}() takes no arguments ({facts['given']} given)"
        most = int(facts["most"])
        return (f"{name}() takes {'exactly' if exact else 'at most'} {most} "
                f"positional argument{plural(most)} ({facts['given']} given)")
    if kind == "missing":
        return missing(facts["arg"])
    if kind == "keyword-only missing":
        return f"{name}() needs keyword-only argument {facts['arg']}"
    if kind == "twice":
        return f"{name}() got multiple values for keyword argument '{facts['arg']}'"
    if kind == "positional-only by keyword":
        # Not a keyword the binder matches: the parameter stays unfilled.
        param = shape.params[[p.name for p in shape.params].index(facts["arg"])]
        if shape.positional.index(param) >= len(args) and param.default is Parameter.empty:
            return missing(param.name)
    if not shape.params:
        return f"{name}() takes no keyword arguments"
    return f"{name}() got an unexpected keyword argument '{facts['arg']}'"


def python_refusal(fn, args, kwargs):
    """The message of the TypeError with which a Python function refuses to
    bind fn(*args, **kwargs), or None when it binds."""
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        return str(exc)
    return None


# ---------------------------------------------------------------- the tests

@pytest.mark.parametrize("make", FUNCTIONS)
def test_binding_refusals(make, monkeypatch, tmp_path, raised):
    monkeypatch.chdir(tmp_path)
    fn = make(monkeypatch)
    assert is_native(fn)
    shape = Shape(inspect.signature(fn))
    reference = reference_for(fn, shape)
    expected, got = {}, {}
    for case, (args, kwargs) in cases(shape).items():
        python_message = python_refusal(reference, args, kwargs)
        assert python_message is not None, f"{case}: a function of this signature takes {args}, {kwargs}"
        expected[case] = (TypeError, host_form(fn, shape, args, python_message))
        got[case] = raised(lambda: fn(*args, **kwargs))
    assert got == expected
    assert list(tmp_path.iterdir()) == []  # a refused call runs no body: nothing is written


def test_the_table_reaches_every_module_that_loads():
    functions = [row.values[0](None) for row in declared_functions() if row.values[0] is not None]
    loaded = {"quorval." + name for name in MODULES if "quorval." + name in sys.modules}
    assert {fn.__module__ for fn in functions} == loaded
    labels = {label(fn) for fn in functions}
    methods = {"quorval.load_adjacency.VeskGraph.with_cc", "quorval.userdens.UserDens.__call__"}
    assert {m for m in methods if m.rsplit(".", 2)[0] in loaded} <= labels


# A keyword-only parameter without a default is mixprior_phi's alone.
@pytest.mark.needs("numpy")
def test_the_table_reaches_every_kind_of_refusal():
    functions = [row.values[0](None) for row in declared_functions() if row.values[0] is not None]
    kinds = {kind for fn in functions for kind, _ in cases(Shape(inspect.signature(fn)))}
    assert kinds >= {"one positional too many", "two positionals too many", "no positional", "last required positional missing",
                     "first positional missing, the rest by keyword", "keyword-only missing",
                     "by position and keyword", "positional-only by keyword", "an unknown keyword",
                     "the name of *args as a keyword"}
