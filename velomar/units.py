"""Units of a stream: its residual scale and the standardization of its columns.

Huber's threshold is meant for residuals of unit scale.  With
``scale="auto"`` the residual scale is the normalized MAD of the residuals at
the Huber fit it defines, as a robust linear model re-estimates it (see
`estimate_residual_scale`), taken from the first rows of a stream, or from a
uniform sample of a whole data set when there is one (`fit(X, y)`,
``velomar fit FILE``); a number given as `scale` is used as it is.  The rows
that fix the scale also fix a standardization: every column is centred (when there is
an intercept) and divided by its spread, and the target is centred and
divided by the residual scale.  The engine works on this well-scaled problem
and the coefficients are mapped back to the units of the data.  For penalty
"none" the transformation does not move the minimizer of any update; for
penalty "l1" it makes the penalty apply to the slopes in standardized units
(column spread over residual scale), so that neither the units of a column
nor those of the target decide which coefficients are set to zero.

Interface
---------
min_rows_for_scale(q)           rows a scale estimate needs at all: max(2 q, 10)
warmup_rows(q)                  rows before an estimated scale is frozen: max(500, 20 q)
scale_sample_rows(q)            rows a scale estimate uses at most: max(50,000, 20 q)
uniform_sample(n, size)         sorted positions of a uniform sample without replacement
estimate_residual_scale(X, y, w, fit_intercept, tau=..., max_rows=None)
standardization(X, y, w, fit_intercept, scale) -> {"x_center", "x_scale", "y_center", "y_unit"}
identity_standardization(n_features)
standardisation_affine(transform, fit_intercept) -> (A, b) with beta_data = A beta_engine + b
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike

from .exceptions import ExactFitWarning

__all__ = [
    "WARMUP_ROWS",
    "WARMUP_ROWS_PER_COEFFICIENT",
    "estimate_residual_scale",
    "identity_standardization",
    "min_rows_for_scale",
    "SCALE_SAMPLE_ROWS",
    "scale_sample_rows",
    "uniform_sample",
    "standardisation_affine",
    "standardization",
    "warmup_rows",
]

# Normal consistency factor of the median absolute deviation.
_MAD_FACTOR = 1.482602218505602

#: Rows a scale estimate uses at most (drawn without replacement, with a fixed
#: seed, from more): at least this many, or 20 per coefficient.  Also the size
#: of the uniform sample that fixes the scale of a whole data set
#: (`RenewableHuberRegressor.fit`, ``velomar fit FILE``).  The normalized MAD
#: of n Gaussian residuals has a relative standard error of about
#: 1.17 / sqrt(n): 0.5 % at 50,000 rows.
SCALE_SAMPLE_ROWS = 50_000
# Iterations of the least-absolute-deviations start, the rows it uses at most, and at most the Huber steps.
_LAD_ITERATIONS = 30
_START_ROWS = 5_000
_SCALE_ITERATIONS = 200
# The Huber steps stop when the scale and every residual move by less than this share of the scale.
_SCALE_TOLERANCE = 1e-8

#: Rows with positive weight an estimated scale waits for before it is frozen:
#: at least this many, and `WARMUP_ROWS_PER_COEFFICIENT` per coefficient.
#: A scale from few rows is rough (the normalized MAD of n normal residuals
#: has a relative standard error of about 1.17 / sqrt(n): 5 % at 500 rows,
#: more under heavy tails) and, with q coefficients fitted to them, low.
WARMUP_ROWS = 500
WARMUP_ROWS_PER_COEFFICIENT = 20

_HERE = os.path.dirname(os.path.abspath(__file__))


def min_rows_for_scale(n_coefficients: int) -> int:
    """Rows with positive weight that ``scale="auto"`` needs: max(2 * n_coefficients, 10).

    Parameters
    ----------
    n_coefficients : int
        Number of fitted coefficients (features plus the intercept).

    Returns
    -------
    int
        Twice the coefficients, and at least 10: the residuals keep at
        least as many degrees of freedom as the fit uses.
    """
    return max(2 * int(n_coefficients), 10)


def scale_sample_rows(n_coefficients: int) -> int:
    """Rows a scale estimate uses at most: max(`SCALE_SAMPLE_ROWS`, 20 * n_coefficients)."""
    return max(SCALE_SAMPLE_ROWS, 20 * int(n_coefficients))


def uniform_sample(n_rows: int, size: int, seed: int = 0) -> np.ndarray:
    """Sorted positions of `size` of `n_rows` rows drawn uniformly without replacement (all when fewer)."""
    if n_rows <= size:
        return np.arange(n_rows)
    return np.sort(np.random.default_rng(seed).choice(n_rows, size=size, replace=False))


def warmup_rows(n_coefficients: int) -> int:
    """Rows with positive weight after which an estimated residual scale is frozen.

    Parameters
    ----------
    n_coefficients : int
        Number of fitted coefficients (features plus the intercept).

    Returns
    -------
    int
        max(`WARMUP_ROWS`, `WARMUP_ROWS_PER_COEFFICIENT` * n_coefficients).
    """
    return max(WARMUP_ROWS, WARMUP_ROWS_PER_COEFFICIENT * int(n_coefficients))


def standardization(X, y, sample_weight, fit_intercept: bool, scale: float) -> dict:
    """Centres and spreads of the columns, centre of the target, and the target's unit.

    Weighted by the sample weights; with an intercept the columns are
    centred at their mean and divided by their standard deviation and the
    target centred at its median; without one nothing is centred and the
    columns are divided by their root mean square.  A column without spread
    in these rows is divided by its magnitude, or not at all.
    """
    w = np.ones(X.shape[0]) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
    keep = w > 0
    X, y, w = X[keep], y[keep], w[keep]
    total = float(np.sum(w))
    with np.errstate(over="ignore", invalid="ignore"):  # a spread beyond float64 is replaced below
        if fit_intercept:
            center = (w @ X) / total
            spread = np.sqrt((w @ (X - center) ** 2) / total)
            y_center = _weighted_median(y, w)
        else:
            center = np.zeros(X.shape[1])
            spread = np.sqrt((w @ X**2) / total)
            y_center = 0.0
    center = np.where(np.isfinite(center), center, 0.0)
    magnitude = np.abs(center)
    spread = np.where(spread > 0, spread, np.where(magnitude > 0, magnitude, 1.0))
    spread = np.where(np.isfinite(spread), spread, 1.0)
    return {"x_center": center, "x_scale": spread, "y_center": float(y_center), "y_unit": float(scale)}


def identity_standardization(n_features: int) -> dict:
    """The transformation that leaves the data as it is (checkpoints of the first format).

    Parameters
    ----------
    n_features : int
        Number of feature columns.

    Returns
    -------
    dict
        "x_center" (zeros), "x_scale" (ones), "y_center" (0.0) and
        "y_unit" (1.0): the engine then works in the units of the data.
    """
    return {"x_center": np.zeros(n_features), "x_scale": np.ones(n_features), "y_center": 0.0, "y_unit": 1.0}


def estimate_residual_scale(X: ArrayLike, y: ArrayLike, sample_weight: Optional[ArrayLike] = None,
                            fit_intercept: bool = True, *, tau: float = 1.345,
                            max_rows: Optional[int] = None) -> float:
    """Robust residual scale of some rows: the normalized MAD at their own Huber fit.

    The scale is the fixed point of a Huber fit and its residuals' scale:
    Huber's fit with threshold ``tau * s`` has residuals whose median
    absolute value, divided by 0.6745 (the normal quartile), is ``s`` again.
    This is what a robust linear model with Huber's norm and the MAD scale
    re-estimated at every reweighting step converges to (the residuals'
    median absolute value about zero, no degrees-of-freedom factor), so
    `scale_` can be compared with such a fit of the same rows.  The
    alternation starts from least absolute deviations (by iteratively
    reweighted least squares), which resists up to half of the targets being
    gross errors; the start's scale skips the residuals it makes zero.
    Weights act as row multiplicities.  Rows beyond `max_rows` (default
    max(`SCALE_SAMPLE_ROWS`, 20 per coefficient)) are subsampled with a
    fixed seed, which bounds the cost.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        Features.
    y : array-like of shape (n_samples,)
        Targets.
    sample_weight : array-like of shape (n_samples,), default=None
        Non-negative weights.
    fit_intercept : bool, default=True
        Whether the model has an intercept.
    tau : float, default=1.345
        Huber threshold of the reweighting steps, in scales.
    max_rows : int, optional
        Rows the estimate uses at most.

    Returns
    -------
    float
        The residual scale, positive and finite.

    Raises
    ------
    ValueError
        Fewer rows with positive weight than `min_rows_for_scale`, or a
        degenerate scale (at least half of the rows fitted exactly, or a
        constant target).
    """
    X = np.asarray(X)
    y = np.asarray(y)
    if sample_weight is None:
        rows = np.arange(len(y))
    else:
        sample_weight = np.asarray(sample_weight, dtype=np.float64)
        rows = np.flatnonzero(sample_weight > 0)
    n = len(rows)
    q = X.shape[1] + (1 if fit_intercept else 0)
    needed = min_rows_for_scale(q)
    if n < needed:
        raise ValueError(f"{n} sample(s) with positive weight are too few to estimate the residual scale of a "
                         f"model with {q} coefficients: scale='auto' needs at least {needed}; pass more rows, or "
                         "give scale= a positive number (the size of a typical residual)")
    limit = scale_sample_rows(q) if max_rows is None else max(int(max_rows), needed)
    if n > limit:
        rows = rows[uniform_sample(n, limit)]
        n = limit
    X = np.asarray(X[rows], dtype=np.float64)
    y = np.asarray(y[rows], dtype=np.float64)
    w = np.ones(n) if sample_weight is None else sample_weight[rows]
    D = np.hstack([X, np.ones((n, 1))]) if fit_intercept else X
    # Column scaling keeps the least-squares steps well conditioned.
    norms = np.sqrt(np.sum(D**2, axis=0))
    D = D / np.where(norms > 0, norms, 1.0)

    spread = _target_spread(y, w)
    reference = max(spread, _weighted_median(np.abs(y), w))

    def degenerate(why):
        return ValueError(f"the residual scale of these {n} rows is zero ({why}); give scale= a positive "
                          "number (the size of a typical residual)")

    if not reference > 0:
        raise degenerate("the target is constant")

    def weighted_fit(weights):
        weighted = D * weights[:, None]
        return np.linalg.lstsq(weighted.T @ D, weighted.T @ y, rcond=None)[0]

    # Least absolute deviations: weights 1 / |r|, floored far below any residual of interest.  Only a
    # start: on many rows it is taken from a subsample.
    floor = 1e-9 * reference
    start = uniform_sample(n, _START_ROWS)
    D_start, y_start, w_start = D[start], y[start], w[start]

    def start_fit(weights):
        weighted = D_start * weights[:, None]
        return np.linalg.lstsq(weighted.T @ D_start, weighted.T @ y_start, rcond=None)[0]

    beta = start_fit(w_start)
    for _ in range(_LAD_ITERATIONS):
        beta = start_fit(w_start / np.maximum(np.abs(y_start - D_start @ beta), floor))
    residual = y - D @ beta
    if np.max(np.abs(residual)) <= 1e-9 * reference:
        # Every row lies on one hyperplane: any scale gives this same fit, and
        # none is visible.  The spread of the target is a safe upper bound.
        if not spread > 0:
            raise degenerate("the target is constant")
        warnings.warn(ExactFitWarning(
            f"these {n} rows are fitted exactly, so they show no residual scale; scale_ is set to the "
            f"spread of the target ({spread:.6g}); give scale= a positive number if later rows are noisy"),
            skip_file_prefixes=(_HERE,))
        return float(spread)
    # The q residuals the fit interpolates are (near) zero: take the median of the others.
    level = min(0.5 + 0.5 * q / n, 0.99)
    scale = _MAD_FACTOR * _weighted_quantile(np.abs(residual), w, level)
    if not scale > 1e-9 * reference:
        raise degenerate("at least half of the rows are fitted exactly")

    # Huber steps, each followed by the scale of its residuals, until neither moves.
    for _ in range(_SCALE_ITERATIONS):
        threshold = tau * scale
        beta = weighted_fit(w * np.minimum(1.0, threshold / np.maximum(np.abs(residual), floor)))
        moved = y - D @ beta
        change = np.max(np.abs(moved - residual))
        residual = moved
        previous, scale = scale, _MAD_FACTOR * _weighted_median(np.abs(residual), w)
        if not scale > 1e-9 * reference:
            raise degenerate("at least half of the rows are fitted exactly")
        if abs(scale - previous) <= _SCALE_TOLERANCE * scale and change <= _SCALE_TOLERANCE * scale:
            break

    if not math.isfinite(scale):
        raise degenerate("the residuals are not finite")
    return float(scale)


def _target_spread(y, w) -> float:
    """Normalized median absolute deviation of y; its mean absolute deviation when most values are equal."""
    deviation = np.abs(y - _weighted_median(y, w))
    spread = _MAD_FACTOR * _weighted_median(deviation, w)
    if spread > 0:
        return spread
    return math.sqrt(math.pi / 2) * float(w @ deviation) / float(np.sum(w))


def _weighted_quantile(values, weights, level: float) -> float:
    """Quantile with weights as multiplicities (the midpoint where the level falls between two values)."""
    order = np.argsort(values, kind="stable")
    values = values[order]
    cumulative = np.cumsum(weights[order])
    target = level * cumulative[-1]
    lower = values[min(np.searchsorted(cumulative, target, side="left"), len(values) - 1)]
    upper = values[min(np.searchsorted(cumulative, target, side="right"), len(values) - 1)]
    return float(0.5 * (lower + upper))


def _weighted_median(values, weights) -> float:
    """Median with weights as multiplicities (the mean of the two middle values for an even total)."""
    if np.all(weights == 1.0):
        return float(np.median(values))
    return _weighted_quantile(values, weights, 0.5)


def standardisation_affine(transform: dict, fit_intercept: bool):
    """(A, b) with beta_data = A beta_engine + b for a stream standardized by `transform`.

    beta holds the slopes and, with an intercept, the intercept last.
    Slopes: y_unit * beta_e_j / x_scale_j; intercept: y_center + y_unit *
    (beta_e_int - sum_j x_center_j beta_e_j / x_scale_j).
    """
    spread = np.asarray(transform["x_scale"], dtype=np.float64)
    unit = float(transform["y_unit"])
    f = spread.shape[0]
    p = f + (1 if fit_intercept else 0)
    A = np.zeros((p, p))
    A[np.arange(f), np.arange(f)] = unit / spread
    b = np.zeros(p)
    if fit_intercept:
        A[f, :f] = -unit * np.asarray(transform["x_center"], dtype=np.float64) / spread
        A[f, f] = unit
        b[f] = float(transform["y_center"])
    return A, b
