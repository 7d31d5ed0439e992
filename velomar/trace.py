"""The trace of a fit: one CSV row per batch, to look at the stream rather than read it.

Columns, in order:

``batch``
    The stream's batch number of the row's diagnostics record.
``data_rows``
    Data rows of the input read up to the end of the batch (dropped and
    skipped rows included), counted from the first data row of the file.
``rows_seen``
    Rows the model has absorbed after the batch.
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
    Mean absolute error of the batch's predictions by the estimate before it.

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

__all__ = ["Trace", "TraceError", "read_trace", "coefficient_path", "term_names", "INTERCEPT", "STATISTICS"]

INTERCEPT = "(intercept)"
_LEADING = ("batch", "data_rows", "rows_seen", "dropped", "skipped")
STATISTICS = ("drift_stat", "drift_df", "drift_pvalue", "drift_alpha", "scale_ratio", "prequential_mae")
_COEF, _SE = "coef:", "se:"


class TraceError(ValueError):
    """A file that is not a readable trace."""


def _cell(value) -> str:
    if value is None:
        return ""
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
    """

    def __init__(self, names: Sequence[str], intercept: bool):
        self.terms = [str(name) for name in names] + ([INTERCEPT] if intercept else [])
        self.columns = [*_LEADING, *(_COEF + term for term in self.terms), *(_SE + term for term in self.terms),
                        *STATISTICS]
        self.rows: list = []

    def add(self, estimator, records: Sequence[dict], data_rows: int) -> None:
        """Add the row of one batch: `records` are the diagnostics records the batch added (none: no row)."""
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
        self.rows.append(row)

    def write(self, path) -> None:
        """Write the rows as CSV to `path`, atomically."""
        with atomic_write(path, "w") as handle:
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow(self.columns)
            for row in self.rows:
                writer.writerow([_cell(row.get(column)) for column in self.columns])


def read_trace(path) -> dict:
    """A trace file's contents: {"terms": [names], "columns": {column: float64 array}}, NaN for empty fields.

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
            column_types={name: pa.float64() for name in names}))
    except (OSError, pa.ArrowException) as error:
        raise TraceError(f"{path}: not a readable trace ({str(error).strip().splitlines()[0]})") from None
    columns = {name: np.asarray(table.column(name).to_numpy(zero_copy_only=False), dtype=np.float64)
               for name in names}
    return {"terms": terms, "columns": columns}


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
