"""The family block's `hyper` value in its three forms, copied and written
back; every refusal leaves the caller's block as it was."""
import collections

import pytest

from tests._safety.conftest import GATE_PREFIX

from quorval import _safety as S

NOT_DICTS = GATE_PREFIX + "hyperparameter entries must be dicts (with 'prior', 'param', etc.)."
PROVIDE = GATE_PREFIX + "provide hyperparameters as a list or map by known keys for this likelihood."
FORM = GATE_PREFIX + "control['family']['hyper'] must be a list or dict when overriding hyperparameters."
UNSUPPORTED = GATE_PREFIX + "unsupported hyperparameter keys {} for this likelihood."

E1 = {"prior": "loggamma", "param": [1, 0.5]}
E2 = {"prior": "pc.dof"}


class Entry(dict):
    """A dict subclass as a hyper entry: copied to a plain dict."""


@pytest.mark.parametrize(
    "hyper, allowed, pairs, written",
    [
        ([], ["prec"], [], []),
        ([E1, E2], None, [(None, E1), (None, E2)], [E1, E2]),
        ([E1, E2], ["prec", "dof"], [(None, E1), (None, E2)], [E1, E2]),
        ([Entry(E1)], None, [(None, E1)], [E1]),
        # one entry, whatever other keys it holds
        (E1, ["prec", "skew"], [("prec", E1)], [E1]),
        (E1, None, [(None, E1)], [E1]),
        (E1, [], [(None, E1)], [E1]),
        (E1, iter(()), [(None, E1)], [E1]),  # truthy, but yields nothing
        (E1, ("alpha",), [("alpha", E1)], [E1]),
        ({"to_theta": "f"}, ["prec"], [("prec", {"to_theta": "f"})], [{"to_theta": "f"}]),
        ({"from_theta": "f"}, None, [(None, {"from_theta": "f"})], [{"from_theta": "f"}]),
        ({"prior": "loggamma", "prec": E2}, ["prec"], [("prec", {"prior": "loggamma", "prec": E2})],
         [{"prior": "loggamma", "prec": E2}]),
        # entries by name, in the order of the names
        ({"dof": E2, "prec": E1}, ["prec", "dof"], [("prec", E1), ("dof", E2)], {"prec": E1, "dof": E2}),
        ({"skew": E2}, ["prec", "skew"], [("skew", E2)], {"skew": E2}),
        ({}, ["prec"], [], {}),
        ({"prec": Entry(E1)}, ["prec"], [("prec", E1)], {"prec": E1}),
    ],
)
def test_forms(hyper, allowed, pairs, written):
    block = {"hyper": hyper, "link": "log"}
    result = S._normalize_hyper_entries(block, allowed_names=allowed)
    assert result == pairs
    assert all(type(p) is tuple and type(p[1]) is dict for p in result)
    assert block["hyper"] == written and type(block["hyper"]) is type(written)
    assert block["link"] == "log"
    # the written copies are the returned ones, never the caller's entries
    copies = block["hyper"] if isinstance(written, list) else list(block["hyper"].values())
    assert [id(c) for c in copies] == [id(p[1]) for p in result]
    originals = hyper if isinstance(hyper, list) else ([hyper] if isinstance(written, list) else list(hyper.values()))
    assert not any(c is o for c in copies for o in originals)
    assert block["hyper"] is not hyper


def test_names_by_mapping_keep_the_allowed_order():
    block = {"hyper": {"dof": E2, "prec": E1}}
    S._normalize_hyper_entries(block, allowed_names=["prec", "dof"])
    assert list(block["hyper"]) == ["prec", "dof"]


@pytest.mark.parametrize("block", [{}, {"hyper": None}])
def test_no_hyper_leaves_the_block_alone(block):
    before = dict(block)
    assert S._normalize_hyper_entries(block, allowed_names=["prec"]) == []
    assert block == before


@pytest.mark.parametrize(
    "hyper, allowed, message",
    [
        ((E1,), ["prec"], FORM),
        ("loggamma", ["prec"], FORM),
        (3, None, FORM),
        ({frozenset()}, None, FORM),
        ([E1, 3], None, NOT_DICTS),
        ([E1, collections.UserDict(E2)], None, NOT_DICTS),
        ({"prec": [E1]}, ["prec"], NOT_DICTS),
        ({"prec": E1, "dof": 3}, ["prec", "dof"], NOT_DICTS),
        ({"prec": E1}, None, PROVIDE),
        ({"prec": E1}, [], PROVIDE),
        ({}, None, PROVIDE),
        ({"theta1": E1}, ["prec"], UNSUPPORTED.format("theta1")),
        ({"prec": E1, "skew": E2, "alpha": E2}, ["prec", "dof"], UNSUPPORTED.format("alpha, skew")),
        # names are tested before any entry is copied
        ({"prec": 3, "zeta": E1}, ["prec"], UNSUPPORTED.format("zeta")),
    ],
)
def test_refusals_leave_the_block_as_it_was(hyper, allowed, message):
    block = {"hyper": hyper}
    with pytest.raises(S.SafetyError) as exc:
        S._normalize_hyper_entries(block, allowed_names=allowed)
    assert str(exc.value) == message and exc.value.__cause__ is None
    assert block["hyper"] is hyper


def test_unsortable_unlisted_keys_raise_the_hosts_type_error():
    with pytest.raises(TypeError) as exc:
        S._normalize_hyper_entries({"hyper": {"a": E1, 1: E2}}, allowed_names=["prec"])
    assert str(exc.value) == "'<' not supported between instances of 'int' and 'str'"


def test_copies_are_shallow_and_separate():
    nested = [1, 2]
    entry = {"prior": "loggamma", "param": nested}
    block = {"hyper": [entry]}
    [(_, copy)] = S._normalize_hyper_entries(block)
    copy["initial"] = 3
    del copy["prior"]
    assert entry == {"prior": "loggamma", "param": nested}
    assert block["hyper"][0] == {"param": nested, "initial": 3}
    assert copy["param"] is nested


def test_repeated_normalisation():
    block = {"hyper": E1}
    first = S._normalize_hyper_entries(block, allowed_names=["prec", "skew"])
    second = S._normalize_hyper_entries(block, allowed_names=["prec", "skew"])
    assert first == [("prec", E1)] and second == [(None, E1)]
    block = {"hyper": {"prec": E1}}
    S._normalize_hyper_entries(block, allowed_names=["prec"])
    assert S._normalize_hyper_entries(block, allowed_names=["prec"]) == [("prec", E1)]
    with pytest.raises(S.SafetyError) as exc:
        S._normalize_hyper_entries(block, allowed_names=["alpha"])
    assert str(exc.value) == UNSUPPORTED.format("prec")


def test_entry_that_changes_the_list_while_copied():
    class Shrinking(dict):
        # a subclass with its own iteration is copied through keys()
        def __iter__(self):
            return super().__iter__()

        def keys(self):
            hyper.clear()
            return super().keys()

    hyper = [Shrinking(E1), E2]
    block = {"hyper": hyper}
    result = S._normalize_hyper_entries(block)
    assert result == [(None, E1)]
    assert block["hyper"] == [E1] and block["hyper"] is not hyper
