"""Update throughput of the renewable Huber engines, with accuracy next to time.

For every (batch rows, parameters) point one stream of batches is generated
(correlated Gaussian features, Student-t errors with 2 d.o.f. and 5 % gross
outliers). Each engine configuration absorbs the whole stream: the first
batch warms the engine up (workspace growth, the first estimate from zero) and
the following batches are timed one update each. The same stream then goes
through the NumPy backend, scikit-learn's SGDRegressor(loss="huber")
.partial_fit and a full-data HuberRegressor refit.

Accuracy is reported as the Euclidean distance of the final estimate (all p
coefficients, intercept included) to the true coefficients and to the
full-data Huber M-estimate with the same threshold tau on the same rows.

Writes results/throughput[-quick].md, .png and .json. Measures and prints;
it never asserts anything about the timings.
"""

from __future__ import annotations

import argparse
import json
import sys
import time

import numpy as np

import benchlib as bl
import cost_model as cm

FULL_GRID = {
    "rows": [1_000, 10_000, 100_000],
    "params": [8, 64, 256],
    "dtypes": ["float64", "float32"],
    "penalties": ["none", "l1"],
    "inputs": ["host", "dlpack"],
    "graphs": [False, True],
    "fast_math": [False, True],
}


def parse_list(text, kind=str):
    return [kind(item) for item in text.split(",") if item]


def parse_flags(text):
    mapping = {"off": False, "on": True, "0": False, "1": True, "false": False, "true": True}
    return [mapping[item.lower()] for item in text.split(",") if item]


def native_configs(args, rows, params):
    """(dtype, penalty, input, graphs, fast_math) tuples to run at one point."""
    configs = []
    if args.quick:
        # Base grid: host input, penalty none, tuning flags off.
        for dtype in args.dtypes:
            configs.append((dtype, "none", "host", False, False))
        # The other axes, one at a time and all together, at one point (and
        # DLPack input also at the largest batch).
        if (rows, params) == (10_000, 64):
            for dtype in args.dtypes:
                configs += [(dtype, "l1", "host", False, False), (dtype, "none", "dlpack", False, False),
                            (dtype, "none", "host", True, False)]
                if dtype == "float32":  # fast math is a float32 option
                    configs += [(dtype, "none", "host", False, True), (dtype, "none", "dlpack", True, True)]
                else:
                    configs.append((dtype, "none", "dlpack", True, False))
        if (rows, params) == (100_000, 64):
            for dtype in args.dtypes:
                configs.append((dtype, "none", "dlpack", False, False))
        return configs
    for dtype in args.dtypes:
        for penalty in args.penalties:
            for transport in args.inputs:
                for graphs in args.graphs:
                    for fast in args.fast_math:
                        if fast and dtype != "float32":
                            continue  # fast math (TF32) exists for float32 engines only
                        configs.append((dtype, penalty, transport, graphs, fast))
    return configs


def timed_batch_count(args, rows, params):
    if args.timed_batches:
        count = args.timed_batches
    elif args.quick:
        count = min(8, max(2, round(4e4 / rows)))
    else:
        count = min(20, max(3, round(1e6 / rows)))
    # Keep the float64 stream under ~1.2 GB.
    cap = int(1.5e8 // (rows * params)) - 1
    return max(2, min(count, cap))


class Stream:
    def __init__(self, rows, params, batches, seed, tau):
        rng = np.random.default_rng([seed, rows, params])
        features = params - 1
        self.rows, self.params, self.batches, self.tau = rows, params, batches, tau
        self.features = features
        self.beta = np.concatenate([rng.uniform(-1.0, 1.0, features), [0.5]])  # last: intercept
        total = rows * batches
        self.X = bl.correlated_design(rng, total, features)
        self.y = self.X @ self.beta[:-1] + self.beta[-1] + bl.noise(rng, total, "heavy")
        self._cast = {}

    def batch(self, k, dtype="float64"):
        if dtype not in self._cast:
            self._cast[dtype] = (np.ascontiguousarray(self.X, dtype=dtype), np.ascontiguousarray(self.y, dtype=dtype))
        X, y = self._cast[dtype]
        lo, hi = k * self.rows, (k + 1) * self.rows
        return X[lo:hi], y[lo:hi]

    def release(self, dtype):
        self._cast.pop(dtype, None)


def distances(beta, stream, beta_full):
    beta = np.asarray(beta, dtype=np.float64)
    return float(np.linalg.norm(beta - stream.beta)), float(np.linalg.norm(beta - beta_full))


def run_engine(backend, stream, dtype, penalty, transport, graphs, fast, args, producer):
    engine = bl.create_engine(backend, dtype, stream.params, device_id=args.device_id,
                              cuda_graphs=graphs, fast_math=fast)
    times, iterations, rounds = [], [], []
    result = None
    for k in range(stream.batches):
        X, y = stream.batch(k, dtype)
        if transport == "dlpack":
            X, y = producer(X), producer(y)
            producer.synchronize()
            call = engine.update_device
        else:
            call = engine.update
        before = engine.features() if backend == "native" else None
        start = time.perf_counter()
        result = call(*bl.update_args(X, y, stream.features, stream.tau, penalty))
        elapsed = time.perf_counter() - start
        if k == 0:
            continue  # warm-up batch
        times.append(elapsed)
        iterations.append(int(result["iterations"]))
        if before is not None:
            after = engine.features()
            if after.get("cuda_graphs_enabled") and after["graph_captures"] > before["graph_captures"]:
                rounds.append(after["graph_replays"] - before["graph_replays"] + 1)
    flags = engine.features() if backend == "native" else {}
    return {
        "times": times,
        "iterations": float(np.mean(iterations)),
        "rounds": float(np.mean(rounds)) if rounds else None,
        "coefficients": np.asarray(result["coefficients"], dtype=np.float64),
        "graphs_enabled": bool(flags.get("cuda_graphs_enabled", False)),
        "fast_math_enabled": bool(flags.get("fast_math_enabled", False)),
    }


def run_sgd(stream, args):
    from sklearn.linear_model import SGDRegressor

    model = SGDRegressor(loss="huber", epsilon=stream.tau, penalty=None, random_state=args.seed)
    times = []
    for k in range(stream.batches):
        X, y = stream.batch(k)
        start = time.perf_counter()
        model.partial_fit(X, y)
        elapsed = time.perf_counter() - start
        if k:
            times.append(elapsed)
    return times, np.concatenate([model.coef_, np.atleast_1d(model.intercept_)])


def run_huber_refit(stream):
    from sklearn.linear_model import HuberRegressor

    model = HuberRegressor(epsilon=stream.tau, alpha=0.0, max_iter=1000)
    start = time.perf_counter()
    model.fit(stream.X, stream.y)
    elapsed = time.perf_counter() - start
    return elapsed, np.concatenate([model.coef_, [model.intercept_]]), model.n_iter_ >= 1000


def summarize(name, dtype, penalty, transport, graphs, fast, stream, times, beta, beta_full, iterations=None,
              rounds=None, note=""):
    median = float(np.median(times))
    d_true, d_full = distances(beta, stream, beta_full)
    return {
        "engine": name, "dtype": dtype, "penalty": penalty, "input": transport, "graphs": graphs,
        "fast_math": fast, "rows": stream.rows, "params": stream.params, "timed_batches": len(times),
        "ms_per_batch": median * 1e3, "rows_per_s": stream.rows / median, "iterations": iterations,
        "rounds": rounds, "dist_true": d_true, "dist_full": d_full, "note": note,
    }


def flag_text(requested, enabled):
    if not requested:
        return "off"
    return "on" if enabled else "on (fell back)"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Update throughput of the renewable Huber engines.")
    parser.add_argument("--quick", action="store_true", help="small grid (a few minutes on a CPU)")
    parser.add_argument("--rows", type=lambda t: parse_list(t, int), help="batch rows, e.g. 1000,10000")
    parser.add_argument("--params", type=lambda t: parse_list(t, int), help="parameters incl. intercept")
    parser.add_argument("--dtypes", type=parse_list)
    parser.add_argument("--penalties", type=parse_list)
    parser.add_argument("--inputs", type=parse_list, help="host,dlpack")
    parser.add_argument("--graphs", type=parse_flags, help="off,on")
    parser.add_argument("--fast-math", type=parse_flags, help="off,on")
    parser.add_argument("--timed-batches", type=int, help="timed updates per configuration")
    parser.add_argument("--no-native", action="store_true", help="skip the native engine")
    parser.add_argument("--no-sklearn", action="store_true", help="skip the scikit-learn comparators")
    parser.add_argument("--tau", type=float, default=1.345)
    parser.add_argument("--seed", type=int, default=20240607)
    parser.add_argument("--device-id", type=int, default=0)
    parser.add_argument("--out", default=None, help="output stem (default results/throughput[-quick])")
    args = parser.parse_args(argv)

    grid = dict(FULL_GRID)
    if args.quick:
        grid["params"] = [8, 64]
    for key in grid:
        if getattr(args, key, None) is None:
            setattr(args, key, grid[key])

    bl.quiet_sklearn_warnings()
    info = bl.machine_info(args.device_id)
    device = info["device"]
    run_native = not args.no_native and device["kind"] != "none"
    producer = bl.DLPackProducer(args.device_id) if run_native else None
    have_sklearn = not args.no_sklearn and info["sklearn"] is not None
    stem = args.out or str(bl.RESULTS_DIR / ("throughput-quick" if args.quick else "throughput"))
    bl.progress(f"throughput: device {device['label']}; CPU {info['cpu']}")

    records, notes = [], []
    if not run_native:
        notes.append(f"Native engine skipped: {device['label']}.")
    if run_native and "dlpack" in args.inputs and not producer.available:
        notes.append("DLPack rows skipped: no DLPack producer (install CuPy or PyTorch on a GPU machine).")
    if not have_sklearn:
        notes.append("scikit-learn comparators skipped (not installed or --no-sklearn).")

    started = time.perf_counter()
    for rows in args.rows:
        for params in args.params:
            batches = timed_batch_count(args, rows, params) + 1
            stream = Stream(rows, params, batches, args.seed, args.tau)
            point = f"rows={rows:,} p={params} ({batches} batches)"
            ref_start = time.perf_counter()
            beta_full = bl.huber_full_fit(bl.with_intercept(stream.X), stream.y, args.tau)
            ref_time = time.perf_counter() - ref_start
            records.append(summarize("full-data Huber M-estimate (NumPy Newton, same tau; refit)", "float64",
                                     "none", "host", "—", "—", stream, [ref_time], beta_full, beta_full,
                                     note="one refit on all rows of the stream"))
            if run_native:
                for dtype, penalty, transport, graphs, fast in native_configs(args, rows, params):
                    if transport == "dlpack" and not producer.available:
                        continue
                    label = f"native {dtype} {penalty} {transport} graphs={graphs} fast_math={fast}"
                    bl.progress(f"  {point}: {label}")
                    try:
                        out = run_engine("native", stream, dtype, penalty, transport, graphs, fast, args, producer)
                    except Exception as error:  # a failing configuration is reported, not fatal
                        notes.append(f"{point} {label} failed: {type(error).__name__}: {error}")
                        continue
                    rec = summarize("native", dtype, penalty, transport,
                                    flag_text(graphs, out["graphs_enabled"]),
                                    flag_text(fast, out["fast_math_enabled"]), stream, out["times"],
                                    out["coefficients"], beta_full, out["iterations"], out["rounds"])
                    records.append(rec)
            numpy_dtypes = args.dtypes
            numpy_penalties = args.penalties if not args.quick else (
                ["none", "l1"] if (rows, params) == (10_000, 64) else ["none"])
            for dtype in numpy_dtypes:
                for penalty in numpy_penalties:
                    bl.progress(f"  {point}: numpy {dtype} {penalty}")
                    out = run_engine("numpy", stream, dtype, penalty, "host", False, False, args, None)
                    records.append(summarize("NumPy backend", dtype, penalty, "host", "—", "—", stream,
                                             out["times"], out["coefficients"], beta_full, out["iterations"]))
            if have_sklearn:
                bl.progress(f"  {point}: SGDRegressor")
                times, beta = run_sgd(stream, args)
                records.append(summarize("SGDRegressor(huber).partial_fit", "float64", "none", "host", "—", "—",
                                         stream, times, beta, beta_full, note="one pass, invscaling schedule"))
                bl.progress(f"  {point}: HuberRegressor refit")
                elapsed, beta, capped = run_huber_refit(stream)
                records.append(summarize("HuberRegressor full-data refit", "float64", "none", "host", "—", "—",
                                         stream, [elapsed], beta, beta_full,
                                         note="one refit on all rows; scale estimated"
                                              + ("; hit max_iter" if capped else "")))
            for dtype in list(stream._cast):
                stream.release(dtype)
    total = time.perf_counter() - started

    write_outputs(stem, args, info, records, notes, total)
    return 0


def model_row(rec, gpu_names=("A100", "RTX4090"), this_gpu=None):
    """Cost-model figures of a native row: bytes, flops, effective rates and GPU
    predictions (for the named GPUs, then for `this_gpu` when given)."""
    iterations = max(1.0, rec["iterations"] or 1.0)
    rounds = None if rec["rounds"] is None else max(0.0, rec["rounds"] - 1.0)
    transport = "dlpack" if rec["input"] == "dlpack" else "host"
    cost = cm.update_cost(rec["rows"], rec["params"], rec["dtype"], iterations=iterations, rounds=rounds,
                          penalty=rec["penalty"], transport=transport)
    seconds = rec["ms_per_batch"] / 1e3
    gpus = [cm.GPUS[name] for name in gpu_names] + ([this_gpu] if this_gpu is not None else [])
    predictions = [cm.predict_seconds(cost, gpu, rec["dtype"], fast_math=rec["fast_math"] == "on",
                                      graphs=rec["graphs"] == "on")["total"] for gpu in gpus]
    return cost, seconds, predictions


def write_outputs(stem, args, info, records, notes, total_seconds):
    device = info["device"]
    native_label = "native (emulated device, CPU)" if device["kind"] == "emulated" else "native (GPU)"
    columns = ["engine", "dtype", "penalty", "input", "graphs", "fast math", "rows", "p", "timed", "ms/batch",
               "rows/s", "iters", "‖β−β*‖", "‖β−β_full‖", "note"]
    table = []
    for r in records:
        engine = native_label if r["engine"] == "native" else r["engine"]
        table.append([engine, r["dtype"], r["penalty"], r["input"], fmt_flag(r["graphs"]), fmt_flag(r["fast_math"]),
                      r["rows"], r["params"], r["timed_batches"], r["ms_per_batch"], r["rows_per_s"],
                      r["iterations"], r["dist_true"], r["dist_full"], r["note"]])
    # The GPU measured here, from its own properties, beside the two reference GPUs.
    this_gpu = cm.gpu_from_properties(device.get("properties")) if device["kind"] == "gpu" else None
    model_rows = []
    for r in records:
        if r["engine"] != "native":
            continue
        cost, seconds, predictions = model_row(r, this_gpu=this_gpu)
        a100, r4090 = predictions[:2]
        row = [r["dtype"], r["penalty"], r["input"], fmt_flag(r["graphs"]), fmt_flag(r["fast_math"]),
               r["rows"], r["params"], r["iterations"], r["ms_per_batch"], cost.device_bytes / 1e6,
               cost.flops / 1e9, cost.device_bytes / seconds / 1e9, cost.flops / seconds / 1e9,
               a100 * 1e3, r4090 * 1e3, seconds / a100]
        if this_gpu is not None:
            row += [predictions[2] * 1e3, seconds / predictions[2]]
        model_rows.append(row)
    model_columns = ["dtype", "penalty", "input", "graphs", "fast math", "rows", "p", "iters",
                     "measured ms", "model MB", "model GFLOP", "eff. GB/s", "eff. GFLOP/s",
                     "A100 model ms", "RTX 4090 model ms", "measured / A100 model"]
    if this_gpu is not None:
        model_columns += ["this GPU model ms", "measured / this GPU model"]
    lines = [f"# Update throughput{' (quick mode)' if args.quick else ''}", ""]
    lines += bl.describe_machine(info)
    lines += [
        f"- Stream: correlated Gaussian features (ρ = 0.5), Student-t errors with 2 d.o.f. and 5 % gross outliers "
        f"(N(0, 20²)); τ = {args.tau}; intercept fitted (p counts it); seed {args.seed}.",
        "- Method: each configuration absorbs the whole stream; the first batch is a warm-up (workspace growth, "
        "first estimate from zero), every later update is timed on its own with `time.perf_counter` "
        "(host call to return, including the engine's final synchronisation). ms/batch is the median; "
        "rows/s = rows / median. DLPack rows upload each batch before its timed update.",
        "- Refit rows (full-data M-estimate, HuberRegressor) time one fit on all rows of the stream: the cost "
        "of refreshing an estimate after a batch when refitting from scratch.",
        "- Accuracy: Euclidean distances over all p coefficients (intercept included) after the last batch, to "
        "the true coefficients β* and to the full-data Huber M-estimate β_full with the same τ on the same rows. "
        "The l1 rows carry the penalty's shrinkage.",
        f"- Wall time of the whole run: {total_seconds:.0f} s.",
        "",
        bl.markdown_table(columns, table),
        "",
    ]
    if model_rows:
        lines += [
            "## Native rows against the cost model",
            "",
            "Model bytes and flops per update come from `cost_model.py` with the measured mean iterations "
            "(rounds from the graph counters where graphs were on, else one round per iteration). Effective "
            "rates are model bytes (flops) divided by the measured time. The GPU columns are predictions of the "
            "cost model, not measurements.",
            "",
        ]
        if this_gpu is not None:
            lines += [
                f"This GPU in the model, from its device properties: {this_gpu.bandwidth / 1e9:.0f} GB/s memory, "
                f"{this_gpu.fp64 / 1e12:.2f} TFLOP/s FP64 (Gram), {this_gpu.fp32 / 1e12:.1f} TFLOP/s FP32, "
                f"{this_gpu.tf32 / 1e12:.1f} TFLOP/s TF32; PCIe {this_gpu.pcie / 1e9:.0f} GB/s assumed.",
                "",
            ]
        elif device["kind"] == "gpu":
            lines += ["The driver did not report every clock and width; no prediction for this GPU.", ""]
        lines += [bl.markdown_table(model_columns, model_rows), ""]
    if notes:
        lines += ["## Notes", ""] + [f"- {note}" for note in notes] + [""]
    bl.write_text(bl.Path(stem + ".md"), "\n".join(lines))
    with open(stem + ".json", "w", encoding="utf-8") as handle:
        json.dump({"machine": info, "records": records, "notes": notes}, handle, indent=1, default=str)
    plot(stem + ".png", args, info, records)
    print("\n".join(lines))
    bl.progress(f"throughput: wrote {stem}.md, .png and .json")


def fmt_flag(value):
    return value if isinstance(value, str) else ("on" if value else "off")


def plot(path, args, info, records):
    plt = bl.plt_module()
    params = sorted({r["params"] for r in records})
    fig, axes = plt.subplots(1, len(params), figsize=(5.2 * len(params), 4.4), squeeze=False)
    emulated = info["device"]["kind"] == "emulated"
    native_name = "native, emulated device (CPU)" if emulated else "native (GPU)"
    series = [
        (native_name + " float64", lambda r: r["engine"] == "native" and r["dtype"] == "float64", "C0", "o", "-"),
        (native_name + " float32", lambda r: r["engine"] == "native" and r["dtype"] == "float32", "C0", "s", "--"),
        ("NumPy backend float64", lambda r: r["engine"] == "NumPy backend" and r["dtype"] == "float64", "C1", "o", "-"),
        ("NumPy backend float32", lambda r: r["engine"] == "NumPy backend" and r["dtype"] == "float32", "C1", "s", "--"),
        ("SGDRegressor partial_fit", lambda r: r["engine"].startswith("SGDRegressor"), "C2", "^", "-"),
        ("HuberRegressor refit", lambda r: r["engine"].startswith("HuberRegressor"), "C3", "v", "-"),
        ("full-data M-estimate refit", lambda r: r["engine"].startswith("full-data"), "C4", "x", ":"),
    ]
    base = lambda r: r["penalty"] == "none" and r["input"] == "host" and fmt_flag(r["graphs"]) in ("off", "—") \
        and fmt_flag(r["fast_math"]) in ("off", "—")
    for ax, p in zip(axes[0], params):
        for label, select, color, marker, style in series:
            points = sorted((r["rows"], r["rows_per_s"]) for r in records if r["params"] == p and base(r) and select(r))
            if points:
                xs, ys = zip(*points)
                ax.plot(xs, ys, color=color, marker=marker, linestyle=style, label=label)
        rows = sorted({r["rows"] for r in records if r["params"] == p})
        if rows:
            predicted = [r / cm.predict_seconds(cm.update_cost(r, p, "float64", transport="host"), cm.GPUS["A100"],
                                                "float64")["total"] for r in rows]
            ax.plot(rows, predicted, color="0.6", linestyle="-.", label="cost model: A100 float64 (prediction)")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("batch rows")
        ax.set_ylabel("rows per second")
        ax.set_title(f"p = {p}")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend(fontsize=7, loc="best")
    fig.suptitle(f"Update throughput, host input, penalty none — {bl.device_tag(info)}", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
