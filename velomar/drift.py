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
a column that is constant within the batch), through Hotelling's small-sample
form: S is estimated from the same m rows the score sums (m the batch's rows
with positive weight), so T (m - df) / (df (m - 1)) is referred to
F(df, m - df), which tends to chi2(df) / df as m grows.  Measured on
homogeneous t(3) streams: without it, batches of 100 rows at p = 20 rejected
at 5 % in 17 % of batches; with it 2.5 % (3.3 % with 500 rows, 3.9 % with 100
rows at p = 5), on the safe side where the plain chi-square is not.  With covariance=None the
stream keeps no score sums, and C is the model-based form with the batch's
own ratio s.  The engine forms the batch's pieces with the update, on the
device for the CUDA engine (its residual summary: one residual pass and one
score X'(w psi) at the estimate before, O(n p), and the median |r| at the new
estimate, for which n values cross to the host); the test itself costs
O(p^3) for C and V.

The warning level
-----------------
`DEFAULT_ALPHA` = 5e-5 = 0.05 / 1,000: by Bonferroni's inequality, the chance
that any of 1,000 batches of a homogeneous stream is rejected is at most
1,000 x 5e-5 = 5 % (4.9 % for independent batches).

Interface
---------
batch_test(score, batch_information, previous_covariance, batch_variance, rows=None) -> (stat, df, pvalue)
batch_pieces(summary, sums, batch_weight, fitted_parameters) -> dict
    residual-based pieces of one batch from what the engine returns with the
    update (score and absolute errors at the estimate before it, score ratio
    and robust spread at the new estimate).
homogeneity(records, alpha) -> dict;  homogeneity_note(result) -> str or None
UNDEFINED: the record values of a batch that was not tested.
"""

from __future__ import annotations

import math
from typing import Iterable, Optional

import numpy as np
from scipy.stats import chi2, f

__all__ = ["DEFAULT_ALPHA", "RECORD_KEYS", "UNDEFINED", "batch_pieces", "batch_test", "homogeneity",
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


def batch_pieces(summary, sums, batch_weight: float, fitted_parameters: float) -> dict:
    """The residual-based pieces of one batch, in the engine's units (float64).

    `summary` is the engine's residual summary of the update (the batch's
    score and sum w |r| at the estimate before it, the median |r| at the new
    one), `sums` its score sums at the new estimate (or None), `batch_weight`
    the batch's weight sum.  Returns "score" (U at the estimate before),
    "mae" (the weighted mean |r| there), "ratio" (s at the new estimate, None
    without sums, without a residual inside the threshold or with too few
    rows), "spread" (the median absolute residual at the new estimate of the
    rows with positive weight, over 0.6745) and "rows" (those rows, None
    without sums).
    """
    ratio = rows = None
    if sums is not None:
        rows = int(sums["rows"])
        psi_deriv = float(sums["psi_deriv"])
        if psi_deriv > 0 and rows > fitted_parameters:
            ratio = rows / (rows - fitted_parameters) * float(sums["psi_sq"]) / psi_deriv
    return {"score": np.asarray(summary["previous_score"], dtype=np.float64),
            "mae": float(summary["previous_abs_error"]) / batch_weight,
            "ratio": ratio,
            "spread": float(summary["final_abs_median"]) / _MAD_NORMAL,
            "rows": rows}


def batch_test(score, batch_information, previous_covariance, batch_variance, rows=None):
    """(T, df, p-value) of the score test U' V^+ U with V = S + H C H (see the module docstring).

    `rows`: the rows S was estimated from (Hotelling's form of the p-value);
    None refers T to chi2(df) directly.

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
    if rows is not None and rows > df + 1:
        return stat, df, float(f.sf(stat * (rows - df) / (df * (rows - 1)), df, rows - df))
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
