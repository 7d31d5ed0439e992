"""Cost of the per-batch covariance bookkeeping next to one update.

For every backend, batch size and parameter count one stream is generated
(correlated Gaussian features, Student-t errors with 3 d.o.f.); the first
batch warms the engine up and each following batch is timed three ways:

- update:   the engine's update (host arrays, raw features, intercept
            appended by the engine), from the call to its return;
- model:    `ScoreAccumulator.add_batch` without K: one residual pass
            X beta (O(np)) and the O(n) score sums;
- sandwich: the same with K = X' diag(w^2 psi^2) X, one more Gram matrix.

The accumulators read the batch exactly as the estimator hands it to the
engine (host arrays of the engine dtype, raw features) and the coefficients
the update returned.  Medians over the timed batches are reported, with the
ratio to the update.  Forming the covariance from J and the sums (two p x p
Cholesky solves) happens only when standard errors are asked for, not per
batch; its time is listed too.

On the emulated CUDA device the "update" column is a CPU emulation of the
device code and far slower than a GPU.  So that the ratio a GPU user would
see is not hidden, the table also divides the measured host-side
accumulator time by the cost model's lower-bound update time on an A100 with
host input (cost_model.py, 2 Newton iterations); real kernels are slower
than that bound, so this ratio is an upper estimate.

Writes results/inference_cost[-quick].md and .json.  Measures and prints;
asserts nothing.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time

import numpy as np

import benchlib as bl
import cost_model as cm

TAU = 1.345


def parse_list(text, kind=str):
    return [kind(item) for item in text.split(",") if item]


def timed(function):
    started = time.perf_counter()
    value = function()
    return time.perf_counter() - started, value


def measure(backend, dtype, rows, params, batches, seed):
    """Median seconds of update, model and sandwich bookkeeping, and covariance formation."""
    from velomar.inference import ScoreAccumulator, covariance

    rng = np.random.default_rng(seed)
    features = params - 1
    beta = np.linspace(-1.0, 1.0, params)
    engine = bl.create_engine(backend, dtype, params)
    model = ScoreAccumulator(params)
    sandwich = ScoreAccumulator(params, meat=True)
    times = {"update": [], "model": [], "sandwich": []}
    for index in range(batches + 1):
        X = bl.correlated_design(rng, rows, features)
        y = X @ beta[:-1] + beta[-1] + rng.standard_t(3.0, rows)
        X = np.ascontiguousarray(X, dtype=dtype)
        y = np.ascontiguousarray(y, dtype=dtype)
        seconds, result = timed(lambda: engine.update(*bl.update_args(X, y, features, TAU, "none")))
        coefficients = result["coefficients"]
        model_seconds, _ = timed(lambda: model.add_batch(X, y, coefficients, TAU))
        sandwich_seconds, _ = timed(lambda: sandwich.add_batch(X, y, coefficients, TAU))
        if index == 0:
            continue  # warm-up: workspaces, the first estimate from zero
        times["update"].append(seconds)
        times["model"].append(model_seconds)
        times["sandwich"].append(sandwich_seconds)
    information = engine.state()["information"]
    formation = {}
    for kind, scores in (("model", model), ("sandwich", sandwich)):
        samples = [timed(lambda: covariance(information, scores, kind))[0] for _ in range(5)]
        formation[kind] = statistics.median(samples)
    return {name: statistics.median(values) for name, values in times.items()}, formation


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default="10000,100000")
    parser.add_argument("--params", default="8,64")
    parser.add_argument("--dtypes", default="float64")
    parser.add_argument("--backends", default="numpy,native")
    parser.add_argument("--batches", type=int, default=4, help="timed batches per point (after one warm-up)")
    parser.add_argument("--quick", action="store_true", help="2 timed batches per point")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    if args.quick:
        args.batches = 2

    info = bl.machine_info()
    backends = parse_list(args.backends)
    if "native" in backends and info["device"]["kind"] == "none":
        bl.progress(f"skipping the native backend: {info['device']['label']}")
        backends.remove("native")
    native_label = "native (" + ("emulated CUDA device, CPU" if info["device"]["kind"] == "emulated"
                                 else info["device"]["label"]) + ")"

    table, raw = [], []
    for backend in backends:
        for dtype in parse_list(args.dtypes):
            for rows in parse_list(args.rows, int):
                for params in parse_list(args.params, int):
                    bl.progress(f"{backend} {dtype} n={rows} p={params} ...")
                    t, formation = measure(backend, dtype, rows, params, args.batches, args.seed)
                    a100 = cm.predict_seconds(cm.update_cost(rows, params, dtype, iterations=2, transport="host"),
                                              cm.GPUS["A100"], dtype)["total"]
                    label = native_label if backend == "native" else "numpy"
                    table.append([label, dtype, rows, params, t["update"] * 1e3,
                                  t["model"] * 1e3, t["model"] / t["update"],
                                  t["sandwich"] * 1e3, t["sandwich"] / t["update"],
                                  formation["model"] * 1e3, formation["sandwich"] * 1e3,
                                  t["model"] / a100, t["sandwich"] / a100])
                    raw.append({"backend": backend, "dtype": dtype, "rows": rows, "params": params,
                                "seconds": t, "covariance_formation_seconds": formation,
                                "a100_update_seconds_lower_bound": a100})

    columns = ["backend", "dtype", "n", "p", "update ms", "model ms", "model / update",
               "sandwich ms", "sandwich / update", "form model cov ms", "form sandwich cov ms",
               "model / A100 update (model)", "sandwich / A100 update (model)"]
    lines = [
        "# Per-batch cost of the covariance types",
        "",
        *bl.describe_machine(info),
        f"- {args.batches} timed batches per point after one warm-up; medians; host input; "
        "p counts the intercept (p - 1 raw feature columns)",
        "- model / sandwich: `ScoreAccumulator.add_batch` per batch (model: residual pass and score sums; "
        "sandwich: the same plus K); 'form ... cov' is the p x p work done only when standard errors "
        "are read",
        "- the last two columns divide the measured host-side time by the cost model's lower bound of "
        "one update on an A100 with host input (an upper estimate of the ratio on that GPU)",
        "",
        bl.markdown_table(columns, table),
        "",
    ]
    text = "\n".join(lines)
    print(text)
    name = "inference_cost" + ("-quick" if args.quick else "")
    bl.write_text(bl.RESULTS_DIR / f"{name}.md", text)
    bl.write_text(bl.RESULTS_DIR / f"{name}.json",
                  json.dumps({"machine": info, "arguments": vars(args), "results": raw}, indent=2, default=float))
    return 0


if __name__ == "__main__":
    sys.exit(main())
