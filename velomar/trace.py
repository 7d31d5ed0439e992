"""The trace of a fit: one CSV row per batch, to look at the stream rather than read it.

Columns, in order:

``batch``
    The stream's batch number of the row's diagnostics record.
``data_rows``
    Data rows of the input read up to the end of the batch (dropped and
    skipped rows included), counted from the first data row of the file.
``rows_seen``
    Rows the model has absorbed after the batch.
``time_first``, ``time_last``
    Only with a time column (``velomar fit --time-column``): its value in
    the batch's first and last data row, as the file writes it (a date, a
    time stamp or a number); `velomar plot` draws against them.
``dropped``, ``skipped``
    Rows of the batch dropped for a missing value; 1 when the whole batch
    was skipped (every row dropped, or every weight zero), else 0.
``coef:NAME``, ``se:NAME``
    Each coefficient after the batch and its standard error, one pair per
    term, the intercept last as ``(intercept)``.
``drift_stat``, ``drift_df``, ``drift_pvalue``, ``drift_alpha``
    The test of the batch against the estimate before it, and the level at
    which the stream flags a batch.
``scale_ratio``
    The batch's own robust residual scale over the model's.
``prequential_mae``
    Mean absolute error of the batch's predictions by the estimate before it (a quantile model: their
    mean check loss).

Empty fields stand for values that do not exist (standard errors of an L1
stream, the tests of the first batch).  Batches whose rows the estimator
held until it could fix its residual scale get no row of their own: the
batch that releases them carries their dropped rows.  Batch numbers and rows
seen are the stream's own, so the traces of a run and of the runs that
resume it can be concatenated.
"""

from __future__ import annotations

import csv
import math
from typing import Optional, Sequence

import numpy as np

from .atomic import atomic_write
from .inference import InferenceError

__all__ = ["Trace", "TraceError", "read_trace", "coefficient_path", "term_names", "INTERCEPT", "STATISTICS",
           "TIME_COLUMNS"]

INTERCEPT = "(intercept)"
_LEADING = ("batch", "data_rows", "rows_seen", "dropped", "skipped")
TIME_COLUMNS = ("time_first", "time_last")
STATISTICS = ("drift_stat", "drift_df", "drift_pvalue", "drift_alpha", "scale_ratio", "prequential_mae")
_COEF, _SE = "coef:", "se:"


class TraceError(ValueError):
    """A file that is not a readable trace."""


def _cell(value) -> str:
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    value = float(value)
    return repr(value) if math.isfinite(value) else ""


class Trace:
    """Rows of a trace, gathered batch by batch.

    Parameters
    ----------
    names : sequence of str
        The model's feature (design column) names.
    intercept : bool
        Whether the model has an intercept (its term comes last).
    time : bool, default=False
        Whether the rows carry a time column's first and last values.
    """

    def __init__(self, names: Sequence[str], intercept: bool, time: bool = False):
        self.terms = [str(name) for name in names] + ([INTERCEPT] if intercept else [])
        self.columns = [*_LEADING, *(TIME_COLUMNS if time else ()), *(_COEF + term for term in self.terms),
                        *(_SE + term for term in self.terms), *STATISTICS]
        self.rows: list = []

    def continue_from(self, path, *, batch: int, rows_seen: int, data_rows: Optional[int]) -> None:
        """Take the rows of the trace at `path` as this trace's first ones, if it is the trace of the stream
        being continued: the same columns, ending at `batch` with `rows_seen` rows absorbed (and, when
        known, `data_rows` data rows read).

        Raises
        ------
        TraceError
            The file is not that trace (the message says why).
        """
        try:
            with open(path, newline="", encoding="utf-8-sig") as handle:
                lines = list(csv.reader(handle))
        except (OSError, UnicodeDecodeError, csv.Error) as error:
            raise TraceError(f"{path}: cannot read ({getattr(error, 'strerror', None) or error})") from None
        if not lines or lines[0] != self.columns:
            have = set(lines[0]) if lines else set()
            if not have & {"batch", "rows_seen"}:
                why = "it is not a velomar trace"
            elif set(TIME_COLUMNS) <= have and not set(TIME_COLUMNS) <= set(self.columns):
                why = "it has a time column and this run has none (give the same --time-column)"
            elif set(TIME_COLUMNS) <= set(self.columns) and not set(TIME_COLUMNS) <= have:
                why = "it has no time column (leave --time-column out, or give --trace a new file)"
            else:
                why = "its terms are not the checkpoint's"
            raise TraceError(f"{path}: --trace cannot continue this file: {why}")
        rows = [dict(zip(self.columns, line)) for line in lines[1:] if line]
        if any(len(line) != len(self.columns) for line in lines[1:] if line):
            raise TraceError(f"{path}: --trace cannot continue this file: a row has not as many fields as "
                             "the header")
        last = rows[-1] if rows else {}
        ends = (_integer(last.get("batch")), _integer(last.get("rows_seen")))
        if ends != (int(batch), int(rows_seen)) or (
                data_rows is not None and _integer(last.get("data_rows")) != int(data_rows)):
            shown = (f"ends at batch {ends[0]} with {ends[1]:,} rows seen" if None not in ends
                     else "has no batches")
            raise TraceError(f"{path}: --trace cannot continue this file: it {shown}, the checkpoint at batch "
                             f"{int(batch)} with {int(rows_seen):,}, so it is not the trace of the run being "
                             "resumed; give --trace a new file name")
        self.rows = rows + self.rows

    def add(self, estimator, records: Sequence[dict], data_rows: int, time: Optional[tuple] = None) -> None:
        """Add the row of one batch: `records` are the diagnostics records the batch added (none: no row);
        `time` the time column's (first, last) values of the batch."""
        if not records:
            return
        last = records[-1]
        row = {"batch": last["batch"], "data_rows": int(data_rows),
               "dropped": sum(int(record.get("dropped") or 0) for record in records),
               "skipped": all(bool(record.get("skipped", False)) for record in records)}
        if estimator.__sklearn_is_fitted__():
            row["rows_seen"] = estimator.n_samples_seen_
            coefficients = list(estimator.coef_) + ([estimator.intercept_] if self.terms[-1:] == [INTERCEPT] else [])
            row.update({_COEF + term: value for term, value in zip(self.terms, coefficients)})
            try:
                errors = estimator.bse_
            except InferenceError:
                errors = ()
            row.update({_SE + term: value for term, value in zip(self.terms, errors)})
        else:
            row["rows_seen"] = 0
        for key in STATISTICS:
            row[key] = last.get(key)
        if row["drift_alpha"] is None:
            row["drift_alpha"] = estimator.get_params().get("drift_alpha")
        if time is not None:
            row.update(zip(TIME_COLUMNS, time))
        self.rows.append(row)

    def write(self, path) -> None:
        """Write the rows as CSV to `path`, atomically."""
        with atomic_write(path, "w") as handle:
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow(self.columns)
            for row in self.rows:
                writer.writerow([_cell(row.get(column)) for column in self.columns])


def _integer(text):
    try:
        return int(float(text))
    except (TypeError, ValueError):
        return None


def _times(values):
    """A time column's texts as numbers or datetime64 (UTC where a zone is given), or None when neither."""
    import pyarrow as pa

    strings = pa.array([value or None for value in values], type=pa.string())
    for kind in (pa.float64(), pa.timestamp("s", tz="UTC"), pa.timestamp("s")):
        try:
            converted = strings.cast(kind)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            continue
        if pa.types.is_timestamp(kind):
            converted = converted.cast(pa.timestamp("s"))
        array = converted.to_numpy(zero_copy_only=False)
        return array.astype(np.float64) if kind == pa.float64() else array.astype("datetime64[s]")
    return None


def read_trace(path) -> dict:
    """A trace file's contents: {"terms": [names], "columns": {column: float64 array}}, NaN for empty fields.

    The time columns, when the trace has them and their values read as
    numbers or dates, come as float64 or datetime64 arrays under "times"
    ({"time_first": ..., "time_last": ...}); otherwise "times" is None.

    Raises
    ------
    TraceError
        The file cannot be read or lacks a trace's columns.
    """
    import pyarrow as pa
    import pyarrow.csv as pacsv

    try:
        with open(path, "rb") as handle:
            header = handle.readline().decode("utf-8-sig")
    except FileNotFoundError:
        raise TraceError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise TraceError(f"{path}: is a directory, not a trace") from None
    except (OSError, UnicodeDecodeError) as error:
        raise TraceError(f"{path}: cannot read ({getattr(error, 'strerror', None) or error})") from None
    names = next(csv.reader([header]), [])
    absent = [column for column in ("batch", "rows_seen", "drift_pvalue") if column not in names]
    terms = [name[len(_COEF):] for name in names if name.startswith(_COEF)]
    if absent or not terms:
        what = ", ".join(absent) if absent else "coef: columns"
        raise TraceError(f"{path}: not a velomar trace (no {what}); write one with velomar fit --trace")
    try:
        table = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(
            column_types={name: pa.string() if name in TIME_COLUMNS else pa.float64() for name in names}))
    except (OSError, pa.ArrowException) as error:
        raise TraceError(f"{path}: not a readable trace ({str(error).strip().splitlines()[0]})") from None
    columns = {name: np.asarray(table.column(name).to_numpy(zero_copy_only=False), dtype=np.float64)
               for name in names if name not in TIME_COLUMNS}
    times = None
    if all(name in names for name in TIME_COLUMNS):
        times = {name: _times(table.column(name).to_pylist()) for name in TIME_COLUMNS}
        if any(value is None for value in times.values()):
            times = None
    return {"terms": terms, "columns": columns, "times": times}


def coefficient_path(trace: dict, term: str) -> tuple:
    """(coefficients, standard errors) of `term` over the trace's rows; NaN where absent."""
    columns = trace["columns"]
    coefficients = columns[_COEF + term]
    errors = columns.get(_SE + term)
    return coefficients, np.full_like(coefficients, np.nan) if errors is None else errors


def term_names(trace: dict, wanted: Optional[Sequence[str]] = None) -> list:
    """The trace's terms, or those of `wanted` in its order; an unknown name raises TraceError."""
    if not wanted:
        return list(trace["terms"])
    unknown = [name for name in wanted if name not in trace["terms"]]
    if unknown:
        raise TraceError(f"the trace has no term {unknown[0]!r} (terms: {', '.join(trace['terms'])})")
    return list(wanted)
