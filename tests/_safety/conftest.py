"""Shared fixtures for the safety gate tests."""

import importlib
import os
import subprocess
import sys
import textwrap

import pytest

# The response checks and their helpers are built in their own source files;
# where one of them is not in the module yet, the gate tests stand it in with
# a check that accepts everything, so the driver can run end to end.
RESPONSE_CHECKS = (
    "enforce_gamma_support",
    "enforce_beta_support",
    "enforce_survival_response",
    "enforce_poisson_support",
    "enforce_nbinomial_support",
    "enforce_binomial_support",
    "enforce_exponential_support",
    "enforce_lognormal_support",
    "enforce_weibull_support",
    "enforce_loglogistic_support",
    "enforce_gaussian_support",
    "enforce_logistic_support",
    "enforce_t_support",
    "enforce_sn_support",
)


def _accept(kwargs, *, families=None):
    return None


@pytest.fixture(scope="session")
def safety():
    return importlib.import_module("quorval._safety")


@pytest.fixture
def gate(safety, monkeypatch):
    """The module, with any response check that has not landed stood in."""
    for name in RESPONSE_CHECKS:
        if not hasattr(safety, name):
            monkeypatch.setattr(safety, name, _accept, raising=False)
    return safety


@pytest.fixture(scope="session")
def run_python():
    """Run source text in a fresh interpreter that finds this quorval package.

    Returns the CompletedProcess (text mode)."""
    import quorval

    root = os.path.dirname(os.path.dirname(os.path.abspath(quorval.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")

    def run(code):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )

    return run
