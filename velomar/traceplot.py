"""Pictures of traces (`velomar.trace`): coefficient paths with intervals, and the drift tests.

`plot_paths` draws panels of coefficients against the stream's time (the
trace's time column when it has one, else rows seen), each with its Wald
interval as a band; the levels of a categorical column (terms named like
``carrier[UA]``) share one panel, a line per level.  A term's path starts
at the first batch that gives it a standard error, so a level not yet seen
is not drawn as a flat zero.  Batches flagged by the drift test are shaded
on every panel; a last panel shows each batch's drift p-value on a log
scale down to a labelled floor (p-values below it, down to 0, are drawn on
it), with the level at which batches are flagged.  Every panel spans the
same x range.  Several traces (for instance streams with different
forgetting) share the panels.
"""

from __future__ import annotations

import difflib
import math
import re
from statistics import NormalDist
from typing import Mapping, Optional, Sequence

import numpy as np

from .atomic import atomic_write
from .trace import INTERCEPT, TraceError, coefficient_path

__all__ = ["plot_paths", "choose_panels", "MAX_PANELS", "PVALUE_FLOOR"]

_COLORS = ("tab:blue", "tab:green", "tab:purple", "tab:brown")
_FLAG_COLOR = "tab:red"
_LEVEL = re.compile(r"^(.+)\[(.+)\]$")

#: Panels drawn when the terms are not chosen.
MAX_PANELS = 12
#: Drift p-values below this are drawn at it (double precision gives 0 for the strongest rejections).
PVALUE_FLOOR = 1e-20


def _groups(terms):
    """{categorical column: [its level terms]} for the terms named like ``column[level]``."""
    groups = {}
    for term in terms:
        match = _LEVEL.match(term)
        if match:
            groups.setdefault(match.group(1), []).append(term)
    return groups


def choose_panels(terms: Sequence[str], wanted: Optional[Sequence[str]] = None,
                  max_panels: int = MAX_PANELS) -> tuple:
    """The panels to draw: ([(title, [terms])], [terms left out]).

    By default the intercept and the numeric terms come first, one panel
    each, then one panel per categorical column with all its levels, at most
    `max_panels` panels; the terms of the panels beyond are left out.
    `wanted` names terms (one panel each) or categorical columns (one panel
    with their levels), every one drawn.

    Raises
    ------
    TraceError
        A name in `wanted` that is neither a term nor a categorical column.
    """
    terms = list(terms)
    groups = _groups(terms)
    if wanted:
        panels = []
        for name in wanted:
            if name in terms:
                panels.append((name, [name]))
            elif name in groups:
                panels.append((name, groups[name]))
            else:
                close = difflib.get_close_matches(name, terms + list(groups), n=1, cutoff=0.6)
                hint = f"did you mean {close[0]!r}?" if close else \
                    f"terms: {', '.join(terms)}" + (f"; categorical columns: {', '.join(groups)}" if groups else "")
                raise TraceError(f"the trace has no term {name!r} ({hint})")
        return panels, []
    grouped = {term for levels in groups.values() for term in levels}
    single = [term for term in terms if term not in grouped]
    single.sort(key=lambda term: term != INTERCEPT)  # the intercept first, the others in the trace's order
    panels = [(term, [term]) for term in single] + [(column, levels) for column, levels in groups.items()]
    left_out = [term for _, members in panels[max_panels:] for term in members]
    return panels[:max_panels], left_out


def _flagged(columns):
    """Rows whose drift p-value is below the stream's level."""
    pvalues = columns["drift_pvalue"]
    alpha = columns.get("drift_alpha")
    if alpha is None:
        return np.zeros(pvalues.shape, dtype=bool)
    with np.errstate(invalid="ignore"):
        return pvalues < alpha


def _axis(trace, use_time):
    """(x of each row, (start, end) of each row's batch) in the units of the x axis."""
    columns = trace["columns"]
    if use_time:
        times = trace["times"]
        end = times["time_last"]
        start = times["time_first"]
        return end, start, end
    rows = columns["rows_seen"]
    start = np.concatenate([[0.0], rows[:-1]]) if len(rows) else rows
    return rows, start, rows


def _spans(start, end, flagged):
    """The flagged batches as (from, to) spans, neighbours merged."""
    spans = []
    for at in np.flatnonzero(flagged):
        if spans and spans[-1][2] == at - 1:
            spans[-1] = (spans[-1][0], end[at], at)
        else:
            spans.append((start[at], end[at], at))
    return [(low, high) for low, high, _ in spans]


def _first_defined(errors):
    """Index of the first row with a standard error (0 when the trace has none: an L1 stream)."""
    defined = np.flatnonzero(np.isfinite(errors))
    return int(defined[0]) if len(defined) else 0


def plot_paths(traces: Sequence[tuple], path, *, terms: Optional[Sequence[str]] = None,
               reference: Optional[Mapping[str, tuple]] = None, reference_label: str = "reference fits",
               level: float = 0.95, title: Optional[str] = None, columns: int = 4,
               max_panels: int = MAX_PANELS, dpi: int = 100) -> dict:
    """Write a PNG of coefficient paths and drift p-values to `path`, atomically.

    Parameters
    ----------
    traces : sequence of (label, trace)
        Traces as `velomar.trace.read_trace` returns them; the first one's
        terms are drawn.  When every trace has time columns, x is their time
        (the end of each batch), else rows seen.
    path : str or os.PathLike
        The PNG file.
    terms : sequence of str, default=None
        Terms or categorical columns to draw (see `choose_panels`; default:
        the intercept and numeric terms, then one panel per categorical
        column, at most `max_panels` panels).
    reference : mapping of term to (x, values), default=None
        Points drawn over the paths, in the x axis's units, for instance
        fits of separate parts of the stream at the rows seen where each
        part ends.
    level : float, default=0.95
        Coverage of the intervals.
    title : str, default=None
        The figure's title.
    columns : int, default=4
        Panels per row.
    max_panels : int, default=12
        Most panels drawn when `terms` is not given.
    dpi : int, default=100
        Resolution of the PNG.

    Returns
    -------
    dict
        "panels" (titles drawn), "left_out" (terms not drawn) and "x"
        ("time" or "rows seen").
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    if not traces:
        raise ValueError("no trace to draw")
    panels, left_out = choose_panels(traces[0][1]["terms"], terms, max_panels)
    use_time = all(trace.get("times") is not None for _, trace in traces)
    dates = use_time and np.issubdtype(traces[0][1]["times"]["time_last"].dtype, np.datetime64)
    z = NormalDist().inv_cdf(0.5 + level / 2)
    width = max(1, min(columns, len(panels)))
    height = math.ceil(len(panels) / width)
    figure = Figure(figsize=(3.6 * width, 2.5 * height + 2.6), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(height + 1, width, height_ratios=[1.0] * height + [1.2])
    axes_list = []
    tests = figure.add_subplot(grid[height, :])
    axes_list.append(tests)
    spans = []
    for label, trace in traces:
        x, start, end = _axis(trace, use_time)
        spans.append(_spans(start, end, _flagged(trace["columns"])))

    for at, (name, members) in enumerate(panels):
        axes = figure.add_subplot(grid[at // width, at % width])
        axes_list.append(axes)
        grouped = len(members) > 1 or name not in members
        for (label, trace), color, flagged_spans in zip(traces, _COLORS, spans):
            x, _, _ = _axis(trace, use_time)
            shown = [term for term in members if term in trace["terms"]]
            palette = _palette(len(shown)) if grouped and len(traces) == 1 else [color] * len(shown)
            for term, line_color in zip(shown, palette):
                coefficients, errors = coefficient_path(trace, term)
                first = _first_defined(errors)
                xs, values, se = x[first:], coefficients[first:], errors[first:]
                line_label = _LEVEL.match(term).group(2) if grouped else label
                axes.plot(xs, values, color=line_color, linewidth=1.0 if grouped else 1.2, label=line_label)
                if np.any(np.isfinite(se)) and (not grouped or len(shown) <= 4):
                    axes.fill_between(xs, values - z * se, values + z * se, color=line_color,
                                      alpha=0.12 if grouped else 0.25, linewidth=0)
        for low, high in spans[0]:
            axes.axvspan(low, high, color=_FLAG_COLOR, alpha=0.08, linewidth=0)
        if reference:
            for term in members:
                if term in reference:
                    rows, values = reference[term]
                    axes.plot(rows, values, linestyle="none", marker="D", markersize=4, markerfacecolor="none",
                              color="black", label=reference_label if term == members[0] else None)
        axes.set_title(f"{name} (levels against the reference)" if grouped else name, fontsize=9)
        axes.tick_params(labelsize=7)
        axes.grid(True, alpha=0.3)
        if grouped:
            axes.legend(fontsize=6, loc="best", ncol=max(1, math.ceil(len(members) / 6)), handlelength=1.0,
                        columnspacing=0.8, labelspacing=0.2)
        elif at == 0 and (len(traces) > 1 or reference):
            axes.legend(fontsize=7, loc="best")

    _draw_tests(tests, traces, use_time, spans[0])
    tests.set_xlabel("time (end of each batch)" if use_time else "rows seen")
    low, high = _x_range(traces, use_time)
    for axes in axes_list:
        if low is not None:
            axes.set_xlim(low, high)  # one x range for every panel
        if dates:
            import matplotlib.dates as mdates

            locator = mdates.AutoDateLocator(minticks=3, maxticks=12 if axes is tests else 5)
            axes.xaxis.set_major_locator(locator)
            axes.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
        elif not use_time:
            from matplotlib.ticker import MaxNLocator, StrMethodFormatter

            axes.xaxis.set_major_locator(MaxNLocator(nbins=10 if axes is tests else 4))
            axes.xaxis.set_major_formatter(StrMethodFormatter("{x:,.0f}"))
    heading = title or f"Coefficient paths with {level:.0%} intervals; shaded: batches the drift test flags"
    if left_out:
        heading += "\n" + _left_out_note(left_out)
    figure.suptitle(heading, fontsize=11)
    with atomic_write(path, "wb") as handle:
        figure.savefig(handle, format="png")
    return {"panels": [name for name, _ in panels], "left_out": left_out,
            "x": "time" if use_time else "rows seen"}


def _left_out_note(left_out):
    """One line naming the terms not drawn, a categorical column's levels counted together."""
    groups = _groups(left_out)
    grouped = {term for levels in groups.values() for term in levels}
    parts = [term for term in left_out if term not in grouped]
    parts += [f"{column} ({len(levels)} levels)" for column, levels in groups.items()]
    shown = ", ".join(parts[:6]) + (f" and {len(parts) - 6} more" if len(parts) > 6 else "")
    return f"not drawn: {shown} (velomar plot --terms chooses the panels)"


def _palette(count):
    from matplotlib import colormaps

    colors = colormaps["tab20"].colors if count > 10 else colormaps["tab10"].colors
    return [colors[index % len(colors)] for index in range(count)]


def _x_range(traces, use_time):
    """(low, high) over every trace: from the start of the first batch to the end of the last."""
    lows, highs = [], []
    for _, trace in traces:
        _, start, end = _axis(trace, use_time)
        if len(end):
            lows.append(start[0])
            highs.append(end[-1])
    if not lows:
        return None, None
    return min(lows), max(highs)


def _draw_tests(tests, traces, use_time, flagged_spans):
    """The drift p-values on a log scale down to `PVALUE_FLOOR`, the level, the flagged spans."""
    alphas = set()
    for (label, trace), color in zip(traces, _COLORS):
        columns = trace["columns"]
        pvalues = columns["drift_pvalue"]
        x, _, _ = _axis(trace, use_time)
        shown = np.isfinite(pvalues)
        if not shown.any():
            continue
        above = shown & (pvalues >= PVALUE_FLOOR)
        below = shown & (pvalues < PVALUE_FLOOR)
        prefix = f"{label}: " if len(traces) > 1 else ""
        tests.plot(x[above], pvalues[above], linestyle="-", linewidth=0.6, marker="o", markersize=3, color=color,
                   label=f"{prefix}batch p-value")
        if below.any():
            tests.plot(x[below], np.full(int(below.sum()), PVALUE_FLOOR), linestyle="none", marker="v",
                       markersize=4, color=color, label=f"{prefix}p < {PVALUE_FLOOR:g}\n(drawn at the floor)")
        alpha = columns.get("drift_alpha")
        if alpha is not None and np.any(np.isfinite(alpha)):
            alphas.add(float(np.nanmax(alpha)))
    for low, high in flagged_spans:
        tests.axvspan(low, high, color=_FLAG_COLOR, alpha=0.10, linewidth=0)
    for alpha in sorted(alphas):
        tests.axhline(alpha, color=_FLAG_COLOR, linestyle="--", linewidth=1.2,
                      label=f"level {alpha:g}: below it a batch\nis flagged (shaded)")
    if tests.lines:
        tests.set_yscale("log")
        tests.set_ylim(PVALUE_FLOOR / 10, 3.0)
        tests.set_yticks([10.0 ** -k for k in range(0, 21, 5)])
        tests.axhline(PVALUE_FLOOR, color="gray", linestyle=":", linewidth=0.8)
        tests.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.005, 1.0), borderaxespad=0.0)
    else:
        tests.text(0.5, 0.5, "no drift tests in this trace", transform=tests.transAxes, ha="center",
                   va="center", color="gray")
    tests.set_ylabel("drift test p-value")
    tests.tick_params(labelsize=7)
    tests.grid(True, which="major", alpha=0.3)
