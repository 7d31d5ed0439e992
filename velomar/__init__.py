"""Streaming (renewable) Huber regression on one CUDA device.

The numerical engine lives in the native extension ``_velomar_native_cuda``,
which presents itself as ``velomar._native_cuda``.  `RenewableHuberRegressor`
is the estimator users work with, a scikit-learn regressor; it runs on that
engine or, without a CUDA device, on the NumPy engine in
``velomar.numpy_engine``.

Importing the package loads none of it: each public name, and each module
reached as an attribute (``velomar.inference``), is imported on first use,
so that the command line answers ``--version`` and ``--help`` without
loading scikit-learn, SciPy or the engine.
"""

import importlib
import sys
import types

# Public name -> the module that defines it.
_EXPORTS = {
    "RenewableHuberRegressor": "estimator",
    "RenewableQuantileRegressor": "estimator",
    "save_checkpoint": "estimator",
    "load_checkpoint": "estimator",
    "ConvergenceWarning": "exceptions",
    "SmallBatchWarning": "exceptions",
    "DriftWarning": "exceptions",
    "ExactFitWarning": "exceptions",
    "BackendFallbackWarning": "exceptions",
    "NotFittedError": "exceptions",
    "RenewableStream": "stream",
    "CheckpointError": "checkpoint",
    "merge": "merge",
    "shard_like": "merge",
}
_MODULES = {
    "_native_cuda", "atomic", "backends", "checkpoint", "choices", "cli", "coding", "dask", "datafiles", "demo",
    "drift", "estimator", "exceptions", "inference", "merge", "numpy_engine", "stream", "trace",
    "traceplot", "units",
}

__all__ = ["__version__", *_EXPORTS]


def _package_version():
    # The build writes its version beside the native module; reading it is
    # much cheaper than the installed distribution's metadata.
    try:
        from ._build_config import VERSION

        return VERSION
    except ImportError:  # the source tree, or a build from before VERSION was written
        pass
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("velomar")
    except PackageNotFoundError:  # run from a build tree that was never installed
        return "0+unknown"


def __getattr__(name):
    if name == "__version__":
        value = _package_version()
    elif name in _EXPORTS:
        value = getattr(importlib.import_module(f".{_EXPORTS[name]}", __name__), name)
    elif name in _MODULES:
        value = importlib.import_module(f".{name}", __name__)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS) | _MODULES | {"__version__"})


class _Package(types.ModuleType):
    """The package object: `velomar.merge` stays the function.

    Importing a submodule sets it as an attribute of the package; for the
    module ``velomar.merge`` that would hide the function of the same name,
    so the function is kept instead, whichever is imported first.
    """

    def __setattr__(self, name, value):
        if name == "merge" and isinstance(value, types.ModuleType):
            value = value.merge
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
