"""The checkpoint file: a fitted model's parameters, names and stream in one .npz file.

`write_checkpoint` stores, and `read_checkpoint` returns, the contents of a
model as plain values: {"params", "feature_names", "target_name", "stream"},
the last being a `velomar.stream.RenewableStream.export()`.  The estimator's
`save_checkpoint` and `load_checkpoint` (`velomar.estimator`) are built on
them.

A checkpoint holds the engine's renewable state (coefficients, information
matrix, counters, last L1 weight, cumulative weight, all in the engine's
standardized units), the standardization that maps them to the units of the
data, the estimator's parameters, its residual scale, feature and target
names, per-batch diagnostics, the Huber score sums of the covariance
(`velomar.inference.ScoreAccumulator`, in the engine's units), and a format
name and version.  It contains
only plain arrays and strings.  The state format is the same for every
backend, so a stream checkpointed on one backend resumes on the other.

Reading opens only the entries the format defines, checks each entry's
declared dtype and shape against the dimensions of the state before reading
its data, and bounds every size, so a damaged or hostile file costs no more
memory than a valid checkpoint of its dimensions; every refusal is a
`CheckpointError`.  Format version 1 (without standardization, target name
and skipped batches) and version 2 (without the score sums of the
covariance) are still read; a stream resumed from either has no standard
errors, since the rows already in its information matrix have no score sums.
Version 3 lacks the degrees of freedom of the score sums (counted as p, as
they were then) and the rows a stream keeps while its estimated residual
scale is provisional (version 4; a version-3 stream resumes with its scale
frozen).  Version 4 also holds the rows dropped for missing values (in total
and per batch), each batch's drift test, scale ratio and prequential error,
whether the drift warning was issued, and under forgetting the discounted
sum of the batches' information that the model-based covariance needs.

A checkpoint written by the command line also carries a run record
(`RunRecord`, entries ``run_*``): the data source the run read, identified by
its size and a digest of its content, and how many of its data rows the
checkpoint holds, so a resumed run continues after them.  The record is
optional; `run_record` returns None for a file without one.

A model with categorical columns also carries their coding (entries
``coding_*``, version 4, optional): the input columns in order, each
categorical column's levels (the first the reference) and whether it is
coded with every level (see `velomar.coding`), so that a resumed run and
predictions code the columns alike.  `categorical_coding` reads it.

Version 5 adds three entries.  ``digests`` holds a SHA-256 digest of every
other entry (its name and stored bytes), checked before anything is read: a
file changed after it was written (a damaged byte, an edited value, an entry
swapped, duplicated or added) is refused naming the entry.  ``lineage`` holds
the identities of the streams whose rows the model holds (see
`RenewableStream.lineage`), so that two models continued from one checkpoint
are not merged as if their rows were distinct.  ``kept_zero_weight`` counts
the rows of weight zero of each kept warm-up batch, which are no longer
stored.  A version-5 model with categorical columns keeps their coding in
the stream as well (`RenewableStream.coding`).

Every size an entry declares is checked against what the model's own
dimensions allow before its data is read: the kept warm-up rows against the
warm-up's target, the levels of the coding against the model's design
columns, text entries against a fixed byte limit; a number outside what the
engine can work with (a standardization centre or unit beyond 1e150, a
counter beyond 2**62, a subnormal score sum) is refused before any engine is
made, the same on every backend.

Writing goes to a temporary file in the same directory that replaces the
target only once complete (`velomar.atomic`).  Names and levels holding a
NUL character cannot be stored (NumPy's fixed-width strings drop a trailing
NUL) and are refused when writing.
"""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import io
import json
import math
import os
import tokenize
import zipfile
import zlib
from typing import Optional

import numpy as np

from .atomic import atomic_write

__all__ = ["CheckpointError", "RunRecord", "write_checkpoint", "read_checkpoint", "run_record",
           "categorical_coding", "FORMAT_NAME", "FORMAT_VERSION"]

FORMAT_NAME = "velomar-renewable-huber"
FORMAT_VERSION = 5
_READABLE_VERSIONS = (1, 2, 3, 4, 5)

# What a checkpoint says of the score sums (from version 3): "kept" (stored),
# "none" (covariance=None) or "missing" (the stream lost them earlier).
_SCORES_STATUS = ("kept", "none", "missing")

_DIAGNOSTICS = {
    "batch": np.int64,
    "rows": np.int64,
    "iterations": np.int64,
    "converged": np.bool_,
    "objective": np.float64,
    "lambda": np.float64,
    "bandwidth": np.float64,
    "fallback": np.bool_,
    "skipped": np.bool_,  # from version 2
    # From version 4: rows dropped for a missing value, the batch's drift test, its scale ratio and
    # prequential error (None in a record where not defined, stored as NaN and as df 0).
    "dropped": np.int64,
    "drift_stat": np.float64,
    "drift_df": np.int64,
    "drift_pvalue": np.float64,
    "scale_ratio": np.float64,
    "prequential_mae": np.float64,
}
# Diagnostics that a version-4 file holds and older ones do not, with their values for older files.
_DIAGNOSTICS_SINCE_4 = {"dropped": 0, "drift_stat": None, "drift_df": None, "drift_pvalue": None,
                        "scale_ratio": None, "prequential_mae": None}

# Bounds of what a checkpoint may declare.
_MAX_FEATURES = 1 << 16
_MAX_PARAMS_CHARS = 1 << 16
_MAX_NAME_CHARS = 1 << 12
_MAX_DIAGNOSTICS = 1 << 32
# A compressed entry may inflate to at most this multiple of its stored size
# (or 1 MiB): this package writes no compressed entries, and a larger ratio
# is the mark of a decompression bomb.
_MAX_INFLATION = 200
_INT64_MAX = 2**63 - 1
# Counters a stream can reach and still absorb batches without overflowing int64.
_MAX_COUNTER = 2**62
# Standardization centres (in units) and units the engine's arithmetic stays finite with.
_MAX_MAGNITUDE = 1e150
# Bytes a text entry may hold (65,536 levels of 64 characters).
_MAX_TEXT_BYTES = 1 << 24
# Streams a merged model may descend from.
_MAX_LINEAGE = 1 << 16
# Rows a version-4 warm-up may keep, in warm-up targets (it also kept its zero-weight rows).
_KEPT_SLACK_V4 = 16
# Stored parameters are flat: numbers of at most this many digits, no nesting.
_MAX_PARAM_DIGITS = 40

# The entries each format version introduced: a file that declares an older
# version must not hold them (it would be read as that version and lose them).
_ENTRIES_SINCE = {
    "target_name": 2, "x_center": 2, "x_scale": 2, "y_center": 2, "y_unit": 2, "diagnostics_skipped": 2,
    "scores_status": 3, "scores_rows": 3, "scores_weight": 3, "scores_psi_sq": 3, "scores_psi_deriv": 3,
    "scores_meat": 3, "scores_missing_rows": 3, "scores_missing_reason": 3,
    "scores_fitted_parameters": 4, "kept_sizes": 4, "kept_X": 4, "kept_y": 4, "kept_w": 4, "kept_start": 4,
    "kept_estimated_from": 4, "kept_dropped": 4, "n_samples_dropped": 4, "information_squared": 4,
    "drift_warned": 4, **{"diagnostics_" + key: 4 for key in _DIAGNOSTICS_SINCE_4},
    "coding_features": 4, "coding_columns": 4, "coding_level_counts": 4, "coding_levels": 4, "coding_full": 4,
    "digests": 5, "lineage": 5, "kept_zero_weight": 5,
}

# The drift test's and monitor's per-batch entries beyond the columns above, the monitor's window and the
# test's pooled sums (optional, any version): one JSON text, "drift_monitor".  A file without it loads with
# those entries undefined, the monitor starting again and the test again once its sums refill.
_DRIFT_RECORD_KEYS = ("drift_untested", "drift_df_note", "monitor_stat", "monitor_df", "monitor_bound",
                      "monitor_alarm", "monitor_direction")
_MAX_DRIFT_CHARS = 1 << 28

# The run record (optional, any version): see `RunRecord`.
_RUN_ENTRIES = ("run_source", "run_source_size", "run_source_digest", "run_rows")
_MAX_DIGEST_CHARS = 128

# The categorical coding (optional, from version 4): see `categorical_coding`.
_CODING_ENTRIES = ("coding_features", "coding_columns", "coding_level_counts", "coding_levels", "coding_full")
_MAX_LEVELS = 1 << 16


class CheckpointError(ValueError):
    """A file that is not a usable checkpoint."""


@dataclasses.dataclass(frozen=True)
class RunRecord:
    """What the run that wrote a checkpoint read.

    Attributes
    ----------
    source : str
        The data source as the run named it (a path, or "standard input").
    size : int
        The source's size in bytes; -1 when it has none (standard input).
    digest : str
        A digest of the source's content (see `velomar.datafiles.fingerprint`);
        empty when the source cannot be read twice.
    rows : int
        Data rows of the source the checkpoint holds, counted from its first
        data row: rows skipped with ``--skip-rows``, rows fitted and rows of
        skipped (all-zero-weight) batches alike.
    """

    source: str
    size: int
    digest: str
    rows: int

    def same_source(self, size: int, digest: str) -> bool:
        """Whether a source of this size and digest is the one the run read."""
        return bool(self.digest) and self.size == int(size) and self.digest == digest


def write_checkpoint(path: "str | os.PathLike[str]", contents: dict, *, run: Optional[RunRecord] = None,
                     coding: Optional[dict] = None) -> None:
    """Write a model's contents to `path` atomically.

    Parameters
    ----------
    path : str or os.PathLike
        Target file; replaced only once the new file is complete.
    contents : dict
        "params" (the estimator's parameters), "feature_names" (or None),
        "target_name" (or None) and "stream" (`RenewableStream.export()`).
    run : RunRecord, default=None
        The data source and rows read, for a later run to continue after
        them (`run_record`).
    coding : dict, default=None
        The coding of categorical columns as plain values
        (`velomar.coding.CategoricalCoding.to_plain`): "features", "levels"
        (column to list of levels) and "full" (list of columns).

    Raises
    ------
    OSError
        The file cannot be written.
    """
    stream = contents["stream"]
    state = stream["state"]
    names = contents.get("feature_names")
    target = contents.get("target_name")
    coding = coding if coding is not None else stream.get("coding")
    _refuse_nul("feature names", [] if names is None else names)
    _refuse_nul("target name", [] if target is None else [target])
    if coding is not None:
        _refuse_nul("coding features", coding["features"])
        _refuse_nul("coding columns", coding["levels"])
        _refuse_nul("coding levels", [level for levels in coding["levels"].values() for level in levels])
    transform = stream["transform"]
    arrays = {
        "format": np.array(FORMAT_NAME),
        "format_version": np.array(FORMAT_VERSION, dtype=np.int64),
        "coefficients": np.ascontiguousarray(state["coefficients"]),
        "information": np.ascontiguousarray(state["information"]),
        "n_samples_seen": np.array(state["n_samples_seen"], dtype=np.int64),
        "batch_count": np.array(state["batch_count"], dtype=np.int64),
        "previous_lambda": np.array(state["previous_lambda"], dtype=np.float64),
        "weight_sum": np.array(state["weight_sum"], dtype=np.float64),
        "n_features_in": np.array(stream["n_features"], dtype=np.int64),
        "scale": np.array(stream["scale"], dtype=np.float64),
        "params": np.array(json.dumps(contents["params"], sort_keys=True, default=_json_scalar)),
        "feature_names": np.array([] if names is None else [str(n) for n in names], dtype=str),
        "target_name": np.array([] if target is None else [str(target)], dtype=str),
        "x_center": np.asarray(transform["x_center"], dtype=np.float64),
        "x_scale": np.asarray(transform["x_scale"], dtype=np.float64),
        "y_center": np.array(transform["y_center"], dtype=np.float64),
        "y_unit": np.array(transform["y_unit"], dtype=np.float64),
    }
    for key, dtype in _DIAGNOSTICS.items():
        stored = [record.get(key) for record in stream["diagnostics"]]
        if key in _DIAGNOSTICS_SINCE_4:
            undefined = 0 if dtype is np.int64 else math.nan
            stored = [undefined if value is None else value for value in stored]
        arrays["diagnostics_" + key] = np.array(stored, dtype=dtype)
    squared = stream.get("information_squared")
    arrays["information_squared"] = np.zeros((0, 0)) if squared is None else \
        np.ascontiguousarray(squared, dtype=np.float64)
    arrays["n_samples_dropped"] = np.array(stream.get("n_samples_dropped", 0), dtype=np.int64)
    arrays["drift_warned"] = np.array(bool(stream.get("drift_warned", False)))
    arrays["drift_monitor"] = np.array(_drift_monitor_text(stream))
    arrays.update(_score_entries(stream["scores"], stream["scores_gap"], stream["n_features"]))
    arrays.update(_kept_entries(stream["kept"], stream["n_features"]))
    arrays["lineage"] = np.array([str(item) for item in stream.get("lineage") or ()], dtype=str)
    if stream.get("loss") is not None:
        # The quantile loss: {"loss", "quantile", "bandwidth"} (h in the units of y); Huber files have no entry.
        arrays["loss"] = np.array(json.dumps(stream["loss"], sort_keys=True))
    if run is not None:
        arrays.update(_run_entries(run))
    if coding is not None:
        arrays.update(_coding_entries(coding))
        levels = int(np.sum(arrays["coding_level_counts"]))
        if levels > stream["n_features"] + len(arrays["coding_columns"]):
            raise ValueError(f"cannot write a checkpoint: the coding has {levels} levels, more than a model of "
                             f"{stream['n_features']} design columns codes")
    entries = {}
    for name, array in arrays.items():
        buffer = io.BytesIO()
        np.lib.format.write_array(buffer, np.asanyarray(array), allow_pickle=False)
        entries[name + ".npy"] = buffer.getvalue()
    listing = [[name[:-4], _entry_digest(name, data)] for name, data in sorted(entries.items())]
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, np.array(listing, dtype=str).reshape(len(listing), 2), allow_pickle=False)
    entries["digests.npy"] = buffer.getvalue()
    with atomic_write(path, "wb") as handle:
        with zipfile.ZipFile(handle, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name, data in entries.items():
                archive.writestr(name, data)


def _entry_digest(member: str, data: bytes) -> str:
    digest = hashlib.sha256(member.encode())
    digest.update(b"\0")
    digest.update(data)
    return digest.hexdigest()


def _refuse_nul(what, texts) -> None:
    """Refuse text NumPy would store without its trailing NUL characters (it could not be read back)."""
    for text in texts:
        if "\0" in str(text):
            raise ValueError(f"cannot write a checkpoint: {what} {str(text)!r} holds a NUL character, which a "
                             "checkpoint cannot store; rename it")


def _kept_entries(kept, n_features) -> dict:
    """The rows a stream keeps while its scale is provisional (empty sizes once it is frozen)."""
    if kept is None:
        return {"kept_sizes": np.zeros(0, dtype=np.int64), "kept_X": np.zeros((0, n_features)),
                "kept_y": np.zeros(0), "kept_w": np.zeros(0), "kept_start": np.array(0, dtype=np.int64),
                "kept_estimated_from": np.array(0, dtype=np.int64), "kept_dropped": np.zeros(0, dtype=np.int64),
                "kept_zero_weight": np.zeros(0, dtype=np.int64)}
    return {"kept_sizes": np.asarray(kept["sizes"], dtype=np.int64),
            "kept_X": np.ascontiguousarray(kept["X"], dtype=np.float64),
            "kept_y": np.ascontiguousarray(kept["y"], dtype=np.float64),
            "kept_w": np.zeros(0) if kept["w"] is None else np.ascontiguousarray(kept["w"], dtype=np.float64),
            "kept_start": np.array(kept["start"], dtype=np.int64),
            "kept_estimated_from": np.array(kept["estimated_from"], dtype=np.int64),
            "kept_dropped": np.asarray(kept["dropped"], dtype=np.int64),
            "kept_zero_weight": np.asarray(kept.get("zero_weight", np.zeros(len(kept["sizes"]))), dtype=np.int64)}


def _score_entries(scores, gap, n_features) -> dict:
    """The score sums (zeros when there are none) and what they stand for."""
    status = "missing" if gap is not None else "none" if scores is None else "kept"
    sums = scores or {"rows": 0, "weight": 0.0, "psi_sq": 0.0, "psi_deriv": 0.0, "fitted_parameters": 0.0,
                      "meat": np.zeros((0, 0))}
    return {
        "scores_status": np.array(status),
        "scores_rows": np.array(sums["rows"], dtype=np.int64),
        "scores_weight": np.array(sums["weight"], dtype=np.float64),
        "scores_psi_sq": np.array(sums["psi_sq"], dtype=np.float64),
        "scores_psi_deriv": np.array(sums["psi_deriv"], dtype=np.float64),
        "scores_fitted_parameters": np.array(sums["fitted_parameters"], dtype=np.float64),
        "scores_meat": np.ascontiguousarray(sums["meat"], dtype=np.float64),
        "scores_missing_rows": np.array(0 if gap is None else int(gap["rows"]), dtype=np.int64),
        "scores_missing_reason": np.array("" if gap is None else str(gap["reason"])[:_MAX_NAME_CHARS]),
    }


def _run_entries(run: RunRecord) -> dict:
    rows, size = int(run.rows), int(run.size)
    if rows < 0 or size < -1:
        raise ValueError(f"a run record needs rows >= 0 and size >= -1, got {rows} and {size}")
    return {
        "run_source": np.array(str(run.source)[:_MAX_NAME_CHARS]),
        "run_source_size": np.array(size, dtype=np.int64),
        "run_source_digest": np.array(str(run.digest)),
        "run_rows": np.array(rows, dtype=np.int64),
    }


def _coding_entries(coding: dict) -> dict:
    columns = [str(column) for column in coding["levels"]]
    levels = [[str(level) for level in coding["levels"][column]] for column in columns]
    full = {str(column) for column in coding.get("full", ())}
    return {
        "coding_features": np.array([str(name) for name in coding["features"]], dtype=str),
        "coding_columns": np.array(columns, dtype=str),
        "coding_level_counts": np.array([len(column_levels) for column_levels in levels], dtype=np.int64),
        "coding_levels": np.array([level for column_levels in levels for level in column_levels], dtype=str),
        "coding_full": np.array([column in full for column in columns], dtype=np.bool_),
    }


@contextlib.contextmanager
def _entry_group(path, names, what):
    """A reader of the checkpoint at `path` for an optional group of entries, or None when it has none.

    A group present in part is refused; every failure is a CheckpointError.
    """
    where = os.fspath(path)
    with _open(path) as archive, _only_checkpoint_errors(where):
        reader = _Reader(archive, where)
        format_name = reader.optional("format", "U", (), max_chars=64)
        if format_name is None or str(format_name) != FORMAT_NAME:
            raise CheckpointError(f"{where}: not a velomar checkpoint")
        present = [name for name in names if reader.has(name)]
        if present and len(present) != len(names):
            missing = ", ".join(name for name in names if name not in present)
            reader.fail(f"{what} lacks {missing}")
        if present and reader.has("digests"):
            reader.verify([*names, "format", "format_version", "n_features_in"])
        yield reader if present else None


def categorical_coding(path: "str | os.PathLike[str]") -> Optional[dict]:
    """The categorical coding of the checkpoint at `path` as plain values, or None when it has none.

    Returns {"features": list, "levels": {column: list}, "full": list}, the
    argument of `velomar.coding.CategoricalCoding.from_plain`.  Reads only the
    ``coding_*`` entries; the model itself is checked by `load_checkpoint`.

    Raises
    ------
    CheckpointError
        The file is missing, not a checkpoint, or its coding is damaged or
        incomplete.
    """
    with _entry_group(path, _CODING_ENTRIES, "the categorical coding") as reader:
        if reader is None:
            return None
        n_features_in = int(reader.read("n_features_in", "iu", ()).item())
        if not 1 <= n_features_in <= _MAX_FEATURES:
            reader.fail(f"n_features_in must be between 1 and {_MAX_FEATURES}, got {n_features_in}")
        return _read_coding(reader, n_features_in)


def _read_coding(reader, n_features_in):
    """The ``coding_*`` entries as plain values, their sizes bounded by the model's design columns."""
    features = reader.read("coding_features", "U", lambda shape: len(shape) == 1 and shape[0] <= _MAX_FEATURES,
                           max_chars=_MAX_NAME_CHARS).tolist()
    columns = reader.read("coding_columns", "U", lambda shape: len(shape) == 1 and shape[0] <= len(features),
                          max_chars=_MAX_NAME_CHARS).tolist()
    counts = reader.read("coding_level_counts", "iu", (len(columns),))
    full = reader.read("coding_full", np.bool_, (len(columns),))
    # Each level but a reference is a design column of the model.
    most = min(_MAX_LEVELS, n_features_in + len(columns))
    if np.any(counts < 1) or np.any(counts > most) or int(np.sum(counts)) > most:
        reader.fail(f"coding_level_counts must be positive and sum to at most {most}, the model's "
                    "design columns and one reference per column")
    levels = reader.read("coding_levels", "U", (int(np.sum(counts)),), max_chars=_MAX_NAME_CHARS).tolist()
    if len(set(features)) != len(features) or len(set(columns)) != len(columns) \
            or not set(columns) <= set(features):
        reader.fail("the categorical columns must be distinct features")
    ends = np.cumsum(counts).tolist()
    starts = [0] + ends[:-1]
    return {"features": features,
            "levels": {column: levels[start:end] for column, start, end in zip(columns, starts, ends)},
            "full": [column for column, whole in zip(columns, full.tolist()) if whole]}


def run_record(path: "str | os.PathLike[str]") -> Optional[RunRecord]:
    """The run record of the checkpoint at `path`, or None when it has none.

    Reads only the ``run_*`` entries; the model itself is checked by
    `load_checkpoint`.

    Raises
    ------
    CheckpointError
        The file is missing, not a checkpoint, or its run record is damaged
        or incomplete.
    """
    with _entry_group(path, _RUN_ENTRIES, "the run record") as reader:
        if reader is None:
            return None
        record = RunRecord(
            source=str(reader.read("run_source", "U", (), max_chars=_MAX_NAME_CHARS)),
            size=int(reader.read("run_source_size", "iu", ()).item()),
            digest=str(reader.read("run_source_digest", "U", (), max_chars=_MAX_DIGEST_CHARS)),
            rows=int(reader.read("run_rows", "iu", ()).item()),
        )
        if not 0 <= record.rows <= _INT64_MAX:
            reader.fail(f"run_rows must be between 0 and {_INT64_MAX}, got {record.rows}")
        if not -1 <= record.size <= _INT64_MAX:
            reader.fail(f"run_source_size must be between -1 and {_INT64_MAX}, got {record.size}")
        if record.digest and not all(c in "0123456789abcdef" for c in record.digest):
            reader.fail("run_source_digest is not a hexadecimal digest")
        return record


def _check_score_sums(fail, sums, n_samples_seen):
    """Refuse score sums that contradict each other or the stream's rows."""
    rows, weight, psi_sq, psi_deriv, meat = (sums[key] for key in ("rows", "weight", "psi_sq", "psi_deriv", "meat"))
    if not 0 <= rows <= n_samples_seen:
        fail(f"scores_rows must be between 0 and {n_samples_seen}, got {rows}")
    values = {"scores_weight": weight, "scores_psi_sq": psi_sq, "scores_psi_deriv": psi_deriv}
    for name, value in values.items():
        if not (math.isfinite(float(value)) and value >= 0):
            fail(f"score sums must be finite and non-negative ({name} is {float(value)!r})")
    tiny = float(np.finfo(np.float64).tiny)
    for name, value in values.items():
        if 0 < float(value) < tiny:
            fail(f"{name} is {float(value)!r}, a subnormal number no sum of weights gives")
    if (rows == 0) != (weight == 0):
        fail(f"the score sums cover {rows} rows of total weight {float(weight):.6g}: one is zero, the other not")
    if psi_deriv > weight * (1 + 1e-9):
        fail(f"scores_psi_deriv ({float(psi_deriv):.6g}) exceeds the weight the sums cover ({float(weight):.6g})")
    if meat.size:
        if not np.all(np.isfinite(meat)):
            fail("scores_meat contains NaN or infinity")
        size = float(np.max(np.abs(meat))) if meat.size else 0.0
        if not np.allclose(meat, meat.T, rtol=0.0, atol=1e-12 * size):
            fail("scores_meat is not symmetric")
        if size and float(np.linalg.eigvalsh(0.5 * (meat + meat.T))[0]) < -1e-9 * size * meat.shape[0]:
            fail("scores_meat is not positive semi-definite")
        if (size == 0) != (psi_sq == 0):
            fail("scores_meat and scores_psi_sq contradict each other (one is zero, the other not)")


def _parse_params(reader):
    """The stored parameters: a flat JSON object of scalars."""
    text = str(reader.read("params", "U", (), max_chars=_MAX_PARAMS_CHARS))

    def integer(digits):
        if len(digits.lstrip("-")) > _MAX_PARAM_DIGITS:
            reader.fail(f"the stored parameters hold an integer of {len(digits)} digits")
        return int(digits)

    try:
        params = json.loads(text, parse_int=integer)
    except CheckpointError:
        raise
    except (ValueError, RecursionError):
        reader.fail("the stored parameters are not valid JSON")
    if not isinstance(params, dict):
        reader.fail("the stored parameters are not a mapping")
    nested = sorted(name for name, value in params.items() if isinstance(value, (dict, list)))
    if nested:
        reader.fail(f"the stored parameters {', '.join(nested)} are not plain values")
    return params


def _check_version_entries(reader, version):
    """Refuse entries that the declared format version did not have."""
    later = sorted(name for name, since in _ENTRIES_SINCE.items() if since > version and reader.has(name))
    if later:
        reader.fail(f"format version {version} contradicts its entries: {', '.join(later)} "
                    f"appeared in version {max(_ENTRIES_SINCE[name] for name in later)}")


def _collapsed_diagnostics(diagnostics):
    """Runs of skipped batches as one record each (rows added), so the records number at most 2 x batches + 1."""
    skipped = np.asarray(diagnostics["skipped"], dtype=bool)
    if skipped.size < 2 or not np.any(skipped[1:] & skipped[:-1]):
        return diagnostics
    # A record starts a new entry unless it and its predecessor are both skipped.
    starts = np.flatnonzero(~(skipped[1:] & skipped[:-1])) + 1
    starts = np.concatenate([[0], starts])
    collapsed = {key: np.asarray(column)[starts] for key, column in diagnostics.items()}
    for key in ("rows", "dropped"):
        collapsed[key] = np.add.reduceat(np.asarray(diagnostics[key], dtype=np.int64), starts)
    return collapsed


class _only_checkpoint_errors:
    """Turns whatever a hostile file provokes while it is read into a CheckpointError."""

    def __init__(self, where):
        self.where = where

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if error is None or isinstance(error, CheckpointError):
            return False
        if isinstance(error, (ValueError, TypeError, ArithmeticError, LookupError, RecursionError, MemoryError,
                              UnicodeError, zipfile.BadZipFile, zlib.error, EOFError, tokenize.TokenError)):
            raise CheckpointError(f"{self.where}: damaged checkpoint: {type(error).__name__}: "
                                  f"{str(error)[:200]}") from error
        return False


def _read_scores(reader, version, p, covariance, n_samples_seen):
    """The score sums and the gap record of a checkpoint (see `_score_entries`)."""
    fail = reader.fail
    if version < 3:
        return None, {"reason": f"it was resumed from a checkpoint of format version {version}, written before "
                                "velomar kept the score sums a covariance needs",
                      "rows": n_samples_seen}
    status = str(reader.read("scores_status", "U", (), max_chars=16))
    if status not in _SCORES_STATUS:
        fail(f"scores_status must be one of {', '.join(_SCORES_STATUS)}, got {status!r}")
    if status == "none":
        return None, None
    if status == "kept" and covariance is None:
        fail("the checkpoint keeps score sums although covariance=None")
    if status == "missing":
        rows = int(reader.read("scores_missing_rows", "iu", ()).item())
        if not 0 <= rows <= n_samples_seen:
            fail(f"scores_missing_rows must be between 0 and {n_samples_seen}, got {rows}")
        reason = str(reader.read("scores_missing_reason", "U", (), max_chars=_MAX_NAME_CHARS))
        return None, {"reason": reason or "the stream lost its score sums", "rows": rows}
    meat_shape = (p, p) if covariance == "sandwich" else (0, 0)
    sums = {
        "version": 2 if version >= 4 else 1,
        "n_parameters": p,
        "rows": reader.read("scores_rows", "iu", ()).item(),
        "weight": reader.read("scores_weight", np.float64, ()),
        "psi_sq": reader.read("scores_psi_sq", np.float64, ()),
        "psi_deriv": reader.read("scores_psi_deriv", np.float64, ()),
        "fitted_parameters": (reader.read("scores_fitted_parameters", np.float64, ()) if version >= 4
                              else np.array(float(p))),
        "meat": reader.read("scores_meat", np.float64, lambda shape: shape in ((0, 0), (p, p)),
                            what=f"(empty or {p} x {p})"),
    }
    if sums["meat"].shape != meat_shape:
        fail(f"scores_meat has shape {sums['meat'].shape}, expected {meat_shape} for covariance={covariance!r}")
    _check_score_sums(fail, sums, n_samples_seen)
    return sums, None


def _json_scalar(value):
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"parameter value {value!r} cannot be stored in a checkpoint")


def read_checkpoint(path: "str | os.PathLike[str]", *, n_features: Optional[int] = None) -> dict:
    """The contents of the checkpoint at `path`, checked entry by entry.

    Parameters
    ----------
    path : str or os.PathLike
        The checkpoint file.
    n_features : int, default=None
        The feature count of the caller's data; a checkpoint fitted on
        another count is refused.

    Returns
    -------
    dict
        "params", "feature_names" (list or None), "target_name" (str or
        None) and "stream" (the argument of `RenewableStream.from_export`).

    Raises
    ------
    CheckpointError
        The file is missing, not a checkpoint, of an unsupported version,
        damaged, or fitted on another feature count.
    """
    where = os.fspath(path)
    with _open(path) as archive, _only_checkpoint_errors(where):
        reader = _Reader(archive, where)
        return _read(reader, where, n_features)


def _read(reader, where, n_features):
    fail = reader.fail
    format_name = reader.optional("format", "U", (), max_chars=64)
    if format_name is None or str(format_name) != FORMAT_NAME:
        raise CheckpointError(f"{where}: not a velomar checkpoint")
    version = reader.optional("format_version", "iu", ())
    if version is None:
        raise CheckpointError(f"{where}: checkpoint has no valid format version")
    version = int(version)
    if version not in _READABLE_VERSIONS:
        raise CheckpointError(
            f"{where}: checkpoint format version {version} is not supported "
            f"(this velomar reads versions {', '.join(map(str, _READABLE_VERSIONS))})"
        )

    _check_version_entries(reader, version)
    if version >= 5:
        reader.verify()
    params = _parse_params(reader)
    # The parameters that decide the entries' shapes; the estimator checks all of them.
    fit_intercept = params.get("fit_intercept", True)
    dtype_name = params.get("dtype", "float64")
    covariance = params.get("covariance", "model")
    if not isinstance(fit_intercept, bool) or dtype_name not in ("float64", "float32") \
            or covariance not in (None, "model", "sandwich"):
        fail("invalid stored parameter: fit_intercept, dtype or covariance")

    n_features_in = int(reader.read("n_features_in", "iu", ()).item())
    if not 1 <= n_features_in <= _MAX_FEATURES:
        fail(f"n_features_in must be between 1 and {_MAX_FEATURES}, got {n_features_in}")
    if n_features is not None and int(n_features) != n_features_in:
        raise CheckpointError(f"{where}: the checkpoint was fitted with {n_features_in} features, "
                              f"but the data has {int(n_features)}")
    p = n_features_in + (1 if fit_intercept else 0)
    intercept = " and an intercept" if fit_intercept else ""

    dtype = np.dtype(dtype_name)
    state = {}
    for name, shape in (("coefficients", (p,)), ("information", (p, p))):
        array = reader.read(name, dtype, shape, what=f"for {n_features_in} features{intercept}")
        if not np.all(np.isfinite(array)):
            fail(f"{name} contain NaN or infinity")
        state[name] = np.ascontiguousarray(array)
    for name in ("n_samples_seen", "batch_count"):
        state[name] = int(reader.read(name, "iu", ()).item())
        if not 0 <= state[name] <= _MAX_COUNTER:
            fail(f"{name} must be between 0 and {_MAX_COUNTER} (2**62), got {state[name]}")
    for name in ("previous_lambda", "weight_sum"):
        state[name] = float(reader.read(name, "f", ()))
        if not (math.isfinite(state[name]) and state[name] >= 0):
            fail(f"{name} must be finite and non-negative, got {state[name]}")
    scale = float(reader.read("scale", "f", ()))
    if not (math.isfinite(scale) and 1 / _MAX_MAGNITUDE <= scale <= _MAX_MAGNITUDE):
        fail(f"scale must be between 1e-150 and 1e150, got {scale}")

    names = reader.read("feature_names", "U", lambda shape: shape in ((0,), (n_features_in,)),
                        max_chars=_MAX_NAME_CHARS, what=f"(empty or {n_features_in} names)")
    if version >= 2:
        target = reader.read("target_name", "U", lambda shape: shape in ((0,), (1,)), max_chars=_MAX_NAME_CHARS,
                             what="(empty or one name)")
        transform = {
            "x_center": reader.read("x_center", np.float64, (n_features_in,)),
            "x_scale": reader.read("x_scale", np.float64, (n_features_in,)),
            "y_center": float(reader.read("y_center", np.float64, ())),
            "y_unit": float(reader.read("y_unit", np.float64, ())),
        }
        if not (np.all(np.isfinite(transform["x_center"])) and math.isfinite(transform["y_center"])):
            fail("the standardization centres contain NaN or infinity")
        if not (np.all(np.isfinite(transform["x_scale"])) and np.all(transform["x_scale"] > 0)
                and math.isfinite(transform["y_unit"]) and transform["y_unit"] > 0):
            fail("the standardization scales must be finite and positive")
        units = np.append(transform["x_scale"], transform["y_unit"])
        if np.any(units < 1 / _MAX_MAGNITUDE) or np.any(units > _MAX_MAGNITUDE):
            fail("the standardization scales must lie between 1e-150 and 1e150")
        for name, centre, unit in (("x_center", transform["x_center"], transform["x_scale"]),
                                   ("y_center", transform["y_center"], transform["y_unit"])):
            if np.any(np.abs(centre) > _MAX_MAGNITUDE * unit):
                fail(f"{name} lies beyond 1e150 of its unit from zero, outside what the engine works with")
    else:
        target = np.array([], dtype=str)
        transform = None  # the data's own units

    diagnostics = {}
    length = None
    if version >= 2:
        # Every record but those of skipped batches is an absorbed batch: the count is bounded before
        # the other columns are read.
        skipped = reader.read("diagnostics_skipped", np.bool_,
                              lambda shape: len(shape) == 1 and shape[0] <= _MAX_DIAGNOSTICS)
        if skipped.shape[0] - int(np.count_nonzero(skipped)) > state["batch_count"]:
            fail("the diagnostics columns do not match the batch count")
    for key, kind in _DIAGNOSTICS.items():
        if (key == "skipped" and version < 2) or (key in _DIAGNOSTICS_SINCE_4 and version < 4):
            continue
        column = reader.read("diagnostics_" + key, kind,
                             lambda shape: len(shape) == 1 and shape[0] <= _MAX_DIAGNOSTICS)
        if length is None:
            length = column.shape[0]
        if column.shape[0] != length:
            fail("the diagnostics columns do not match the batch count")
        if key in _DIAGNOSTICS_SINCE_4:
            if np.any(np.isinf(column)) or (column.dtype.kind == "i" and np.any(column < 0)):
                fail(f"diagnostics_{key} contain infinity or negative counts")
        elif column.dtype.kind == "f" and not np.all(np.isfinite(column)):
            fail(f"diagnostics_{key} contain NaN or infinity")
        diagnostics[key] = column
    if version < 2:
        diagnostics["skipped"] = np.zeros(length, dtype=bool)
    if version < 4:
        diagnostics["dropped"] = np.zeros(length, dtype=np.int64)
    absorbed = length - int(np.count_nonzero(diagnostics["skipped"]))
    if absorbed > state["batch_count"]:
        fail("the diagnostics columns do not match the batch count")
    diagnostics = {key: np.asarray(column).tolist() for key, column in _collapsed_diagnostics(diagnostics).items()}
    records = [dict(zip(diagnostics, values)) for values in zip(*diagnostics.values())]
    for record in records:
        for key in _DIAGNOSTICS_SINCE_4:
            value = record.get(key)
            if key != "dropped" and (value is None or value != value or (key == "drift_df" and value == 0)):
                record[key] = None
    scores, gap = _read_scores(reader, version, p, covariance, state["n_samples_seen"])
    if scores is None and gap is None and covariance is not None:
        fail(f"the checkpoint keeps no score sums although covariance={covariance!r}")
    kept = _read_kept(reader, n_features_in, p, version) if version >= 4 else None
    lineage = None
    if version >= 5:
        lineage = reader.read("lineage", "U", lambda shape: len(shape) == 1 and shape[0] <= _MAX_LINEAGE,
                              max_chars=64).tolist()
        if len(set(lineage)) != len(lineage) or not all(item and item.isprintable() for item in lineage) \
                or (state["batch_count"] > 0 and not lineage):
            fail("lineage must list distinct identities, at least one once batches were absorbed")
    coding = _read_coding(reader, n_features_in) if version >= 4 and reader.has("coding_features") else None
    forgetting = params.get("forgetting", 1.0)
    if isinstance(forgetting, bool) or not isinstance(forgetting, (int, float)) or not 0 < forgetting <= 1:
        fail("invalid stored parameter: forgetting")
    squared, dropped, warned = None, 0, False
    if version >= 4:
        squared = reader.read("information_squared", np.float64, lambda shape: shape in ((0, 0), (p, p)),
                              what=f"(empty or {p} x {p})")
        if (squared.size == 0) != (forgetting == 1):
            fail(f"information_squared has shape {squared.shape}, which does not match forgetting={forgetting!r}")
        if not np.all(np.isfinite(squared)):
            fail("information_squared contains NaN or infinity")
        squared = squared if squared.size else None
        dropped = int(reader.read("n_samples_dropped", "iu", ()).item())
        if not 0 <= dropped <= _INT64_MAX:
            fail(f"n_samples_dropped must be between 0 and {_INT64_MAX}, got {dropped}")
        warned = bool(reader.read("drift_warned", np.bool_, ()))
    monitor, drift_sums = _read_drift_monitor(reader, records)
    loss = _read_loss(reader, params)
    return {
        "params": params,
        "feature_names": names.tolist() if names.shape[0] else None,
        "target_name": str(target[0]) if target.shape[0] else None,
        "stream": {"state": state, "scale": scale, "transform": transform, "diagnostics": records,
                   "scores": scores, "scores_gap": gap, "kept": kept, "backend": None,
                   "n_features": n_features_in, "n_samples_dropped": dropped, "information_squared": squared,
                   "drift_warned": warned, "lineage": lineage, "coding": coding, "monitor": monitor,
                   "drift_sums": drift_sums, "loss": loss},
    }


def _read_loss(reader, params):
    """The quantile loss's record {"loss", "quantile", "bandwidth"}, or None for a Huber model."""
    text = reader.read("loss", "U", (), max_chars=1024) if reader.has("loss") else None
    if text is None:
        if "quantile" in params:
            reader.fail("a quantile model without the record of its loss and bandwidth")
        return None
    try:
        record = json.loads(str(text))
        if not isinstance(record, dict) or record.get("loss") != "quantile":
            raise ValueError("not a quantile loss")
        quantile, bandwidth = float(record["quantile"]), float(record["bandwidth"])
    except (ValueError, TypeError, KeyError) as error:
        reader.fail(f"loss is not a valid record of the quantile loss ({error})")
    if not (0 < quantile < 1 and math.isfinite(bandwidth) and bandwidth > 0):
        reader.fail(f"the quantile loss needs 0 < quantile < 1 and a positive bandwidth, got {quantile!r} and "
                    f"{bandwidth!r}")
    if "quantile" not in params or params["quantile"] != quantile:
        reader.fail(f"the loss record's quantile {quantile!r} does not match the parameters")
    return {"loss": "quantile", "quantile": quantile, "bandwidth": bandwidth}


def _plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    return value


def _drift_monitor_text(stream: dict) -> str:
    # Skipped batches carry none of these entries; the others, in order.
    return json.dumps({"records": [{key: _plain(record.get(key)) for key in _DRIFT_RECORD_KEYS}
                                   for record in stream["diagnostics"] if not record.get("skipped", False)],
                       "monitor": _plain(stream.get("monitor")), "drift_sums": _plain(stream.get("drift_sums"))})


def _read_drift_monitor(reader, records: list):
    """Merge the stored drift entries into `records`; (monitor, drift sums) for the stream (None, None without)."""
    for record in records:
        for key in _DRIFT_RECORD_KEYS:
            record.setdefault(key, None)
    text = reader.optional("drift_monitor", "U", (), max_chars=_MAX_DRIFT_CHARS)
    if text is None:
        return None, None
    try:
        data = json.loads(str(text))
        stored = data["records"]
        absorbed = [record for record in records if not record.get("skipped", False)]
        if not isinstance(stored, list):
            raise ValueError("no list of batches")
        if len(stored) != len(absorbed):  # records rewritten by other means: the entries stay undefined
            return None, None
        for record, values in zip(absorbed, stored):
            for key in _DRIFT_RECORD_KEYS:
                value = values.get(key)
                if not (value is None or _drift_value_ok(key, value)):
                    raise ValueError(f"{key} of batch {record['batch']}")
                record[key] = value
        return data.get("monitor"), data.get("drift_sums")
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        reader.fail(f"drift_monitor is not a valid record of the drift monitor ({error})")


def _drift_value_ok(key: str, value) -> bool:
    if key in ("drift_untested", "drift_df_note"):
        return isinstance(value, str)
    if key == "monitor_alarm":
        return isinstance(value, bool)
    if key == "monitor_df":
        return isinstance(value, int) and not isinstance(value, bool) and value >= 0
    if key == "monitor_direction":
        return isinstance(value, list) and all(isinstance(i, int) and not isinstance(i, bool) and i >= 0
                                               for i in value)
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


# Rows a provisional scale may keep: far above any warm-up (max(500, 20 per coefficient)).
_MAX_KEPT_ROWS = 1 << 24


def _read_kept(reader, n_features, p, version):
    """The rows kept for a provisional scale, or None when the scale is frozen.

    A warm-up keeps fewer rows with positive weight than its target, and
    from version 5 no other rows: the declared sizes are checked against
    that before the rows are read.
    """
    fail = reader.fail
    from .units import warmup_rows  # units brings in scikit-learn's warnings: not at start-up
    target = warmup_rows(p)
    limit = target if version >= 5 else _KEPT_SLACK_V4 * target
    sizes = reader.read("kept_sizes", np.int64, lambda shape: len(shape) == 1 and shape[0] <= limit)
    if sizes.shape[0] == 0:
        return None
    if np.any(sizes < -_MAX_COUNTER):
        fail("kept_sizes declares a skipped batch of more rows than a stream counts")
    rows = int(np.sum(sizes[sizes > 0]))
    if rows > limit:
        fail(f"kept_sizes declares {rows} kept rows; a warm-up of {p} coefficients keeps at most {limit}")
    X = reader.read("kept_X", np.float64, (rows, n_features))
    y = reader.read("kept_y", np.float64, (rows,))
    w = reader.read("kept_w", np.float64, lambda shape: shape in ((0,), (rows,)), what=f"(empty or {rows})")
    start = int(reader.read("kept_start", "iu", ()).item())
    estimated_from = int(reader.read("kept_estimated_from", "iu", ()).item())
    dropped = reader.read("kept_dropped", "iu", sizes.shape)
    zero_weight = reader.read("kept_zero_weight", "iu", sizes.shape) if version >= 5 else np.zeros(sizes.shape)
    if not 0 <= estimated_from <= rows:
        fail(f"kept_estimated_from must be between 0 and {rows}, got {estimated_from}")
    if np.any(dropped > _MAX_COUNTER) or np.any(zero_weight > _MAX_COUNTER):
        fail("kept_dropped or kept_zero_weight declares more rows than a stream counts")
    if w.shape[0] and not np.all(w[:] > 0) and version >= 5:
        fail("kept_w holds a weight that is not positive; a warm-up keeps only rows with positive weight")
    return {"X": X, "y": y, "w": w if w.shape[0] else None, "sizes": sizes.astype(np.int64), "start": start,
            "estimated_from": estimated_from, "dropped": dropped.astype(np.int64),
            "zero_weight": zero_weight.astype(np.int64)}


def _open(path):
    where = os.fspath(path)
    try:
        return zipfile.ZipFile(path)
    except FileNotFoundError:
        raise CheckpointError(f"{where}: no such file") from None
    except IsADirectoryError:
        raise CheckpointError(f"{where}: is a directory, not a checkpoint") from None
    except PermissionError:
        raise CheckpointError(f"{where}: permission denied") from None
    except (zipfile.BadZipFile, OSError, EOFError, ValueError, NotImplementedError, OverflowError):
        raise CheckpointError(f"{where}: not a velomar checkpoint (.npz) file") from None


# Everything reading a damaged archive member may raise.
_READ_ERRORS = (zipfile.BadZipFile, zlib.error, EOFError, OSError, ValueError, NotImplementedError,
                OverflowError, RuntimeError, UnicodeError, TypeError, SyntaxError, MemoryError, tokenize.TokenError)


class _Reader:
    """Reads single .npy entries of an archive after checking what they declare."""

    def __init__(self, archive: zipfile.ZipFile, where: str) -> None:
        self.archive = archive
        self.where = where

    def fail(self, message: str):
        raise CheckpointError(f"{self.where}: damaged checkpoint: {message}")

    def _entry(self, name):
        """The archive member of entry `name`, after checking how it is stored."""
        try:
            info = self.archive.getinfo(name + ".npy")
        except KeyError:
            raise CheckpointError(f"{self.where}: checkpoint has no {name!r} entry") from None
        if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            self.fail(f"entry {name!r} uses an unknown compression method")
        if info.flag_bits & 0x1:
            self.fail(f"entry {name!r} is encrypted")
        if info.compress_type == zipfile.ZIP_DEFLATED and \
                info.file_size > max(1 << 20, _MAX_INFLATION * info.compress_size):
            self.fail(f"entry {name!r} would inflate from {info.compress_size} to {info.file_size} bytes")
        return info

    def verify(self, names=None) -> None:
        """Check the entries (`names`, default all) against the file's digests; refuse added or doubled ones."""
        members = [info.filename for info in self.archive.infolist()]
        doubled = sorted({member for member in members if members.count(member) > 1}) \
            if len(set(members)) != len(members) else []
        if doubled:
            self.fail(f"entry {doubled[0][:-4]!r} appears twice in the archive")
        listing = self.read("digests", "U", lambda shape: len(shape) == 2 and shape[1] == 2 and shape[0] <= 4096,
                            max_chars=_MAX_DIGEST_CHARS).tolist()
        expected = {entry: digest for entry, digest in listing}
        if len(expected) != len(listing):
            self.fail("the digests list an entry twice")
        stored = {member[:-4] if member.endswith(".npy") else member for member in members} - {"digests"}
        added = sorted(stored - set(expected))
        if added:
            self.fail(f"entry {added[0]!r} is not among the file's digests (added after it was written)")
        missing = sorted(set(expected) - stored)
        if missing:
            self.fail(f"entry {missing[0]!r} is listed in the digests but missing")
        for entry in sorted(expected if names is None else set(names) & set(expected)):
            info = self._entry(entry)
            digest = hashlib.sha256(info.filename.encode())
            digest.update(b"\0")
            try:
                with self.archive.open(info) as handle:
                    while chunk := handle.read(1 << 20):
                        digest.update(chunk)
            except _READ_ERRORS as error:
                self.fail(f"entry {entry!r} cannot be read ({type(error).__name__}: {error})")
            if digest.hexdigest() != expected[entry]:
                self.fail(f"entry {entry!r} fails its digest check (the file was changed after it was written)")

    def has(self, name) -> bool:
        try:
            self.archive.getinfo(name + ".npy")
        except KeyError:
            return False
        return True

    def optional(self, name, kind, shape, **options):
        try:
            self.archive.getinfo(name + ".npy")
        except KeyError:
            return None
        try:
            return self.read(name, kind, shape, **options)
        except CheckpointError:
            return None

    def read(self, name, kind, shape, *, max_chars=None, what=""):
        """The entry `name` after checking its compression, dtype, shape and size.

        `kind` is an exact dtype or a string of dtype kinds; `shape` a tuple
        or a predicate.  String entries hold at most `max_chars` characters
        per element.
        """
        info = self._entry(name)
        try:
            with self.archive.open(info) as handle:
                version = np.lib.format.read_magic(handle)
                if version == (1, 0):
                    declared, fortran, dtype = np.lib.format.read_array_header_1_0(handle, max_header_size=4096)
                elif version == (2, 0):
                    declared, fortran, dtype = np.lib.format.read_array_header_2_0(handle, max_header_size=4096)
                else:
                    self.fail(f"entry {name!r} has an unsupported array format {version}")
                header_size = handle.tell()
                self._check_declaration(name, kind, shape, declared, dtype, max_chars, what)
                count = math.prod(declared)
                size = count * dtype.itemsize
                if info.file_size != header_size + size:
                    self.fail(f"entry {name!r} holds {info.file_size - header_size} bytes of data, "
                              f"its header declares {size}")
                data = bytearray(size)
                if handle.readinto(memoryview(data)) != size:
                    self.fail(f"entry {name!r} is truncated")
                array = np.frombuffer(data, dtype=dtype, count=count)
                return array.reshape(declared, order="F" if fortran else "C")
        except CheckpointError:
            raise
        except _READ_ERRORS as error:
            self.fail(f"entry {name!r} cannot be read ({type(error).__name__}: {error})")

    def _check_declaration(self, name, kind, shape, declared, dtype, max_chars, what):
        if dtype.hasobject or dtype.fields is not None or dtype.subdtype is not None:
            self.fail(f"entry {name!r} has dtype {dtype}, which a checkpoint never holds")
        if isinstance(kind, str):
            if dtype.kind not in kind:
                expected = {"U": "a string", "iu": "an integer", "f": "a float"}.get(kind, kind)
                self.fail(f"{name} must be {expected}, got dtype {dtype}")
        elif dtype != np.dtype(kind):
            label = "have" if name in ("coefficients", "information") else "has"
            self.fail(f"{name} {label} dtype {dtype}, expected {np.dtype(kind).name}")
        if dtype.kind == "U" and dtype.itemsize // 4 > (max_chars or 1):
            self.fail(f"{name} holds strings of {dtype.itemsize // 4} characters, at most {max_chars} are allowed")
        if dtype.kind == "U" and all(extent >= 0 for extent in declared) \
                and math.prod(declared) * dtype.itemsize > _MAX_TEXT_BYTES:
            self.fail(f"{name} declares {math.prod(declared) * dtype.itemsize} bytes of text, more than the "
                      f"{_MAX_TEXT_BYTES} a checkpoint holds")
        if any(extent < 0 for extent in declared):
            self.fail(f"entry {name!r} declares a negative extent in shape {tuple(declared)}")
        fits = shape(declared) if callable(shape) else tuple(declared) == tuple(shape)
        if not fits:
            label = "have" if name in ("coefficients", "information") else "has"
            expected = "" if callable(shape) else f", expected {tuple(shape)}"
            self.fail(f"{name} {label} shape {tuple(declared)}{expected}{' ' + what if what else ''}")
