"""Streaming numeric columns out of CSV and Parquet files in fixed-size batches.

Files are read incrementally with pyarrow (its streaming CSV reader, or a
Parquet file's record batches), so a file is never loaded whole; ``-`` reads
CSV from standard input.  Every requested column is converted to float64,
except text columns (categorical ones), which come as arrays of str; a
non-numeric value is reported with the file and column it was found in.
Missing values are empty CSV fields, the markers pyarrow reads as null
("NA", "NaN", "null", "N/A", ...), NaN numbers and Parquet nulls: with
``missing="raise"`` the first one is reported with its file, column and data
row, with ``missing="drop"`` they come as NaN (None in a text column) for the
caller to drop (`incomplete_rows`).  Infinite numbers are refused either way.
Column names are stripped of surrounding spaces, and a header that names two
columns alike is refused.
"""

from __future__ import annotations

import bisect
import csv
import difflib
import hashlib
import io
import os
import re
import sys
from typing import NamedTuple

import numpy as np

from .choices import MISSING_POLICIES

__all__ = ["DataError", "STDIN", "MISSING_POLICIES", "open_table", "fingerprint", "source_change", "SourceChange",
           "incomplete_rows"]

STDIN = "-"

_PARQUET_SUFFIXES = (".parquet", ".pq", ".parq")
_COMPRESSED_SUFFIXES = (".gz", ".bz2", ".zst", ".lz4")
_CSV_BLOCK_BYTES = 1 << 20

# What handles a missing value, and a value that is not a number.
_MISSING_HINT = "--missing drop leaves such rows out"
_TEXT_HINT = "give a column of categories with --categorical, or leave the column out of --features"


# Bytes from each end of a file that the fingerprint of earlier checkpoints digested.
_FINGERPRINT_BYTES = 1 << 20
# Hex digits of a fingerprint of the whole content (a shorter string than the sampled one's 64).
_CONTENT_DIGEST_CHARS = 40
_READ_BYTES = 1 << 22


class DataError(ValueError):
    """A data file that cannot be read as the numeric table asked for."""


def incomplete_rows(batch, names):
    """Boolean mask of the rows of `batch` with a missing value (NaN, or None in a text column) in `names`."""
    mask = None
    for name in names:
        values = batch[name]
        missing = np.isnan(values) if values.dtype.kind == "f" else np.equal(values, None)
        mask = missing if mask is None else mask | missing
    return mask


def fingerprint(paths):
    """(size in bytes, hex digest) identifying the content of a file or list of files.

    The digest covers every byte (BLAKE2b, one pass over the files in
    order), so any change is seen; the same content under another name has
    the same fingerprint.  `source_change` compares a fingerprint with a
    file as it is now.
    """
    size, digest, _ = _content_digest(paths, None)
    return size, digest


class SourceChange(NamedTuple):
    """How a data source differs from a fingerprint taken earlier (see `source_change`).

    kind is "same", "appended" (the earlier content is the start of the
    source, more follows) or "changed"; `what` says what changed in words.
    """

    kind: str
    what: str = ""


def source_change(paths, size: int, digest: str) -> SourceChange:
    """Whether the source at `paths` is the one fingerprinted as (`size`, `digest`), grown by appending, or other.

    Fingerprints of earlier versions (a digest of the first and last MiB)
    are compared the way they were taken.
    """
    size = int(size)
    if len(digest) != _CONTENT_DIGEST_CHARS:
        now = _sampled_fingerprint(paths, None)
        if now == (size, digest):
            return SourceChange("same")
        if now[0] > size and _sampled_fingerprint(paths, size) == (size, digest):
            return SourceChange("appended")
        return _changed(now[0], size)
    now, whole, prefix = _content_digest(paths, size)
    if now == size and whole == digest:
        return SourceChange("same")
    if now > size and prefix == digest:
        return SourceChange("appended")
    return _changed(now, size)


def _changed(now: int, before: int) -> SourceChange:
    if now < before:
        return SourceChange("changed", f"it is {before - now:,} bytes shorter")
    if now == before:
        return SourceChange("changed", "its content differs")
    return SourceChange("changed", f"its first {before:,} bytes differ")


def _files(paths):
    return [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)


def _content_digest(paths, prefix):
    """(total size, digest of all bytes, digest of the first `prefix` bytes or None) in one pass."""
    whole = hashlib.blake2b(digest_size=_CONTENT_DIGEST_CHARS // 2)
    start = None
    total = 0
    for path in _files(paths):
        try:
            with open(path, "rb") as handle:
                while chunk := handle.read(_READ_BYTES):
                    if prefix is not None and start is None and total + len(chunk) >= prefix:
                        head = prefix - total
                        whole.update(chunk[:head])
                        start = whole.copy()
                        whole.update(chunk[head:])
                    else:
                        whole.update(chunk)
                    total += len(chunk)
        except OSError as error:
            raise DataError(f"{path}: cannot read ({error.strerror or error})") from None
    if prefix is not None and start is None and total == prefix:
        start = whole.copy()
    return total, whole.hexdigest(), None if start is None else start.hexdigest()


def _sampled_fingerprint(paths, length):
    """The fingerprint of earlier versions: each file's size and its first and last MiB (of `length` bytes)."""
    digest = hashlib.sha256()
    total = 0
    for path in _files(paths):
        try:
            with open(path, "rb") as handle:
                size = os.fstat(handle.fileno()).st_size
                if length is not None:
                    size = min(size, length - total) if len(_files(paths)) > 1 else min(size, length)
                digest.update(size.to_bytes(8, "little"))
                digest.update(handle.read(min(_FINGERPRINT_BYTES, size)))
                if size > _FINGERPRINT_BYTES:
                    handle.seek(max(size - _FINGERPRINT_BYTES, _FINGERPRINT_BYTES))
                    digest.update(handle.read(size - max(size - _FINGERPRINT_BYTES, _FINGERPRINT_BYTES)))
        except OSError as error:
            raise DataError(f"{path}: cannot read ({error.strerror or error})") from None
        total += size
    return total, digest.hexdigest()


def open_table(path, file_format=None, *, stdin=None):
    """A `CsvTable` or `ParquetTable` for `path`; the format comes from the suffix or the content.

    `path` ``"-"`` is CSV read from `stdin` (standard input by default).
    """
    path = os.fspath(path)
    if path == STDIN:
        if file_format == "parquet":
            raise DataError("Parquet cannot be read from standard input; give the file's name")
        if stdin is None:
            if sys.stdin is None:
                raise DataError("standard input is closed; give the data file's name or pipe the data in")
            stdin = sys.stdin.buffer
        return CsvTable(STDIN, stream=stdin)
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

    def _check_header(self):
        """Refuse a header that gives two columns the same name."""
        first = {}
        for position, name in enumerate(self.columns, 1):
            if name in first:
                raise DataError(f"{self.path}: the header names two columns {name!r} (columns {first[name]} "
                                f"and {position}); give every column its own name")
            first[name] = position

    def require(self, names):
        """Refuse names that are not columns of the file."""
        missing = [name for name in names if name not in self.columns]
        if missing:
            available = ", ".join(self.columns) if self.columns else "none"
            plural = "s" if len(missing) > 1 else ""
            guesses = [(name, difflib.get_close_matches(name, self.columns, n=1, cutoff=0.6)) for name in missing]
            meant = "; ".join(f"did you mean {close[0]!r} for {name!r}?" if len(missing) > 1
                              else f"did you mean {close[0]!r}?" for name, close in guesses if close)
            where = f"{meant} columns: {available}" if meant else f"columns: {available}"
            raise DataError(f"{self.path}: no column{plural} {', '.join(map(repr, missing))} ({where})")

    def batches(self, names, batch_rows, *, skip_rows=0, text=(), missing="raise"):
        """Yield (first_row, {name: array}) with exactly `batch_rows` rows (the last may be shorter).

        `first_row` counts data rows from 0; the first `skip_rows` data rows
        are read but not yielded.  Columns in `text` come as object arrays of
        str, the others as float64.  `missing` is "raise" (a missing value
        is an error) or "drop" (it comes as NaN, or None in a text column).
        """
        self.require(names)
        if missing not in MISSING_POLICIES:
            raise ValueError(f"missing must be one of {', '.join(MISSING_POLICIES)}, got {missing!r}")
        request = _Request(frozenset(text), missing == "drop")
        pending = []
        pending_rows = 0
        first_row = 0
        to_skip = skip_rows
        for chunk in self._chunks(names, batch_rows, request,
                                  first_row_of_chunk=lambda: first_row + pending_rows):
            if to_skip:
                rows = len(chunk[names[0]])
                dropped = min(rows, to_skip)
                chunk = {name: values[dropped:] for name, values in chunk.items()}
                to_skip -= dropped
                first_row += dropped
            pending.append(chunk)
            pending_rows += len(chunk[names[0]])
            while pending_rows >= batch_rows:
                batch, pending = _split(pending, names, batch_rows)
                yield first_row, batch
                first_row += batch_rows
                pending_rows -= batch_rows
        if to_skip:
            raise DataError(f"{self.path}: the file has only {skip_rows - to_skip} data rows, "
                            f"fewer than the {skip_rows} to skip")
        if pending_rows:
            batch, _ = _split(pending, names, pending_rows)
            yield first_row, batch

    def fraction(self, rows):
        """Share of the input taken by its first `rows` data rows, or None when unknown."""
        return None

    def _convert(self, record_batch, names, request, first_row):
        """The named columns: float64 arrays, or str arrays for text columns (see `batches`)."""
        import pyarrow as pa
        import pyarrow.compute as pc

        chunk = {}
        drop = request.drop
        for name in names:
            column = record_batch.column(name)
            if column.null_count and not drop:
                row = first_row + int(np.flatnonzero(column.is_null().to_numpy(zero_copy_only=False))[0]) + 1
                what = "a missing value" if name in request.text else "a missing or non-numeric value"
                raise DataError(f"{self.path}: column {name!r} has {what} in data row {row}; {_MISSING_HINT}")
            kind = column.type
            if name in request.text:
                if pa.types.is_dictionary(kind):
                    column = column.dictionary_decode()
                try:
                    strings = pc.cast(column, pa.string())
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                    raise DataError(f"{self.path}: column {name!r} cannot be read as text (type {kind})") from None
                chunk[name] = np.asarray(strings.to_numpy(zero_copy_only=False), dtype=object)
                continue
            if not (pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)
                    or pa.types.is_decimal(kind)):
                raise DataError(f"{self.path}: column {name!r} is not numeric (type {kind}); {_TEXT_HINT}")
            values = np.asarray(pc.cast(column, pa.float64()).to_numpy(zero_copy_only=False), dtype=np.float64)
            bad = np.isinf(values) if drop else ~np.isfinite(values)
            if bad.any():
                at = int(np.flatnonzero(bad)[0])
                if np.isnan(values[at]):
                    raise DataError(f"{self.path}: column {name!r} has a NaN in data row {first_row + at + 1}; "
                                    f"{_MISSING_HINT}")
                raise DataError(f"{self.path}: column {name!r} has an infinite value in data row "
                                f"{first_row + at + 1}, which no option accepts; replace it, or leave the column "
                                "out of --features")
            chunk[name] = values
        return chunk


class _Request(NamedTuple):
    """How `batches` reads its columns."""

    text: frozenset  # columns read as text
    drop: bool       # whether missing values come as NaN/None instead of an error


def _split(pending, names, rows):
    """The first `rows` rows of the pending chunks, and the chunks that remain."""
    merged = {name: np.concatenate([chunk[name] for chunk in pending]) for name in names}
    head = {name: values[:rows] for name, values in merged.items()}
    tail = {name: values[rows:] for name, values in merged.items()}
    rest = [tail] if len(tail[names[0]]) else []
    return head, rest


class CsvTable(_Table):
    """A CSV file with a header line, read block by block.

    pyarrow's streaming reader turns every block of `_CSV_BLOCK_BYTES` input
    bytes into one record batch (cut at the block's last line end), so the
    rows of the k-th record batch end within one line of byte k * block size.
    Those marks give the share of the file behind any row, whatever the
    reader has read ahead.
    """

    def __init__(self, path, *, stream=None):
        self.path = "standard input" if stream is not None else path  # as named in messages
        self._stream = stream
        self._compressed = stream is None and path.lower().endswith(_COMPRESSED_SUFFIXES)
        self._bytes_total = None if stream is not None or self._compressed else os.path.getsize(path)
        self._marks = []  # (rows at the end of a record batch, input bytes up to there)
        self._consumed = False
        if stream is not None:
            if stream.closed:
                raise DataError("standard input is closed; give the data file's name or pipe the data in")
            try:
                header = stream.readline()
            except (OSError, ValueError) as error:
                raise DataError(f"standard input cannot be read ({error})") from None
        else:
            header = self._read_first_line()
        self.columns = self._parse_header(header)
        self._check_header()

    def _read_first_line(self):
        import pyarrow as pa

        try:
            with pa.input_stream(self.path, compression="detect") as stream:
                head = stream.read(_CSV_BLOCK_BYTES)
        except (OSError, pa.ArrowException) as error:
            raise DataError(f"{self.path}: cannot read ({_first_line(error)})") from None
        line, newline, _ = head.partition(b"\n")
        return line + newline

    def _parse_header(self, header):
        try:
            text = header.decode("utf-8-sig")
        except UnicodeDecodeError:
            raise DataError(f"{self.path}: not a UTF-8 CSV file") from None
        if not text.strip():
            raise DataError(f"{self.path}: empty file, expected a CSV header line")
        try:
            return [name.strip() for name in next(csv.reader(io.StringIO(text)))]
        except csv.Error as error:
            raise DataError(f"{self.path}: the header line cannot be read ({error}; a column name may hold at "
                            f"most {csv.field_size_limit():,} characters)") from None

    def _chunks(self, names, batch_rows, request, first_row_of_chunk):
        import pyarrow as pa
        import pyarrow.csv as pacsv

        if self._stream is not None:
            if self._consumed:
                raise DataError("standard input can be read only once")
            self._consumed = True
        block = _CSV_BLOCK_BYTES
        # The header was parsed already (names stripped of spaces); pyarrow
        # skips it in a file and finds it consumed on standard input.
        read_options = pacsv.ReadOptions(block_size=block, column_names=self.columns,
                                         skip_rows=0 if self._stream is not None else 1)
        convert_options = pacsv.ConvertOptions(
            include_columns=list(dict.fromkeys(names)),
            column_types={name: pa.string() if name in request.text else pa.float64() for name in names},
            strings_can_be_null=True,  # an empty field or "NA" in a text column is missing, as in a number
        )
        self._marks = []
        rows = 0
        with open(self.path, "rb") if self._stream is None else _NoClose(self._stream) as raw:
            source = pa.input_stream(self.path, compression="detect") if self._compressed else raw
            try:
                reader = pacsv.open_csv(source, read_options=read_options, convert_options=convert_options)
                for count, record_batch in enumerate(reader, 1):
                    rows += record_batch.num_rows
                    if self._bytes_total:
                        end = min(count * block, self._bytes_total, _tell(raw, self._bytes_total))
                        self._marks.append((rows, end))
                    if record_batch.num_rows:
                        yield self._convert(record_batch, names, request, first_row_of_chunk())
            except pa.ArrowInvalid as error:
                raise DataError(self._explain(error, rows)) from None
            except (OSError, pa.ArrowException) as error:
                raise DataError(f"{self.path}: cannot read ({_first_line(error)})") from None

    def _explain(self, error, rows_before):
        """The message of a value pyarrow could not convert; `rows_before` data rows were read without it."""
        message = _first_line(error)
        # pyarrow names the row too when its reader runs on one thread.
        match = re.search(r"CSV column #(\d+): (?:Row #\d+: )?CSV conversion error to \w+: invalid value '(.*)'",
                          message)
        if match:
            index = int(match.group(1))
            name = self.columns[index] if index < len(self.columns) else f"#{index}"
            value = match.group(2)
            row = self._row_of(name, value, rows_before)
            where = f"data row {row}" if row else f"a data row after row {rows_before}"
            return f"{self.path}: column {name!r} has a non-numeric value {value!r} in {where}; {_TEXT_HINT}"
        return f"{self.path}: {message}"

    def _row_of(self, name, value, rows_before):
        """The data row (from 1) of the first `value` in column `name` after `rows_before` rows; None for
        standard input, which cannot be read again, or when the file does not show it."""
        import pyarrow as pa
        import pyarrow.compute as pc
        import pyarrow.csv as pacsv

        if self._stream is not None:
            return None
        read_options = pacsv.ReadOptions(block_size=_CSV_BLOCK_BYTES, column_names=self.columns, skip_rows=1)
        convert_options = pacsv.ConvertOptions(include_columns=[name], column_types={name: pa.string()})
        rows = 0
        try:
            with pa.input_stream(self.path, compression="detect") as source:
                for record_batch in pacsv.open_csv(source, read_options=read_options,
                                                   convert_options=convert_options):
                    column = record_batch.column(0)
                    if rows + record_batch.num_rows > rows_before:
                        found = pc.index(column, value).as_py()
                        if found >= 0 and rows + found >= rows_before:
                            return rows + found + 1
                    rows += record_batch.num_rows
        except (OSError, pa.ArrowException):
            return None
        return None

    def fraction(self, rows):
        if not self._bytes_total or not self._marks:
            return None
        marks = self._marks
        at = bisect.bisect_left(marks, (rows, -1))
        if at == len(marks):
            return marks[-1][1] / self._bytes_total
        rows_before, bytes_before = marks[at - 1] if at else (0, 0)
        rows_end, bytes_end = marks[at]
        inside = (rows - rows_before) / (rows_end - rows_before) if rows_end > rows_before else 1.0
        return min((bytes_before + inside * (bytes_end - bytes_before)) / self._bytes_total, 1.0)


class _NoClose:
    """Lends a stream to a `with` block without closing it."""

    def __init__(self, stream):
        self.stream = stream

    def __enter__(self):
        return self.stream

    def __exit__(self, *exc):
        return False


def _tell(raw, default):
    try:
        return raw.tell()
    except (OSError, ValueError, AttributeError):
        return default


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
        self._check_header()
        self.total_rows = self._file.metadata.num_rows

    def _chunks(self, names, batch_rows, request, first_row_of_chunk):
        import pyarrow as pa

        try:
            for record_batch in self._file.iter_batches(batch_size=batch_rows, columns=list(dict.fromkeys(names))):
                if record_batch.num_rows:
                    yield self._convert(record_batch, names, request, first_row_of_chunk())
        except (OSError, pa.ArrowException) as error:
            raise DataError(f"{self.path}: cannot read ({_first_line(error)})") from None

    def fraction(self, rows):
        return min(rows / self.total_rows, 1.0) if self.total_rows else None


def _first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
