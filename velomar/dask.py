"""Fitting data sets that only a Dask cluster holds.

`fit` streams a Dask DataFrame, a Dask Array (X, y and optionally the
weights, chunked alike along the rows) or CSV/Parquet files read with Dask
into a `RenewableHuberRegressor`.  Partitions are read and turned into float64
arrays on the workers; every partition is absorbed in batches of at most
the estimator's `batch_size` rows, in partition order.  Two strategies:

"sequential"
    One engine, in the calling process, absorbs the partitions in order
    while the workers read and prepare the next ones (a bounded number
    ahead).  The result equals the single-stream fit of the same rows in the
    same batches (with the same units, see below), bit for bit on the same
    backend.  Use it when one device
    absorbs rows faster than the cluster can read them, for the L1 penalty
    (its states cannot be merged), and whenever the result must be
    reproducible across cluster sizes.  Periodic checkpoints and resuming
    after an interruption work as on one machine.

"parallel"
    The first partition (or the first few, until the residual scale can be
    estimated) is absorbed in the calling process; the residual scale and
    the standardization, fixed before it, are shared by every shard, so all
    shards solve the same problem.  Each of `n_shards` engines (by default
    one per worker; on GPU workers one per GPU) absorbs its share of the
    remaining partitions (round robin, in order) next to the data, and the
    states are merged (`velomar.merge`).  Each worker sends back one p x p
    matrix and one p-vector whatever the number of rows.  The result differs
    from the sequential one by far less than a standard error (information
    weighting is asymptotically efficient) but not bit for bit.  Use it when
    the rows arrive faster than one engine absorbs them.

The residual scale of a new stream with ``scale="auto"`` comes from a uniform
sample of all rows, drawn on the workers in a first pass (`scale_sample`),
as ``fit(X, y)`` draws it from all rows; ``scale_from="first"`` keeps the
first rows instead and saves that pass.

Worker loss: every task is a pure function of its inputs, so Dask recomputes
whatever a lost worker held (a shard's chain of partitions is replayed from
its lineage); when Dask gives up (`distributed.scheduler.allowed-failures`)
the fit raises `DaskFitError` and the estimator is left as it was.  Before a
result is accepted, every partition is checked to have been absorbed exactly
once, and the rows absorbed are counted against the merged state, so a
partial model is never returned.  `fit` is all or nothing: the estimator
changes only when the whole fit succeeded.

Dask is an optional dependency: ``pip install velomar[dask]``.
"""

from __future__ import annotations

import collections
import copy
import glob
import os
import warnings
from typing import Any, Callable, Optional, Sequence

import numpy as np

from .estimator import ConvergenceWarning, RenewableHuberRegressor
from .exceptions import convergence_message
from .merge import merge, shard_like

__all__ = ["fit", "read_files", "scale_sample", "DaskFitError", "STRATEGIES"]

STRATEGIES = ("sequential", "parallel")

# Partitions read ahead of the engine, per worker ("sequential") or per shard ("parallel").
_READ_AHEAD = 2


class DaskFitError(RuntimeError):
    """The cluster could not complete the fit; the estimator was left unchanged."""


def require_dask():
    try:
        import dask  # noqa: F401
        import dask.array  # noqa: F401
        import dask.dataframe  # noqa: F401
        import distributed  # noqa: F401
    except ImportError as error:
        raise ImportError(
            f"velomar.dask needs Dask with its distributed scheduler ({error}); install them with "
            "pip install 'velomar[dask]'") from None


# ---------------------------------------------------------------------------
# Inputs: one delayed (X, y, w) per partition


def read_files(paths, *, columns: Optional[Sequence[str]] = None, file_format: Optional[str] = None,
               blocksize: Any = "default"):
    """A Dask DataFrame of CSV or Parquet files: a glob, a path, or a list of either.

    Column names are stripped of surrounding spaces (as the single-machine
    reader does).  The format comes from `file_format` or the first file's
    suffix (".parquet", ".pq", ".parq" are Parquet, anything else CSV).
    Files are read in sorted order of their names.

    Raises
    ------
    FileNotFoundError
        A pattern matches no file.
    """
    require_dask()
    import dask.dataframe as dd

    files = expand_paths(paths)
    if file_format is None:
        file_format = "parquet" if files[0].lower().endswith((".parquet", ".pq", ".parq")) else "csv"
    if file_format == "parquet":
        frame = dd.read_parquet(files, columns=None if columns is None else list(columns))
    elif file_format == "csv":
        options = {} if blocksize == "default" else {"blocksize": blocksize}
        frame = dd.read_csv(files, skipinitialspace=True, **options)
        frame = frame.rename(columns={name: str(name).strip() for name in frame.columns})
        if columns is not None:
            frame = frame[list(columns)]
    else:
        raise ValueError(f"unknown data format {file_format!r}; use 'csv' or 'parquet'")
    return frame


def expand_paths(paths) -> list:
    """The files named by a glob, a path, or a list of either, each pattern's matches sorted."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files = []
    for path in paths:
        path = os.fspath(path)
        if glob.has_magic(path):
            matches = sorted(glob.glob(path))
            if not matches:
                raise FileNotFoundError(f"{path}: no file matches")
            files += matches
        else:
            files.append(path)
    if not files:
        raise FileNotFoundError("no data files given")
    return files


def _prepare_frame(part, features, target, weight, keep_missing=False):
    """One partition of a data frame as float64 arrays (runs on a worker).

    Missing values are refused, or kept as NaN with `keep_missing` (for an
    estimator with missing="drop", which drops their rows).
    """
    def column(name):
        values = part[name]
        if not (np.issubdtype(values.dtype, np.number) or np.issubdtype(values.dtype, np.bool_)):
            raise ValueError(f"column {name!r} is not numeric (dtype {values.dtype})")
        out = values.to_numpy(dtype=np.float64, na_value=np.nan)
        if not keep_missing and np.isnan(out).any():
            raise ValueError(f"column {name!r} has a missing or non-numeric value")
        return out

    X = np.column_stack([column(name) for name in features]) if len(part) else np.empty((0, len(features)))
    return X, column(target), None if weight is None else column(weight)


def _prepare_arrays(X, y, w):
    """One row block of Dask Arrays as float64 arrays (runs on a worker)."""
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64).reshape(-1)
    return X, y, None if w is None else np.asarray(w, dtype=np.float64).reshape(-1)


def _partitions(data, y, sample_weight, target, features, weight, keep_missing=False):
    """(list of delayed (X, y, w), feature names or None) for the supported inputs."""
    require_dask()
    import dask
    import dask.array as da
    import dask.dataframe as dd

    if isinstance(data, (str, os.PathLike, list, tuple)):
        data = read_files(data)
    if isinstance(data, dd.DataFrame):
        if target is None:
            raise ValueError("a data frame needs target= (the name of the column to predict)")
        if y is not None or sample_weight is not None:
            raise ValueError("with a data frame, name the target and weight columns (target=, weight=)")
        columns = [str(name) for name in data.columns]
        if features is None:
            features = [name for name in columns if name not in (target, weight)]
        features = [str(name) for name in features]
        missing = [name for name in features + [target] + ([weight] if weight else []) if name not in columns]
        if missing:
            raise ValueError(f"no column{'s' if len(missing) > 1 else ''} {', '.join(map(repr, missing))} "
                             f"(columns: {', '.join(columns)})")
        if not features:
            raise ValueError(f"no feature columns besides the target {target!r}")
        if target in features or (weight is not None and weight in features + [target]):
            raise ValueError("the target and weight columns must not be features")
        needed = list(dict.fromkeys(features + [target] + ([weight] if weight else [])))
        prepare = dask.delayed(_prepare_frame, pure=True)
        return [prepare(part, features, target, weight, keep_missing)
                for part in data[needed].to_delayed()], features
    if isinstance(data, da.Array):
        if target is not None or weight is not None or features is not None:
            raise ValueError("target=, weight= and features= name columns of a data frame; pass y= (and "
                             "sample_weight=) as Dask Arrays with X")
        if y is None:
            raise ValueError("a Dask Array X needs y= as a Dask Array")
        if data.ndim != 2:
            raise ValueError(f"X must be a 2-D Dask Array, got {data.ndim} dimensions")
        if any(np.isnan(size) for size in data.chunks[0]):
            raise ValueError("X has unknown chunk sizes; call X.compute_chunk_sizes() first")
        X = data.rechunk({1: -1})
        arrays = [da.asarray(y)] + ([] if sample_weight is None else [da.asarray(sample_weight)])
        for name, array in zip(("y", "sample_weight"), arrays):
            if array.ndim != 1 or array.shape[0] != X.shape[0]:
                raise ValueError(f"{name} must be a 1-D Dask Array with one value per row of X "
                                 f"({X.shape[0]} rows), got shape {array.shape}")
        arrays = [array.rechunk((X.chunks[0],)) for array in arrays]
        blocks = X.to_delayed()[:, 0]
        ys = arrays[0].to_delayed()
        ws = arrays[1].to_delayed() if len(arrays) > 1 else [None] * len(blocks)
        prepare = dask.delayed(_prepare_arrays, pure=True)
        return [prepare(Xb, yb, wb) for Xb, yb, wb in zip(blocks, ys, ws)], None
    raise TypeError(f"cannot fit a {type(data).__name__} with Dask: give a Dask DataFrame, a Dask Array with y=, "
                    "or CSV/Parquet file paths (a glob or a list)")


# ---------------------------------------------------------------------------
# The fit


def fit(estimator: RenewableHuberRegressor, data, y=None, *, sample_weight=None, target: Optional[str] = None,
        features: Optional[Sequence[str]] = None, weight: Optional[str] = None, strategy: str = "sequential",
        client=None, n_shards: Optional[int] = None, skip_rows: int = 0, scale_from: str = "sample",
        progress: Optional[Callable[[int], None]] = None,
        on_batch: Optional[Callable[[RenewableHuberRegressor], None]] = None) -> RenewableHuberRegressor:
    """Absorb a Dask collection (or files read with Dask) into `estimator`'s stream.

    An estimator that is already fitted continues its stream; an unfitted
    one starts a new one.  See the module documentation for the strategies.

    Parameters
    ----------
    estimator : RenewableHuberRegressor
        Its parameters (`batch_size` above all) decide the fit.
    data : dask.dataframe.DataFrame, dask.array.Array, str or list of str
        A data frame (give `target`), a 2-D array X (give `y`), or CSV or
        Parquet files: a glob, a path, or a list of them.
    y, sample_weight : dask.array.Array, default=None
        Target and weights for an array X.
    target, features, weight : str, list of str, str
        Column names for a data frame or files; the features default to
        every other column.  Missing values (empty fields, NA, Parquet
        nulls) stop the fit, unless the estimator has missing="drop": then
        their rows are dropped, as `partial_fit` drops them.
    strategy : {"sequential", "parallel"}, default="sequential"
    client : distributed.Client, default=None
        The cluster; None takes the current client.
    n_shards : int, default=None
        Engines of the parallel strategy; None: one per worker.
    skip_rows : int, default=0
        Rows at the start of the data not to absorb ("sequential" only): the
        rows a resumed checkpoint already holds.
    scale_from : {"sample", "first"}, default="sample"
        Where a new stream with ``scale="auto"`` takes its residual scale and
        standardization: "sample" draws a uniform sample of all usable rows
        (at most `velomar.units.scale_sample_rows`, as ``fit(X, y)`` does) in
        a first pass over the partitions on the workers, which costs one more
        read of the data; "first" takes the first rows (the warm-up), as a
        stream does.  A fitted estimator, a given scale or `skip_rows` keep
        the stream's own units.
    progress : callable, default=None
        Called with the number of rows each time rows are absorbed.
    on_batch : callable, default=None
        Called with the working estimator after each batch the calling
        process absorbs (all batches of "sequential", the first ones of
        "parallel"); for periodic checkpoints.

    Returns
    -------
    RenewableHuberRegressor
        `estimator`, fitted.

    Raises
    ------
    ValueError
        Invalid inputs or data (the message names the partition).
    DaskFitError
        The cluster lost work it could not recover, or a partition was not
        absorbed exactly once; the estimator is unchanged.
    ImportError
        Dask or distributed is not installed.
    """
    require_dask()
    if strategy not in STRATEGIES:
        raise ValueError(f"strategy must be 'sequential' or 'parallel', got {strategy!r}")
    estimator.check_params()
    if strategy == "parallel" and estimator.penalty == "l1":
        raise ValueError("strategy 'parallel' merges the shards' states, which penalty='l1' does not allow; "
                         "use strategy='sequential'")
    if strategy == "parallel" and skip_rows:
        raise ValueError("skip_rows applies to strategy 'sequential' only")
    if scale_from not in ("sample", "first"):
        raise ValueError(f"scale_from must be 'sample' or 'first', got {scale_from!r}")
    if client is None:
        from distributed import get_client

        try:
            client = get_client()
        except ValueError:
            raise ValueError("velomar.dask.fit needs a Dask cluster: create a distributed.Client "
                             "(or pass client=)") from None
    keep_missing = estimator.get_params().get("missing") == "drop"
    parts, names = _partitions(data, y, sample_weight, target, features, weight, keep_missing)
    if not parts:
        raise ValueError("the data has no partitions")

    work = copy.deepcopy(estimator)
    started = work.__sklearn_is_fitted__() or getattr(work, "n_samples_held_", 0)
    if scale_from == "sample" and isinstance(work.scale, str) and not started and not skip_rows:
        X, y_sample, w, words = scale_sample(client, parts, None if names is None else len(names))
        if y_sample.size:
            work.fix_units(_frame(X, names), y_sample, w, rows=words)
    before = len(getattr(work, "diagnostics_", []))
    run = _Run(client, parts, names, work, progress, on_batch, skip_rows)
    if strategy == "sequential":
        run.sequential(stop_when_fitted=False)
        run.finish_stream()
        result = run.work
    else:
        run.sequential(stop_when_fitted=True)
        if run.next_index < len(parts):
            result = run.parallel(n_shards)
        else:
            run.finish_stream()
            result = run.work
        _warn_convergence(result, before)

    return estimator.adopt(result)


def _partition_sample(prepared, size: int, index: int):
    """The usable rows of one partition with the `size` smallest random keys: (keys, X, y, w, usable rows)
    (runs on a worker; the keys come from a generator seeded with the partition's index)."""
    X, y, w = prepared
    usable = ~(np.isnan(y) | np.any(np.isnan(X), axis=1))
    if w is not None:
        usable &= w > 0  # False for NaN
    keys = np.random.default_rng([0, index]).random(y.shape[0])
    chosen = np.flatnonzero(usable)
    return _smallest((keys[chosen], X[chosen], y[chosen], None if w is None else w[chosen], chosen.size), size)


def _smallest(sample, size: int):
    keys, X, y, w, seen = sample
    if keys.size > size:
        keep = np.sort(np.argpartition(keys, size - 1)[:size])
        keys, X, y, w = keys[keep], X[keep], y[keep], None if w is None else w[keep]
    return keys, X, y, w, seen


def _merge_samples(a, b, size: int):
    """Two partitions' samples as one: the rows with the `size` smallest keys of both (runs on a worker)."""
    w = None if a[3] is None else np.concatenate([a[3], b[3]])
    return _smallest((np.concatenate([a[0], b[0]]), np.concatenate([a[1], b[1]]), np.concatenate([a[2], b[2]]),
                      w, a[4] + b[4]), size)


def scale_sample(client, parts, n_features: Optional[int] = None):
    """(X, y, w, words): a uniform sample of the usable rows (complete, positive weight) of all partitions.

    Every row gets a random key on its worker; each partition keeps its rows
    with the smallest keys and the partitions' samples are merged pairwise
    on the workers, so the calling process receives one sample of at most
    `velomar.units.scale_sample_rows` rows: the rows with the smallest keys
    of the whole data, a uniform sample without replacement.
    """
    import dask
    from distributed import wait

    from .units import scale_sample_rows

    if n_features is None:
        n_features = _result(client.compute(parts[0]), 0)[0].shape[1]
    size = scale_sample_rows(int(n_features) + 1)
    sample = dask.delayed(_partition_sample, pure=True)
    level = client.compute([sample(part, size, index) for index, part in enumerate(parts)])
    wait(level)
    for index, future in enumerate(level):  # a data error names its partition, a lost cluster fails the fit
        if future.status != "finished":
            _result(future, index)
    while len(level) > 1:
        level = [client.submit(_merge_samples, level[i], level[i + 1], size, pure=True) if i + 1 < len(level)
                 else level[i] for i in range(0, len(level), 2)]
    _, X, y, w, seen = _result(level[0], None)
    words = (f"all {seen:,} rows" if y.size == seen else f"a uniform sample of {y.size:,} of the {seen:,} rows")
    return X, y, w, words


def _warn_convergence(model, before):
    records = [record for record in model.diagnostics_[before:]
               if not record.get("skipped", False) and not record["converged"]]
    if records:
        warnings.warn(ConvergenceWarning(convergence_message(records, model.max_iter, model.n_batches_)),
                      stacklevel=3)


class _Run:
    """State of one fit: the partitions, the engine of the calling process, and the accounting."""

    def __init__(self, client, parts, names, work, progress, on_batch, skip_rows):
        self.client = client
        self.parts = parts
        self.names = names
        self.work = work
        self.progress = progress
        self.on_batch = on_batch
        self.to_skip = int(skip_rows)
        self.skip_rows = int(skip_rows)
        self.next_index = 0
        self.rows_before = self._seen()  # rows a continued stream holds already (absorbed or held)
        self.absorbed = []  # (partition, rows absorbed) by the calling process

    def _workers(self):
        return sorted(self.client.scheduler_info()["workers"])

    def sequential(self, *, stop_when_fitted):
        """Absorb partitions in order in this process (all, or until the stream has started)."""
        # Before a parallel fit only the partitions the stream needs to start are read: whatever is read
        # ahead belongs to the shards.
        ahead = 1 if stop_when_fitted else max(_READ_AHEAD * len(self._workers()), 2)
        futures = collections.OrderedDict()
        try:
            while self.next_index < len(self.parts):
                if stop_when_fitted and self.work.__sklearn_is_fitted__() and not self.work.scale_warming_up_:
                    break
                index = self.next_index
                wanted = min(index + ahead, len(self.parts))
                for later in range(index, wanted):
                    if later not in futures:
                        futures[later] = self.client.compute(self.parts[later])
                future = futures.pop(index)
                X, y, w = _result(future, index)
                del future
                self._absorb(index, X, y, w)
                self.next_index = index + 1
        finally:
            if futures:
                self.client.cancel(list(futures.values()))
        if self.to_skip:
            raise ValueError(f"the data has only {self.skip_rows - self.to_skip} rows, fewer than the "
                             f"{self.skip_rows} to skip")

    def _absorb(self, index, X, y, w):
        if self.to_skip:
            dropped = min(self.to_skip, X.shape[0])
            X, y, w = X[dropped:], y[dropped:], None if w is None else w[dropped:]
            self.to_skip -= dropped
        n = X.shape[0]
        step = int(self.work.batch_size)
        seen = self._seen()
        for start in range(0, n, step):
            stop = min(start + step, n)
            try:
                self.work.partial_fit(_frame(X[start:stop], self.names), y[start:stop],
                                      None if w is None else w[start:stop])
            except ValueError as error:
                raise ValueError(f"partition {index}, rows {start + 1}-{stop}: {error}") from None
            if self.progress is not None:
                self.progress(stop - start)
            if self.work.__sklearn_is_fitted__() and self.on_batch is not None:
                self.on_batch(self.work)
        self.absorbed.append((index, self._seen() - seen))

    def _seen(self):
        if self.work.__sklearn_is_fitted__():
            return int(self.work.n_samples_seen_)
        return int(getattr(self.work, "n_samples_held_", 0))

    def finish_stream(self):
        """A stream that never started: absorb the held rows (a given scale) or refuse."""
        work = self.work
        if work.__sklearn_is_fitted__():
            self._check_rows(work)
            return
        if not getattr(work, "n_samples_held_", 0):
            raise ValueError("the data has no rows" + (" after the skipped ones" if self.skip_rows else "")
                             + " with a positive weight")
        if isinstance(work.scale, str):
            raise ValueError(work.stream_.too_few_rows_message())
        work.stream_.finish(work.get_params(deep=False))
        self._check_rows(work)

    def _check_rows(self, model, logs=()):
        """Every partition absorbed exactly once, and the state holds exactly the rows absorbed."""
        entries = list(self.absorbed) + [entry for log in logs for entry in log]
        indices = sorted(entry[0] for entry in entries)
        if indices != list(range(len(self.parts))):
            counts = collections.Counter(indices)
            lost = [i for i in range(len(self.parts)) if counts[i] == 0]
            twice = [i for i, count in counts.items() if count > 1]
            raise DaskFitError(f"partitions were not absorbed exactly once (missing {lost[:10]}, repeated "
                               f"{twice[:10]}); the fit was abandoned and the estimator left unchanged")
        rows = sum(entry[1] for entry in entries)
        if int(model.n_samples_seen_) - self.rows_before != rows:
            raise DaskFitError(f"the fitted state holds {int(model.n_samples_seen_) - self.rows_before} new "
                               f"rows but the partitions brought {rows}; the fit was abandoned and the "
                               "estimator left unchanged")

    def parallel(self, n_shards):
        """Absorb the remaining partitions on `n_shards` engines next to the data, then merge them."""
        from distributed import as_completed

        client = self.client
        workers = self._workers()
        shards = int(n_shards) if n_shards is not None else max(len(workers), 1)
        if shards < 1:
            raise ValueError(f"n_shards must be positive, got {n_shards}")
        template = self.work
        remaining = list(range(self.next_index, len(self.parts)))
        queues = [collections.deque(remaining[k::shards]) for k in range(shards)]
        # Shard 0 continues the stream of this process; the others start empty in its units.
        last = [(template, ())] + [None] * (shards - 1)
        owner = {}
        pending = as_completed()

        def submit(k):
            index = queues[k].popleft()
            # A shard prefers its worker but may move when that worker is lost.  The partitions carry no
            # restriction: `compute` would make one on the reading tasks strict, and a worker restarted after
            # a loss has another address.
            where = {"workers": [workers[k % len(workers)]], "allow_other_workers": True} if workers else {}
            part = client.compute(self.parts[index])
            last[k] = client.submit(_shard_step, last[k], template if last[k] is None else None, index, part,
                                    self.names, pure=False, **where)
            rows = client.submit(_last_rows, last[k], pure=False)
            owner[rows] = k
            pending.add(rows)

        try:
            for k in range(shards):
                for _ in range(min(_READ_AHEAD, len(queues[k]))):
                    submit(k)
            for done in pending:
                k = owner.pop(done)
                rows = _result(done, None)
                if self.progress is not None:
                    self.progress(rows)
                if queues[k]:
                    submit(k)
            finals = [_result(state, None) if not isinstance(state, tuple) else state
                      for state in last if state is not None]
        except BaseException:
            client.cancel([state for state in last if state is not None and not isinstance(state, tuple)]
                          + list(owner))
            raise
        models = [model for model, _ in finals]
        merged = merge(models, backend=template.backend)
        self._check_rows(merged, [log for _, log in finals])
        return merged


def _result(future, index):
    """The future's value; a lost cluster becomes `DaskFitError`, a data error names its partition."""
    from distributed import CancelledError
    from distributed.scheduler import KilledWorker

    try:
        return future.result()
    except KilledWorker as error:
        raise DaskFitError(f"Dask gave up on a task after its workers died ({error}); the fit was abandoned "
                           "and the estimator left unchanged") from None
    except CancelledError as error:
        raise DaskFitError(f"a task of the fit was cancelled ({error}); the fit was abandoned and the "
                           "estimator left unchanged") from None
    except ValueError as error:
        if index is None:
            raise
        raise ValueError(f"partition {index}: {error}") from None


def _frame(X, names):
    if names is None:
        return X
    import pandas as pd

    return pd.DataFrame(X, columns=names, copy=False)


def _shard_step(state, template, index, prepared, names):
    """Absorb one partition into a shard; a pure function of its inputs (runs on a worker)."""
    if state is None:
        model, log = shard_like(template), ()
    else:
        model, log = copy.deepcopy(state[0]), state[1]
    X, y, w = prepared
    seen = int(model.n_samples_seen_)
    step = int(model.batch_size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # reported from the diagnostics after the merge
        for start in range(0, X.shape[0], step):
            stop = start + step
            try:
                model.partial_fit(_frame(X[start:stop], names), y[start:stop], None if w is None else w[start:stop])
            except ValueError as error:
                raise ValueError(f"partition {index}, rows {start + 1}-{min(stop, X.shape[0])}: {error}") from None
    # (partition, rows absorbed, rows read): they differ by the rows dropped for missing values.
    return model, tuple(log) + ((index, int(model.n_samples_seen_) - seen, int(X.shape[0])),)


def _last_rows(state):
    """The rows the shard's last partition held, for the progress count."""
    return state[1][-1][2]
