"""Calibration and power of the per-batch drift test, and forgetting: coverage, tracking and cost.

Tables (velomar.drift, `forgetting`):

1. Calibration: one homogeneous stream per setting (rows x 5 features and
   an intercept, batches of --rows rows, --batches batches after the first):
   Gaussian and Student t(3) errors with the model-based covariance,
   heteroscedastic errors (spread exp(0.6 x0)) with the sandwich and, to
   show why it is needed, with the model-based type.  The share of batch
   p-values below 0.05 and 0.01 with its Monte-Carlo standard error, the
   count below the default drift_alpha (5e-5), and a Kolmogorov-Smirnov test
   of uniformity.
2. Power: a stream of 20 homogeneous batches, then one batch whose first
   coefficient is shifted by delta standard errors of the batch's own
   estimate (that of a fit of the batch alone); --trials such batches per
   delta, each tested against the same stream.  Detection rates at 0.05,
   0.01 and 5e-5, next to two references: the noncentral chi-square power
   of the p-degree test with noncentrality delta^2, and the two-sided
   z-test of that one coefficient at the batch's own standard error (the
   most any test of a single known coefficient can do).
3. Forgetting, coverage: replicated stationary streams (--replicates of
   --coverage-batches batches of 200 rows); coverage of the true
   coefficients by the final 95 % intervals and the ratio of the mean
   standard error to the empirical spread of the estimates.
4. Forgetting, tracking: a stream whose first coefficient follows
   1 + sin (one and a half periods over 120 batches of 500 rows): root mean
   square error of the path after the first 10 batches and the share of
   batches whose 95 % interval covers the current truth.
5. Cost per batch beside one engine update, on the NumPy engine and the
   CUDA engine (emulated on a machine without a GPU): the drift pieces
   (what the engine's residual summary and score sums add to the update:
   residuals and score at the estimate before, median absolute residual at
   the new one; then the p x p algebra of the test) and the forgetting
   discount (state export, scaling, restore).  Best of --repeats.

6. Calibration grid (--only calibration-grid): homogeneous streams of 50,
   200 and 2,000-row batches, for normal errors, t(2), a 16-level factor
   (the rarest level 1 %, p = 21), 10 % outliers (8 +- 3 either way) and
   heteroscedastic errors, under both covariance types; the share of
   p-values below 0.05, 0.01 and 0.001 with its Monte-Carlo standard error,
   and the batches left untested after the first, with the reasons (a cell
   whose batches are all declined is reported as such).  --grid-sizes
   chooses the batch sizes.
7. Power grid (--only power-grid): 200-row batches; an intercept step of
   +10 sd and a +10 sd step in a 3 % level after batch 50, a +0.15 shift of
   one slope after batch 100 and a ramp of +0.004 per batch from batch 100.
   For the per-batch test (at drift_alpha; "score test alone" is its score
   part without the likelihood ratio), the monitor, and Page-Hinkley and
   ADWIN (River, default settings; --power-no-comparisons leaves them out)
   on the prequential absolute errors of every row (--power-scenarios picks
   scenarios): the share of streams flagged within 1 batch (steps) or 50
   batches (slopes), by the end, the median delay, and the share with an
   alarm before the change.
8. False alarms (--only false-alarms): homogeneous streams of 1,000 batches
   of 200 rows; the share with any per-batch rejection at drift_alpha and
   with any monitor alarm (Page-Hinkley and ADWIN on the first
   --alarm-comparisons streams).  --alarm-save DIR keeps every stream's
   monitor inputs (each batch's U and V); --alarm-load DIR pools the
   streams saved by several runs (with disjoint --alarm-first) and replays
   the monitor on them at the per-window levels of --alarm-replay-levels,
   and gives the share of all windows above chi-square quantiles (the
   per-window calibration the boundary rests on).
9. The monitor's boundary (--only monitor-boundary): simulated streams of
   independent standard normal scores; the quantile of the moving sum's
   maximum over 1,000 batches and the per-window level there, for df 1-64.

BLAS runs on one thread unless OPENBLAS_NUM_THREADS (etc.) say otherwise.
Measures and prints; asserts nothing.  Writes results/drift_study.md.
"""

from __future__ import annotations

import argparse
import copy
import os
import sys
import time
import warnings
from pathlib import Path

# One BLAS thread: on a shared machine, threaded p x p algebra costs more than it saves.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
from scipy import stats  # noqa: E402
from scipy.special import chdtrc  # noqa: E402

import benchlib as bl  # noqa: E402

FEATURES = 5
BETA = np.array([1.0, -0.5, 0.25, 2.0, -1.0])


def batch(rng, rows, noise, beta=BETA):
    X = rng.normal(size=(rows, beta.size))
    if noise == "gauss":
        e = rng.normal(size=rows)
    elif noise == "t3":
        e = rng.standard_t(3, size=rows)
    else:
        e = rng.normal(size=rows) * np.exp(0.6 * X[:, 0])
    return X, 1.0 + X @ beta + e


def quiet():
    import velomar

    warnings.simplefilter("ignore", velomar.DriftWarning)
    warnings.simplefilter("ignore", velomar.ExactFitWarning)


def calibration(args, R):
    rows = []
    for noise, covariance in (("gauss", "model"), ("t3", "model"), ("hetero", "sandwich"), ("hetero", "model")):
        rng = np.random.default_rng(2024)
        model = R(backend="numpy", covariance=covariance)
        for _ in range(args.batches + 1):
            model.partial_fit(*batch(rng, args.rows, noise))
        p = np.array([r["drift_pvalue"] for r in model.diagnostics_[1:]])
        n = p.size
        cells = [noise, covariance, n]
        for level in (0.05, 0.01):
            share = np.mean(p < level)
            cells.append(f"{share:.4f} ± {np.sqrt(level * (1 - level) / n):.4f}")
        cells += [int(np.sum(p < 5e-5)), f"{stats.kstest(p, 'uniform').pvalue:.3f}"]
        rows.append(cells)
        bl.progress(f"calibration {noise}/{covariance} done")
    return bl.markdown_table(["errors", "covariance", "batches", "share p < 0.05 (± MC s.e.)",
                              "share p < 0.01 (± MC s.e.)", "p < 5e-5", "KS p-value"], rows)


def power(args, R):
    rows = []
    for noise, covariance in (("gauss", "model"), ("hetero", "sandwich")):
        rng = np.random.default_rng(7)
        base = R(backend="numpy", covariance=covariance)
        for _ in range(20):
            base.partial_fit(*batch(rng, args.rows, noise))
        own = np.mean([R(backend="numpy", covariance=covariance).fit(*batch(rng, args.rows, noise)).bse_[0]
                       for _ in range(50)])
        p = FEATURES + 1
        for delta in (2, 3, 4, 5, 6):
            shifted = BETA + np.eye(FEATURES)[0] * delta * own
            pv = []
            for _ in range(args.trials):
                model = copy.deepcopy(base)
                model.partial_fit(*batch(rng, args.rows, noise, shifted))
                pv.append(model.diagnostics_[-1]["drift_pvalue"])
            pv = np.array(pv)
            chi = [stats.ncx2.sf(stats.chi2.isf(a, p), p, delta**2) for a in (0.05, 0.01)]
            z = [stats.norm.sf(stats.norm.isf(a / 2) - delta) + stats.norm.cdf(-stats.norm.isf(a / 2) - delta)
                 for a in (0.05, 0.01)]
            rows.append([noise, covariance, delta, f"{np.mean(pv < 0.05):.3f}", f"{np.mean(pv < 0.01):.3f}",
                         f"{np.mean(pv < 5e-5):.3f}", f"{chi[0]:.3f} / {chi[1]:.3f}", f"{z[0]:.3f} / {z[1]:.3f}"])
        bl.progress(f"power {noise}/{covariance} done")
    return bl.markdown_table(["errors", "covariance", "shift (own s.e.)", "detected at 0.05", "at 0.01",
                              "at 5e-5", "chi-square(6, delta^2) power 0.05 / 0.01",
                              "z-test of the coefficient 0.05 / 0.01"], rows)


# -- calibration at every batch size, power against kinds of change, false alarms --

LEVEL_SHARES = np.array([0.25, 0.15, 0.1, 0.08, 0.07, 0.06, 0.05, 0.04, 0.04, 0.03, 0.03, 0.03, 0.02, 0.02,
                         0.02, 0.01])
LEVEL_SHARES = LEVEL_SHARES / LEVEL_SHARES.sum()


def design(rng, rows, kind, beta=BETA, intercept=1.0, rare_shift=0.0):
    """One batch of a grid design: 5 normal features, plus a one-hot factor of 16 levels (the rarest 1 %)
    for "onehot" or of 3 levels (one of them 3 %, shifted by `rare_shift`) for "rare"."""
    X = rng.normal(size=(rows, FEATURES))
    mean = intercept + X @ beta
    if kind == "onehot":
        levels = rng.choice(LEVEL_SHARES.size, size=rows, p=LEVEL_SHARES)
        D = np.eye(LEVEL_SHARES.size)[levels][:, 1:]
        mean = mean + D @ np.linspace(-1.0, 1.0, LEVEL_SHARES.size - 1)
        X = np.hstack([X, D])
    elif kind == "rare":
        levels = rng.choice(3, size=rows, p=[0.67, 0.30, 0.03])
        D = np.eye(3)[levels][:, 1:]
        mean = mean + D @ np.array([0.3, 0.5 + rare_shift])
        X = np.hstack([X, D])
    if kind == "t2":
        e = rng.standard_t(2, size=rows)
    elif kind == "outliers":  # 10 % of rows off by 8 +- 3 either way
        e = rng.normal(size=rows)
        bad = rng.random(rows) < 0.1
        e[bad] = rng.normal(8.0, 3.0, size=bad.sum()) * rng.choice([-1.0, 1.0], size=bad.sum())
    elif kind == "hetero":
        e = rng.normal(size=rows) * np.exp(0.6 * X[:, 0])
    else:
        e = rng.normal(size=rows)
    return X, mean + e


def calibration_grid(args, R):
    rows = []
    for batch_rows in (int(size) for size in args.grid_sizes.split(",")):
        tests = {2000: max(args.grid_tests // 3, 1)}.get(batch_rows, args.grid_tests)
        for kind in ("gauss", "t2", "onehot", "outliers", "hetero"):
            for covariance in ("model", "sandwich"):
                p, untested, reasons = [], 0, set()
                stream = 0
                while len(p) < tests:
                    rng = np.random.default_rng([26, batch_rows, stream])
                    model = R(backend="numpy", covariance=covariance)
                    for _ in range(min(150, tests - len(p) + 20)):
                        model.partial_fit(*design(rng, batch_rows, kind))
                    tested = [r["drift_pvalue"] for r in model.diagnostics_ if r["drift_pvalue"] is not None]
                    p += tested
                    untested += sum(1 for r in model.diagnostics_[1:] if r["drift_pvalue"] is None)
                    reasons |= {r["drift_untested"] for r in model.diagnostics_[1:] if r["drift_pvalue"] is None}
                    stream += 1
                    if not tested:  # the cell's batches are declined
                        break
                p = np.array(p)
                cells = [batch_rows, kind, covariance, p.size]
                for level in (0.05, 0.01, 0.001):
                    cells.append(f"{np.mean(p < level):.4f} ± {np.sqrt(level * (1 - level) / p.size):.4f}"
                                 if p.size else "-")
                cells += [untested, f"{stats.kstest(p, 'uniform').pvalue:.3f}" if p.size else "-",
                          "; ".join(sorted(reasons))]
                rows.append(cells)
                bl.progress(f"calibration grid {batch_rows}/{kind}/{covariance} done")
    return bl.markdown_table(["rows per batch", "errors / design", "covariance", "tested batches",
                              "share p < 0.05 (± MC s.e.)", "p < 0.01", "p < 0.001", "untested",
                              "KS p-value", "why untested"], rows)


def _detectors():
    from river import drift as river_drift

    return {"Page-Hinkley": river_drift.PageHinkley(), "ADWIN": river_drift.ADWIN()}


def run_stream(R, covariance, n_batches, change_at, make_batch, comparisons=True):
    """One stream: the first batch (1-based) flagged by each detector, from `change_at` on and before it.

    Returns {detector: (first flag before the change or None, first flag at or after it or None)}.
    """
    model = R(backend="numpy", covariance=covariance)
    detectors = _detectors() if comparisons else {}
    first = {name: [None, None] for name in ("per-batch test", "score test alone", "monitor", *detectors)}
    for b in range(1, n_batches + 1):
        X, y = make_batch(b)
        flagged = set()
        if b > 1 and detectors:
            errors = np.abs(y - model.predict(X))
            for name, detector in detectors.items():
                for error in errors:
                    detector.update(float(error))
                    if detector.drift_detected:
                        flagged.add(name)
        model.partial_fit(X, y)
        record = model.diagnostics_[-1]
        if record["drift_pvalue"] is not None and record["drift_pvalue"] < model.drift_alpha:
            flagged.add("per-batch test")
        if record["drift_stat"] is not None and chdtrc(record["drift_df"], record["drift_stat"]) < model.drift_alpha:
            flagged.add("score test alone")
        if record.get("monitor_alarm"):
            flagged.add("monitor")
        for name in flagged:
            slot = 0 if (change_at is None or b < change_at) else 1
            if first[name][slot] is None:
                first[name][slot] = b
    return first


def _scenarios(args):
    beta_shift = np.eye(FEATURES)[1] * 0.15
    return {
        "intercept +10 sd after batch 50": (60, 51, lambda rng, b: design(rng, 200, "gauss",
                                                                         intercept=11.0 if b >= 51 else 1.0)),
        "3 % level +10 sd after batch 50": (100, 51, lambda rng, b: design(rng, 200, "rare",
                                                                          rare_shift=10.0 if b >= 51 else 0.0)),
        "slope +0.15 after batch 100": (150, 101, lambda rng, b: design(rng, 200, "gauss",
                                                                       beta=BETA + (beta_shift if b >= 101 else 0))),
        "slope ramp +0.004 per batch from batch 100": (
            200, 101, lambda rng, b: design(rng, 200, "gauss",
                                            beta=BETA + np.eye(FEATURES)[1] * 0.004 * max(b - 100, 0))),
    }


def power_grid(args, R):
    rows = []
    for title, (n_batches, change_at, make) in _scenarios(args).items():
        if args.power_scenarios and not any(word in title for word in args.power_scenarios.split(",")):
            continue
        for covariance in ("model", "sandwich"):
            streams = args.power_streams if "slope" not in title or covariance == "model" else 0
            if not streams:
                continue
            results = []
            for stream in range(streams):
                rng = np.random.default_rng([2026, stream])
                results.append(run_stream(R, covariance, n_batches, change_at, lambda b: make(rng, b),
                                          comparisons=not args.power_no_comparisons))
            for name in results[0]:
                delays = [r[name][1] - change_at + 1 for r in results if r[name][1] is not None]
                within = 1 if "sd" in title else 50
                early = np.mean([r[name][0] is not None for r in results])
                rows.append([title, covariance, streams, name,
                             f"{np.mean([d <= within for d in delays] + [False] * (streams - len(delays))):.2f}",
                             within, f"{len(delays) / streams:.2f}",
                             f"{np.median(delays):.0f}" if delays else "-", f"{early:.2f}"])
            bl.progress(f"power {title} / {covariance} done")
    return bl.markdown_table(["change", "covariance", "streams", "detector", "share flagged within",
                              "batches", "share flagged by the end", "median delay (batches, 1 = first changed)",
                              "share with a false alarm before the change"], rows)


def _recording_monitor(log):
    """A stand-in for velomar.drift.monitor_step that also keeps every batch's (U, V) in `log`."""
    from velomar import drift

    step = drift.monitor_step

    def recording(window, score, variance):
        log.append((np.array(score, dtype=np.float64), np.array(variance, dtype=np.float64)))
        return step(window, score, variance)

    return recording


def replay_monitor(pairs, window_level):
    """The first batch (index into `pairs`) where the monitor crosses the boundary at `window_level`, or None.

    `pairs` are the (U, V) of the scored batches of one stream, as the stream gave them to the monitor;
    the replay follows the stream's rules (a moving sum of MONITOR_WINDOW batches, a new start after an
    alarm) with another per-window level.
    """
    from scipy.special import chdtri

    from velomar import drift

    window = []
    for index, (U, V) in enumerate(pairs):
        window = window[-(drift.MONITOR_WINDOW - 1):] + [(U, V)]
        stat, df = drift._quadratic(sum(u for u, _ in window), sum(v for _, v in window))
        if stat > chdtri(df, window_level):
            return index
    return None


def false_alarms(args, R):
    """Homogeneous streams; each stream's monitor inputs are kept (--alarm-save) so that other boundaries can
    be replayed on the same streams, and --alarm-load pools the saved streams of several runs."""
    from velomar import drift

    save = Path(args.alarm_save) if args.alarm_save else None
    runs = {}
    if args.alarm_load:
        for path in sorted(Path(args.alarm_load).glob("stream-*.npz")):
            data = np.load(path, allow_pickle=False)
            covariance = str(data["covariance"])
            pairs = list(zip(data["scores"], data["variances"]))
            first = {"per-batch test": int(data["first_rejected"]), "monitor": int(data["first_alarm"])}
            runs.setdefault(covariance, []).append(({k: [None if v < 0 else v, None] for k, v in first.items()},
                                                    pairs))
    else:
        import velomar.drift as drift_module

        step = drift_module.monitor_step
        try:
            for covariance in args.alarm_covariances.split(","):
                streams = args.alarm_streams
                for stream in range(args.alarm_first, args.alarm_first + streams):
                    rng = np.random.default_rng([1000, stream])
                    log = []
                    drift_module.monitor_step = _recording_monitor(log)
                    result = run_stream(R, covariance, args.alarm_batches, None,
                                        lambda b: design(rng, 200, "gauss"),
                                        comparisons=stream - args.alarm_first < args.alarm_comparisons)
                    drift_module.monitor_step = step
                    runs.setdefault(covariance, []).append((result, log))
                    if save is not None:
                        save.mkdir(parents=True, exist_ok=True)
                        np.savez_compressed(
                            save / f"stream-{covariance}-{stream:04d}.npz", covariance=covariance,
                            scores=np.array([u for u, _ in log]), variances=np.array([v for _, v in log]),
                            first_rejected=-1 if result["per-batch test"][0] is None else result["per-batch test"][0],
                            first_alarm=-1 if result["monitor"][0] is None else result["monitor"][0])
                    flagged = {name: first[0] for name, first in result.items()}
                    bl.progress(f"false alarms {covariance}: stream {stream + 1}: first alarm {flagged}")
        finally:
            drift_module.monitor_step = step
    rows = []
    for covariance, results in runs.items():
        n = len(results)
        for name in ("per-batch test", "monitor", "Page-Hinkley", "ADWIN"):
            flagged = [r[name][0] is not None for r, _ in results if name in r]
            if not flagged:
                continue
            rows.append([covariance, len(flagged), args.alarm_batches, name, "live",
                         f"{sum(flagged)} of {len(flagged)}", _share(sum(flagged), len(flagged))])
        for level in sorted({drift.MONITOR_WINDOW_LEVEL, *args.alarm_replay_levels}):
            crossed = sum(replay_monitor(pairs, level) is not None for _, pairs in results)
            rows.append([covariance, n, args.alarm_batches, "monitor (replayed)", f"{level:g} per window",
                         f"{crossed} of {n}", _share(crossed, n)])
    table = bl.markdown_table(["covariance", "streams", "batches of 200 rows", "detector", "boundary",
                               "streams with a false alarm", "share (± MC s.e.; one-sided 95 % upper bound)"], rows)
    calibration_rows = []
    for covariance, results in runs.items():
        tails = [window_tails(pairs) for _, pairs in results]
        windows = sum(t[0] for t in tails)
        shares = [sum(t[1][i] for t in tails) / max(windows, 1) for i in range(len(WINDOW_LEVELS))]
        calibration_rows.append([covariance, len(results), windows,
                                 *(f"{share:.2e} ({share / level:.2f} x)"
                                   for share, level in zip(shares, WINDOW_LEVELS))])
    return table + "\n\nEvery window of every stream (no restart), its statistic against the chi-square " \
        "quantiles:\n\n" + bl.markdown_table(["covariance", "streams", "windows",
                                               *(f"share above the {level:g} quantile" for level in WINDOW_LEVELS)],
                                              calibration_rows)


WINDOW_LEVELS = (1e-2, 1e-3, 1e-4)


def window_tails(pairs):
    """(windows, counts above chi2_df's upper WINDOW_LEVELS quantiles) of the moving sum over one stream."""
    from scipy.special import chdtri

    from velomar import drift

    counts = [0] * len(WINDOW_LEVELS)
    for end in range(len(pairs)):
        window = pairs[max(0, end - drift.MONITOR_WINDOW + 1):end + 1]
        stat, df = drift._quadratic(sum(u for u, _ in window), sum(v for _, v in window))
        for i, level in enumerate(WINDOW_LEVELS):
            counts[i] += stat > chdtri(df, level)
    return len(pairs), counts


def _share(k, n):
    """k / n with its binomial standard error and the exact one-sided 95 % upper bound."""
    upper = stats.beta.ppf(0.95, k + 1, n - k) if k < n else 1.0
    share = k / n
    return f"{share:.3f} ± {np.sqrt(max(share * (1 - share), 1e-12) / n):.3f} (below {upper:.3f})"


def monitor_boundary(args, R):
    """The monitor's per-window level: the chance that its moving sum of independent standard normal
    scores crosses chi2_df's quantile anywhere over MONITOR_LENGTH batches."""
    from scipy.special import chdtrc

    from velomar import drift

    h, m = drift.MONITOR_WINDOW, drift.MONITOR_LENGTH
    rows = []
    for df in (1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64):
        sims = args.boundary_streams if df <= 16 else args.boundary_streams // 2
        rng = np.random.default_rng(100 + df)
        maxima = []
        for start in range(0, sims, 200):
            r = min(200, sims - start)
            z = rng.standard_normal((r, m, df), dtype=np.float32)
            c = np.cumsum(z, axis=1, dtype=np.float64)
            lagged = np.concatenate([np.zeros((r, h, df)), c[:, :-h]], axis=1)
            window = c - lagged
            stat = np.sum(window * window, axis=2) / np.minimum(np.arange(1, m + 1), h)
            maxima.append(stat.max(axis=1))
        maxima = np.concatenate(maxima)
        quantile = float(np.quantile(maxima, 1 - drift.MONITOR_LEVEL))
        rows.append([df, sims, f"{quantile:.2f}", f"{chdtrc(df, quantile):.3g}", f"{drift.monitor_bound(df):.2f}",
                     f"{np.mean(maxima > drift.monitor_bound(df)):.3f}"])
        bl.progress(f"monitor boundary df={df} done")
    return bl.markdown_table(["df", "simulated streams", f"{1 - drift.MONITOR_LEVEL:.0%} quantile of the maximum",
                              "per-window level there", "boundary used",
                              f"share of streams crossing it in {m} batches"], rows)


def coverage(args, R):
    rows = []
    for forgetting in (1.0, 0.9, 0.7):
        for covariance in ("model", "sandwich"):
            z, se = [], []
            estimates = []
            for replicate in range(args.replicates):
                rng = np.random.default_rng(10_000 + replicate)
                model = R(backend="numpy", covariance=covariance, forgetting=forgetting)
                for _ in range(args.coverage_batches):
                    model.partial_fit(*batch(rng, 200, "gauss"))
                estimates.append(model.coef_)
                se.append(model.bse_[:FEATURES])
                z.append((model.coef_ - BETA) / model.bse_[:FEATURES])
            z, se, estimates = np.array(z), np.array(se), np.array(estimates)
            covered = np.mean(np.abs(z) < stats.norm.isf(0.025), axis=0)
            ratio = np.mean(se, axis=0) / np.std(estimates, axis=0, ddof=1)
            rows.append([forgetting, covariance, args.replicates, f"{covered.min():.3f}-{covered.max():.3f}",
                         f"{np.mean(np.abs(z) < 1.96):.3f}", f"{ratio.min():.2f}-{ratio.max():.2f}"])
            bl.progress(f"coverage forgetting={forgetting} {covariance} done")
    return bl.markdown_table(["forgetting", "covariance", "streams", "95 % coverage per coefficient",
                              "pooled", "mean s.e. / s.d. of estimates"], rows)


def tracking(args, R):
    rows = []
    n_batches = 120
    truth = 1.0 + np.sin(np.linspace(0, 3 * np.pi, n_batches))
    for forgetting in (1.0, 0.95, 0.9, 0.8, 0.6):
        rng = np.random.default_rng(99)
        model = R(backend="numpy", covariance="sandwich", forgetting=forgetting)
        errors, covered, ses = [], [], []
        for b in range(n_batches):
            beta = BETA.copy()
            beta[0] = truth[b]
            model.partial_fit(*batch(rng, 500, "gauss", beta))
            if b >= 10:
                lo, hi = model.conf_int()[0]
                errors.append(model.coef_[0] - truth[b])
                covered.append(lo <= truth[b] <= hi)
                ses.append(model.bse_[0])
        rejected = model.homogeneity()
        rows.append([forgetting, f"{1 / (1 - forgetting):.0f}" if forgetting < 1 else "all",
                     f"{np.sqrt(np.mean(np.square(errors))):.4f}", f"{np.mean(ses):.4f}",
                     f"{np.mean(covered):.3f}", f"{rejected['rejected']} of {rejected['tested']}"])
    return bl.markdown_table(["forgetting", "memory (batches)", "RMSE of coef 0", "mean s.e.",
                              "95 % interval covers the truth", "batches rejected at 5e-5"], rows)


def best_of(function, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)


def cost(args):
    from velomar import drift

    rows = []
    shapes = {"numpy": [(10_000, 10), (100_000, 10), (10_000, 100)], "native": [(2_000, 8), (10_000, 8), (2_000, 64)]}
    for backend in ("numpy", "native"):
        for n, f in shapes[backend]:
            rng = np.random.default_rng(1)
            p = f + 1
            try:
                engine = bl.create_engine(backend, "float64", p)
            except Exception as error:  # no native engine in this build
                rows.append([backend, n, f, f"unavailable: {error}", "", "", "", ""])
                break
            X = rng.normal(size=(n, f))
            y = X @ rng.normal(size=f) + rng.normal(size=n)
            engine.update(*bl.update_args(X, y, f, 1.345, "none"))
            state = engine.state()

            def update(summary=False):
                engine.restore(**state)
                return engine.update(*bl.update_args(X, y, f, 1.345, "none"), scores="sums",
                                     residual_summary=summary)

            # The update as a stream with standard errors asks for it (with the
            # score sums), and what the residual summary adds to it.
            update_time = best_of(update, args.repeats)
            pieces_time = max(best_of(lambda: update(True), args.repeats) - update_time, 0.0)
            after = update(True)
            J_before = np.asarray(state["information"], dtype=np.float64)
            J_after = np.asarray(after["information"], dtype=np.float64)
            H = J_after - J_before
            C = np.linalg.inv(J_before)
            pieces = drift.batch_pieces(after["residual_summary"], after["scores"], float(n), p)
            test_time = best_of(lambda: (np.linalg.inv(J_before),
                                         drift.batch_test(pieces["score"], H, C, pieces["ratio"] * H)),
                                args.repeats)

            def discount():
                current = engine.state()
                engine.restore(coefficients=current["coefficients"],
                               information=0.9 * np.asarray(current["information"]),
                               n_samples_seen=current["n_samples_seen"], batch_count=current["batch_count"],
                               previous_lambda=current["previous_lambda"],
                               weight_sum=0.9 * current["weight_sum"])

            discount_time = best_of(discount, args.repeats)
            label = "cuda (emulated)" if backend == "native" else backend
            rows.append([label, f"{n:,}", f, f"{1e3 * update_time:.2f}",
                         f"{1e3 * (pieces_time + test_time):.3f} ({100 * (pieces_time + test_time) / update_time:.1f} %)",
                         f"{1e3 * test_time:.3f}",
                         f"{1e3 * discount_time:.3f} ({100 * discount_time / update_time:.2f} %)"])
            bl.progress(f"cost {backend} {n}x{f} done")
    return bl.markdown_table(["backend", "rows", "features", "update ms", "drift test ms (share)",
                              "of which p x p algebra ms", "forgetting discount ms (share)"], rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=2000, help="tested batches per calibration setting")
    parser.add_argument("--rows", type=int, default=500, help="rows per batch (calibration and power)")
    parser.add_argument("--trials", type=int, default=2000, help="shifted batches per power setting")
    parser.add_argument("--replicates", type=int, default=300, help="streams per coverage setting")
    parser.add_argument("--coverage-batches", type=int, default=20, help="batches per coverage stream")
    parser.add_argument("--repeats", type=int, default=5, help="timings per cost figure (best of)")
    parser.add_argument("--grid-tests", type=int, default=600, help="tested batches per calibration-grid cell "
                        "(a third of it at 2,000 rows)")
    parser.add_argument("--power-streams", type=int, default=20, help="streams per change and covariance")
    parser.add_argument("--grid-sizes", default="50,200,2000", help="rows per batch of the calibration grid")
    parser.add_argument("--power-scenarios", default="", help="only the power scenarios whose titles contain "
                        "one of these comma-separated words (intercept, level, slope, ramp)")
    parser.add_argument("--power-no-comparisons", action="store_true", help="leave out Page-Hinkley and ADWIN")
    parser.add_argument("--alarm-streams", type=int, default=40, help="homogeneous streams per covariance type")
    parser.add_argument("--alarm-batches", type=int, default=1000, help="batches per homogeneous stream")
    parser.add_argument("--alarm-comparisons", type=int, default=10,
                        help="of those, streams also watched by Page-Hinkley and ADWIN")
    parser.add_argument("--alarm-first", type=int, default=0, help="seed index of the first homogeneous stream")
    parser.add_argument("--alarm-covariances", default="model", help="covariance types of the homogeneous streams")
    parser.add_argument("--alarm-save", default="", help="directory to keep each homogeneous stream's monitor inputs")
    parser.add_argument("--alarm-load", default="", help="pool the streams saved in this directory instead of running")
    parser.add_argument("--alarm-replay-levels", type=lambda text: [float(v) for v in text.split(",") if v],
                        default=[5e-5], help="other per-window levels replayed on the same streams")
    parser.add_argument("--boundary-streams", type=int, default=4000, help="simulated streams per df")
    parser.add_argument("--only", default="calibration,power,coverage,tracking,cost")
    parser.add_argument("--output", default=str(Path(__file__).parent / "results" / "drift_study.md"))
    args = parser.parse_args(argv)
    bl.require_velomar()
    from velomar import RenewableHuberRegressor as R

    command = "python benchmarks/drift_study.py " + " ".join(argv if argv is not None else sys.argv[1:])
    parts = [f"# Drift test and forgetting\n\n`{command.strip()}`\n"]
    parts += bl.describe_machine(bl.machine_info())
    sections = {"calibration": ("Calibration (homogeneous streams)", calibration),
                "power": ("Power (one shifted batch)", power),
                "coverage": ("Forgetting: coverage on stationary streams", coverage),
                "tracking": ("Forgetting: tracking a drifting coefficient", tracking),
                "calibration-grid": ("Calibration at 50, 200 and 2,000 rows per batch", calibration_grid),
                "power-grid": ("Power against kinds of change", power_grid),
                "false-alarms": ("False alarms on homogeneous streams", false_alarms),
                "monitor-boundary": ("The monitor's boundary", monitor_boundary)}
    with warnings.catch_warnings():
        quiet()
        for name in args.only.split(","):
            if name == "cost":
                title, table = "Cost per batch beside one update", cost(args)
            else:
                title, function = sections[name]
                table = function(args, R)
            parts.append(f"\n## {title}\n\n{table}\n")
            print(parts[-1], flush=True)
    bl.write_text(Path(args.output), "\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
