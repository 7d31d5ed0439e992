"""The renewable quantile fit against the tools users have: accuracy, cost per batch, coverage, bandwidth bias.

Four parts (``--only`` picks some of them):

- accuracy: one stream of n = 100,000 rows per design and level, fitted by
  `RenewableQuantileRegressor` on the NumPy backend in batches of 1,000
  rows, against statsmodels' `QuantReg` and scikit-learn's
  `QuantileRegressor(solver="highs", alpha=0)` fitted on all rows at once,
  and River's `LinearRegression` with the check loss (SGD, one pass behind
  its streaming scaler, the accuracy a streaming user gets today).  Every
  distance is in units of QuantReg's standard errors, per coefficient.
- timing: milliseconds per batch of the engine's quantile update beside its
  Huber update (NumPy backend, and the native engine when it has the
  quantile loss), of the estimator's `partial_fit` with either loss, and of
  a `QuantileRegressor` refit of every row so far.
- coverage: many independent streams per design and level (all three levels
  fitted in one pass of each stream), the nominal 95 % intervals of
  `summary()`'s sandwich standard errors, per coefficient, with the
  Monte-Carlo error sqrt(c (1 - c) / R).
- bias: the cost of the bandwidth rule at n = 100,000: paired streams fitted
  with the rule's h and with h / 10, the mean deviation of each from the
  true quantile coefficients in units of the rule fit's standard error.

Designs (four features and an intercept; x0 ~ U(0, 2), x1..x3 correlated
standard normal, y = 1 + x0 - 0.5 x1 + 0.25 x2 + 0 x3 + s(x) e):

- gaussian:        s = 1, e ~ N(0, 1): the quantile slopes equal the mean's
- t3:              s = 1, e ~ Student t(3)
- heteroscedastic: s = 0.5 + 0.5 x0, e ~ N(0, 1): the slope of x0 at level q
                   is 1 + 0.5 z_q (0.36 at q = 0.1, 1.64 at q = 0.9)

    python benchmarks/quantile_study.py --quick            # a few minutes
    python benchmarks/quantile_study.py --only accuracy,timing,bias
    python benchmarks/quantile_study.py --only coverage --streams 1000

Writes results/quantile_study.md and .json.  Measures and prints; asserts nothing.
"""

from __future__ import annotations

import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from concurrent.futures import ProcessPoolExecutor  # noqa: E402

import numpy as np  # noqa: E402

import benchlib as bl  # noqa: E402

DESIGNS = ("gaussian", "t3", "heteroscedastic")
LEVELS = (0.1, 0.5, 0.9)
SLOPES = np.array([1.0, -0.5, 0.25, 0.0])
INTERCEPT = 1.0
NAMES = ["x0", "x1", "x2", "x3", "(intercept)"]
NOMINAL = 0.95
PARTS = ("accuracy", "timing", "coverage", "bias")


# -- data ------------------------------------------------------------------------------------


def draw(rng, design, rows):
    """(X, y) of `rows` rows of a design."""
    X = np.empty((rows, 4))
    X[:, 0] = rng.uniform(0.0, 2.0, rows)
    X[:, 1:] = bl.correlated_design(rng, rows, 3)
    if design == "gaussian":
        e = rng.standard_normal(rows)
    elif design == "t3":
        e = rng.standard_t(3.0, rows)
    elif design == "heteroscedastic":
        e = (0.5 + 0.5 * X[:, 0]) * rng.standard_normal(rows)
    else:
        raise ValueError(f"unknown design {design!r}")
    return X, INTERCEPT + X @ SLOPES + e


def true_coefficients(design, q):
    """The conditional q-quantile's coefficients, intercept last."""
    from scipy import stats

    if design == "t3":
        z = stats.t.ppf(q, 3.0)
    else:
        z = stats.norm.ppf(q)
    slopes = SLOPES.copy()
    if design == "heteroscedastic":
        slopes[0] += 0.5 * z
        return np.append(slopes, INTERCEPT + 0.5 * z)
    return np.append(slopes, INTERCEPT + z)


def renewable(X, y, q, batch_rows, **params):
    """The renewable fit of (X, y) in batches: the model and the seconds its partial_fit calls took."""
    from velomar import RenewableQuantileRegressor

    model = RenewableQuantileRegressor(quantile=q, backend="numpy", **params)
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # drift and convergence notes are not the subject here
        for start in range(0, len(y), batch_rows):
            model.partial_fit(X[start:start + batch_rows], y[start:start + batch_rows])
    return model, time.perf_counter() - started


def coefficients(model):
    return np.append(np.atleast_1d(model.coef_), model.intercept_)


def quantreg(X, y, q):
    """statsmodels QuantReg on all rows: coefficients, standard errors (intercept last), seconds."""
    import statsmodels.api as sm

    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = sm.QuantReg(y, np.column_stack([X, np.ones(len(y))])).fit(q=q, max_iter=5000)
    return np.asarray(result.params), np.asarray(result.bse), time.perf_counter() - started


def sklearn_quantile(X, y, q):
    from sklearn.linear_model import QuantileRegressor

    started = time.perf_counter()
    model = QuantileRegressor(quantile=q, alpha=0.0, solver="highs").fit(X, y)
    return np.append(model.coef_, model.intercept_), time.perf_counter() - started


def river_quantile(X, y, q, batch_rows):
    """River's LinearRegression with its Quantile loss behind its StandardScaler, one pass in batches."""
    import pandas as pd
    from river import linear_model, optim, preprocessing

    columns = NAMES[:-1]
    scaler = preprocessing.StandardScaler()
    model = linear_model.LinearRegression(loss=optim.losses.Quantile(alpha=q))
    started = time.perf_counter()
    for start in range(0, len(y), batch_rows):
        frame = pd.DataFrame(X[start:start + batch_rows], columns=columns)
        scaler.learn_many(frame)
        model.learn_many(scaler.transform_many(frame), pd.Series(y[start:start + batch_rows]))
    seconds = time.perf_counter() - started
    spread = np.sqrt(np.array([scaler.vars[name] for name in columns]))
    means = np.array([scaler.means[name] for name in columns])
    slopes = np.array([model.weights.get(name, 0.0) for name in columns]) / spread
    return np.append(slopes, model.intercept - slopes @ means), seconds


# -- accuracy ----------------------------------------------------------------------------------


def accuracy(args):
    rows_out, raw = [], []
    for d_index, design in enumerate(args.designs):
        rng = np.random.default_rng([args.seed, 1, d_index])
        X, y = draw(rng, design, args.rows)
        for q in args.levels:
            truth = true_coefficients(design, q)
            reference, se, qr_seconds = quantreg(X, y, q)
            fits = {}
            model, seconds = renewable(X, y, q, args.batch_rows, planned_rows=args.rows)
            fits["velomar, h planned for n"] = (coefficients(model), seconds, model.bandwidth_)
            model, seconds = renewable(X, y, q, args.batch_rows)
            fits["velomar, h planned for 1e6 (stream default)"] = (coefficients(model), seconds, model.bandwidth_)
            if not args.no_sklearn and (args.sklearn_cells is None or f"{design}:{q:g}" in args.sklearn_cells):
                beta, seconds = sklearn_quantile(X, y, q)
                fits["QuantileRegressor(highs) refit"] = (beta, seconds, None)
            try:
                beta, seconds = river_quantile(X, y, q, args.batch_rows)
                fits["River LinearRegression, Quantile loss"] = (beta, seconds, None)
            except ImportError:
                bl.progress("river is not installed: its rows are left out")
            fits["QuantReg (reference)"] = (reference, qr_seconds, None)
            for label, (beta, seconds, h) in fits.items():
                distance = np.abs(beta - reference) / se
                rows_out.append([design, q, label, *distance, float(distance.max()),
                                 float(np.max(np.abs(beta - truth) / se)), seconds,
                                 "—" if h is None else h])
                raw.append({"design": design, "quantile": q, "learner": label, "coefficients": beta.tolist(),
                            "distance_se": distance.tolist(), "seconds": seconds, "bandwidth": h,
                            "quantreg_se": se.tolist(), "truth": truth.tolist()})
            bl.progress(f"accuracy {design} q={q}: done")
    columns = ["design", "q", "fit", *[f"{name} / se" for name in NAMES], "max / se", "max to truth / se",
               "seconds", "h"]
    return bl.markdown_table(columns, rows_out), raw


# -- time per batch ----------------------------------------------------------------------------


def engine_times(backend, loss, rows, features, batches, seed, h):
    """Milliseconds of each timed engine update (the first update of the stream untimed) and mean iterations."""
    from velomar.backends import create_engine

    extra = {"loss": "quantile", "quantile": 0.9} if loss == "quantile" else {}
    engine = create_engine("cuda" if backend == "native" else "numpy", "float64", features + 1, **extra)
    rng = np.random.default_rng(seed)
    times, iterations = [], []
    scale = 1.345 if loss == "huber" else h
    for index in range(batches + 1):
        X, y = draw(rng, "heteroscedastic", rows)
        started = time.perf_counter()
        result = engine.update(*bl.update_args(X, y, features, scale, "none"))
        elapsed = time.perf_counter() - started
        if index:
            times.append(1e3 * elapsed)
            iterations.append(result["iterations"])
    return float(np.median(times)), float(np.mean(iterations))


def estimator_times(loss, rows, batches, seed):
    """Median milliseconds of the estimator's partial_fit (after the warm-up batches) with either loss."""
    from velomar import RenewableHuberRegressor, RenewableQuantileRegressor

    model = (RenewableQuantileRegressor(quantile=0.9, backend="numpy", planned_rows=rows * (batches + 2))
             if loss == "quantile" else RenewableHuberRegressor(backend="numpy", covariance="sandwich"))
    rng = np.random.default_rng(seed)
    times = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for index in range(batches + 2):
            X, y = draw(rng, "heteroscedastic", rows)
            started = time.perf_counter()
            model.partial_fit(X, y)
            if index >= 2:
                times.append(1e3 * (time.perf_counter() - started))
    return float(np.median(times))


def native_has_quantile():
    from velomar.backends import create_engine

    try:
        create_engine("cuda", "float64", 3, loss="quantile", quantile=0.5)
    except Exception as error:  # noqa: BLE001  (an engine without the loss, or no native module)
        return str(error).splitlines()[0]
    return None


def timing(args):
    from velomar.stream import bandwidth_rule

    shapes = [(1_000, 4), (10_000, 4)] if args.quick else [(1_000, 4), (10_000, 4), (100_000, 4)]
    missing_native = native_has_quantile()
    table, raw = [], []
    for rows, features in shapes:
        batches = 5 if rows >= 100_000 else 20
        h = bandwidth_rule(1.0, features + 1, 1_000_000)
        entry = {"rows": rows, "features": features}
        for backend in ("numpy", "native"):
            if backend == "native" and missing_native is not None:
                continue
            huber_ms, huber_it = engine_times(backend, "huber", rows, features, batches, args.seed, h)
            quantile_ms, quantile_it = engine_times(backend, "quantile", rows, features, batches, args.seed, h)
            entry[backend] = {"huber_ms": huber_ms, "quantile_ms": quantile_ms,
                              "huber_iterations": huber_it, "quantile_iterations": quantile_it}
            label = "NumPy engine" if backend == "numpy" else "native engine (" + bl.device_info()["label"] + ")"
            table.append([label + " update", rows, features + 1, huber_ms, huber_it, quantile_ms, quantile_it,
                          quantile_ms / huber_ms, "—"])
        huber_fit = estimator_times("huber", rows, batches, args.seed)
        quantile_fit = estimator_times("quantile", rows, batches, args.seed)
        entry["partial_fit"] = {"huber_ms": huber_fit, "quantile_ms": quantile_fit}
        refit_ms = None
        if not args.no_sklearn and rows <= 1_000:
            # A refit of every row so far: at the 10th batch of this size (at 10 batches of 10,000 rows
            # the refit takes minutes: see the accuracy table).
            rng = np.random.default_rng(args.seed)
            X, y = draw(rng, "heteroscedastic", 10 * rows)
            refit_ms = 1e3 * sklearn_quantile(X, y, 0.9)[1]
            entry["refit_10_batches_ms"] = refit_ms
        table.append(["estimator partial_fit (sandwich SE, drift test)", rows, features + 1, huber_fit, "—",
                      quantile_fit, "—", quantile_fit / huber_fit,
                      "—" if refit_ms is None else refit_ms])
        raw.append(entry)
        bl.progress(f"timing {rows} x {features + 1}: done")
    columns = ["what", "rows per batch", "p", "Huber ms", "Huber iterations", "quantile ms", "quantile iterations",
               "quantile / Huber", "QuantileRegressor refit of 10 batches ms"]
    note = ("native engine: " + ("measured" if missing_native is None else
                                 f"not measured, the native engine here has no quantile loss ({missing_native})"))
    return bl.markdown_table(columns, table) + "\n\n" + note, raw


# -- coverage ----------------------------------------------------------------------------------


def one_stream(design, seed, rows, batch_rows, levels):
    """Per level: (covered per coefficient, sandwich standard errors, estimate) of one stream."""
    from velomar import RenewableQuantileRegressor

    rng = np.random.default_rng(seed)
    X, y = draw(rng, design, rows)
    model = RenewableQuantileRegressor(quantile=list(levels), backend="numpy", planned_rows=rows)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for start in range(0, rows, batch_rows):
            model.partial_fit(X[start:start + batch_rows], y[start:start + batch_rows])
    out = {}
    for q, fitted in zip(levels, model.estimators_):
        truth = true_coefficients(design, q)
        bounds = fitted.conf_int(1.0 - NOMINAL)
        out[q] = {"covered": (bounds[:, 0] <= truth) & (truth <= bounds[:, 1]),
                  "se": (bounds[:, 1] - bounds[:, 0]) / (2 * 1.959963984540054),
                  "estimate": coefficients(fitted), "converged": all(r["converged"] for r in fitted.diagnostics_)}
    return out


def run_chunk(task):
    design, seeds, rows, batch_rows, levels = task
    return design, [one_stream(design, seed, rows, batch_rows, levels) for seed in seeds]


def _to_json(design, results):
    return json.dumps({"design": design, "streams": [
        {f"{q:g}": {key: (value.tolist() if isinstance(value, np.ndarray) else value) for key, value in entry.items()}
         for q, entry in result.items()} for result in results]})


def _from_log(path, levels):
    """{design: [per-stream results]} of every chunk the log holds."""
    found = {}
    if not path.exists():
        return found
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            if not line.strip():
                continue
            record = json.loads(line)
            for stream in record["streams"]:
                found.setdefault(record["design"], []).append(
                    {q: {key: (np.asarray(value) if isinstance(value, list) else value)
                         for key, value in stream[f"{q:g}"].items()} for q in levels})
    return found


def coverage(args):
    """Streams are drawn in chunks of 10 per design, the designs taking turns, and every finished chunk is
    appended to the log, so a run stopped early (or continued with --coverage-continue) keeps what it did."""
    log = bl.RESULTS_DIR / f"{args.output}-coverage.jsonl"
    log.parent.mkdir(parents=True, exist_ok=True)
    done = _from_log(log, args.levels) if args.coverage_continue else {}
    if not args.coverage_continue and log.exists():
        log.unlink()
    tasks = []
    chunk = 10
    for offset in range(0, args.streams, chunk):
        for d_index, design in enumerate(args.designs):
            if offset + chunk <= len(done.get(design, [])):
                continue
            seeds = np.random.SeedSequence([args.seed, 2, d_index, offset]).spawn(min(chunk, args.streams - offset))
            tasks.append((design, seeds, args.coverage_rows, args.coverage_batch_rows, args.levels))
    started = time.perf_counter()

    def record(design, results):
        with open(log, "a", encoding="utf-8") as handle:
            handle.write(_to_json(design, results) + "\n")
        done.setdefault(design, []).extend(results)
        bl.progress(f"coverage: {', '.join(f'{d} {len(r)}' for d, r in done.items())} streams, "
                    f"{time.perf_counter() - started:.0f} s")

    if args.workers > 1:
        # One extra process; the main process works through every other chunk itself.
        with ProcessPoolExecutor(max_workers=1) as pool:
            futures = [pool.submit(run_chunk, task) for task in tasks[1::2]]
            for task in tasks[0::2]:
                record(*run_chunk(task))
                while futures and futures[0].done():
                    record(*futures.pop(0).result())
            for future in futures:
                record(*future.result())
    else:
        for task in tasks:
            record(*run_chunk(task))
    return summarise_coverage(done, args)


def summarise_coverage(done, args):
    table, raw = [], {}
    for design in args.designs:
        results = done.get(design, [])
        if not results:
            continue
        raw[design] = {"streams": len(results)}
        for q in args.levels:
            covered = np.array([r[q]["covered"] for r in results], dtype=float)
            se = np.array([r[q]["se"] for r in results])
            estimates = np.array([r[q]["estimate"] for r in results])
            unconverged = sum(not r[q]["converged"] for r in results)
            R = len(results)
            rate = covered.mean(axis=0)
            mc = np.sqrt(rate * (1 - rate) / R)
            sd = estimates.std(axis=0, ddof=1)
            truth = true_coefficients(design, q)
            bias = (estimates.mean(axis=0) - truth) / sd
            cells = [f"{100 * c:.1f} ({100 * m:.2f})" for c, m in zip(rate, mc)]
            pooled = covered.mean()
            table.append([design, q, R, *cells,
                          f"{100 * pooled:.1f} ({100 * math.sqrt(pooled * (1 - pooled) / covered.size):.2f})",
                          f"{np.min(se.mean(axis=0) / sd):.3f}–{np.max(se.mean(axis=0) / sd):.3f}",
                          f"{np.max(np.abs(bias)):.3f}", unconverged])
            raw[design][f"{q:g}"] = {"coverage": rate.tolist(), "mc_error": mc.tolist(),
                                     "mean_se": se.mean(axis=0).tolist(), "sd": sd.tolist(),
                                     "bias_over_sd": bias.tolist(), "unconverged": unconverged}
    columns = ["design", "q", "streams", *[f"{name} % (MC)" for name in NAMES], "pooled % (MC)",
               "mean SE / SD", "max |bias| / SD", "streams with an unconverged batch"]
    return bl.markdown_table(columns, table), raw


# -- bandwidth bias ----------------------------------------------------------------------------


def bias(args):
    table, raw = [], []
    for d_index, design in enumerate(args.designs):
        for q in args.levels:
            truth = true_coefficients(design, q)
            rule, small, ses, hs = [], [], [], []
            for replicate in range(args.bias_replicates):
                rng = np.random.default_rng([args.seed, 3, d_index, int(100 * q), replicate])
                X, y = draw(rng, design, args.rows)
                model, _ = renewable(X, y, q, args.bias_batch_rows, planned_rows=args.rows)
                h = model.bandwidth_
                bounds = model.conf_int(0.05)
                ses.append((bounds[:, 1] - bounds[:, 0]) / (2 * 1.959963984540054))
                rule.append(coefficients(model))
                model, _ = renewable(X, y, q, args.bias_batch_rows, bandwidth=h / args.bias_shrink)
                small.append(coefficients(model))
                hs.append(h)
            rule, small, se = np.array(rule), np.array(small), np.mean(ses, axis=0)
            R = len(rule)
            for label, values in (("rule h", rule), (f"h / {args.bias_shrink:g}", small),
                                  (f"rule h − h / {args.bias_shrink:g} (paired)", rule - small)):
                centre = truth if "paired" not in label else 0.0
                deviation = (values - centre) / se
                mean, error = deviation.mean(axis=0), deviation.std(axis=0, ddof=1) / math.sqrt(R)
                table.append([design, q, label, f"{np.mean(hs):.4g}" if label == "rule h" else
                              (f"{np.mean(hs) / args.bias_shrink:.4g}" if "paired" not in label else "—"), R,
                              *[f"{m:+.3f} ({e:.3f})" for m, e in zip(mean, error)]])
                raw.append({"design": design, "quantile": q, "fit": label, "bandwidth": float(np.mean(hs)),
                            "mean_over_se": mean.tolist(), "mc_error": error.tolist(), "replicates": R})
            bl.progress(f"bias {design} q={q}: done")
    columns = ["design", "q", "fit", "h", "replicates", *[f"{name}: mean (MC) / se" for name in NAMES]]
    return bl.markdown_table(columns, table), raw


# -- main --------------------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default=",".join(PARTS), help=f"parts to run, of {', '.join(PARTS)}")
    parser.add_argument("--quick", action="store_true", help="small sizes: a check that everything runs")
    parser.add_argument("--designs", default=",".join(DESIGNS))
    parser.add_argument("--levels", default=",".join(str(q) for q in LEVELS))
    parser.add_argument("--rows", type=int, default=100_000, help="rows of the accuracy and bias streams")
    parser.add_argument("--batch-rows", type=int, default=1_000)
    parser.add_argument("--streams", type=int, default=1_000, help="coverage streams per design")
    parser.add_argument("--coverage-rows", type=int, default=10_000)
    parser.add_argument("--coverage-batch-rows", type=int, default=2_000)
    parser.add_argument("--coverage-continue", action="store_true",
                        help="keep the streams of the earlier run's log (results/<output>-coverage.jsonl) and add "
                             "the missing ones")
    parser.add_argument("--coverage-summary", action="store_true",
                        help="only summarise the streams the log holds (a run stopped early)")
    parser.add_argument("--bias-replicates", type=int, default=20)
    parser.add_argument("--bias-batch-rows", type=int, default=10_000)
    parser.add_argument("--bias-shrink", type=float, default=10.0, help="the small bandwidth is the rule's over this")
    parser.add_argument("--workers", type=int, default=2, choices=(1, 2),
                        help="2: the main process and one extra worker")
    parser.add_argument("--no-sklearn", action="store_true")
    parser.add_argument("--sklearn-cells", default=None, metavar="DESIGN:Q,...",
                        help="fit QuantileRegressor only in these cells, e.g. heteroscedastic:0.9 (a fit of "
                             "100,000 rows takes minutes)")
    parser.add_argument("--seed", type=int, default=2029)
    parser.add_argument("--output", default=None)
    args = parser.parse_args(argv)
    args.designs = [d for d in args.designs.split(",") if d]
    args.levels = tuple(float(q) for q in args.levels.split(",") if q)
    if args.sklearn_cells is not None:
        args.sklearn_cells = {cell.split(":")[0] + ":" + f"{float(cell.split(':')[1]):g}"
                              for cell in args.sklearn_cells.split(",") if cell}
    parts = [p for p in args.only.split(",") if p]
    for name in parts:
        if name not in PARTS:
            parser.error(f"unknown part {name!r}; choose from {', '.join(PARTS)}")
    for design in args.designs:
        if design not in DESIGNS:
            parser.error(f"unknown design {design!r}; choose from {', '.join(DESIGNS)}")
    if args.quick:
        args.rows, args.streams, args.bias_replicates = 20_000, 40, 3
    output = args.output = args.output or ("quantile_study-quick" if args.quick else "quantile_study")
    bl.require_sklearn()
    info = bl.machine_info()
    command = "python benchmarks/quantile_study.py " + " ".join(argv if argv is not None else sys.argv[1:])
    lines = ["# Renewable quantile regression: accuracy, cost per batch, coverage, bandwidth bias", "",
             *bl.describe_machine(info), f"- Command: `{command.strip()}`", ""]
    raw = {"machine": info, "arguments": vars(args)}
    started = time.perf_counter()
    if "accuracy" in parts:
        text, raw["accuracy"] = accuracy(args)
        lines += [f"## Accuracy at n = {args.rows:,} (distance in QuantReg standard errors)", "",
                  f"velomar: NumPy backend, batches of {args.batch_rows:,}; River: one pass in the same batches.", "",
                  text, ""]
    if "timing" in parts:
        text, raw["timing"] = timing(args)
        lines += ["## Time per batch (median ms; float64; heteroscedastic design, q = 0.9)", "", text, ""]
    if "coverage" in parts:
        if args.coverage_summary:
            log = bl.RESULTS_DIR / f"{output}-coverage.jsonl"
            text, raw["coverage"] = summarise_coverage(_from_log(log, args.levels), args)
        else:
            text, raw["coverage"] = coverage(args)
        lines += [f"## Coverage of the 95 % sandwich intervals ({args.coverage_rows:,} rows per stream in batches "
                  f"of {args.coverage_batch_rows:,}, bandwidth rule at the stream's rows)", "",
                  "Coverage % with the Monte-Carlo error sqrt(c (1 − c) / R) in points; 'mean SE / SD': the "
                  "average standard error over the spread of the estimates across streams (range over the "
                  "coefficients); bias in units of that spread.", "", text, ""]
    if "bias" in parts:
        text, raw["bias"] = bias(args)
        lines += [f"## Bandwidth bias at n = {args.rows:,}: mean deviation from the true quantile coefficients "
                  "in units of the rule fit's standard error", "",
                  f"Batches of {args.bias_batch_rows:,} rows; the same streams fitted with the rule's h and with "
                  f"h / {args.bias_shrink:g}; MC error in parentheses.", "", text, ""]
    seconds = time.perf_counter() - started
    lines.append(f"{seconds:.0f} s in all.")
    text = "\n".join(lines) + "\n"
    print(text)
    bl.write_text(bl.RESULTS_DIR / f"{output}.md", text)
    bl.write_text(bl.RESULTS_DIR / f"{output}.json", json.dumps(raw, indent=1, default=float))
    return 0


if __name__ == "__main__":
    sys.exit(main())
