"""A uniform sample of the rows of a table read batch by batch, in one pass and bounded memory.

Every usable row gets a random key; the sample is the rows with the
`size` smallest keys seen so far, which after the last batch is a uniform
sample without replacement of all usable rows (all of them when there are
fewer).  The seed is fixed, so the same file gives the same sample.  Memory
is that of `size` rows plus one batch; the work per batch is linear in its
rows.

Interface
---------
RowSample(size, seed=0)
.add(first_row, batch, usable)     a batch: {column: array} starting at data row `first_row`, a mask of usable rows
.rows() -> {column: array}         the sampled rows, in the order of the table
.taken, .seen                      rows in the sample, usable rows offered
"""

from __future__ import annotations

from typing import Mapping, Optional

import numpy as np

__all__ = ["RowSample"]


class RowSample:
    """Keeps a uniform sample of at most `size` of the usable rows offered batch by batch."""

    def __init__(self, size: int, seed: int = 0) -> None:
        if int(size) < 1:
            raise ValueError(f"a sample needs a positive size, got {size!r}")
        self.size = int(size)
        self.seen = 0
        self._rng = np.random.default_rng(seed)
        self._keys = np.zeros(0)
        self._positions = np.zeros(0, dtype=np.int64)
        self._columns: Optional[dict] = None

    @property
    def taken(self) -> int:
        return len(self._keys)

    def add(self, first_row: int, batch: Mapping[str, np.ndarray], usable: Optional[np.ndarray] = None) -> None:
        """Offer the rows of `batch` (data rows first_row, first_row + 1, ...) where `usable` is True (default all)."""
        rows = len(next(iter(batch.values())))
        # One key per row of the batch, usable or not: the sample does not depend on how rows are masked later.
        keys = self._rng.random(rows)
        chosen = np.arange(rows) if usable is None else np.flatnonzero(usable)
        self.seen += len(chosen)
        if not len(chosen):
            return
        keys = np.concatenate([self._keys, keys[chosen]])
        positions = np.concatenate([self._positions, first_row + chosen])
        if self._columns is None:
            columns = {name: np.asarray(values)[chosen] for name, values in batch.items()}
        else:
            columns = {name: np.concatenate([self._columns[name], np.asarray(batch[name])[chosen]])
                       for name in self._columns}
        if len(keys) > self.size:
            keep = np.argpartition(keys, self.size - 1)[:self.size]
            keys, positions = keys[keep], positions[keep]
            columns = {name: values[keep] for name, values in columns.items()}
        self._keys, self._positions, self._columns = keys, positions, columns

    def rows(self) -> dict:
        """The sampled rows as {column: array}, in the order of the table; empty arrays when none."""
        if self._columns is None:
            return {}
        order = np.argsort(self._positions, kind="stable")
        return {name: values[order] for name, values in self._columns.items()}
