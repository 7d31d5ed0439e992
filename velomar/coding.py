"""Categorical columns as indicator columns in treatment coding.

A `CategoricalCoding` maps a model's input columns, numeric ones as they are
and categorical ones as text, to the numeric design columns the estimator
fits.  A categorical column with levels (a, b, c) becomes the columns
``col[b]`` and ``col[c]``: 1 where the row holds that level, 0 elsewhere.  The
first level, the reference, has no column of its own; the intercept absorbs
it, and each indicator's coefficient is that level's difference from the
reference.  A model without an intercept codes its first categorical column
with one column per level instead (``col[a]`` too), which spans the same
model as the intercept and the reference dropped; the other columns keep the
reference dropped.

Levels are declared, or taken from the rows of a first batch: its distinct
values in sorted order (numerically when every value is a number, so "2"
comes before "10").  A level outside the coding either raises
`UnknownLevelError` or, with ``unknown="reference"``, is coded as the
reference level and counted.  A missing value (None) in a categorical column
makes every indicator of that column NaN for the row, so the row counts as
incomplete like a row with a missing number.
"""

from __future__ import annotations

import math
from collections import Counter
from typing import Iterable, Mapping, Optional, Sequence

import numpy as np

from .choices import UNKNOWN_POLICIES

__all__ = ["CategoricalCoding", "CodingError", "UnknownLevelError", "UNKNOWN_POLICIES", "design_name",
           "sorted_levels"]


class CodingError(ValueError):
    """Levels or columns that do not make a coding."""


class UnknownLevelError(ValueError):
    """A categorical value outside the coding's levels, at `row` (0-based within the batch given)."""

    def __init__(self, column: str, level: str, row: int):
        super().__init__(f"column {column!r} has level {level!r}, which is not among its levels")
        self.column = column
        self.level = level
        self.row = row


def design_name(column: str, level: str) -> str:
    """The name of the indicator column of `level` of `column`: ``column[level]``."""
    return f"{column}[{level}]"


def _as_number(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def sorted_levels(values: Iterable[str]) -> list:
    """Distinct levels in the order a coding fixes them: numerically when all are numbers, else as text."""
    distinct = set(values)
    numbers = {level: _as_number(level) for level in distinct}
    if distinct and all(number is not None for number in numbers.values()):
        return sorted(distinct, key=lambda level: (numbers[level], level))
    return sorted(distinct)


class CategoricalCoding:
    """The map from a model's input columns to its design columns.

    Parameters
    ----------
    features : sequence of str
        The input columns, in the model's order.
    levels : mapping of str to sequence of str
        The levels of each categorical column (a subset of `features`); the
        first is the reference level.
    full : sequence of str, default=()
        Categorical columns coded with one column per level, none dropped
        (the first one of a model without an intercept).

    Raises
    ------
    CodingError
        A categorical column that is not a feature, a level named twice, or
        too few levels to leave a column (two with the reference dropped).
    """

    def __init__(self, features: Sequence[str], levels: Mapping[str, Sequence[str]], *,
                 full: Sequence[str] = ()):
        self.features = [str(name) for name in features]
        unknown = [name for name in levels if name not in self.features]
        if unknown:
            raise CodingError(f"categorical column {unknown[0]!r} is not a feature")
        self.full = frozenset(str(name) for name in full)
        if not self.full <= set(levels):
            raise CodingError("a column coded with every level must be categorical")
        self._levels = {}
        for column in self.features:
            if column not in levels:
                continue
            column_levels = [str(level) for level in levels[column]]
            held = next((level for level in column_levels if "\0" in level), None)
            if held is not None:
                raise CodingError(f"column {column!r} has level {held!r}, which holds a NUL character a "
                                  "checkpoint cannot store; clean the column")
            repeated = [level for level, count in Counter(column_levels).items() if count > 1]
            if repeated:
                raise CodingError(f"column {column!r} names level {repeated[0]!r} twice")
            least = 1 if column in self.full else 2
            if len(column_levels) < least:
                raise CodingError(f"column {column!r} has {len(column_levels)} level"
                                  f"{'' if len(column_levels) == 1 else 's'}"
                                  f"{' (' + repr(column_levels[0]) + ')' if column_levels else ''}; "
                                  "a categorical column needs at least two")
            self._levels[column] = tuple(column_levels)
        self._index = {column: {level: at for at, level in enumerate(column_levels)}
                       for column, column_levels in self._levels.items()}
        self.names = []
        for column in self.features:
            if column in self._levels:
                coded = self._coded_levels(column)
                self.names.extend(design_name(column, level) for level in coded)
            else:
                self.names.append(column)
        repeated = [name for name, count in Counter(self.names).items() if count > 1]
        if repeated:
            raise CodingError(f"two design columns would be named {repeated[0]!r}; rename the column")

    # -- construction --------------------------------------------------------------------

    @classmethod
    def from_batch(cls, features: Sequence[str], categorical: Sequence[str], declared: Mapping[str, Sequence[str]],
                   batch: Mapping[str, np.ndarray], rows: Optional[np.ndarray] = None, *,
                   intercept: bool = True) -> "CategoricalCoding":
        """A coding whose undeclared levels are the distinct values of `batch` (in `rows`, a boolean mask)."""
        levels = {}
        for column in categorical:
            if column in declared:
                levels[column] = list(declared[column])
            else:
                values = batch[column] if rows is None else batch[column][rows]
                levels[column] = sorted_levels(value for value in values if value is not None)
        ordered = [name for name in features if name in levels]
        full = ordered[:1] if not intercept else []
        return cls(features, levels, full=full)

    def to_plain(self) -> dict:
        """The coding as plain values: {"features", "levels" (column: list), "full" (list)}."""
        return {"features": list(self.features),
                "levels": {column: list(levels) for column, levels in self._levels.items()},
                "full": [column for column in self._levels if column in self.full]}

    @classmethod
    def from_plain(cls, plain: Mapping) -> "CategoricalCoding":
        return cls(plain["features"], plain["levels"], full=plain.get("full", ()))

    # -- what it codes -----------------------------------------------------------------------

    @property
    def categorical(self) -> list:
        """The categorical columns, in the model's order."""
        return list(self._levels)

    def levels(self, column: str) -> tuple:
        return self._levels[column]

    def reference(self, column: str) -> Optional[str]:
        """The level without a column of its own, or None for a column coded with every level."""
        return None if column in self.full else self._levels[column][0]

    def _coded_levels(self, column):
        levels = self._levels[column]
        return levels if column in self.full else levels[1:]

    def __eq__(self, other):
        return isinstance(other, CategoricalCoding) and self.to_plain() == other.to_plain()

    def __repr__(self):
        parts = ", ".join(f"{column}: {', '.join(levels)}" for column, levels in self._levels.items())
        return f"CategoricalCoding({parts})"

    # -- coding rows -----------------------------------------------------------------------------

    def encode(self, batch: Mapping[str, np.ndarray], *, unknown: str = "error",
               rows: Optional[np.ndarray] = None) -> tuple:
        """The design columns of `batch` and the count of unknown levels coded as the reference.

        `batch` maps each input column to its values: float arrays for
        numeric columns, arrays of str (None where missing) for categorical
        ones.  Only the rows in `rows` (a boolean mask; default all) are
        coded; the indicators of the others are NaN.

        Returns
        -------
        columns : dict
            Design column name to float64 array, in the coding's order.
        unknowns : collections.Counter
            (column, level) to the number of rows coded as the reference.

        Raises
        ------
        UnknownLevelError
            A coded row holds a level outside the coding and `unknown` is
            "error".
        """
        if unknown not in UNKNOWN_POLICIES:
            raise ValueError(f"unknown must be one of {', '.join(UNKNOWN_POLICIES)}, got {unknown!r}")
        columns = {}
        unknowns = Counter()
        for column in self.features:
            values = batch[column]
            if column not in self._levels:
                columns[column] = np.asarray(values, dtype=np.float64)
                continue
            codes = self._codes(column, values, rows, unknown, unknowns)
            for at, level in enumerate(self._levels[column]):
                if column not in self.full and at == 0:
                    continue
                indicator = (codes == at).astype(np.float64)
                indicator[codes < 0] = np.nan
                columns[design_name(column, level)] = indicator
        return columns, unknowns

    def _codes(self, column, values, rows, unknown, unknowns):
        """Each row's level index; -1 where the row is missing or not coded."""
        index = self._index[column]
        values = np.asarray(values, dtype=object)
        codes = np.fromiter((index.get(value, -2) if value is not None else -1 for value in values),
                            dtype=np.int64, count=len(values))
        if rows is not None:
            codes[~np.asarray(rows, dtype=bool)] = -1
        outside = np.flatnonzero(codes == -2)
        if outside.size:
            if unknown == "error":
                at = int(outside[0])
                raise UnknownLevelError(column, str(values[at]), at)
            unknowns.update((column, str(level)) for level in values[outside])
            codes[outside] = 0  # the reference (the first level's own column when none is dropped)
        return codes
