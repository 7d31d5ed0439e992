"""Coverage of the Wald intervals of the renewable Huber estimate.

Each replicate draws a stream of N = 20,000 rows (five correlated Gaussian
features and an intercept) and fits it in batches of 500 rows with
`RenewableHuberRegressor` on the NumPy backend (residual scale and
standardization from the first batch, covariance="sandwich", whose score
sums also hold what the model-based type needs); after the last batch it
reads the nominal 95 % intervals of both covariance types from `conf_int`.
Coverage is the share of replicates whose interval holds the true
coefficient, per coefficient, with its Monte-Carlo standard error
sqrt(c (1 - c) / R).

Error settings (all symmetric, so the Huber estimate targets the true
coefficients):
- gaussian:        e ~ N(0, 1)
- t3:              e ~ Student t with 3 degrees of freedom
- heteroscedastic: e = (0.5 + |x_1|) * N(0, 1), the spread growing with the
                   first feature (the model-based type ignores this).

Writes results/coverage_study.md and .json.  Measures and prints; asserts
nothing.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import benchlib as bl

SETTINGS = ("gaussian", "t3", "heteroscedastic")
TRUE_COEFFICIENTS = np.array([1.0, -0.5, 0.25, 0.0, 2.0, 1.0])  # five slopes, intercept last
TAU = 1.345
NOMINAL = 0.95


def errors(rng, setting, X):
    n = X.shape[0]
    if setting == "gaussian":
        return rng.standard_normal(n)
    if setting == "t3":
        return rng.standard_t(3.0, n)
    if setting == "heteroscedastic":
        return (0.5 + np.abs(X[:, 0])) * rng.standard_normal(n)
    raise ValueError(f"unknown setting {setting!r}")


def one_replicate(setting, seed, rows, batch_rows):
    """(covered model, covered sandwich, se model, se sandwich, estimate) of one stream."""
    import warnings

    from velomar import RenewableHuberRegressor
    from velomar.inference import standard_errors

    rng = np.random.default_rng(seed)
    p = TRUE_COEFFICIENTS.size
    est = RenewableHuberRegressor(tau=TAU, covariance="sandwich", backend="numpy")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # convergence is checked by the tests, not here
        for start in range(0, rows, batch_rows):
            n = min(batch_rows, rows - start)
            X = bl.correlated_design(rng, n, p - 1)
            y = X @ TRUE_COEFFICIENTS[:-1] + TRUE_COEFFICIENTS[-1] + errors(rng, setting, X)
            est.partial_fit(X, y)
    out = {"estimate": np.append(est.coef_, est.intercept_)}
    # The sandwich stream's sums hold everything the model-based type needs too,
    # so both are read from the one stream.
    for kind in ("sandwich", "model"):
        est.covariance = kind
        bounds = est.conf_int(1.0 - NOMINAL)
        out[kind] = (bounds[:, 0] <= TRUE_COEFFICIENTS) & (TRUE_COEFFICIENTS <= bounds[:, 1])
        out[kind + "_se"] = standard_errors(est.cov_params_)
    return out


def run_chunk(task):
    setting, seeds, rows, batch_rows = task
    return [one_replicate(setting, seed, rows, batch_rows) for seed in seeds]


def study(settings, replicates, rows, batch_rows, workers, seed):
    results = {}
    for index, setting in enumerate(settings):
        # Replicate i of a setting draws the same stream whatever the worker count.
        seeds = np.random.SeedSequence([seed, index]).spawn(replicates)
        chunks = [seeds[i::max(workers, 1) * 4] for i in range(max(workers, 1) * 4)]
        tasks = [(setting, chunk, rows, batch_rows) for chunk in chunks if chunk]
        started = time.perf_counter()
        if workers > 1:
            with ProcessPoolExecutor(max_workers=workers) as pool:
                parts = list(pool.map(run_chunk, tasks))
        else:
            parts = [run_chunk(task) for task in tasks]
        replicate_results = [r for part in parts for r in part]
        elapsed = time.perf_counter() - started
        bl.progress(f"{setting}: {replicates} replicates in {elapsed:.1f} s")
        results[setting] = {"replicates": replicate_results, "seconds": elapsed}
    return results


def summarise(results):
    names = [f"x{j}" for j in range(TRUE_COEFFICIENTS.size - 1)] + ["(intercept)"]
    table = []
    raw = {}
    for setting, entry in results.items():
        reps = entry["replicates"]
        R = len(reps)
        estimates = np.array([r["estimate"] for r in reps])
        empirical_sd = estimates.std(axis=0, ddof=1)
        raw[setting] = {"replicates": R, "seconds": entry["seconds"], "coefficients": {}}
        for kind in ("model", "sandwich"):
            covered = np.array([r[kind] for r in reps], dtype=float)
            se = np.array([r[kind + "_se"] for r in reps])
            coverage = covered.mean(axis=0)
            mc_error = np.sqrt(coverage * (1 - coverage) / R)
            for j, name in enumerate(names):
                within = abs(coverage[j] - NOMINAL) <= 0.015
                table.append([setting, kind, name, 100 * coverage[j], 100 * mc_error[j], within,
                              se[:, j].mean() / empirical_sd[j]])
                raw[setting]["coefficients"].setdefault(name, {})[kind] = {
                    "coverage": coverage[j], "mc_error": mc_error[j], "mean_se": se[:, j].mean(),
                    "empirical_sd": empirical_sd[j],
                }
            pooled = covered.mean()
            pooled_error = math.sqrt(pooled * (1 - pooled) / covered.size)
            table.append([setting, kind, "all (pooled)", 100 * pooled, 100 * pooled_error,
                          abs(pooled - NOMINAL) <= 0.015, None])
            raw[setting].setdefault("pooled", {})[kind] = {"coverage": pooled, "mc_error": pooled_error}
    return table, raw


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replicates", type=int, default=500)
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--batch-rows", type=int, default=500)
    parser.add_argument("--settings", default=",".join(SETTINGS))
    parser.add_argument("--workers", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--output", default="coverage_study")
    args = parser.parse_args(argv)
    settings = [s for s in args.settings.split(",") if s]
    for setting in settings:
        if setting not in SETTINGS:
            parser.error(f"unknown setting {setting!r}; choose from {', '.join(SETTINGS)}")

    info = bl.machine_info()
    started = time.perf_counter()
    results = study(settings, args.replicates, args.rows, args.batch_rows, args.workers, args.seed)
    elapsed = time.perf_counter() - started
    table, raw = summarise(results)

    columns = ["errors", "covariance", "coefficient", "coverage %", "MC error (points)",
               "within 95 ± 1.5", "mean SE / empirical SD"]
    lines = [
        "# Coverage of nominal 95 % intervals",
        "",
        *bl.describe_machine(info),
        f"- {args.replicates} replicates per setting; N = {args.rows:,} rows in batches of {args.batch_rows} "
        f"({math.ceil(args.rows / args.batch_rows)} updates); p = {TRUE_COEFFICIENTS.size - 1} features plus "
        f"an intercept; tau = {TAU}, scale from the first batch; RenewableHuberRegressor on the NumPy backend, float64; "
        f"{args.workers} worker process(es); {elapsed:.0f} s in all",
        f"- true coefficients (intercept last): {TRUE_COEFFICIENTS.tolist()}",
        "- MC error = sqrt(c (1 - c) / R); 'mean SE / empirical SD' compares the average reported standard "
        "error with the spread of the estimates across replicates; the pooled rows count all coefficients' "
        "intervals together (their MC error treats them as independent)",
        "",
        bl.markdown_table(columns, table),
        "",
    ]
    text = "\n".join(lines)
    print(text)
    bl.write_text(bl.RESULTS_DIR / f"{args.output}.md", text)
    bl.write_text(bl.RESULTS_DIR / f"{args.output}.json",
                  json.dumps({"machine": info, "arguments": vars(args), "seconds": elapsed, "results": raw},
                             indent=2, default=float))
    return 0


if __name__ == "__main__":
    sys.exit(main())
