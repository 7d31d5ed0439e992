"""Smoke check of the installed native module: versions, devices, one engine."""

import velomar

native = velomar._native_cuda
info = native.version()
print(f"velomar native module {info['engine_version']} (ABI {info['abi_version']})")
print(f"CUDA runtime {info['runtime_version']}, driver {info['driver_version']}, "
      f"{info['device_count']} device(s), available: {native.is_available()}")
for dtype in ("float32", "float64"):
    engine = native.NativeCudaEngine(dtype, 4)
    state = engine.state()
    print(f"{dtype} engine with {engine.n_parameters} parameters on device {engine.device_id}: "
          f"coefficients {state['coefficients'].tolist()}, features {engine.features()}")
