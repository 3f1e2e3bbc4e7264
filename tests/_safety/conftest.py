"""Shared fixtures for the safety gate tests."""

import importlib

import pytest


@pytest.fixture(scope="session")
def safety():
    return importlib.import_module("quorval._safety")


@pytest.fixture
def gate(safety):
    """The module, for tests that call the whole gate."""
    return safety
