"""An estimator-level stream from device arrays against the same stream from host arrays.

For each DLPack producer installed with a usable GPU (CuPy, PyTorch), one
stream of batches goes through `RenewableHuberRegressor(backend="cuda")` as
host NumPy arrays and, in a second estimator, as the producer's CUDA arrays
(unweighted, then weighted); the coefficients, standard errors (both
covariance types) and diagnostics (drift tests, prequential errors and scale
ratios included) are compared, and so are host and device predictions. Prints a Markdown table for the gpu-check report. Exits 1 when
a comparison fails, 0 otherwise, also when no producer is installed (then it
says so).

Unweighted streams must agree bit for bit: the engine standardizes a device
batch with the host path's arithmetic. Weighted ones sum the weights on the
device in another order, so they agree to a relative 1e-12 (float64), and
their diagnostics to 1e-8 (the drift statistics amplify the difference).
"""

from __future__ import annotations

import sys
import warnings

import numpy as np


def producers():
    """[(name, to_device, to_host)] for the producers that see a GPU."""
    found = []
    try:
        import cupy

        if cupy.cuda.runtime.getDeviceCount() > 0:
            def cupy_device(a):
                out = cupy.asarray(a)
                cupy.cuda.get_current_stream().synchronize()
                return out
            found.append(("CuPy", cupy_device))
    except Exception:
        pass
    try:
        import torch

        if torch.cuda.is_available():
            def torch_device(a):
                out = torch.as_tensor(a, device="cuda:0")
                torch.cuda.synchronize()
                return out
            found.append(("PyTorch", torch_device))
    except Exception:
        pass
    return found


def to_numpy(array):
    """Predictions from whatever device type came back, on the host."""
    if hasattr(array, "get"):            # CuPy
        return np.asarray(array.get())
    if hasattr(array, "to_numpy"):       # velomar's DeviceVector
        return array.to_numpy()
    return array.detach().cpu().numpy()  # PyTorch


def batches(seed=3, count=5, rows=4000, features=12):
    rng = np.random.default_rng(seed)
    beta = rng.uniform(-2, 2, size=features)
    out = []
    for _ in range(count):
        X = rng.normal(1.0, 2.0, size=(rows, features))
        y = X @ beta + 4.0 + rng.standard_t(3, rows) * (1 + 0.5 * np.abs(X[:, 0]))
        out.append((X, y, rng.uniform(0.2, 2.0, rows)))
    return out


def close_records(ours, theirs, rel=1e-8):
    """Same keys, same integers and flags, floats (drift tests, errors, scale ratios included) to `rel`."""
    if len(ours) != len(theirs):
        return False
    for a, b in zip(ours, theirs):
        if a.keys() != b.keys():
            return False
        for key, value in b.items():
            if isinstance(value, float):
                if not abs(a[key] - value) <= rel * max(abs(value), 1e-300):
                    return False
            elif a[key] != value:
                return False
    return True


def compare(name, to_device, covariance, weighted):
    from velomar import RenewableHuberRegressor

    host = RenewableHuberRegressor(backend="cuda", covariance=covariance)
    device = RenewableHuberRegressor(backend="cuda", covariance=covariance)
    data = batches()
    for X, y, w in data:
        w = w if weighted else None
        host.partial_fit(X, y, sample_weight=w)
        device.partial_fit(to_device(X), to_device(y), sample_weight=None if w is None else to_device(w))
    predicted = device.predict(to_device(data[0][0]))
    pairs = {"coef": (device.coef_, host.coef_), "std err": (device.bse_, host.bse_),
             "predict": (to_numpy(predicted), host.predict(data[0][0]))}
    worst = max(float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300))) for a, b in pairs.values())
    same_diagnostics = (close_records(device.diagnostics_, host.diagnostics_)
                        if weighted else device.diagnostics_ == host.diagnostics_)
    ok = same_diagnostics and (worst <= 1e-12 if weighted else worst == 0.0)
    print(f"| {name} | {covariance} | {'weighted' if weighted else 'unweighted'} | {worst:.3g} | "
          f"{'same' if same_diagnostics else 'DIFFERENT'} | {type(predicted).__module__}.{type(predicted).__name__} | "
          f"{'ok' if ok else 'FAILED'} |")
    return ok


def main() -> int:
    warnings.simplefilter("ignore")
    found = producers()
    if not found:
        print("No DLPack producer with a GPU (CuPy, PyTorch): the device-input streams were not run.")
        return 0
    print("| producer | covariance | weights | largest relative difference | diagnostics | predict returns | result |")
    print("|---|---|---|---|---|---|---|")
    ok = True
    for name, to_device in found:
        for covariance in ("model", "sandwich"):
            for weighted in (False, True):
                try:
                    ok &= compare(name, to_device, covariance, weighted)
                except Exception as error:  # reported in the table, counted as a failure
                    print(f"| {name} | {covariance} | {'weighted' if weighted else 'unweighted'} | "
                          f"{type(error).__name__}: {error} | | | FAILED |")
                    ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
