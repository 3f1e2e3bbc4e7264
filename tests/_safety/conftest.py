"""Shared fixtures and names for the safety gate tests."""

import importlib
import sys

import pytest

# How every refusal of the gate begins.
GATE_PREFIX = "quorval safety check: "


@pytest.fixture(scope="session")
def safety():
    return importlib.import_module("quorval._safety")


@pytest.fixture
def gate(safety):
    """The module, for tests that call the whole gate."""
    return safety


@pytest.fixture
def no_numpy(monkeypatch):
    """numpy cannot be imported for the length of the test."""
    monkeypatch.setitem(sys.modules, "numpy", None)


@pytest.fixture(scope="session")
def outcome(safety):
    """What a call comes to: None when it returns; for a SafetyError, its
    message and the type of its cause (None without one); "import" for the
    host's ImportError (numpy missing where a rule needs it)."""

    def run(call):
        try:
            call()
        except ImportError:
            return "import"
        except safety.SafetyError as exc:
            return str(exc), type(exc.__cause__) if exc.__cause__ is not None else None
        return None

    return run


@pytest.fixture(scope="session")
def gate_refusal(safety):
    """The gate's refusal of a call with these keyword arguments, or None."""

    def run(kwargs):
        try:
            safety.capture_user_call((), kwargs)
        except safety.SafetyError as exc:
            return str(exc)
        return None

    return run


@pytest.fixture
def effect(safety):
    """One random effect through enforce_random_structure.

    ``effect.run(entry)`` returns the normalised entry the check wrote back;
    ``effect.refusal(entry)`` returns the SafetyError raised, after checking
    that the model still holds the caller's own list and entry."""

    class Effect:
        @staticmethod
        def run(entry):
            model = {"random": [entry]}
            safety.enforce_random_structure({"model": model})
            return model["random"][0]

        @staticmethod
        def refusal(entry):
            random = [entry]
            model = {"random": random}
            with pytest.raises(safety.SafetyError) as exc:
                safety.enforce_random_structure({"model": model})
            assert model["random"] is random and random[0] is entry
            return exc.value

    return Effect
