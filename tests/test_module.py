"""The extension module: import, module functions, construction, the class surface."""

import gc
import sys

import numpy as np
import pytest

import velomar
from conftest import emu
from velomar import _native_cuda as native
from velomar._native_cuda import NativeCudaEngine

VERSION_KEYS = [
    "abi_version",
    "python_api_version",
    "engine_version",
    "initial_state",
    "device_input",
    "cuda_graphs",
    "fast_math",
    "supports_cuda_graphs",
    "supports_fast_math",
    "cuda_available",
    "runtime_version",
    "driver_version",
    "device_count",
    "supported_penalties",
    "device_predict",
]


def test_package_exposes_the_extension_as_native_cuda():
    assert sys.modules["velomar._native_cuda"] is native
    assert velomar._native_cuda is native
    assert native.__doc__ == ""
    names = [name for name in vars(native) if not name.startswith("__")]
    assert names == ["NativeCudaEngine", "DeviceVector", "is_available", "device_count", "version"]


def test_version_reports_fixed_facts_and_the_runtime():
    info = native.version()
    assert list(info) == VERSION_KEYS
    assert info["abi_version"] == 2
    assert info["python_api_version"] == 4
    assert info["engine_version"] == "0.7.1"
    assert (info["initial_state"], info["device_input"], info["device_predict"]) == (
        "canonical_empty",
        "dlpack",
        "dlpack",
    )
    assert (info["cuda_graphs"], info["fast_math"]) == ("opt_in_best_effort", "opt_in_float32_tf32")
    assert info["supports_cuda_graphs"] is True and info["supports_fast_math"] is True
    assert info["cuda_available"] is True
    # The default emulated machine has one device; a GPU machine what it has.
    assert info["device_count"] == (1 if emu is not None else native.device_count())
    assert isinstance(info["runtime_version"], int) and isinstance(info["driver_version"], int)
    assert info["supported_penalties"] == ["none", "l1"]
    assert native.version()["supported_penalties"] is not info["supported_penalties"]


def test_device_queries_follow_the_emulated_machine(emulator):
    assert (native.device_count(), native.is_available()) == (1, True)
    emulator.set_device_count(2)
    assert (native.device_count(), native.is_available()) == (2, True)
    assert native.version()["device_count"] == 2


@pytest.mark.parametrize("setup", ["no_device", "old_driver"])
def test_no_usable_device_is_not_an_error(emulator, setup):
    if setup == "no_device":
        emulator.set_device_count(0)
    else:
        emulator.set_driver_version(9000)
    assert native.device_count() == 0
    assert native.is_available() is False
    info = native.version()
    assert list(info) == VERSION_KEYS
    assert info["cuda_available"] is False
    assert info["device_count"] == 0


def test_failed_runtime_queries_are_swallowed(emulator):
    emulator.fail_call("cudaGetDeviceCount", 999, times=-1)  # cudaErrorUnknown
    assert native.device_count() == 0
    assert native.is_available() is False
    info = native.version()
    assert (info["runtime_version"], info["driver_version"], info["device_count"]) == (None, None, 0)
    assert info["cuda_available"] is False


def test_signatures_and_docstrings():
    assert NativeCudaEngine.__module__ == "velomar._native_cuda"
    assert NativeCudaEngine.__qualname__ == "NativeCudaEngine"
    assert NativeCudaEngine.__text_signature__ == (
        "(dtype, n_parameters, device_id=0, cuda_graphs=False, fast_math=False, *, loss='huber', "
        "quantile=0.5)"
    )
    first, loss, second = NativeCudaEngine.__doc__.split("\n\n")
    assert first == "Host-fed adapter for one persistent, single-device native CUDA engine."
    assert loss.startswith("`loss` is 'huber' or 'quantile'")
    assert second.startswith("Sequential calls may move between Python threads.")
    assert second.count(". ") == 1 and second.endswith(".")

    assert NativeCudaEngine.update.__text_signature__ == (
        "($self, x_design, y, sample_weight, batch_weight, n_features_in, fit_intercept, tau, "
        "bandwidth_scale, max_iter, tol, ridge, penalty, lambda_scale, *, units=None, scores=None, "
        "residual_summary=False)"
    )
    assert NativeCudaEngine.update.__doc__.splitlines() == [
        "Execute one validated batch and return flat state/diagnostic fields",
        'consumed by the Python native backend. `penalty` is `"none"` or',
        '`"l1"`; any other value is rejected before the engine is touched, and',
        '"l1" with the quantile loss too. `tau` is the Huber threshold, or the',
        "bandwidth of the quantile loss.",
        "",
        "`batch_weight` is positional immediately after `sample_weight` to match",
        "the backend dispatcher.  It is calculated by the Python estimator from",
        "the original validated sample-weight vector so the native engine cannot",
        "accidentally change streaming semantics.",
        "",
        "`units=(x_center, x_scale, y_center, y_unit)` has the engine standardize",
        "the batch on the device; `scores='sums'` (or 'meat', which adds K) adds",
        'the key "scores" with the batch\'s score sums at the new estimate.',
        '`residual_summary=True` adds the key "residual_summary": the batch\'s',
        "score and sum w|r| (the check loss for the quantile loss) at the",
        "estimate before the update",
        '("previous_score", "previous_abs_error") and the median |r| at the',
        'new estimate over the rows with w > 0 ("final_abs_median").',
    ]
    assert NativeCudaEngine.update_device.__text_signature__ == (
        NativeCudaEngine.update.__text_signature__
    )
    assert NativeCudaEngine.update_device.__doc__.splitlines()[0] == (
        "Consume CUDA tensors through the Python DLPack protocol. The producer"
    )
    assert NativeCudaEngine.predict.__text_signature__ == "($self, x_design, n_features_in, fit_intercept)"
    assert NativeCudaEngine.predict_device.__text_signature__ == (
        "($self, x_design, n_features_in, fit_intercept, *, units=None, device_output=False)"
    )
    assert NativeCudaEngine.predict.__doc__.splitlines()[2] == (
        "raw `n_features_in` features; the engine appends the intercept column."
    )
    assert NativeCudaEngine.predict_device.__doc__.splitlines()[2] == (
        "to the host, as a NumPy array. With device_output=True nothing crosses:"
    )
    assert NativeCudaEngine.restore.__text_signature__ == (
        "($self, coefficients, information, n_samples_seen, batch_count, previous_lambda, "
        "weight_sum)"
    )
    assert NativeCudaEngine.restore.__doc__ == (
        "Restore host checkpoint state into persistent device allocations."
    )
    assert NativeCudaEngine.state.__doc__ == (
        "Export a portable host mirror of the persistent device state."
    )
    for name in ("features", "state", "synchronize"):
        assert getattr(NativeCudaEngine, name).__text_signature__ == "($self)"
    assert NativeCudaEngine.features.__doc__ is None
    assert NativeCudaEngine.synchronize.__doc__ is None
    for function in (native.version, native.device_count, native.is_available):
        assert function.__text_signature__ == "()"
        assert function.__doc__ is None


def test_class_members_in_table_order():
    members = [name for name in vars(NativeCudaEngine) if not name.startswith("__")]
    assert members == [
        "features",
        "restore",
        "update",
        "update_device",
        "predict",
        "predict_device",
        "to_host",
        "inspect_device",
        "state",
        "synchronize",
        "dtype",
        "n_parameters",
        "device_id",
        "loss",
        "quantile",
    ]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("float32", 3), {}, ("float32", 3, 0)),
        (("float64",), {"n_parameters": 7}, ("float64", 7, 0)),
        ((), {"dtype": "float64", "n_parameters": 2, "device_id": 0}, ("float64", 2, 0)),
        (("float32", 3, 0, True, True), {}, ("float32", 3, 0)),
        (("float32", 3), {"cuda_graphs": np.True_, "fast_math": np.bool_(False)}, ("float32", 3, 0)),
    ],
)
def test_construction_and_properties(args, kwargs, expected):
    engine = NativeCudaEngine(*args, **kwargs)
    assert (engine.dtype, engine.n_parameters, engine.device_id) == expected
    for name in ("dtype", "n_parameters", "device_id", "loss", "quantile"):
        with pytest.raises(AttributeError):
            setattr(engine, name, getattr(engine, name))
        with pytest.raises(AttributeError):
            delattr(engine, name)


def test_engine_on_a_second_device(emulator):
    emulator.set_device_count(2)
    engine = NativeCudaEngine("float64", 3, device_id=1)
    assert engine.device_id == 1
    engine.synchronize()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("float16", 3), {}, ValueError, "dtype must be either 'float32' or 'float64'"),
        (("Float32", 3), {}, ValueError, "dtype must be either 'float32' or 'float64'"),
        (("float32\0", 3), {}, ValueError, "dtype must be either 'float32' or 'float64'"),
        # A lone surrogate cannot be encoded, but it is just another wrong string.
        (("float32\ud800", 3), {}, ValueError, "dtype must be either 'float32' or 'float64'"),
        (("float16", 0), {"device_id": -1}, ValueError,
         "dtype must be either 'float32' or 'float64'"),
        (("float64", 0), {}, ValueError, "n_parameters must be greater than zero"),
        (("float64", 0), {"device_id": -1}, ValueError, "n_parameters must be greater than zero"),
        (("float64", 3), {"device_id": -1}, ValueError, "device_id must be non-negative"),
        (("float64", 3), {"device_id": -1, "fast_math": True}, ValueError,
         "device_id must be non-negative"),
        (("float64", 3), {"fast_math": True}, ValueError,
         "fast_math is supported only by float32 CUDA engines"),
        (("float64", 3), {"fast_math": np.True_}, ValueError,
         "fast_math is supported only by float32 CUDA engines"),
        (("float32", 2**63), {}, ValueError, "n_parameters exceeds the CUDA ABI limit"),
        (("float32", 2**64 - 1), {}, ValueError, "n_parameters exceeds the CUDA ABI limit"),
        # Conversion errors come before every check.
        (("float16", 3), {"cuda_graphs": 1}, TypeError, "argument 'cuda_graphs' must be bool"),
        (("float32", 3), {"fast_math": 0}, TypeError, "argument 'fast_math' must be bool"),
        (("float32", 3), {"cuda_graphs": None}, TypeError, "argument 'cuda_graphs' must be bool"),
        ((b"float32", 3), {}, TypeError, "argument 'dtype' must be str"),
        (("float32", 3.0), {}, TypeError, "argument 'n_parameters' must be int"),
        (("float32", "3"), {}, TypeError, "argument 'n_parameters' must be int"),
        (("float32", 3), {"device_id": 0.0}, TypeError, "argument 'device_id' must be int"),
        (("float16", -1), {}, OverflowError, "n_parameters"),
        (("float16", 2**64), {}, OverflowError, "n_parameters"),
        (("float16", 3), {"device_id": 2**31}, OverflowError, "device_id"),
        (("float16", 3), {"device_id": -(2**31) - 1}, OverflowError, "device_id"),
        # Argument matching.
        (("float32",), {}, TypeError, "missing required argument 'n_parameters'"),
        ((), {"n_parameters": 3}, TypeError, "missing required argument 'dtype'"),
        (("float32", 3, 0, False, False, 1), {}, TypeError, "at most 5 arguments"),
        (("float32", 3), {"dtype": "float32"}, TypeError, "dtype"),
        (("float32", 3), {"device": 0}, TypeError, "unexpected keyword argument 'device'"),
    ],
)
def test_construction_refusals(no_leaks, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        NativeCudaEngine(*args, **kwargs)
    if error is ValueError:
        assert str(raised.value) == message
    else:
        assert message in str(raised.value)
    # Refused before the engine was touched (the emulator counts the calls).
    if emu is not None:
        assert emu.call_count("cudaStreamCreateWithFlags") == 0


def test_unavailable_device_reaches_python_as_engine_error(emulator):
    with pytest.raises(RuntimeError) as raised:
        NativeCudaEngine("float32", 3, device_id=1)
    assert str(raised.value) == (
        "CUDA engine call failed with status 2: requested CUDA device is unavailable"
    )


@pytest.mark.parametrize("call", ["cudaStreamCreateWithFlags", "cudaMallocFromPoolAsync",
                                  "cublasCreate_v2", "cusolverDnCreate"])
def test_failed_creation_leaves_nothing_behind(emulator, no_leaks, call):
    emulator.fail_call(call, 2 if call.startswith("cuda") else 3)
    with pytest.raises(RuntimeError, match=r"^CUDA engine call failed with status [3-6]: "):
        NativeCudaEngine("float64", 4)


def test_engine_too_large_for_memory_is_an_allocation_failure(emulator, no_leaks):
    """A valid size whose 8 TiB information matrix cannot be had reports
    "out of memory" (status 3); the memory allocator must return null for it,
    under the sanitizers as well, rather than end the process."""
    with pytest.raises(RuntimeError) as raised:
        NativeCudaEngine("float64", 2**20)
    assert str(raised.value) == "CUDA engine call failed with status 3: information: out of memory"


def test_features_report_requested_flags():
    features = NativeCudaEngine("float32", 3, cuda_graphs=True, fast_math=True).features()
    assert list(features) == [
        "cuda_graphs_requested",
        "cuda_graphs_enabled",
        "fast_math_requested",
        "fast_math_enabled",
        "graph_captures",
        "graph_replays",
        "graph_fallbacks",
    ]
    assert features["cuda_graphs_requested"] is True
    assert features["fast_math_requested"] is True
    assert (features["graph_captures"], features["graph_replays"], features["graph_fallbacks"]) == (
        0,
        0,
        0,
    )
    plain = NativeCudaEngine("float64", 3).features()
    assert not any(plain[key] for key in plain)


def test_methods_without_arguments_refuse_some():
    engine = NativeCudaEngine("float32", 3)
    for method in (engine.features, engine.state, engine.synchronize):
        with pytest.raises(TypeError):
            method(1)


def test_dropping_the_last_reference_destroys_the_engine_once(emulator, no_leaks):
    streams = emulator.counters()["streams"]
    engine = NativeCudaEngine("float64", 5)
    engine.synchronize()
    assert emulator.counters()["streams"] == streams + 1
    assert emulator.call_count("cudaStreamDestroy") == 0
    del engine
    gc.collect()
    assert emulator.call_count("cudaStreamDestroy") == 1
    assert emulator.counters()["streams"] == streams
