"""Fitting on a local Dask cluster: the "sequential" and "parallel" strategies with 1 and 2 workers.

A stream of heavy-tailed rows (t(3) errors, 5 % gross outliers) is made of
partitions that the workers generate themselves from their index and a seed
(`dask.dataframe.from_map`), as they would read their share of a data set
from files: no row passes through the calling process except where the
strategy asks for it.  For each number of worker processes (one thread
each) a `distributed.LocalCluster` is started, one untimed fit warms it up,
and then each strategy is timed over repeated fits; the best time is kept
(the machine is shared).  The NumPy (CPU) backend is used throughout.

The table gives the seconds, rows per second, and how far each fit lies
from the sequential one in units of its largest coefficient standard error.

"sequential" absorbs every batch in the calling process while the workers
read ahead; "parallel" absorbs on one engine per worker and merges the
states (one p x p matrix and one p-vector per worker).  On this machine the
workers and the client share two CPUs with other work, so speed-ups are
bounded by what is left of them.

Writes results/dask_scaling[-quick].md and .json.  Measures and prints;
asserts nothing.
"""

from __future__ import annotations

import argparse
import json
import logging
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib as bl  # noqa: E402


def make_partition(index, rows, p, seed):
    import pandas as pd

    rng = np.random.default_rng([seed, index])
    beta = np.random.default_rng(seed).normal(size=p)
    X = rng.normal(size=(rows, p))
    y = X @ beta + 1.0 + rng.standard_t(3, size=rows)
    y[rng.random(rows) < 0.05] += 40.0
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(p)])
    frame["y"] = y
    return frame


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small run (CI)")
    parser.add_argument("--rows", type=int, default=None, help="rows in all (default 1,600,000; quick 200,000)")
    parser.add_argument("--partitions", type=int, default=16)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--batch-rows", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=None, help="timed fits per cell (default 3; quick 1)")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    args = parser.parse_args(argv)
    rows = args.rows or (200_000 if args.quick else 1_600_000)
    repeats = args.repeats or (1 if args.quick else 3)

    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    import velomar
    import velomar.dask as vd
    from velomar import inference

    info = bl.machine_info()
    per_part = rows // args.partitions
    frame = dd.from_map(make_partition, range(args.partitions), rows=per_part, p=args.features, seed=7)
    n = per_part * args.partitions
    results = []
    reference = None
    for workers in args.workers:
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
            def run(strategy):
                model = velomar.RenewableHuberRegressor(backend="numpy", batch_size=args.batch_rows)
                start = time.perf_counter()
                vd.fit(model, frame, target="y", strategy=strategy, client=client)
                return time.perf_counter() - start, model

            run("parallel")  # warm-up: worker imports and first allocations
            for strategy in ("sequential", "parallel"):
                times, model = [], None
                for _ in range(repeats):
                    elapsed, model = run(strategy)
                    times.append(elapsed)
                if reference is None:
                    reference = model
                    se = _max_standard_error(reference, frame, inference)
                distance = float(np.max(np.abs(np.append(model.coef_, model.intercept_)
                                               - np.append(reference.coef_, reference.intercept_)))) / se
                best = min(times)
                results.append({"strategy": strategy, "workers": workers, "seconds": best, "rows_per_s": n / best,
                                "distance_se": distance, "batches": model.n_batches_})
                print(f"{strategy:>10} on {workers} worker(s): {best:.2f} s, {n / best:,.0f} rows/s, "
                      f"{distance:.2g} SE from sequential", flush=True)

    stem = "dask_scaling-quick" if args.quick else "dask_scaling"
    columns = ["strategy", "workers", "seconds", "rows/s", "distance from sequential (SE)", "batches"]
    table = bl.markdown_table(columns, [[r["strategy"], r["workers"], r["seconds"], r["rows_per_s"],
                                         r["distance_se"], r["batches"]] for r in results])
    text = "\n".join([
        "# Dask strategies on a local cluster (NumPy backend)", "",
        *bl.describe_machine(info), "",
        f"{n:,} rows, p = {args.features} features and an intercept, {args.partitions} partitions generated on "
        f"the workers, batches of {args.batch_rows:,} rows; best of {repeats} fit(s) per cell; one thread per "
        "worker process. Every engine here is the NumPy backend (CPU); none of these figures involves the "
        "emulated device.", "",
        table, "",
    ])
    bl.write_text(bl.RESULTS_DIR / f"{stem}.md", text)
    bl.write_text(bl.RESULTS_DIR / f"{stem}.json", json.dumps({"machine": info, "results": results}, indent=2,
                                                              default=str))
    print(text)


def _max_standard_error(model, frame, inference):
    """Largest standard error of the model-based covariance, in the units of the data."""
    se = getattr(model, "bse_", None)
    if se is not None:
        return float(np.max(se))
    t = model.stream_.transform
    p = model.n_features_in_ + 1
    scores = inference.ScoreAccumulator(p)
    coefficients = model.engine_state()["coefficients"]
    for part in frame.to_delayed():
        part = part.compute()
        X = (part.drop(columns="y").to_numpy() - t["x_center"]) / t["x_scale"]
        y = (part["y"].to_numpy() - t["y_center"]) / t["y_unit"]
        scores.add_batch(X, y, coefficients, model.tau * model.scale_ / t["y_unit"])
    cov = inference.covariance(model.engine_state()["information"], scores, "model")
    A = inference.standardisation_map(t["x_scale"], t["x_center"], t["y_unit"])
    return float(np.max(inference.standard_errors(inference.transform_covariance(cov, A))))


if __name__ == "__main__":
    main()
