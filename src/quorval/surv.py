"""Survival responses for the survival likelihoods.

``vesk_surv`` bundles event times, censoring bounds and event codes into one
response object; the safety gate recognises such objects with
``is_vesk_surv`` before it checks their values.

Event codes: 0 right censored, 1 observed event, 2 left censored,
3 interval censored, 4 in-interval event.
"""

__all__ = ["VeskSurv", "vesk_surv", "is_vesk_surv"]


class VeskSurv(dict):
    """A survival response: a mapping with entries ``time``, ``lower``,
    ``upper`` and ``event`` (each None or array-like)."""

    __slots__ = ()

    def __repr__(self):
        fields = ", ".join(f"{k}={self.get(k)!r}" for k in ("time", "lower", "upper", "event"))
        return f"vesk_surv({fields})"


def vesk_surv(time, event=None, lower=None, upper=None):
    """Build a survival response.

    Parameters
    ----------
    time : array-like
        Observed (or censoring) times, one per observation.
    event : array-like, optional
        Event codes in {0, 1, 2, 3, 4}; all observed events (1) when omitted.
    lower, upper : array-like, optional
        Bounds of interval-censored observations.
    """
    if time is None:
        raise ValueError("vesk_surv() needs the event times")
    if event is None:
        try:
            n = len(time)
        except TypeError:
            n = 1
        event = [1] * n
    return VeskSurv(time=time, lower=lower, upper=upper, event=event)


def is_vesk_surv(obj):
    """Tell whether ``obj`` is a survival response built by :func:`vesk_surv`."""
    return isinstance(obj, VeskSurv)
