"""SPDE latent models for spatial random effects.

An SPDE random effect lives on the ``n_spde`` nodes of a mesh built by the
mesh program; observations reach it through a projection matrix ``A`` of
shape (observations, ``n_spde``). In a model call it is one random-effect
entry holding exactly three keys::

    {"id": "field", "model": SPDE2PcMatern(n_spde, (0.5, 0.05), (1.0, 0.01)),
     "A.local": A}

where ``A`` is a two-dimensional numpy array or a scipy sparse matrix. The
safety gate recognises such entries by the class name of the model object,
so objects made elsewhere under this name are accepted as well.
"""

import math
import numbers

__all__ = ["SPDE2PcMatern"]


def _prior_pair(name, value):
    try:
        threshold, prob = value
        threshold = float(threshold)
        prob = float(prob)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} must be a pair (threshold, probability)") from exc
    if not (math.isfinite(threshold) and threshold > 0.0):
        raise ValueError(f"{name}: the threshold must be a positive, finite number")
    if not 0.0 < prob < 1.0:
        raise ValueError(f"{name}: the probability must lie strictly between 0 and 1")
    return (threshold, prob)


class SPDE2PcMatern:
    """A Matérn field on a mesh, with penalised-complexity priors.

    Parameters
    ----------
    n_spde : int
        Number of mesh nodes (columns of the projection matrix).
    prior_range : (range0, p)
        P(practical range < range0) = p.
    prior_sigma : (sigma0, p)
        P(marginal standard deviation > sigma0) = p.
    alpha : float, default 2
        Smoothness exponent, in (0, 2].
    """

    __slots__ = ("n_spde", "prior_range", "prior_sigma", "alpha")

    def __init__(self, n_spde, prior_range, prior_sigma, alpha=2):
        if isinstance(n_spde, bool) or not isinstance(n_spde, numbers.Integral) or n_spde < 1:
            raise ValueError("n_spde must be a positive integer (the number of mesh nodes)")
        alpha = float(alpha)
        if not 0.0 < alpha <= 2.0:
            raise ValueError("alpha must lie in (0, 2]")
        self.n_spde = int(n_spde)
        self.prior_range = _prior_pair("prior_range", prior_range)
        self.prior_sigma = _prior_pair("prior_sigma", prior_sigma)
        self.alpha = alpha

    def __repr__(self):
        return (
            f"SPDE2PcMatern(n_spde={self.n_spde}, prior_range={self.prior_range}, "
            f"prior_sigma={self.prior_sigma}, alpha={self.alpha:g})"
        )
