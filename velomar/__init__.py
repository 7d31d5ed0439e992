"""Streaming (renewable) Huber regression on one CUDA device.

The numerical engine lives in the native extension ``_velomar_native_cuda``,
which presents itself as ``velomar._native_cuda``.  `RenewableHuberRegressor`
is the estimator users work with, a scikit-learn regressor; it runs on that
engine or, without a CUDA device, on the NumPy engine in
``velomar.numpy_engine``.
"""

import sys
from importlib.metadata import PackageNotFoundError, version

from . import _velomar_native_cuda as _native_cuda

sys.modules[__name__ + "._native_cuda"] = _native_cuda

from .checkpoint import CheckpointError  # noqa: E402
from .exceptions import (  # noqa: E402
    BackendFallbackWarning,
    ConvergenceWarning,
    DriftWarning,
    ExactFitWarning,
    NotFittedError,
    SmallBatchWarning,
)
from .estimator import RenewableHuberRegressor, load_checkpoint, save_checkpoint  # noqa: E402
from .merge import merge, shard_like  # noqa: E402
from .stream import RenewableStream  # noqa: E402

try:
    __version__ = version("velomar")
except PackageNotFoundError:  # run from a build tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "__version__",
    "RenewableHuberRegressor",
    "ConvergenceWarning",
    "SmallBatchWarning",
    "DriftWarning",
    "ExactFitWarning",
    "BackendFallbackWarning",
    "ExactFitWarning",
    "NotFittedError",
    "RenewableStream",
    "CheckpointError",
    "save_checkpoint",
    "load_checkpoint",
    "merge",
    "shard_like",
]
