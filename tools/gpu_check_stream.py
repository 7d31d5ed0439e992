"""A short stream of updates over every engine path, for compute-sanitizer.

Both dtypes, the Newton (penalty "none") and proximal L1 paths, with and
without CUDA graphs, fed from host arrays and through DLPack; each engine
also predicts (host and device input), exports its state and restores it
into a second engine. Small batches keep the run short under the slower
sanitizer tools. Exits non-zero when any configuration fails; the sanitizer
reports its own findings.

DLPack tensors come from CuPy, else PyTorch, else (on the emulated device)
the emulator's DeviceArray; without any producer the DLPack runs are skipped
and said so.
"""

from __future__ import annotations

import argparse
import itertools
import sys
import traceback

import numpy as np


def producer():
    """(name, function putting a host array on device 0 as a DLPack tensor), or None."""
    try:
        import cupy

        cupy.cuda.runtime.getDeviceCount()
        return "CuPy", lambda a: cupy.asarray(a)
    except Exception:
        pass
    try:
        import torch

        if torch.cuda.is_available():
            return "PyTorch", lambda a: torch.as_tensor(a, device="cuda:0")
    except Exception:
        pass
    try:
        from velomar import _velomar_cuda_emulator as emulator

        return "emulator DeviceArray", lambda a: emulator.DeviceArray(a)
    except ImportError:
        return None


def batches(rng, count, rows, features, dtype):
    beta = rng.uniform(-2, 2, size=features)
    for _ in range(count):
        X = rng.normal(size=(rows, features))
        y = X @ beta + 0.5 + rng.standard_t(3, size=rows)
        y[rng.random(rows) < 0.05] += 30.0
        yield np.ascontiguousarray(X, dtype=dtype), np.ascontiguousarray(y, dtype=dtype)


def run(dtype, penalty, graphs, transport, to_device, args):
    from velomar._native_cuda import NativeCudaEngine

    rng = np.random.default_rng(11)
    features = args.features
    engine = NativeCudaEngine(dtype, features + 1, cuda_graphs=graphs)
    for X, y in batches(rng, args.batches, args.rows, features, dtype):
        weights = np.linspace(0.5, 1.5, len(y)).astype(dtype)
        call = (weights, float(weights.sum()), features, True, 1.345, 1.0, 50, 1e-6, 1e-8, penalty, 1.0)
        if transport == "dlpack":
            engine.update_device(to_device(X), to_device(y), to_device(weights), *call[1:])
        else:
            engine.update(X, y, *call)
    engine.synchronize()
    host = engine.predict(X, features, True)
    if to_device is not None:
        device = engine.predict_device(to_device(X), features, True)
        np.testing.assert_allclose(device, host, rtol=1e-5 if dtype == "float32" else 1e-12)
    state = engine.state()
    copy = NativeCudaEngine(dtype, features + 1, cuda_graphs=graphs)
    copy.restore(state["coefficients"], state["information"], state["n_samples_seen"],
                 state["batch_count"], state["previous_lambda"], state["weight_sum"])
    np.testing.assert_array_equal(copy.predict(X, features, True), host)
    if not np.all(np.isfinite(host)):
        raise AssertionError("non-finite predictions")
    return engine.features()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=3)
    parser.add_argument("--rows", type=int, default=512)
    parser.add_argument("--features", type=int, default=6)
    args = parser.parse_args(argv)

    found = producer()
    transports = ["host", "dlpack"] if found else ["host"]
    print(f"DLPack producer: {found[0] if found else 'none (DLPack runs skipped)'}", flush=True)
    failures = 0
    for dtype, penalty, graphs, transport in itertools.product(
            ["float32", "float64"], ["none", "l1"], [False, True], transports):
        label = f"{dtype} penalty={penalty} graphs={'on' if graphs else 'off'} input={transport}"
        try:
            features = run(dtype, penalty, graphs, transport, found[1] if found else None, args)
        except Exception:
            failures += 1
            print(f"FAIL {label}\n{traceback.format_exc()}", flush=True)
            continue
        print(f"ok   {label} (graph captures {features['graph_captures']}, "
              f"replays {features['graph_replays']}, fallbacks {features['graph_fallbacks']})", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
