"""`RenewableHuberRegressor`: streaming Huber regression with scikit-learn conventions.

The estimator validates each batch, converts it to C-contiguous arrays of the
engine's element type and hands it to an engine (`velomar.backends`), which
keeps the renewable state: the coefficients, the cumulative information
matrix and the counters.  After every batch the coefficients and the batch's
diagnostics are read back from the engine's result.

Huber's threshold is meant for residuals of unit scale.  With ``scale="auto"``
the residual scale is estimated once, from the first batch, by a Huber fit
with MAD rescaling; the engine then works with the threshold ``tau * scale_``
and the bandwidth factor ``bandwidth_scale * scale_``, which makes the fitted
coefficients follow any rescaling of the target.  A number given as `scale`
is used as it is (``scale=1.0`` makes `tau` an absolute threshold).
"""

from __future__ import annotations

import inspect
import math
import numbers
import warnings

import numpy as np

from . import backends

__all__ = ["RenewableHuberRegressor", "ConvergenceWarning", "NotFittedError"]


class ConvergenceWarning(UserWarning):
    """A batch's iterations stopped before meeting the tolerance."""


class NotFittedError(ValueError, AttributeError):
    """The estimator was used before it saw any data."""


# Parameters that shape the engine: fixed from the first batch until `fit`
# starts a new stream.
_STRUCTURAL = ("fit_intercept", "dtype", "scale", "backend", "device_id", "cuda_graphs", "fast_math")

# Normal consistency factor of the median absolute deviation.
_MAD_FACTOR = 1.482602218505602


class RenewableHuberRegressor:
    """Huber regression fitted on a stream of batches, one renewable update per batch.

    Parameters
    ----------
    tau : float, default=1.345
        Huber threshold in units of the residual scale (see `scale`); 1.345
        gives 95 % efficiency under normal errors.
    scale : "auto" or float, default="auto"
        Residual scale that `tau` and `bandwidth_scale` are multiplied by.
        "auto" estimates it from the first batch.
    fit_intercept : bool, default=True
        Whether to fit an (unpenalized) intercept.
    penalty : {"none", "l1"}, default="none"
        "none": damped Newton iterations; "l1": proximal-gradient iterations
        on the lasso-penalized objective.
    lambda_scale : float, default=1.0
        Multiplier of the L1 weight sqrt(ln(max(p, 2)) / W) * tau_eff, where W is
        the cumulative sample weight.
    ridge : float, default=1e-8
        Added to the diagonal of the Newton Hessian; stabilizes the direction
        without moving the solution.
    tol : float, default=1e-6
        An update has converged when ||step|| <= tol * (1 + ||coef||).
    max_iter : int, default=100
        Iteration limit of one update.
    bandwidth_scale : float, default=1.0
        Factor of the curvature smoothing bandwidth, which shrinks as
        1 / sqrt(W).
    batch_size : int, default=10000
        Rows per batch when `fit` streams an array.
    dtype : {"float64", "float32"}, default="float64"
        Element type the engine computes in.
    backend : {"auto", "cuda", "numpy"}, default="auto"
        "auto" uses the CUDA engine when a device is available, else NumPy.
    device_id : int, default=0
        CUDA device ("cuda" backend only).
    cuda_graphs, fast_math : bool, default=False
        Tuning flags of the CUDA engine.

    Attributes
    ----------
    coef_ : ndarray of shape (n_features,)
    intercept_ : float
    n_features_in_ : int
    feature_names_in_ : ndarray of str, only when the data carried column names
    n_samples_seen_ : int
    n_batches_ : int
    weight_sum_ : float
        Cumulative sample weight W.
    scale_ : float
        Residual scale in use.
    backend_ : {"cuda", "numpy"}
        The engine that holds the state.
    diagnostics_ : list of dict
        One entry per batch: "batch", "rows", "iterations", "converged",
        "objective", "lambda", "bandwidth", "fallback".
    """

    def __init__(self, tau=1.345, *, scale="auto", fit_intercept=True, penalty="none",
                 lambda_scale=1.0, ridge=1e-8, tol=1e-6, max_iter=100, bandwidth_scale=1.0,
                 batch_size=10_000, dtype="float64", backend="auto", device_id=0,
                 cuda_graphs=False, fast_math=False):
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

    # -- scikit-learn parameter protocol ------------------------------------

    @classmethod
    def _get_param_names(cls):
        signature = inspect.signature(cls.__init__)
        return sorted(name for name in signature.parameters if name != "self")

    def get_params(self, deep=True):
        """The constructor parameters as a dict."""
        return {name: getattr(self, name) for name in self._get_param_names()}

    def set_params(self, **params):
        """Set constructor parameters; returns the estimator."""
        valid = self._get_param_names()
        for name, value in params.items():
            if name not in valid:
                raise ValueError(
                    f"invalid parameter {name!r} for {type(self).__name__}; "
                    f"valid parameters are: {', '.join(valid)}"
                )
            setattr(self, name, value)
        return self

    def __repr__(self):
        defaults = inspect.signature(type(self).__init__).parameters
        changed = []
        for name in self._get_param_names():
            value = getattr(self, name)
            default = defaults[name].default
            if not (type(value) is type(default) and value == default):
                changed.append(f"{name}={value!r}")
        return f"{type(self).__name__}({', '.join(changed)})"

    # -- parameter validation -----------------------------------------------

    def _validate_params(self):
        def real(name, *, positive=False, allow_zero=True):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a real number, got {value!r}")
            value = float(value)
            if not math.isfinite(value) or value < 0 or (value == 0 and not allow_zero):
                kind = "positive" if not allow_zero else "non-negative"
                raise ValueError(f"{name} must be a finite {kind} number, got {value!r}")
            return value

        def integer(name, minimum):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Integral):
                raise TypeError(f"{name} must be an integer, got {value!r}")
            if value < minimum:
                raise ValueError(f"{name} must be at least {minimum}, got {value!r}")
            return int(value)

        def flag(name):
            value = getattr(self, name)
            if not isinstance(value, (bool, np.bool_)):
                raise TypeError(f"{name} must be True or False, got {value!r}")
            return bool(value)

        real("tau", allow_zero=False)
        if not (isinstance(self.scale, str) and self.scale == "auto"):
            if isinstance(self.scale, str):
                raise ValueError(f"scale must be 'auto' or a positive number, got {self.scale!r}")
            real("scale", allow_zero=False)
        flag("fit_intercept")
        if self.penalty not in ("none", "l1"):
            raise ValueError(f"penalty must be 'none' or 'l1', got {self.penalty!r}")
        real("lambda_scale")
        real("ridge")
        real("tol", allow_zero=False)
        integer("max_iter", 1)
        if self.max_iter > 2**31 - 1:
            raise ValueError(f"max_iter must be at most 2147483647, got {self.max_iter!r}")
        real("bandwidth_scale", allow_zero=False)
        integer("batch_size", 1)
        if self.dtype not in ("float32", "float64"):
            raise ValueError(f"dtype must be 'float32' or 'float64', got {self.dtype!r}")
        if self.backend not in backends.BACKENDS:
            raise ValueError(f"backend must be one of 'auto', 'cuda' or 'numpy', got {self.backend!r}")
        integer("device_id", 0)
        flag("cuda_graphs")
        flag("fast_math")

    def _structure(self):
        return {name: getattr(self, name) for name in _STRUCTURAL}

    def _check_structure_unchanged(self):
        for name, value in self._structure().items():
            fitted = self._fitted_structure[name]
            if not (type(value) is type(fitted) and value == fitted):
                raise ValueError(
                    f"{name} changed from {fitted!r} to {value!r} after the first batch; "
                    "call fit to start a new stream"
                )

    # -- fitting ----------------------------------------------------------------

    def _is_fitted(self):
        return getattr(self, "_engine", None) is not None

    def _check_is_fitted(self):
        if not self._is_fitted():
            raise NotFittedError(
                f"this {type(self).__name__} instance is not fitted yet; call fit or partial_fit first"
            )

    def _reset(self):
        for name in list(vars(self)):
            if name.endswith("_") or name in ("_engine", "_fitted_structure", "_pending_names"):
                delattr(self, name)

    def partial_fit(self, X, y, sample_weight=None):
        """Absorb one batch (X, y) into the running estimate; returns the estimator."""
        self._validate_params()
        if self._is_fitted():
            self._check_structure_unchanged()
        record = self._absorb(X, y, sample_weight)
        if not record["converged"]:
            warnings.warn(ConvergenceWarning(_convergence_message([record], self.max_iter)), stacklevel=2)
        return self

    def fit(self, X, y, sample_weight=None):
        """Start a new stream and absorb (X, y) in batches of `batch_size` rows.

        Equivalent to `partial_fit` on consecutive slices of `batch_size` rows
        of a new estimator.
        """
        self._validate_params()
        names = _feature_names(X)
        X, y, w = _validate_batch(X, y, sample_weight, None, type(self).__name__)
        self._reset()
        self._pending_names = names
        failed = []
        for start in range(0, X.shape[0], self.batch_size):
            stop = start + self.batch_size
            record = self._absorb(X[start:stop], y[start:stop], None if w is None else w[start:stop])
            if not record["converged"]:
                failed.append(record)
        if failed:
            warnings.warn(ConvergenceWarning(_convergence_message(failed, self.max_iter, self.n_batches_)),
                          stacklevel=2)
        return self

    def _absorb(self, X, y, sample_weight):
        """Validate one batch, run one engine update and record its diagnostics."""
        names = vars(self).pop("_pending_names", None) or _feature_names(X)
        expected = getattr(self, "n_features_in_", None)
        X, y, w64 = _validate_batch(X, y, sample_weight, expected, type(self).__name__)
        fitted_names = getattr(self, "feature_names_in_", None)
        if expected is not None and names is not None and fitted_names is not None:
            if list(names) != list(fitted_names):
                raise ValueError("the feature names of X differ from those seen in the first batch")

        dtype = np.dtype(self.dtype)
        X_engine = _to_engine_array(X, dtype, "X")
        y_engine = _to_engine_array(y, dtype, "y")
        w_engine = None if w64 is None else _to_engine_array(w64, dtype, "sample_weight")
        batch_weight = float(X.shape[0]) if w64 is None else float(np.sum(w64))
        if not (math.isfinite(batch_weight) and batch_weight > 0):
            raise ValueError("sample_weight must have a positive finite sum; this batch's weights sum to "
                             f"{batch_weight!r}")

        first = not self._is_fitted()
        if first:
            self._start_stream(X.shape[1], names, X, y, w64)
        try:
            result = self._engine.update(
                X_engine, y_engine, w_engine, batch_weight, self.n_features_in_, bool(self.fit_intercept),
                float(self.tau) * self.scale_, float(self.bandwidth_scale) * self.scale_,
                int(self.max_iter), float(self.tol), float(self.ridge), self.penalty, float(self.lambda_scale),
            )
        except BaseException:
            if first:  # a stream that never absorbed a batch does not exist
                self._reset()
            raise
        self._sync_state(result)
        record = {
            "batch": int(result["batch_count"]),
            "rows": int(X.shape[0]),
            "iterations": int(result["iterations"]),
            "converged": bool(result["converged"]),
            "objective": float(result["objective"]),
            "lambda": float(result["lambda_value"]),
            "bandwidth": float(result["bandwidth"]),
            "fallback": bool(result["used_regularized_fallback"]),
        }
        self.diagnostics_.append(record)
        return record

    def _start_stream(self, n_features, names, X, y, w64):
        """Create the engine for the first batch and fix the residual scale."""
        backend = backends.resolve_backend(self.backend)
        if isinstance(self.scale, str):
            scale = estimate_residual_scale(X, y, w64, bool(self.fit_intercept))
        else:
            scale = float(self.scale)
        n_parameters = n_features + (1 if self.fit_intercept else 0)
        engine = backends.create_engine(
            backend, self.dtype, n_parameters, device_id=int(self.device_id),
            cuda_graphs=bool(self.cuda_graphs), fast_math=bool(self.fast_math),
        )
        self._install(engine, backend, n_features, scale, names, diagnostics=[])

    def _install(self, engine, backend, n_features, scale, names, diagnostics):
        self._engine = engine
        self._fitted_structure = self._structure()
        self.backend_ = backend
        self.n_features_in_ = int(n_features)
        if names is not None:
            self.feature_names_in_ = np.asarray(names, dtype=str)
        self.scale_ = float(scale)
        self.diagnostics_ = list(diagnostics)
        self._sync_state(engine.state())

    def _sync_state(self, state):
        coefficients = np.asarray(state["coefficients"])
        p = self.n_features_in_
        self.coef_ = coefficients[:p].copy()
        self.intercept_ = float(coefficients[p]) if self.fit_intercept else 0.0
        self.n_samples_seen_ = int(state["n_samples_seen"])
        self.n_batches_ = int(state["batch_count"])
        self.weight_sum_ = float(state["weight_sum"])

    # -- prediction ----------------------------------------------------------------

    def predict(self, X):
        """Predictions X @ coef_ + intercept_, computed by the engine in its dtype."""
        self._check_is_fitted()
        X = _validate_X(X, self.n_features_in_, type(self).__name__)
        X_engine = _to_engine_array(X, np.dtype(self.dtype), "X")
        step = max(int(self.batch_size), 1)
        parts = [
            self._engine.predict(X_engine[start:start + step], self.n_features_in_, bool(self.fit_intercept))
            for start in range(0, X_engine.shape[0], step)
        ]
        return np.concatenate(parts)

    def score(self, X, y, sample_weight=None):
        """Coefficient of determination R^2 of the predictions (weighted when weights are given)."""
        prediction = self.predict(X).astype(np.float64)
        y = _validate_y(y, prediction.shape[0])
        w = _validate_weights(sample_weight, prediction.shape[0])
        w = np.ones_like(y) if w is None else w
        residual = float(np.sum(w * (y - prediction) ** 2))
        mean = float(np.sum(w * y) / np.sum(w))
        total = float(np.sum(w * (y - mean) ** 2))
        if total == 0.0:
            return 1.0 if residual == 0.0 else 0.0
        return 1.0 - residual / total

    # -- state access ----------------------------------------------------------------

    def engine_state(self):
        """The engine's renewable state: coefficients, information and counters."""
        self._check_is_fitted()
        return self._engine.state()

    def save(self, path):
        """Write a checkpoint of the fitted estimator to `path` (one .npz file)."""
        from .checkpoint import save_checkpoint

        save_checkpoint(self, path)

    @classmethod
    def load(cls, path, *, backend=None):
        """An estimator resumed from a checkpoint, optionally on another backend."""
        from .checkpoint import load_checkpoint

        return load_checkpoint(path, backend=backend)

    # -- pickling: the engine is rebuilt from its exported state --------------------

    def __getstate__(self):
        state = dict(vars(self))
        engine = state.pop("_engine", None)
        if engine is not None:
            state["_engine_state"] = engine.state()
        return state

    def __setstate__(self, state):
        engine_state = state.pop("_engine_state", None)
        vars(self).update(state)
        if engine_state is not None:
            backend = backends.resolve_backend(self.backend)
            engine = backends.create_engine(
                backend, self.dtype, len(engine_state["coefficients"]), device_id=int(self.device_id),
                cuda_graphs=bool(self.cuda_graphs), fast_math=bool(self.fast_math),
            )
            engine.restore(**engine_state)
            self._engine = engine
            self.backend_ = backend


# ---------------------------------------------------------------------------
# Input validation


def _feature_names(X):
    """Column names of a data frame-like X when all are strings, else None."""
    columns = getattr(X, "columns", None)
    if columns is None:
        return None
    names = list(columns)
    if names and all(isinstance(name, str) for name in names):
        return names
    return None


def _as_numeric_array(value, name):
    """`value` as a NumPy array of real numbers (booleans, integers or floats)."""
    if value is None:
        raise ValueError(f"{name} must be an array of numbers, got None")
    try:
        array = np.asarray(value)
    except (ValueError, TypeError):
        raise ValueError(f"{name} must be a rectangular array of numbers") from None
    if array.dtype.kind in "biuf":
        return array
    if array.dtype.kind == "c":
        raise ValueError(f"{name} must hold real numbers, got complex values")
    if array.dtype.kind == "O":
        try:
            return array.astype(np.float64)
        except (ValueError, TypeError):
            pass
    raise ValueError(f"{name} must hold numbers, got values of dtype {array.dtype}")


def _check_2d(X, name):
    if X.ndim == 2:
        return
    if X.ndim == 1:
        raise ValueError(f"{name} must be a 2-D array (n_samples, n_features), got a 1-D array; "
                         "reshape a single feature with X.reshape(-1, 1)")
    raise ValueError(f"{name} must be a 2-D array (n_samples, n_features), got {X.ndim} dimensions")


def _check_finite(array, name):
    if not np.all(np.isfinite(array)):
        what = "NaN" if np.any(np.isnan(array)) else "infinity"
        raise ValueError(f"{name} contains {what}; every value must be finite")


def _validate_X(X, n_features, estimator_name):
    X = _as_numeric_array(X, "X")
    _check_2d(X, "X")
    if X.shape[0] == 0:
        raise ValueError(f"X has 0 rows (shape {X.shape}); at least one row is required")
    if X.shape[1] == 0:
        raise ValueError("X has 0 features; at least one is required")
    if n_features is not None and X.shape[1] != n_features:
        raise ValueError(
            f"X has {X.shape[1]} features, but {estimator_name} was fitted with {n_features} features"
        )
    _check_finite(X, "X")
    return X


def _validate_y(y, n_rows):
    y = _as_numeric_array(y, "y")
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be a 1-D array of targets, got shape {y.shape}")
    if y.shape[0] != n_rows:
        raise ValueError(f"X and y have inconsistent numbers of rows: {n_rows} and {y.shape[0]}")
    _check_finite(y, "y")
    return y.astype(np.float64, copy=False)


def _validate_weights(sample_weight, n_rows):
    """Validated weights in float64, or None for an unweighted batch."""
    if sample_weight is None:
        return None
    if np.isscalar(sample_weight) and not isinstance(sample_weight, (str, bytes)):
        sample_weight = np.full(n_rows, sample_weight, dtype=np.float64)
    w = _as_numeric_array(sample_weight, "sample_weight")
    if w.ndim != 1 or w.shape[0] != n_rows:
        raise ValueError(f"sample_weight must be a 1-D array with one weight per row: "
                         f"got shape {w.shape} for {n_rows} rows")
    w = w.astype(np.float64)
    _check_finite(w, "sample_weight")
    if np.any(w < 0):
        raise ValueError("sample_weight must be non-negative")
    return w


def _validate_batch(X, y, sample_weight, n_features, estimator_name):
    X = _validate_X(X, n_features, estimator_name)
    y = _validate_y(y, X.shape[0])
    w = _validate_weights(sample_weight, X.shape[0])
    return X, y, w


def _to_engine_array(array, dtype, name):
    """A C-contiguous array of the engine dtype; refuses values that overflow it."""
    with np.errstate(over="ignore"):
        converted = np.ascontiguousarray(array, dtype=dtype)
    if not np.all(np.isfinite(converted)):
        raise ValueError(f"{name} has values too large for {dtype.name}")
    return converted


# ---------------------------------------------------------------------------
# Residual scale and warnings


def estimate_residual_scale(X, y, sample_weight=None, fit_intercept=True, *, tau=1.345, iterations=20):
    """Robust residual scale of one batch: Huber fit with MAD rescaling.

    Starts from weighted least squares and alternates the normalized
    (weighted) median absolute residual with a reweighted least-squares Huber
    step.  A weight acts as a row multiplicity: weight 2 counts like a
    duplicated row, weight 0 like a missing one.  When the residuals vanish
    (a batch with no more rows than parameters, or noiseless data) the scale
    falls back to the spread of y, and to 1.0 when y is constant.
    """
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    w = np.ones(len(y)) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
    keep = w > 0
    X, y, w = X[keep], y[keep], w[keep]
    D = np.hstack([X, np.ones((X.shape[0], 1))]) if fit_intercept else X

    def weighted_fit(weights):
        root = np.sqrt(weights)
        return np.linalg.lstsq(D * root[:, None], y * root, rcond=None)[0]

    scale = 0.0
    if D.shape[0] > D.shape[1]:
        beta = weighted_fit(w)
        for _ in range(iterations):
            residual = y - D @ beta
            scale = _MAD_FACTOR * _weighted_median(np.abs(residual), w)
            if not scale > 1e-12 * (1.0 + _weighted_median(np.abs(y), w)):
                scale = 0.0
                break
            threshold = tau * scale
            beta = weighted_fit(w * np.minimum(1.0, threshold / np.maximum(np.abs(residual), threshold * 1e-12)))
    if scale > 0.0:
        return scale
    spread = _MAD_FACTOR * _weighted_median(np.abs(y - _weighted_median(y, w)), w) if len(y) else 0.0
    return spread if spread > 0.0 else 1.0


def _weighted_median(values, weights):
    """Median with weights as multiplicities (the mean of the two middle values for an even total)."""
    order = np.argsort(values, kind="stable")
    values = values[order]
    cumulative = np.cumsum(weights[order])
    half = 0.5 * cumulative[-1]
    lower = values[np.searchsorted(cumulative, half, side="left")]
    upper = values[min(np.searchsorted(cumulative, half, side="right"), len(values) - 1)]
    return float(0.5 * (lower + upper))


def _convergence_message(records, max_iter, n_batches=None):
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
    return (f"{len(records)} of {n_batches} batches did not converge (batches {listed}{more}); "
            "consider raising max_iter or tol, or rescaling the features")
