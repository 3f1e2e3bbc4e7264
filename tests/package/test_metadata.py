"""What an installed copy of the package says about itself."""
import os

import pytest

import quorval

try:
    from importlib import metadata
except ImportError:  # pragma: no cover - every supported Python has it
    metadata = None


@pytest.fixture
def installed():
    """The distribution this quorval was installed from, or a skip when the
    package runs from the source tree (PYTHONPATH=src)."""
    try:
        dist = metadata.distribution("quorval")
    except metadata.PackageNotFoundError:
        pytest.skip("quorval runs from the source tree, not from an install")
    here = os.path.realpath(quorval.__file__)
    if os.path.realpath(str(dist.locate_file("quorval/__init__.py"))) != here:
        pytest.skip("the installed quorval is not the one imported")
    return dist


def test_installed_version_is_the_package_version(installed):
    assert installed.version == quorval.__version__


def test_licence_file_ships_and_matches_the_declared_licence(installed):
    assert installed.metadata["License"] == "MIT"
    licences = [f for f in installed.files if os.path.basename(str(f)).startswith("LICENSE")]
    assert len(licences) == 1
    text = licences[0].read_text()
    assert text.startswith("MIT License\n")
    assert "the quorval developers" in text
