"""Host versus device input through the estimator, per batch, with the cost
model's prediction beside each measurement.

For each shape (rows x features, float64) one stream is generated; the first
batch (large enough to settle the units) goes in as host arrays, then every
following batch is fed to two estimators in turn: one gets host NumPy
arrays, the other the same values in device memory (the emulator's
DeviceArray on the emulated device, CuPy arrays on a GPU). Timed per batch,
best of `--repeats`, from the call of `partial_fit` to its return:

- host:   validation, host standardization, the upload and the update;
- device: the device inspection (NaN/inf, weights), the update with the
          engine standardizing on ingestion; no batch crosses to the host;
- the score sums and the residual summary the engine now returns with every
  update (Σwψ², Σwψ' and, for the sandwich, K; the batch's score and
  absolute errors at the estimate before it and the median absolute residual
  at the new one, which the drift test, the prequential error and the scale
  ratio are made of) against the host passes they replaced
  (`ScoreAccumulator.add_batch` at the new estimate and the residual passes
  at both estimates, on the host batch);
- the host-to-device and device-to-host bytes of one partial_fit, from the
  emulator's counters (emulated device only).

Beside them, the cost model's lower bound of one A100 update with host and
with device input (`cost_model.update_cost`, 2 Newton iterations), and what
the new outputs add on the device: one pass over the final residuals (and
the weights) for the sums, a weighted design and one Gram matrix for K; for
the summary two passes over the design at the estimate before (residual and
score), one over the final residuals, their n values across PCIe and a
host selection of the median.

On the emulated device the times are those of a CPU emulation of the device
code; the ratio host/device there shows the host-side work the device path
saves (validation, conversion, standardization, staging copies), not the
PCIe copy a GPU saves, which the cost model column gives. Measures and
prints; asserts nothing.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np

import cost_model as cm


def parse_shapes(text):
    return [tuple(int(v) for v in item.split(":")) for item in text.split(",") if item]


def producer():
    """A function making device arrays from host arrays, and the counters, or (None, None)."""
    try:
        from velomar import _velomar_cuda_emulator as emu
    except ImportError:
        emu = None
    if emu is not None:
        return emu.DeviceArray, emu
    try:
        import cupy
    except ImportError:
        return None, None

    def to_device(array):
        out = cupy.asarray(array)
        cupy.cuda.get_current_stream().synchronize()
        return out

    return to_device, None


def best(function, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)


def measure(rows, features, batches, repeats, covariance, to_device, emu):
    from velomar import RenewableHuberRegressor
    from velomar.inference import ScoreAccumulator

    rng = np.random.default_rng(7)
    X = rng.normal(2.0, 1.5, size=(rows * (batches + 1), features))
    y = X @ rng.normal(size=features) + 3.0 + rng.standard_t(3, X.shape[0])
    first = slice(0, rows)
    host = RenewableHuberRegressor(backend="cuda", covariance=covariance, scale=1.0).partial_fit(X[first], y[first])
    device = RenewableHuberRegressor(backend="cuda", covariance=covariance, scale=1.0).partial_fit(X[first], y[first])
    host_times, device_times, pass_times, moved = [], [], [], None
    for b in range(1, batches + 1):
        part = slice(b * rows, (b + 1) * rows)
        Xb, yb = np.ascontiguousarray(X[part]), np.ascontiguousarray(y[part])
        Xd, yd = to_device(Xb), to_device(yb)
        # Each timing repeats the same batch on a copy of the stream state, so
        # every repeat sees the same update.
        host_times.append(best(lambda: _fresh(host).partial_fit(Xb, yb), repeats))
        if emu is not None and moved is None:
            before = {k: emu.call_count(k) for k in ("memcpy.h2d.bytes", "memcpy.d2h.bytes")}
            _fresh(host).partial_fit(Xb, yb)
            mid = {k: emu.call_count(k) for k in before}
            _fresh(device).partial_fit(Xd, yd)
            after = {k: emu.call_count(k) for k in before}
            moved = {"host": {k: mid[k] - before[k] for k in before},
                     "device": {k: after[k] - mid[k] for k in before}}
        device_times.append(best(lambda: _fresh(device).partial_fit(Xd, yd), repeats))
        # The host passes the engine's outputs replaced, on the batch as the
        # stream standardized it: the score sums at the new estimate and the
        # residual pieces at the estimates before and after.
        stream = host.stream_
        t = stream.transform
        Xs = (Xb - t["x_center"]) / t["x_scale"]
        ys = (yb - t["y_center"]) / t["y_unit"]
        before_beta = stream.engine_state()["coefficients"]
        after_beta = _fresh(host).partial_fit(Xb, yb).stream_.engine_state()["coefficients"]
        threshold = float(host.tau) * stream.scale / t["y_unit"]

        def replaced():
            ScoreAccumulator(features + 1, meat=covariance == "sandwich").add_batch(Xs, ys, after_beta, threshold)
            _host_residual_pieces(Xs, ys, before_beta, after_beta, threshold)

        pass_times.append(best(replaced, repeats))
        host.partial_fit(Xb, yb)
        device.partial_fit(Xd, yd)
    return np.median(host_times), np.median(device_times), np.median(pass_times), moved


def _host_residual_pieces(X, y, before, after, threshold):
    """What the drift test, prequential error and scale ratio read from a batch, on the host."""
    residual = y - (X @ before[:-1] + before[-1])
    score = np.append(np.clip(residual, -threshold, threshold) @ X, np.sum(np.clip(residual, -threshold, threshold)))
    mae = float(np.mean(np.abs(residual)))
    spread = float(np.median(np.abs(y - (X @ after[:-1] + after[-1]))))
    return score, mae, spread


def _fresh(model):
    import copy

    return copy.deepcopy(model)


def extras_cost(n, p, covariance):
    """Device bytes and flops the new outputs add to one update (float64)."""
    s = 8
    bytes_ = s * 2 * n  # the score-sum pass reads the final residuals (and weights)
    flops = 8.0 * n
    if covariance == "sandwich":
        bytes_ += s * (n + 2 * n * p + p * p) + s * p * p  # squared scores, weighted design, Gram, copy out
        flops += 2.0 * n * p * p
    # The residual summary: residual and score at the estimate before (two
    # reads of the design), the final magnitudes, and n values to the host.
    bytes_ += s * (2 * n * p + 6 * n)
    flops += 4.0 * n * p + 6.0 * n
    return bytes_, flops


def summary_host_seconds(n, gpu):
    """The summary's n values across PCIe and a host median (about 2 ns per value)."""
    return 8.0 * n / gpu.pcie + 2e-9 * n


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", default="2000:8,4000:32", help="rows:features,...")
    parser.add_argument("--batches", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--covariance", default="model", choices=("model", "sandwich"))
    args = parser.parse_args(argv)
    to_device, emu = producer()
    if to_device is None:
        print("device input benchmark: no device array producer (needs the emulated build or CuPy); skipped")
        return 0
    warnings.simplefilter("ignore")
    gpu = cm.GPUS["A100"]
    print(f"partial_fit per batch, float64, covariance={args.covariance}, best of {args.repeats}, "
          f"median over {args.batches} batches; A100 columns from cost_model.py (2 Newton iterations)")
    header = ("rows x feat", "host ms", "device ms", "host/device", "replaced host passes ms",
              "h2d KiB host/dev", "d2h KiB host/dev", "A100 host ms", "A100 device ms", "A100 new outputs ms")
    print(" | ".join(header))
    for rows, features in parse_shapes(args.shapes):
        host, device, host_pass, moved = measure(rows, features, args.batches, args.repeats, args.covariance,
                                                 to_device, emu)
        p = features + 1
        a100_host = cm.predict_seconds(cm.update_cost(rows, p, transport="host"), gpu, "float64")["total"]
        a100_device = cm.predict_seconds(cm.update_cost(rows, p, transport="dlpack"), gpu, "float64")["total"]
        extra_bytes, extra_flops = extras_cost(rows, p, args.covariance)
        a100_extra = (max(extra_bytes / gpu.bandwidth, extra_flops / gpu.fp64) + 7 * gpu.launch_latency
                      + summary_host_seconds(rows, gpu))
        if moved is None:
            h2d = d2h = "n/a"
        else:
            h2d = f"{moved['host']['memcpy.h2d.bytes'] / 1024:.1f}/{moved['device']['memcpy.h2d.bytes'] / 1024:.1f}"
            d2h = f"{moved['host']['memcpy.d2h.bytes'] / 1024:.1f}/{moved['device']['memcpy.d2h.bytes'] / 1024:.1f}"
        print(" | ".join([f"{rows}x{features}", f"{host * 1e3:.1f}", f"{device * 1e3:.1f}", f"{host / device:.2f}",
                          f"{host_pass * 1e3:.2f}", h2d, d2h, f"{a100_host * 1e3:.3f}", f"{a100_device * 1e3:.3f}",
                          f"{a100_extra * 1e3:.4f}"]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
