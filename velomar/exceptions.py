"""Warnings and errors of velomar's streams and estimator.

Every warning velomar issues points at the first line outside the velomar
package (the caller's), whatever depth inside the package it comes from.
"""

from __future__ import annotations

import os
import warnings

from sklearn.exceptions import ConvergenceWarning as _SklearnConvergenceWarning
from sklearn.exceptions import NotFittedError

__all__ = [
    "BackendFallbackWarning",
    "ConvergenceWarning",
    "DriftWarning",
    "ExactFitWarning",
    "NotFittedError",
    "SmallBatchWarning",
    "convergence_message",
    "warn",
]

_PACKAGE = os.path.dirname(os.path.abspath(__file__))


class ConvergenceWarning(_SklearnConvergenceWarning):
    """A batch's iterations stopped before meeting the tolerance."""


class SmallBatchWarning(UserWarning):
    """L1 batches too small for a coefficient set to zero to come back."""


class ExactFitWarning(UserWarning):
    """The first rows lie exactly on a hyperplane and show no residual scale.

    The residual scale is then set to the spread of the target; give
    ``scale=`` a positive number when later rows are noisy.
    """


class DriftWarning(UserWarning):
    """A batch rejects homogeneity with the model fitted before it (at the drift_alpha level).

    Issued once per stream, naming the first such batch; see
    `RenewableHuberRegressor.homogeneity` and `velomar.drift`.
    """


class BackendFallbackWarning(UserWarning):
    """A restored model continues on another backend than it was fitted on."""


def warn(warning: Warning) -> None:
    """Issue `warning` at the caller's line: the first frame outside the velomar package."""
    warnings.warn(warning, skip_file_prefixes=(_PACKAGE,))


def convergence_message(records, max_iter, n_batches=None) -> str:
    """What a `ConvergenceWarning` says of the batches in `records` that did not converge."""
    if len(records) == 1 and n_batches is None:
        record = records[0]
        if record["iterations"] >= max_iter:
            why = f"reached max_iter={max_iter}"
        else:
            why = f"stopped after {record['iterations']} iterations when the line search found no decrease"
        return (f"batch {record['batch']} did not converge: {why}; "
                "consider raising max_iter or tol, or rescaling the features")
    listed = ", ".join(str(record["batch"]) for record in records[:10])
    more = ", ..." if len(records) > 10 else ""
    total = n_batches if n_batches is not None else len(records)
    return (f"{len(records)} of {total} batches did not converge (batches {listed}{more}); "
            "consider raising max_iter or tol, or rescaling the features")
