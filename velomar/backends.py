"""Choosing and creating the engine that absorbs the batches.

Two engines share one method surface (`update`, `predict`, `state`,
`restore`) and one state format, so an estimator can move its state from one
to the other:

- "cuda": `velomar._native_cuda.NativeCudaEngine`, the state resident on one
  CUDA device;
- "numpy": `velomar.numpy_engine.NumpyEngine`, the same update in NumPy on the
  CPU.

"auto" takes "cuda" only when the native module was built for real GPUs and
sees a usable device, and "numpy" otherwise. A build of the emulated CUDA
device (which runs the device code on the CPU, much slower than NumPy) is
never chosen by "auto"; asked for explicitly with "cuda" it runs, with a
warning once per process. The environment variable VELOMAR_BACKEND ("auto",
"cuda" or "numpy") replaces "auto" when it is set.
"""

from __future__ import annotations

import ctypes
import os
import warnings

from .choices import BACKENDS
from .numpy_engine import NumpyEngine

ENVIRONMENT_VARIABLE = "VELOMAR_BACKEND"
EMULATED_DEVICE = "emulated CUDA device (CPU)"
NUMPY_DEVICE = "CPU (NumPy)"


class BackendUnavailableError(RuntimeError):
    """The requested backend cannot run on this machine."""


class EmulatedDeviceWarning(UserWarning):
    """The "cuda" engine runs on the emulated CUDA device, on the CPU."""


def _native_module():
    """The native module, or None when it cannot be imported."""
    try:
        from . import _native_cuda
    except ImportError:
        return None
    return _native_cuda


def build_backend() -> str | None:
    """How the native module was built: "cuda" (for real GPUs), "emulated"
    (the emulated device on the CPU), or None without a native module."""
    if _native_module() is None:
        return None
    try:
        from . import _build_config
    except ImportError:
        _build_config = None
    if _build_config is not None:
        return _build_config.BACKEND
    # A build tree from before the build record existed: only emulated builds
    # carry the emulator's helper module.
    try:
        from . import _velomar_cuda_emulator  # noqa: F401
    except ImportError:
        return "cuda"
    return "emulated"


def is_emulated() -> bool:
    """True when the "cuda" engine runs on the emulated device."""
    return build_backend() == "emulated"


def cuda_available() -> bool:
    """True when the native module is importable and sees a usable device,
    real or emulated."""
    native = _native_module()
    if native is None:
        return False
    try:
        return bool(native.is_available())
    except RuntimeError:
        return False


def gpu_available() -> bool:
    """True when the native module runs on a real, usable CUDA device."""
    return build_backend() == "cuda" and cuda_available()


def _requested(backend: str) -> str:
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of 'auto', 'cuda' or 'numpy', got {backend!r}")
    if backend != "auto":
        return backend
    value = os.environ.get(ENVIRONMENT_VARIABLE, "").strip()
    if not value:
        return "auto"
    if value not in BACKENDS:
        raise ValueError(f"{ENVIRONMENT_VARIABLE} must be one of 'auto', 'cuda' or 'numpy', got {value!r}")
    return value


def device_count() -> int:
    """CUDA devices the native module sees (real or emulated); 0 without it."""
    native = _native_module()
    if native is None:
        return 0
    try:
        return int(native.device_count())
    except RuntimeError:
        return 0


def _unavailable_reason() -> str:
    """Why the CUDA runtime offers no usable device, in its own words where it gives some."""
    native = _native_module()
    if native is None:
        return "the native module cannot be imported"
    try:
        native.NativeCudaEngine("float64", 1)
    except (RuntimeError, ValueError) as error:
        text = str(error)
        # "CUDA engine call failed with status N: <call>: <the runtime's text>"
        return text.split(": ", 1)[1] if text.startswith("CUDA engine call failed") and ": " in text else text
    return "no CUDA device"


def resolve_backend(backend: str) -> str:
    """The concrete backend ("cuda" or "numpy") that `backend` stands for."""
    requested = _requested(backend)
    if requested == "auto":
        return "cuda" if gpu_available() else "numpy"
    if requested == "cuda" and not cuda_available():
        raise BackendUnavailableError(
            f"backend 'cuda' was requested but no usable CUDA device was found ({_unavailable_reason()}); "
            "use backend='numpy' or backend='auto'"
        )
    return requested


_emulation_warned = False


def _warn_emulated_once() -> None:
    global _emulation_warned
    if _emulation_warned:
        return
    _emulation_warned = True
    warnings.warn(
        "backend 'cuda' runs on the emulated CUDA device: this build emulates the GPU on the CPU, "
        "much more slowly than backend 'numpy'; install velomar built for real GPUs to use one",
        EmulatedDeviceWarning,
        skip_file_prefixes=(os.path.dirname(__file__) + os.sep,),  # the caller's line, however deep the call
    )


def create_engine(backend: str, dtype: str, n_parameters: int, *, device_id: int = 0,
                  cuda_graphs: bool = False, fast_math: bool = False, loss: str = "huber",
                  quantile: float | None = None):
    """A new engine with the empty state for a concrete backend.

    The device options only concern "cuda"; the NumPy engine has none.
    `loss` "quantile" makes an engine of the smoothed check loss at level
    `quantile` (a Huber engine is created exactly as before).
    """
    loss_options = {} if loss == "huber" else {"loss": loss, "quantile": float(quantile)}
    if backend == "cuda":
        native = _native_module()
        if native is None:
            raise BackendUnavailableError("backend 'cuda' needs the native module, which cannot be imported")
        engine = native.NativeCudaEngine(dtype, n_parameters, device_id=device_id,
                                         cuda_graphs=cuda_graphs, fast_math=fast_math, **loss_options)
        if is_emulated():
            _warn_emulated_once()
        return engine
    if backend == "numpy":
        return NumpyEngine(dtype, n_parameters, **loss_options)
    raise ValueError(f"backend must be 'cuda' or 'numpy' here, got {backend!r}")


def device_description(backend: str, device_id: int = 0) -> str:
    """What the engine of `backend` runs on, in words: the GPU model,
    "emulated CUDA device (CPU)" or "CPU (NumPy)".

    `backend` may be "auto", which is resolved first.
    """
    backend = resolve_backend(backend) if backend == "auto" else backend
    if backend == "numpy":
        return NUMPY_DEVICE
    if backend != "cuda":
        raise ValueError(f"backend must be one of 'auto', 'cuda' or 'numpy', got {backend!r}")
    if is_emulated():
        return EMULATED_DEVICE
    properties = device_properties(device_id)
    if properties is not None and properties["name"]:
        return properties["name"]
    return f"CUDA device {device_id}"


# -- device properties through the CUDA driver ----------------------------------------

# Driver API attribute numbers (CUdevice_attribute).
_ATTRIBUTES = {
    "clock_rate_khz": 13,
    "multiprocessors": 16,
    "memory_clock_rate_khz": 36,
    "memory_bus_width_bits": 37,
    "compute_capability_major": 75,
    "compute_capability_minor": 76,
    "single_to_double_performance_ratio": 87,
}


def _driver():
    """The CUDA driver library, initialised, or None without a working driver."""
    try:
        driver = ctypes.CDLL("libcuda.so.1")
    except OSError:
        return None
    try:
        if driver.cuInit(0) != 0:
            return None
    except AttributeError:
        return None
    return driver


def device_properties(device_id: int = 0) -> dict | None:
    """Name, compute capability, memory and clocks of a real CUDA device, read
    from the CUDA driver; None without a driver or without that device.

    Clock rates are in kHz as the driver reports them; an attribute the driver
    does not know is None.
    """
    driver = _driver()
    if driver is None:
        return None
    device = ctypes.c_int()
    if driver.cuDeviceGet(ctypes.byref(device), ctypes.c_int(int(device_id))) != 0:
        return None
    name = ctypes.create_string_buffer(256)
    if driver.cuDeviceGetName(name, ctypes.c_int(len(name)), device) != 0:
        return None
    properties = {"device_id": int(device_id), "name": name.value.decode("utf-8", "replace").strip()}
    for key, attribute in _ATTRIBUTES.items():
        value = ctypes.c_int()
        status = driver.cuDeviceGetAttribute(ctypes.byref(value), ctypes.c_int(attribute), device)
        properties[key] = value.value if status == 0 else None
    total = ctypes.c_size_t()
    status = driver.cuDeviceTotalMem_v2(ctypes.byref(total), device)
    properties["total_memory_bytes"] = total.value if status == 0 else None
    version = ctypes.c_int()
    properties["driver_version"] = (version.value if driver.cuDriverGetVersion(ctypes.byref(version)) == 0
                                    else None)
    return properties
