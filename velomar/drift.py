"""Is the stream homogeneous?  A score test of each batch against the estimate before it, and a
monitor of the score process for slow change.

For batch b > 1 the stream asks whether the batch follows the model fitted to
the batches before it, once those hold at least max(500, 20 per coefficient)
rows (the warm-up target of `velomar.units`: an estimate from fewer rows is
too rough for the normal approximation the test rests on, and a tiny first
batch would raise false alarms).  Everything is in the engine's standardized
units.

The per-batch statistic
-----------------------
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
or sandwich, discounted under forgetting) and S the batch's own score
variance under homogeneity given its rows, whatever the covariance type.

S is m2 times the batch's Gram matrix sum w x x' when the errors' spread is
the same for every row (m2 the mean psi^2), and the engine gives no Gram
matrix, only H = sum_in w x x' over the rows inside the threshold and
K = sum w^2 psi^2 x x' over all rows, both at the batch's estimate.  Rows
beyond the threshold have psi^2 = c^2, so

    Gram ~ (1 - a) (H (1 - m2_in / c^2) + K / c^2) + a H / q

(m2_in the mean r^2 inside the threshold and q the share of rows inside,
both from the earlier batches' pooled sums; each part has the Gram matrix as
its mean under homogeneity).  The first part alone is too large when U is
large (big residuals raise K with the score), the second alone too small
(they leave H).  The weight a that makes the estimate uncorrelated with a
row's psi^2 is 0.31 for normal errors, 0.23 for t(3) and 0.21 for t(2);
a = 0.25 lies between.  Unequal spreads enter through the pooled ratio of
K to the Gram matrix, G = Gram_J^-1/2 K_J Gram_J^-1/2 over the earlier
batches: S = M Gram_b M' with M = Gram_J^1/2 G^1/2 Gram_J^-1/2, which is
m2 Gram_b for equal spreads and the batch's share of the pooled K when its
rows are like the earlier ones; S is kept to the span of the batch's rows.
Measured on homogeneous streams (`benchmarks/drift_study.py`, about 600
tested batches per cell): at 50 rows per batch the share of p-values below
0.05 was 4.1-5.9 % for normal, t(2), 10 % outlier and heteroscedastic
errors under either covariance type; at 200 and 2,000 rows every cell lies
within about two Monte-Carlo standard errors.  Batches with fewer than 3
rows per coefficient are declined (below).  The batch's own K alone (with
Hotelling's small-sample form) gave 0 % for a 16-level factor and 0.4 % for
normal errors at 50 rows, and the ratio form s H the model type used before
rejected 6.6-7.6 % under heteroscedastic errors.

S never vanishes: when a batch lies so far off that every residual is
beyond the threshold, H is zero but K / c^2 is the batch's Gram matrix, so
the batch is rejected with a p-value near 0 instead of going untested.
A batch whose residual spread changed does not reject for that alone: the
spread is shown separately as the scale ratio.  The statistic

    T = U' V^+ U,  df = rank(V)

is referred to chi2(df); the pseudo-inverse drops the directions the batch
carries no information on (a column constant within the batch, a category
absent from it; the record says how many).  The pooled sums start with the
stream (they are the earlier batches' K, H, psi^2 and psi' sums, discounted
as the information is under forgetting); a batch is tested once they hold
the warm-up target's rows.  With weights, H carries w and K w^2, so the
Gram estimate mixes the two: exact for equal weights, an approximation
otherwise.

A batch is tested when it has at least p + 10 rows and
`MIN_ROWS_PER_COEFFICIENT` = 3 rows per coefficient; a smaller one is
declined with that reason.  With fewer rows per coefficient S, p(p+1)/2
entries estimated from the batch's own rows, is too rough for the
chi-square reference: with a 16-level factor (p = 21) in batches of 50
rows (2.4 per coefficient) 7.1-7.9 % of the p-values fell below 0.05; at 70
rows (3.3 per coefficient) 4.6 %, at 100 rows 4.9 %.

Directions the earlier batches leave undetermined (a level not yet seen, a
column constant so far: null directions N of the information J before the
batch) make the covariance of the estimate before it singular.  The batch
is then tested in the other directions: a move of that estimate along N
changes the score by -H N t, so the statistic is U' V^+ U minimized over t
(U - H N t in place of U), with df = rank(V) less the rank of H N, and the
covariance is formed from J with its largest eigenvalue added on N (which
only changes it along N, set aside anyway).  The record's
"drift_df_note" says so.  Such a batch has no likelihood ratio (below) and
stays out of the monitor: its score is not centred in the directions N
touches.

The batch's likelihood ratio
----------------------------
The largest statistic the score test can reach in a direction held by k
rows of a batch is about k c^2 / m2 (every psi at c): about 15 for the 6
rows of a 3 % level in a batch of 200 with normal errors, p near 1e-2 on 8
degrees of freedom however large the change, since psi is bounded.  The
objective is not: a host batch also gets the robust likelihood ratio of
"the batch follows the estimate before it" against "the batch has its own
coefficients",

    D = G(beta_1) - min_beta sum_i w_i rho_c(y_i - x_i' beta),
    G(beta) = sum_i w_i rho_c(y_i - x_i' beta) + (beta - beta_0)' J (beta - beta_0) / 2,

beta_1 the updated estimate (the minimizer of G, which the update computed)
and the minimum the batch's own Huber fit (iteratively reweighted least
squares on the host, from beta_1; O(n p^2) per step, a few steps).  A row
r beyond the threshold adds c |r| - c^2 / 2 to D, so D grows with the size
of a change however few rows carry it: the +10 sd step of the 3 % level
gives 2 D of about 150-230 on 8 degrees of freedom.  Under homogeneity and
equal spreads 2 D m1 / m2 is chi2_p (the drop-in-dispersion test of
M-estimation; m1 = E psi', m2 = E psi^2); in general 2 D is about U' W U with
W = (H0 + H0 J^-1 H0)^+, H0 = m1 Gram_b, whose law is a weighted sum of
chi2_1 with weights the eigenvalues of V^1/2 W V^1/2; it is referred to a
scaled chi2 with the same mean and variance (Satterthwaite): 2 D / a on
nu degrees of freedom, a = sum l^2 / sum l, nu = (sum l)^2 / sum l^2
("drift_lr_stat", "drift_lr_df", "drift_lr_pvalue").  On homogeneous streams
its share below 0.05 was 5-8 % at 200 rows and 5-8.5 % at 50 rows.

The two tests are combined by a weighted Bonferroni rule: the batch's
p-value is

    min(p_score / (1 - w), p_ratio / w, 1),  w = LIKELIHOOD_RATIO_WEIGHT = 0.01,

whose chance to fall below any level is at most that level whatever the
two tests' dependence, and which moves the score test's p-values by 1 %
only: the calibration stays the score test's, while a change the score
cannot see past its bound rejects through the ratio (the 3 % level's step:
combined p-values of 1e-25 to 1e-42).  A device batch has no host rows, and
the engine returns the objective at beta_1 but not the batch's own minimum,
so a device batch gets the score test alone (its p-value is p_score).

The quantile loss
-----------------
With the smoothed check loss the score is psi(r) = q - Phi(-r/h), bounded
in (q - 1, q) whatever the errors, and a correctly specified conditional
quantile makes P(r < 0 | x) = q for every row, so the score's variance
given the rows is the same for every row: S = m2 sum w^2 x x', m2 the mean
psi^2 (q (1 - q) for the check loss itself, a little less once smoothed;
taken from the earlier batches' pooled sums, psi_sq / weight).  No
threshold enters and none of the Huber construction above is needed;
the batch's likelihood ratio, a Huber objective's, is not formed.  A
host batch's sum w^2 x x' is formed by the stream beside the update; for a
device batch, whose rows stay on the device, the batch's own K (an unbiased
estimate of S under homogeneity, noisier in small batches at extreme
levels) stands in for it.  The batch's spread (the median absolute residual
at its estimate) is compared with the median absolute deviation from the
q-quantile of normal errors of the stream's scale (`spread_reference`),
which is the scale itself at q = 0.5.

The warning level
-----------------
`DEFAULT_ALPHA` = 5e-5 = 0.05 / 1,000: by Bonferroni's inequality, the chance
that any of 1,000 batches of a homogeneous stream is rejected is at most
1,000 x 5e-5 = 5 % (4.9 % for independent batches).

The monitor
-----------
One batch at 5e-5 sees a large change at once but misses a small one that
persists: a slope shift that moves each batch's score by two of its standard
deviations is below the per-batch level in nearly every batch.  Beside the
test the stream therefore watches the score process: the scores U_b of the
batches since the monitor started, each at the estimate before it.  These
are uncorrelated under homogeneity (each U_b is a one-step-ahead score, as
recursive residuals are one-step-ahead errors) with variances V_b from the
test above, so over the last h batches

    M = (sum U_b)' (sum V_b)^+ (sum U_b)

is chi2(rank) at every batch.  The monitor uses this moving sum (MOSUM) of
`MONITOR_WINDOW` = 20 batches rather than the cumulative sum from the start:
a cumulative sum dilutes a change by all the history before it, so a change
after 500 batches would take far longer to show than one after 50, while the
moving sum reacts to any change within about one window, at any point of the
stream.  Until h batches have been scored the window holds those there are.

Its boundary is chi2_df's quantile at `MONITOR_WINDOW_LEVEL` = 5e-5, which
holds the chance of any false alarm over a homogeneous stream of
`MONITOR_LENGTH` = 1,000 scored batches at `MONITOR_LEVEL` = 5 % (the chance
grows in proportion for longer streams).  The level comes from a
simulation of the monitor on independent standard normal scores with known
variance (4,000 streams of 1,000 batches for df <= 16, 2,000 for df 24 to
64, `benchmarks/drift_study.py --only monitor-boundary`): the per-window
level that gives a 5 % chance of any crossing lies between 9.5e-5 and
1.2e-4 for every df from 1 to 64, and 5e-5 gives about 3 %.  The margin is
for the stream's own scores, whose variances are estimated: on homogeneous
streams of the stream itself (p = 6, 200-row batches, `--only
false-alarms`) the moving sum exceeded the chi-square's 0.001 quantile
about 1.2 times as often as nominal, and the boundary at 9e-5 used before
raised a false alarm in 2 of 42 streams of 1,000 batches.  After an alarm the
monitor starts again from the next batch, so a change is reported once and
a second change after it again.  (Forgetting is fixed for a stream; a new
stream, with other forgetting, starts a new monitor.)

An alarm names the coefficients that moved most: the shift the window's
scores point to, J^-1 sum U_b, in standard errors of its own (covariance
J^-1 (sum V_b) J^-1, J the information before the batch), in the units of
the data.

The scale
---------
The batch's robust spread over the stream's scale (the scale ratio) is shown
per batch.  The spread has drifted when the median ratio of the last
`SCALE_DRIFT_BATCHES` = 20 batches (at least 5) lies outside [1 / 1.25, 1.25]:
the median of 20 batches of 50 rows varies by about 5 % on a homogeneous
stream, so 25 % is a lasting change, not noise.  Then the threshold tau *
scale no longer sits where it was meant to, and the summary says so.

Interface
---------
batch_test(score, batch_information, previous_covariance, score_variance, nuisance=None) -> (stat, df, pvalue)
unidentified_directions(information_before), regularised_information(information_before, nuisance)
refit_drop(X, y, w, before, after, information_before, threshold) -> D   (host batches)
likelihood_ratio_test(drop, variance, batch_gram, curvature, information_before) -> (stat, df, pvalue)
combined_pvalue(score_pvalue, ratio_pvalue) -> the batch's p-value; test_words(record) -> str
null_score_variance(batch_information, batch_meat, pooled, threshold) -> S
quantile_score_variance(batch_meat, pooled, gram=None) -> S   (the quantile loss)
spread_reference(quantile) -> the median |r| / 0.6745 of normal errors at that quantile, in scales
batch_variance(batch_information, previous_covariance, score_variance) -> V
batch_pieces(summary, sums, batch_weight, fitted_parameters) -> dict
    residual-based pieces of one batch from what the engine returns with the
    update (score and absolute errors at the estimate before it, score ratio
    and robust spread at the new estimate).
too_few_rows(rows, n_parameters) -> str or None
monitor_step(window, score, variance) -> (window, stat, df, bound)
monitor_direction(window, information_before, affine) -> z-values per coefficient
homogeneity(records, alpha) -> dict;  homogeneity_note(result, names=None) -> str or None
UNDEFINED: the record values of a batch that was not tested.
"""

from __future__ import annotations

import math
from typing import Iterable, Optional, Sequence

import numpy as np
from scipy.special import chdtrc, chdtri

__all__ = ["DEFAULT_ALPHA", "LIKELIHOOD_RATIO_WEIGHT", "MIN_ROWS_PER_COEFFICIENT", "MONITOR_LENGTH", "MONITOR_LEVEL",
           "MONITOR_WINDOW", "MONITOR_WINDOW_LEVEL",
           "RECORD_KEYS", "SCALE_DRIFT_BATCHES", "UNDEFINED", "batch_pieces", "batch_test", "batch_variance",
           "batch_minimum", "coefficient_names", "combined_pvalue", "homogeneity", "homogeneity_note", "huber_loss",
           "likelihood_ratio_test", "monitor_bound", "monitor_direction",
           "monitor_step", "null_score_variance", "percent", "quantile_score_variance", "refit_drop",
           "regularised_information", "scale_drift", "spread_reference", "test_words", "too_few_rows",
           "unidentified_directions"]

#: drift_alpha's default: 0.05 / 1,000 (see the module docstring).
DEFAULT_ALPHA = 5e-5

#: The monitor: batches in its moving sum, the stream length and level its boundary holds, and the
#: per-window level that does so (see the module docstring).
MONITOR_WINDOW = 20
MONITOR_LENGTH = 1000
MONITOR_LEVEL = 0.05
MONITOR_WINDOW_LEVEL = 5e-5

#: Recent batches whose median scale ratio tells whether the spread has drifted, and the factor.
SCALE_DRIFT_BATCHES = 20
_SCALE_DRIFT_MIN_BATCHES = 5
_SCALE_DRIFT_FACTOR = 1.25

#: Per-batch diagnostics this module defines, and their values when undefined.
#: "drift_untested": why a batch has no test (None when it has one);
#: "drift_df_note": why its degrees of freedom are below the coefficients' count;
#: "monitor_*": the monitor's statistic, degrees of freedom, boundary, whether it crossed, and then the
#: indices of the coefficients that moved most.
UNDEFINED = {"drift_stat": None, "drift_df": None, "drift_pvalue": None, "drift_untested": None,
             "drift_df_note": None, "drift_lr_stat": None, "drift_lr_df": None, "drift_lr_pvalue": None,
             "monitor_stat": None, "monitor_df": None, "monitor_bound": None,
             "monitor_alarm": None, "monitor_direction": None, "scale_ratio": None, "prequential_mae": None}
RECORD_KEYS = tuple(UNDEFINED)

# The reason of a skipped batch (it keeps the number of the batch before it).
SKIPPED = "no rows with a positive weight"
# The weight of H / (share of rows inside the threshold) in the batch's Gram matrix estimate (see the
# module docstring).
_INSIDE_WEIGHT = 0.25
# Relative size below which an eigenvalue of V counts as zero.
_RANK_TOLERANCE = 1e-10
# Relative size below which an eigenvalue of the earlier information counts as a direction it leaves open.
_NULL_INFORMATION = 1e-10
#: Rows per coefficient a batch needs to be tested (see the module docstring).
MIN_ROWS_PER_COEFFICIENT = 3
#: The share of the batch's level given to its likelihood ratio (see the module docstring).
LIKELIHOOD_RATIO_WEIGHT = 0.01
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
    rows with positive weight, over 0.6745), "rows" (those rows, None
    without sums) and "meat" (K at the new estimate, None when the sums lack it).
    """
    ratio = rows = meat = None
    if sums is not None:
        rows = int(sums["rows"])
        psi_deriv = float(sums["psi_deriv"])
        if psi_deriv > 0 and rows > fitted_parameters:
            ratio = rows / (rows - fitted_parameters) * float(sums["psi_sq"]) / psi_deriv
        if sums.get("meat") is not None:
            meat = np.asarray(sums["meat"], dtype=np.float64)
            meat = meat.reshape(int(math.isqrt(meat.size)), -1)
    return {"score": np.asarray(summary["previous_score"], dtype=np.float64),
            "mae": float(summary["previous_abs_error"]) / batch_weight,
            "ratio": ratio,
            "spread": float(summary["final_abs_median"]) / _MAD_NORMAL,
            "rows": rows,
            "meat": meat,
            "sums": None if sums is None else {"psi_sq": float(sums["psi_sq"]),
                                               "psi_deriv": float(sums["psi_deriv"])}}


def too_few_rows(rows: int, n_parameters: int) -> Optional[str]:
    """Why a batch of `rows` rows is too small to test with `n_parameters` coefficients, or None: it needs
    p + 10 rows and MIN_ROWS_PER_COEFFICIENT per coefficient (see the module docstring)."""
    needed = max(n_parameters + 10, MIN_ROWS_PER_COEFFICIENT * n_parameters)
    if rows < needed:
        return f"fewer than {needed} rows in the batch, too few to test {n_parameters} coefficients"
    return None


def _eigen(V):
    """(values, vectors) of the symmetric part of V, keeping the positive directions; ValueError when none."""
    V = 0.5 * (V + V.T)
    if not np.all(np.isfinite(V)):
        raise ValueError("the score's variance is not finite")
    values, vectors = np.linalg.eigh(V)
    top = float(values[-1])
    if not top > 0:
        raise ValueError("the batch's score has no variance")
    keep = values > _RANK_TOLERANCE * top
    return values[keep], vectors[:, keep]


def _quadratic(U, V):
    """(U' V^+ U, rank V)."""
    values, vectors = _eigen(V)
    projected = vectors.T @ U
    return float(np.sum(projected**2 / values)), int(values.size)


def batch_variance(batch_information, previous_covariance, own_variance):
    """V = S + H C H (see the module docstring)."""
    H = np.asarray(batch_information, dtype=np.float64)
    H = 0.5 * (H + H.T)
    V = np.asarray(own_variance, dtype=np.float64) + H @ np.asarray(previous_covariance, dtype=np.float64) @ H
    return 0.5 * (V + V.T)


def _sqrt_and_inverse_sqrt(A):
    """(A^1/2, A^+1/2) of a symmetric positive semi-definite matrix."""
    values, vectors = np.linalg.eigh(0.5 * (A + A.T))
    top = max(float(values[-1]), 0.0)
    keep = values > _RANK_TOLERANCE * top if top > 0 else np.zeros(values.shape, dtype=bool)
    root = np.where(keep, np.sqrt(np.where(keep, values, 0.0)), 0.0)
    inverse = np.where(keep, 1.0 / np.where(keep, root, 1.0), 0.0)
    return (vectors * root) @ vectors.T, (vectors * inverse) @ vectors.T


def null_score_variance(batch_information, batch_meat, pooled: dict, threshold: float):
    """S: the variance of the batch's score under homogeneity, given its rows (see the module docstring).

    `batch_information` and `batch_meat` are the batch's H and K,
    `pooled` the earlier batches' summed "information", "meat", "psi_sq",
    "psi_deriv" and "weight", `threshold` the Huber threshold c.
    """
    c2 = float(threshold) ** 2
    inside = float(pooled["psi_deriv"])
    # Mean squared residual of the rows inside the threshold, from the pooled sums.
    inner = (float(pooled["psi_sq"]) - c2 * (float(pooled["weight"]) - inside)) / inside if inside > 0 else c2
    keep = 1.0 - min(max(inner, 0.0), c2) / c2

    share = inside / float(pooled["weight"]) if pooled["weight"] > 0 else 1.0
    a = _INSIDE_WEIGHT

    def gram(H, K):
        H = np.asarray(H, dtype=np.float64)
        K = np.asarray(K, dtype=np.float64)
        G = (1 - a) * (keep * H + K / c2) + (a / share if share > 0 else 0.0) * H
        return 0.5 * (G + G.T)

    batch_gram = gram(batch_information, batch_meat)
    pooled_gram = gram(pooled["information"], pooled["meat"])
    root, inverse_root = _sqrt_and_inverse_sqrt(pooled_gram)
    meat = np.asarray(pooled["meat"], dtype=np.float64)
    ratio = inverse_root @ (0.5 * (meat + meat.T)) @ inverse_root
    M = root @ _sqrt_and_inverse_sqrt(ratio)[0] @ inverse_root
    S = M @ batch_gram @ M.T
    # M turns directions a little where the pooled ratio is noisy; the batch's score lies in the span of
    # its rows, so S is kept to that span (a level absent from the batch stays absent from S).
    values, vectors = np.linalg.eigh(batch_gram)
    span = vectors[:, values > _RANK_TOLERANCE * max(float(values[-1]), 0.0)]
    P = span @ span.T
    S = P @ S @ P
    return 0.5 * (S + S.T)


def quantile_score_variance(batch_meat, pooled: dict, gram=None):
    """S for the quantile loss: m2 times the batch's sum w^2 x x' (`gram`), m2 = pooled psi_sq / weight;
    the batch's own K when its Gram matrix is not at hand (see the module docstring)."""
    if gram is None:
        S = np.asarray(batch_meat, dtype=np.float64)
    else:
        if not pooled["weight"] > 0:
            raise ValueError("no earlier weight to take the mean psi^2 from")
        S = float(pooled["psi_sq"]) / float(pooled["weight"]) * np.asarray(gram, dtype=np.float64)
    return 0.5 * (S + S.T)


def spread_reference(quantile: Optional[float]) -> float:
    """Median |e - e_q| / 0.6745 of standard normal errors e, e_q their q-quantile (1 at q = 0.5 and for
    Huber, `quantile` None): the spread a batch of a quantile fit shows when its errors have the stream's
    scale."""
    if quantile is None or quantile == 0.5:
        return 1.0
    from scipy.optimize import brentq
    from scipy.special import ndtr, ndtri

    centre = float(ndtri(quantile))
    m = brentq(lambda m: ndtr(centre + m) - ndtr(centre - m) - 0.5, 0.0, 10.0, xtol=1e-12)
    return m / _MAD_NORMAL


def batch_test(score, batch_information, previous_covariance, score_variance, nuisance=None):
    """(T, df, p-value) of the score test U' V^+ U with V = S + H C H, T referred to chi2(df) (see the
    module docstring).

    `nuisance` (p x k, optional) holds directions of the estimate before
    the batch that the earlier batches did not determine (a level not yet
    seen): the score is tested in the directions a move of the estimate
    along them cannot explain, U - H N t minimized over t, with df the rank
    of V less that of H N.  Raises ValueError when U or V is not finite or
    V has no positive direction, or nothing is left to test.
    """
    U = np.asarray(score, dtype=np.float64)
    if not np.all(np.isfinite(U)):
        raise ValueError("the batch's score is not finite")
    V = batch_variance(batch_information, previous_covariance, score_variance)
    if nuisance is None or np.asarray(nuisance).size == 0:
        stat, df = _quadratic(U, V)
    else:
        stat, df = _profiled_quadratic(U, V, np.asarray(batch_information, dtype=np.float64) @ nuisance)
    return stat, df, float(chdtrc(df, stat))


def _profiled_quadratic(U, V, B):
    """(min over t of (U - B t)' V^+ (U - B t), rank V - rank of B in V's range)."""
    values, vectors = _eigen(V)
    root = np.sqrt(values)
    u = (vectors.T @ U) / root
    b = (vectors.T @ B) / root[:, None]
    if b.size and np.any(b):
        basis, singular, _ = np.linalg.svd(b, full_matrices=False)
        basis = basis[:, singular > _RANK_TOLERANCE * max(float(singular[0]), 0.0)]
    else:
        basis = np.zeros((u.size, 0))
    left = u - basis @ (basis.T @ u)
    df = int(values.size - basis.shape[1])
    if df < 1:
        raise ValueError("no direction is left once those the earlier batches did not determine are set aside")
    return float(left @ left), df


def unidentified_directions(information_before) -> np.ndarray:
    """An orthonormal basis (p x k) of the directions the earlier batches' information J leaves
    undetermined (a level not yet seen, a column constant so far), k = 0 when J is positive definite."""
    J = np.asarray(information_before, dtype=np.float64)
    values, vectors = np.linalg.eigh(0.5 * (J + J.T))
    top = max(float(values[-1]), 0.0)
    if not top > 0:
        return vectors
    return vectors[:, values <= _NULL_INFORMATION * top]


def regularised_information(information_before, nuisance):
    """J plus its largest eigenvalue on the `nuisance` directions: positive definite, equal to J elsewhere, so
    a covariance can be formed for the directions J determines (those along `nuisance` are profiled out)."""
    J = np.asarray(information_before, dtype=np.float64)
    J = 0.5 * (J + J.T)
    top = max(float(np.max(np.linalg.eigvalsh(J))), 1.0)
    return J + top * (nuisance @ nuisance.T)


# -- the batch's robust likelihood ratio --------------------------------------------------------------------

def huber_loss(residual, threshold: float):
    """rho_c(r) = r^2 / 2 inside the threshold, c |r| - c^2 / 2 beyond (float64)."""
    a = np.abs(np.asarray(residual, dtype=np.float64))
    c = float(threshold)
    return np.where(a <= c, 0.5 * a * a, c * a - 0.5 * c * c)


def batch_minimum(X, y, w, threshold: float, start, max_iter: int = 200, tol: float = 1e-8) -> float:
    """min over beta of sum w rho_c(y - X beta) for one batch alone: iteratively reweighted least squares
    from `start` (each step lowers the sum), stopped when it changes by less than tol relative."""
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    w = np.ones(y.size) if w is None else np.asarray(w, dtype=np.float64)
    c = float(threshold)
    beta = np.asarray(start, dtype=np.float64)
    r = y - X @ beta
    value = float(np.sum(w * huber_loss(r, c)))
    for _ in range(max_iter):
        a = np.abs(r)
        weighted = X * (w * np.where(a > c, c / np.where(a > c, a, 1.0), 1.0))[:, None]
        step = np.linalg.lstsq(weighted.T @ X, weighted.T @ r, rcond=None)[0]  # p x p: the normal equations
        candidate = beta + step
        r_candidate = y - X @ candidate
        new = float(np.sum(w * huber_loss(r_candidate, c)))
        if not new <= value:  # rounding: the last step gained nothing
            break
        beta, r, improvement, value = candidate, r_candidate, value - new, new
        if improvement <= tol * (1.0 + value):
            break
    return value


def refit_drop(X, y, w, before, after, information_before, threshold: float) -> float:
    """D: the renewable objective at the updated estimate less the batch's own minimum (see the module
    docstring), in the engine's units.  X is the batch's design (intercept column included)."""
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    weight = np.ones(y.size) if w is None else np.asarray(w, dtype=np.float64)
    after = np.asarray(after, dtype=np.float64)
    delta = after - np.asarray(before, dtype=np.float64)
    J = np.asarray(information_before, dtype=np.float64)
    joint = float(np.sum(weight * huber_loss(y - X @ after, threshold))) + 0.5 * float(delta @ J @ delta)
    own = batch_minimum(X, y, w, threshold, after)
    return max(joint - own, 0.0)


def likelihood_ratio_test(drop: float, variance, batch_gram, curvature: float, information_before):
    """(statistic, df, p-value) of the batch's likelihood ratio 2 D (see the module docstring).

    `variance` is the score test's V, `batch_gram` the batch's sum w x x',
    `curvature` the earlier batches' mean psi' and `information_before`
    their information J.  Raises ValueError when nothing can be formed.
    """
    if not (math.isfinite(drop) and curvature > 0):
        raise ValueError("the likelihood ratio needs a finite drop and residuals inside the threshold")
    H0 = float(curvature) * np.asarray(batch_gram, dtype=np.float64)
    H0 = 0.5 * (H0 + H0.T)
    inverse = np.linalg.pinv(np.asarray(information_before, dtype=np.float64), hermitian=True)
    metric = np.linalg.pinv(H0 + H0 @ inverse @ H0, hermitian=True)
    root = _sqrt_and_inverse_sqrt(np.asarray(variance, dtype=np.float64))[0]
    weights = np.linalg.eigvalsh(root @ (0.5 * (metric + metric.T)) @ root)
    weights = weights[weights > _RANK_TOLERANCE * max(float(weights[-1]), 0.0)]
    if not weights.size or not weights[-1] > 0:
        raise ValueError("the likelihood ratio has no variance")
    scale = float(np.sum(weights**2) / np.sum(weights))
    df = float(np.sum(weights) ** 2 / np.sum(weights**2))
    stat = 2.0 * float(drop) / scale
    return stat, df, float(chdtrc(df, stat))


def combined_pvalue(score_pvalue: float, ratio_pvalue: Optional[float]) -> float:
    """The batch's p-value: min(p_score / (1 - w), p_ratio / w, 1) with w = LIKELIHOOD_RATIO_WEIGHT; the
    score test's own p-value when the likelihood ratio is not available."""
    if ratio_pvalue is None or not math.isfinite(ratio_pvalue):
        return float(score_pvalue)
    w = LIKELIHOOD_RATIO_WEIGHT
    return float(min(1.0, score_pvalue / (1.0 - w), ratio_pvalue / w))


def test_words(record: dict) -> str:
    """The test that decided a batch's p-value, in words: "score test 20.3 on 5 degrees of freedom" or
    "likelihood ratio 142 on 7.9 degrees of freedom"."""
    ratio = record.get("drift_lr_pvalue")
    if ratio is not None and record.get("drift_stat") is not None:
        score = float(chdtrc(record["drift_df"], record["drift_stat"]))
        if ratio / LIKELIHOOD_RATIO_WEIGHT < score / (1.0 - LIKELIHOOD_RATIO_WEIGHT):
            return f"likelihood ratio {record['drift_lr_stat']:.4g} on {record['drift_lr_df']:.3g} degrees of freedom"
    return f"score test {record['drift_stat']:.4g} on {record['drift_df']} degrees of freedom"


def monitor_step(window: Sequence, score, variance):
    """Add one batch's (U, V) to the monitor's window: (window, M, df, boundary).

    `window` is the list of earlier (U, V) pairs since the monitor started
    (at most MONITOR_WINDOW - 1 are used); the returned one holds the last
    MONITOR_WINDOW pairs, this batch's included.  Raises ValueError when the
    window's variance has no positive direction.
    """
    window = list(window)[-(MONITOR_WINDOW - 1):] + [(np.asarray(score, dtype=np.float64),
                                                       np.asarray(variance, dtype=np.float64))]
    total = sum(U for U, _ in window)
    stat, df = _quadratic(total, sum(V for _, V in window))
    return window, stat, df, monitor_bound(df)


def monitor_bound(df: int) -> float:
    """The monitor's boundary for a statistic on df degrees of freedom."""
    return float(chdtri(df, MONITOR_WINDOW_LEVEL))


def monitor_direction(window: Sequence, information_before, affine) -> np.ndarray:
    """The shift the window's scores point to, per coefficient in the data's units, in its standard errors.

    `affine` maps engine coefficients to the data's (A of
    `velomar.units.standardisation_affine`).  NaN where a coefficient has
    no variance.
    """
    total = sum(U for U, _ in window)
    variance = sum(V for _, V in window)
    inverse = np.linalg.pinv(np.asarray(information_before, dtype=np.float64), hermitian=True)
    A = np.asarray(affine, dtype=np.float64)
    shift = A @ (inverse @ total)
    spread = np.diag(A @ inverse @ variance @ inverse @ A.T)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(spread > 0, shift / np.sqrt(np.where(spread > 0, spread, 1.0)), np.nan)


def homogeneity(records: Iterable[dict], alpha: float) -> dict:
    """What the batches' tests and the monitor say at level `alpha`.

    Keys: "tested" (batches with a test), "rejected" (p-value below alpha),
    "alpha", "first_rejected_batch" (None when none), "smallest_pvalue"
    (None when none was tested), "untested" ({reason: count} of the batches
    after the first without a test), "untested_batches" ({reason: [(first,
    last), ...]} the same as ranges of batch numbers), "alarms" (the batches
    where the monitor crossed its boundary, each {"batch", "stat", "bound",
    "direction"}: direction the indices of the coefficients that moved
    most), "monitor" ({"window", "length", "level"}: what the boundary
    holds) and "scale_drift" (None, or {"median", "first", "last"}: the
    median scale ratio of the last batches, and their batch numbers).
    """
    tested = rejected = 0
    first = None
    smallest = None
    untested: dict = {}
    ranges: dict = {}
    alarms = []
    ratios = []
    for record in records:
        batch = int(record["batch"])
        if record.get("scale_ratio") is not None and not record.get("skipped", False):
            ratios.append((batch, float(record["scale_ratio"])))
        if record.get("monitor_alarm"):
            alarms.append({"batch": batch, "stat": record["monitor_stat"], "bound": record["monitor_bound"],
                           "direction": list(record.get("monitor_direction") or ())})
        pvalue = record.get("drift_pvalue")
        if record.get("skipped", False) or pvalue is None or not math.isfinite(pvalue):
            reason = record.get("drift_untested")
            if record.get("skipped", False):
                reason = SKIPPED
            if batch > 1 and reason is not None:
                untested[reason] = untested.get(reason, 0) + 1
                spans = ranges.setdefault(reason, [])
                if spans and spans[-1][1] == batch - 1:
                    spans[-1] = (spans[-1][0], batch)
                else:
                    spans.append((batch, batch))
            continue
        tested += 1
        smallest = pvalue if smallest is None else min(smallest, pvalue)
        if pvalue < alpha:
            rejected += 1
            if first is None:
                first = batch
    return {"tested": tested, "rejected": rejected, "alpha": float(alpha), "first_rejected_batch": first,
            "smallest_pvalue": smallest, "untested": untested, "untested_batches": ranges, "alarms": alarms,
            "monitor": {"window": MONITOR_WINDOW, "length": MONITOR_LENGTH, "level": MONITOR_LEVEL},
            "scale_drift": scale_drift(ratios)}


def scale_drift(ratios: Sequence) -> Optional[dict]:
    """{"median", "first", "last"} when the last batches' (batch, scale ratio) pairs show a lasting change."""
    recent = list(ratios)[-SCALE_DRIFT_BATCHES:]
    if len(recent) < _SCALE_DRIFT_MIN_BATCHES:
        return None
    median = float(np.median([ratio for _, ratio in recent]))
    if 1 / _SCALE_DRIFT_FACTOR <= median <= _SCALE_DRIFT_FACTOR:
        return None
    return {"median": median, "first": recent[0][0], "last": recent[-1][0]}


def percent(alpha: float) -> str:
    """A level as a percentage: 0.01 -> "1 %", 5e-5 -> "0.005 %"."""
    return f"{100 * alpha:.3g} %"


def _span(first: int, last: int) -> str:
    return f"batch {first}" if first == last else f"batches {first}-{last}"


def coefficient_names(indices, names=None) -> str:
    """The coefficients at `indices`, by `names` when given: "x1, x3"."""
    return ", ".join(str(names[i]) if names is not None and i < len(names) else f"coefficient {i}"
                     for i in indices)


def homogeneity_note(result: dict, names: Optional[Sequence[str]] = None) -> Optional[str]:
    """None when nothing calls for a word, else sentences on what the stream's diagnostics mean.

    They say which batches reject homogeneity, where the monitor raised an
    alarm (naming the coefficients, by `names` when given), which batches
    were not tested and why, and whether the residual spread has drifted.
    """
    parts = []
    if result["rejected"]:
        parts.append(f"{result['rejected']} of {result['tested']} batches reject homogeneity at "
                     f"{percent(result['alpha'])} (the first is batch {result['first_rejected_batch']}): the "
                     "standard errors describe an average over a changing stream")
    alarms = result.get("alarms") or []
    if alarms:
        first = alarms[0]
        moved = f" (mostly {coefficient_names(first['direction'], names)})" if first["direction"] else ""
        count = "an alarm" if len(alarms) == 1 else f"{len(alarms)} alarms"
        parts.append(f"the drift monitor raised {count} of a lasting change, the first at batch "
                     f"{first['batch']}{moved}")
    for reason, spans in (result.get("untested_batches") or {}).items():
        if reason == SKIPPED:
            count = result["untested"][reason]
            parts.append(f"{count} batch{'es' if count > 1 else ''} skipped: {reason}")
            continue
        shown = ", ".join(_span(*span) for span in spans[:3]) + (", ..." if len(spans) > 3 else "")
        parts.append(f"{shown} not tested: {reason}")
    drifted = result.get("scale_drift")
    if drifted is not None:
        way = "grown" if drifted["median"] > 1 else "shrunk"
        parts.append(f"the residuals have {way}: batches {drifted['first']}-{drifted['last']} have a median "
                     f"scale ratio of {drifted['median']:.3g} (1 is the scale the threshold or bandwidth was set for), "
                     "so the threshold no longer sits where it was meant to: the errors' spread has changed, "
                     "or the model has; forgetting < 1 or a new fit follows the change")
    if not parts:
        return None
    if not result["rejected"] and result["tested"]:
        parts.insert(0, f"none of the {result['tested']} tested batches rejects homogeneity at "
                        f"{percent(result['alpha'])}")
    return "; ".join(parts)
