"""Two properties of the stream object, measured over many replicates.

1. The residual-scale warm-up.  Streams with 30 % one-sided gross errors
   (targets shifted up by 30 residual scales), p = 5 features and an
   intercept, Gaussian noise of scale 1: the first batch has 12 to 2,000
   rows, later batches 100.  For each first-batch size: the share of
   streams whose scale, once frozen, lies within 25 % of the truth, next to
   the share for a scale estimated from the first batch alone (what a stream
   without the warm-up used).  Also p = 20 with clean t(3) noise and a
   42-row first batch: the share of streams whose scale is below half the
   truth.
2. Coverage of merged standard errors.  p = 20 features and an intercept,
   t(3) errors, 10,000 rows fitted as 8 shards of 1,250 rows in batches of
   100 (shard 0 fixes the units, the others start from it with
   `velomar.shard_like`, as `velomar.dask` does), then `velomar.merge`:
   coverage of nominal 95 % Wald intervals of the true coefficients,
   pooled over the 21 parameters, with its Monte-Carlo error; and the ratio
   of the mean standard error to the spread of the estimates.

Writes results/stream_study.md and .json.  Measures and prints; asserts
nothing.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import benchlib as bl

FIRST_BATCHES = (12, 50, 200, 500, 2000)


def warmup_replicate(first, seed, p=5, share=0.3):
    """(frozen scale, first-batch-only scale) of one contaminated stream."""
    import warnings

    from velomar import ConvergenceWarning, RenewableHuberRegressor
    from velomar.units import estimate_residual_scale, warmup_rows

    rng = np.random.default_rng(seed)
    n = max(first, warmup_rows(p + 1)) + 100
    X = rng.normal(size=(n, p))
    y = X @ np.linspace(-1.0, 1.0, p) + 0.5 + rng.normal(size=n)
    y[rng.random(n) < share] += 30.0
    est = RenewableHuberRegressor(backend="numpy")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        est.partial_fit(X[:first], y[:first])
        for start in range(first, n, 100):
            est.partial_fit(X[start:start + 100], y[start:start + 100])
        alone = estimate_residual_scale(X[:first], y[:first])
    return est.scale_, alone


def small_p20_replicate(seed, first=42, p=20):
    import warnings

    from velomar import ConvergenceWarning, RenewableHuberRegressor
    from velomar.units import estimate_residual_scale

    rng = np.random.default_rng(seed)
    n = 700
    X = rng.normal(size=(n, p))
    noise = rng.standard_t(3, size=n)
    y = X @ np.linspace(-1.0, 1.0, p) + noise
    true_scale = 1.482602218505602 * 0.7648923284  # normalized MAD of t(3): 1.4826 * median |t3|
    est = RenewableHuberRegressor(backend="numpy")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        est.partial_fit(X[:first], y[:first])
        for start in range(first, n, 100):
            est.partial_fit(X[start:start + 100], y[start:start + 100])
        alone = estimate_residual_scale(X[:first], y[:first])
    return est.scale_ / true_scale, alone / true_scale


def merge_replicate(seed, shards=8, rows=1250, batch=100, p=20):
    """(estimate, standard errors) of the merged model of one replicate."""
    import warnings

    import velomar
    from velomar import ConvergenceWarning, RenewableHuberRegressor

    rng = np.random.default_rng(seed)
    n = shards * rows
    X = rng.normal(size=(n, p))
    beta = np.append(np.linspace(-1.0, 1.0, p), 0.5)
    y = X @ beta[:-1] + beta[-1] + rng.standard_t(3, size=n)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        models = [RenewableHuberRegressor(backend="numpy")]
        for k in range(shards):
            if k:
                models.append(velomar.shard_like(models[0]))
            for start in range(k * rows, (k + 1) * rows, batch):
                models[k].partial_fit(X[start:start + batch], y[start:start + batch])
        merged = velomar.merge(models)
    return merged.stream_.parameters() - beta, merged.bse_


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--replicates", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--only", choices=("warmup", "merge"), help="run one of the two studies")
    args = parser.parse_args()
    R = args.replicates
    info = bl.machine_info()
    started = time.perf_counter()
    results = {"warmup": {}, "p20": {}, "merge": {}}
    with ProcessPoolExecutor(args.workers) as pool:
        for first in FIRST_BATCHES if args.only != "merge" else ():
            seeds = [args.seed * 1_000_003 + first * 10_007 + r for r in range(R)]
            pairs = list(pool.map(warmup_replicate, [first] * R, seeds, chunksize=8))
            frozen = np.array([pair[0] for pair in pairs])
            alone = np.array([pair[1] for pair in pairs])
            results["warmup"][first] = {"frozen_within_25": float(np.mean(np.abs(frozen - 1) <= 0.25)),
                                        "first_batch_within_25": float(np.mean(np.abs(alone - 1) <= 0.25))}
        if args.only != "merge":
            pairs = list(pool.map(small_p20_replicate, range(args.seed, args.seed + R), chunksize=8))
            results["p20"] = {"frozen_below_half": float(np.mean([pair[0] < 0.5 for pair in pairs])),
                              "first_batch_below_half": float(np.mean([pair[1] < 0.5 for pair in pairs])),
                              "frozen_within_25": float(np.mean([abs(pair[0] - 1) <= 0.25 for pair in pairs]))}
        if args.only != "warmup":
            outcomes = list(pool.map(merge_replicate, range(args.seed, args.seed + R), chunksize=4))
            errors = np.array([outcome[0] for outcome in outcomes])
            se = np.array([outcome[1] for outcome in outcomes])
            covered = np.abs(errors) <= 1.959963984540054 * se
            coverage = float(np.mean(covered))
            per_parameter = np.mean(covered, axis=0)
            results["merge"] = {"coverage": coverage,
                                "mc_error": math.sqrt(coverage * (1 - coverage) / covered.size),
                                "per_parameter_min": float(per_parameter.min()),
                                "per_parameter_max": float(per_parameter.max()),
                                "se_over_sd": float(np.mean(se.mean(axis=0) / errors.std(axis=0, ddof=1)))}
    elapsed = time.perf_counter() - started

    lines = ["# Stream study: scale warm-up and merged standard errors", "",
             *bl.describe_machine(info), "", f"{R} replicates per cell, NumPy backend, {elapsed:.0f} s.", ""]
    if results["warmup"]:
        q = results["p20"]
        lines += [
            "## Scale warm-up: 30 % one-sided gross errors, p = 5", "",
            "| first batch rows | scale from the first batch within 25 % (%) | frozen scale within 25 % (%) |",
            "|---|---|---|",
            *[f"| {first:,} | {100 * r['first_batch_within_25']:.1f} | {100 * r['frozen_within_25']:.1f} |"
              for first, r in results["warmup"].items()], "",
            f"p = 20, t(3) noise, first batch of 42 rows: scale below half the truth in "
            f"{100 * q['first_batch_below_half']:.1f} % of streams from the first batch alone, "
            f"{100 * q['frozen_below_half']:.1f} % once frozen (within 25 %: {100 * q['frozen_within_25']:.1f} %).",
            ""]
    if results["merge"]:
        m = results["merge"]
        lines += [
            "## Merged standard errors: 8 shards of 1,250 rows, p = 20, batches of 100", "",
            f"coverage of nominal 95 % intervals, pooled over 21 parameters: {100 * m['coverage']:.2f} % "
            f"(Monte-Carlo error {100 * m['mc_error']:.2f}); per parameter {100 * m['per_parameter_min']:.1f}-"
            f"{100 * m['per_parameter_max']:.1f} %; mean standard error / spread of the estimates: "
            f"{m['se_over_sd']:.3f}", ""]
    text = "\n".join(lines)
    bl.write_text(bl.RESULTS_DIR / "stream_study.md", text)
    bl.write_text(bl.RESULTS_DIR / "stream_study.json",
                  json.dumps({"machine": info, "replicates": R, "results": results}, indent=2, default=str))
    print(text)


if __name__ == "__main__":
    main()
