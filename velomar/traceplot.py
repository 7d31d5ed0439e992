"""Pictures of traces (`velomar.trace`): coefficient paths with intervals, and the drift tests.

`plot_paths` draws one panel per term, each coefficient against rows seen
with its Wald interval as a band, batches flagged by the drift test marked
in red, and optional reference points (for instance fits of each month's
rows alone); a last panel shows each batch's drift p-value on a log scale
with the level at which batches are flagged.  Several traces (for instance
streams with different forgetting) share the panels.
"""

from __future__ import annotations

import math
from statistics import NormalDist
from typing import Mapping, Optional, Sequence

import numpy as np

from .atomic import atomic_write
from .trace import coefficient_path, term_names

__all__ = ["plot_paths"]

_COLORS = ("tab:blue", "tab:green", "tab:purple", "tab:brown")


def _flagged(columns):
    """Rows whose drift p-value is below the stream's level."""
    pvalues = columns["drift_pvalue"]
    alpha = columns.get("drift_alpha")
    if alpha is None:
        return np.zeros(pvalues.shape, dtype=bool)
    with np.errstate(invalid="ignore"):
        return pvalues < alpha


def plot_paths(traces: Sequence[tuple], path, *, terms: Optional[Sequence[str]] = None,
               reference: Optional[Mapping[str, tuple]] = None, reference_label: str = "reference fits",
               level: float = 0.95, title: Optional[str] = None, columns: int = 4) -> None:
    """Write a PNG of coefficient paths and drift p-values to `path`, atomically.

    Parameters
    ----------
    traces : sequence of (label, trace)
        Traces as `velomar.trace.read_trace` returns them; the first one's
        terms are drawn.
    path : str or os.PathLike
        The PNG file.
    terms : sequence of str, default=None
        The terms to draw (default: every term of the first trace).
    reference : mapping of term to (rows seen, values), default=None
        Points drawn over the paths, for instance fits of separate parts of
        the stream at the rows seen where each part ends.
    level : float, default=0.95
        Coverage of the intervals.
    title : str, default=None
        The figure's title.
    columns : int, default=4
        Panels per row.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    if not traces:
        raise ValueError("no trace to draw")
    names = term_names(traces[0][1], terms)
    z = NormalDist().inv_cdf(0.5 + level / 2)
    width = max(1, min(columns, len(names)))
    height = math.ceil(len(names) / width)
    figure = Figure(figsize=(3.6 * width, 2.6 * height + 2.8), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(height + 1, width, height_ratios=[1.0] * height + [1.1])
    for at, term in enumerate(names):
        axes = figure.add_subplot(grid[at // width, at % width])
        for (label, trace), color in zip(traces, _COLORS):
            if term not in trace["terms"]:
                continue
            x = trace["columns"]["rows_seen"]
            coefficients, errors = coefficient_path(trace, term)
            axes.plot(x, coefficients, color=color, linewidth=1.2, label=label)
            if np.any(np.isfinite(errors)):
                axes.fill_between(x, coefficients - z * errors, coefficients + z * errors, color=color,
                                  alpha=0.25, linewidth=0)
            flagged = _flagged(trace["columns"])
            if flagged.any():
                axes.plot(x[flagged], coefficients[flagged], linestyle="none", marker="x", markersize=4,
                          color="tab:red")
        if reference and term in reference:
            rows, values = reference[term]
            axes.plot(rows, values, linestyle="none", marker="D", markersize=4, markerfacecolor="none",
                      color="black", label=reference_label)
        axes.set_title(term, fontsize=9)
        axes.tick_params(labelsize=7)
        axes.grid(True, alpha=0.3)
        if at == 0:
            axes.legend(fontsize=7, loc="best")
    tests = figure.add_subplot(grid[height, :])
    alphas = set()
    for (label, trace), color in zip(traces, _COLORS):
        columns_ = trace["columns"]
        pvalues = columns_["drift_pvalue"]
        shown = np.isfinite(pvalues)
        if not shown.any():
            continue
        x = columns_["rows_seen"]
        flagged = _flagged(columns_)
        tests.plot(x[shown & ~flagged], np.maximum(pvalues[shown & ~flagged], 1e-300), linestyle="none",
                   marker="o", markersize=3, color=color,
                   label=f"{label}: batch p-value" if np.any(shown & ~flagged) else None)
        tests.plot(x[flagged], np.maximum(pvalues[flagged], 1e-300), linestyle="none", marker="x", markersize=4,
                   color="tab:red", label=f"{label}: flagged" if flagged.any() else None)
        alpha = columns_.get("drift_alpha")
        if alpha is not None and np.any(np.isfinite(alpha)):
            alphas.add(float(np.nanmax(alpha)))
    for alpha in sorted(alphas):
        tests.axhline(alpha, color="tab:red", linestyle="--", linewidth=1.0, label=f"level {alpha:g}")
    if tests.lines:
        tests.set_yscale("log")
        tests.set_ylim(top=1.5)
        tests.legend(fontsize=7, loc="lower left")
    else:
        tests.text(0.5, 0.5, "no drift tests in this trace", transform=tests.transAxes, ha="center",
                   va="center", color="gray")
    tests.set_xlabel("rows seen")
    tests.set_ylabel("drift test p-value")
    tests.grid(True, which="both", alpha=0.3)
    figure.suptitle(title or f"Coefficient paths with {level:.0%} intervals; x: batches flagged by the drift test",
                    fontsize=11)
    with atomic_write(path, "wb") as handle:
        figure.savefig(handle, format="png")
