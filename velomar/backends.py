"""Choosing and creating the engine that absorbs the batches.

Two engines share one method surface (`update`, `predict`, `state`,
`restore`) and one state format, so an estimator can move its state from one
to the other:

- "cuda": `velomar._native_cuda.NativeCudaEngine`, the state resident on one
  CUDA device;
- "numpy": `velomar.numpy_engine.NumpyEngine`, the same update in NumPy on the
  CPU.

"auto" takes "cuda" when the native module reports a usable device and
"numpy" otherwise.
"""

from __future__ import annotations

from .numpy_engine import NumpyEngine

BACKENDS = ("auto", "cuda", "numpy")


class BackendUnavailableError(RuntimeError):
    """The requested backend cannot run on this machine."""


def _native_module():
    """The native module, or None when it cannot be imported."""
    try:
        from . import _native_cuda
    except ImportError:
        return None
    return _native_cuda


def cuda_available() -> bool:
    """True when the native module is importable and sees a usable device."""
    native = _native_module()
    if native is None:
        return False
    try:
        return bool(native.is_available())
    except RuntimeError:
        return False


def resolve_backend(backend: str) -> str:
    """The concrete backend ("cuda" or "numpy") that `backend` stands for."""
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of 'auto', 'cuda' or 'numpy', got {backend!r}")
    if backend == "auto":
        return "cuda" if cuda_available() else "numpy"
    if backend == "cuda" and not cuda_available():
        raise BackendUnavailableError(
            "backend 'cuda' was requested but no usable CUDA device was found; "
            "use backend='numpy' or backend='auto'"
        )
    return backend


def create_engine(backend: str, dtype: str, n_parameters: int, *, device_id: int = 0,
                  cuda_graphs: bool = False, fast_math: bool = False):
    """A new engine with the empty state for a concrete backend.

    The device options only concern "cuda"; the NumPy engine has none.
    """
    if backend == "cuda":
        native = _native_module()
        return native.NativeCudaEngine(dtype, n_parameters, device_id=device_id,
                                       cuda_graphs=cuda_graphs, fast_math=fast_math)
    if backend == "numpy":
        return NumpyEngine(dtype, n_parameters)
    raise ValueError(f"backend must be 'cuda' or 'numpy' here, got {backend!r}")
