"""`RenewableHuberRegressor`: streaming Huber regression as a scikit-learn regressor.

The estimator is scikit-learn's face over one `velomar.stream.RenewableStream`:
it validates parameters and batches with scikit-learn's helpers, keeps the
feature names, and hands every batch to the stream, which owns the engine,
the units, the score sums and the counters.  Its fitted attributes are read
from the stream.  Units (the residual scale and the standardization) are
described in `velomar.units`.
"""

from __future__ import annotations

import contextlib
import math
import numbers
import os
import threading
import weakref
from numbers import Integral, Real
from typing import Any, Iterable, Optional, Sequence

import numpy as np
import scipy.sparse
from numpy.typing import ArrayLike
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.utils import check_array, check_consistent_length, column_or_1d
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import validate_data

from . import backends
from . import checkpoint
from . import drift
from . import inference
from .exceptions import (BackendFallbackWarning, ConvergenceWarning, DriftWarning, ExactFitWarning, NotFittedError,
                         SmallBatchWarning, convergence_message, warn)
from .stream import (DEFAULT_PLANNED_ROWS, MAX_ITER, MIN_L1_TOL, RenewableStream, StreamStateError, bandwidth_rule,
                     copy_to_host)
from .units import estimate_residual_scale, min_rows_for_scale, scale_sample_rows, uniform_sample

__all__ = [
    "RenewableHuberRegressor",
    "RenewableQuantileRegressor",
    "QuantileSummaries",
    "check_loss",
    "stream_settings",
    "ConvergenceWarning",
    "NotFittedError",
    "SmallBatchWarning",
    "BackendFallbackWarning",
    "DriftWarning",
    "ExactFitWarning",
    "estimate_residual_scale",
    "min_rows_for_scale",
    "save_checkpoint",
    "load_checkpoint",
    "MAX_ITER",
    "MIN_L1_TOL",
]

# Each estimator's lock, and the lock that guards their creation.
_LOCKS: "weakref.WeakKeyDictionary[RenewableHuberRegressor, threading.RLock]" = weakref.WeakKeyDictionary()
_LOCK_CREATION = threading.Lock()


class RenewableHuberRegressor(RegressorMixin, BaseEstimator):
    """Huber regression fitted on a stream of batches, one renewable update per batch.

    Parameters
    ----------
    tau : float, default=1.345
        Huber threshold in units of the residual scale (see `scale`); 1.345
        gives 95 % efficiency under normal errors.
    scale : "auto" or float, default="auto"
        Residual scale. "auto" estimates it as statsmodels' RLM (Huber's
        norm, the MAD scale re-estimated at the fit) would on the same rows,
        from rows with positive weight: `fit` and `fix_units` from a uniform
        sample of all rows (device arrays beyond 50,000 rows: the first
        rows, as a stream); `partial_fit` holds the first rows until
        ``max(2 * (n_features + fit_intercept), 10)`` have arrived, then the
        model is fitted with a provisional scale that is estimated again
        (the kept rows refitted as one first update) as the rows double, until
        ``max(500, 20 * (n_features + fit_intercept))`` have arrived; then
        the scale is frozen and the kept rows released (see
        `velomar.units`).  A positive number is used as given.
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
    missing : {"raise", "drop"}, default="raise"
        Rows with NaN in X, y or the weight: "raise" refuses the batch;
        "drop" drops them before anything else, counts them per batch
        (``diagnostics_[i]["dropped"]``) and in total
        (`n_samples_dropped_`); a batch whose rows are all dropped is
        skipped and recorded, never an error.  Infinite values are not
        missing and are refused either way.  With "drop", `predict` returns
        NaN for rows with a NaN feature.
    forgetting : float in (0, 1], default=1.0
        lambda: before each batch everything accumulated (the information
        matrix, the cumulative weight, which also scales the L1 penalty
        carried forward, and the score sums) is multiplied by lambda, so the
        estimate follows a changing truth with a memory of about
        1 / (1 - lambda) batches.  1.0 weighs every batch alike.  Standard
        errors are then the discounted sandwich: J^-1 K J^-1 with
        lambda^(b-k) on batch k's information in J and lambda^(2(b-k)) on its
        score outer products in K (with ``covariance="model"``, K_k = s H_k).
        Runs through the engine's state export and restore: O(p^2) per
        batch.  Fixed at the first batch.
    drift_alpha : float in (0, 1), default=5e-5
        Level at which a batch's drift test (`homogeneity`) counts as a
        rejection and issues a `velomar.DriftWarning` (once per stream).
        The default is 0.05 / 1,000: by Bonferroni's inequality the chance
        of any false warning over a homogeneous stream of 1,000 batches is
        at most 1,000 x 5e-5 = 5 %.  Each batch after the first is tested
        with a Huber score test at the estimate before it, whose variance
        includes that estimate's uncertainty (see `velomar.drift`), once
        the rows before it number max(500, 20 * (n_features +
        fit_intercept)); not with ``penalty="l1"``.  Beside the test a
        monitor of the batches' scores (a moving sum over 20 batches) finds
        small changes that last; its boundary holds the chance of a false
        alarm over 1,000 batches at 5 %, and its first alarm issues a
        `velomar.DriftWarning` naming the coefficients that moved most.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
        Coefficients in the units of the data.
    intercept_ : float
        Intercept (0.0 without `fit_intercept`).
    n_features_in_ : int
        Number of features seen by the first batch.
    feature_names_in_ : ndarray of str of shape (``n_features_in_``,)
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
        "objective", "lambda", "bandwidth", "fallback", "skipped", and
        "dropped" (rows dropped for a missing value), "drift_stat",
        "drift_df", "drift_pvalue" (the batch's drift test: the score
        test's statistic and degrees of freedom, and the p-value combined
        with the batch's likelihood ratio "drift_lr_stat", "drift_lr_df",
        "drift_lr_pvalue", which host batches have; None for the
        first batch, while fewer than max(500, 20 * (n_features +
        fit_intercept)) rows came before, and where no test can be formed),
        "drift_untested" (why a batch has no test, else None),
        "drift_df_note" (why its degrees of freedom fall short of the
        coefficients' count), "monitor_stat", "monitor_df",
        "monitor_bound", "monitor_alarm" (the drift monitor after the batch;
        see `velomar.drift`) and "monitor_direction" (at an alarm, the
        indices of the coefficients that moved most, in `parameter_names`),
        "scale_ratio" (the batch's own robust residual scale, the median
        absolute residual at its estimate over 0.6745, relative to the
        model's `scale_`) and "prequential_mae" (mean absolute error of the
        batch predicted by the estimate before it, in the units of y; NaN
        for the first batch).  Undefined values are None.  A batch whose weights are all zero, or whose
        rows were all dropped, is skipped ("skipped" True, no update).
    n_samples_dropped_ : int
        Rows dropped for a missing value (``missing="drop"``).
    n_samples_held_ : int
        Rows received by `partial_fit` but not yet absorbed because the
        residual scale or the standardization still needs more rows; 0 once
        the stream has started.
    scale_warming_up_ : bool
        True while the estimated residual scale is provisional (the rows are
        kept for refits); False once it is frozen or was given.
    stream_ : velomar.stream.RenewableStream
        The stream behind the estimator: its state and the operations on
        it (checkpoints, merging and Dask use it).
    target_name_ : str or None
        Name of the target column, kept by checkpoints and pickling; the
        estimator never sets it itself.
    cov_params_ : ndarray of shape (n_features + fit_intercept,) * 2
        Covariance of (``coef_``, ``intercept_``), intercept last, in the units of
        the data (computed when read).
    bse_ : ndarray of shape (n_features + fit_intercept,)
        Standard errors, intercept last.
    pvalues_ : ndarray of shape (n_features + fit_intercept,)
        Two-sided p-values of the z statistics (normal reference).

    Notes
    -----
    Device input: `partial_fit`, `fit`, `predict` and `score` also take
    arrays in CUDA memory of the engine's device from any DLPack producer
    (CuPy, PyTorch, ...), with ``backend="cuda"``.  Once the stream's units
    are settled (the scale frozen or given) a device batch goes to the
    engine as it is: it is checked and standardized on the device and never
    copied to the host, and it gets the diagnostics of a host batch (the
    engine returns the drift test's pieces with the update); until then its
    rows are copied to the host once, since the scale estimate and the
    standardization are host computations.  `fit` slices device arrays into
    batches with the producer's own row slicing.
    `predict` on device rows returns device memory: a CuPy array when CuPy
    is installed (on a real GPU), else a `velomar._native_cuda.DeviceVector`
    (float64, a DLPack producer; ``.to_numpy()`` copies it).  `score` copies
    only the predictions and y to the host.  Data-frame checks (feature
    names) apply to host input only.

    One update at a time: every call that reads or changes the stream
    (`partial_fit`, `fit`, `predict`, `score`, `save`, pickling, the
    covariance) holds the estimator's lock, so calls from several threads
    on one estimator are serialised on every backend; none is lost.

    Standard errors, `conf_int` and `summary` are valid for
    ``penalty="none"`` only: after the lasso's selection they would not have
    their nominal coverage, so they are refused for ``penalty="l1"``.

    Examples
    --------
    >>> import numpy as np
    >>> from velomar import RenewableHuberRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(2_000, 2))
    >>> y = X @ [1.0, -2.0] + 3.0 + rng.standard_t(3, size=2_000)
    >>> model = RenewableHuberRegressor()
    >>> for start in range(0, 2_000, 500):
    ...     model = model.partial_fit(X[start:start + 500], y[start:start + 500])
    >>> print(model.coef_.round(1), round(model.intercept_, 1), model.n_batches_)
    [ 1. -2.] 3.0 4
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
        "missing": [StrOptions({"raise", "drop"})],
        "forgetting": [Interval(Real, 0, 1, closed="right")],
        "drift_alpha": [Interval(Real, 0, 1, closed="neither")],
    }

    #: Name of the target column; the command line sets it on the instance.
    target_name_: Optional[str] = None

    def __init__(self, tau: float = 1.345, *, scale: Any = "auto", fit_intercept: bool = True,
                 penalty: str = "none", lambda_scale: float = 1.0, ridge: float = 1e-8, tol: float = 1e-6,
                 max_iter: int = 100, bandwidth_scale: float = 1.0, batch_size: int = 10_000,
                 dtype: str = "float64", backend: str = "auto", device_id: int = 0,
                 cuda_graphs: bool = False, fast_math: bool = False,
                 covariance: Optional[str] = "model", missing: str = "raise", forgetting: float = 1.0,
                 drift_alpha: float = drift.DEFAULT_ALPHA) -> None:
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
        self.missing = missing
        self.forgetting = forgetting
        self.drift_alpha = drift_alpha

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True  # densified one batch of rows at a time
        # With missing="drop" NaN is accepted: such rows are dropped in fitting and predicted as NaN.
        tags.input_tags.allow_nan = self.missing == "drop"
        tags.target_tags.required = True
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        return tags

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

    def _stream_settings(self) -> dict:
        """The settings the stream takes: the parameters (and, in a subclass, what its loss adds)."""
        return self.get_params(deep=False)

    def _loss_info(self, stream) -> list:
        """The summary's lines on the loss: the Huber threshold and the residual scale."""
        return [("Huber threshold", f"{float(self.tau):g} x residual scale {stream.scale:.6g}"
                                    + (" (provisional)" if stream.warming_up else ""))]

    # -- one call at a time ----------------------------------------------------------------

    def _guard(self) -> threading.RLock:
        """The estimator's lock, created on first use (kept outside the instance's attributes)."""
        with _LOCK_CREATION:
            lock = _LOCKS.get(self)
            if lock is None:
                lock = _LOCKS[self] = threading.RLock()
            return lock

    def check_params(self) -> None:
        """Raise if a parameter is invalid (what `fit` would refuse), without touching the stream.

        Raises
        ------
        sklearn.utils._param_validation.InvalidParameterError
            A parameter outside its constraint (a ValueError and a TypeError).
        ValueError
            A non-finite number, `fast_math` with float64, or an L1
            tolerance the iterations cannot reach.
        """
        self._validate_params()

    # -- the stream's view ------------------------------------------------------------------

    def _fitted_stream(self) -> RenewableStream:
        stream = self.__dict__.get("_stream")
        if stream is None or not stream.fitted:
            raise NotFittedError(self._not_fitted_message())
        return stream

    def _started_stream(self) -> RenewableStream:
        stream = self.__dict__.get("_stream")
        if stream is None:
            raise NotFittedError(self._not_fitted_message())
        return stream

    def _not_fitted_message(self) -> str:
        stream = self.__dict__.get("_stream")
        if stream is None:
            return f"this {type(self).__name__} instance is not fitted yet; call fit or partial_fit first"
        return stream.not_fitted_message(type(self).__name__)

    @property
    def stream_(self) -> RenewableStream:
        """The stream behind the estimator (present once a batch was received)."""
        return self._started_stream()

    @property
    def coef_(self) -> np.ndarray:
        return self._fitted_stream().coefficients()[0]

    @property
    def intercept_(self) -> float:
        return self._fitted_stream().coefficients()[1]

    @property
    def n_samples_seen_(self) -> int:
        return self._fitted_stream().n_samples_seen

    @property
    def n_batches_(self) -> int:
        return self._fitted_stream().n_batches

    @property
    def n_iter_(self) -> int:
        n_iter = self._fitted_stream().n_iter
        if n_iter is None:
            raise AttributeError("n_iter_: no batch has been absorbed")
        return n_iter

    @property
    def weight_sum_(self) -> float:
        return self._fitted_stream().weight_sum

    @property
    def scale_(self) -> float:
        return self._fitted_stream().scale

    @property
    def scale_warming_up_(self) -> bool:
        return self._fitted_stream().warming_up

    @property
    def backend_(self) -> str:
        return self._fitted_stream().backend

    @property
    def device_(self) -> str:
        return self._fitted_stream().device

    @property
    def diagnostics_(self) -> list:
        return self._started_stream().diagnostics

    @property
    def n_samples_held_(self) -> int:
        return self._started_stream().n_samples_held

    @property
    def n_samples_dropped_(self) -> int:
        return self._started_stream().n_samples_dropped

    def __sklearn_is_fitted__(self) -> bool:
        stream = self.__dict__.get("_stream")
        return stream is not None and stream.fitted

    # -- fitting ------------------------------------------------------------------------------

    def partial_fit(self, X: ArrayLike, y: ArrayLike,
                    sample_weight: Optional[ArrayLike] = None) -> "RenewableHuberRegressor":
        """Absorb one batch (X, y) into the running estimate.

        With ``scale="auto"`` or ``penalty="l1"`` the stream starts once
        ``max(2 * (n_features + fit_intercept), 10)`` rows with positive weight
        have arrived (they fix the residual scale and the standardization):
        smaller first batches are held (`n_samples_held_` counts them), the
        estimator stays unfitted meanwhile, and the held rows are absorbed
        together as the first update.  While rows are held the parameters
        may still change (``set_params(scale=...)`` makes the next call
        absorb them).  With ``scale="auto"`` the scale then stays
        provisional until ``max(500, 20 * (n_features + fit_intercept))``
        rows have arrived (`scale_warming_up_`; see `scale`).  A batch whose
        weights are all zero is skipped and recorded in `diagnostics_`.  A
        call that raises leaves the estimator as it was.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The batch's features; a data frame's string column names are
            checked against those of the first batch.  A SciPy sparse
            matrix or array is made dense (the engine works on dense rows).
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
        if self._device_input(X, y, sample_weight):
            return self._partial_fit_device(X, y, sample_weight)
        with self._guard():
            self._validate_params()
            stream = self.__dict__.get("_stream")
            first = stream is None
            names = _saved_names(self)
            try:
                X, y, w = self._validate_batch(X, y, sample_weight, reset=first)
                X, y, w, dropped = _drop_missing(_dense(X), y, w)
                settings = self._stream_settings()
                if first:
                    stream = RenewableStream(settings, self.n_features_in_)
                records = stream.absorb(X, y, w, settings, dropped=dropped)
            except BaseException:
                if first:
                    _restore_names(self, names)
                raise
            if first:
                self._stream = stream
        self._warn(stream, records)
        return self

    def fix_units(self, X: ArrayLike, y: ArrayLike, sample_weight: Optional[ArrayLike] = None, *,
                  rows: str = "a sample of the data") -> "RenewableHuberRegressor":
        """Before the first batch: fix the units from rows that stand for the whole stream.

        With ``scale="auto"`` the residual scale is estimated from these rows
        (typically a uniform sample of a data set that `partial_fit` will
        then be given batch by batch), and they fix the standardization;
        the stream then has no warm-up and its first batch is absorbed at
        once.  The rows themselves are not absorbed.  A call that raises
        leaves the estimator as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features of the sample.
        y : array-like of shape (n_samples,)
            Targets of the sample.
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Non-negative weights, acting as row multiplicities.
        rows : str, default="a sample of the data"
            Which rows these are, in words; `summary` names them beside the
            residual scale ("a uniform sample of 50,000 of the 1,200,000 rows").

        Returns
        -------
        self : RenewableHuberRegressor
            The estimator, not fitted yet.

        Raises
        ------
        ValueError
            The estimator has received rows already, invalid data, or a
            residual scale that cannot be estimated from these rows.
        """
        with self._guard():
            self._validate_params()
            if self.__dict__.get("_stream") is not None:
                raise ValueError("fix_units must come before the first batch; call it on a new estimator")
            names = _saved_names(self)
            try:
                X, y, w = self._validate_batch(X, y, sample_weight, reset=True)
                X, y, w, _ = _drop_missing(X, y, w)
                settings = self._stream_settings()
                stream = RenewableStream(settings, self.n_features_in_)
                stream.fix_units(X, y, w, settings, str(rows))
            except BaseException:
                _restore_names(self, names)
                raise
            self._stream = stream
        return self

    def fit(self, X: ArrayLike, y: ArrayLike, sample_weight: Optional[ArrayLike] = None) -> "RenewableHuberRegressor":
        """Start a new stream and absorb (X, y) in batches of `batch_size` rows.

        Equivalent to `partial_fit` on consecutive slices of `batch_size` rows
        of a new estimator, except that it is all or nothing (if any batch
        fails, the estimator is left exactly as it was before the call) and
        that with ``scale="auto"`` the residual scale and the standardization
        come from a uniform sample of all the rows (`fix_units`; at most
        ``max(50,000, 20 * (n_features + 1))`` rows with positive weight,
        fixed seed), not from the first ones: there is no warm-up.  Device
        arrays of at most that many rows are copied to the host once for
        it; longer ones take the warm-up of a stream.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Features.  Sparse input stays sparse; each batch of
            `batch_size` rows is made dense in turn.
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
        if self._device_input(X, y, sample_weight):
            return self._fit_device(X, y, sample_weight)
        with self._guard():
            self._validate_params()
            shadow = type(self)(**self.get_params(deep=False))
            X, y, w = shadow._validate_batch(X, y, sample_weight, reset=True)
            stream, records = _fit_rows(self, X, y, w, shadow.n_features_in_)
            # Success: the new stream replaces the old one.
            _restore_names(self, _saved_names(shadow))
            self._stream = stream
        self._warn(stream, records, n_batches=stream.n_batches)
        return self

    def _warn(self, stream, records, n_batches=None) -> None:
        failed = [record for record in records if not record["converged"]]
        if failed:
            warn(ConvergenceWarning(convergence_message(failed, self.max_iter, n_batches)))
        stream.warn_small_l1_batches(records)
        stream.warn_drift(records, self.parameter_names() if hasattr(self, "n_features_in_") else None)

    def _validate_batch(self, X, y, sample_weight, *, reset):
        """X and y in float64 (validated by scikit-learn's rules) and the weights, or None.

        With ``missing="drop"`` NaN passes (the rows are dropped later) and
        infinity is refused.
        """
        if self.missing == "drop":
            if y is None:
                raise ValueError(f"{type(self).__name__} requires y to be passed, but the target y is None")
            X = validate_data(self, X, reset=reset, dtype=np.float64, ensure_min_samples=1,
                              ensure_all_finite="allow-nan", accept_sparse="csr")
            y = column_or_1d(check_array(y, ensure_2d=False, dtype=np.float64, ensure_all_finite="allow-nan",
                                         input_name="y"), warn=True)
            check_consistent_length(X, y)
            _refuse_infinity(X.data if scipy.sparse.issparse(X) else X, "X")
            _refuse_infinity(y, "y")
            w = _validate_weights(sample_weight, X.shape[0], allow_nan=True)
            if w is not None:
                _refuse_infinity(w, "sample_weight")
            return X, y, w
        with _nan_advice():
            X, y = validate_data(self, X, y, reset=reset, dtype=np.float64, y_numeric=True,
                                 ensure_min_samples=1, accept_sparse="csr")
        if np.iscomplexobj(y):
            raise ValueError("Complex data not supported")
        y = np.asarray(y, dtype=np.float64)
        return X, y, _validate_weights(sample_weight, X.shape[0])

    # -- refinement passes ------------------------------------------------------------------------

    def refine(self, batches: Iterable) -> "RenewableHuberRegressor":
        """One more pass over the rows the model absorbed: a Newton step of the objective of all of them.

        The renewable estimate holds each batch's loss as a quadratic around
        the estimate of the batch's time.  On a stream that changes with time
        (rows in time order) that approximation leaves the estimate away from
        the fit of all rows at once, by more than its standard errors for the
        quantile loss, whose curvature lives near the quantile.  Where the rows
        can be read again (a file), each call reads them once and moves to the
        Newton step of their whole objective from the current estimate, within
        a trust region measured in the stream's standard errors (a shorter step
        from the estimate before when the objective rose); passes reach the fit
        of all rows (`refinement_["relative_change"]` falls to rounding), and the
        standard errors become those of that fit.  Not available under
        forgetting or the L1 penalty.

        Parameters
        ----------
        batches : iterable of (X, y) or (X, y, sample_weight)
            The rows the model absorbed, all of them, in any batching and order;
            rows with a missing value are dropped as in `partial_fit`.

        Returns
        -------
        self
        """
        with self._guard():
            streams = self._refinement_streams()
            totals = [None] * len(streams)
            for batch in batches:
                if not isinstance(batch, tuple) or len(batch) not in (2, 3):
                    raise ValueError("refine: each batch is a tuple (X, y) or (X, y, sample_weight)")
                X, y, w = self._validate_batch(batch[0], batch[1], batch[2] if len(batch) == 3 else None,
                                               reset=False)
                X, y, w, _ = _drop_missing(_dense(X), y, w)
                if X.shape[0] == 0:
                    continue
                for k, stream in enumerate(streams):
                    totals[k] = _summed(totals[k], stream.refinement_sums(X, y, w))
            if totals[0] is None:
                raise ValueError("refine: the pass held no rows")
            for stream, total in zip(streams, totals):
                stream.refine_step(total)
        return self

    def _refinement_streams(self) -> list:
        return [self._fitted_stream()]

    @property
    def refinement_(self) -> Optional[dict]:
        """The last refinement pass (`refine`): "pass" (the stream's own pass counts as 1), the whole
        objective at the estimate it read ("objective", engine units), "accepted" (False: the objective
        rose and a shorter step from the estimate before was taken) and "relative_change" (largest
        coefficient change over the largest coefficient); None before the first."""
        return self._fitted_stream().refinement

    # -- prediction -----------------------------------------------------------------------------

    def predict(self, X: ArrayLike) -> np.ndarray:
        """Predictions X @ ``coef_`` + ``intercept_``, computed by the engine.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Features, with the same columns (and names, for a data frame)
            as the first batch.  Sparse input is made dense `batch_size`
            rows at a time.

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
            order than at fitting.  With ``missing="drop"`` a row with a NaN
            feature is predicted as NaN.
        """
        if self._device_input(X):
            with self._guard():
                return _device_output(self._fitted_stream().predict_device(X))
        with self._guard():
            stream = self._fitted_stream()
            drop = self.missing == "drop"
            with _nan_advice():
                X = validate_data(self, X, reset=False, dtype=np.float64, accept_sparse="csr",
                                  ensure_all_finite="allow-nan" if drop else True)
            step = int(self.batch_size)
            if scipy.sparse.issparse(X):
                return np.concatenate([_predict_rows(stream, X[start:start + step].toarray(), step, drop)
                                       for start in range(0, X.shape[0], step)])
            return _predict_rows(stream, X, step, drop)

    def score(self, X, y, sample_weight=None) -> float:
        """R^2 of the predictions (scikit-learn's `RegressorMixin.score`), under the estimator's lock.

        With device input only the predictions, y and the weights are copied
        to the host (never X).
        """
        if self._device_input(X, y, sample_weight):
            from sklearn.metrics import r2_score

            with self._guard():
                stream = self._fitted_stream()
                predicted = stream.predict_device(X).to_numpy()
                y_host, w_host = stream.to_host(y, sample_weight)
                return float(r2_score(y_host, predicted, sample_weight=w_host))
        with self._guard():
            return super().score(X, y, sample_weight=sample_weight)

    # -- device input ----------------------------------------------------------------------------

    def _device_input(self, *arrays) -> bool:
        """True when the arrays are CUDA arrays this estimator can take; False for host arrays.

        Raises a one-line ValueError for device arrays it cannot take (backend
        "numpy", another device, host and device mixed).
        """
        devices = [_dlpack_device(a) for a in arrays if a is not None]
        if not any(device is not None for device in devices):
            return False
        names = [name for name, a in zip(("X", "y", "sample_weight"), arrays) if a is not None]
        if any(device is None for device in devices):
            host = ", ".join(name for name, device in zip(names, devices) if device is None)
            raise ValueError(f"{host} in host memory and the rest on a device: pass all of X, y and "
                             "sample_weight on one device, or all on the host")
        stream = self.__dict__.get("_stream")
        backend = stream.backend if stream is not None and stream.fitted else backends.resolve_backend(self.backend)
        kind, ordinal = devices[0]
        if backend != "cuda":
            raise ValueError(f"{names[0]} is in device memory (DLPack device {kind}:{ordinal}) but this estimator "
                             "runs on backend 'numpy'; use backend='cuda', or copy the batch to the host first "
                             "(CuPy: x.get(), PyTorch: x.cpu().numpy())")
        for name, (kind, ordinal) in zip(names, devices):
            if kind != 2 or ordinal != int(self.device_id):
                raise ValueError(f"{name} is on DLPack device {kind}:{ordinal} but this estimator's engine is on "
                                 f"CUDA device {int(self.device_id)}; set device_id={ordinal} before the first batch, "
                                 "or move the batch to that device")
        return True

    def _partial_fit_device(self, X, y, sample_weight) -> "RenewableHuberRegressor":
        with self._guard():
            self._validate_params()
            stream = self.__dict__.get("_stream")
            records = None
            if stream is not None and stream.accepts_device_batches:
                records = stream.absorb_device(X, y, sample_weight, self._stream_settings())
            if records is None:
                # The rows that fix the units are needed on the host (copied once), as are those of a
                # batch holding NaN under missing="drop" (dropped there).
                if stream is None:
                    host = copy_to_host((X, y, sample_weight), str(self.dtype), int(self.device_id))
                else:
                    host = stream.to_host(X, y, sample_weight)
                return self.partial_fit(*host)
        self._warn(stream, records)
        return self

    def _fit_device(self, X, y, sample_weight) -> "RenewableHuberRegressor":
        with self._guard():
            self._validate_params()
            shadow = type(self)(**self.get_params(deep=False))
            rows = int(X.shape[0])
            step = int(self.batch_size)
            shadow._fit_rows = rows  # the rows the whole fit will hold (the quantile bandwidth plans for them)
            if isinstance(self.scale, str) and rows <= scale_sample_rows(int(X.shape[1]) + 1):
                # Few enough rows to copy them all once: the units come from all of them, as on the host.
                # More rows keep the first ones (the warm-up): a uniform sample would need a gather on the device.
                host = [None if a is None else np.asarray(a, dtype=np.float64)
                        for a in copy_to_host((X, y, sample_weight), str(self.dtype), int(self.device_id))]
                *sample, words = _scale_sample(*host)
                shadow.fix_units(*sample, rows=words)
            for start in range(0, rows, step):
                shadow.partial_fit(*(_device_rows(a, start, step, rows) for a in (X, y, sample_weight)))
            stream = shadow._started_stream()
            if not stream.fitted:
                if isinstance(self.scale, str):
                    raise ValueError(stream.too_few_rows_message())
                stream.finish(shadow._stream_settings())
            self.adopt(shadow)
        return self

    # -- inference -------------------------------------------------------------------------------

    def check_inference(self) -> None:
        """Raise unless standard errors can be given for this stream.

        Raises
        ------
        NotFittedError
            No rows absorbed yet.
        velomar.inference.InferenceError
            Why the covariance is not available (the message says what to do).
        """
        with self._guard():
            self._fitted_stream().check_inference(owner=type(self).__name__)

    @property
    def cov_params_(self) -> np.ndarray:
        """Covariance of (``coef_``, ``intercept_``) in the units of the data, intercept last.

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
        with self._guard():
            self.check_inference()
            try:
                return self._fitted_stream().covariance()
            except inference.InferenceError as error:
                raise _naming_collinear(error, self.parameter_names()) from None

    @property
    def bse_(self) -> np.ndarray:
        """Standard errors of (``coef_``, ``intercept_``), intercept last (see `cov_params_`)."""
        return inference.standard_errors(self.cov_params_)

    @property
    def pvalues_(self) -> np.ndarray:
        """Two-sided p-values of coefficient / standard error under the normal (see `cov_params_`)."""
        with self._guard():
            cov = self.cov_params_
            return inference.p_values(self._fitted_stream().parameters(), cov)

    def conf_int(self, alpha: float = 0.05) -> np.ndarray:
        """Wald confidence intervals of (``coef_``, ``intercept_``), intercept last.

        Parameters
        ----------
        alpha : float, default=0.05
            One minus the confidence level.

        Returns
        -------
        ndarray of shape (n_features + fit_intercept, 2)
            Lower and upper bounds, coefficient +- z_(1 - alpha/2) * ``bse_``.

        Raises
        ------
        NotFittedError
            No rows absorbed yet.
        velomar.inference.InferenceError
            Standard errors are not available (see `cov_params_`).
        ValueError
            `alpha` outside (0, 1).
        """
        with self._guard():
            cov = self.cov_params_
            return inference.conf_int(self._fitted_stream().parameters(), cov, alpha)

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
        with self._guard():
            cov = self.cov_params_
            stream = self._fitted_stream()
            info = [("rows", f"{stream.n_samples_seen:,} in {stream.n_batches:,} batches"),
                    ("covariance", {"model": "model-based (Huber)",
                                    "sandwich": "sandwich (HC1)"}[stream.structure["covariance"]]),
                    *self._loss_info(stream)]
            if stream.scale_rows is not None and stream.scale_rows != "given":
                info.append(("scale from", stream.scale_rows))
            if stream.forgetting != 1.0:
                info.append(("forgetting", f"{stream.forgetting:g} per batch (memory of about "
                                           f"{1 / (1 - stream.forgetting):.3g} batches)"))
            note = self.homogeneity_note()
            return inference.Summary(stream.parameters(), cov, self.parameter_names(), alpha,
                                     title=f"{type(self).__name__} results", info=info,
                                     notes=() if note is None else (note,))

    def homogeneity(self, alpha: Optional[float] = None) -> dict:
        """What the batches' drift tests say: is the stream one population?

        Every batch after the first is tested against the estimate fitted
        to the batches before it (a Huber score test whose variance includes
        that estimate's uncertainty; see `velomar.drift`).

        Parameters
        ----------
        alpha : float, default=None
            Level of a rejection; None takes `drift_alpha`.

        Returns
        -------
        dict
            "tested" (batches with a test), "rejected" (p-value below
            alpha), "alpha", "first_rejected_batch" (None when none),
            "smallest_pvalue" (None when no batch was tested), "untested"
            ({reason: count} of the batches after the first without a test)
            and "untested_batches" (the same as (first, last) ranges),
            "alarms" (the drift monitor's, each {"batch", "stat", "bound",
            "direction"}), "monitor" (its window, and the stream length and
            level its boundary holds) and "scale_drift" (None, or the
            median scale ratio of the last 20 batches when it lies outside
            [0.8, 1.25], with their first and last batch).

        Raises
        ------
        NotFittedError
            No batch received yet.
        ValueError
            `alpha` outside (0, 1).
        """
        if alpha is not None and not 0.0 < float(alpha) < 1.0:
            raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha!r}")
        with self._guard():
            return self._started_stream().homogeneity(alpha)

    def homogeneity_note(self, alpha: Optional[float] = None) -> Optional[str]:
        """None when there is nothing to say about the stream's homogeneity, else what there is, in words.

        For example "12 of 65 batches reject homogeneity at 1 % (the first
        is batch 3): the standard errors describe an average over a changing
        stream; the drift monitor raised an alarm of a lasting change, the
        first at batch 5 (mostly x2); batches 2-3 not tested: fewer than 500
        rows before them".  It also names a drift of the residual spread.
        `summary` prints it below the table.
        """
        result = self.homogeneity(alpha)
        return drift.homogeneity_note(result, self.parameter_names())

    def parameter_names(self) -> list:
        """Names of (``coef_``, ``intercept_``): the feature names (or x0, x1, ...) and "(intercept)" last."""
        names = getattr(self, "feature_names_in_", None)
        return inference.parameter_names(self.n_features_in_, bool(self.fit_intercept),
                                         None if names is None else list(names))

    # -- state access ----------------------------------------------------------------------------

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
        with self._guard():
            return self._fitted_stream().engine_state()

    @classmethod
    def from_stream(cls, stream: RenewableStream, *, params: Optional[dict] = None, feature_names=None,
                    target_name: Optional[str] = None) -> "RenewableHuberRegressor":
        """An estimator over `stream`, with `params` (default: the stream's settings).

        Parameters
        ----------
        stream : velomar.stream.RenewableStream
            A fitted stream; the estimator takes it over.
        params : dict, default=None
            Estimator parameters; the stream's structural settings win.
        feature_names : sequence of str, default=None
            Column names of the features, when known.
        target_name : str, default=None
            Name of the target column.
        """
        settings = {**(stream.settings if params is None else params), **stream.structure}
        estimator = cls(**{name: settings[name] for name in cls._get_param_names()})
        estimator.n_features_in_ = stream.n_features
        if feature_names is not None and len(feature_names):
            estimator.feature_names_in_ = np.asarray([str(name) for name in feature_names], dtype=object)
        if target_name is not None:
            estimator.target_name_ = str(target_name)
        estimator._stream = stream
        return estimator

    def adopt(self, other: "RenewableHuberRegressor") -> "RenewableHuberRegressor":
        """Take over `other`'s stream and feature names (a fit computed elsewhere); returns self."""
        with self._guard():
            _restore_names(self, _saved_names(other))
            self._stream = other.__dict__.get("_stream")
            if getattr(other, "target_name_", None) is not None:
                self.target_name_ = other.target_name_
        return self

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
        return load_checkpoint(path, backend=backend)

    # -- pickling: the stream pickles itself ---------------------------------------------------

    def __getstate__(self) -> dict:
        with self._guard():
            return dict(super().__getstate__())

    def __setstate__(self, state: dict) -> None:
        state = dict(state)
        if "_stream" not in state and ("_fitted_structure" in state or "_engine_state" in state):
            state = _from_legacy_layout(type(self), state)
        super().__setstate__(state)


# ---------------------------------------------------------------------------
# Checkpoints of estimators


def save_checkpoint(estimator: RenewableHuberRegressor, path: "str | os.PathLike[str]", *,
                    run: Optional[checkpoint.RunRecord] = None, coding: Optional[dict] = None) -> None:
    """Write the fitted estimator to `path` atomically (see `velomar.checkpoint`).

    Parameters
    ----------
    estimator : RenewableHuberRegressor
        A fitted estimator.
    path : str or os.PathLike
        Target file; replaced only once the new file is complete.
    run : velomar.checkpoint.RunRecord, default=None
        The data source and rows read, for a later run to continue after
        them (`velomar.checkpoint.run_record`).
    coding : dict, default=None
        The coding of categorical columns (`velomar.checkpoint.categorical_coding`).

    Raises
    ------
    NotFittedError
        The estimator has absorbed no rows.
    OSError
        The file cannot be written.
    """
    with estimator._guard():
        stream = estimator._fitted_stream()
        contents = {
            "params": estimator.get_params(deep=False),
            "feature_names": getattr(estimator, "feature_names_in_", None),
            "target_name": getattr(estimator, "target_name_", None),
            "stream": stream.export(),
        }
    checkpoint.write_checkpoint(path, contents, run=run, coding=coding)


def load_checkpoint(path: "str | os.PathLike[str]", *, backend: Optional[str] = None,
                    n_features: Optional[int] = None) -> RenewableHuberRegressor:
    """A `RenewableHuberRegressor` resumed from the checkpoint at `path`.

    Parameters
    ----------
    path : str or os.PathLike
        The checkpoint file.
    backend : {"auto", "cuda", "numpy"}, default=None
        Overrides the saved backend choice.  With None, a model saved on a
        backend that is not available here continues on "numpy" with a
        `BackendFallbackWarning`.
    n_features : int, default=None
        The feature count of the caller's data; a checkpoint fitted on
        another count is refused.

    Returns
    -------
    RenewableHuberRegressor
        The resumed estimator.

    Raises
    ------
    velomar.CheckpointError
        The file is missing, not a checkpoint, of an unsupported version,
        damaged, or fitted on another feature count.
    ValueError
        `backend` is not a backend name.
    velomar.backends.BackendUnavailableError
        The `backend` asked for cannot run here.
    """
    if backend is not None:
        backends.resolve_backend(backend)  # refuses an unknown name or an unavailable backend
    contents = checkpoint.read_checkpoint(path, n_features=n_features)
    where = os.fspath(path)

    def fail(message):
        raise checkpoint.CheckpointError(f"{where}: damaged checkpoint: {message}")

    params = contents["params"]
    estimator = _checkpoint_class(params)()
    unknown = sorted(set(params) - set(estimator.get_params()))
    if unknown:
        fail(f"unknown parameters {', '.join(unknown)}")
    estimator.set_params(**params)
    try:
        estimator._validate_params()
    except (TypeError, ValueError) as error:
        fail(f"invalid stored parameter: {error}")
    settings = estimator._stream_settings()
    saved_backend = settings["backend"]
    if backend is not None:
        settings["backend"] = backend
    _check_stored_device(where, settings)
    try:
        stream = RenewableStream.from_export(contents["stream"], settings, backend=backend,
                                             recorded_backend=saved_backend)
    except backends.BackendUnavailableError:
        raise
    except StreamStateError as error:
        fail(str(error))
    except (TypeError, ValueError, RuntimeError, OverflowError, ArithmeticError) as error:
        fail(f"the engine refused the stored state: {error}")
    return type(estimator).from_stream(stream, params=settings, feature_names=contents["feature_names"],
                                       target_name=contents["target_name"])


def _fit_rows(estimator, X, y, w, n_features: int):
    """A new stream fitted on validated rows in `estimator.batch_size` batches: (stream, records).

    The units come from a uniform sample of all rows when the scale is
    estimated; with a given scale all the rows there are fix the
    standardization."""
    if w is not None and not np.any(w > 0):
        raise ValueError("sample_weight: all weights are zero; at least one row needs a positive weight")
    settings = estimator._stream_settings()
    stream = RenewableStream(settings, n_features)
    stream.plan_rows(X.shape[0])
    if isinstance(estimator.scale, str):
        *sample, words = _scale_sample(X, y, w)
        stream.fix_units(*sample, settings, words)
    records = []
    for start in range(0, X.shape[0], estimator.batch_size):
        stop = start + estimator.batch_size
        part = _drop_missing(_dense(X[start:stop]), y[start:stop], None if w is None else w[start:stop])
        records += stream.absorb(*part[:3], settings, dropped=part[3])
    if not stream.fitted:
        if isinstance(estimator.scale, str):
            raise ValueError(stream.too_few_rows_message())
        records += stream.finish(settings)
    return stream, records


def _summed(total: Optional[dict], sums: dict) -> dict:
    """Two batches' refinement sums added key by key (the score sums within too)."""
    if total is None:
        return sums
    out = {}
    for key, value in sums.items():
        out[key] = _summed(total[key], value) if isinstance(value, dict) else total[key] + value
    return out


def stream_settings(model) -> dict:
    """The settings `model`'s stream is fitted with (what a merge compares and a merged model keeps)."""
    return model._stream_settings()


def _checkpoint_class(params):
    """The estimator class a checkpoint's parameters belong to."""
    if "quantile" in params:
        return RenewableQuantileRegressor
    return RenewableHuberRegressor


# ---------------------------------------------------------------------------
# Helpers


def _check_stored_device(where, settings) -> None:
    """Refuse, as what it is, a model fitted on a CUDA device this machine does not have."""
    try:
        concrete = backends.resolve_backend(settings["backend"])
    except backends.BackendUnavailableError:
        return  # the state falls back to the NumPy engine, with its warning
    device, count = int(settings["device_id"]), backends.device_count() if concrete == "cuda" else 0
    if concrete == "cuda" and not 0 <= device < count:
        have = f"devices 0 to {count - 1}" if count > 1 else "device 0" if count else "no device"
        raise checkpoint.CheckpointError(
            f"{where}: the model was fitted on CUDA device {device}, which this machine lacks (it has {have}); "
            "load it with backend='numpy' (--backend numpy), or on a machine with that device")


def _saved_names(estimator) -> dict:
    return {name: estimator.__dict__[name] for name in ("n_features_in_", "feature_names_in_")
            if name in estimator.__dict__}


def _restore_names(estimator, saved: dict) -> None:
    for name in ("n_features_in_", "feature_names_in_"):
        estimator.__dict__.pop(name, None)
    estimator.__dict__.update(saved)


def _dlpack_device(array):
    """(device type, ordinal) of an array outside host memory that speaks DLPack, else None."""
    if isinstance(array, np.ndarray) or not (hasattr(array, "__dlpack_device__") and hasattr(array, "__dlpack__")):
        return None
    try:
        kind, ordinal = array.__dlpack_device__()
    except Exception:  # a producer that cannot say where it lives is treated as host data
        return None
    return None if int(kind) == 1 else (int(kind), int(ordinal))


def _device_rows(array, start: int, step: int, rows: int):
    """Rows start:start+step of a device array (the producer's own slicing, a view), or the whole array."""
    if array is None or rows <= step:
        return array
    try:
        return array[start:start + step]
    except (TypeError, ValueError, IndexError) as error:
        raise TypeError(f"fit takes device arrays in batches of batch_size={step} rows, but a "
                        f"{type(array).__name__} cannot be sliced by rows ({error}); pass the batches to "
                        "partial_fit, or set batch_size to at least the number of rows") from None


def _device_output(vector):
    """Device predictions as CuPy when it is installed and the device is real, else as they came."""
    if backends.is_emulated():
        return vector
    try:
        import cupy
    except ImportError:
        return vector
    return cupy.from_dlpack(vector)


def _dense(X):
    """A batch's rows as a dense array: the engine takes dense rows, so sparse input costs rows x features."""
    return X.toarray() if scipy.sparse.issparse(X) else X


def _predict_rows(stream, X, batch_size: int, drop: bool) -> np.ndarray:
    """Predictions of dense rows; with missing="drop" NaN for a row with a NaN feature."""
    if not drop:
        return stream.predict(X, batch_size)
    _refuse_infinity(X, "X")
    complete = ~np.any(np.isnan(X), axis=1)
    out = np.full(X.shape[0], np.nan)
    if np.any(complete):
        out[complete] = stream.predict(X[complete], batch_size)
    return out


def _refuse_infinity(array, name: str) -> None:
    if np.any(np.isinf(array)):
        raise ValueError(f"Input {name} contains infinity or a value too large for dtype('float64'); "
                         "missing='drop' drops rows with NaN only")


def _scale_sample(X, y, w):
    """(X, y, w, words): a uniform sample of the complete rows with positive weight, which fixes the units.

    `scale_sample_rows` rows at most, drawn with a fixed seed; all of them
    when there are fewer.
    """
    if scipy.sparse.issparse(X):
        nan_entries = X.copy()
        nan_entries.data = np.isnan(nan_entries.data)
        incomplete = np.asarray(nan_entries.sum(axis=1)).ravel() > 0
    else:
        incomplete = np.any(np.isnan(X), axis=1)
    usable = ~(np.isnan(y) | incomplete)
    if w is not None:
        usable &= w > 0  # False for NaN
    rows = np.flatnonzero(usable)
    size = scale_sample_rows(X.shape[1] + 1)
    chosen = rows[uniform_sample(len(rows), size)]
    words = (f"all {len(rows):,} rows" if len(chosen) == len(rows)
             else f"a uniform sample of {len(chosen):,} of the {len(rows):,} rows")
    return _dense(X[chosen]), y[chosen], None if w is None else w[chosen], words


def _drop_missing(X, y, w):
    """(X, y, w, dropped): the rows without NaN in X, y or w, and how many were dropped."""
    missing = np.isnan(y) | np.any(np.isnan(X), axis=1)
    if w is not None:
        missing |= np.isnan(w)
    dropped = int(np.count_nonzero(missing))
    if not dropped:
        return X, y, w, 0
    keep = ~missing
    return X[keep], y[keep], None if w is None else w[keep], dropped


def _naming_collinear(error, names):
    """The not-positive-definite error naming the terms of its null direction (see `collinear_terms`)."""
    terms = [names[index] for index in getattr(error, "terms", ()) if index < len(names)]
    if not terms:
        return error
    intercept = inference.INTERCEPT_NAME in names
    columns = [term for term in terms if term != inference.INTERCEPT_NAME]
    if len(columns) == 1:
        # Standardized, a constant column is zero: its direction alone is null.
        state = "constant" if intercept else "zero in every row"
        what, advice = f"column {columns[0]!r} is {state}", "leave it out of the features"
    else:
        what, advice = f"columns {', '.join(map(repr, columns))} are collinear", "leave one of them out"
    named = inference.InferenceError(f"no covariance: {what}, so the information matrix is not positive "
                                     f"definite; {advice}")
    named.terms = error.terms
    return named


@contextlib.contextmanager
def _nan_advice():
    """scikit-learn's refusal of NaN, pointing at missing="drop" instead of other estimators."""
    try:
        yield
    except ValueError as error:
        text = str(error)
        if "contains NaN" not in text:
            raise
        first = text.split(".")[0]  # "Input X contains NaN" / "Input y contains NaN"
        raise ValueError(f'{first}; missing="drop" leaves such rows out of fitting (counted in '
                         "n_samples_dropped_) and predicts them as NaN, or impute them first "
                         "(sklearn.impute in a Pipeline)") from None


def _validate_weights(sample_weight, n_rows: int, allow_nan: bool = False):
    """Validated non-negative float64 weights, or None for an unweighted batch."""
    if sample_weight is None:
        return None
    if isinstance(sample_weight, numbers.Number):
        sample_weight = np.full(n_rows, sample_weight, dtype=np.float64)
    w = check_array(sample_weight, ensure_2d=False, dtype=np.float64, input_name="sample_weight",
                    ensure_min_samples=0, ensure_all_finite="allow-nan" if allow_nan else True)
    if w.ndim != 1 or w.shape[0] != n_rows:
        raise ValueError(f"sample_weight.shape == {w.shape}, expected ({n_rows},)")
    if np.any(w < 0):
        raise ValueError("Negative values in data passed to sample_weight")
    return w


def _from_legacy_layout(cls, state: dict) -> dict:
    """The state of an estimator pickled before the stream object existed, in today's layout."""
    state = dict(state)
    engine_state = state.pop("_engine_state", None)
    structure = dict(state.pop("_fitted_structure", {}))
    without_scores = "covariance" not in state  # pickled before the score sums were kept
    if without_scores:
        state["covariance"] = "model"
        structure["covariance"] = "model"
    settings = {**cls().get_params(deep=False),
                **{name: state[name] for name in cls._get_param_names() if name in state}, **structure}
    held = state.pop("_held", [])
    transform = state.pop("_transform", None)
    scores = state.pop("_scores", None)
    gap = state.pop("_scores_gap", None)
    if without_scores and engine_state is not None:
        gap = {"reason": "it was pickled by a velomar that kept no score sums",
               "rows": int(engine_state["n_samples_seen"])}
    diagnostics = state.get("diagnostics_", [])
    scale = state.get("scale_")
    backend = state.get("backend_")
    for name in ("_small_batches_warned", "_engine", "coef_", "intercept_", "n_samples_seen_", "n_batches_",
                 "n_iter_", "weight_sum_", "scale_", "backend_", "device_", "diagnostics_", "n_samples_held_"):
        state.pop(name, None)
    n_features = int(state["n_features_in_"])
    if engine_state is not None:
        stream = RenewableStream.from_export({
            "state": engine_state, "scale": scale, "transform": transform, "diagnostics": diagnostics,
            "scores": None if scores is None else scores.to_dict(), "scores_gap": gap, "kept": None,
            "backend": backend, "n_features": n_features}, settings)
    else:
        stream = RenewableStream(settings, n_features)
        for X, y, w in held:
            stream.absorb(X, y, w, settings)
    state["_stream"] = stream
    return state

# ---------------------------------------------------------------------------
# Quantile regression
#
# `RenewableQuantileRegressor`: streaming quantile regression, one renewable update per batch.
#
# The estimator fits the conditional q-quantile x'beta(q) of the target with
# the check loss rho_q(r) = r (q - 1{r < 0}) smoothed by a Gaussian kernel of
# bandwidth h (convolution-smoothed quantile regression):
#
#     l(r) = r (q - Phi(-r/h)) + h phi(r/h),   psi(r) = q - Phi(-r/h),   psi'(r) = phi(r/h) / h.
#
# The smoothed loss is convex and infinitely differentiable with a curvature
# that never vanishes, so the engine's Newton update, its renewable
# information matrix J = sum X' diag(w psi'(r)) X and the score sums work as
# they do for Huber's loss; standard errors are the sandwich J^-1 K J^-1 with
# K = sum w^2 psi(r)^2 x x' (valid under heteroscedastic errors, the usual case
# for quantiles).  Everything else is the Huber estimator's machinery
# (`velomar.estimator`): the stream object, the warm-up, units, checkpoints,
# merging, Dask, device arrays, missing values, forgetting and the drift test.
#
# The bandwidth
# -------------
# The smoothing moves the estimate: the coefficients of the smoothed loss
# differ from those of the check loss by a bias of order h^2, while their
# standard error falls like n^(-1/2).  The rule of smoothed quantile regression,
#
#     h = scale * ((p + ln n) / n)^(2/5)            (scale the residual scale, p the coefficients)
#
# keeps that bias a small share of the standard error at n rows, but only at
# those n: a stream's h cannot follow n as rows arrive, because the renewable
# state keeps each batch's curvature at the loss it was fitted with (a
# shrinking h would change the objective under the information already
# absorbed).  h is therefore fixed with the units, as the Huber threshold is:
# ``bandwidth="auto"`` applies the rule to the rows the stream plans for:
# `planned_rows` when given, else all rows of a `fit`, else 1,000,000 rows
# for a stream fed by `partial_fit`.  The rule at the rows of the warm-up
# (500 for a few columns) would smooth far too much for a long stream.
# Measured in the population (heteroscedastic normal errors, y = 1 + x1 +
# 0.5 x2 + (0.5 + 0.5 x1) e, x1 ~ U(0, 2), q = 0.9, n = 100,000 rows), the
# bias of the intercept in standard errors of the estimate:
#
#     h planned for n0 rows     500      2,000    10,000    100,000
#     bias / standard error     6.3      2.4      0.74      0.13
#
# (the slopes of x1: 1.9, 0.72, 0.23, 0.04; at q = 0.5 the bias vanishes for
# symmetric errors).  A stream longer than the rows it planned for keeps
# its h, so its bias relative to the standard error grows like
# sqrt(n / n0); a bandwidth planned for more rows than arrive costs little
# (the curvature is estimated from fewer rows near the quantile).  A positive
# number sets h in the units of the target.
#
# Several quantiles
# -----------------
# ``quantile=[0.1, 0.5, 0.9]`` fits one stream per level in one pass: each
# batch is validated, made dense and cleared of missing rows once, then given
# to every level's stream (`estimators_`), so the data are read once whatever
# the number of levels.  `predict` returns one column per level, sorted along
# each row (rearrangement: fitted linear quantiles may cross where the data
# are thin, and sorting the predicted values restores their order without
# moving any level's coefficients; ``noncrossing=False`` keeps them as
# fitted).  `coef_` is then (levels, features) and `summary` gives one table
# per level.


def check_loss(residuals, quantile: float) -> np.ndarray:
    """rho_q(r) = r (q - 1{r < 0}): the loss whose mean the quantile fit minimizes (its prequential error)."""
    r = np.asarray(residuals, dtype=np.float64)
    return r * (quantile - (r < 0))


class QuantileSummaries:
    """The summaries of several quantile levels: prints them in turn; ``.levels`` and ``.summaries``."""

    def __init__(self, levels: Sequence[float], summaries: Sequence["inference.Summary"]):
        self.levels = list(levels)
        self.summaries = list(summaries)

    def __str__(self) -> str:
        return "\n\n".join(str(summary) for summary in self.summaries)

    def __getitem__(self, index):
        return self.summaries[index]

    def __len__(self) -> int:
        return len(self.summaries)


class RenewableQuantileRegressor(RenewableHuberRegressor):
    """Quantile regression fitted on a stream of batches, one renewable update per batch.

    It shares the Huber estimator's machinery (`RenewableHuberRegressor`,
    of which it is a subclass): `partial_fit`, `fit`, `predict`, `summary`,
    checkpoints, units, missing values, forgetting, device arrays, merging
    and the drift test, with the smoothed check loss in place of Huber's
    (see `velomar.estimator`).

    Parameters
    ----------
    quantile : float in (0, 1) or sequence of them, default=0.5
        The level q of the conditional quantile.  Several levels fit one
        stream per level in one pass over the data (see "Several
        quantiles" in `velomar.estimator`).
    bandwidth : "auto" or float, default="auto"
        Smoothing bandwidth h of the check loss.  "auto": scale * ((p +
        ln n) / n)^(2/5) with n = `planned_rows`, else the rows of `fit`'s
        data, else 1,000,000 for a stream, fixed with the units (after the
        warm-up with ``scale="auto"``).  A positive number: h in the units
        of the target.
    planned_rows : int, default=None
        The rows the stream is expected to hold, for the bandwidth rule.
    noncrossing : bool, default=True
        With several levels, sort each row's predictions across levels.
    scale, fit_intercept, ridge, tol, max_iter, batch_size, dtype, backend, device_id, cuda_graphs, fast_math,
    missing, forgetting, drift_alpha
        As for `RenewableHuberRegressor`.  The residual scale is estimated
        as there (the Huber fit's robust scale); it sets the units and the
        automatic bandwidth.
    covariance : {"sandwich", "model"} or None, default="sandwich"
        "sandwich": J^-1 K J^-1 (valid under heteroscedastic errors);
        "model": q(1 - q) / f(0)^2 (X'X)^-1 in its smoothed form, for errors
        whose density at the quantile is the same in every row.

    Attributes
    ----------
    bandwidth_ : float
        The bandwidth h in use, in the units of the target.
    quantile_ : float or ndarray
        The level(s) fitted.
    estimators_ : list of RenewableQuantileRegressor
        With several levels: one fitted estimator per level.
    coef_, intercept_, n_samples_seen_, n_batches_, diagnostics_, scale_, backend_, ... :
        As for `RenewableHuberRegressor`; with several levels `coef_` has
        shape (levels, features) and `intercept_` (levels,).  The records'
        "prequential_mae" holds the batch's mean check loss at the estimate
        before it (in the units of y); "scale_ratio" compares the batch's
        median absolute residual with that of normal errors at level q.

    Notes
    -----
    The L1 penalty is not available with the quantile loss.

    Examples
    --------
    >>> import numpy as np
    >>> from velomar import RenewableQuantileRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(0, 2, size=(4_000, 1))
    >>> y = 1.0 + X[:, 0] + (0.5 + 0.5 * X[:, 0]) * rng.normal(size=4_000)
    >>> model = RenewableQuantileRegressor(quantile=0.9, backend="numpy")
    >>> for start in range(0, 4_000, 1_000):
    ...     model = model.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
    >>> print(model.coef_.round(1), round(model.intercept_, 1))
    [1.7] 1.6
    """

    _parameter_constraints: dict = {
        **{name: constraint for name, constraint in RenewableHuberRegressor._parameter_constraints.items()
           if name not in ("tau", "penalty", "lambda_scale", "bandwidth_scale")},
        "quantile": [Interval(Real, 0, 1, closed="neither"), "array-like"],
        "bandwidth": [StrOptions({"auto"}), Interval(Real, 0, None, closed="neither")],
        "planned_rows": [Interval(Integral, 2, None, closed="left"), None],
        "noncrossing": ["boolean"],
    }

    #: The quantile loss has no penalty (the L1 penalty is available for the Huber loss only).
    penalty = "none"

    def __init__(self, quantile: Any = 0.5, *, bandwidth: Any = "auto", planned_rows: Optional[int] = None,
                 noncrossing: bool = True, scale: Any = "auto", fit_intercept: bool = True, ridge: float = 1e-8,
                 tol: float = 1e-6, max_iter: int = 100, batch_size: int = 10_000, dtype: str = "float64",
                 backend: str = "auto", device_id: int = 0, cuda_graphs: bool = False, fast_math: bool = False,
                 covariance: Optional[str] = "sandwich", missing: str = "raise", forgetting: float = 1.0,
                 drift_alpha: float = drift.DEFAULT_ALPHA) -> None:
        self.quantile = quantile
        self.bandwidth = bandwidth
        self.planned_rows = planned_rows
        self.noncrossing = noncrossing
        self.scale = scale
        self.fit_intercept = fit_intercept
        self.ridge = ridge
        self.tol = tol
        self.max_iter = max_iter
        self.batch_size = batch_size
        self.dtype = dtype
        self.backend = backend
        self.device_id = device_id
        self.cuda_graphs = cuda_graphs
        self.fast_math = fast_math
        self.covariance = covariance
        self.missing = missing
        self.forgetting = forgetting
        self.drift_alpha = drift_alpha

    # -- parameters ---------------------------------------------------------------------------

    def _levels(self) -> Optional[list]:
        """The levels of a multi-quantile estimator, None for one level."""
        if isinstance(self.quantile, Real) and not isinstance(self.quantile, bool):
            return None
        return [float(q) for q in np.asarray(self.quantile, dtype=np.float64).reshape(-1)]

    def _validate_params(self) -> None:
        """scikit-learn's constraints, then a quantile in (0, 1) (each of several), finite numbers, the bandwidth.

        Raises
        ------
        sklearn.utils._param_validation.InvalidParameterError
            A parameter outside its constraint (a ValueError and a TypeError).
        ValueError
            A quantile outside (0, 1) or repeated, a bandwidth that is not
            positive and finite, a non-finite number, `fast_math` with float64.
        """
        super(RenewableHuberRegressor, self)._validate_params()
        levels = self._levels()
        if levels is not None:
            try:
                array = np.asarray(self.quantile, dtype=np.float64)
            except (TypeError, ValueError):
                raise ValueError(f"quantile must be a number in (0, 1) or a list of them, got {self.quantile!r}")
            if array.ndim != 1 or not levels:
                raise ValueError(f"quantile must be a number in (0, 1) or a list of them, got {self.quantile!r}")
            if len(set(levels)) != len(levels):
                raise ValueError(f"quantile lists a level twice: {self.quantile!r}")
        for q in levels or [float(self.quantile)]:
            if not (math.isfinite(q) and 0.0 < q < 1.0):
                raise ValueError(f"quantile must lie strictly between 0 and 1, got {q!r}")
        if not isinstance(self.bandwidth, str) and not (math.isfinite(float(self.bandwidth))
                                                         and float(self.bandwidth) > 0):
            raise ValueError(f"bandwidth must be 'auto' or a finite positive number, got {self.bandwidth!r}")
        for name in ("ridge", "tol"):
            if not math.isfinite(float(getattr(self, name))):
                raise ValueError(f"{name} must be finite, got {getattr(self, name)!r}")
        if not isinstance(self.scale, str) and not math.isfinite(float(self.scale)):
            raise ValueError(f"scale must be 'auto' or a finite positive number, got {self.scale!r}")
        if self.fast_math and self.dtype == "float64":
            raise ValueError("fast_math is supported only by float32 CUDA engines")

    def set_params(self, **params):
        if params.get("penalty") == "l1":
            raise ValueError("the L1 penalty is available for the Huber loss only")
        return super().set_params(**params)

    def _stream_settings(self) -> dict:
        settings = self.get_params(deep=False)
        levels = self._levels()
        settings.update(loss="quantile", quantile=float(self.quantile) if levels is None else levels[0],
                        penalty="none")
        settings["planned_rows"] = self.planned_rows or self.__dict__.get("_fit_rows")
        return settings

    def _loss_info(self, stream) -> list:
        scale = f"residual scale {stream.scale:.6g}" + (" (provisional)" if stream.warming_up else "")
        h = stream.bandwidth
        how = "given" if not isinstance(self.bandwidth, str) else "rule"
        return [("loss", f"quantile {stream.quantile:g} (check loss, Gaussian smoothing)"),
                ("bandwidth", f"{h:.6g} ({how}; {h / stream.scale:.3g} x {scale})")]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.single_output = True
        return tags

    # -- one level or several --------------------------------------------------------------------

    def _level_estimator(self, q: float) -> "RenewableQuantileRegressor":
        params = self.get_params(deep=False)
        params["quantile"] = q
        return RenewableQuantileRegressor(**params)

    @property
    def quantile_(self):
        levels = self._levels()
        return float(self.quantile) if levels is None else np.asarray(levels)

    @property
    def estimators_(self) -> list:
        members = self.__dict__.get("_members")
        if members is None:
            raise AttributeError("estimators_: the estimator fits one level (or is not fitted yet)")
        return list(members)

    def _multi(self) -> bool:
        return self.__dict__.get("_members") is not None or (self._levels() is not None
                                                             and self.__dict__.get("_stream") is None)

    def __sklearn_is_fitted__(self) -> bool:
        members = self.__dict__.get("_members")
        if members is not None:
            return all(member.__sklearn_is_fitted__() for member in members)
        return super().__sklearn_is_fitted__()

    def _multi_members(self, reset: bool) -> list:
        members = self.__dict__.get("_members")
        if members is None or reset:
            members = [self._level_estimator(q) for q in self._levels()]
        return members

    def partial_fit(self, X, y, sample_weight=None) -> "RenewableQuantileRegressor":
        """Absorb one batch; with several levels, into every level's stream (validated once).

        See `RenewableHuberRegressor.partial_fit`.
        """
        self._validate_params()
        if self._levels() is None:
            if self.__dict__.get("_members") is not None:
                raise ValueError("quantile changed from several levels to one after the first batch; call fit "
                                 "to start a new stream")
            return super().partial_fit(X, y, sample_weight)
        with self._guard():
            return self._absorb_levels(X, y, sample_weight, reset=False)

    def fit(self, X, y, sample_weight=None) -> "RenewableQuantileRegressor":
        """Start new streams and absorb (X, y) in batches of `batch_size` rows (see `RenewableHuberRegressor.fit`)."""
        self._validate_params()
        if self._levels() is None:
            self.__dict__.pop("_members", None)
            return super().fit(X, y, sample_weight)
        with self._guard():
            return self._absorb_levels(X, y, sample_weight, reset=True)

    def _absorb_levels(self, X, y, sample_weight, *, reset: bool) -> "RenewableQuantileRegressor":
        """Several levels: validate and prepare the batch once, then give it to every level's stream.

        All or nothing: when any level refuses the batch, no level keeps it.
        """
        members = self.__dict__.get("_members")
        if members is not None and not reset and [m.quantile for m in members] != self._levels():
            raise ValueError(f"quantile changed from {[m.quantile for m in members]} to {self._levels()} after "
                             "the first batch; call fit to start new streams")
        first = members is None or reset
        names = _saved_names(self)
        if self._device_input(X, y, sample_weight):
            raise ValueError("several quantile levels take host arrays; fit each level's estimator on the "
                             "device batches")
        try:
            X, y, w = self._validate_batch(X, y, sample_weight, reset=first)
        except BaseException:
            if first:
                _restore_names(self, names)
            raise
        targets = self._multi_members(reset=first)
        saved = [member.__dict__.get("_stream") for member in targets]
        snapshots = [None if stream is None else stream.__getstate__() for stream in saved]
        try:
            for member in targets:
                _restore_names(member, _saved_names(self))
            if reset:
                for member in targets:
                    member._fit_prepared(X, y, w)
            else:
                dense = _drop_missing(_dense(X), y, w)
                for member in targets:
                    member._partial_fit_prepared(*dense)
        except BaseException:
            if first:
                _restore_names(self, names)
            else:
                for member, stream, snapshot in zip(targets, saved, snapshots):
                    if stream is not None:
                        stream.__setstate__(snapshot)
            raise
        self._members = targets
        self.__dict__.pop("_stream", None)
        return self

    def _partial_fit_prepared(self, X, y, w, dropped: int) -> None:
        """One level's share of a multi-level batch: rows already validated, dense and without NaN."""
        stream = self.__dict__.get("_stream")
        settings = self._stream_settings()
        if stream is None:
            stream = RenewableStream(settings, self.n_features_in_)
        records = stream.absorb(X, y, w, settings, dropped=dropped)
        self._stream = stream
        self._warn(stream, records)

    def _fit_prepared(self, X, y, w) -> None:
        """One level's `fit` on validated rows (sparse rows are made dense batch by batch there)."""

        stream, records = _fit_rows(self, X, y, w, self.n_features_in_)
        self._stream = stream
        self._warn(stream, records, n_batches=stream.n_batches)

    def _refinement_streams(self) -> list:
        if self.__dict__.get("_members") is not None:
            return [member._fitted_stream() for member in self._members_or_fail()]
        return super()._refinement_streams()

    @property
    def refinement_(self):
        """The last refinement pass per level with several levels (see `RenewableHuberRegressor.refinement_`)."""
        if self.__dict__.get("_members") is not None:
            return [member.refinement_ for member in self._members_or_fail()]
        return super().refinement_

    def _members_or_fail(self) -> list:
        members = self.__dict__.get("_members")
        if members is None or not all(member.__sklearn_is_fitted__() for member in members):
            raise NotFittedError(f"this {type(self).__name__} instance is not fitted yet; call fit or "
                                 "partial_fit first")
        return members

    # -- what several levels change ------------------------------------------------------------------

    @property
    def coef_(self) -> np.ndarray:
        if self.__dict__.get("_members") is not None:
            return np.vstack([member.coef_ for member in self._members_or_fail()])
        return super().coef_

    @property
    def intercept_(self):
        if self.__dict__.get("_members") is not None:
            return np.array([member.intercept_ for member in self._members_or_fail()])
        return super().intercept_

    @property
    def bandwidth_(self):
        if self.__dict__.get("_members") is not None:
            return np.array([member.bandwidth_ for member in self._members_or_fail()])
        return self._fitted_stream().bandwidth

    @property
    def stream_(self) -> RenewableStream:
        if self.__dict__.get("_members") is not None:
            raise AttributeError("stream_: an estimator of several levels holds one stream per level; see "
                                 "estimators_[k].stream_")
        return super().stream_

    def __getattribute__(self, name):
        # The fitted attributes of one stream read the first level's with several levels (the rows,
        # batches, units and backend are the same for every level).
        if name in _SHARED_FITTED and object.__getattribute__(self, "__dict__").get("_members") is not None:
            members = object.__getattribute__(self, "_members_or_fail")()
            return getattr(members[0], name)
        return object.__getattribute__(self, name)

    def predict(self, X) -> np.ndarray:
        """Predicted quantiles: (n_samples,) for one level, (n_samples, levels) for several.

        With several levels and ``noncrossing=True`` each row's predictions
        are sorted across the levels (rearrangement), so they never cross.
        """
        members = self.__dict__.get("_members")
        if members is None:
            return super().predict(X)
        members = self._members_or_fail()
        first = members[0]
        with self._guard():
            from sklearn.utils.validation import validate_data

            drop = self.missing == "drop"
            X = validate_data(self, X, reset=False, dtype=np.float64, accept_sparse="csr",
                              ensure_all_finite="allow-nan" if drop else True)
            X = _dense(X)
            step = int(self.batch_size)
            columns = [_predict_rows(member._fitted_stream(), X, step, drop) for member in members]
        del first
        out = np.column_stack(columns)
        if self.noncrossing:
            order = np.argsort(self._levels())
            out[:, order] = np.sort(out[:, order], axis=1)
        return out

    def score(self, X, y, sample_weight=None) -> float:
        """R^2 for one level; for several, the mean over levels of 1 - check loss / check loss of the
        level's unconditional quantile (Koenker and Machado's R^1)."""
        if self.__dict__.get("_members") is None:
            return super().score(X, y, sample_weight)
        predicted = self.predict(X)
        y = np.asarray(y, dtype=np.float64)
        w = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
        values = []
        for k, q in enumerate(self._levels()):
            fitted = np.average(check_loss(y - predicted[:, k], q), weights=w)
            plain = np.average(check_loss(y - np.quantile(y, q), q), weights=w)
            values.append(1.0 - fitted / plain if plain > 0 else 0.0)
        return float(np.mean(values))

    def summary(self, alpha: float = 0.05):
        """The coefficient table with sandwich standard errors; with several levels one per level
        (`QuantileSummaries`).  See `RenewableHuberRegressor.summary`."""
        if self.__dict__.get("_members") is None:
            return super().summary(alpha)
        members = self._members_or_fail()
        return QuantileSummaries(self._levels(), [member.summary(alpha) for member in members])

    def conf_int(self, alpha: float = 0.05) -> np.ndarray:
        if self.__dict__.get("_members") is None:
            return super().conf_int(alpha)
        return np.stack([member.conf_int(alpha) for member in self._members_or_fail()])

    @property
    def cov_params_(self):
        if self.__dict__.get("_members") is None:
            return super().cov_params_
        return np.stack([member.cov_params_ for member in self._members_or_fail()])

    def save(self, path) -> None:
        """Write a checkpoint (one level; several levels: save each of `estimators_`)."""
        if self.__dict__.get("_members") is not None:
            raise ValueError("a checkpoint holds one stream: save each level's estimator, "
                             "model.estimators_[k].save(path)")
        save_checkpoint(self, path)

    @classmethod
    def load(cls, path, *, backend: Optional[str] = None) -> "RenewableQuantileRegressor":
        """A quantile estimator resumed from a checkpoint; a checkpoint of the Huber loss is refused."""
        model = load_checkpoint(path, backend=backend)
        if not isinstance(model, RenewableQuantileRegressor):
            from .checkpoint import CheckpointError

            raise CheckpointError(f"{path}: the checkpoint holds a model of the Huber loss, not a quantile "
                                  "model; load it with RenewableHuberRegressor.load")
        return model


# Fitted attributes that several levels share, read from the first level.
_SHARED_FITTED = frozenset(("n_samples_seen_", "n_batches_", "n_iter_", "weight_sum_", "scale_", "scale_warming_up_",
                            "backend_", "device_", "n_samples_held_", "n_samples_dropped_", "diagnostics_"))

#: The default rows the bandwidth rule plans for (`velomar.stream.DEFAULT_PLANNED_ROWS`).
PLANNED_ROWS = DEFAULT_PLANNED_ROWS
