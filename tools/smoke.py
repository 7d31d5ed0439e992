"""Smoke check of the installed native module: versions and devices, then a
small stream of batches with outliers fitted by one engine of each dtype."""

import numpy as np

import velomar

native = velomar._native_cuda
info = native.version()
print(f"velomar native module {info['engine_version']} (ABI {info['abi_version']})")
print(f"CUDA runtime {info['runtime_version']}, driver {info['driver_version']}, "
      f"{info['device_count']} device(s), available: {native.is_available()}")

# Four batches of y = x'beta + intercept + t(3) noise, 5 % of them shifted by 25.
rng = np.random.default_rng(2024)
truth = np.array([1.0, -2.0, 0.5, 3.0])  # three slopes, then the intercept
batches = []
for _ in range(4):
    x = rng.normal(size=(250, 3))
    y = x @ truth[:3] + truth[3] + rng.standard_t(3, size=250)
    y[rng.random(250) < 0.05] += 25.0
    batches.append((x, y))
rows = np.vstack([x for x, _ in batches])
least_squares = np.linalg.lstsq(np.hstack([rows, np.ones((len(rows), 1))]),
                                np.concatenate([y for _, y in batches]), rcond=None)[0]

for dtype in ("float32", "float64"):
    engine = native.NativeCudaEngine(dtype, 4)
    print(f"\n{dtype} engine, {engine.n_parameters} parameters, device {engine.device_id}")
    print("batch  rows  iterations  converged  objective  bandwidth")
    for i, (x, y) in enumerate(batches, 1):
        result = engine.update(x.astype(dtype), y.astype(dtype), None, float(len(y)), 3, True,
                               1.345, 1.0, 50, 1e-6, 1e-8, "none", 0.0)
        print(f"{i:5d}  {len(y):4d}  {result['iterations']:10d}  {result['converged']!s:>9}"
              f"  {result['objective']:9.5f}  {result['bandwidth']:9.5f}")
    estimate = result["coefficients"]
    print(f"coefficients {np.array2string(estimate, precision=3)}, truth {truth}, "
          f"largest error {np.max(np.abs(estimate - truth)):.3f} "
          f"after {result['n_samples_seen']} rows")
print(f"\nleast squares on all rows, for comparison: {np.array2string(least_squares, precision=3)}")
