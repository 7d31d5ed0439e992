"""A build for real GPUs on a machine without a usable CUDA device: the real
CUDA runtime answers the queries, construction fails with the runtime's own
error, and everything above the engine falls back to the NumPy backend.

Runs only on such a build and machine (CI imports its CUDA build for this);
elsewhere the module skips and says why.
"""

import re

import numpy as np
import pytest

from test_module import VERSION_KEYS
from velomar import RenewableHuberRegressor, backends, cli
from velomar import _native_cuda as native

if backends.build_backend() != "cuda":
    pytest.skip("needs a build for real GPUs; the emulated device always has a device",
                allow_module_level=True)
if native.device_count() > 0:
    pytest.skip("a CUDA device is present", allow_module_level=True)

# What cudaGetDeviceCount says without a GPU: no driver at all, or a driver
# that finds no device.
NO_DEVICE_TEXTS = ("CUDA driver version is insufficient for CUDA runtime version",
                   "no CUDA-capable device is detected")
# The refusal carries the runtime's own reason in parentheses.
REFUSED = (r"backend 'cuda' was requested but no usable CUDA device was found \((?P<reason>.+)\); "
           r"use backend='numpy' or backend='auto'")


def toolkit_runtime_version():
    from velomar import _build_config

    major, minor = (int(part) for part in _build_config.CUDA_TOOLKIT_VERSION.split(".")[:2])
    return 1000 * major + 10 * minor


def test_queries_report_no_device():
    assert native.device_count() == 0
    assert native.is_available() is False
    info = native.version()
    assert list(info) == VERSION_KEYS
    assert (info["abi_version"], info["python_api_version"], info["engine_version"]) == (2, 4, "0.7.1")
    assert info["cuda_available"] is False and info["device_count"] == 0
    # The runtime is linked in, so it reports its own version with or without a driver.
    assert info["runtime_version"] == toolkit_runtime_version()
    assert isinstance(info["driver_version"], int) and info["driver_version"] >= 0
    assert info["supported_penalties"] == ["none", "l1"]


@pytest.mark.parametrize("args", [("float64", 3), ("float32", 5, 0, True, True)])
def test_construction_fails_with_the_runtime_error(args):
    with pytest.raises(RuntimeError) as caught:
        native.NativeCudaEngine(*args)
    prefix = "CUDA engine call failed with status 4: cudaGetDeviceCount: "
    message = str(caught.value)
    assert message.startswith(prefix) and message[len(prefix):] in NO_DEVICE_TEXTS, message


def test_argument_checks_still_come_first():
    with pytest.raises(ValueError, match="^dtype must be either 'float32' or 'float64'$"):
        native.NativeCudaEngine("float16", 3)
    with pytest.raises(ValueError, match="^fast_math is supported only by float32 CUDA engines$"):
        native.NativeCudaEngine("float64", 3, fast_math=True)


@pytest.fixture(scope="module")
def batch():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 3))
    return X, X @ [1.0, -2.0, 0.5] + 1.0 + rng.standard_t(3, size=400)


def test_estimator_auto_runs_on_numpy(batch, monkeypatch):
    monkeypatch.delenv(backends.ENVIRONMENT_VARIABLE, raising=False)
    est = RenewableHuberRegressor(batch_size=100).fit(*batch)
    assert est.backend_ == "numpy"
    np.testing.assert_allclose(est.coef_, [1.0, -2.0, 0.5], atol=0.3)
    assert backends.device_description("auto") == "CPU (NumPy)"


@pytest.mark.parametrize("how", ["argument", "environment"])
def test_cuda_is_refused_plainly(batch, monkeypatch, how):
    if how == "argument":
        est = RenewableHuberRegressor(backend="cuda")
    else:
        monkeypatch.setenv(backends.ENVIRONMENT_VARIABLE, "cuda")
        est = RenewableHuberRegressor()
    with pytest.raises(backends.BackendUnavailableError) as caught:
        est.fit(*batch)
    assert re.fullmatch(REFUSED, str(caught.value)), str(caught.value)


def test_demo_runs_on_the_cpu(capsys, monkeypatch):
    monkeypatch.delenv(backends.ENVIRONMENT_VARIABLE, raising=False)
    assert cli.main(["demo", "--rows", "3000", "--batch-rows", "1000", "--no-plot", "--quiet"]) == 0
    out = capsys.readouterr().out
    assert "numpy" in out.lower()
