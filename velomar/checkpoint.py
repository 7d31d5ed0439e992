"""Checkpoints of a fitted `RenewableHuberRegressor` in one .npz file.

A checkpoint holds the engine's renewable state (coefficients, information
matrix, counters, last L1 weight, cumulative weight), the estimator's
parameters, its residual scale, feature names and per-batch diagnostics, and
a format name and version.  It contains only plain arrays and strings, and is
read with ``allow_pickle=False``.  The state format is the same for every
backend, so a stream checkpointed on one backend resumes on the other.

Writing goes to a temporary file in the same directory that replaces the
target only once complete (`velomar.atomic`).
"""

from __future__ import annotations

import json
import math
import os
import zipfile

import numpy as np

from . import backends
from .atomic import atomic_write
from .estimator import RenewableHuberRegressor

__all__ = ["CheckpointError", "save_checkpoint", "load_checkpoint", "FORMAT_NAME", "FORMAT_VERSION"]

FORMAT_NAME = "velomar-renewable-huber"
FORMAT_VERSION = 1

_DIAGNOSTICS = {
    "batch": np.int64,
    "rows": np.int64,
    "iterations": np.int64,
    "converged": np.bool_,
    "objective": np.float64,
    "lambda": np.float64,
    "bandwidth": np.float64,
    "fallback": np.bool_,
}


class CheckpointError(ValueError):
    """A file that is not a usable checkpoint."""


def save_checkpoint(estimator, path):
    """Write the fitted estimator to `path` atomically."""
    estimator._check_is_fitted()
    state = estimator.engine_state()
    params = estimator.get_params()
    params["backend"] = estimator.backend
    names = getattr(estimator, "feature_names_in_", None)
    arrays = {
        "format": np.array(FORMAT_NAME),
        "format_version": np.array(FORMAT_VERSION, dtype=np.int64),
        "coefficients": np.ascontiguousarray(state["coefficients"]),
        "information": np.ascontiguousarray(state["information"]),
        "n_samples_seen": np.array(state["n_samples_seen"], dtype=np.int64),
        "batch_count": np.array(state["batch_count"], dtype=np.int64),
        "previous_lambda": np.array(state["previous_lambda"], dtype=np.float64),
        "weight_sum": np.array(state["weight_sum"], dtype=np.float64),
        "n_features_in": np.array(estimator.n_features_in_, dtype=np.int64),
        "scale": np.array(estimator.scale_, dtype=np.float64),
        "params": np.array(json.dumps(params, sort_keys=True, default=_json_scalar)),
        "feature_names": np.array([] if names is None else [str(n) for n in names], dtype=str),
    }
    for key, dtype in _DIAGNOSTICS.items():
        arrays["diagnostics_" + key] = np.array([record[key] for record in estimator.diagnostics_], dtype=dtype)
    with atomic_write(path, "wb") as handle:
        np.savez(handle, **arrays)


def _json_scalar(value):
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"parameter value {value!r} cannot be stored in a checkpoint")


def load_checkpoint(path, *, backend=None, n_features=None):
    """A `RenewableHuberRegressor` resumed from the checkpoint at `path`.

    `backend` ("auto", "cuda" or "numpy") overrides the saved backend choice.
    `n_features`, when given, is the feature count the caller's data has; a
    checkpoint fitted on another count is refused.
    """
    fields = _read_fields(path)
    where = os.fspath(path)

    def fail(message):
        raise CheckpointError(f"{where}: {message}")

    params = fields["params"]
    try:
        params = json.loads(_scalar(params, str, "params", fail))
    except json.JSONDecodeError:
        fail("the stored parameters are not valid JSON")
    if not isinstance(params, dict):
        fail("the stored parameters are not a mapping")
    estimator = RenewableHuberRegressor()
    unknown = sorted(set(params) - set(estimator.get_params()))
    if unknown:
        fail(f"unknown parameters {', '.join(unknown)}")
    estimator.set_params(**params)
    try:
        estimator._validate_params()
    except (TypeError, ValueError) as error:
        fail(f"invalid stored parameter: {error}")
    if backend is not None:
        backends.resolve_backend(backend)  # refuses an unknown name
        estimator.set_params(backend=backend)

    n_features_in = _scalar(fields["n_features_in"], int, "n_features_in", fail)
    if n_features_in < 1:
        fail(f"n_features_in must be positive, got {n_features_in}")
    if n_features is not None and int(n_features) != n_features_in:
        fail(f"the checkpoint was fitted with {n_features_in} features, but the data has {int(n_features)}")
    p = n_features_in + (1 if estimator.fit_intercept else 0)

    dtype = np.dtype(estimator.dtype)
    coefficients = fields["coefficients"]
    information = fields["information"]
    for name, array, shape in (("coefficients", coefficients, (p,)), ("information", information, (p, p))):
        if array.dtype != dtype:
            fail(f"{name} have dtype {array.dtype}, expected {dtype.name}")
        if array.shape != shape:
            fail(f"{name} have shape {array.shape}, expected {shape} for {n_features_in} features"
                 f"{' and an intercept' if estimator.fit_intercept else ''}")
        if not np.all(np.isfinite(array)):
            fail(f"{name} contain NaN or infinity")

    counters = {}
    for name in ("n_samples_seen", "batch_count"):
        counters[name] = _scalar(fields[name], int, name, fail)
        if counters[name] < 0:
            fail(f"{name} must be non-negative, got {counters[name]}")
    for name in ("previous_lambda", "weight_sum"):
        counters[name] = _scalar(fields[name], float, name, fail)
        if not (math.isfinite(counters[name]) and counters[name] >= 0):
            fail(f"{name} must be finite and non-negative, got {counters[name]}")
    scale = _scalar(fields["scale"], float, "scale", fail)
    if not (math.isfinite(scale) and scale > 0):
        fail(f"scale must be finite and positive, got {scale}")

    names = fields["feature_names"]
    if names.dtype.kind != "U" or names.ndim != 1 or names.shape[0] not in (0, n_features_in):
        fail(f"feature_names must be empty or hold {n_features_in} strings")

    diagnostics = {}
    for key, kind in _DIAGNOSTICS.items():
        column = fields["diagnostics_" + key]
        if column.ndim != 1 or column.dtype != np.dtype(kind):
            fail(f"diagnostics_{key} must be a 1-D {np.dtype(kind).name} array")
        if column.dtype.kind == "f" and not np.all(np.isfinite(column)):
            fail(f"diagnostics_{key} contain NaN or infinity")
        diagnostics[key] = column.tolist()
    lengths = {len(column) for column in diagnostics.values()}
    if len(lengths) != 1 or lengths.pop() > counters["batch_count"]:
        fail("the diagnostics columns do not match the batch count")
    records = [dict(zip(diagnostics, values)) for values in zip(*diagnostics.values())]

    concrete = backends.resolve_backend(estimator.backend)
    engine = backends.create_engine(
        concrete, estimator.dtype, p, device_id=int(estimator.device_id),
        cuda_graphs=bool(estimator.cuda_graphs), fast_math=bool(estimator.fast_math),
    )
    try:
        engine.restore(np.ascontiguousarray(coefficients), np.ascontiguousarray(information), **counters)
    except (TypeError, ValueError, RuntimeError) as error:
        fail(f"the engine refused the stored state: {error}")
    estimator._install(engine, concrete, n_features_in, scale,
                       names.tolist() if names.shape[0] else None, diagnostics=records)
    return estimator


_REQUIRED = (
    "format_version", "coefficients", "information", "n_samples_seen", "batch_count", "previous_lambda",
    "weight_sum", "n_features_in", "scale", "params", "feature_names",
) + tuple("diagnostics_" + key for key in _DIAGNOSTICS)


def _read_fields(path):
    """All arrays of the file, after checking that it is a checkpoint of this format version."""
    where = os.fspath(path)
    try:
        loaded = np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise CheckpointError(f"{where}: no such file") from None
    except IsADirectoryError:
        raise CheckpointError(f"{where}: is a directory, not a checkpoint") from None
    except PermissionError:
        raise CheckpointError(f"{where}: permission denied") from None
    except (ValueError, OSError, EOFError, zipfile.BadZipFile):
        raise CheckpointError(f"{where}: not a velomar checkpoint (.npz) file") from None
    if not isinstance(loaded, np.lib.npyio.NpzFile):
        raise CheckpointError(f"{where}: not a velomar checkpoint (.npz) file")
    with loaded:
        try:
            fields = {key: loaded[key] for key in loaded.files}
        except (ValueError, OSError, EOFError, zipfile.BadZipFile) as error:
            raise CheckpointError(f"{where}: damaged checkpoint ({error})") from None
    format_name = fields.get("format")
    if format_name is None or format_name.shape != () or format_name.dtype.kind != "U" \
            or str(format_name) != FORMAT_NAME:
        raise CheckpointError(f"{where}: not a velomar checkpoint")
    version = fields.get("format_version")
    if version is None or version.shape != () or version.dtype.kind not in "iu":
        raise CheckpointError(f"{where}: checkpoint has no valid format version")
    if int(version) != FORMAT_VERSION:
        raise CheckpointError(
            f"{where}: checkpoint format version {int(version)} is not supported "
            f"(this velomar reads version {FORMAT_VERSION})"
        )
    for key in _REQUIRED:
        if key not in fields:
            raise CheckpointError(f"{where}: checkpoint has no {key!r} entry")
    return fields


def _scalar(array, kind, name, fail):
    """A 0-d array as a Python value of `kind`."""
    expected = {int: "iu", float: "f", str: "U"}[kind]
    if array.shape != () or array.dtype.kind not in expected:
        fail(f"{name} must be a single {kind.__name__} value")
    return kind(array.item())
