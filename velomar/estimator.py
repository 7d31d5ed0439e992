"""`RenewableHuberRegressor`: streaming Huber regression as a scikit-learn regressor.

The estimator validates each batch with scikit-learn's helpers, hands it to an
engine (`velomar.backends`) that keeps the renewable state (the coefficients,
the cumulative information matrix and the counters), and reads the
coefficients and the batch's diagnostics back after every batch.

Units.  Huber's threshold is meant for residuals of unit scale.  With
``scale="auto"`` the residual scale is estimated once, from the first rows of
the stream, by a robust fit that starts from least absolute deviations (see
`estimate_residual_scale`); a number given as `scale` is used as it is.  The
first rows also fix a standardization: every column is centred (when there is
an intercept) and divided by its spread, and the target is centred and
divided by the residual scale.  The engine works on this well-scaled problem,
with threshold `tau` and bandwidth factor `bandwidth_scale`, and the
coefficients are mapped back to the units of the data.  The statistics never
change during a stream, so every batch meets the same transformation, and
checkpoints store them.  For penalty "none" the transformation does not move
the minimizer of any update; for penalty "l1" it makes the penalty apply to
the slopes in standardized units (column spread over residual scale), so that
neither the units of a column nor those of the target decide which
coefficients are set to zero.
"""

from __future__ import annotations

import math
import numbers
import os
import statistics
import warnings
from numbers import Integral, Real
from typing import Any, Optional

import numpy as np
from numpy.typing import ArrayLike
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import ConvergenceWarning as _SklearnConvergenceWarning
from sklearn.exceptions import NotFittedError
from sklearn.utils import check_array
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

from . import backends
from . import inference

__all__ = [
    "RenewableHuberRegressor",
    "ConvergenceWarning",
    "NotFittedError",
    "SmallBatchWarning",
    "BackendFallbackWarning",
    "ExactFitWarning",
    "estimate_residual_scale",
    "min_rows_for_scale",
    "MAX_ITER",
    "MIN_L1_TOL",
]


class ConvergenceWarning(_SklearnConvergenceWarning):
    """A batch's iterations stopped before meeting the tolerance."""


class SmallBatchWarning(UserWarning):
    """L1 batches too small for a coefficient set to zero to come back."""


class ExactFitWarning(UserWarning):
    """The first rows lie exactly on a hyperplane and show no residual scale."""


class BackendFallbackWarning(UserWarning):
    """A restored model continues on another backend than it was fitted on."""


# Parameters that shape the engine or the units: fixed from the first batch
# until `fit` starts a new stream.
_STRUCTURAL = ("fit_intercept", "dtype", "scale", "backend", "device_id", "cuda_graphs", "fast_math",
               "covariance")

# Private attributes of a stream, forgotten when `fit` starts a new one.
_STREAM_PRIVATE = ("_engine", "_fitted_structure", "_held", "_transform", "_small_batches_warned",
                   "_scores", "_scores_gap")

# Normal consistency factor of the median absolute deviation.
_MAD_FACTOR = 1.482602218505602

#: Largest `max_iter` accepted.  An update runs uninterrupted inside the
#: engine; 10,000 iterations of a batch is far beyond any sensible fit.
MAX_ITER = 10_000

#: Smallest `tol` the proximal L1 iterations can meet, per dtype.  Their
#: acceptance test compares objectives (about 1 in the engine's standardized
#: units) with an absolute slack of 1e-12, and a step of length s changes the
#: objective by about s**2, so steps much below 1e-6 are decided by rounding
#: and a tighter tolerance is never reached (measured: every float64 update
#: converges at 1e-6, about a fifth at 1e-7, none at 1e-8).  float32 updates
#: stop moving at rounding level instead; the same floor keeps their
#: "converged" meaningful.
MIN_L1_TOL = {"float64": 1e-6, "float32": 1e-6}

# Rows drawn (without replacement, with a fixed seed) from a first batch that
# is larger, to bound the cost of the scale estimate: at least this many, or
# 20 per coefficient.
_SCALE_SAMPLE_ROWS = 5_000
# Iterations of the least-absolute-deviations start and of the Huber steps.
_LAD_ITERATIONS = 30
_SCALE_ITERATIONS = 15
# Residuals further than this many scales from their median are gross errors
# and take no part in the scale.
_SCALE_CUTOFF = 3.0
# Median of |Z| for a standard normal Z restricted to |Z| <= _SCALE_CUTOFF,
# relative to the median of |Z|: the correction for that truncation.
_NORMAL = statistics.NormalDist()
_TRUNCATION_FACTOR = _NORMAL.inv_cdf(0.75) / _NORMAL.inv_cdf(
    0.5 + 0.25 * (2.0 * _NORMAL.cdf(_SCALE_CUTOFF) - 1.0))

# Smallest standardized effect a later L1 batch may be unable to restore
# before `SmallBatchWarning` is raised (see `_small_batch_effect`).
_L1_EFFECT_WARNING = 0.1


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


class RenewableHuberRegressor(RegressorMixin, BaseEstimator):
    """Huber regression fitted on a stream of batches, one renewable update per batch.

    Parameters
    ----------
    tau : float, default=1.345
        Huber threshold in units of the residual scale (see `scale`); 1.345
        gives 95 % efficiency under normal errors.
    scale : "auto" or float, default="auto"
        Residual scale. "auto" estimates it from the first
        ``max(2 * (n_features + fit_intercept), 10)`` rows with positive weight
        (`partial_fit` holds smaller first batches until that many have
        arrived); a positive number is used as given.
    fit_intercept : bool, default=True
        Whether to fit an intercept.  The intercept is never penalized.
    penalty : {"none", "l1"}, default="none"
        "none": damped Newton iterations; "l1": proximal-gradient iterations
        on the lasso-penalized objective.  The L1 penalty applies to the
        slopes in standardized units: coefficient times the spread of its
        column in the first rows, divided by the residual scale.
    lambda_scale : float, default=1.0
        Multiplier of the L1 weight sqrt(ln(max(p, 2)) / W) * tau, where W is
        the cumulative sample weight.
    ridge : float, default=1e-8
        Added to the diagonal of the (standardized) Newton Hessian;
        stabilizes the direction without moving the solution.
    tol : float, default=1e-6
        An update has converged when ||step|| <= tol * (1 + ||coef||), in
        standardized units.  With penalty "l1" it must be at least
        `MIN_L1_TOL` (1e-6).
    max_iter : int, default=100
        Iteration limit of one update, at most 10,000.
    bandwidth_scale : float, default=1.0
        Factor of the curvature smoothing bandwidth, which shrinks as
        1 / sqrt(W).
    batch_size : int, default=10000
        Rows per batch when `fit` streams an array.
    dtype : {"float64", "float32"}, default="float64"
        Element type the engine computes in.
    backend : {"auto", "cuda", "numpy"}, default="auto"
        "auto" uses the CUDA engine when a real CUDA device is available and
        NumPy otherwise (an emulated CUDA build resolves to NumPy); the
        environment variable ``VELOMAR_BACKEND`` can set what "auto" means.
        "cuda" on an emulated build runs on the CPU emulation, with a
        warning once per process.
    device_id : int, default=0
        CUDA device ("cuda" backend only).
    cuda_graphs : bool, default=False
        Tuning flag of the CUDA engine: replay line-search rounds as graphs.
    fast_math : bool, default=False
        Tuning flag of the CUDA engine, float32 only.
    covariance : {"model", "sandwich"} or None, default="model"
        Covariance of the coefficients kept for standard errors, intervals
        and `summary` (see `velomar.inference`); like J, both are built from
        each batch's Huber scores at that batch's final estimate.  "model":
        J^-1 times the ratio of the accumulated sums of psi(r)^2 and psi'(r)
        (homoscedastic errors; Huber's small-sample factor and n / (n - p));
        one residual pass per batch.  "sandwich": J^-1 K J^-1 with
        K = sum w^2 psi(r)^2 x x' (valid under heteroscedastic errors; HC1's
        n / (n - p)); one more weighted Gram matrix per batch.  None keeps
        nothing.  Measured per batch against one update (benchmarks/README.md,
        two CPUs): "model" costs 0.5-3 % of a NumPy update and under 0.3 %
        of one on the emulated CUDA device, and an estimated 1-25 % of a
        lower-bound A100 update (54 % for 100,000 rows of 8 columns);
        "sandwich" costs 4-22 % of a NumPy update and under 4 % on the
        emulated device, but an estimated 0.2-3 A100 updates, hence the
        default.  Fixed at the first batch.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
        Coefficients in the units of the data.
    intercept_ : float
        Intercept (0.0 without `fit_intercept`).
    n_features_in_ : int
        Number of features seen by the first batch.
    feature_names_in_ : ndarray of str of shape (n_features_in_,)
        Column names, only when the first batch carried string column names.
    n_samples_seen_ : int
        Rows absorbed by the engine.
    n_batches_ : int
        Updates run by the engine (batches skipped for zero weight excluded).
    n_iter_ : int
        Iterations of the last update.
    weight_sum_ : float
        Cumulative sample weight W.
    scale_ : float
        Residual scale in use.
    backend_ : {"cuda", "numpy"}
        The engine that holds the state.
    device_ : str
        Where the state lives: the GPU model, "emulated CUDA device (CPU)"
        or "CPU (NumPy)".
    diagnostics_ : list of dict
        One entry per batch: "batch", "rows", "iterations", "converged",
        "objective", "lambda", "bandwidth", "fallback", "skipped".  A batch
        whose weights are all zero is skipped ("skipped" True, no update).
    n_samples_held_ : int
        Rows received by `partial_fit` but not yet absorbed because the
        residual scale or the standardization still needs more rows; 0 once
        the stream has started.
    target_name_ : str or None
        Name of the target column, kept by checkpoints and pickling; the
        estimator never sets it itself.
    cov_params_ : ndarray of shape (n_features + fit_intercept,) * 2
        Covariance of (coef_, intercept_), intercept last, in the units of
        the data (computed when read).
    bse_ : ndarray of shape (n_features + fit_intercept,)
        Standard errors, intercept last.
    pvalues_ : ndarray of shape (n_features + fit_intercept,)
        Two-sided p-values of the z statistics (normal reference).

    Notes
    -----
    Standard errors, `conf_int` and `summary` are valid for
    ``penalty="none"`` only: after the lasso's selection they would not have
    their nominal coverage, so they are refused for ``penalty="l1"``.
    """

    _parameter_constraints: dict = {
        "tau": [Interval(Real, 0, None, closed="neither")],
        "scale": [StrOptions({"auto"}), Interval(Real, 0, None, closed="neither")],
        "fit_intercept": ["boolean"],
        "penalty": [StrOptions({"none", "l1"})],
        "lambda_scale": [Interval(Real, 0, None, closed="left")],
        "ridge": [Interval(Real, 0, None, closed="left")],
        "tol": [Interval(Real, 0, None, closed="neither")],
        "max_iter": [Interval(Integral, 1, MAX_ITER, closed="both")],
        "bandwidth_scale": [Interval(Real, 0, None, closed="neither")],
        "batch_size": [Interval(Integral, 1, None, closed="left")],
        "dtype": [StrOptions({"float64", "float32"})],
        "backend": [StrOptions(set(backends.BACKENDS))],
        "device_id": [Interval(Integral, 0, 2**31 - 1, closed="both")],
        "cuda_graphs": ["boolean"],
        "fast_math": ["boolean"],
        "covariance": [StrOptions(set(inference.COVARIANCE_TYPES)), None],
    }

    #: Name of the target column; the command line sets it on the instance.
    target_name_: Optional[str] = None

    def __init__(self, tau: float = 1.345, *, scale: Any = "auto", fit_intercept: bool = True,
                 penalty: str = "none", lambda_scale: float = 1.0, ridge: float = 1e-8, tol: float = 1e-6,
                 max_iter: int = 100, bandwidth_scale: float = 1.0, batch_size: int = 10_000,
                 dtype: str = "float64", backend: str = "auto", device_id: int = 0,
                 cuda_graphs: bool = False, fast_math: bool = False,
                 covariance: Optional[str] = "model") -> None:
        self.tau = tau
        self.scale = scale
        self.fit_intercept = fit_intercept
        self.penalty = penalty
        self.lambda_scale = lambda_scale
        self.ridge = ridge
        self.tol = tol
        self.max_iter = max_iter
        self.bandwidth_scale = bandwidth_scale
        self.batch_size = batch_size
        self.dtype = dtype
        self.backend = backend
        self.device_id = device_id
        self.cuda_graphs = cuda_graphs
        self.fast_math = fast_math
        self.covariance = covariance

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        tags.input_tags.allow_nan = False
        tags.target_tags.required = True
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags

    def __sklearn_is_fitted__(self) -> bool:
        return getattr(self, "_engine", None) is not None

    # -- parameter validation -----------------------------------------------

    def _validate_params(self) -> None:
        """Check the parameters: scikit-learn's constraints, then what they cannot express.

        Raises
        ------
        sklearn.utils._param_validation.InvalidParameterError
            A parameter outside its constraint (a ValueError and a TypeError).
        ValueError
            A non-finite number, `fast_math` with float64, or an L1
            tolerance the iterations cannot reach.
        """
        super()._validate_params()
        for name in ("tau", "lambda_scale", "ridge", "tol", "bandwidth_scale"):
            if not math.isfinite(float(getattr(self, name))):
                raise ValueError(f"{name} must be finite, got {getattr(self, name)!r}")
        if not isinstance(self.scale, str) and not math.isfinite(float(self.scale)):
            raise ValueError(f"scale must be 'auto' or a finite positive number, got {self.scale!r}")
        if self.fast_math and self.dtype == "float64":
            raise ValueError("fast_math is supported only by float32 CUDA engines")
        floor = MIN_L1_TOL[self.dtype]
        if self.penalty == "l1" and float(self.tol) < floor:
            raise ValueError(
                f"tol={self.tol!r} is below what the L1 iterations can reach in {self.dtype}: their "
                "acceptance test compares objectives with an absolute slack of 1e-12, so shorter steps "
                f"are decided by rounding and never converge; use tol >= {floor:g}"
            )

    def _structure(self) -> dict:
        return {name: getattr(self, name) for name in _STRUCTURAL}

    def _check_structure_unchanged(self) -> None:
        for name, value in self._structure().items():
            fitted = self._fitted_structure[name]
            if not (type(value) is type(fitted) and value == fitted):
                raise ValueError(
                    f"{name} changed from {fitted!r} to {value!r} after the first batch; "
                    "call fit to start a new stream"
                )

    # -- fitting ----------------------------------------------------------------

    def _stream_started(self) -> bool:
        return hasattr(self, "_fitted_structure")

    def _stream_attributes(self) -> list:
        """Names of the attributes that belong to the current stream."""
        return [name for name in vars(self)
                if name in _STREAM_PRIVATE or (name.endswith("_") and not name.startswith("_")
                                               and name != "target_name_")]

    def _reset(self) -> None:
        """Forget the stream: every fitted attribute and the held rows."""
        for name in self._stream_attributes():
            delattr(self, name)

    def partial_fit(self, X: ArrayLike, y: ArrayLike,
                    sample_weight: Optional[ArrayLike] = None) -> "RenewableHuberRegressor":
        """Absorb one batch (X, y) into the running estimate.

        With ``scale="auto"`` or ``penalty="l1"`` the stream starts once
        ``max(2 * (n_features + fit_intercept), 10)`` rows with positive weight
        have arrived (they fix the residual scale and the standardization):
        smaller first batches are held (`n_samples_held_` counts them), the
        estimator stays unfitted meanwhile, and the held rows are absorbed
        together as the first update.  While rows are
        held the parameters may still change (``set_params(scale=...)``
        makes the next call absorb them).  A batch whose weights are all
        zero is skipped and recorded in `diagnostics_`.  A call that raises
        leaves the estimator as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The batch's features; a data frame's string column names are
            checked against those of the first batch.
        y : array-like of shape (n_samples,)
            The batch's targets.
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Non-negative weights, acting as row multiplicities.

        Returns
        -------
        self : RenewableHuberRegressor
            The estimator.

        Raises
        ------
        ValueError
            Invalid data or parameters, a structural parameter changed
            after the first batch, or a residual scale that cannot be
            estimated (the message says what to do).
        velomar.backends.BackendUnavailableError
            ``backend="cuda"`` without a usable device.
        """
        self._validate_params()
        saved = _snapshot(self)
        try:
            first = not self._stream_started()
            if self.__sklearn_is_fitted__():
                self._check_structure_unchanged()
            elif not first:  # rows held, no engine yet: the parameters may still change
                self._fitted_structure = self._structure()
            X, y, w = self._validate_batch(X, y, sample_weight, reset=first)
            if first:
                self._begin()
            records = self._feed(X, y, w)
        except BaseException:
            _restore(self, saved)
            raise
        failed = [record for record in records if not record["converged"]]
        if failed:
            warnings.warn(ConvergenceWarning(_convergence_message(failed, self.max_iter)), stacklevel=2)
        self._warn_small_l1_batches(records, stacklevel=3)
        return self

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: Optional[ArrayLike] = None) -> "RenewableHuberRegressor":
        """Start a new stream and absorb (X, y) in batches of `batch_size` rows.

        Equivalent to `partial_fit` on consecutive slices of `batch_size` rows
        of a new estimator, except that it is all or nothing: if any batch
        fails, the estimator is left exactly as it was before the call.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features.
        y : array-like of shape (n_samples,)
            Targets.
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Non-negative weights, acting as row multiplicities; at least one
            must be positive.

        Returns
        -------
        self : RenewableHuberRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            Invalid data or parameters, all weights zero, or too few rows to
            estimate the residual scale (give ``scale=`` then).
        velomar.backends.BackendUnavailableError
            ``backend="cuda"`` without a usable device.
        """
        self._validate_params()
        stream = type(self)(**self.get_params(deep=False))
        X, y, w = stream._validate_batch(X, y, sample_weight, reset=True)
        if w is not None and not np.any(w > 0):
            raise ValueError("sample_weight: all weights are zero; at least one row needs a positive weight")
        stream._begin()
        records = []
        for start in range(0, X.shape[0], self.batch_size):
            stop = start + self.batch_size
            records += stream._feed(X[start:stop], y[start:stop], None if w is None else w[start:stop])
        if not stream.__sklearn_is_fitted__():
            if isinstance(self.scale, str):
                raise ValueError(stream._too_few_rows_message())
            records += stream._absorb_held()  # a given scale: all the rows there are fix the standardization
        # Success: the new stream replaces the old one.
        self._reset()
        for name in stream._stream_attributes():
            setattr(self, name, getattr(stream, name))
        failed = [record for record in records if not record["converged"]]
        if failed:
            warnings.warn(ConvergenceWarning(_convergence_message(failed, self.max_iter, self.n_batches_)),
                          stacklevel=2)
        self._warn_small_l1_batches(records, stacklevel=3)
        return self

    def _validate_batch(self, X, y, sample_weight, *, reset):
        """X and y in float64 (validated by scikit-learn's rules) and the weights, or None."""
        X, y = validate_data(self, X, y, reset=reset, dtype=np.float64, y_numeric=True,
                             ensure_min_samples=1)
        if np.iscomplexobj(y):
            raise ValueError("Complex data not supported")
        y = np.asarray(y, dtype=np.float64)
        return X, y, _validate_weights(sample_weight, X.shape[0])

    def _begin(self) -> None:
        """Fix the structure of a new stream (before any row is absorbed)."""
        self._fitted_structure = self._structure()
        self.diagnostics_ = []
        self.n_samples_held_ = 0
        self._held = []

    def _n_coefficients(self) -> int:
        return self.n_features_in_ + (1 if self.fit_intercept else 0)

    def _feed(self, X, y, w) -> list:
        """Route one validated batch: skip it, hold it, or absorb it; the records of absorbed batches."""
        if w is not None and not np.any(w > 0):
            return [self._record_skipped(X.shape[0])]
        if self.__sklearn_is_fitted__():
            return [self._absorb(X, y, w)]
        self._held.append((X, y, w))
        held = self._held_positive_rows()
        # The first rows fix the residual scale ("auto") and the standardization,
        # which decides the L1 penalty of each coefficient: both need enough rows.
        if (isinstance(self.scale, str) or self.penalty == "l1") \
                and held < min_rows_for_scale(self._n_coefficients()):
            self.n_samples_held_ = sum(part[0].shape[0] for part in self._held)
            return []
        return self._absorb_held()

    def _absorb_held(self) -> list:
        """Start the engine on the rows held so far, absorbed as one update."""
        X, y, w = _concatenate(self._held)
        self._start_engine(X, y, w)
        self._held = []
        self.n_samples_held_ = 0
        return [self._absorb(X, y, w)]

    def _held_positive_rows(self) -> int:
        return sum(_positive_rows(part[2], part[0].shape[0]) for part in getattr(self, "_held", []))

    def _too_few_rows_message(self) -> str:
        held = self._held_positive_rows()
        q = self._n_coefficients()
        return (f"{held} sample(s) with positive weight are too few to estimate the residual scale of a model "
                f"with {q} coefficients: scale='auto' needs at least {min_rows_for_scale(q)}; pass more rows, "
                "or give scale= a positive number (the size of a typical residual)")

    def _start_engine(self, X, y, w) -> None:
        """Fix the residual scale and the standardization from the first rows and create the engine."""
        backend = backends.resolve_backend(self.backend)
        if isinstance(self.scale, str):
            scale = estimate_residual_scale(X, y, w, bool(self.fit_intercept), tau=float(self.tau))
        else:
            scale = float(self.scale)
        transform = _standardization(X, y, w, bool(self.fit_intercept), scale)
        self._install(self._new_engine(backend, self._n_coefficients()), backend, scale, transform)
        self._scores = None
        if self.covariance is not None:
            self._scores = inference.ScoreAccumulator(self._n_coefficients(),
                                                      meat=self.covariance == "sandwich")
        self._scores_gap = None

    def _new_engine(self, concrete: str, n_parameters: int):
        """An engine with the empty state on the concrete backend, with this estimator's device options."""
        return backends.create_engine(
            concrete, self.dtype, n_parameters, device_id=int(self.device_id),
            cuda_graphs=bool(self.cuda_graphs), fast_math=bool(self.fast_math and concrete == "cuda"),
        )

    def _install(self, engine, backend: str, scale: float, transform: dict) -> None:
        self._engine = engine
        self.backend_ = backend
        self.device_ = backends.device_description(backend, int(self.device_id))
        self.scale_ = float(scale)
        self._transform = transform
        self._sync_state(engine.state())

    def _absorb(self, X, y, w) -> dict:
        """Run one engine update on a validated batch and record its diagnostics.

        This is the one place where a batch meets the engine: whatever must
        be accumulated per absorbed batch belongs here.
        """
        dtype = np.dtype(self.dtype)
        X_engine, y_engine = self._to_engine(X, y)
        w_engine = None if w is None else _to_engine_array(w, dtype, "sample_weight")
        batch_weight = float(X.shape[0]) if w is None else float(np.sum(w))
        if not math.isfinite(batch_weight):
            raise ValueError("sample_weight: the batch's weights sum to infinity")
        unit = self.scale_ / self._transform["y_unit"]
        threshold = float(self.tau) * unit
        result = self._engine.update(
            X_engine, y_engine, w_engine, batch_weight, self.n_features_in_, bool(self.fit_intercept),
            threshold, float(self.bandwidth_scale) * unit,
            int(self.max_iter), float(self.tol), float(self.ridge), self.penalty, float(self.lambda_scale),
        )
        self._sync_state(result)
        self._accumulate_scores(X_engine, y_engine, w, result["coefficients"], threshold)
        record = {
            "batch": int(result["batch_count"]),
            "rows": int(X.shape[0]),
            "iterations": int(result["iterations"]),
            "converged": bool(result["converged"]),
            "objective": float(result["objective"]),
            "lambda": float(result["lambda_value"]),
            "bandwidth": float(result["bandwidth"]),
            "fallback": bool(result["used_regularized_fallback"]),
            "skipped": False,
            "weight": batch_weight,
            "cumulative_weight": self.weight_sum_,
        }
        self.n_iter_ = record["iterations"]
        self.diagnostics_.append(_public_record(record))
        return record

    def _accumulate_scores(self, X_engine, y_engine, w, coefficients, threshold: float) -> None:
        """Add the batch's Huber score sums at its final estimate, in the engine's units.

        A new accumulator replaces the old one, so a call that fails later
        restores the previous sums with the other attributes.
        """
        scores = getattr(self, "_scores", None)
        if scores is None:
            return
        batch = inference.ScoreAccumulator(scores.n_parameters, meat=scores.has_meat)
        try:
            batch.add_batch(X_engine, y_engine, coefficients, threshold, sample_weight=w)
        except ValueError as error:
            # The update itself went through: only the covariance is lost.
            self._scores = None
            self._scores_gap = {"reason": f"the score sums of batch {self.n_batches_} could not be "
                                          f"formed ({error})", "rows": self.n_samples_seen_}
            return
        self._scores = scores + batch

    def _record_skipped(self, n_rows: int) -> dict:
        record = {
            "batch": int(getattr(self, "n_batches_", 0)),
            "rows": int(n_rows),
            "iterations": 0,
            "converged": True,
            "objective": 0.0,
            "lambda": 0.0,
            "bandwidth": 0.0,
            "fallback": False,
            "skipped": True,
        }
        self.diagnostics_.append(record)
        return record

    def _to_engine(self, X, y=None):
        """The batch in standardized units and the engine dtype."""
        t = self._transform
        dtype = np.dtype(self.dtype)
        X_engine = _to_engine_array((X - t["x_center"]) / t["x_scale"], dtype, "X")
        if y is None:
            return X_engine
        return X_engine, _to_engine_array((y - t["y_center"]) / t["y_unit"], dtype, "y")

    def _sync_state(self, state: dict) -> None:
        """Coefficients in the units of the data, and the counters, from an engine state."""
        t = self._transform
        coefficients = np.asarray(state["coefficients"], dtype=np.float64)
        p = self.n_features_in_
        coef = t["y_unit"] * coefficients[:p] / t["x_scale"]
        intercept = 0.0
        if self.fit_intercept:
            intercept = float(t["y_center"] + t["y_unit"] * coefficients[p] - coef @ t["x_center"])
        self.coef_ = coef.astype(np.dtype(self.dtype))
        self.intercept_ = intercept
        self.n_samples_seen_ = int(state["n_samples_seen"])
        self.n_batches_ = int(state["batch_count"])
        self.weight_sum_ = float(state["weight_sum"])

    def _warn_small_l1_batches(self, records: list, stacklevel: int) -> None:
        """Warn once per stream when an L1 batch is too small to restore a zeroed coefficient."""
        if self.penalty != "l1" or getattr(self, "_small_batches_warned", False):
            return
        worst = None
        for record in records:
            if record["skipped"] or record["batch"] < 2:
                continue
            effect = _small_batch_effect(float(self.tau), float(self.lambda_scale), self.n_features_in_,
                                         record["cumulative_weight"], record["weight"])
            if effect > _L1_EFFECT_WARNING and (worst is None or effect > worst[0]):
                worst = (effect, record)
        if worst is None:
            return
        effect, record = worst
        needed = _L1_EFFECT_WARNING ** -1 * effect * record["weight"]
        self._small_batches_warned = True
        warnings.warn(SmallBatchWarning(
            f"with penalty='l1', batch {record['batch']} ({record['rows']} rows) can bring back a coefficient "
            f"that an earlier batch set to zero only if its effect exceeds {effect:.2g} residual scales per "
            f"standard deviation of its column; use batches of at least {math.ceil(needed):,} rows "
            "(see the README on L1 streams)"), stacklevel=stacklevel)

    # -- prediction ----------------------------------------------------------------

    def predict(self, X: ArrayLike) -> np.ndarray:
        """Predictions X @ coef_ + intercept_, computed by the engine.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the same columns (and names, for a data frame)
            as the first batch.

        Returns
        -------
        ndarray of shape (n_samples,)
            Predicted targets (float64).

        Raises
        ------
        NotFittedError
            No rows absorbed yet (or rows still held for the residual scale).
        ValueError
            Invalid X, another number of features, or other feature names or
            order than at fitting.
        """
        self._check_is_fitted()
        X = validate_data(self, X, reset=False, dtype=np.float64)
        X_engine = self._to_engine(X)
        step = max(int(self.batch_size), 1)
        parts = [
            self._engine.predict(X_engine[start:start + step], self.n_features_in_, bool(self.fit_intercept))
            for start in range(0, X_engine.shape[0], step)
        ]
        t = self._transform
        return t["y_center"] + t["y_unit"] * np.concatenate(parts).astype(np.float64)

    def _check_is_fitted(self) -> None:
        if getattr(self, "n_samples_held_", 0) and not self.__sklearn_is_fitted__():
            needed = min_rows_for_scale(self._n_coefficients())
            advice = ", or give scale= a positive number" if isinstance(self.scale, str) else ""
            raise NotFittedError(
                f"this {type(self).__name__} instance is not fitted yet: it holds {self.n_samples_held_} rows "
                f"until {needed} with positive weight have arrived to fix the residual scale and the units of "
                f"the columns; pass more rows{advice}"
            )
        check_is_fitted(self, msg=f"this {type(self).__name__} instance is not fitted yet; "
                                  "call fit or partial_fit first")

    # -- inference ---------------------------------------------------------------------

    def _inference_ready(self) -> None:
        """Raise unless standard errors can be given for this stream (the reason in the message)."""
        self._check_is_fitted()
        inference.check_inference_penalty(self.penalty)
        if any(record.get("lambda", 0.0) > 0 for record in self.diagnostics_):
            raise inference.InferenceError(
                "standard errors, p-values and confidence intervals are not available: earlier batches of "
                "this stream were fitted with penalty='l1', and intervals computed after the lasso's "
                "selection do not have their nominal coverage (post-selection inference); fit the stream "
                "with penalty='none' for inference")
        gap = getattr(self, "_scores_gap", None)
        if gap is not None:
            since = self.n_samples_seen_ - int(gap["rows"])
            raise inference.InferenceError(
                f"standard errors are not available for this stream: {gap['reason']}, so the "
                f"{int(gap['rows']):,} rows in its information matrix at that point have no score sums; the "
                f"{since:,} rows absorbed since cannot stand for all {self.n_samples_seen_:,}, so the covariance "
                "stays unavailable for this stream; fit the data again from the start (fit, or partial_fit on a "
                "new estimator) to get standard errors")
        if getattr(self, "_scores", None) is None:
            raise inference.InferenceError(
                f"standard errors are not available: this {type(self).__name__} was fitted with "
                "covariance=None, which keeps no score sums; set covariance='model' or 'sandwich' before the "
                "first batch (fit starts a new stream) to get standard errors, p-values and intervals")

    def _parameters(self) -> np.ndarray:
        """(coef_, intercept_) as one float64 vector, intercept last."""
        params = np.asarray(self.coef_, dtype=np.float64)
        return np.append(params, self.intercept_) if self.fit_intercept else params

    def _parameter_names(self) -> list:
        names = getattr(self, "feature_names_in_", None)
        return inference.parameter_names(self.n_features_in_, bool(self.fit_intercept),
                                         None if names is None else list(names))

    @property
    def cov_params_(self) -> np.ndarray:
        """Covariance of (coef_, intercept_) in the units of the data, intercept last.

        Formed from the engine's information matrix J and the accumulated
        score sums (type `covariance`) in the engine's standardized units,
        then mapped to the units of the data.

        Raises
        ------
        NotFittedError
            No rows absorbed yet.
        velomar.inference.InferenceError
            ``penalty="l1"``, ``covariance=None``, a stream resumed from a
            checkpoint that predates the score sums, or a covariance that
            cannot be formed (too few rows, a singular J).
        """
        self._inference_ready()
        state = self._engine.state()
        cov = inference.covariance(state["information"], self._scores, self.covariance,
                                   information_weight=state["weight_sum"])
        t = self._transform
        A = inference.standardisation_map(t["x_scale"], t["x_center"] if self.fit_intercept else None,
                                          t["y_unit"], fit_intercept=bool(self.fit_intercept))
        return inference.transform_covariance(cov, A)

    @property
    def bse_(self) -> np.ndarray:
        """Standard errors of (coef_, intercept_), intercept last (see `cov_params_`)."""
        return inference.standard_errors(self.cov_params_)

    @property
    def pvalues_(self) -> np.ndarray:
        """Two-sided p-values of coefficient / standard error under the normal (see `cov_params_`)."""
        cov = self.cov_params_
        return inference.p_values(self._parameters(), cov)

    def conf_int(self, alpha: float = 0.05) -> np.ndarray:
        """Wald confidence intervals of (coef_, intercept_), intercept last.

        Parameters
        ----------
        alpha : float, default=0.05
            One minus the confidence level.

        Returns
        -------
        ndarray of shape (n_features + fit_intercept, 2)
            Lower and upper bounds, coefficient +- z_(1 - alpha/2) * bse_.

        Raises
        ------
        NotFittedError
            No rows absorbed yet.
        velomar.inference.InferenceError
            Standard errors are not available (see `cov_params_`).
        ValueError
            `alpha` outside (0, 1).
        """
        cov = self.cov_params_
        return inference.conf_int(self._parameters(), cov, alpha)

    def summary(self, alpha: float = 0.05) -> "inference.Summary":
        """The coefficient table: coefficient, std. error, z, P>|z| and the interval per term.

        Parameters
        ----------
        alpha : float, default=0.05
            One minus the confidence level of the intervals.

        Returns
        -------
        velomar.inference.Summary
            Prints as the table; ``.rows`` holds one dict per term and
            ``.to_csv(path)`` writes them.

        Raises
        ------
        NotFittedError
            No rows absorbed yet.
        velomar.inference.InferenceError
            Standard errors are not available (see `cov_params_`).
        """
        cov = self.cov_params_
        info = [("rows", f"{self.n_samples_seen_:,} in {self.n_batches_:,} batches"),
                ("covariance", {"model": "model-based (Huber)", "sandwich": "sandwich (HC1)"}[self.covariance]),
                ("Huber threshold", f"{float(self.tau):g} x residual scale {self.scale_:.6g}")]
        return inference.Summary(self._parameters(), cov, self._parameter_names(), alpha,
                                 title=f"{type(self).__name__} results", info=info)

    # -- state access ----------------------------------------------------------------

    def engine_state(self) -> dict:
        """The engine's renewable state, in the engine's standardized units.

        Returns
        -------
        dict
            "coefficients", "information" (row-major), "n_samples_seen",
            "batch_count", "previous_lambda" and "weight_sum".

        Raises
        ------
        NotFittedError
            No rows absorbed yet.
        """
        self._check_is_fitted()
        return self._engine.state()

    def save(self, path: "str | os.PathLike[str]") -> None:
        """Write a checkpoint of the fitted estimator to `path` (one .npz file), atomically.

        Parameters
        ----------
        path : str or os.PathLike
            Target file; replaced only once the new file is complete.

        Raises
        ------
        NotFittedError
            No rows absorbed yet.
        OSError
            The file cannot be written.
        """
        from .checkpoint import save_checkpoint

        save_checkpoint(self, path)

    @classmethod
    def load(cls, path: "str | os.PathLike[str]", *, backend: Optional[str] = None) -> "RenewableHuberRegressor":
        """An estimator resumed from a checkpoint, optionally on another backend.

        Parameters
        ----------
        path : str or os.PathLike
            The checkpoint file.
        backend : {"auto", "cuda", "numpy"}, default=None
            Backend to continue on; None keeps the saved choice.

        Returns
        -------
        RenewableHuberRegressor
            The resumed estimator.

        Raises
        ------
        velomar.CheckpointError
            The file is missing, not a checkpoint, or damaged.
        """
        from .checkpoint import load_checkpoint

        return load_checkpoint(path, backend=backend)

    # -- pickling: the engine is rebuilt from its exported state --------------------

    def __getstate__(self) -> dict:
        state = dict(super().__getstate__())
        engine = state.pop("_engine", None)
        if engine is not None:
            state["_engine_state"] = engine.state()
        return state

    def __setstate__(self, state: dict) -> None:
        state = dict(state)
        engine_state = state.pop("_engine_state", None)
        super().__setstate__(state)
        if engine_state is not None and "_transform" not in state:
            # Pickled before the standardization existed: the state is in the units of the data.
            self._transform = identity_standardization(self.n_features_in_)
            self._held, self.n_samples_held_ = [], 0
        if "covariance" not in state:
            # Pickled before the score sums were kept.
            self.covariance = "model"
            if "_fitted_structure" in state:
                self._fitted_structure = {**self._fitted_structure, "covariance": "model"}
            if engine_state is not None:
                self._scores = None
                self._scores_gap = {"reason": "it was pickled by a velomar that kept no score sums",
                                    "rows": int(engine_state["n_samples_seen"])}
        if engine_state is not None:
            self._engine, self.backend_ = self._engine_for(engine_state, getattr(self, "backend_", None))
            self.device_ = backends.device_description(self.backend_, int(self.device_id))

    def _engine_for(self, engine_state: dict, recorded: Optional[str], backend: Optional[str] = None):
        """A new engine holding `engine_state`, on `backend` or the estimator's own choice.

        When the backend the model was fitted on is not available here (and
        none was asked for explicitly), the state continues on the NumPy
        engine with a `BackendFallbackWarning`.
        """
        try:
            concrete = backends.resolve_backend(self.backend if backend is None else backend)
        except backends.BackendUnavailableError as error:
            if backend is not None:
                raise
            concrete = "numpy"
            warnings.warn(BackendFallbackWarning(
                f"this {type(self).__name__} was fitted on backend {recorded or self.backend!r}, which is not "
                f"available here ({error}); its state continues on backend 'numpy'"), stacklevel=3)
        engine = self._new_engine(concrete, len(engine_state["coefficients"]))
        engine.restore(**engine_state)
        return engine, concrete

    # -- streams in another model's units (merging, sharded fits) ----------------------

    def _start_like(self, template: "RenewableHuberRegressor", engine_state: Optional[dict] = None,
                    backend: Optional[str] = None) -> "RenewableHuberRegressor":
        """Start a new stream in the units of the fitted `template`, the way `load` restores one.

        The residual scale, the standardization, the features and their
        names come from `template`; the engine holds `engine_state` (in those
        units) or the empty state, on `backend` or this estimator's own
        choice.  Streams started from one template solve the same problem,
        so their states can be merged.
        """
        self._validate_params()
        self._reset()
        self.n_features_in_ = int(template.n_features_in_)
        names = getattr(template, "feature_names_in_", None)
        if names is not None:
            self.feature_names_in_ = np.asarray(names, dtype=object).copy()
        if getattr(template, "target_name_", None) is not None:
            self.target_name_ = template.target_name_
        self._begin()
        if engine_state is None:
            concrete = backends.resolve_backend(self.backend if backend is None else backend)
            engine = self._new_engine(concrete, self._n_coefficients())
        else:
            engine, concrete = self._engine_for(engine_state, getattr(template, "backend_", None), backend)
        transform = {key: (np.array(value, dtype=np.float64) if np.ndim(value) else float(value))
                     for key, value in template._transform.items()}
        self._install(engine, concrete, template.scale_, transform)
        return self


# ---------------------------------------------------------------------------
# Transactions: a call that raises leaves the estimator as it was


def _snapshot(estimator) -> dict:
    saved = dict(vars(estimator))
    for name, value in saved.items():
        if isinstance(value, list):
            saved[name] = list(value)
    return saved


def _restore(estimator, saved: dict) -> None:
    vars(estimator).clear()
    vars(estimator).update(saved)


# ---------------------------------------------------------------------------
# Input helpers


def _validate_weights(sample_weight, n_rows: int):
    """Validated non-negative float64 weights, or None for an unweighted batch."""
    if sample_weight is None:
        return None
    if isinstance(sample_weight, numbers.Number):
        sample_weight = np.full(n_rows, sample_weight, dtype=np.float64)
    w = check_array(sample_weight, ensure_2d=False, dtype=np.float64, input_name="sample_weight",
                    ensure_min_samples=0)
    if w.ndim != 1 or w.shape[0] != n_rows:
        raise ValueError(f"sample_weight.shape == {w.shape}, expected ({n_rows},)")
    if np.any(w < 0):
        raise ValueError("Negative values in data passed to sample_weight")
    return w


def _positive_rows(w, n_rows: int) -> int:
    return n_rows if w is None else int(np.count_nonzero(w > 0))


def _concatenate(parts: list):
    if len(parts) == 1:
        return parts[0]
    X = np.concatenate([part[0] for part in parts])
    y = np.concatenate([part[1] for part in parts])
    if all(part[2] is None for part in parts):
        return X, y, None
    w = np.concatenate([np.ones(part[0].shape[0]) if part[2] is None else part[2] for part in parts])
    return X, y, w


def _to_engine_array(array, dtype, name: str) -> np.ndarray:
    """A C-contiguous array of the engine dtype; refuses values that overflow it."""
    with np.errstate(over="ignore"):
        converted = np.ascontiguousarray(array, dtype=dtype)
    if not np.all(np.isfinite(converted)):
        raise ValueError(f"{name} has values too large for {dtype.name}")
    return converted


def _public_record(record: dict) -> dict:
    return {key: value for key, value in record.items() if key not in ("weight", "cumulative_weight")}


# ---------------------------------------------------------------------------
# Units: the residual scale and the standardization


def _standardization(X, y, sample_weight, fit_intercept: bool, scale: float) -> dict:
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
                            fit_intercept: bool = True, *, tau: float = 1.345) -> float:
    """Robust residual scale of the first rows of a stream.

    The fit starts from least absolute deviations (by iteratively reweighted
    least squares), which resists up to half of the targets being gross
    errors.  Its residual scale (the median absolute residual, skipping the
    residuals the fit makes zero) then alternates with reweighted Huber
    steps; each scale is the normalized median absolute deviation of the
    residuals within three scales of their median, so that one-sided gross
    errors take no part in it, corrected for that truncation and for the
    degrees of freedom the fit uses.  Weights act as row multiplicities.
    Batches larger than max(5,000, 20 per coefficient) rows are subsampled
    (fixed seed), which bounds the cost.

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
                         f"model with {q} coefficients: at least {needed} are needed; pass more rows, or give "
                         "scale= a positive number (the size of a typical residual)")
    limit = max(_SCALE_SAMPLE_ROWS, 20 * q)
    if n > limit:
        rows = np.sort(np.random.default_rng(0).choice(rows, size=limit, replace=False))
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
        return ValueError(f"the residual scale of the first {n} rows is zero ({why}); give scale= a positive "
                          "number (the size of a typical residual)")

    if not reference > 0:
        raise degenerate("the target is constant")

    def weighted_fit(weights):
        weighted = D * weights[:, None]
        return np.linalg.lstsq(weighted.T @ D, weighted.T @ y, rcond=None)[0]

    # Least absolute deviations: weights 1 / |r|, floored far below any residual of interest.
    floor = 1e-9 * reference
    beta = weighted_fit(w)
    for _ in range(_LAD_ITERATIONS):
        beta = weighted_fit(w / np.maximum(np.abs(y - D @ beta), floor))
    residual = y - D @ beta
    if np.max(np.abs(residual)) <= 1e-9 * reference:
        # Every row lies on one hyperplane: any scale gives this same fit, and
        # none is visible.  The spread of the target is a safe upper bound.
        if not spread > 0:
            raise degenerate("the target is constant")
        warnings.warn(ExactFitWarning(
            f"the first {n} rows are fitted exactly, so they show no residual scale; scale_ is set to the "
            f"spread of the target ({spread:.6g}); give scale= a positive number if later rows are noisy"),
            stacklevel=5)
        return float(spread)
    # The q residuals the fit interpolates are (near) zero: take the median of the others.
    level = min(0.5 + 0.5 * q / n, 0.99)
    scale = _MAD_FACTOR * _weighted_quantile(np.abs(residual), w, level)
    if not scale > 1e-9 * reference:
        raise degenerate("at least half of the rows are fitted exactly")

    correction = _TRUNCATION_FACTOR * math.sqrt(n / (n - q))
    center = _weighted_median(residual, w)
    for _ in range(_SCALE_ITERATIONS):
        threshold = tau * scale
        beta = weighted_fit(w * np.minimum(1.0, threshold / np.maximum(np.abs(residual), floor)))
        residual = y - D @ beta
        inside = np.abs(residual - center) <= _SCALE_CUTOFF * scale
        center = _weighted_median(residual[inside], w[inside])
        deviation = np.abs(residual[inside] - center)
        scale = correction * _MAD_FACTOR * _weighted_median(deviation, w[inside])
        if not scale > 1e-9 * reference:
            raise degenerate("at least half of the rows are fitted exactly")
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
    return _weighted_quantile(values, weights, 0.5)


# ---------------------------------------------------------------------------
# Warnings


def _small_batch_effect(tau: float, lambda_scale: float, n_features: int, weight_sum: float,
                        batch_weight: float) -> float:
    """Smallest standardized effect one L1 batch can restore after the penalty set it to zero.

    A zeroed coefficient comes back only when one batch's score for it
    exceeds the accumulated penalty, lambda * W = tau * lambda_scale *
    sqrt(ln(max(p, 2)) * W), in the engine's units.  A batch of weight w_b
    scores about w_b * effect for a coefficient whose effect (coefficient
    times the column's standard deviation, over the residual scale) is
    `effect`, so effects below the returned value stay zero.
    """
    penalty = tau * lambda_scale * math.sqrt(math.log(max(n_features, 2)) * weight_sum)
    return penalty / batch_weight


def _convergence_message(records, max_iter, n_batches=None) -> str:
    if len(records) == 1 and n_batches is None:
        record = records[0]
        if record["iterations"] >= max_iter:
            why = f"reached max_iter={max_iter}"
        else:
            why = f"stopped after {record['iterations']} iterations when the line search found no decrease"
        return (f"batch {record['batch']} did not converge: {why}; "
                "consider raising max_iter or tol, or rescaling the features")
    listed = ", ".join(str(record["batch"]) for record in records[:10])
    more = ", ..." if len(records) > 10 else ""
    total = n_batches if n_batches is not None else len(records)
    return (f"{len(records)} of {total} batches did not converge (batches {listed}{more}); "
            "consider raising max_iter or tol, or rescaling the features")
