"""Streaming (renewable) Huber regression on one CUDA device.

The numerical engine lives in the native extension ``_velomar_native_cuda``,
which presents itself as ``velomar._native_cuda``.  `RenewableHuberRegressor`
is the estimator users work with; it runs on that engine or, without a CUDA
device, on the NumPy engine in ``velomar.numpy_engine``.
"""

import sys

from . import _velomar_native_cuda as _native_cuda

sys.modules[__name__ + "._native_cuda"] = _native_cuda

from .checkpoint import CheckpointError, load_checkpoint, save_checkpoint  # noqa: E402
from .estimator import ConvergenceWarning, NotFittedError, RenewableHuberRegressor  # noqa: E402

__version__ = "0.7.1"

__all__ = [
    "__version__",
    "RenewableHuberRegressor",
    "ConvergenceWarning",
    "NotFittedError",
    "CheckpointError",
    "save_checkpoint",
    "load_checkpoint",
]
