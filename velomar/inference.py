"""Standard errors, confidence intervals and summary tables for the renewable Huber estimate.

The renewable state already holds the "bread" of an M-estimator covariance:
the cumulative information matrix

    J = sum over batches of X_b' diag(w kappa_b(r_b)) X_b,

each batch's smoothed Huber curvature kappa evaluated at that batch's final
estimate, with the sample weights and without any division by W (the engine
keeps it unscaled).  What a covariance needs on top of J are sums of the Huber
score psi_c(r) = clamp(r, -c, c) over the same rows, taken the same way: once
per batch, at the batch's final estimate.  `ScoreAccumulator` collects them;
`covariance` combines them with J.

Interface
---------
ScoreAccumulator(n_parameters, *, meat=False)
    Per-batch sums at the batch's final estimate, c = tau * scale being the
    threshold the engine used:
      rows          rows with a positive weight
      weight        sum w
      psi_sq        sum w psi_c(r)^2
      psi_deriv     sum w psi_c'(r)          (psi_c' = 1 for |r| <= c, else 0)
      meat          K = sum w^2 psi_c(r)^2 x x'   (p x p, only with meat=True)
      fitted_parameters
                    degrees of freedom the batches' own fits used (p for one batch;
                    see `velomar.stream` for how a stream counts them)
    .add_batch(X, y, coefficients, threshold, sample_weight=None, fitted_parameters=None) -> self
        X has n_parameters columns (the expanded design, intercept column
        included) or n_parameters - 1 raw columns, the intercept then being
        the last coefficient (the engine's own convention).  Any backend's
        coefficients; arrays of the engine dtype are read as they are.
    .add_sums(rows, weight, psi_sq, psi_deriv, meat=None, fitted_parameters=None) -> self
        One batch's sums as an engine returns them with its update
        (`scores=` of the engines' `update`); what a stream uses.
    .merge(other) / a + b -> new accumulator (sums add; meat is kept only when
        both carry it); a += b works in place.
    .discounted(factor) -> the sums with the earlier batches down-weighted
        (forgetting: weights and scalar sums by factor, K by factor^2).
    .rescaled(ratio, M) -> the sums for parameters beta = M beta' and residuals
        ratio times larger (a stream re-expressed in other units).
    .to_dict() -> {key: ndarray} with "version"; ScoreAccumulator.from_dict(d)
        (version 1, without fitted_parameters, counts p).
        Pickling goes through the same dict.
    .has_meat, .n_parameters and the sums above as read-only attributes.

covariance(information, scores, kind="model", *, information_weight=None, information_squared=None) -> (p, p)
model_covariance(information, ratio, information_squared=None) -> (p, p)
    ratio J^-1, or ratio J^-1 S J^-1 under forgetting: the model-based form
    for a ratio the caller has (the drift test's, of one batch).
    "model":    k * n/(n - p) * (psi_sq / psi_deriv) * J^-1
    "sandwich": n/(n - p) * J^-1 K J^-1
    in the parameter units of J (the engine's).  `information_weight` is the
    engine's cumulative weight W; given, the sums must cover all of it.
transform_covariance(cov, A) -> A cov A'
    For beta_user = A beta_engine + b (standardised columns mapped back).
standardisation_map(column_scale, column_center=None, target_scale=1.0, *, fit_intercept=True) -> A
    The A of an engine fitted to x_e = (x - center) / scale, y_e = (y - b) / target_scale.
standard_errors(cov), z_values(params, cov), p_values(params, cov),
conf_int(params, cov, alpha=0.05) -> (p, 2)
parameter_names(n_features, fit_intercept, feature_names=None)
summary_rows(params, cov, names, alpha=0.05) -> list of dicts (CSV rows, SUMMARY_COLUMNS)
summary_table(params, cov, names, alpha=0.05, *, title=None, info=(), notes=()) -> str
Summary(params, cov, names, alpha=0.05, *, title=None, info=(), notes=())
    What `RenewableHuberRegressor.summary()` returns: prints as the table
    (with the notes below it), .rows (summary_rows), .notes,
    .to_csv(path_or_file).
check_inference_penalty(penalty) -> raises InferenceError for "l1"

Finite-sample correction
------------------------
Both types multiply by n/(n - d), n the rows with positive weight and d the
degrees of freedom the fits used: p for one batch fitted at once, the
correction for p coefficients fitted to the residuals the scores are
computed from (HC1 for the sandwich; the 1/(n - p) in Huber's estimates for
the model-based type).  A stream takes each batch's sums at that batch's
own estimate, so it counts the leverage of every batch's fit
(`fitted_parameters`, at least p).  The model-based
type also carries Huber's small-sample factor

    k = 1 + (p/n) * var(psi') / mean(psi')^2 = 1 + (p/n) (1 - m) / m,
    m = sum w psi' / sum w,

the factor of the second of Huber's three covariance estimates (Robust
Statistics, 1981, sect. 7.6), whose form, [sum psi^2/(n - p)] /
[sum psi'/n] * (X' diag(psi') X)^-1, is J^-1 times a score ratio (J holds
the engine's smoothed curvature instead of psi', a trapezoid whose half-width
shrinks as 1/sqrt(W), so the two agree ever more closely).  k accounts for the
estimation error of the curvature itself, which is large when few rows fall
inside the threshold.  Both factors are applied to the cumulative counts and
tend to 1 as the stream grows (together about 1 + 4e-4 at 20,000 rows and 6
parameters); they matter only while few rows have been absorbed.  The
reference distribution is the standard normal, as for other M-estimators.

Weights: J and the model-based ratio read a weight as a row multiplicity
(weight 2 counts like a duplicated row, as in the scale estimate), so the
model-based type is the one for frequency weights.  The sandwich's K uses w^2:
the weights are fixed constants of the estimating equation sum w psi x = 0,
the convention of weighted least squares' heteroscedasticity-robust
covariances, and the result does not change when all weights are rescaled.
With unit weights the two conventions coincide.
"""

from __future__ import annotations

import math
from typing import Optional, Sequence

import numpy as np
import scipy.linalg
from scipy.special import ndtr, ndtri

__all__ = [
    "ACCUMULATOR_VERSION",
    "COVARIANCE_TYPES",
    "SUMMARY_COLUMNS",
    "InferenceError",
    "Summary",
    "ScoreAccumulator",
    "check_inference_penalty",
    "conf_int",
    "covariance",
    "model_covariance",
    "p_values",
    "parameter_names",
    "standard_errors",
    "standardisation_map",
    "summary_rows",
    "summary_table",
    "transform_covariance",
    "z_values",
]

ACCUMULATOR_VERSION = 2
_READABLE_ACCUMULATOR_VERSIONS = (1, 2)
COVARIANCE_TYPES = ("model", "sandwich")
INTERCEPT_NAME = "(intercept)"
# Keys of a summary row, also the CSV header.
SUMMARY_COLUMNS = ("term", "coef", "std_err", "z", "p_value", "ci_lower", "ci_upper")


class InferenceError(ValueError, AttributeError):
    """Standard errors or intervals were asked for where they are not valid or not available.

    Like scikit-learn's NotFittedError it is also an AttributeError, so that
    ``hasattr(model, "bse_")`` is False where standard errors are refused.
    """


def check_inference_penalty(penalty: str) -> None:
    """Refuse inference after L1 selection."""
    if penalty == "l1":
        raise InferenceError(
            "standard errors, p-values and confidence intervals are not available with penalty='l1': "
            "the lasso chooses which coefficients are nonzero from the same data, and intervals "
            "computed after that selection do not have their nominal coverage (post-selection "
            "inference); fit with penalty='none' for inference"
        )


# ---------------------------------------------------------------------------
# Per-batch score sums


class ScoreAccumulator:
    """Huber score sums of a stream, each batch's taken at its final estimate.

    Everything is held in float64 whatever the engine dtype.  Accumulators of
    separate streams (or separate parts of one) combine by addition.
    """

    __slots__ = ("_p", "_rows", "_weight", "_psi_sq", "_psi_deriv", "_meat", "_fitted")

    def __init__(self, n_parameters: int, *, meat: bool = False):
        n_parameters = int(n_parameters)
        if n_parameters < 1:
            raise ValueError("n_parameters must be positive")
        self._p = n_parameters
        self._rows = 0
        self._weight = 0.0
        self._psi_sq = 0.0
        self._psi_deriv = 0.0
        self._meat = np.zeros((n_parameters, n_parameters)) if meat else None
        self._fitted = 0.0

    # -- read-only view -------------------------------------------------------

    @property
    def n_parameters(self) -> int:
        return self._p

    @property
    def has_meat(self) -> bool:
        """True when K is accumulated (the sandwich type is available)."""
        return self._meat is not None

    @property
    def rows(self) -> int:
        return self._rows

    @property
    def weight(self) -> float:
        return self._weight

    @property
    def psi_sq(self) -> float:
        return self._psi_sq

    @property
    def psi_deriv(self) -> float:
        return self._psi_deriv

    @property
    def fitted_parameters(self) -> float:
        """Degrees of freedom the fits behind the sums used (0 before any batch)."""
        return self._fitted

    @property
    def meat(self) -> Optional[np.ndarray]:
        return None if self._meat is None else self._meat.copy()

    def __repr__(self):
        return (f"ScoreAccumulator(n_parameters={self._p}, meat={self.has_meat}, rows={self._rows}, "
                f"weight={self._weight!r})")

    # -- accumulation ---------------------------------------------------------------

    def add_batch(self, X, y, coefficients, threshold, sample_weight=None,
                  fitted_parameters=None) -> "ScoreAccumulator":
        """Add one batch's sums at its final estimate `coefficients`; returns self.

        X holds n_parameters columns, or n_parameters - 1 with the intercept
        implied as the last coefficient.  `threshold` is the engine's c.
        `fitted_parameters` is the leverage of the batch's fit (None: p, a
        batch fitted on its own).  Nothing is stored until every check has
        passed.
        """
        p = self._p
        X = np.asarray(X)
        if X.ndim != 2 or X.dtype.kind not in "biuf":
            raise ValueError("X must be a 2-D array of numbers")
        if X.dtype.kind != "f":
            X = X.astype(np.float64)
        n = X.shape[0]
        implicit_intercept = X.shape[1] == p - 1
        if X.shape[1] != p and not implicit_intercept:
            raise ValueError(f"X must have {p} or {p - 1} columns, got {X.shape[1]}")
        y = np.asarray(y, dtype=np.float64).reshape(-1)
        if y.shape[0] != n:
            raise ValueError("X and y must have the same number of rows")
        beta = np.asarray(coefficients, dtype=np.float64).reshape(-1)
        if beta.shape[0] != p:
            raise ValueError(f"coefficients must have {p} entries, got {beta.shape[0]}")
        threshold = float(threshold)
        if not (math.isfinite(threshold) and threshold > 0):
            raise ValueError("threshold must be finite and positive")
        w = None
        if sample_weight is not None:
            w = np.asarray(sample_weight, dtype=np.float64).reshape(-1)
            if w.shape[0] != n:
                raise ValueError("sample_weight and X must have the same number of rows")

        # Residuals: the product in X's dtype (no upcast copy of the design),
        # everything after it in float64 and in place: |r|, then |psi| = min(|r|, c).
        slopes = beta[:p - 1] if implicit_intercept else beta
        a = (X @ slopes.astype(X.dtype, copy=False)).astype(np.float64, copy=False)
        np.subtract(y, a, out=a)
        if implicit_intercept:
            a -= beta[p - 1]
        np.abs(a, out=a)
        inside = a <= threshold
        np.minimum(a, threshold, out=a)
        if w is None:
            rows = n
            weight = float(n)
            psi_sq = float(a @ a)
            psi_deriv = float(np.count_nonzero(inside))
        else:
            rows = int(np.count_nonzero(w > 0))
            weight = float(np.sum(w))
            psi_sq = float((w * a) @ a)
            psi_deriv = float(np.sum(w, where=inside))
        values = (weight, psi_sq, psi_deriv)
        if not all(math.isfinite(v) for v in values):
            raise ValueError("score sums of this batch are not finite")

        meat = None
        if self._meat is not None:
            # K = X' diag(w^2 psi^2) X as S'S with S = diag(w |psi|) X.
            root = a if w is None else w * a
            root = root.astype(X.dtype, copy=False)
            S = X * root[:, None]
            if implicit_intercept:
                meat = np.empty((p, p))
                meat[:p - 1, :p - 1] = S.T @ S
                edge = S.T @ root
                meat[:p - 1, p - 1] = edge
                meat[p - 1, :p - 1] = edge
                meat[p - 1, p - 1] = root @ root
            else:
                meat = (S.T @ S).astype(np.float64)
        return self.add_sums(rows, weight, psi_sq, psi_deriv, meat, fitted_parameters)

    def add_sums(self, rows, weight, psi_sq, psi_deriv, meat=None,
                 fitted_parameters=None) -> "ScoreAccumulator":
        """Add one batch's sums as the engine formed them at its final estimate; returns self.

        `meat` (p x p, any float dtype) is required when K is accumulated.
        Nothing is stored until every check has passed.
        """
        p = self._p
        rows = int(rows)
        values = (float(weight), float(psi_sq), float(psi_deriv))
        if rows < 0 or not all(math.isfinite(v) for v in values):
            raise ValueError("score sums of this batch are not finite")
        added = None
        if self._meat is not None:
            if meat is None:
                raise ValueError("the batch's score sums lack K")
            added = np.asarray(meat, dtype=np.float64).reshape(p, p)
            if not np.all(np.isfinite(added)):
                raise ValueError("score sums of this batch are not finite")
        self._rows += rows
        self._weight += values[0]
        self._psi_sq += values[1]
        self._psi_deriv += values[2]
        self._fitted += float(p if fitted_parameters is None else fitted_parameters)
        if added is not None:
            self._meat += added
        return self

    def rescaled(self, ratio: float, M) -> "ScoreAccumulator":
        """The sums of the same rows for parameters beta with beta_here = M beta, residuals `ratio` times larger.

        psi^2 grows by ratio^2 and each row's score by ratio^2 M', so K
        becomes ratio^4 M' K M; counts, weights and psi' stay.
        """
        ratio = float(ratio)
        out = ScoreAccumulator(self._p, meat=self.has_meat)
        out._rows, out._weight, out._psi_deriv, out._fitted = self._rows, self._weight, self._psi_deriv, self._fitted
        out._psi_sq = self._psi_sq * ratio**2
        if self._meat is not None:
            M = np.asarray(M, dtype=np.float64)
            meat = ratio**4 * (M.T @ self._meat @ M)
            out._meat = 0.5 * (meat + meat.T)
        return out

    # -- combination ----------------------------------------------------------------

    def _check_compatible(self, other):
        if not isinstance(other, ScoreAccumulator):
            raise TypeError(f"can only combine with a ScoreAccumulator, not {type(other).__name__}")
        if other._p != self._p:
            raise ValueError(f"accumulators have {self._p} and {other._p} parameters")

    def merge(self, other: "ScoreAccumulator") -> "ScoreAccumulator":
        """A new accumulator holding both sums; K only when both carry it."""
        self._check_compatible(other)
        out = ScoreAccumulator(self._p, meat=self.has_meat and other.has_meat)
        out._rows = self._rows + other._rows
        out._weight = self._weight + other._weight
        out._psi_sq = self._psi_sq + other._psi_sq
        out._psi_deriv = self._psi_deriv + other._psi_deriv
        out._fitted = self._fitted + other._fitted
        if out._meat is not None:
            out._meat = self._meat + other._meat
        return out

    def discounted(self, factor: float) -> "ScoreAccumulator":
        """The sums with every earlier batch down-weighted by `factor` (forgetting).

        A batch weighted by lambda in the estimating equation contributes
        lambda to the weights and to the scalar sums and lambda^2 to K; the
        degrees of freedom shrink with the weights.  The row count stays
        (the finite-sample factors use all rows; they are about 1 at any
        memory long enough to fit).
        """
        factor = float(factor)
        out = ScoreAccumulator(self._p, meat=self.has_meat)
        out._rows = self._rows
        out._weight = factor * self._weight
        out._psi_sq = factor * self._psi_sq
        out._psi_deriv = factor * self._psi_deriv
        out._fitted = factor * self._fitted
        if out._meat is not None:
            out._meat = (factor * factor) * self._meat
        return out

    def __add__(self, other):
        if not isinstance(other, ScoreAccumulator):
            return NotImplemented
        return self.merge(other)

    def __iadd__(self, other):
        if not isinstance(other, ScoreAccumulator):
            return NotImplemented
        merged = self.merge(other)
        for name in self.__slots__:
            setattr(self, name, getattr(merged, name))
        return self

    def __eq__(self, other):
        if not isinstance(other, ScoreAccumulator):
            return NotImplemented
        same = (self._p, self._rows, self._weight, self._psi_sq, self._psi_deriv, self._fitted, self.has_meat) == (
            other._p, other._rows, other._weight, other._psi_sq, other._psi_deriv, other._fitted, other.has_meat)
        return same and (self._meat is None or np.array_equal(self._meat, other._meat))

    __hash__ = None

    # -- serialisation ----------------------------------------------------------------

    def to_dict(self) -> dict:
        """The sums as NumPy arrays (a 0 x 0 "meat" when K is not tracked)."""
        p = self._p
        return {
            "version": np.array(ACCUMULATOR_VERSION, dtype=np.int64),
            "n_parameters": np.array(p, dtype=np.int64),
            "rows": np.array(self._rows, dtype=np.int64),
            "weight": np.array(self._weight, dtype=np.float64),
            "psi_sq": np.array(self._psi_sq, dtype=np.float64),
            "psi_deriv": np.array(self._psi_deriv, dtype=np.float64),
            "fitted_parameters": np.array(self._fitted, dtype=np.float64),
            "meat": np.zeros((0, 0)) if self._meat is None else self._meat.copy(),
        }

    @classmethod
    def from_dict(cls, data) -> "ScoreAccumulator":
        """Rebuild from `to_dict` output (or a mapping such as an open .npz file)."""
        try:
            version = int(np.asarray(data["version"]))
        except KeyError:
            raise ValueError("score sums carry no version") from None
        if version not in _READABLE_ACCUMULATOR_VERSIONS:
            raise ValueError(f"score sums have version {version}; this velomar reads versions "
                             f"{', '.join(map(str, _READABLE_ACCUMULATOR_VERSIONS))}")
        try:
            p = int(np.asarray(data["n_parameters"]))
            rows = int(np.asarray(data["rows"]))
            scalars = [float(np.asarray(data[key])) for key in ("weight", "psi_sq", "psi_deriv")]
            # Sums written before the fits' leverage was counted: p, as they were then corrected.
            fitted = float(np.asarray(data["fitted_parameters"])) if version >= 2 else float(p)
            meat = np.asarray(data["meat"], dtype=np.float64)
        except KeyError as error:
            raise ValueError(f"score sums lack {error.args[0]!r}") from None
        except (TypeError, ValueError):
            raise ValueError("score sums must be scalars and a square matrix") from None
        out = cls(p, meat=meat.size > 0)
        if rows < 0 or not all(math.isfinite(v) and v >= 0 for v in scalars + [fitted]):
            raise ValueError("score sums must be finite and non-negative")
        if meat.size and (meat.shape != (p, p) or not np.all(np.isfinite(meat))):
            raise ValueError(f"score sums' meat must be a finite {p} x {p} matrix")
        out._rows = rows
        out._weight, out._psi_sq, out._psi_deriv = scalars
        out._fitted = fitted
        if meat.size:
            out._meat = np.array(meat, dtype=np.float64, order="C")
        return out

    def __getstate__(self):
        return self.to_dict()

    def __setstate__(self, state):
        restored = ScoreAccumulator.from_dict(state)
        for name in self.__slots__:
            setattr(self, name, getattr(restored, name))


# ---------------------------------------------------------------------------
# Covariance


# Relative size of a Cholesky pivot of the information matrix below which the matrix counts as singular.
_SINGULAR_PIVOT = 1e-12


def _information_factor(information, p, loss: str = "huber"):
    J = np.asarray(information, dtype=np.float64)
    if J.shape != (p, p):
        raise ValueError(f"information must be a {p} x {p} matrix, got shape {J.shape}")
    if not np.all(np.isfinite(J)):
        raise InferenceError("the information matrix is not finite; the covariance is not available")
    J = 0.5 * (J + J.T)
    try:
        factor = scipy.linalg.cho_factor(J, lower=True, check_finite=False)
        # A Cholesky pivot is at least J's smallest eigenvalue: one at rounding level beside the largest
        # diagonal entry is a null direction that rounding happened to leave positive.
        if np.min(np.diag(factor[0]) ** 2) <= _SINGULAR_PIVOT * np.max(np.diag(J)):
            raise np.linalg.LinAlgError("numerically singular")
        return factor
    except np.linalg.LinAlgError:
        # The quantile loss's curvature never vanishes, so there only the columns can be at fault.
        causes = ("collinear features, a constant column beside the intercept, or too few rows inside the "
                  "Huber threshold" if loss == "huber" else
                  "collinear features, or a constant column beside the intercept such as a level not yet seen")
        error = InferenceError(
            f"the information matrix is not positive definite ({causes}), so the covariance is not available"
        )
        error.terms = collinear_terms(J)
        raise error from None


def collinear_terms(information) -> list:
    """Indices of the parameters that take part in the information matrix's (near) null direction.

    The eigenvector of the smallest eigenvalue of a singular J combines the
    columns that are collinear (a constant column with the intercept, a
    column that is the sum of others); its entries of at least a tenth of
    the largest mark them.  An empty list when J has no clear null direction.
    """
    J = np.asarray(information, dtype=np.float64)
    if J.ndim != 2 or J.shape[0] != J.shape[1] or not J.size or not np.all(np.isfinite(J)):
        return []
    values, vectors = np.linalg.eigh(0.5 * (J + J.T))
    if values[-1] <= 0 or values[0] > 1e-8 * values[-1]:
        return []
    weights = np.abs(vectors[:, 0])
    return [int(index) for index in np.flatnonzero(weights >= 0.1 * weights.max())]


def covariance(information, scores: ScoreAccumulator, kind: str = "model", *,
               information_weight: Optional[float] = None, information_squared=None,
               loss: str = "huber") -> np.ndarray:
    """The covariance of the coefficients, in the parameter units of `information`.

    `information` is the engine's J (p x p, any float dtype, row-major as the
    state exports it), `scores` the accumulator of the same stream.  Raises
    InferenceError when the type is not available: K not tracked, no more
    rows than parameters, J singular, or (with `information_weight`, the
    engine's W) sums that cover only part of the rows in J.

    Under forgetting J = sum lambda^(b-k) H_k and the sums are discounted
    the same way (K by lambda^(2(b-k))); `information_squared` is then
    sum lambda^(2(b-k)) H_k, and the model-based type is the discounted
    sandwich with K_k = s H_k: s J^-1 (sum lambda^(2(b-k)) H_k) J^-1.

    `loss` "quantile" (the smoothed check loss, psi' its kernel density)
    leaves out Huber's small-sample factor, whose share of rows inside a
    threshold has no counterpart there: the model-based type is then
    n/(n - p) (psi_sq / psi_deriv) J^-1, i.e. q(1 - q) / f(0)^2 (X'X)^-1
    for errors whose density f at the quantile is the same in every row.
    """
    if kind not in COVARIANCE_TYPES:
        raise ValueError(f"covariance type must be 'model' or 'sandwich', got {kind!r}")
    p = scores.n_parameters
    if kind == "sandwich" and not scores.has_meat:
        raise InferenceError("the sandwich covariance needs the score outer products, which this "
                             "stream did not accumulate (covariance='sandwich' must be set before "
                             "the first batch)")
    if information_weight is not None:
        W = float(information_weight)
        # Loose enough for weights summed in float32 by the engine, far tighter
        # than the share of one batch.
        if not math.isclose(scores.weight, W, rel_tol=1e-6, abs_tol=0.0):
            raise InferenceError(
                f"the score sums cover a weight of {scores.weight:.6g} but the information matrix "
                f"holds {W:.6g} (a stream resumed from a checkpoint written without them); the "
                "covariance is not available for this stream; fit it again to get standard errors"
            )
    n = scores.rows
    used = max(float(scores.fitted_parameters), float(p))
    if n <= used:
        raise InferenceError(f"a covariance needs more rows than parameters ({n} rows, {p} parameters)")
    if not scores.psi_deriv > 0:
        raise InferenceError("no residual lies inside the Huber threshold; the covariance is not available")
    factor = _information_factor(information, p, loss)
    dof = n / (n - used)
    if kind == "model":
        m = scores.psi_deriv / scores.weight
        ratio = scores.psi_sq / scores.psi_deriv
        if not (m > 0 and math.isfinite(ratio)):
            raise InferenceError("the share of residuals inside the Huber threshold is too small to give a "
                                 f"covariance (sum of psi' {scores.psi_deriv:.3g} over a weight of "
                                 f"{scores.weight:.3g})")
        huber_k = 1.0 + (p / n) * (1.0 - m) / m if loss == "huber" else 1.0
        cov = _inverse_sandwich(factor, p, information_squared, huber_k * dof * ratio)
    else:
        cov = _inverse_sandwich(factor, p, scores.meat, dof)  # J^-1 K J^-1
    return 0.5 * (cov + cov.T)


def model_covariance(information, ratio: float, information_squared=None) -> np.ndarray:
    """ratio J^-1, or under forgetting ratio J^-1 S J^-1 (S = sum lambda^(2(b-k)) H_k).

    Raises InferenceError when J is not finite or not positive definite.
    """
    p = np.asarray(information).shape[0]
    return _inverse_sandwich(_information_factor(information, p), p, information_squared, float(ratio))


def _inverse_sandwich(factor, p, middle, scale: float) -> np.ndarray:
    """scale J^-1 M J^-1 from the Cholesky factor of J; scale J^-1 when M is None."""
    if middle is None:
        return scipy.linalg.cho_solve(factor, np.eye(p) * scale, check_finite=False)
    half = scipy.linalg.cho_solve(factor, np.asarray(middle, dtype=np.float64), check_finite=False)
    return scipy.linalg.cho_solve(factor, half.T, check_finite=False) * scale


def transform_covariance(cov, A) -> np.ndarray:
    """A cov A' : the covariance of A beta + b when `cov` is that of beta."""
    cov = np.asarray(cov, dtype=np.float64)
    A = np.asarray(A, dtype=np.float64)
    if A.ndim != 2 or A.shape[1] != cov.shape[0]:
        raise ValueError(f"the map must have {cov.shape[0]} columns, got shape {A.shape}")
    out = A @ cov @ A.T
    return 0.5 * (out + out.T)


def standardisation_map(column_scale, column_center=None, target_scale=1.0, *, fit_intercept=True) -> np.ndarray:
    """The linear part A of beta_user = A beta_engine + b for an engine that saw
    x_e = (x - column_center) / column_scale and y_e = (y - b_y) / target_scale.

    Slopes: target_scale * beta_e_j / scale_j; intercept (last): target_scale *
    (beta_e_int - sum_j center_j beta_e_j / scale_j) + b_y.  Without an
    intercept the columns cannot have been centred.
    """
    spread = np.asarray(column_scale, dtype=np.float64).reshape(-1)
    f = spread.shape[0]
    center = np.zeros(f) if column_center is None else np.asarray(column_center, dtype=np.float64).reshape(-1)
    if center.shape[0] != f:
        raise ValueError("column_center and column_scale must have the same length")
    if not (np.all(np.isfinite(spread)) and np.all(spread > 0) and np.all(np.isfinite(center))):
        raise ValueError("column_scale must be finite and positive and column_center finite")
    if not fit_intercept and np.any(center != 0):
        raise ValueError("columns can be centred only when an intercept is fitted")
    target_scale = float(target_scale)
    if not (math.isfinite(target_scale) and target_scale > 0):
        raise ValueError("target_scale must be finite and positive")
    p = f + (1 if fit_intercept else 0)
    A = np.zeros((p, p))
    A[np.arange(f), np.arange(f)] = target_scale / spread
    if fit_intercept:
        A[f, :f] = -target_scale * center / spread
        A[f, f] = target_scale
    return A


# ---------------------------------------------------------------------------
# Results in the usual conventions (normal reference distribution)


def standard_errors(cov) -> np.ndarray:
    return np.sqrt(np.clip(np.diag(np.asarray(cov, dtype=np.float64)), 0.0, None))


def z_values(params, cov) -> np.ndarray:
    se = standard_errors(cov)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(params, dtype=np.float64) / se


def p_values(params, cov) -> np.ndarray:
    """Two-sided P(|Z| > |z|) under the standard normal."""
    return 2.0 * ndtr(-np.abs(z_values(params, cov)))


def _check_alpha(alpha):
    alpha = float(alpha)
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
    return alpha


def conf_int(params, cov, alpha: float = 0.05) -> np.ndarray:
    """(p, 2) array of the lower and upper bounds of the 1 - alpha Wald intervals."""
    alpha = _check_alpha(alpha)
    params = np.asarray(params, dtype=np.float64)
    half = ndtri(1.0 - alpha / 2.0) * standard_errors(cov)
    return np.column_stack([params - half, params + half])


def parameter_names(n_features: int, fit_intercept: bool, feature_names: Optional[Sequence[str]] = None) -> list:
    """Names in the engine's order: the features ("x0", ... without names), then the intercept."""
    names = [f"x{i}" for i in range(n_features)] if feature_names is None else [str(n) for n in feature_names]
    if len(names) != n_features:
        raise ValueError(f"expected {n_features} feature names, got {len(names)}")
    if fit_intercept:
        names.append(INTERCEPT_NAME)
    return names


def summary_rows(params, cov, names: Sequence[str], alpha: float = 0.05) -> list:
    """One dict per parameter with the keys of SUMMARY_COLUMNS (floats, the name a str)."""
    params = np.asarray(params, dtype=np.float64)
    if len(names) != params.shape[0] or np.shape(cov) != (params.shape[0],) * 2:
        raise ValueError("params, cov and names must describe the same parameters")
    se = standard_errors(cov)
    z = z_values(params, cov)
    pv = p_values(params, cov)
    ci = conf_int(params, cov, alpha)
    return [
        dict(zip(SUMMARY_COLUMNS, (str(name), float(b), float(s), float(t), float(q), float(lo), float(hi))))
        for name, b, s, t, q, (lo, hi) in zip(names, params, se, z, pv, ci)
    ]


def _column_format(values, width):
    """One format for a column of the table, so that its numbers share their decimal places.

    Four decimals, or more (up to eight) when the smallest nonzero value
    needs them for four significant digits; scientific notation for the
    whole column when even that does not fit `width` or show the values.
    """
    finite = np.abs(np.asarray([value for value in values if math.isfinite(value)], dtype=np.float64))
    nonzero = finite[finite > 0]
    if not len(nonzero):
        return lambda value: f"{value:>{width}.4f}"
    smallest = float(nonzero.min())
    decimals = 4 if smallest >= 1e-3 else 3 - math.floor(math.log10(smallest))
    if decimals <= 8 and float(nonzero.max()) < 1e6 and \
            max(len(f"{value:.{decimals}f}") for value in finite) < width:
        return lambda value: f"{value:>{width}.{decimals}f}"
    return lambda value: f"{value:>{width}.3e}"


def summary_table(params, cov, names: Sequence[str], alpha: float = 0.05, *, title: Optional[str] = None,
                  info: Sequence[tuple] = (), notes: Sequence[str] = ()) -> str:
    """The coefficient table as text: coef, std err, z, P>|z| and the interval bounds.

    `info` holds (label, value) pairs printed above the table, `notes`
    sentences printed below it.
    """
    rows = summary_rows(params, cov, names, alpha)
    low, high = f"[{alpha / 2:.3g}", f"{1 - alpha / 2:.3g}]"
    name_width = max(4, *(len(row["term"]) for row in rows))
    header = (f"{'':<{name_width}}  {'coef':>11}{'std err':>11}{'z':>10}{'P>|z|':>9}"
              f"{low:>12}{high:>12}")
    rule = "=" * len(header)
    lines = []
    if title:
        lines += [title.center(len(header)).rstrip(), rule]
    if info:
        label_width = max(len(str(label)) for label, _ in info)
        lines += [f"{str(label) + ':':<{label_width + 1}} {value}" for label, value in info]
        lines.append(rule if title is None else "-" * len(header))
    elif title is None:
        lines.append(rule)
    lines += [header, "-" * len(header)]
    coef = _column_format([row["coef"] for row in rows], 11)
    error = _column_format([row["std_err"] for row in rows], 11)
    bound = _column_format([row[key] for row in rows for key in ("ci_lower", "ci_upper")], 12)
    for row in rows:
        pv = row["p_value"]
        p_text = f"{pv:.3f}" if pv >= 0.001 or math.isnan(pv) else "<0.001"
        lines.append(f"{row['term']:<{name_width}}  {coef(row['coef'])}{error(row['std_err'])}"
                     f"{row['z']:>10.3f}{p_text:>9}{bound(row['ci_lower'])}{bound(row['ci_upper'])}")
    lines.append(rule)
    lines += [f"Note: {note}" for note in notes]
    return "\n".join(lines)



class Summary:
    """A coefficient table: prints as text, holds the rows, writes them as CSV."""

    def __init__(self, params, cov, names: Sequence[str], alpha: float = 0.05, *, title: Optional[str] = None,
                 info: Sequence[tuple] = (), notes: Sequence[str] = ()):
        self.alpha = _check_alpha(alpha)
        self.rows = summary_rows(params, cov, names, self.alpha)
        self.notes = list(notes)
        self._text = summary_table(params, cov, names, self.alpha, title=title, info=info, notes=self.notes)

    def __str__(self) -> str:
        return self._text

    __repr__ = __str__

    def to_csv(self, target) -> None:
        """Write the rows (header SUMMARY_COLUMNS, full precision) to a path or an open text file."""
        import csv

        def write(handle):
            writer = csv.DictWriter(handle, fieldnames=SUMMARY_COLUMNS, lineterminator="\n")
            writer.writeheader()
            for row in self.rows:
                writer.writerow({key: (repr(value) if isinstance(value, float) else value)
                                 for key, value in row.items()})

        if hasattr(target, "write"):
            write(target)
        else:
            from .atomic import atomic_write

            with atomic_write(target, "w") as handle:
                write(handle)
