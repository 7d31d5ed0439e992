"""`RenewableStream`: the state of one renewable Huber stream and the operations on it.

A stream owns everything a renewable fit accumulates: the engine that holds
the coefficients, the information matrix and the counters; the units (the
residual scale and the standardization, `velomar.units`); the Huber score
sums a covariance needs (`velomar.inference.ScoreAccumulator`); the rows it
keeps while its units are not settled; and the per-batch diagnostics.  The
estimator (`velomar.estimator`) is scikit-learn's face over one stream;
checkpoints, merging, Dask and the command line use the operations below.

Operations
----------
RenewableStream(settings, n_features)       an empty stream; settings as `RenewableHuberRegressor.get_params()`
.absorb(X, y, w, settings, dropped=0) -> records
                                            one validated batch: skipped, held or absorbed
.accepts_device_batches                     True once device batches go straight to the engine
.absorb_device(X, y, w, settings) -> records or None
                                            one batch of CUDA (DLPack) tensors, checked on the device
.to_host(X, y, w) -> (X, y, w)              device tensors copied to the host (rows that fix the units)
.predict_device(X) -> DeviceVector          predictions of device rows, kept on the device
.homogeneity(alpha=None) -> dict            the batches' drift tests (`velomar.drift.homogeneity`)
.warn_drift(records)                        a DriftWarning once per stream
.fix_units(X, y, w, settings, rows)         before any batch: the units from a sample of the whole data
.finish(settings) -> records                absorb held rows with a given scale (or refuse)
.predict(X) -> y                            in the units of the data
.covariance() -> (p, p)                     of (coef, intercept) in the units of the data
.check_inference()                          raises when no covariance can be given
.export() / RenewableStream.from_export(data, settings, backend=None)
                                            plain values and arrays, the checkpoint's content
.empty_like(settings=None, backend=None)    a stream in the same units with nothing absorbed
.merge_view(transform=None) -> dict         what a merge takes, read at one moment
RenewableStream.combine(streams, settings, backend=None)
                                            one stream holding the information of all
.lineage, .coding, .set_coding(plain)      the streams whose rows it holds; the categorical coding
.reexpressed(transform) -> (state, scores)  the state in other units with the same scale

Units and the warm-up
---------------------
With ``scale="auto"`` the first ``min_rows_for_scale(q)`` rows with positive
weight are held (the stream is not fitted yet).  From then on the stream is
fitted, but its scale stays provisional until ``warmup_rows(q)`` rows with
positive weight have arrived: it keeps every batch, and whenever the rows
have doubled since the scale was last estimated it estimates the scale and
the standardization again from all of them and refits the kept batches in
their order on a new engine.  When the warm-up is complete it does so a last
time and releases the rows: the state is then exactly that of a stream that
knew the final scale from its first batch.  When the whole data is at hand
(`fit(X, y)`, a file), a uniform sample of it fixes the units before the
first batch instead (`fix_units`), and there is no warm-up.  `scale_rows`
says in words which rows fixed the scale.

Concurrency
-----------
Every operation holds the stream's lock, so calls from several threads are
serialised: none is lost and none sees a half-made update.

Drift, forgetting and missing rows
----------------------------------
Every absorbed batch after the first is tested against the estimate before
it (`velomar.drift`: a Huber score test whose variance includes that
estimate's uncertainty, from J before and after the update), once the rows
before it reach the warm-up target max(500, 20 per coefficient) (an estimate
from fewer rows is too rough for the test's normal approximation), and
predicted by it (the prequential error); its records carry the results, and
`homogeneity()` sums them up.  With forgetting lambda < 1 the engine's
information matrix and cumulative weight are multiplied by lambda before
each batch through its state export and restore, the score sums with them (K
by lambda^2), and the stream keeps sum lambda^(2(b-k)) H_k for the
model-based covariance.  Rows dropped for missing values before a batch
reached the stream are counted per batch and in total; a batch left with no
rows is recorded as skipped.

Device batches
--------------
Batches held in CUDA memory (any DLPack producer: CuPy, PyTorch, ...) go to
the engine as they are once the stream's units are settled (the engine runs
on backend "cuda" and the scale is frozen or given): the engine standardizes
them on the device while it ingests them, with the same arithmetic as the
host path (double, rounded once to the engine dtype), so a stream gives the
same numbers from either.  Non-finite values and negative weights are found
on the device before the update.  Until the units are settled the rows are
needed on the host (the scale estimate and the standardization are host
computations): the estimator copies those batches once, explicitly
(`to_host`).  Weighted device batches sum their weights on the device, in
another order than NumPy, so W (and all that follows) can differ from the
host stream's in the last bits.

The Huber score sums of every batch, host or device, and its residual
summary (the score and absolute errors at the estimate before it, the median
absolute residual at the new one: the drift test, prequential error and
scale ratio of `velomar.drift`) come from the engine with the update, formed
on the device for the CUDA engine; no batch is read again on the host, and
device batches carry the same diagnostics as host batches.  With
missing="drop" a device batch holding NaN is copied to the host and goes the
host way (`absorb_device` returns None for it).

Degrees of freedom
------------------
Each batch's score sums are taken at the estimate fitted to that batch, so
they understate the scores at the final estimate by about the leverage the
fits used: for batch b, tr(J_b^-1 (J_b - J_b-1)) = p - tr(J_b^-1 J_b-1).
The stream adds these up (`ScoreAccumulator.fitted_parameters`) and the
covariance divides by n minus that sum.  A single batch uses p, as a
one-shot fit does; streams fitted apart and merged add their own.
"""

from __future__ import annotations

import hashlib
import math
import threading
import uuid
from typing import Mapping, Optional, Sequence

import numpy as np
import scipy.linalg

from . import backends
from . import drift
from . import inference
from . import numpy_engine
from .exceptions import BackendFallbackWarning, DriftWarning, NotFittedError, SmallBatchWarning, warn
from .units import (estimate_residual_scale, identity_standardization, min_rows_for_scale, scale_sample_rows,
                    standardisation_affine, standardization, warmup_rows)

__all__ = ["RenewableStream", "STRUCTURAL", "MAX_ITER", "MIN_L1_TOL", "MIN_SCALE", "MAX_SCALE", "StreamStateError",
           "copy_to_host"]

#: Settings that shape the engine or the units: fixed from the first batch.
STRUCTURAL = ("fit_intercept", "dtype", "scale", "backend", "device_id", "cuda_graphs", "fast_math", "covariance",
              "forgetting", "loss", "quantile")

# Structural settings a stream started in another's units (a shard, a merge) takes from it.
_INHERITED = ("fit_intercept", "dtype", "scale", "covariance", "forgetting", "loss", "quantile")

#: Given residual scales accepted: the standardized target (y - centre) / scale stays finite, and its
#: squares too, for any data float64 holds at a sensible scale.
MIN_SCALE, MAX_SCALE = 1e-150, 1e150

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

# Smallest standardized effect a later L1 batch may be unable to restore
# before `SmallBatchWarning` is raised (see `_small_batch_effect`).
_L1_EFFECT_WARNING = 0.1

# Keys of a diagnostics record that are kept inside the stream only.
_PRIVATE_RECORD_KEYS = ("weight", "cumulative_weight")


class StreamStateError(ValueError):
    """Exported stream contents that contradict each other."""


def _structure(settings: Mapping) -> dict:
    structure = {name: settings.get(name, _DEFAULTS.get(name)) for name in STRUCTURAL}
    structure["forgetting"] = float(structure["forgetting"])
    if structure["loss"] == "huber":
        structure["quantile"] = None
    elif structure["quantile"] is not None:
        structure["quantile"] = float(structure["quantile"])
    return structure


# Settings a stream built from older settings (a checkpoint, a pickle) lacks.
_DEFAULTS = {"forgetting": 1.0, "drift_alpha": drift.DEFAULT_ALPHA, "missing": "raise", "loss": "huber",
             "quantile": None, "bandwidth": "auto", "planned_rows": None, "tau": 1.345, "penalty": "none",
             "lambda_scale": 1.0, "bandwidth_scale": 1.0}

#: The losses a stream fits: Huber's, and the check loss of quantile regression smoothed with a Gaussian kernel.
LOSSES = ("huber", "quantile")

#: Rows the bandwidth rule of the quantile loss plans for when a stream is not told how long it will be.
DEFAULT_PLANNED_ROWS = 1_000_000


def bandwidth_rule(scale: float, n_coefficients: int, rows: int) -> float:
    """The smoothing bandwidth of the quantile loss for a stream of `rows` rows: scale * ((p + ln n) / n)^(2/5).

    The smoothing bias of the coefficients is of order h^2 and their
    standard error of order n^(-1/2), so the bias stays a small share of the
    standard error up to about `rows` rows (see `velomar.estimator`).
    """
    n = max(int(rows), 2)
    return float(scale) * ((n_coefficients + math.log(n)) / n) ** 0.4


def _is_auto(scale) -> bool:
    return isinstance(scale, str)


class RenewableStream:
    """The renewable state of one stream, in the engine's standardized units, and its operations.

    Parameters
    ----------
    settings : mapping
        The estimator's parameters (`RenewableHuberRegressor.get_params()`);
        those in `STRUCTURAL` are fixed from the first absorbed batch.
    n_features : int
        Feature columns of every batch.
    """

    def __init__(self, settings: Mapping, n_features: int) -> None:
        self._lock = threading.RLock()
        self._settings = {**_DEFAULTS, **settings}
        self._structure = _structure(settings)
        self.n_features = int(n_features)
        self._engine = None
        self._backend: Optional[str] = None
        self._device: Optional[str] = None
        self._scale: Optional[float] = None
        self._transform: Optional[dict] = None
        self._scores: Optional[inference.ScoreAccumulator] = None
        self._scores_gap: Optional[dict] = None
        self._information = None            # J after the last update (float64), for the degrees of freedom
        self._state: Optional[dict] = None  # the engine's counters and coefficients after the last update
        self._diagnostics: list = []
        self._n_iter: Optional[int] = None
        self._small_batches_warned = False
        self._drift_warned = False
        self._monitor_warned = False
        # The drift monitor: {"window": [(U, V), ...]} of the batches since it (re)started (`velomar.drift`).
        self._monitor: Optional[dict] = None
        # The earlier batches' pooled score variance for the drift test: {"meat", "information", "psi_sq",
        # "psi_deriv", "weight"} summed over batches (discounted alike under forgetting) and "rows", or None.
        self._drift_sums: Optional[dict] = None
        self._n_dropped = 0                 # rows dropped for missing values (missing="drop")
        # Under forgetting (lambda < 1): sum over batches of lambda^(2(b-k)) H_k, H_k = the information
        # batch k added; the model-based covariance needs it beside J (see `inference.covariance`).
        self._information_squared = None
        # Batches kept while the units are not settled: ("rows", X, y, w, dropped, zeros) and ("skipped", n,
        # dropped).  A rows entry keeps only the rows with positive weight; `zeros` counts the others, which
        # change nothing in a fit but the row counters.  `_start` entries were held before the engine started
        # and form its first update.
        self._kept: Optional[list] = []
        # Identities of the streams whose rows this one holds: one drawn when a stream absorbs its first
        # batch, carried by copies and checkpoints, and the union of them in a merge.  Two streams sharing
        # one hold the same rows.
        self._lineage: frozenset = frozenset()
        # The coding of categorical columns the rows were coded with (plain values, see velomar.coding).
        self._coding: Optional[dict] = None
        self._start = 0
        self._estimated_from = 0            # positive rows the current scale was estimated from
        # Units fixed before the first batch from a sample of the whole data (`fix_units`): (scale, transform).
        self._preset_units: Optional[tuple] = None
        self._scale_rows: Optional[str] = None  # which rows fixed the scale, in words
        # The quantile loss's bandwidth h in the units of y, fixed with the units; None for Huber.
        self._bandwidth: Optional[float] = None
        self._planned_rows: Optional[int] = None  # rows of the whole data when fix_units knew them
        # The last refinement pass (`refine_step`): its record, the estimate it read and its quadratic model.
        self._refinement: Optional[dict] = None

    # -- pickling: the engine is rebuilt from its exported state -------------------------

    def __getstate__(self) -> dict:
        with self._lock:
            state = {name: value for name, value in vars(self).items() if name not in ("_lock", "_engine")}
            state["_kept"] = None if self._kept is None else list(self._kept)
            state["_diagnostics"] = [dict(record) for record in self._diagnostics]
            state["_engine_state"] = None if self._engine is None else self._engine.state()
            return state

    def __setstate__(self, state: dict) -> None:
        state = dict(state)
        engine_state = state.pop("_engine_state", None)
        defaults = {"_drift_warned": False, "_n_dropped": 0, "_information_squared": None, "_coding": None,
                    "_bandwidth": None, "_planned_rows": None,
                    "_preset_units": None, "_scale_rows": None, "_refinement": None, "_monitor_warned": False,
                    "_monitor": None,
                    "_drift_sums": None}
        self.__dict__.update(defaults)
        self.__dict__.update(state)
        self._settings = {**_DEFAULTS, **self._settings}
        self._structure = {**_structure(self._settings), **self._structure}
        self._structure["forgetting"] = float(self._structure["forgetting"])
        if self._kept is not None:
            self._kept = [_normal_entry(entry) for entry in self._kept]
        self._lock = threading.RLock()
        self._engine = None
        if engine_state is not None:
            self._engine, self._backend = self._restored_engine(engine_state, self._backend)
            self._device = backends.device_description(self._backend, int(self._structure["device_id"]))
        if "_lineage" not in state:
            self._lineage = _legacy_lineage(engine_state)

    # -- read-only view ----------------------------------------------------------------

    @property
    def settings(self) -> dict:
        """The settings of the last call (structural ones as fixed by the first batch)."""
        return dict(self._settings)

    @property
    def structure(self) -> dict:
        return dict(self._structure)

    @property
    def fit_intercept(self) -> bool:
        return bool(self._structure["fit_intercept"])

    @property
    def n_coefficients(self) -> int:
        return self.n_features + (1 if self.fit_intercept else 0)

    @property
    def fitted(self) -> bool:
        """True once the engine holds a fit (predictions are possible)."""
        return self._engine is not None

    @property
    def warming_up(self) -> bool:
        """True while the estimated residual scale is provisional and the rows are kept."""
        return self._engine is not None and self._kept is not None and self._start > 0

    @property
    def started(self) -> bool:
        """True once any row or batch was received."""
        return bool(self._diagnostics) or bool(self._kept) or self._engine is not None

    @property
    def n_samples_held(self) -> int:
        """Rows received but not yet absorbed (the engine has not started)."""
        if self._engine is not None or not self._kept:
            return 0
        return sum(entry[1].shape[0] + entry[5] for entry in self._kept if entry[0] == "rows")

    @property
    def n_samples_kept(self) -> int:
        """Rows kept for refits while the scale is provisional (0 once it is frozen); rows of weight zero
        are counted, not kept."""
        if self._engine is None or not self._kept:
            return 0
        return sum(entry[1].shape[0] for entry in self._kept if entry[0] == "rows")

    @property
    def warmup_target(self) -> int:
        """Rows with positive weight after which an estimated scale is frozen."""
        return warmup_rows(self.n_coefficients)

    @property
    def backend(self) -> Optional[str]:
        return self._backend

    @property
    def device(self) -> Optional[str]:
        return self._device

    @property
    def scale(self) -> Optional[float]:
        return self._scale

    @property
    def loss(self) -> str:
        """"huber", or "quantile" for the smoothed check loss."""
        return str(self._structure.get("loss", "huber"))

    @property
    def quantile(self) -> Optional[float]:
        """The quantile level q of the quantile loss; None for Huber."""
        return None if self.loss == "huber" else float(self._structure["quantile"])

    @property
    def bandwidth(self) -> Optional[float]:
        """The quantile loss's smoothing bandwidth h in the units of y (fixed with the units); None for Huber
        or before the units are fixed."""
        return self._bandwidth

    def loss_words(self) -> str:
        """The loss in words: "Huber" or "quantile 0.9"."""
        return "Huber" if self.loss == "huber" else f"quantile {self.quantile:g}"

    @property
    def scale_rows(self) -> Optional[str]:
        """Which rows fixed the scale, in words ("the first 500 rows", "given", ...); None when unknown."""
        return self._scale_rows

    @property
    def transform(self) -> Optional[dict]:
        with self._lock:
            if self._transform is None:
                return None
            return {key: (np.array(value) if np.ndim(value) else float(value))
                    for key, value in self._transform.items()}

    @property
    def scores(self) -> Optional[inference.ScoreAccumulator]:
        return self._scores

    @property
    def scores_gap(self) -> Optional[dict]:
        return None if self._scores_gap is None else dict(self._scores_gap)

    @property
    def diagnostics(self) -> list:
        with self._lock:
            return [_public_record(record) for record in self._diagnostics]

    @property
    def lineage(self) -> frozenset:
        """Identities of the streams whose rows this one holds (empty before its first batch)."""
        return self._lineage

    @property
    def coding(self) -> Optional[dict]:
        """The coding of categorical columns the rows were coded with (plain values), or None."""
        with self._lock:
            return _copied_coding(self._coding)

    def set_coding(self, plain: Optional[Mapping]) -> None:
        """Record the categorical coding (`velomar.coding.CategoricalCoding.to_plain`) of the rows."""
        with self._lock:
            self._coding = _copied_coding(plain)

    def fitted_penalty(self) -> str:
        """"l1" when any absorbed batch was fitted with the L1 penalty, else the last batch's penalty."""
        with self._lock:
            if any(record.get("lambda", 0.0) > 0 for record in self._diagnostics):
                return "l1"
            return str(self._settings["penalty"])

    @property
    def n_iter(self) -> Optional[int]:
        return self._n_iter

    @property
    def n_samples_dropped(self) -> int:
        """Rows dropped for a missing value (NaN in X, y or the weight) before they reached the stream."""
        return self._n_dropped

    @property
    def forgetting(self) -> float:
        return float(self._structure["forgetting"])

    def homogeneity(self, alpha: Optional[float] = None) -> dict:
        """The batches' drift tests and monitor at `alpha` (default: the drift_alpha setting); see
        `velomar.drift`."""
        with self._lock:
            level = float(self._settings["drift_alpha"] if alpha is None else alpha)
            return drift.homogeneity(self._diagnostics, level)

    @property
    def n_samples_seen(self) -> int:
        return 0 if self._state is None else int(self._state["n_samples_seen"])

    @property
    def n_batches(self) -> int:
        return 0 if self._state is None else int(self._state["batch_count"])

    @property
    def weight_sum(self) -> float:
        return 0.0 if self._state is None else float(self._state["weight_sum"])

    def coefficients(self):
        """(coef, intercept) in the units of the data; coef in the stream's dtype."""
        with self._lock:
            self._require_fitted()
            t = self._transform
            engine_coefficients = np.asarray(self._state["coefficients"], dtype=np.float64)
        p = self.n_features
        coef = t["y_unit"] * engine_coefficients[:p] / t["x_scale"]
        intercept = 0.0
        if self.fit_intercept:
            intercept = float(t["y_center"] + t["y_unit"] * engine_coefficients[p] - coef @ t["x_center"])
        return coef.astype(np.dtype(self._structure["dtype"])), intercept

    def parameters(self) -> np.ndarray:
        """(coef, intercept) as one float64 vector, intercept last."""
        coef, intercept = self.coefficients()
        params = np.asarray(coef, dtype=np.float64)
        return np.append(params, intercept) if self.fit_intercept else params

    def engine_state(self) -> dict:
        """The engine's renewable state, in the engine's standardized units."""
        with self._lock:
            self._require_fitted()
            return self._engine.state()

    def _require_fitted(self) -> None:
        if self._engine is None:
            raise NotFittedError(self.not_fitted_message())

    def not_fitted_message(self, owner: str = "stream") -> str:
        held = self.n_samples_held
        if held:
            needed = min_rows_for_scale(self.n_coefficients)
            advice = ", or give scale= a positive number" if _is_auto(self._structure["scale"]) else ""
            return (f"this {owner} instance is not fitted yet: it holds {held} rows until {needed} with positive "
                    f"weight have arrived to fix the residual scale and the units of the columns; pass more "
                    f"rows{advice}")
        return f"this {owner} instance is not fitted yet; call fit or partial_fit first"

    # -- absorbing batches -----------------------------------------------------------

    def absorb(self, X, y, w, settings: Mapping, *, dropped: int = 0) -> list:
        """Skip, hold or absorb one validated batch; the records of the batches it produced.

        X (n x n_features) and y are float64 arrays, w non-negative float64
        weights or None; `dropped` rows of the batch were dropped for a
        missing value before (a batch of 0 rows is recorded as skipped).  A
        call that raises leaves the stream as it was.
        """
        with self._lock:
            saved = self._snapshot()
            try:
                self._configure(settings)
                records = self._absorb(X, y, w, int(dropped))
                self._n_dropped += int(dropped)
                return records
            except BaseException:
                self._restore(saved)
                raise

    def fix_units(self, X, y, w, settings: Mapping, rows: str, *, planned_rows: Optional[int] = None) -> None:
        """Fix the units before the first batch from rows that stand for the whole data (a uniform sample).

        With scale="auto" the scale is estimated from them; either way they
        fix the standardization.  The stream then has no warm-up: its first
        batch starts the engine in these units.  `rows` says in words which
        rows these are (`scale_rows`); `planned_rows`, the rows of the whole
        data, is what the quantile loss's bandwidth rule plans for.  X, y, w
        are validated float64 arrays.
        """
        with self._lock:
            if self.started:
                raise ValueError("the units can be fixed from a sample only before the first batch")
            self._configure(settings)
            if _is_auto(self._structure["scale"]):
                scale = estimate_residual_scale(X, y, w, self.fit_intercept, tau=float(self._settings["tau"]))
                self._scale_rows = rows
            else:
                scale = float(self._structure["scale"])
                self._scale_rows = "given"
            if planned_rows is not None:
                self._planned_rows = int(planned_rows)
            self._bandwidth = self._chosen_bandwidth(scale)
            self._preset_units = (scale, standardization(X, y, w, self.fit_intercept, scale))

    def plan_rows(self, rows: int) -> None:
        """Before the first batch: the stream will hold about `rows` rows (the whole data of a `fit`); the
        quantile loss's bandwidth rule plans for them unless the settings name `planned_rows`."""
        with self._lock:
            if self.started:
                raise ValueError("the rows a stream plans for can be set only before the first batch")
            self._planned_rows = max(int(rows), 1)

    def finish(self, settings: Mapping) -> list:
        """Start the engine on the rows held so far when the scale is given; refuse with "auto".

        Used at the end of a data set: with a given scale the held rows
        (held only for the standardization of an L1 fit) are all there is.
        """
        with self._lock:
            if self._engine is not None:
                return []
            saved = self._snapshot()
            try:
                self._configure(settings)
                if _is_auto(self._structure["scale"]):
                    raise ValueError(self.too_few_rows_message())
                if not self._positive_kept_rows():
                    raise ValueError("no rows with a positive weight")
                return [self._start_engine()]
            except BaseException:
                self._restore(saved)
                raise

    def too_few_rows_message(self) -> str:
        held = self._positive_kept_rows()
        q = self.n_coefficients
        return (f"{held} sample(s) with positive weight are too few to estimate the residual scale of a model "
                f"with {q} coefficients: scale='auto' needs at least {min_rows_for_scale(q)}; pass more rows, "
                "or give scale= a positive number (the size of a typical residual)")

    def _configure(self, settings: Mapping) -> None:
        """Take the settings of this call; structural ones must not change once the engine runs."""
        structure = _structure(settings)
        if self._engine is not None:
            for name, value in structure.items():
                fitted = self._structure[name]
                if not (type(value) is type(fitted) and value == fitted):
                    raise ValueError(f"{name} changed from {fitted!r} to {value!r} after the first batch; "
                                     "call fit to start a new stream")
        else:  # rows held, no engine yet: the settings may still change
            self._structure = structure
        self._settings = {**_DEFAULTS, **settings}

    def _absorb(self, X, y, w, dropped: int) -> list:
        if X.shape[0] == 0 or (w is not None and not np.any(w > 0)):
            record = self._skipped_record(X.shape[0], dropped)
            if self._kept is not None:
                self._kept.append(("skipped", X.shape[0], dropped))
            return [record]
        if self._engine is None:
            self._kept.append(_kept_entry(X, y, w, dropped))
            self._start = len(self._kept)
            needs_rows = self._preset_units is None and (_is_auto(self._structure["scale"])
                                                         or self._settings["penalty"] == "l1")
            if needs_rows and self._positive_kept_rows() < min_rows_for_scale(self.n_coefficients):
                return []
            return [self._start_engine()]
        if self._kept is None:
            return [self._update(X, y, w, dropped)]
        self._kept.append(_kept_entry(X, y, w, dropped))
        rows = self._positive_kept_rows()
        # Warming up: keep the batch, and estimate the units again when the rows have doubled.
        if rows >= self.warmup_target:
            records = self._refit()
            self._kept = None
            return records[-1:]
        if rows >= 2 * self._estimated_from:
            return self._refit()[-1:]
        return [self._update(X, y, w, dropped)]

    def _positive_kept_rows(self) -> int:
        return sum(_positive_rows(entry[3], entry[1].shape[0]) for entry in self._kept or () if entry[0] == "rows")

    def _start_engine(self) -> dict:
        """Fix the units from the rows held and absorb them as the first update."""
        records = self._refit()
        if (not _is_auto(self._structure["scale"]) or self._preset_units is not None
                or self._positive_kept_rows() >= self.warmup_target):
            self._kept = None
        return records[-1]

    def _refit(self) -> list:
        """Units from every kept row, then the kept batches once more, in order, on a new engine."""
        entries = self._kept
        rows = [entry for entry in entries if entry[0] == "rows"]
        X = np.concatenate([entry[1] for entry in rows])
        y = np.concatenate([entry[2] for entry in rows])
        w = None
        if any(entry[3] is not None for entry in rows):
            w = np.concatenate([np.ones(entry[1].shape[0]) if entry[3] is None else entry[3] for entry in rows])
        if self._preset_units is not None:
            scale, transform = self._preset_units
        else:
            if _is_auto(self._structure["scale"]):
                scale = estimate_residual_scale(X, y, w, self.fit_intercept, tau=float(self._settings["tau"]))
                self._estimated_from = _positive_rows(w, X.shape[0])
                self._scale_rows = _first_rows_words(self._estimated_from, self.n_coefficients)
            else:
                scale = float(self._structure["scale"])
                if not MIN_SCALE <= scale <= MAX_SCALE:
                    raise ValueError(f"scale={scale:g} is outside {MIN_SCALE:g} to {MAX_SCALE:g}, the residual "
                                     "scales the engine works with; give scale= the size of a typical residual in "
                                     "the units of y, or 'auto'")
                self._scale_rows = "given"
            transform = standardization(X, y, w, self.fit_intercept, scale)
            self._bandwidth = self._chosen_bandwidth(scale)
        backend = backends.resolve_backend(self._structure["backend"])
        self._install(self._new_engine(backend), backend, scale, transform, scores=self._empty_scores())
        self._diagnostics = []
        records = []
        first = entries[:self._start]
        for entry in first:
            if entry[0] == "skipped":
                records.append(self._skipped_record(*entry[1:]))
        held = [entry for entry in first if entry[0] == "rows"]
        records.append(self._update(*_concatenate([_padded(entry) for entry in held]),
                                    sum(entry[4] for entry in held)))
        for entry in entries[self._start:]:
            records.append(self._skipped_record(*entry[1:]) if entry[0] == "skipped"
                           else self._update(*_padded(entry), entry[4]))
        return records

    def _chosen_bandwidth(self, scale: float) -> Optional[float]:
        """The quantile loss's bandwidth in the units of y for a residual scale `scale` (None for Huber).

        A number is used as given; "auto" applies `bandwidth_rule` to the
        rows the stream plans for: `planned_rows`, else the rows of the
        whole data when `fix_units` knew them, else `DEFAULT_PLANNED_ROWS`.
        """
        if self.loss == "huber":
            return None
        chosen = self._settings.get("bandwidth", "auto")
        if not _is_auto(chosen):
            return float(chosen)
        rows = self._settings.get("planned_rows") or self._planned_rows or DEFAULT_PLANNED_ROWS
        return bandwidth_rule(scale, self.n_coefficients, int(rows))

    def _loss_scale(self, unit: float) -> float:
        """The update's tau in the engine's units: the Huber threshold, or the bandwidth h."""
        if self.loss == "huber":
            return float(self._settings["tau"]) * unit
        return float(self._bandwidth) / float(self._transform["y_unit"])

    def _empty_scores(self):
        covariance = self._structure["covariance"]
        if covariance is None:
            return None
        return inference.ScoreAccumulator(self.n_coefficients, meat=covariance == "sandwich")

    def _new_engine(self, concrete: str):
        """An engine with the empty state on the concrete backend, with this stream's device options."""
        s = self._structure
        return backends.create_engine(
            concrete, s["dtype"], self.n_coefficients, device_id=int(s["device_id"]),
            cuda_graphs=bool(s["cuda_graphs"]), fast_math=bool(s["fast_math"] and concrete == "cuda"),
            loss=self.loss, quantile=self.quantile,
        )

    def _install(self, engine, backend: str, scale: float, transform: dict, *, scores, gap=None) -> None:
        self._engine = engine
        self._backend = backend
        self._device = backends.device_description(backend, int(self._structure["device_id"]))
        self._scale = float(scale)
        self._transform = transform
        self._scores = scores
        self._scores_gap = gap
        state = engine.state()
        self._state = _counters(state)
        self._information = np.asarray(state["information"], dtype=np.float64)
        self._information_squared = None if self.forgetting == 1.0 else self._information.copy()
        self._monitor = None
        self._drift_sums = None

    def _update(self, X, y, w, dropped: int = 0) -> dict:
        """Run one engine update on a validated host batch and record its diagnostics.

        This and `_update_device` are the places where a batch meets the
        engine: whatever must be accumulated per absorbed batch belongs in
        `_record_update`.  Under forgetting the state is discounted first.
        """
        dtype = np.dtype(self._structure["dtype"])
        X_engine, y_engine = self._to_engine(X, y)
        w_engine = None if w is None else _to_engine_array(w, dtype, "sample_weight")
        batch_weight = float(X.shape[0]) if w is None else float(np.sum(w))
        gram = self._batch_gram(X_engine, w_engine) if self.loss == "quantile" else None
        return self._run_update(self._engine.update, (X_engine, y_engine, w_engine), int(X.shape[0]),
                                batch_weight, dropped, {}, gram=gram)

    def _batch_gram(self, X_engine, w_engine) -> np.ndarray:
        """sum w^2 x x' of a host batch in the engine's units (intercept column last): the quantile loss's
        drift test scales it by the mean psi^2 for the batch's score variance (see `velomar.drift`)."""
        X = np.asarray(X_engine, dtype=np.float64)
        if self.fit_intercept:
            X = np.column_stack([X, np.ones(X.shape[0])])
        if w_engine is None:
            return X.T @ X
        w = np.asarray(w_engine, dtype=np.float64)
        return (X * (w * w)[:, None]).T @ X

    def _update_device(self, X, y, w, found: Mapping) -> dict:
        """One engine update on device tensors, standardized by the engine as they are ingested."""
        rows = int(found["rows"])
        batch_weight = float(rows) if w is None else float(found["weight_sum"])
        return self._run_update(self._engine.update_device, (X, y, w), rows, batch_weight, 0,
                                {"units": self._engine_units()})

    def _run_update(self, update, batch: tuple, rows: int, batch_weight: float, dropped: int,
                    options: dict, gram=None) -> dict:
        """Discount (under forgetting), update, and record; the discount is undone when the update fails.

        Whatever the input, the engine returns with the update the batch's
        score sums and its residual summary (`velomar.drift`), so host and
        device batches carry the same diagnostics.
        """
        if not math.isfinite(batch_weight):
            raise ValueError("sample_weight: the batch's weights sum to infinity")
        s = self._settings
        unit = self._scale / self._transform["y_unit"]
        untested = None
        if s["penalty"] != "none":
            untested = f"penalty={s['penalty']!r}"
        elif self.n_samples_seen < self.warmup_target:
            untested = f"fewer than {self.warmup_target:,} rows before them"
        undo = self._discount()
        try:
            result = update(
                *batch, batch_weight, self.n_features, self.fit_intercept,
                self._loss_scale(unit), float(s["bandwidth_scale"]) * unit,
                int(s["max_iter"]), float(s["tol"]), float(s["ridge"]), s["penalty"], float(s["lambda_scale"]),
                scores=self._score_request(), residual_summary=True, **options,
            )
        except BaseException:
            if undo is not None:
                self._engine.restore(**undo)
            raise
        # A host batch keeps its arrays for the drift test's likelihood ratio (a Huber one: the quantile
        # loss has none); a device batch has none.
        host = None if options or self.loss == "quantile" else (
            batch, np.array(self._state["coefficients"], dtype=np.float64) if self._state is not None else None)
        return self._record_update(result, rows, batch_weight, dropped, unit, untested, gram, host)

    def _engine_units(self) -> tuple:
        t = self._transform
        return (np.ascontiguousarray(t["x_center"], dtype=np.float64),
                np.ascontiguousarray(t["x_scale"], dtype=np.float64),
                float(t["y_center"]), float(t["y_unit"]))

    def _score_request(self) -> str:
        # The drift test takes the batch's own score variance K whatever the covariance type.
        keeps_meat = self._scores is not None and self._scores.has_meat
        return "meat" if keeps_meat or self._settings["penalty"] == "none" else "sums"

    def _record_update(self, result: Mapping, rows: int, batch_weight: float, dropped: int,
                       unit: float, untested: Optional[str], gram=None, host=None) -> dict:
        """After an engine update has committed: counters, score sums, diagnostics. Nothing may fail.

        `unit` is the residual scale in the engine's units; `untested` is
        None when the batch gets a drift test, else the reason it does not;
        `host` is ((X, y, w) in the engine's units, the coefficients before)
        for a host batch, None for a device batch.
        """
        before = self._information
        first = self.n_batches == 0
        before_scores, before_squared, before_weight = self._scores, self._information_squared, self.weight_sum
        self._state = _counters(result)
        self._information = np.asarray(result["information"], dtype=np.float64)
        if self._information_squared is not None:
            self._information_squared = self._information_squared + (self._information - before)
        fitted = _fitted_parameters(before, self._information)
        self._add_engine_scores(result.get("scores"), fitted)
        record = {
            "batch": int(result["batch_count"]),
            "rows": int(rows),
            "iterations": int(result["iterations"]),
            "converged": bool(result["converged"]),
            "objective": float(result["objective"]),
            "lambda": float(result["lambda_value"]),
            "bandwidth": float(result["bandwidth"]),
            "fallback": bool(result["used_regularized_fallback"]),
            "skipped": False,
            "dropped": int(dropped),
            **drift.UNDEFINED,
            "weight": batch_weight,
            "cumulative_weight": self.weight_sum,
        }
        try:
            pieces = drift.batch_pieces(result["residual_summary"], result.get("scores"), batch_weight, fitted)
        except (KeyError, TypeError, ValueError, FloatingPointError):
            pieces = None
        if first:
            untested = "the first batch: nothing before it to test against"
        elif pieces is None:
            untested = "the engine returned no residual summary"
        if pieces is not None:
            if math.isfinite(pieces["spread"]):
                record["scale_ratio"] = pieces["spread"] / (unit * drift.spread_reference(self.quantile))
            if not first:
                record["prequential_mae"] = pieces["mae"] * float(self._transform["y_unit"])
        if untested is None:
            test = self._drift_test(pieces, before, before_scores, before_squared, before_weight,
                                    self._loss_scale(unit), gram, host, result)
            untested = test.pop("untested", None)
            record.update(test)
            if untested is None and "_score" in test:
                record.update(self._monitor_step(test.pop("_score"), test.pop("_variance"), before))
            for key in ("_score", "_variance"):
                record.pop(key, None)
        record["drift_untested"] = untested
        if pieces is not None:
            self._add_drift_sums(pieces, self._information - before, batch_weight)
        self._n_iter = record["iterations"]
        self._diagnostics.append(record)
        if not self._lineage:
            self._lineage = frozenset((uuid.uuid4().hex,))
        return record

    def _discount(self) -> Optional[dict]:
        """Forgetting: everything accumulated times lambda before a batch; the state to undo it with, or None.

        The engine's information matrix and cumulative weight (which also
        carries the L1 penalty of the earlier batches forward) go through its
        state export and restore; the score sums are discounted with them
        (K by lambda^2, see `ScoreAccumulator.discounted`), and the sum of
        lambda^(2(b-k)) H_k by lambda^2.
        """
        factor = self.forgetting
        if factor == 1.0 or self.n_batches == 0:
            return None
        state = self._engine.state()
        information = _to_engine_array(factor * np.asarray(state["information"], dtype=np.float64),
                                       np.dtype(self._structure["dtype"]), "information")
        weight_sum = factor * float(state["weight_sum"])
        undo = {key: state[key] for key in _RESTORE_KEYS}
        self._engine.restore(**{**undo, "information": information, "weight_sum": weight_sum})
        self._information = information.astype(np.float64)
        self._state = {**self._state, "weight_sum": weight_sum}
        if self._scores is not None:
            self._scores = self._scores.discounted(factor)
        if self._information_squared is not None:
            self._information_squared = (factor * factor) * self._information_squared
        if self._drift_sums is not None:
            self._drift_sums = {key: value if key == "rows" else factor * value
                                for key, value in self._drift_sums.items()}
        return undo

    def _drift_test(self, pieces, before, scores, squared, weight, threshold, gram=None, host=None,
                    result=None) -> dict:
        """The drift record of one batch (`velomar.drift`) with its "_score" and "_variance" for the
        monitor, or {"untested": reason} when no test can be formed.

        Directions the earlier batches left undetermined (a level not yet
        seen) are profiled out of the score test; such a batch has no
        likelihood ratio and stays out of the monitor.  A host batch adds
        its likelihood ratio (`host`, see `_record_update`).
        """
        H = self._information - before
        p = H.shape[0]
        n = pieces["rows"]
        meat = pieces["meat"]
        pooled = self._drift_sums
        if n is None or meat is None:
            return {"untested": "the engine returned no score sums for them"}
        if pooled is None or pooled["rows"] < self.warmup_target or not pooled["weight"] > 0:
            return {"untested": f"fewer than {self.warmup_target:,} rows in the drift test's score sums (they "
                                "start again after a resume from a checkpoint)"}
        reason = drift.too_few_rows(n, p)
        if reason is not None:
            return {"untested": reason}
        try:
            open_directions = drift.unidentified_directions(before)
            known = before if not open_directions.shape[1] else drift.regularised_information(before,
                                                                                             open_directions)
            if scores is not None:
                previous = inference.covariance(known, scores, self._structure["covariance"],
                                                information_weight=weight, information_squared=squared,
                                                loss=self.loss)
            else:
                if not pooled["psi_deriv"] > 0:
                    return {"untested": "no earlier residual inside the Huber threshold"}
                previous = inference.model_covariance(known, pooled["psi_sq"] / pooled["psi_deriv"], squared)
            if self.loss == "quantile":
                own = drift.quantile_score_variance(meat, pooled, gram)
            else:
                own = drift.null_score_variance(H, meat, pooled, threshold)
            variance = drift.batch_variance(H, previous, own)
            stat, df, pvalue = drift.batch_test(pieces["score"], H, previous, own,
                                                nuisance=open_directions if open_directions.shape[1] else None)
        except (ValueError, np.linalg.LinAlgError, FloatingPointError, inference.InferenceError) as error:
            return {"untested": f"no test could be formed ({error})"}
        record = {"drift_stat": stat, "drift_df": df, "drift_pvalue": pvalue}
        if open_directions.shape[1]:
            record["drift_df_note"] = (f"{p - df} of {p} directions are not tested: {open_directions.shape[1]} "
                                       "that the batches before it did not determine (a level not yet seen, "
                                       "a column constant so far) and those the batch carries no information "
                                       "on; the batch stays out of the drift monitor")
            return record
        record.update({"_score": pieces["score"], "_variance": variance})
        if df < p:
            record["drift_df_note"] = (f"{p - df} of {p} directions carry no information in this batch (a "
                                       "column constant within it, a category absent from it, or columns "
                                       "that are collinear in it)")
        if host is not None and host[1] is not None and result is not None:
            record.update(self._likelihood_ratio(host, result, before, variance, pooled, threshold, pvalue))
        return record

    def _likelihood_ratio(self, host, result, before, variance, pooled, threshold, score_pvalue) -> dict:
        """The batch's likelihood ratio (`velomar.drift`) and the p-value combined with the score test's;
        {} when it cannot be formed (the score test's p-value stands)."""
        (X, y, w), previous = host
        X = np.asarray(X, dtype=np.float64)
        if self.fit_intercept and X.shape[1] == self.n_features:
            X = np.hstack([X, np.ones((X.shape[0], 1))])
        try:
            drop = drift.refit_drop(X, y, w, previous, result["coefficients"], before, threshold)
            gram = X.T @ (X if w is None else X * np.asarray(w, dtype=np.float64)[:, None])
            curvature = float(pooled["psi_deriv"]) / float(pooled["weight"])
            stat, df, pvalue = drift.likelihood_ratio_test(drop, variance, gram, curvature, before)
        except (ValueError, np.linalg.LinAlgError, FloatingPointError, KeyError):
            return {}
        return {"drift_lr_stat": stat, "drift_lr_df": df, "drift_lr_pvalue": pvalue,
                "drift_pvalue": drift.combined_pvalue(score_pvalue, pvalue)}

    def _add_drift_sums(self, pieces, information, weight: float) -> None:
        """Add the batch's score outer products and information to the drift test's pooled sums."""
        meat = pieces["meat"]
        sums = pieces.get("sums")
        if meat is None or sums is None or not np.all(np.isfinite(meat)) or not np.all(np.isfinite(information)):
            return
        added = {"meat": meat, "information": information, "psi_sq": float(sums["psi_sq"]),
                 "psi_deriv": float(sums["psi_deriv"]), "weight": float(weight), "rows": int(pieces["rows"])}
        if self._drift_sums is None:
            self._drift_sums = added
        else:
            self._drift_sums = {key: self._drift_sums[key] + value for key, value in added.items()}

    def _monitor_step(self, score, variance, before) -> dict:
        """Add a tested batch to the drift monitor (`velomar.drift`); its record entries."""
        window = self._monitor["window"] if self._monitor is not None else []
        try:
            window, stat, df, bound = drift.monitor_step(window, score, variance)
        except (ValueError, np.linalg.LinAlgError, FloatingPointError):
            return {}
        record = {"monitor_stat": stat, "monitor_df": df, "monitor_bound": bound, "monitor_alarm": stat > bound}
        if stat > bound:
            A, _ = standardisation_affine(self._transform, self.fit_intercept)
            try:
                z = np.abs(drift.monitor_direction(window, before, A))
                z = np.where(np.isfinite(z), z, 0.0)
                order = [int(i) for i in np.argsort(-z) if z[i] >= 0.5 * z.max() and z[i] > 0][:3]
            except (ValueError, np.linalg.LinAlgError, FloatingPointError):
                order = []
            record["monitor_direction"] = order
            window = []  # start again from the next batch
        self._monitor = {"window": window}
        return record

    def _add_engine_scores(self, sums: Optional[Mapping], fitted: float):
        """Add the batch's Huber score sums, formed by the engine at its final estimate.

        A new accumulator replaces the old one, so a call that fails later
        restores the previous sums with the other attributes.  Returns the
        batch's own sums (None when the stream keeps none).
        """
        scores = self._scores
        if scores is None:
            return None
        batch = inference.ScoreAccumulator(scores.n_parameters, meat=scores.has_meat)
        try:
            if sums is None:
                raise ValueError("the engine returned none")
            batch.add_sums(sums["rows"], sums["weight"], sums["psi_sq"], sums["psi_deriv"], sums.get("meat"),
                           fitted_parameters=fitted)
        except ValueError as error:
            # The update itself went through: only the covariance is lost.
            self._scores = None
            self._scores_gap = {"reason": f"the score sums of batch {self.n_batches} could not be "
                                          f"formed ({error})", "rows": self.n_samples_seen}
            return None
        self._scores = scores + batch
        return batch

    # -- refinement passes ------------------------------------------------------------------

    @property
    def refinement(self) -> Optional[dict]:
        """The last refinement pass's record (`refine_step`), or None."""
        with self._lock:
            record = self._refinement
            return None if record is None else {key: record[key] for key in REFINEMENT_KEYS}

    def refinement_sums(self, X, y, w) -> dict:
        """One batch's share of a refinement pass: the whole objective's pieces at the current estimate.

        A renewable estimate holds each batch's loss as a quadratic around the
        estimate of the batch's time; when the stream changes with time those
        quadratics are close only near estimates the final one has left (the
        smoothed check loss's curvature lives within a few bandwidths of the
        quantile).  A pass over the same rows again evaluates their loss, its
        gradient and curvature at the current estimate, so that `refine_step`
        takes a Newton step of the objective of all rows: a few passes reach
        the fit of all rows at once.  X, y, w are validated float64 host
        arrays without missing values (w None or non-negative).  Nothing is
        changed; the sums of the batches of one pass add up key by key.
        """
        with self._lock:
            self._check_refinable()
            X_engine, y_engine = self._to_engine(X, y)
            dtype = X_engine.dtype
            if self.fit_intercept:
                X_engine = np.column_stack([X_engine, np.ones(X_engine.shape[0], dtype=dtype)])
            w_engine = None if w is None else _to_engine_array(w, dtype, "sample_weight")
            # The committed coefficients, kept in float64 after every update and restore (exact in the dtype).
            beta = self._state["coefficients"].astype(dtype)
            residual = y_engine - X_engine @ beta
            tau, h = self._refinement_scales()
            if self.loss == "quantile":
                values = numpy_engine.quantile_loss(residual, self.quantile, dtype.type(tau))
                psi = numpy_engine.quantile_score(residual, self.quantile, dtype.type(tau))
                kappa = numpy_engine.quantile_curvature(residual, dtype.type(tau))
            else:
                values = numpy_engine.huber_loss(residual, dtype.type(tau))
                psi = numpy_engine.huber_score(residual, dtype.type(tau))
                kappa = numpy_engine.smoothed_curvature(residual, dtype.type(tau), dtype.type(h))
            weights = np.ones(X_engine.shape[0]) if w_engine is None else w_engine.astype(np.float64)
            design = X_engine.astype(np.float64)
            information = design.T @ (design * (weights * kappa.astype(np.float64))[:, None])
            sums = {"rows": int(X.shape[0]), "weight": float(np.sum(weights)),
                    "objective": float(weights @ values.astype(np.float64)),
                    "psi_sq": float(weights @ np.square(psi.astype(np.float64))),
                    "gradient": design.T @ (weights * psi.astype(np.float64)),
                    "information": 0.5 * (information + information.T)}
            if self._scores is not None or self._scores_gap is not None:
                sums["scores"] = numpy_engine.score_sums(
                    X_engine, residual, w_engine, dtype.type(tau), meat=self._structure["covariance"] == "sandwich",
                    quantile=self.quantile if self.loss == "quantile" else None)
            return sums

    def refine_step(self, total: Mapping) -> dict:
        """Move to the Newton step of the whole objective from a pass's summed `refinement_sums`; its record.

        The pass must have read the rows the stream absorbed (their weight is
        checked).  The information and the score sums become those of all
        rows at the estimate the pass read, so the standard errors are those
        of the fit of all rows.  The step is Newton's within a trust region
        measured in the stream's standard errors (`_trust_region_step`), which
        grows after steps the quadratic model predicted well; when the
        objective rose since the previous pass, a shorter step is taken from
        the estimate before instead.  Not available under forgetting or the
        L1 penalty, whose objectives weigh the batches by their time.
        """
        with self._lock:
            self._check_refinable()
            weight = float(total["weight"])
            if not math.isclose(weight, self.weight_sum, rel_tol=1e-9, abs_tol=1e-9):
                raise ValueError(f"the pass read {int(total['rows']):,} rows of weight {weight:g}, the model holds "
                                 f"{self.n_samples_seen:,} rows of weight {self.weight_sum:g}: a refinement pass "
                                 "reads the rows the model absorbed, all of them")
            state = self._engine.state()
            dtype = np.asarray(state["coefficients"]).dtype
            beta = np.asarray(state["coefficients"], dtype=np.float64)
            objective = float(total["objective"])
            memory = self._refinement
            if memory is not None and memory["rows"] != self.n_samples_seen:
                memory = None
            passes = 2 if memory is None else memory["pass"] + 1
            information = None
            if memory is not None and objective > memory["objective"] + 1e-12 * abs(memory["objective"]):
                # The last step went too far: back to where it started, within a quarter of its length.
                model = memory["model"]
                radius = 0.25 * memory["length"]
                step, length, predicted = _trust_region_step(*model, radius)
                new = memory["from"] + step
                record = {"objective": memory["objective"], "from": memory["from"], "accepted": False}
            else:
                gradient = np.asarray(total["gradient"], dtype=np.float64)
                information = np.asarray(total["information"], dtype=np.float64)
                if memory is None:
                    # Steps are measured in the stream's own standard errors: the information it renewed,
                    # over the mean squared score of its rows.
                    metric = self._information / max(float(total["psi_sq"]) / weight, 1e-300)
                    radius = REFINEMENT_RADIUS * math.sqrt(self.n_coefficients)
                else:
                    metric = memory["model"][2]
                    ratio = (memory["objective"] - objective) / max(memory["predicted"], 1e-300)
                    radius = memory["radius"]
                    if ratio > 0.75 and memory["length"] > 0.99 * radius:
                        radius *= 2.0
                    elif ratio < 0.25:
                        radius *= 0.5
                model = (gradient, information, metric)
                step, length, predicted = _trust_region_step(*model, radius)
                new = beta + step
                record = {"objective": objective, "from": beta, "accepted": True}
            record.update(model=model, radius=radius, length=length, predicted=predicted)
            if not np.all(np.isfinite(new)):
                raise ValueError("the refinement step is not finite: the rows of the pass leave a direction of "
                                 "the coefficients undetermined")
            scores = self._scores
            if information is not None and "scores" in total:
                scores = self._empty_scores()
                sums = total["scores"]
                scores.add_sums(sums["rows"], sums["weight"], sums["psi_sq"], sums["psi_deriv"], sums.get("meat"),
                                fitted_parameters=self.n_coefficients)
            restored = {key: state[key] for key in _RESTORE_KEYS}
            restored["coefficients"] = new.astype(dtype)
            if information is not None:
                restored["information"] = information.astype(dtype)
            self._engine.restore(**restored)
            self._state = _counters(self._engine.state())
            if information is not None:
                self._information = information
                self._scores = scores
                self._scores_gap = None if scores is not None else self._scores_gap
            change = float(np.max(np.abs(step)) / max(float(np.max(np.abs(new))), 1e-300))
            self._refinement = {**record, "pass": passes, "rows": self.n_samples_seen, "relative_change": change}
            return self.refinement

    def _check_refinable(self) -> None:
        self._require_fitted()
        if self.forgetting != 1.0:
            raise ValueError("refinement passes fit the objective of all rows alike; they are not available with "
                             "forgetting below 1")
        if self.fitted_penalty() == "l1":
            raise ValueError("refinement passes are not available with the L1 penalty")

    def _refinement_scales(self) -> tuple:
        """(tau, h) of the engine's loss in its units: the Huber threshold and the curvature's bandwidth for the
        weight of all rows, or the quantile loss's bandwidth twice."""
        unit = self._scale / self._transform["y_unit"]
        tau = self._loss_scale(unit)
        if self.loss == "quantile":
            return tau, tau
        scale = float(self._settings["bandwidth_scale"]) * unit
        return tau, numpy_engine.bandwidth(tau, scale, self.weight_sum, self.n_features)

    # -- device batches ---------------------------------------------------------------------

    @property
    def accepts_device_batches(self) -> bool:
        """True when device batches go to the engine as they are (CUDA engine, units settled)."""
        return self._engine is not None and self._kept is None and self._backend == "cuda"

    def to_host(self, *arrays) -> tuple:
        """Device tensors copied to host NumPy arrays of the stream's dtype (None stays None)."""
        with self._lock:
            engine = self._engine if self._backend == "cuda" else None
            return copy_to_host(arrays, self._structure["dtype"], int(self._structure["device_id"]), engine)

    def absorb_device(self, X, y, w, settings: Mapping) -> list:
        """Skip or absorb one batch of device tensors; the stream must accept device batches.

        The batch is checked on the device first (non-finite values, negative
        weights, its column count); a call that raises leaves the stream as
        it was.  With missing="drop" a batch holding NaN is not absorbed:
        None says the caller must drop its rows on the host.
        """
        with self._lock:
            if not self.accepts_device_batches:
                raise ValueError("device batches need a stream on backend 'cuda' whose units are settled")
            saved = self._snapshot()
            try:
                self._configure(settings)
                found = self._engine.inspect_device(X, y, w)
                if self._settings["missing"] == "drop" and any(found[f"{key}_nan"] for key in ("x", "y", "weight")):
                    return None
                _refuse_bad_device_batch(found, self.n_features, np.dtype(self._structure["dtype"]), w is not None)
                if w is not None and found["weight_positive"] == 0:
                    return [self._skipped_record(int(found["rows"]))]
                return [self._update_device(X, y, w, found)]
            except BaseException:
                self._restore(saved)
                raise

    def predict_device(self, X):
        """X @ coef + intercept of device rows, kept on the device (a float64 `DeviceVector`)."""
        with self._lock:
            self._require_fitted()
            if self._backend != "cuda":
                raise ValueError("device predictions need a stream on backend 'cuda'")
            return self._engine.predict_device(X, self.n_features, self.fit_intercept,
                                               units=self._engine_units(), device_output=True)

    def _skipped_record(self, n_rows: int, dropped: int = 0) -> dict:
        record = {"batch": self.n_batches, "rows": int(n_rows), "iterations": 0, "converged": True,
                  "objective": 0.0, "lambda": 0.0, "bandwidth": 0.0, "fallback": False, "skipped": True,
                  "dropped": int(dropped), **drift.UNDEFINED}
        self._diagnostics.append(record)
        return record

    def _to_engine(self, X, y=None):
        """The batch in standardized units and the engine dtype."""
        t = self._transform
        dtype = np.dtype(self._structure["dtype"])
        X_engine = _to_engine_array((X - t["x_center"]) / t["x_scale"], dtype, "X")
        if y is None:
            return X_engine
        return X_engine, _to_engine_array((y - t["y_center"]) / t["y_unit"], dtype, "y")

    def warn_small_l1_batches(self, records: Sequence[dict]) -> None:
        """Warn once per stream when an L1 batch is too small to restore a zeroed coefficient."""
        s = self._settings
        if s["penalty"] != "l1" or self._small_batches_warned:
            return
        worst = None
        for record in records:
            if record["skipped"] or record["batch"] < 2:
                continue
            effect = _small_batch_effect(float(s["tau"]), float(s["lambda_scale"]), self.n_features,
                                         record["cumulative_weight"], record["weight"])
            if effect > _L1_EFFECT_WARNING and (worst is None or effect > worst[0]):
                worst = (effect, record)
        if worst is None:
            return
        effect, record = worst
        needed = _L1_EFFECT_WARNING ** -1 * effect * record["weight"]
        needed = f"at least {math.ceil(needed):,} rows" if math.isfinite(needed) else "far more rows, or a smaller lambda_scale"
        self._small_batches_warned = True
        warn(SmallBatchWarning(
            f"with penalty='l1', batch {record['batch']} ({record['rows']} rows) can bring back a coefficient "
            f"that an earlier batch set to zero only if its effect exceeds {effect:.2g} residual scales per "
            f"standard deviation of its column; use batches of {needed} (see the README on L1 streams)"))

    def warn_drift(self, records: Sequence[dict], names: Optional[Sequence[str]] = None) -> None:
        """Warn once per stream when a batch rejects homogeneity at the drift_alpha setting, and once when
        the drift monitor raises an alarm (naming the coefficients that moved most, by `names`)."""
        alpha = float(self._settings["drift_alpha"])
        for record in records:
            pvalue = record.get("drift_pvalue")
            if self._drift_warned or record.get("skipped", False) or pvalue is None or not pvalue < alpha:
                continue
            self._drift_warned = True
            warn(DriftWarning(
                f"batch {record['batch']} does not follow the model fitted to the batches before it "
                f"({drift.test_words(record)}, p = {pvalue:.2g} < drift_alpha = {alpha:g}); the stream is "
                "changing, so the standard errors describe an average over it; see homogeneity() and the per-batch p-values in diagnostics_, "
                "or follow the change with forgetting < 1"))
        for record in records:
            if self._monitor_warned or not record.get("monitor_alarm"):
                continue
            self._monitor_warned = True
            moved = record.get("monitor_direction") or []
            where = f", mostly in {drift.coefficient_names(moved, names)}" if moved else ""
            warn(DriftWarning(
                f"the drift monitor finds a lasting change at batch {record['batch']}{where} (the scores of "
                f"the last batches: {record['monitor_stat']:.4g} > boundary {record['monitor_bound']:.4g} on "
                f"{record['monitor_df']} degrees of freedom); the standard errors describe an average over a "
                "changing stream; see homogeneity() and monitor_stat in diagnostics_, or follow the change "
                "with forgetting < 1"))

    # -- prediction ----------------------------------------------------------------------

    def predict(self, X, chunk_rows: int) -> np.ndarray:
        """X @ coef + intercept for validated float64 rows, computed by the engine in chunks."""
        with self._lock:
            self._require_fitted()
            X_engine = self._to_engine(X)
            step = max(int(chunk_rows), 1)
            parts = [self._engine.predict(X_engine[start:start + step], self.n_features, self.fit_intercept)
                     for start in range(0, X_engine.shape[0], step)]
            t = self._transform
            if not parts:
                return np.zeros(0)
            return t["y_center"] + t["y_unit"] * np.concatenate(parts).astype(np.float64)

    # -- inference -------------------------------------------------------------------------

    def check_inference(self, owner: str = "stream") -> None:
        """Raise unless standard errors can be given for this stream (the reason in the message, which
        calls the stream `owner`)."""
        self._require_fitted()
        inference.check_inference_penalty(self._settings["penalty"])
        if any(record.get("lambda", 0.0) > 0 for record in self._diagnostics):
            raise inference.InferenceError(
                "standard errors, p-values and confidence intervals are not available: earlier batches of "
                "this stream were fitted with penalty='l1', and intervals computed after the lasso's "
                "selection do not have their nominal coverage (post-selection inference); fit the stream "
                "with penalty='none' for inference")
        gap = self._scores_gap
        if gap is not None:
            since = self.n_samples_seen - int(gap["rows"])
            raise inference.InferenceError(
                f"standard errors are not available for this stream: {gap['reason']}, so the "
                f"{int(gap['rows']):,} rows in its information matrix at that point have no score sums; the "
                f"{since:,} rows absorbed since cannot stand for all {self.n_samples_seen:,}, so the covariance "
                "stays unavailable for this stream; fit the data again from the start (fit, or partial_fit on a "
                "new estimator) to get standard errors")
        if self._scores is None:
            raise inference.InferenceError(
                f"standard errors are not available: this {owner} was fitted with "
                "covariance=None, which keeps no score sums; set covariance='model' or 'sandwich' before the "
                "first batch (fit starts a new stream) to get standard errors, p-values and intervals")

    def covariance(self) -> np.ndarray:
        """Covariance of (coef, intercept) in the units of the data, intercept last."""
        with self._lock:
            self.check_inference()
            state = self._engine.state()
            cov = inference.covariance(state["information"], self._scores, self._structure["covariance"],
                                       information_weight=state["weight_sum"],
                                       information_squared=self._information_squared, loss=self.loss)
            A, _ = standardisation_affine(self._transform, self.fit_intercept)
            return inference.transform_covariance(cov, A)

    # -- export and import ------------------------------------------------------------------

    def export(self) -> dict:
        """The stream as plain values and arrays: what a checkpoint stores.

        Keys: "state" (the engine's), "scale", "transform", "diagnostics"
        (records with their private keys), "scores" (`ScoreAccumulator.to_dict`
        or None), "scores_gap" (None or {"reason", "rows"}), "kept" (None once
        the scale is frozen, else {"X", "y", "w", "sizes", "start",
        "estimated_from", "dropped"}: the kept batches concatenated, sizes[i]
        rows each, a negative size for a skipped batch of -size rows, a
        size 0 for a batch whose rows were all dropped, dropped[i] the rows
        each batch lost to missing values, zero_weight[i] its rows of weight
        zero, which are not kept), "backend", "n_features",
        "n_samples_dropped", "information_squared" (None without forgetting,
        else sum lambda^(2(b-k)) H_k), "drift_warned", "lineage" (sorted
        identities, see `lineage`), "coding" (None or plain values), "monitor" (None, or
        {"scores": (k, p), "variances": (k, p, p), "warned"}: the drift
        monitor's window; a stream without it starts the monitor again),
        "drift_sums" (None, or the drift test's pooled sums {"meat", "information",
        "psi_sq", "psi_deriv", "weight", "rows"}; a stream without them tests
        again once they hold the warm-up target's rows).
        """
        with self._lock:
            self._require_fitted()
            return {
                "state": self._engine.state(),
                "scale": float(self._scale),
                "transform": self.transform,
                "diagnostics": [dict(record) for record in self._diagnostics],
                "scores": None if self._scores is None else self._scores.to_dict(),
                "scores_gap": self.scores_gap,
                "kept": _pack_kept(self._kept, self._start, self._estimated_from, self.n_features),
                "backend": self._backend,
                "n_features": self.n_features,
                "n_samples_dropped": int(self._n_dropped),
                "information_squared": None if self._information_squared is None
                else self._information_squared.copy(),
                "drift_warned": bool(self._drift_warned),
                "lineage": sorted(self._lineage),
                "coding": _copied_coding(self._coding),
                "scale_rows": self._scale_rows,
                "monitor": self._export_monitor(),
                "drift_sums": None if self._drift_sums is None else dict(self._drift_sums),
                "loss": self.loss_record(),
            }

    def loss_record(self) -> Optional[dict]:
        """{"loss", "quantile", "bandwidth"} of a quantile stream (h in the units of y); None for Huber."""
        if self.loss == "huber":
            return None
        return {"loss": self.loss, "quantile": self.quantile, "bandwidth": self._bandwidth}

    @classmethod
    def from_export(cls, data: Mapping, settings: Mapping, *, backend: Optional[str] = None,
                    recorded_backend: Optional[str] = None) -> "RenewableStream":
        """A stream rebuilt from `export` output under `settings`, on `backend` or the settings' own.

        Raises `StreamStateError` (a ValueError) when the contents contradict
        each other, and the engine's errors when it refuses the state.
        """
        stream = cls(settings, int(data["n_features"]))
        n_features = stream.n_features
        p = stream.n_coefficients
        transform = data.get("transform")
        if transform is None:
            transform = identity_standardization(n_features)
        scores = data.get("scores")
        if scores is not None:
            try:
                scores = inference.ScoreAccumulator.from_dict(scores)
            except ValueError as error:
                raise StreamStateError(str(error)) from None
            if scores.n_parameters != p:
                raise StreamStateError(f"the score sums have {scores.n_parameters} parameters, the model {p}")
        gap = data.get("scores_gap")
        covariance = stream._structure["covariance"]
        if scores is not None and scores.has_meat != (covariance == "sandwich"):
            raise StreamStateError(f"the score sums do not match covariance={covariance!r}")
        kept, start, estimated_from = _unpack_kept(data.get("kept"), n_features)
        stream._bandwidth = _stored_bandwidth(data.get("loss"), stream)
        engine, concrete = stream._restored_engine(data["state"], recorded_backend or data.get("backend"), backend)
        stream._install(engine, concrete, float(data["scale"]), transform, scores=scores, gap=gap)
        stream._diagnostics = [dict(record) for record in data.get("diagnostics", ())]
        absorbed = [record for record in stream._diagnostics if not record.get("skipped", False)]
        if absorbed:
            stream._n_iter = int(absorbed[-1]["iterations"])
        stream._kept, stream._start, stream._estimated_from = kept, start, estimated_from
        stream._n_dropped = int(data.get("n_samples_dropped", 0))
        stream._drift_warned = bool(data.get("drift_warned", False))
        lineage = data.get("lineage")
        stream._lineage = frozenset(str(item) for item in lineage) if lineage else _legacy_lineage(data["state"])
        stream._coding = _copied_coding(data.get("coding"))
        stream._scale_rows = data.get("scale_rows")
        stream._import_monitor(data.get("monitor"), p)
        stream._import_drift_sums(data.get("drift_sums"), p)
        squared = data.get("information_squared")
        if (squared is None) != (stream.forgetting == 1.0):
            raise StreamStateError(f"the sums of forgetting do not match forgetting={stream.forgetting!r}")
        if squared is not None:
            squared = np.asarray(squared, dtype=np.float64)
            if squared.shape != (p, p) or not np.all(np.isfinite(squared)):
                raise StreamStateError(f"the discounted information must be a finite {p} x {p} matrix")
            stream._information_squared = squared.copy()
        return stream

    def _export_monitor(self) -> Optional[dict]:
        window = [] if self._monitor is None else self._monitor["window"]
        if not window and not self._monitor_warned:
            return None
        p = self.n_coefficients
        return {"scores": np.array([U for U, _ in window]).reshape(-1, p),
                "variances": np.array([V for _, V in window]).reshape(-1, p, p),
                "warned": bool(self._monitor_warned)}

    def _import_monitor(self, data: Optional[Mapping], p: int) -> None:
        if data is None:
            return
        scores = np.asarray(data["scores"], dtype=np.float64)
        variances = np.asarray(data["variances"], dtype=np.float64)
        if scores.size == 0 and variances.size == 0:  # a window emptied by an alarm (JSON keeps no shape)
            scores, variances = scores.reshape(0, p), variances.reshape(0, p, p)
        if (scores.ndim != 2 or scores.shape[1] != p or variances.shape != (scores.shape[0], p, p)
                or scores.shape[0] > drift.MONITOR_WINDOW or not np.all(np.isfinite(scores))
                or not np.all(np.isfinite(variances))):
            raise StreamStateError(f"the drift monitor's window must hold at most {drift.MONITOR_WINDOW} finite "
                                   f"scores of {p} and their {p} x {p} variances")
        self._monitor = {"window": list(zip(scores, variances))}
        self._monitor_warned = bool(data.get("warned", False))

    def _import_drift_sums(self, data: Optional[Mapping], p: int) -> None:
        if data is None:
            return
        try:
            sums = {key: np.array(data[key], dtype=np.float64) for key in ("meat", "information")}
            sums.update({key: float(data[key]) for key in ("psi_sq", "psi_deriv", "weight")})
            sums["rows"] = int(data["rows"])
        except (KeyError, TypeError, ValueError) as error:
            raise StreamStateError(f"the drift test's score sums are incomplete ({error})") from None
        if (sums["meat"].shape != (p, p) or sums["information"].shape != (p, p) or sums["rows"] < 0
                or not all(np.all(np.isfinite(value)) for value in sums.values())):
            raise StreamStateError(f"the drift test's score sums must be finite, with {p} x {p} matrices")
        self._drift_sums = sums

    def _restored_engine(self, engine_state: Mapping, recorded: Optional[str], backend: Optional[str] = None):
        """A new engine holding `engine_state`, on `backend` or the stream's own choice.

        When the backend the model was fitted on is not available here (and
        none was asked for explicitly), the state continues on the NumPy
        engine with a `BackendFallbackWarning`.
        """
        try:
            concrete = backends.resolve_backend(self._structure["backend"] if backend is None else backend)
        except backends.BackendUnavailableError as error:
            if backend is not None:
                raise
            concrete = "numpy"
            warn(BackendFallbackWarning(
                f"this model was fitted on backend {recorded or self._structure['backend']!r}, which is not "
                f"available here ({error}); its state continues on backend 'numpy'"))
        engine = self._new_engine(concrete)
        engine.restore(**{key: engine_state[key] for key in _RESTORE_KEYS})
        return engine, concrete

    def move_to(self, backend: str) -> None:
        """Continue on another backend (the state moves through its export)."""
        with self._lock:
            self._require_fitted()
            engine, concrete = self._restored_engine(self._engine.state(), self._backend, backend)
            self._engine, self._backend = engine, concrete
            self._device = backends.device_description(concrete, int(self._structure["device_id"]))

    # -- streams in other units: sharding and merging --------------------------------------------

    def empty_like(self, settings: Optional[Mapping] = None, *, backend: Optional[str] = None) -> "RenewableStream":
        """A stream in this one's units (scale, standardization) with nothing absorbed.

        Streams started from one template solve the same problem, so their
        states can be combined.  `settings` default to this stream's.
        """
        with self._lock:
            self._require_fitted()
            self._require_frozen("start a stream in its units")
            stream = RenewableStream(self._settings if settings is None else settings, self.n_features)
            stream._structure = {**stream._structure, **{k: self._structure[k] for k in _INHERITED}}
            concrete = backends.resolve_backend(stream._structure["backend"] if backend is None else backend)
            stream._install(stream._new_engine(concrete), concrete, self._scale, self.transform,
                            scores=stream._empty_scores())
            stream._kept = None
            stream._coding = _copied_coding(self._coding)
            stream._scale_rows = self._scale_rows
            stream._bandwidth = self._bandwidth
            return stream

    def _require_frozen(self, what: str) -> None:
        if self.warming_up:
            raise ValueError(
                f"cannot {what}: its residual scale is still provisional ({self._positive_kept_rows()} of the "
                f"{self.warmup_target} rows with positive weight an estimated scale waits for have arrived); "
                "pass it more rows, or fit it again from its first batch with scale= a number")

    def reexpressed(self, transform: Mapping):
        """This stream's engine state and score sums re-expressed in the units of `transform`.

        Exact for the same residual scale: the engine's objective is the
        same function of the data's residuals, only its parameters are
        expressed differently (beta_data = A beta + b), so coefficients map
        through the affine maps, J and the score outer products through the
        linear one (J' = M' J M with M = A^-1 A'), and the scalar sums stay.
        """
        with self._lock:
            self._require_fitted()
            state = self._engine.state()
            A, b = standardisation_affine(self._transform, self.fit_intercept)
            A_new, b_new = standardisation_affine(transform, self.fit_intercept)
            ratio = float(self._transform["y_unit"]) / float(transform["y_unit"])
            M = np.linalg.solve(A, A_new)
            beta = np.asarray(state["coefficients"], dtype=np.float64)
            beta_new = np.linalg.solve(A_new, A @ beta + b - b_new)
            J = np.asarray(state["information"], dtype=np.float64)
            J_new = ratio**2 * (M.T @ J @ M)
            out = dict(state)
            out["coefficients"] = beta_new
            out["information"] = 0.5 * (J_new + J_new.T)
            if self._information_squared is not None:
                squared = ratio**2 * (M.T @ self._information_squared @ M)
                out["information_squared"] = 0.5 * (squared + squared.T)
            scores = None
            if self._scores is not None:
                scores = self._scores.rescaled(ratio, M)
            return out, scores

    def merge_view(self, transform: Optional[Mapping] = None) -> dict:
        """Everything a merge takes from this stream, read at one moment under its lock.

        The engine state (re-expressed in `transform`'s units when they
        differ from the stream's own), its score sums and their gap, the
        discounted information, the diagnostics, the dropped rows, the
        lineage, the scale and the backend: a batch absorbed by another thread
        is either wholly in it or not at all.
        """
        with self._lock:
            self._require_fitted()
            if transform is None or _same_transform(self._transform, transform):
                state, scores = self._engine.state(), self._scores
                if self._information_squared is not None:
                    state["information_squared"] = self._information_squared.copy()
            else:
                state, scores = self.reexpressed(transform)
            return {"state": state, "scores": scores, "scores_gap": self.scores_gap,
                    "diagnostics": [dict(record) for record in self._diagnostics],
                    "n_samples_dropped": int(self._n_dropped), "lineage": self._lineage,
                    "scale": float(self._scale), "backend": self._backend, "transform": self.transform,
                    "coding": _copied_coding(self._coding), "bandwidth": self._bandwidth}

    @classmethod
    def combine(cls, streams: Sequence["RenewableStream"], settings: Mapping, *,
                backend: Optional[str] = None) -> "RenewableStream":
        """One stream holding the information of all, in the first stream's units.

        J = sum J_k and beta = J^-1 sum J_k beta_k (states re-expressed in
        common units first); rows, batches and weights add, and so do the
        score sums (with the degrees of freedom each stream's own fits used).
        Each stream is read at one moment (`merge_view`), so batches other
        threads absorb meanwhile are in the merge whole or not at all.  A
        stream whose rows left its information at zero adds its rows and
        nothing else.  The caller has checked that the streams solve the same
        problem.
        """
        first = streams[0]
        views = [first.merge_view()]
        transform = views[0]["transform"]
        views += [stream.merge_view(transform) for stream in streams[1:]]
        p = first.n_coefficients
        states = [view["state"] for view in views]
        information = [np.asarray(state["information"], dtype=np.float64).reshape(p, p) for state in states]
        coefficients = [np.asarray(state["coefficients"], dtype=np.float64).reshape(p) for state in states]
        J = np.sum(information, axis=0)
        active = [k for k, state in enumerate(states) if state["n_samples_seen"] > 0 and np.any(information[k])]
        if len(active) <= 1:
            # One state holds all the information: it is the combination, bit for bit.
            beta = coefficients[active[0] if active else 0]
        else:
            rhs = np.sum([information[k] @ coefficients[k] for k in active], axis=0)
            try:
                beta = np.linalg.solve(J, rhs)
            except np.linalg.LinAlgError:
                beta = None
            if beta is None or not np.all(np.isfinite(beta)):
                raise ValueError("cannot merge: the summed information matrix is singular (a feature without "
                                 "variation in every model, or collinear features)")
        dtype = np.dtype(first._structure["dtype"])
        state = {
            "coefficients": np.ascontiguousarray(beta, dtype=dtype),
            "information": np.ascontiguousarray(J, dtype=dtype),
            "n_samples_seen": int(sum(state["n_samples_seen"] for state in states)),
            "batch_count": int(sum(state["batch_count"] for state in states)),
            "previous_lambda": 0.0,
            "weight_sum": float(sum(state["weight_sum"] for state in states)),
        }
        merged = cls(settings, first.n_features)
        merged._structure = {**merged._structure, **{k: first._structure[k] for k in _INHERITED}}
        scores, gap = _combined_scores(views, state["n_samples_seen"])
        engine, concrete = merged._restored_engine(state, views[0]["backend"], backend)
        merged._install(engine, concrete, views[0]["scale"], transform, scores=scores, gap=gap)
        merged._kept = None
        merged._n_dropped = sum(view["n_samples_dropped"] for view in views)
        if merged.forgetting != 1.0:
            merged._information_squared = np.sum([np.asarray(state["information_squared"], dtype=np.float64)
                                                  for state in states], axis=0)
        merged._diagnostics = _renumbered([record for view in views for record in view["diagnostics"]])
        absorbed = [record for record in merged._diagnostics if not record.get("skipped", False)]
        if absorbed:
            merged._n_iter = int(absorbed[-1]["iterations"])
        merged._lineage = frozenset().union(*(view["lineage"] for view in views))
        merged._coding = views[0]["coding"]
        merged._bandwidth = views[0]["bandwidth"]
        # Which rows fixed the shared scale, when every stream says the same.
        rows = {stream._scale_rows for stream in streams}
        merged._scale_rows = rows.pop() if len(rows) == 1 else None
        return merged

    # -- transactions: a call that raises leaves the stream as it was --------------------------

    def _snapshot(self) -> dict:
        saved = dict(vars(self))
        for name, value in saved.items():
            if isinstance(value, list):
                saved[name] = list(value)
        return saved

    def _restore(self, saved: dict) -> None:
        vars(self).clear()
        vars(self).update(saved)


# ---------------------------------------------------------------------------
# Helpers


# The trust radius of the first refinement step over sqrt(p), in the stream's standard errors (a Mahalanobis
# length); the radius then doubles after steps the quadratic model predicted well and halves after poor ones.
REFINEMENT_RADIUS = 10.0

# What a refinement pass's record shows (`RenewableStream.refinement`).
REFINEMENT_KEYS = ("pass", "objective", "accepted", "relative_change")

# The engine state's entries, as `restore` takes them.
_RESTORE_KEYS = ("coefficients", "information", "n_samples_seen", "batch_count", "previous_lambda", "weight_sum")


def _trust_region_step(gradient, hessian, metric, radius) -> tuple:
    """(step, its length, the decrease the quadratic model predicts) of the model's minimum within `radius`.

    The length is measured in `metric` (sqrt(s' M s)); the step solves
    (H + mu M) s = g with the smallest mu >= 0 that keeps it within the
    radius (Newton's step when that fits).  A direction the rows of the pass
    barely determine (a rare level whose residuals all lie far from the
    quantile) has almost no curvature, and the plain Newton step would run
    off along it.
    """
    p = gradient.shape[0]
    scale = max(float(np.trace(metric)) / p, 1e-300)
    lower = np.linalg.cholesky(metric + 1e-12 * scale * np.eye(p))
    # With s = L^-T u the metric is the plain norm of u: H~ = L^-1 H L^-T, g~ = L^-1 g.
    inverse = scipy.linalg.solve_triangular(lower, np.eye(p), lower=True)
    reduced = inverse @ hessian @ inverse.T
    values, vectors = np.linalg.eigh(0.5 * (reduced + reduced.T))
    g = vectors.T @ (inverse @ gradient)
    floor = max(-float(values[0]), 0.0)

    def norm(mu):
        return float(np.linalg.norm(g / np.maximum(values + mu, 1e-300)))

    mu = 0.0
    if values[0] <= 1e-12 * max(float(values[-1]), 1e-300) or norm(0.0) > radius:
        low, high = floor, floor + float(np.linalg.norm(g)) / radius + 1e-300
        for _ in range(200):
            mid = 0.5 * (low + high)
            if norm(mid) > radius:
                low = mid
            else:
                high = mid
        mu = high
    u = vectors @ (g / np.maximum(values + mu, 1e-300))
    step = inverse.T @ u
    predicted = float(gradient @ step - 0.5 * step @ hessian @ step)
    return step, float(np.linalg.norm(u)), predicted


def _counters(state: Mapping) -> dict:
    return {"coefficients": np.array(state["coefficients"], dtype=np.float64),
            "n_samples_seen": int(state["n_samples_seen"]), "batch_count": int(state["batch_count"]),
            "weight_sum": float(state["weight_sum"])}


def _fitted_parameters(before, after) -> float:
    """Leverage of one batch's fit: tr(J_after^-1 (J_after - J_before)) = p - tr(J_after^-1 J_before)."""
    p = after.shape[0]
    if before is None or not np.any(before):
        return float(p)
    try:
        factor = scipy.linalg.cho_factor(0.5 * (after + after.T), lower=True, check_finite=True)
        used = p - float(np.trace(scipy.linalg.cho_solve(factor, before, check_finite=False)))
    except (np.linalg.LinAlgError, ValueError):
        return float(p)
    return min(max(used, 0.0), float(p)) if math.isfinite(used) else float(p)


def _same_transform(a: Mapping, b: Mapping) -> bool:
    return all(np.array_equal(np.asarray(a[key]), np.asarray(b[key])) for key in b)


def _combined_scores(views, n_samples_seen):
    """The streams' score sums added, or none (with the reason) when a stream lacks them."""
    sums = [view["scores"] for view in views]
    gaps = [view["scores_gap"] for view in views]
    if all(s is not None for s in sums):
        return sum(sums[1:], sums[0]), None
    if any(s is not None for s in sums) or any(g is not None for g in gaps):
        # Some rows have score sums and others not: no covariance can stand for all of them.
        k = next(k for k, s in enumerate(sums) if s is None)
        why = f" ({gaps[k]['reason']})" if gaps[k] is not None else ""
        return None, {"reason": f"model {k} of the merge had no score sums{why}", "rows": int(n_samples_seen)}
    return None, None


def _renumbered(records: list) -> list:
    """The records in turn, absorbed batches numbered 1, 2, ... (a skipped one carries the count before it)."""
    out = []
    count = 0
    for record in records:
        record = dict(record)
        if not record.get("skipped", False):
            count += 1
        record["batch"] = count
        out.append(record)
    return out


def _kept_entry(X, y, w, dropped: int) -> tuple:
    """A batch kept for refits: its rows with positive weight, and how many rows had weight zero."""
    if w is None or np.all(w > 0):
        return ("rows", X, y, w, int(dropped), 0)
    positive = w > 0
    return ("rows", X[positive], y[positive], w[positive], int(dropped), int(X.shape[0] - np.count_nonzero(positive)))


def _padded(entry) -> tuple:
    """(X, y, w) of a kept batch with its zero-weight rows back as rows of zeros (weight 0 too).

    A row of weight zero adds nothing to the fit, the score sums or the
    residual summary; the engine counts it among the rows seen, as it did
    the row it stands for.
    """
    X, y, w, zeros = entry[1], entry[2], entry[3], entry[5]
    if not zeros:
        return X, y, w
    return (np.concatenate([X, np.zeros((zeros, X.shape[1]))]), np.concatenate([y, np.zeros(zeros)]),
            np.concatenate([np.ones(X.shape[0]) if w is None else w, np.zeros(zeros)]))


def _normal_entry(entry) -> tuple:
    """A kept entry of an older pickle in today's form (dropped and zero-weight counts added)."""
    if entry[0] == "rows":
        return (*entry, 0, 0)[:6] if len(entry) == 4 else (*entry, 0)[:6]
    return entry if len(entry) == 3 else (*entry, 0)


def _legacy_lineage(engine_state) -> frozenset:
    """The identity of a stream saved before streams carried one: a digest of its engine state."""
    if engine_state is None:
        return frozenset()
    digest = hashlib.sha256()
    for key in _RESTORE_KEYS:
        digest.update(key.encode())
        digest.update(np.ascontiguousarray(engine_state[key], dtype=np.float64).tobytes())
    return frozenset(("state-" + digest.hexdigest()[:32],))


def _copied_coding(plain) -> Optional[dict]:
    if plain is None:
        return None
    return {"features": [str(name) for name in plain["features"]],
            "levels": {str(column): [str(level) for level in levels] for column, levels in plain["levels"].items()},
            "full": [str(column) for column in plain.get("full", ())]}


def _pack_kept(kept, start, estimated_from, n_features):
    if kept is None:
        return None
    rows = [entry for entry in kept if entry[0] == "rows"]
    X = np.concatenate([entry[1] for entry in rows]) if rows else np.zeros((0, n_features))
    y = np.concatenate([entry[2] for entry in rows]) if rows else np.zeros(0)
    weighted = any(entry[3] is not None for entry in rows)
    w = None
    if weighted:
        w = np.concatenate([np.ones(entry[1].shape[0]) if entry[3] is None else entry[3] for entry in rows])
    sizes = np.array([entry[1].shape[0] if entry[0] == "rows" else -int(entry[1]) for entry in kept],
                     dtype=np.int64)
    dropped = np.array([entry[4] if entry[0] == "rows" else entry[2] for entry in kept], dtype=np.int64)
    zeros = np.array([entry[5] if entry[0] == "rows" else 0 for entry in kept], dtype=np.int64)
    return {"X": X, "y": y, "w": w, "sizes": sizes, "start": int(start), "estimated_from": int(estimated_from),
            "dropped": dropped, "zero_weight": zeros}


def _unpack_kept(packed, n_features):
    if packed is None:
        return None, 0, 0
    X = np.asarray(packed["X"], dtype=np.float64)
    y = np.asarray(packed["y"], dtype=np.float64)
    w = packed.get("w")
    w = None if w is None else np.asarray(w, dtype=np.float64)
    sizes = np.asarray(packed["sizes"], dtype=np.int64).reshape(-1)
    dropped = packed.get("dropped")
    dropped = np.zeros(sizes.shape, dtype=np.int64) if dropped is None else \
        np.asarray(dropped, dtype=np.int64).reshape(-1)
    if dropped.shape != sizes.shape or np.any(dropped < 0):
        raise StreamStateError("the kept batches' dropped rows do not match their sizes")
    zeros = packed.get("zero_weight")
    zeros = np.zeros(sizes.shape, dtype=np.int64) if zeros is None else np.asarray(zeros, dtype=np.int64).reshape(-1)
    if zeros.shape != sizes.shape or np.any(zeros < 0) or np.any((sizes <= 0) & (zeros > 0)):
        raise StreamStateError("the kept batches' zero-weight rows do not match their sizes")
    start = int(packed["start"])
    total = int(np.sum(sizes[sizes > 0]))
    if X.ndim != 2 or X.shape != (total, n_features) or y.shape != (total,) or \
            (w is not None and w.shape != (total,)):
        raise StreamStateError("the kept rows do not match their batch sizes")
    if not 1 <= start <= len(sizes) or not np.any(sizes[:start] > 0) or np.any((sizes == 0) & (dropped == 0)):
        raise StreamStateError("the kept batches are not a valid sequence")
    if not (np.all(np.isfinite(X)) and np.all(np.isfinite(y)) and (w is None or np.all(np.isfinite(w) & (w >= 0)))):
        raise StreamStateError("the kept rows contain NaN, infinity or negative weights")
    kept = []
    offset = 0
    for size, lost, zero in zip(sizes.tolist(), dropped.tolist(), zeros.tolist()):
        if size <= 0:
            kept.append(("skipped", -size, lost))
            continue
        part = slice(offset, offset + size)
        kept.append(("rows", X[part].copy(), y[part].copy(), None if w is None else w[part].copy(), lost, zero))
        offset += size
    return kept, start, int(packed.get("estimated_from", 0))


def copy_to_host(arrays, dtype: str, device_id: int, engine=None) -> tuple:
    """CUDA tensors copied to new host arrays of `dtype` (None stays None), through `engine` or a small new one.

    The one place a device batch is copied to the host: for the rows that
    fix a stream's units, and for what `score` compares.
    """
    if engine is None:
        engine = backends.create_engine("cuda", dtype, 1, device_id=device_id)
    return tuple(None if a is None else engine.to_host(a) for a in arrays)


def _refuse_bad_device_batch(found: Mapping, n_features: int, dtype, weighted: bool) -> None:
    """The host path's refusals, from the counts the engine took on the device."""
    if int(found["columns"]) != n_features:
        raise ValueError(f"X has {found['columns']} features, but the stream is expecting {n_features} "
                         "features as input.")
    for name, prefix in (("X", "x"), ("y", "y"), ("sample_weight", "weight")):
        if found[f"{prefix}_nan"]:
            raise ValueError(f"Input {name} contains NaN.")
        if found[f"{prefix}_inf"]:
            raise ValueError(f"Input {name} contains infinity or a value too large for dtype('{dtype.name}').")
    if weighted and found["weight_negative"]:
        raise ValueError("Negative values in data passed to sample_weight")


def _stored_bandwidth(record: Optional[Mapping], stream: "RenewableStream") -> Optional[float]:
    """The bandwidth of an exported stream, after checking that its loss is the one the settings ask for."""
    stored = "huber" if record is None else str(record.get("loss"))
    if stored != stream.loss:
        raise StreamStateError(f"the state was fitted with the {stored} loss, the settings ask for the "
                               f"{stream.loss} loss")
    if record is None:
        return None
    quantile, bandwidth = record.get("quantile"), record.get("bandwidth")
    if quantile is None or float(quantile) != stream.quantile:
        raise StreamStateError(f"the state was fitted at quantile {quantile!r}, the settings ask for "
                               f"{stream.quantile!r}")
    try:
        bandwidth = float(bandwidth)
    except (TypeError, ValueError):
        raise StreamStateError(f"the quantile loss's bandwidth must be a number, got {bandwidth!r}") from None
    if not (math.isfinite(bandwidth) and bandwidth > 0):
        raise StreamStateError(f"the quantile loss's bandwidth must be finite and positive, got {bandwidth!r}")
    return bandwidth


def _public_record(record: dict) -> dict:
    return {key: value for key, value in record.items() if key not in _PRIVATE_RECORD_KEYS}


def _first_rows_words(rows: int, n_coefficients: int) -> str:
    """Which rows fixed a stream's scale: its first `rows` rows with positive weight (at most a sample of them)."""
    used = min(rows, scale_sample_rows(n_coefficients))
    if used < rows:
        return f"a sample of {used:,} of the first {rows:,} rows"
    return f"the first {rows:,} rows"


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
