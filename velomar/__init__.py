"""Streaming (renewable) Huber regression on one CUDA device.

The numerical engine lives in the native extension ``_velomar_native_cuda``,
which presents itself as ``velomar._native_cuda``.
"""

import sys

from . import _velomar_native_cuda as _native_cuda

sys.modules[__name__ + "._native_cuda"] = _native_cuda

__version__ = "0.7.1"

__all__ = ["__version__"]
