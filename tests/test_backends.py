"""Backend choice: "auto" takes a real GPU only, VELOMAR_BACKEND stands in for
"auto", the emulated device runs only when asked for (with one warning), and
each backend names the device it runs on."""

import warnings

import pytest

from velomar import backends


@pytest.fixture(autouse=True)
def _no_environment_choice(monkeypatch):
    monkeypatch.delenv(backends.ENVIRONMENT_VARIABLE, raising=False)


@pytest.mark.parametrize(
    "gpu, emulated_device, expected",
    [(True, False, "cuda"), (False, True, "numpy"), (False, False, "numpy")],
    ids=["real-gpu", "emulated-build", "no-device"],
)
def test_auto_takes_a_real_gpu_only(monkeypatch, gpu, emulated_device, expected):
    monkeypatch.setattr(backends, "build_backend", lambda: "emulated" if emulated_device else "cuda")
    monkeypatch.setattr(backends, "cuda_available", lambda: gpu or emulated_device)
    assert backends.resolve_backend("auto") == expected
    # An explicit choice is kept whenever the native module has a device.
    assert backends.resolve_backend("numpy") == "numpy"
    if gpu or emulated_device:
        assert backends.resolve_backend("cuda") == "cuda"
    else:
        with pytest.raises(backends.BackendUnavailableError, match="no usable CUDA device was found"):
            backends.resolve_backend("cuda")


@pytest.mark.parametrize("value", ["numpy", "auto", " ", ""])
def test_environment_variable_stands_in_for_auto(monkeypatch, value):
    unset = backends.resolve_backend("auto")
    monkeypatch.setenv(backends.ENVIRONMENT_VARIABLE, value)
    assert backends.resolve_backend("auto") == ("numpy" if value == "numpy" else unset)


def test_environment_variable_never_overrides_an_explicit_backend(monkeypatch):
    monkeypatch.setenv(backends.ENVIRONMENT_VARIABLE, "cuda")
    monkeypatch.setattr(backends, "cuda_available", lambda: False)
    assert backends.resolve_backend("numpy") == "numpy"
    with pytest.raises(backends.BackendUnavailableError):
        backends.resolve_backend("auto")


@pytest.mark.parametrize("value", ["gpu", "CUDA", "numpy,cuda"])
def test_bad_environment_value_is_refused(monkeypatch, value):
    monkeypatch.setenv(backends.ENVIRONMENT_VARIABLE, value)
    message = f"VELOMAR_BACKEND must be one of 'auto', 'cuda' or 'numpy', got {value!r}"
    with pytest.raises(ValueError) as caught:
        backends.resolve_backend("auto")
    assert str(caught.value) == message


def test_device_descriptions(monkeypatch):
    assert backends.device_description("numpy") == "CPU (NumPy)"
    with pytest.raises(ValueError, match="backend must be one of"):
        backends.device_description("gpu")
    monkeypatch.setattr(backends, "cuda_available", lambda: False)
    assert backends.device_description("auto") == "CPU (NumPy)"


needs_emulated_build = pytest.mark.skipif(not backends.is_emulated(), reason="needs the emulated device")


@needs_emulated_build
def test_emulated_device_is_named_and_warned_about_once(monkeypatch):
    assert backends.build_backend() == "emulated"
    assert backends.resolve_backend("auto") == "numpy"
    assert backends.device_description("cuda") == "emulated CUDA device (CPU)"
    monkeypatch.setattr(backends, "_emulation_warned", False)
    with pytest.warns(backends.EmulatedDeviceWarning, match="emulated CUDA device") as caught:
        backends.create_engine("cuda", "float64", 3)
    assert len(caught) == 1 and "CPU" in str(caught[0].message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        backends.create_engine("cuda", "float32", 3)
        backends.create_engine("numpy", "float64", 3)


@needs_emulated_build
def test_warnings_point_at_the_callers_line(monkeypatch):
    import numpy as np

    import velomar

    assert velomar.ExactFitWarning is velomar.estimator.ExactFitWarning and "ExactFitWarning" in velomar.__all__
    monkeypatch.setattr(backends, "_emulation_warned", False)
    X = np.random.default_rng(0).normal(size=(40, 2))
    with pytest.warns(backends.EmulatedDeviceWarning) as caught:
        velomar.RenewableHuberRegressor(backend="cuda").fit(X, X @ [1.0, 2.0] + X[:, 0] ** 2)
    assert caught[0].filename == __file__


@pytest.mark.skipif(not backends.gpu_available(), reason="needs a CUDA device")
def test_gpu_is_named_by_its_model():
    properties = backends.device_properties(0)
    assert properties["name"] and backends.device_description("cuda") == properties["name"]
    assert backends.device_description("auto") == properties["name"]
    assert properties["multiprocessors"] > 0 and properties["compute_capability_major"] >= 7


@needs_emulated_build
def test_estimator_names_its_device_through_fitting_and_pickling():
    import pickle

    import numpy as np

    from velomar import RenewableHuberRegressor

    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 2))
    y = X @ [1.0, -1.0] + rng.normal(size=60)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", backends.EmulatedDeviceWarning)
        for backend, device in [("auto", "CPU (NumPy)"), ("cuda", "emulated CUDA device (CPU)")]:
            model = RenewableHuberRegressor(backend=backend).fit(X, y)
            assert model.device_ == device
            assert pickle.loads(pickle.dumps(model)).device_ == device


@pytest.mark.parametrize("machine, reason", [
    (lambda emulator: emulator.set_driver_version(1000), "CUDA driver version is insufficient for CUDA runtime version"),
    (lambda emulator: emulator.set_device_count(0), "no CUDA-capable device is detected"),
], ids=["old driver", "no device"])
def test_unavailable_backend_says_the_runtimes_reason(emulator, machine, reason):
    machine(emulator)
    with pytest.raises(backends.BackendUnavailableError, match=f"no usable CUDA device was found .*{reason}"):
        backends.resolve_backend("cuda")
