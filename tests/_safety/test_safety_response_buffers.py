"""The response checks under a replaced numpy that hands back buffers of the
wrong kind: the native scan reads float64 items, so anything else is refused
as numpy's failure (each check then does what it does when numpy cannot
convert the response), never read past its end."""
import array
import sys
import types

import pytest

from tests._safety.conftest import GATE_PREFIX

np = pytest.importorskip("numpy")

from quorval import _safety as S
from quorval.surv import vesk_surv

NOT_F64 = "np.ascontiguousarray did not give a native float64 array"
GAMMA_ELEMENT = (GATE_PREFIX + "gamma likelihood requires strictly positive response values; "
                 "found invalid entries (showing up to 5): [-2.0]")
BINOMIAL_ELEMENT = (GATE_PREFIX + "binomial likelihood requires non-negative integer response values; "
                    "found invalid entries (showing up to 5): [-1.0]")
BETA_UNREADABLE = GATE_PREFIX + "could not interpret response values for beta likelihood."


class Shapeless:
    """What the replaced asarray gives: no buffer, so the copy is asked for."""

    def reshape(self, *shape):
        return self


BAD_BUFFERS = {
    "three bytes": lambda: bytearray(b"xyz"),
    "float32": lambda: array.array("f", [1.0, 2.0, 3.0]),
    "int64": lambda: array.array("q", [1, 2]),
    "other byte order": lambda: np.array([1.0, 2.0], dtype=np.dtype(np.float64).newbyteorder()),
}


@pytest.fixture(params=list(BAD_BUFFERS))
def numpy_handing_back(request, monkeypatch):
    fake = types.ModuleType("numpy")
    fake.asarray = lambda x, dtype=None: Shapeless()
    fake.ascontiguousarray = lambda x, dtype=None: BAD_BUFFERS[request.param]()
    monkeypatch.setitem(sys.modules, "numpy", fake)
    return fake


@pytest.mark.parametrize("call, expected", [
    # The support checks fall back to the host's float() item by item.
    (lambda: S.enforce_gamma_support({"model": {"response": [1.0, 2.0]}}, families=("gamma",)), None),
    (lambda: S.enforce_gamma_support({"model": {"response": [1.0, -2.0]}}, families=("gamma",)), GAMMA_ELEMENT),
    (lambda: S.enforce_gaussian_support({"model": {"response": [1.0, 2.0]}}, families=("gaussian",)), None),
    (lambda: S.enforce_binomial_support({"model": {"response": [1.0, -1.0]}, "Ntrials": [2, 2]},
                                        families=("binomial",)), BINOMIAL_ELEMENT),
    # The survival value checks end silently.
    (lambda: S.enforce_survival_response({"model": {"response": vesk_surv([1.0, -1.0])}},
                                         families=("coxph",)), None),
])
def test_checks_fall_back_as_when_numpy_cannot_convert(numpy_handing_back, call, expected):
    try:
        call()
        got = None
    except S.SafetyError as exc:
        got = str(exc)
    assert got == expected


def test_beta_reports_the_refused_buffer_as_the_cause(numpy_handing_back):
    with pytest.raises(S.SafetyError) as info:
        S.enforce_beta_support({"model": {"response": [0.5, 0.7]}}, families=("beta",))
    assert str(info.value) == BETA_UNREADABLE
    cause = info.value.__cause__
    assert type(cause) is TypeError and str(cause) == NOT_F64
