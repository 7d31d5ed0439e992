"""The demo: a heavy-tailed stream with gross outliers, fitted batch by batch.

Rows are generated one batch at a time from a linear model with correlated
features, Student-t noise with 2 degrees of freedom (infinite variance) and a
share of gross errors.  The stream is fed to `RenewableHuberRegressor`
and, for comparison, to running ordinary least squares; the coefficient error
of both against the true coefficients is tracked after every batch.  A Huber
fit of all rows seen so far, refitted from scratch at a few points, shows
what streaming gives up against holding every row: nothing visible.  The
final estimate is shown with its 95 % confidence intervals (model-based
standard errors accumulated along the stream).
"""

from __future__ import annotations

import math
import sys
import time
import warnings

import numpy as np

from .atomic import atomic_write
from .estimator import RenewableHuberRegressor
from .inference import InferenceError

try:
    from .estimator import ConvergenceWarning
except ImportError:  # the estimator may use scikit-learn's own
    from sklearn.exceptions import ConvergenceWarning

__all__ = ["make_stream", "run_demo"]


def make_stream(rows, n_features, batch_rows, *, outlier_fraction=0.05, degrees_of_freedom=2.0, seed=0):
    """True coefficients (intercept last) and a generator of (X, y) batches."""
    rng = np.random.default_rng(seed)
    coefficients = np.round(rng.uniform(-2.0, 2.0, size=n_features + 1), 2)
    # Features with correlation 0.5^|i - j|.
    lags = np.abs(np.subtract.outer(np.arange(n_features), np.arange(n_features)))
    mixing = np.linalg.cholesky(0.5 ** lags)

    def batches():
        for start in range(0, rows, batch_rows):
            n = min(batch_rows, rows - start)
            X = rng.standard_normal((n, n_features)) @ mixing.T
            y = X @ coefficients[:-1] + coefficients[-1] + rng.standard_t(degrees_of_freedom, size=n)
            # Gross errors of either sign, 20 to 60 noise units away.
            contaminated = np.flatnonzero(rng.random(n) < outlier_fraction)
            signs = rng.choice((-1.0, 1.0), size=contaminated.size)
            y[contaminated] += signs * rng.uniform(20.0, 60.0, size=contaminated.size)
            yield X, y

    return coefficients, batches()


class RunningLeastSquares:
    """Ordinary least squares over everything seen, from accumulated normal equations."""

    def __init__(self, n_features):
        self.gram = np.zeros((n_features + 1, n_features + 1))
        self.moment = np.zeros(n_features + 1)

    def partial_fit(self, X, y):
        D = np.hstack([X, np.ones((X.shape[0], 1))])
        self.gram += D.T @ D
        self.moment += D.T @ y

    def coefficients(self):
        return np.linalg.lstsq(self.gram, self.moment, rcond=None)[0]


def run_demo(*, rows=200_000, n_features=5, batch_rows=5_000, outlier_fraction=0.05, seed=0,
             plot="velomar-demo.png", backend="auto", dtype="float64", out=None, progress=None,
             reference_points=6):
    """Fit the demo stream, print the comparison to `out` and write the plot (unless `plot` is None).

    Besides the stream's fit and running least squares, scikit-learn's
    `HuberRegressor` is refitted on all rows seen at `reference_points`
    points spaced evenly on the log scale of rows seen (always including the
    end of the stream): the estimate streaming aims at.

    Returns a dict with the true, Huber, least-squares and refitted
    coefficients and the error histories.
    """
    out = sys.stdout if out is None else out
    truth, stream = make_stream(rows, n_features, batch_rows, outlier_fraction=outlier_fraction, seed=seed)
    n_batches = -(-rows // batch_rows)
    refit_at = set(np.unique(np.geomspace(1, n_batches, num=max(int(reference_points), 1)).round().astype(int)))
    refit_at.add(n_batches)
    estimator = RenewableHuberRegressor(backend=backend, dtype=dtype)
    least_squares = RunningLeastSquares(n_features)
    seen, huber_error, ols_error = [], [], []
    refit_seen, refit_error = [], []
    refit = None
    refitter = FullDataHuber()
    X_all, y_all = [], []
    fitting = 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # summarized below
        for batch, (X, y) in enumerate(stream, 1):
            started = time.perf_counter()
            estimator.partial_fit(X, y)
            fitting += time.perf_counter() - started
            least_squares.partial_fit(X, y)
            X_all.append(X)
            y_all.append(y)
            huber = np.append(estimator.coef_, estimator.intercept_)
            seen.append(estimator.n_samples_seen_)
            huber_error.append(float(np.linalg.norm(huber - truth)))
            ols_error.append(float(np.linalg.norm(least_squares.coefficients() - truth)))
            if batch in refit_at:
                refit = refitter.fit(np.concatenate(X_all), np.concatenate(y_all))
                refit_seen.append(estimator.n_samples_seen_)
                refit_error.append(float(np.linalg.norm(refit - truth)))
            if progress is not None:
                progress.update(X.shape[0])
    if progress is not None:
        progress.close()

    huber = np.append(estimator.coef_, estimator.intercept_)
    ols = least_squares.coefficients()
    try:
        intervals = estimator.conf_int(0.05)
    except InferenceError:  # too few rows for a covariance
        intervals = np.full((huber.size, 2), np.nan)
    converged = sum(record["converged"] for record in estimator.diagnostics_)
    names = [f"x{j + 1}" for j in range(n_features)] + ["intercept"]

    print(f"velomar demo: {rows:,} rows, {n_features} features and an intercept, "
          f"batches of {batch_rows:,} rows", file=out)
    print(f"  noise: {noise_model(outlier_fraction)}", file=out)
    print(f"  backend: {estimator.backend_} on {estimator.device_} ({dtype}), "
          f"residual scale estimated as {estimator.scale_:.3f}", file=out)
    print(file=out)
    print(f"  {'coefficient':<12}{'true':>10}{'velomar':>12}{'95 % interval':>22}{'least squares':>16}"
          f"{'Huber refit':>14}", file=out)
    for name, true_value, h, (low, high), o, r in zip(names, truth, huber, intervals, ols, refit):
        interval = f"[{low:.4f}, {high:.4f}]"
        print(f"  {name:<12}{true_value:>10.4f}{h:>12.4f}{interval:>22}{o:>16.4f}{r:>14.4f}", file=out)
    print(f"  {'error (L2)':<12}{'':>10}{huber_error[-1]:>12.4f}{'':>22}{ols_error[-1]:>16.4f}"
          f"{refit_error[-1]:>14.4f}", file=out)
    covered = int(np.sum((intervals[:, 0] <= truth) & (truth <= intervals[:, 1])))
    print(f"  {covered} of {truth.size} true coefficients lie inside velomar's 95 % intervals "
          "(model-based standard errors, accumulated batch by batch)", file=out)
    print(file=out)
    ratio = ols_error[-1] / huber_error[-1] if huber_error[-1] > 0 else math.inf
    print(f"  velomar's coefficient error is {ratio:.1f}x smaller than least squares'; "
          f"{estimator.n_batches_} batches, {converged} converged, "
          f"{rows / max(fitting, 1e-9):,.0f} rows/s fitted", file=out)
    print(f"  streaming vs a Huber fit of all {rows:,} rows at once (scikit-learn's HuberRegressor): "
          f"coefficients {float(np.linalg.norm(huber - refit)):.4f} apart", file=out)
    if plot is not None:
        write_plot(plot, seen, huber_error, ols_error, refit_seen, refit_error,
                   noise=noise_model(outlier_fraction), batch_rows=batch_rows,
                   backend=f"{estimator.backend_} on {estimator.device_}",
                   intervals={"names": names, "truth": truth, "estimate": huber, "bounds": intervals,
                              "refit": refit})
        print(f"  plot of the coefficient error against rows seen: {plot}", file=out)
    return {"truth": truth, "huber": huber, "ols": ols, "refit": refit, "rows_seen": seen,
            "huber_error": huber_error, "ols_error": ols_error, "refit_rows_seen": refit_seen,
            "refit_error": refit_error, "intervals": intervals, "estimator": estimator}


def noise_model(outlier_fraction):
    """The demo's noise, in words."""
    return (f"Student t with 2 degrees of freedom (infinite variance); {outlier_fraction:.0%} of rows "
            "are gross outliers (off by 20 to 60, either sign)")


class FullDataHuber:
    """scikit-learn's HuberRegressor (scale estimated jointly, no penalty) refitted on all rows given.

    Each refit starts from the previous solution, which saves most of its
    iterations on a growing data set without changing the solution.
    """

    def __init__(self):
        from sklearn.linear_model import HuberRegressor

        self.model = HuberRegressor(epsilon=1.345, alpha=0.0, max_iter=1000, warm_start=True)

    def fit(self, X, y):
        """Coefficients of the fit on (X, y), intercept last."""
        from sklearn.exceptions import ConvergenceWarning as SklearnConvergenceWarning

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", SklearnConvergenceWarning)
            self.model.fit(X, y)
        return np.append(self.model.coef_, self.model.intercept_)


def write_plot(path, rows_seen, huber_error, ols_error, refit_seen=(), refit_error=(), *, noise=None,
               batch_rows=None, intervals=None, backend=None):
    """PNG of the coefficient errors against rows seen, log-log, written atomically.

    With `intervals` (a dict of "names", "truth", "estimate", "bounds" and
    optionally "refit"), a second panel shows each final estimate's 95 %
    interval around the true value.  `backend` (for instance "numpy on CPU
    (NumPy)") is named in the streaming curve's label.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(12.0 if intervals is not None else 7.5, 5.0), dpi=100)
    FigureCanvasAgg(figure)
    if intervals is not None:
        axes, side = figure.subplots(1, 2, gridspec_kw={"width_ratios": [1.7, 1.0]})
        _interval_panel(side, intervals)
    else:
        axes = figure.add_subplot()
    details = [f"backend {backend}" if backend else "", f"batches of {batch_rows:,} rows" if batch_rows else ""]
    details = ", ".join(part for part in details if part)
    streaming = "velomar, streaming" + (f" ({details})" if details else "")
    axes.plot(rows_seen, ols_error, marker="s", markersize=3, color="tab:orange", label="ordinary least squares")
    axes.plot(rows_seen, huber_error, marker="o", markersize=3, color="tab:blue", label=streaming)
    if len(refit_seen):
        axes.plot(refit_seen, refit_error, linestyle="none", marker="D", markersize=8, markerfacecolor="none",
                  markeredgewidth=1.5, color="black", label="Huber fit of all rows seen, from scratch (scikit-learn)")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("rows seen")
    axes.set_ylabel("coefficient error ||b - b_true||")
    axes.set_title("Heavy-tailed stream with outliers: streaming matches refitting")
    if noise:
        axes.text(0.02, 0.02, "noise: " + noise.replace("; ", ";\n"), transform=axes.transAxes, fontsize=8,
                  verticalalignment="bottom", bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.85})
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(loc="upper right", fontsize=9)
    figure.tight_layout()
    with atomic_write(path, "wb") as handle:
        figure.savefig(handle, format="png")


def _interval_panel(axes, intervals):
    """Final estimate minus the true value, with its 95 % interval, per coefficient."""
    names = list(intervals["names"])
    truth = np.asarray(intervals["truth"], dtype=float)
    estimate = np.asarray(intervals["estimate"], dtype=float) - truth
    bounds = np.asarray(intervals["bounds"], dtype=float) - truth[:, None]
    rows = np.arange(len(names))[::-1]
    axes.axvline(0.0, color="gray", linewidth=1.0, linestyle="--", label="true value")
    axes.errorbar(estimate, rows, xerr=np.abs(bounds - estimate[:, None]).T, fmt="o", color="tab:blue",
                  capsize=4, markersize=5, label="velomar, with 95 % interval")
    if intervals.get("refit") is not None:
        axes.plot(np.asarray(intervals["refit"], dtype=float) - truth, rows, linestyle="none", marker="D",
                  markersize=7, markerfacecolor="none", markeredgewidth=1.2, color="black",
                  label="Huber fit of all rows (scikit-learn)")
    axes.set_yticks(rows, names)
    axes.set_ylim(rows.min() - 0.6, rows.max() + 2.0)  # room for the legend above the first row
    axes.set_xlabel("estimate - true value")
    axes.set_title("Final estimates, 95 % intervals")
    axes.grid(True, axis="x", alpha=0.3)
    axes.legend(loc="upper center", fontsize=8)
