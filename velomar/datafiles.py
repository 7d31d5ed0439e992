"""Streaming numeric columns out of CSV and Parquet files in fixed-size batches.

Files are read incrementally with pyarrow (its streaming CSV reader, or a
Parquet file's record batches), so a file is never loaded whole.  Every
requested column is converted to float64; a non-numeric or missing value is
reported with the file and column it was found in.
"""

from __future__ import annotations

import csv
import io
import os
import re

import numpy as np

__all__ = ["DataError", "open_table"]

_PARQUET_SUFFIXES = (".parquet", ".pq", ".parq")
_COMPRESSED_SUFFIXES = (".gz", ".bz2", ".zst", ".lz4")
_CSV_BLOCK_BYTES = 1 << 20


class DataError(ValueError):
    """A data file that cannot be read as the numeric table asked for."""


def open_table(path, file_format=None):
    """A `CsvTable` or `ParquetTable` for `path`; the format comes from the suffix or the content."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise DataError(f"{path}: no such file")
    if os.path.isdir(path):
        raise DataError(f"{path}: is a directory, not a data file")
    if not os.access(path, os.R_OK):
        raise DataError(f"{path}: permission denied")
    if file_format is None:
        file_format = _detect_format(path)
    if file_format == "parquet":
        return ParquetTable(path)
    if file_format == "csv":
        return CsvTable(path)
    raise DataError(f"unknown data format {file_format!r}; use 'csv' or 'parquet'")


def _detect_format(path):
    lower = path.lower()
    if lower.endswith(_PARQUET_SUFFIXES):
        return "parquet"
    try:
        with open(path, "rb") as handle:
            magic = handle.read(4)
    except OSError as error:
        raise DataError(f"{path}: cannot read ({error.strerror or error})") from None
    return "parquet" if magic == b"PAR1" else "csv"


class _Table:
    """Common batching: subclasses yield float64 column chunks of any length."""

    path: str
    columns: list
    total_rows = None

    def require(self, names):
        """Refuse names that are not columns of the file."""
        missing = [name for name in names if name not in self.columns]
        if missing:
            available = ", ".join(self.columns) if self.columns else "none"
            plural = "s" if len(missing) > 1 else ""
            raise DataError(f"{self.path}: no column{plural} {', '.join(map(repr, missing))} "
                            f"(columns: {available})")

    def batches(self, names, batch_rows):
        """Yield (first_row, {name: float64 array}) with exactly `batch_rows` rows (the last may be shorter)."""
        self.require(names)
        pending = []
        pending_rows = 0
        first_row = 0
        for chunk in self._chunks(names, batch_rows, first_row_of_chunk=lambda: first_row + pending_rows):
            pending.append(chunk)
            pending_rows += len(chunk[names[0]])
            while pending_rows >= batch_rows:
                batch, pending = _split(pending, names, batch_rows)
                yield first_row, batch
                first_row += batch_rows
                pending_rows -= batch_rows
        if pending_rows:
            batch, _ = _split(pending, names, pending_rows)
            yield first_row, batch

    def progress(self):
        """Fraction of the file read so far, or None when unknown."""
        return None

    def _convert(self, record_batch, names, first_row):
        """float64 arrays of the named columns; refuses nulls and non-numeric types."""
        import pyarrow as pa
        import pyarrow.compute as pc

        chunk = {}
        for name in names:
            column = record_batch.column(name)
            if column.null_count:
                row = first_row + int(np.flatnonzero(column.is_null().to_numpy(zero_copy_only=False))[0]) + 1
                raise DataError(f"{self.path}: column {name!r} has a missing or non-numeric value in data row {row}")
            kind = column.type
            if not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)
                    or pa.types.is_decimal(kind)):
                raise DataError(f"{self.path}: column {name!r} is not numeric (type {kind})")
            chunk[name] = np.asarray(pc.cast(column, pa.float64()).to_numpy(zero_copy_only=False), dtype=np.float64)
        return chunk


def _split(pending, names, rows):
    """The first `rows` rows of the pending chunks, and the chunks that remain."""
    merged = {name: np.concatenate([chunk[name] for chunk in pending]) for name in names}
    head = {name: values[:rows] for name, values in merged.items()}
    tail = {name: values[rows:] for name, values in merged.items()}
    rest = [tail] if len(tail[names[0]]) else []
    return head, rest


class CsvTable(_Table):
    """A CSV file with a header line, read block by block."""

    def __init__(self, path):
        self.path = path
        self._bytes_total = os.path.getsize(path)
        self._raw = None
        self.columns = self._read_header()

    def _read_header(self):
        import pyarrow as pa

        try:
            with pa.input_stream(self.path, compression="detect") as stream:
                head = stream.read(_CSV_BLOCK_BYTES)
        except (OSError, pa.ArrowException) as error:
            raise DataError(f"{self.path}: cannot read ({_first_line(error)})") from None
        try:
            text = head.decode("utf-8-sig")
        except UnicodeDecodeError:
            raise DataError(f"{self.path}: not a UTF-8 CSV file") from None
        line = text.splitlines()[0] if text.strip() else ""
        if not line.strip():
            raise DataError(f"{self.path}: empty file, expected a CSV header line")
        return [name.strip() for name in next(csv.reader(io.StringIO(line)))]

    def _chunks(self, names, batch_rows, first_row_of_chunk):
        import pyarrow as pa
        import pyarrow.csv as pacsv

        read_options = pacsv.ReadOptions(block_size=_CSV_BLOCK_BYTES)
        convert_options = pacsv.ConvertOptions(
            include_columns=list(dict.fromkeys(names)),
            column_types={name: pa.float64() for name in names},
        )
        compressed = self.path.lower().endswith(_COMPRESSED_SUFFIXES)
        with open(self.path, "rb") as raw:
            self._raw = None if compressed else raw
            source = pa.input_stream(self.path, compression="detect") if compressed else raw
            try:
                reader = pacsv.open_csv(source, read_options=read_options, convert_options=convert_options)
                for record_batch in reader:
                    if record_batch.num_rows:
                        yield self._convert(record_batch, names, first_row_of_chunk())
            except pa.ArrowInvalid as error:
                raise DataError(self._explain(error)) from None
            except (OSError, pa.ArrowException) as error:
                raise DataError(f"{self.path}: cannot read ({_first_line(error)})") from None
            finally:
                self._raw = None

    def _explain(self, error):
        message = _first_line(error)
        match = re.search(r"CSV column #(\d+): CSV conversion error to \w+: invalid value '(.*)'", message)
        if match:
            index = int(match.group(1))
            name = self.columns[index] if index < len(self.columns) else f"#{index}"
            return f"{self.path}: column {name!r} has a non-numeric value {match.group(2)!r}"
        return f"{self.path}: {message}"

    def progress(self):
        if self._raw is None or not self._bytes_total:
            return None
        try:
            return min(self._raw.tell() / self._bytes_total, 1.0)
        except (OSError, ValueError):
            return None


class ParquetTable(_Table):
    """A Parquet file, read record batch by record batch."""

    def __init__(self, path):
        import pyarrow as pa
        import pyarrow.parquet as pq

        self.path = path
        try:
            self._file = pq.ParquetFile(path)
        except (OSError, pa.ArrowException) as error:
            raise DataError(f"{path}: not a readable Parquet file ({_first_line(error)})") from None
        self.columns = list(self._file.schema_arrow.names)
        self.total_rows = self._file.metadata.num_rows
        self._rows_read = 0

    def _chunks(self, names, batch_rows, first_row_of_chunk):
        import pyarrow as pa

        self._rows_read = 0
        try:
            for record_batch in self._file.iter_batches(batch_size=batch_rows, columns=list(dict.fromkeys(names))):
                if record_batch.num_rows:
                    chunk = self._convert(record_batch, names, first_row_of_chunk())
                    self._rows_read += record_batch.num_rows
                    yield chunk
        except (OSError, pa.ArrowException) as error:
            raise DataError(f"{self.path}: cannot read ({_first_line(error)})") from None

    def progress(self):
        return self._rows_read / self.total_rows if self.total_rows else None


def _first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
