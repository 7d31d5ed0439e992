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
the update returned.  Best-of times are reported (the machine is shared, and
the minimum is the figure least disturbed by other work), with the ratio to
the update.  Forming the covariance from J and the sums (two p x p
Cholesky solves) happens only when standard errors are asked for, not per
batch; its time is listed too.

On the emulated CUDA device the "update" column is a CPU emulation of the
device code and far slower than a GPU.  So that the ratio a GPU user would
see is not hidden, the table also divides the measured host-side
accumulator time by a GPU step: the cost model's lower-bound update time on
an A100 with host input (cost_model.py, 2 Newton iterations) plus the
estimator's own host work per batch (validation and conversion, measured
around an engine that takes no time).  Real kernels are slower than that
bound, so this ratio is an upper estimate.

Writes results/inference_cost[-quick].md and .json.  Measures and prints;
asserts nothing.
"""

from __future__ import annotations

import argparse
import json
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


def best_of(function, repeats):
    return min(timed(function)[0] for _ in range(repeats))


class _InstantEngine:
    """Stands in for an engine whose update takes no time: returns a fixed result."""

    def __init__(self, result):
        self._result = result

    def update(self, *args):
        return dict(self._result)

    def state(self):
        return {key: self._result[key] for key in ("coefficients", "information", "n_samples_seen",
                                                   "batch_count", "previous_lambda", "weight_sum")}


def estimator_overhead(X, y, repeats):
    """Seconds of the estimator's own per-batch host work (validation, conversion,
    bookkeeping) around an engine that takes no time; None when it cannot be measured."""
    try:
        import warnings

        from velomar import RenewableHuberRegressor

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            estimator = RenewableHuberRegressor(backend="numpy", scale=1.0, max_iter=1)
            estimator.partial_fit(X[:100], y[:100])
            result = estimator._engine.update(*bl.update_args(X[:100], y[:100], X.shape[1], TAU, "none"))
            estimator._engine = _InstantEngine(result)
            return best_of(lambda: estimator.partial_fit(X, y), repeats)
    except Exception as error:  # the estimator's internals are not a stable interface
        bl.progress(f"estimator overhead not measured: {error!r}")
        return None


def measure(backend, dtype, rows, params, batches, repeats, seed):
    """Best-of seconds of update, model and sandwich bookkeeping, covariance formation,
    one finiteness pass over the batch and the estimator's host work per batch."""
    from velomar.inference import ScoreAccumulator, covariance

    rng = np.random.default_rng(seed)
    features = params - 1
    beta = np.linspace(-1.0, 1.0, params)
    engine = bl.create_engine(backend, dtype, params)
    times = {"update": [], "model": [], "sandwich": [], "pass": []}
    model = sandwich = None
    for index in range(batches + 1):
        X = bl.correlated_design(rng, rows, features)
        y = X @ beta[:-1] + beta[-1] + rng.standard_t(3.0, rows)
        X = np.ascontiguousarray(X, dtype=dtype)
        y = np.ascontiguousarray(y, dtype=dtype)
        seconds, result = timed(lambda: engine.update(*bl.update_args(X, y, features, TAU, "none")))
        coefficients = result["coefficients"]
        if index == 0:
            continue  # warm-up: workspaces, the first estimate from zero
        times["update"].append(seconds)
        times["model"].append(best_of(lambda: ScoreAccumulator(params).add_batch(X, y, coefficients, TAU),
                                      repeats))
        times["sandwich"].append(best_of(
            lambda: ScoreAccumulator(params, meat=True).add_batch(X, y, coefficients, TAU), repeats))
        times["pass"].append(best_of(lambda: bool(np.all(np.isfinite(X))), repeats))
        model = ScoreAccumulator(params).add_batch(X, y, coefficients, TAU)
        sandwich = ScoreAccumulator(params, meat=True).add_batch(X, y, coefficients, TAU)
    information = engine.state()["information"]
    best = {name: min(values) for name, values in times.items()}
    for kind, scores in (("model", model), ("sandwich", sandwich)):
        best["form_" + kind] = best_of(lambda: covariance(information, scores, kind), repeats)
    best["estimator"] = estimator_overhead(X, y, repeats)
    return best


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default="10000,100000")
    parser.add_argument("--params", default="8,64")
    parser.add_argument("--dtypes", default="float64")
    parser.add_argument("--backends", default="numpy,native")
    parser.add_argument("--batches", type=int, default=3, help="timed batches per point (after one warm-up)")
    parser.add_argument("--repeats", type=int, default=5, help="repeats of each bookkeeping measurement")
    parser.add_argument("--quick", action="store_true", help="2 timed batches, 3 repeats")
    parser.add_argument("--blas-threads", type=int, default=None,
                        help="limit the BLAS thread pools (threadpoolctl), e.g. 1 on a shared machine")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args(argv)
    if args.blas_threads is not None:
        from threadpoolctl import threadpool_limits

        threadpool_limits(limits=args.blas_threads, user_api="blas")
    if args.quick:
        args.batches, args.repeats = 2, 3

    info = bl.machine_info()
    backends = parse_list(args.backends)
    if "native" in backends and info["device"]["kind"] == "none":
        bl.progress(f"skipping the native backend: {info['device']['label']}")
        backends.remove("native")
    native_label = "native (" + ("emulated, CPU" if info["device"]["kind"] == "emulated"
                                 else info["device"]["label"]) + ")"

    table, raw = [], []
    for backend in backends:
        for dtype in parse_list(args.dtypes):
            for rows in parse_list(args.rows, int):
                for params in parse_list(args.params, int):
                    bl.progress(f"{backend} {dtype} n={rows} p={params} ...")
                    t = measure(backend, dtype, rows, params, args.batches, args.repeats, args.seed)
                    a100 = cm.predict_seconds(cm.update_cost(rows, params, dtype, iterations=2, transport="host"),
                                              cm.GPUS["A100"], dtype)["total"]
                    gpu_step = a100 + (t["estimator"] or 0.0)
                    label = native_label if backend == "native" else "numpy"
                    table.append([label, dtype, rows, params, t["update"] * 1e3,
                                  t["model"] * 1e3, t["model"] / t["update"],
                                  t["sandwich"] * 1e3, t["sandwich"] / t["update"],
                                  t["form_model"] * 1e3, t["form_sandwich"] * 1e3, t["pass"] * 1e3,
                                  None if t["estimator"] is None else t["estimator"] * 1e3,
                                  a100 * 1e3, t["model"] / gpu_step, t["sandwich"] / gpu_step])
                    raw.append({"backend": backend, "dtype": dtype, "rows": rows, "params": params,
                                "seconds": t, "a100_update_seconds_lower_bound": a100})

    columns = ["backend", "dtype", "n", "p", "update ms", "model ms", "model / update",
               "sandwich ms", "sandwich / update", "form model cov ms", "form sandwich cov ms",
               "one pass over X ms", "estimator host work ms", "A100 update ms (cost model)",
               "model / A100 step", "sandwich / A100 step"]
    lines = [
        "# Per-batch cost of the covariance types",
        "",
        *bl.describe_machine(info),
        f"- BLAS threads: {'as installed' if args.blas_threads is None else args.blas_threads}",
        f"- best of {args.batches} timed batches (after one warm-up) for the update; best of {args.repeats} "
        "repeats per batch for everything else; host input; p counts the intercept (p - 1 raw feature "
        "columns)",
        "- model / sandwich: `ScoreAccumulator.add_batch` per batch (model: residual pass and score sums; "
        "sandwich: the same plus K). 'form ... cov' is the p x p work done only when standard errors are "
        "read. 'one pass over X' is one finiteness check of the batch, a pass the estimator's validation "
        "already makes (twice) for every batch; 'estimator host work' is partial_fit around an engine that "
        "takes no time",
        "- A100 step = the cost model's lower bound of one update on an A100 with host input plus the "
        "estimator's host work: the ratios a GPU user would see at most (real kernels are slower than the "
        "bound)",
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
