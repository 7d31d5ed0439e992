"""`RenewableQuantileRegressor`: streaming quantile regression, one renewable update per batch.

The estimator fits the conditional q-quantile x'beta(q) of the target with
the check loss rho_q(r) = r (q - 1{r < 0}) smoothed by a Gaussian kernel of
bandwidth h (convolution-smoothed quantile regression):

    l(r) = r (q - Phi(-r/h)) + h phi(r/h),   psi(r) = q - Phi(-r/h),   psi'(r) = phi(r/h) / h.

The smoothed loss is convex and infinitely differentiable with a curvature
that never vanishes, so the engine's Newton update, its renewable
information matrix J = sum X' diag(w psi'(r)) X and the score sums work as
they do for Huber's loss; standard errors are the sandwich J^-1 K J^-1 with
K = sum w^2 psi(r)^2 x x' (valid under heteroscedastic errors, the usual case
for quantiles).  Everything else is the Huber estimator's machinery
(`velomar.estimator`): the stream object, the warm-up, units, checkpoints,
merging, Dask, device arrays, missing values, forgetting and the drift test.

The bandwidth
-------------
The smoothing moves the estimate: the coefficients of the smoothed loss
differ from those of the check loss by a bias of order h^2, while their
standard error falls like n^(-1/2).  The rule of smoothed quantile regression,

    h = scale * ((p + ln n) / n)^(2/5)            (scale the residual scale, p the coefficients)

keeps that bias a small share of the standard error at n rows, but only at
those n: a stream's h cannot follow n as rows arrive, because the renewable
state keeps each batch's curvature at the loss it was fitted with (a
shrinking h would change the objective under the information already
absorbed).  h is therefore fixed with the units, as the Huber threshold is:
``bandwidth="auto"`` applies the rule to the rows the stream plans for:
`planned_rows` when given, else all rows of a `fit`, else 1,000,000 rows
for a stream fed by `partial_fit`.  The rule at the rows of the warm-up
(500 for a few columns) would smooth far too much for a long stream.
Measured in the population (heteroscedastic normal errors, y = 1 + x1 +
0.5 x2 + (0.5 + 0.5 x1) e, x1 ~ U(0, 2), q = 0.9, n = 100,000 rows), the
bias of the intercept in standard errors of the estimate:

    h planned for n0 rows     500      2,000    10,000    100,000
    bias / standard error     6.3      2.4      0.74      0.13

(the slopes of x1: 1.9, 0.72, 0.23, 0.04; at q = 0.5 the bias vanishes for
symmetric errors).  A stream longer than the rows it planned for keeps
its h, so its bias relative to the standard error grows like
sqrt(n / n0); a bandwidth planned for more rows than arrive costs little
(the curvature is estimated from fewer rows near the quantile).  A positive
number sets h in the units of the target.

Several quantiles
-----------------
``quantile=[0.1, 0.5, 0.9]`` fits one stream per level in one pass: each
batch is validated, made dense and cleared of missing rows once, then given
to every level's stream (`estimators_`), so the data are read once whatever
the number of levels.  `predict` returns one column per level, sorted along
each row (rearrangement: fitted linear quantiles may cross where the data
are thin, and sorting the predicted values restores their order without
moving any level's coefficients; ``noncrossing=False`` keeps them as
fitted).  `coef_` is then (levels, features) and `summary` gives one table
per level.
"""

from __future__ import annotations

import math
from numbers import Integral, Real
from typing import Any, Optional, Sequence

import numpy as np
from sklearn.utils._param_validation import Interval, StrOptions

from . import drift
from . import inference
from .estimator import (RenewableHuberRegressor, _dense, _drop_missing, _predict_rows, _restore_names,
                        _saved_names, load_checkpoint, save_checkpoint)
from .exceptions import NotFittedError
from .stream import DEFAULT_PLANNED_ROWS, RenewableStream, bandwidth_rule

__all__ = ["RenewableQuantileRegressor", "QuantileSummaries", "bandwidth_rule", "check_loss"]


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
    (see `velomar.quantile`).

    Parameters
    ----------
    quantile : float in (0, 1) or sequence of them, default=0.5
        The level q of the conditional quantile.  Several levels fit one
        stream per level in one pass over the data (see "Several
        quantiles" in `velomar.quantile`).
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
        from .estimator import _scale_sample

        if w is not None and not np.any(w > 0):
            raise ValueError("sample_weight: all weights are zero; at least one row needs a positive weight")
        settings = self._stream_settings()
        stream = RenewableStream(settings, self.n_features_in_)
        stream.plan_rows(X.shape[0])
        if isinstance(self.scale, str):
            *sample, words = _scale_sample(X, y, w)
            stream.fix_units(*sample, settings, words)
        records = []
        for start in range(0, X.shape[0], self.batch_size):
            stop = start + self.batch_size
            part = _drop_missing(_dense(X[start:stop]), y[start:stop], None if w is None else w[start:stop])
            records += stream.absorb(*part[:3], settings, dropped=part[3])
        if not stream.fitted:
            if isinstance(self.scale, str):
                raise ValueError(stream.too_few_rows_message())
            records += stream.finish(settings)
        self._stream = stream
        self._warn(stream, records, n_batches=stream.n_batches)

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
