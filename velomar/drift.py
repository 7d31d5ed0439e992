"""Is the stream homogeneous?  A score test of each batch against the estimate before it.

For batch b > 1 the stream asks whether the batch follows the model fitted to
the batches before it, once those hold at least max(500, 20 per coefficient)
rows (the warm-up target of `velomar.units`: an estimate from fewer rows is
too rough for the normal approximation the test rests on, and a tiny first
batch would raise false alarms).  Everything is in the engine's standardized
units.

The statistic
-------------
With beta = the estimate before the batch, r = y - x'beta the batch's
residuals at it and c = tau * scale the engine's threshold, the batch's Huber
score at that estimate is

    U = sum_i w_i psi_c(r_i) x_i                          (p-vector)

If the batch follows the model, U has mean zero; its variance has two parts,
the batch's own score variance and the uncertainty of beta, which enters
through the batch's information H = J_after - J_before (the difference of the
engine's information matrices around the update, no Gram matrix of its own):

    U(beta) ~ U(beta_0) - H (beta - beta_0),
    V = S + H C H,

C being the covariance of beta (the stream's, before the batch: model-based
or sandwich, discounted under forgetting) and S the batch's score variance:

    sandwich:  S = n/(n - d) K,  K = sum w^2 psi_c(r)^2 x x' (the batch's own,
               at the batch's estimate: the sandwich already forms it)
    model:     S = s H, s = n/(n - d) sum w psi_c(r)^2 / sum w psi_c'(r), the
               batch's own ratio at the batch's estimate

(n the batch's rows with positive weight, d the degrees of freedom its fit
used).  Both parts are taken at the batch's own estimate, so a batch whose
coefficients moved does not inflate its own reference variance, and a batch
whose residual spread changed does not reject for that alone: the spread is
shown separately as the scale ratio.  The statistic

    T = U' V^+ U,  df = rank(V)

is referred to the chi-square distribution with df degrees of freedom (the
pseudo-inverse drops directions the batch carries no information on, such as
a column that is constant within the batch).  With covariance=None the
stream keeps no score sums, and C is the model-based form with the batch's
own ratio s.  Cost beyond the update: two residual passes (at the estimates
before and after), one score X'(w psi) and a median, O(n p); and O(p^3) for
C and V.

The warning level
-----------------
`DEFAULT_ALPHA` = 5e-5 = 0.05 / 1,000: by Bonferroni's inequality, the chance
that any of 1,000 batches of a homogeneous stream is rejected is at most
1,000 x 5e-5 = 5 % (4.9 % for independent batches).

Interface
---------
batch_test(score, batch_information, previous_covariance, batch_variance) -> (stat, df, pvalue)
batch_statistics(X, y, w, before, after, threshold, fitted_parameters) -> dict
    residual-based pieces of one batch (score at `before`, absolute errors,
    score ratio and robust spread at `after`).
homogeneity(records, alpha) -> dict;  homogeneity_note(result) -> str or None
UNDEFINED: the record values of a batch that was not tested.
"""

from __future__ import annotations

import math
from typing import Iterable, Optional

import numpy as np
from scipy.stats import chi2

__all__ = ["DEFAULT_ALPHA", "RECORD_KEYS", "UNDEFINED", "batch_statistics", "batch_test", "homogeneity",
           "homogeneity_note", "percent"]

#: drift_alpha's default: 0.05 / 1,000 (see the module docstring).
DEFAULT_ALPHA = 5e-5

#: Per-batch diagnostics this module defines, and their values when undefined.
UNDEFINED = {"drift_stat": None, "drift_df": None, "drift_pvalue": None, "scale_ratio": None,
             "prequential_mae": None}
RECORD_KEYS = tuple(UNDEFINED)

# Relative size below which an eigenvalue of V counts as zero.
_RANK_TOLERANCE = 1e-10
# Median absolute deviation of the standard normal.
_MAD_NORMAL = 0.6744897501960817


def batch_statistics(X, y, w, before, after, threshold: float, fitted_parameters: float) -> dict:
    """The residual-based pieces of one batch, in the engine's units (float64).

    `X` holds the raw standardized columns (the intercept, when `before` has
    one more entry, is implied as the last coefficient), `y` the target,
    `w` the weights or None.  Returns "score" (U at `before`), "mae" (the
    weighted mean |r| at `before`), "ratio" (s at `after`, None when no
    residual lies inside the threshold), "spread" (the median absolute
    residual at `after` of the rows with positive weight, over 0.6745).
    """
    before = np.asarray(before, dtype=np.float64)
    after = np.asarray(after, dtype=np.float64)
    p = before.shape[0]
    implicit = X.shape[1] == p - 1
    residual = _residuals(X, y, before, implicit)
    absolute = np.abs(residual)
    psi = np.clip(residual, -threshold, threshold)
    weighted = psi if w is None else w * psi
    score = np.empty(p)
    score[:X.shape[1]] = (weighted.astype(X.dtype, copy=False) @ X).astype(np.float64)
    if implicit:
        score[p - 1] = np.sum(weighted)
    if w is None:
        mae = float(np.mean(absolute))
    else:
        mae = float(absolute @ w / np.sum(w))

    residual = _residuals(X, y, after, implicit)
    positive = slice(None) if w is None else w > 0
    np.abs(residual, out=residual)
    spread = float(np.median(residual[positive])) / _MAD_NORMAL
    inside = residual <= threshold
    np.minimum(residual, threshold, out=residual)
    if w is None:
        n, psi_sq, psi_deriv = residual.shape[0], float(residual @ residual), float(np.count_nonzero(inside))
    else:
        n, psi_sq, psi_deriv = int(np.count_nonzero(w > 0)), float((w * residual) @ residual), \
            float(np.sum(w, where=inside))
    ratio = None
    if psi_deriv > 0 and n > fitted_parameters:
        ratio = n / (n - fitted_parameters) * psi_sq / psi_deriv
    return {"score": score, "mae": mae, "ratio": ratio, "spread": spread}


def _residuals(X, y, coefficients, implicit) -> np.ndarray:
    slopes = coefficients[:-1] if implicit else coefficients
    fitted = (X @ slopes.astype(X.dtype, copy=False)).astype(np.float64)
    if implicit:
        fitted += coefficients[-1]
    return np.subtract(y, fitted, dtype=np.float64)


def batch_test(score, batch_information, previous_covariance, batch_variance):
    """(T, df, p-value) of the score test U' V^+ U with V = S + H C H (see the module docstring).

    Raises ValueError when V has no positive direction or is not finite.
    """
    U = np.asarray(score, dtype=np.float64)
    H = np.asarray(batch_information, dtype=np.float64)
    H = 0.5 * (H + H.T)
    C = np.asarray(previous_covariance, dtype=np.float64)
    V = np.asarray(batch_variance, dtype=np.float64) + H @ C @ H
    V = 0.5 * (V + V.T)
    if not (np.all(np.isfinite(V)) and np.all(np.isfinite(U))):
        raise ValueError("the score or its variance is not finite")
    values, vectors = np.linalg.eigh(V)
    top = float(values[-1])
    if not top > 0:
        raise ValueError("the batch's score has no variance")
    keep = values > _RANK_TOLERANCE * top
    projected = vectors[:, keep].T @ U
    stat = float(np.sum(projected**2 / values[keep]))
    df = int(np.count_nonzero(keep))
    return stat, df, float(chi2.sf(stat, df))


def homogeneity(records: Iterable[dict], alpha: float) -> dict:
    """What the batches' tests say at level `alpha`.

    Keys: "tested" (batches with a test), "rejected" (p-value below alpha),
    "alpha", "first_rejected_batch" (None when none), "smallest_pvalue"
    (None when none was tested).
    """
    tested = rejected = 0
    first = None
    smallest = None
    for record in records:
        pvalue = record.get("drift_pvalue")
        if record.get("skipped", False) or pvalue is None or not math.isfinite(pvalue):
            continue
        tested += 1
        smallest = pvalue if smallest is None else min(smallest, pvalue)
        if pvalue < alpha:
            rejected += 1
            if first is None:
                first = int(record["batch"])
    return {"tested": tested, "rejected": rejected, "alpha": float(alpha), "first_rejected_batch": first,
            "smallest_pvalue": smallest}


def percent(alpha: float) -> str:
    """A level as a percentage: 0.01 -> "1 %", 5e-5 -> "0.005 %"."""
    return f"{100 * alpha:.3g} %"


def homogeneity_note(result: dict) -> Optional[str]:
    """None when no batch is rejected, else one sentence saying what that means for the inference."""
    if not result["rejected"]:
        return None
    return (f"{result['rejected']} of {result['tested']} batches reject homogeneity at {percent(result['alpha'])} "
            f"(the first is batch {result['first_rejected_batch']}): the standard errors describe an average "
            "over a changing stream")
