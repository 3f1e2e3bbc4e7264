"""Fixtures shared by the test folders."""
import pytest


def _raised(fn):
    try:
        fn()
    except Exception as exc:  # noqa: BLE001 - any error is what is compared
        return type(exc), str(exc)
    raise AssertionError("the call raised nothing")


@pytest.fixture(scope="session")
def raised():
    """raised(fn): the type and message of the error that fn() raises, so that
    a module's error can be compared whole with the one numpy or the host
    raises for the same input."""
    return _raised
