"""Steady-state update time of the native engine at a few shapes, and the
final states it reaches, so two builds can be compared for time and bits.

    .venv/bin/python benchmarks/emulator_speed.py [--repeat 3] [--dump states.npz]
    .venv/bin/python benchmarks/emulator_speed.py --compare old.npz new.npz

Each shape (rows per batch, parameters) streams a few float64 batches of a
fixed seeded stream through one engine; the first batch is a warm-up (the
engine's first estimate and workspace growth) and the others are timed. The
median of the timed updates is printed in milliseconds. With --dump the final
coefficients and information matrix of every run (also a float32 run and one
with an L1 penalty), and every update's diagnostics and state on the way
(objective, iterations, convergence, fallback, coefficients, and then also
the score sums, K and the residual summary), are written to an .npz file; --compare reports whether two such files hold the same bits and
names the first update where they part.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib as bl  # noqa: E402

SHAPES = [(10_000, 8), (100_000, 64), (100_000, 256)]


def stream(rows, params, batches, dtype, seed=11):
    rng = np.random.default_rng(seed + rows + params)
    features = params - 1
    beta = rng.uniform(-1.0, 1.0, params)
    for _ in range(batches):
        X = bl.correlated_design(rng, rows, features)
        y = X @ beta[:-1] + beta[-1] + bl.noise(rng, rows, "heavy")
        yield np.ascontiguousarray(X, dtype=dtype), np.ascontiguousarray(y, dtype=dtype)


def run(rows, params, batches, dtype="float64", penalty="none", extras=False):
    """With `extras` every update also returns K and the residual summary, to be compared bit for bit."""
    engine = bl.create_engine("native", dtype, params)
    options = {"scores": "meat", "residual_summary": True} if extras else {}
    times = []
    updates = []
    for k, (X, y) in enumerate(stream(rows, params, batches, dtype)):
        start = time.perf_counter()
        result = engine.update(*bl.update_args(X, y, params - 1, 1.345, penalty), **options)
        elapsed = time.perf_counter() - start
        if k:
            times.append(elapsed)
        updates.append(result)
    state = engine.state()
    return times, state, updates


def update_arrays(prefix, updates):
    """Every update's diagnostics and coefficients, keyed by update number."""
    out = {}
    for k, result in enumerate(updates):
        for key, value in result.items():
            if key.startswith("information"):
                continue  # the final information matrix is compared whole
            if isinstance(value, dict):  # the score sums and the residual summary
                out.update(state_arrays(f"{prefix}.update{k:03d}.{key}", value))
            elif isinstance(value, np.ndarray) or isinstance(value, (int, float, bool)):
                out.update(state_arrays(f"{prefix}.update{k:03d}", {key: value}))
    return out


def state_arrays(prefix, state):
    out = {}
    for key, value in state.items():
        if isinstance(value, np.ndarray):
            out[f"{prefix}.{key}"] = np.ascontiguousarray(value).view(np.uint8)
        elif isinstance(value, (int, float, bool)):
            out[f"{prefix}.{key}"] = np.array([value]).view(np.uint8)
    return out


def compare(old_path, new_path):
    old, new = np.load(old_path), np.load(new_path)
    same = sorted(old.files) == sorted(new.files)
    for key in sorted(set(old.files) | set(new.files)):
        if key not in old.files or key not in new.files:
            print(f"{key}: only in one file")
            continue
        if not np.array_equal(old[key], new[key]):
            same = False
            detail = ""
            if old[key].size % 8 == 0 and new[key].size == old[key].size and ".float64" in key:
                a, b = old[key].view(np.float64), new[key].view(np.float64)
                detail = f" (largest difference {np.nanmax(np.abs(a - b)):.3g})" if a.size else ""
            print(f"{key}: bits differ{detail}")
    print("identical" if same else "DIFFERENT")
    return 0 if same else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1, help="runs per shape (median of all)")
    parser.add_argument("--batches", type=int, default=4, help="batches per run (first untimed)")
    parser.add_argument("--dump", help="write the final states to this .npz file")
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"))
    parser.add_argument("--shapes", help="rows:params,... instead of the default grid")
    args = parser.parse_args()
    if args.compare:
        return compare(*args.compare)
    shapes = SHAPES
    if args.shapes:
        shapes = [tuple(int(v) for v in item.split(":")) for item in args.shapes.split(",")]
    print(f"CPU: {bl.cpu_model()}")
    arrays = {}
    for rows, params in shapes:
        all_times = []
        for _ in range(args.repeat):
            times, state, updates = run(rows, params, args.batches, extras=bool(args.dump))
            all_times.extend(times)
        arrays.update(state_arrays(f"{rows}x{params}.float64", state))
        arrays.update(update_arrays(f"{rows}x{params}.float64", updates))
        print(f"n={rows:>7} p={params:>4} float64: median {1e3 * statistics.median(all_times):9.2f} ms"
              f"  (min {1e3 * min(all_times):.2f}, {len(all_times)} updates)", flush=True)
    if args.dump:
        for dtype, penalty in (("float32", "none"), ("float64", "l1")):
            _, state, updates = run(5_000, 12, 3, dtype, penalty, extras=True)
            arrays.update(state_arrays(f"5000x12.{dtype}.{penalty}", state))
            arrays.update(update_arrays(f"5000x12.{dtype}.{penalty}", updates))
        np.savez(args.dump, **arrays)
        print(f"states written to {args.dump}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
