"""update / predict from host arrays and from DLPack device tensors."""

import math

import numpy as np
import pytest

from velomar._native_cuda import NativeCudaEngine
from velomar._velomar_cuda_emulator import DeviceArray

UPDATE_KEYS = [
    "coefficients",
    "information",
    "n_samples_seen",
    "batch_count",
    "previous_lambda",
    "weight_sum",
    "state_is_detached",
    "iterations",
    "converged",
    "used_regularized_fallback",
    "objective",
    "lambda_value",
    "bandwidth",
]
PARAMETERS = [
    "x_design", "y", "sample_weight", "batch_weight", "n_features_in", "fit_intercept", "tau",
    "bandwidth_scale", "max_iter", "tol", "ridge", "penalty", "lambda_scale",
]


def batch(dtype="float64", rows=40, features=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features)).astype(dtype)
    y = (x @ np.arange(1, features + 1) + 0.5 + 0.1 * rng.standard_normal(rows)).astype(dtype)
    return x, y


def update_args(x, y, /, **changes):
    """Keyword arguments of a valid update for an engine with n_parameters 4."""
    args = dict(x_design=x, y=y, sample_weight=None, batch_weight=1.0, n_features_in=3,
                fit_intercept=True, tau=1.345, bandwidth_scale=1.0, max_iter=50, tol=1e-8,
                ridge=0.0, penalty="none", lambda_scale=0.0)
    args.update(changes)
    return args


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_update_result_and_prediction(dtype, no_leaks):
    engine = NativeCudaEngine(dtype, 4)
    x, y = batch(dtype)
    result = engine.update(*update_args(x, y).values())
    assert list(result) == UPDATE_KEYS
    assert result["coefficients"].dtype == np.dtype(dtype)
    assert result["information"].shape == (4, 4)
    assert result["information"].flags.owndata and result["information"].flags.c_contiguous
    assert (result["n_samples_seen"], result["batch_count"]) == (40, 1)
    assert result["state_is_detached"] is True
    for key in ("previous_lambda", "weight_sum", "objective", "lambda_value", "bandwidth"):
        assert type(result[key]) is float
    assert type(result["converged"]) is bool and type(result["iterations"]) is int
    np.testing.assert_allclose(result["coefficients"], [1, 2, 3, 0.5], atol=0.1)

    # Raw features and the expanded design predict the same.
    predictions = engine.predict(x, 3, True)
    assert predictions.shape == (40,) and predictions.dtype == np.dtype(dtype)
    expanded = np.ascontiguousarray(np.hstack([x, np.ones((40, 1), dtype)]))
    np.testing.assert_array_equal(engine.predict(expanded, n_features_in=3, fit_intercept=True),
                                  predictions)
    state = engine.state()
    np.testing.assert_array_equal(state["coefficients"], result["coefficients"])
    engine.restore(*list(result.values())[:6])
    del engine


def test_update_inputs_are_read_in_place_not_modified():
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    weights = np.linspace(0.5, 1.5, 40)
    copies = [np.copy(a) for a in (x, y, weights)]
    engine.update(**update_args(x, y, sample_weight=weights))
    for original, after in zip(copies, (x, y, weights)):
        np.testing.assert_array_equal(original, after)


def host_refusals():
    x, y = batch()
    x32, y32 = batch("float32")
    return [
        # penalty is parsed before any array is looked at
        (dict(penalty="L1", x_design=None), ValueError, "penalty must be either 'none' or 'l1'"),
        (dict(x_design=x32), TypeError,
         "X_design must be a C-contiguous NumPy array with the engine dtype"),
        (dict(x_design=x[:, 0].copy()), TypeError,
         "X_design must be a C-contiguous NumPy array with the engine dtype"),
        (dict(y=y32, x_design=x[:, ::2]), TypeError,
         "y must be a C-contiguous NumPy array with the engine dtype"),
        (dict(x_design=np.asfortranarray(x)), ValueError,
         "X_design must be C-contiguous; copy explicitly before native CUDA use"),
        (dict(x_design=np.hstack([x, x])[:, ::2]), ValueError,
         "X_design must be C-contiguous; copy explicitly before native CUDA use"),
        (dict(y=y[::2], x_design=x[:20]), ValueError,
         "y must be C-contiguous; copy explicitly before native CUDA use"),
        (dict(sample_weight=np.ones(40, np.float32)), TypeError,
         "sample_weight must be a C-contiguous NumPy array with the engine dtype"),
        (dict(sample_weight=np.ones(80)[::2]), ValueError,
         "sample_weight must be C-contiguous; copy explicitly before native CUDA use"),
        (dict(x_design=np.zeros((0, 3))), ValueError,
         "X must have at least one row and either n_features_in or n_parameters columns"),
        (dict(x_design=np.zeros((40, 5))), ValueError,
         "X must have at least one row and either n_features_in or n_parameters columns"),
        (dict(n_features_in=4), ValueError,
         "n_parameters must equal n_features_in plus the intercept column"),
        (dict(fit_intercept=False), ValueError,
         "n_parameters must equal n_features_in plus the intercept column"),
        (dict(n_features_in=0), ValueError, "n_features_in must be greater than zero"),
        (dict(n_features_in=-1, tau=math.nan), ValueError,
         "n_features_in must be greater than zero"),
        (dict(max_iter=0), ValueError, "max_iter must be positive"),
        (dict(max_iter=-5), ValueError, "max_iter must be positive"),
        (dict(tau=0.0), ValueError, "invalid native configuration: tau must be finite and positive"),
        (dict(tau=math.inf, lambda_scale=-1.0), ValueError,
         "invalid native configuration: tau must be finite and positive"),
        (dict(lambda_scale=math.nan), ValueError,
         "invalid native configuration: lambda_scale must be finite and non-negative"),
        (dict(bandwidth_scale=-0.0), ValueError,
         "invalid native configuration: bandwidth_scale must be finite and positive"),
        (dict(tol=0.0), ValueError,
         "invalid native configuration: tolerance must be finite and positive"),
        (dict(ridge=-1e-12), ValueError,
         "invalid native configuration: ridge must be finite and non-negative"),
        (dict(y=y[:39]), ValueError, "X_design and y must have the same number of rows"),
        (dict(sample_weight=np.ones(39)), ValueError,
         "sample_weight and X_design must have the same number of rows"),
        (dict(batch_weight=0.0), ValueError, "batch_weight must be finite and greater than zero"),
        (dict(batch_weight=math.nan, y=y[:39]), ValueError,
         "X_design and y must have the same number of rows"),
        # config checks come before the batch checks
        (dict(batch_weight=math.nan, ridge=math.inf), ValueError,
         "invalid native configuration: ridge must be finite and non-negative"),
        # conversions come before penalty parsing and every check
        (dict(fit_intercept=1, penalty="L1"), TypeError, "argument 'fit_intercept' must be bool"),
        (dict(max_iter=2.0), TypeError, "argument 'max_iter' must be int"),
        (dict(tol="small"), TypeError, "argument 'tol'"),
        (dict(penalty=None), TypeError, "argument 'penalty' must be str"),
        (dict(n_features_in=2**63), OverflowError, "n_features_in"),
    ]


@pytest.mark.parametrize("changes, error, message", host_refusals())
def test_update_refusals(emulator, changes, error, message):
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    copies = emulator.call_count("memcpy.h2d")
    with pytest.raises(error) as raised:
        engine.update(**update_args(x, y, **changes))
    if error is ValueError:
        assert str(raised.value) == message
    else:
        assert message in str(raised.value)
    assert emulator.call_count("memcpy.h2d") == copies
    assert engine.state()["batch_count"] == 0


def test_update_accepts_edge_values():
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    result = engine.update(**update_args(x, y, ridge=0.0, lambda_scale=-0.0,
                                         fit_intercept=np.True_, sample_weight=np.ones(40)))
    assert result["batch_count"] == 1
    # An expanded design (n_parameters columns) is accepted as well.
    expanded = np.ascontiguousarray(np.hstack([x, np.ones((40, 1))]))
    assert engine.update(**update_args(expanded, y))["batch_count"] == 2


def test_update_argument_matching():
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    args = list(update_args(x, y).values())
    with pytest.raises(TypeError, match="missing required argument 'lambda_scale'"):
        engine.update(*args[:-1])
    with pytest.raises(TypeError, match="exactly 13 positional arguments"):
        engine.update(*args, 0.0)
    with pytest.raises(TypeError, match="given by name \\('y'\\) and position"):
        engine.update(*args[:2], y=y)


@pytest.mark.parametrize(
    "x, n_features_in, fit_intercept, error, message",
    [
        (np.zeros((0, 3)), 3, True, ValueError, "prediction shape does not match engine parameters"),
        (np.zeros((2, 2)), 3, True, ValueError, "prediction shape does not match engine parameters"),
        (np.zeros((2, 3)), 4, True, ValueError,
         "n_parameters must equal n_features_in plus the intercept column"),
        (np.zeros((2, 3)), 0, True, ValueError, "n_features_in must be greater than zero"),
        (np.zeros((2, 3), np.float32), 3, True, TypeError,
         "X_design must be a C-contiguous NumPy array with the engine dtype"),
        (np.zeros((3, 2)).T, 3, True, ValueError,
         "X_design must be C-contiguous; copy explicitly before native CUDA use"),
        (np.zeros((2, 3)), 3, 1, TypeError, "argument 'fit_intercept' must be bool"),
    ],
)
def test_predict_refusals(x, n_features_in, fit_intercept, error, message):
    engine = NativeCudaEngine("float64", 4)
    with pytest.raises(error) as raised:
        engine.predict(x, n_features_in, fit_intercept)
    assert (str(raised.value) == message) if error is ValueError else (message in str(raised.value))


# ---------------------------------------------------------------------------
# DLPack device inputs


def test_update_device_matches_the_host_update(emulator, no_leaks):
    x, y = batch()
    weights = np.linspace(0.5, 1.5, 40)
    host = NativeCudaEngine("float64", 4).update(**update_args(x, y, sample_weight=weights))

    engine = NativeCudaEngine("float64", 4)
    tensors = [DeviceArray(a) for a in (x, y, weights)]
    staged = emulator.call_count("memcpy.staged")
    result = engine.update_device(**update_args(*tensors[:2], sample_weight=tensors[2]))
    assert list(result) == UPDATE_KEYS[:7] + ["input_transport"] + UPDATE_KEYS[7:]
    assert result["input_transport"] == "dlpack"
    for key in UPDATE_KEYS:
        if isinstance(host[key], np.ndarray):
            np.testing.assert_array_equal(result[key], host[key])
        else:
            assert result[key] == host[key]
    # Each tensor was asked for once, on the engine's stream, and handed back once.
    streams = {t.last_stream for t in tensors}
    assert len(streams) == 1 and isinstance(streams.pop(), int)
    assert [t.dlpack_calls for t in tensors] == [1, 1, 1]
    assert emulator.deleter_calls() == 3
    assert emulator.call_count("memcpy.staged") == staged  # nothing went through the host

    predictions = engine.predict_device(tensors[0], 3, True)
    np.testing.assert_array_equal(predictions, engine.predict(x, 3, True))
    assert emulator.deleter_calls() == 4
    del engine, tensors


def device_refusals():
    x, y = batch()
    return [
        (dict(x_design=[[1.0]]), TypeError, "X_design must implement CUDA DLPack"),
        (dict(x_design=x), ValueError, "X_design must be on CUDA device 0"),
        (dict(x_design=DeviceArray(x, kind="pinned")), ValueError,
         "X_design must be on CUDA device 0"),
        (dict(x_design=DeviceArray(x.astype(np.float32))), TypeError,
         "X_design DLPack dtype must exactly match float64"),
        (dict(x_design=DeviceArray(x.astype(np.float16))), TypeError,
         "X_design DLPack dtype must exactly match float64"),
        (dict(x_design=DeviceArray(x.astype(np.complex64))), TypeError,
         "X_design DLPack dtype must exactly match float64"),
        (dict(x_design=DeviceArray(np.ascontiguousarray(x.T), transpose=True)), ValueError,
         "X_design must be C-contiguous for native CUDA"),
        (dict(x_design=DeviceArray(np.zeros((0, 3)))), ValueError, "X_design must not be empty"),
        (dict(x_design=DeviceArray(y)), ValueError, "X_design must be a 2-dimensional tensor"),
        (dict(y=DeviceArray(x)), ValueError, "y must be a 1-dimensional tensor"),
        (dict(y=DeviceArray(y[:39])), ValueError,
         "X_design and y must have the same number of rows"),
        (dict(sample_weight=DeviceArray(np.ones(41))), ValueError,
         "sample_weight and X_design must have the same number of rows"),
        (dict(sample_weight=np.ones(40)), ValueError, "sample_weight must be on CUDA device 0"),
        (dict(x_design=DeviceArray(np.zeros((40, 5)))), ValueError,
         "device X must be non-empty and have n_features_in or n_parameters columns"),
        (dict(tol=-1.0), ValueError,
         "invalid native configuration: tolerance must be finite and positive"),
        (dict(batch_weight=-1.0), ValueError, "batch_weight must be finite and greater than zero"),
        (dict(penalty="ridge", x_design=[[1.0]]), ValueError,
         "penalty must be either 'none' or 'l1'"),
    ]


@pytest.mark.parametrize("changes, error, message", device_refusals())
def test_update_device_refusals_release_every_consumed_tensor(emulator, changes, error, message):
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    args = update_args(DeviceArray(x), DeviceArray(y), **changes)
    tensors = [a for a in (args["x_design"], args["y"], args["sample_weight"])
               if isinstance(a, DeviceArray)]
    with pytest.raises(error) as raised:
        engine.update_device(**args)
    assert str(raised.value) == message
    # Every tensor handed over was deleted exactly once, consumed or not.
    assert emulator.deleter_calls() == sum(t.dlpack_calls for t in tensors)
    assert engine.state()["batch_count"] == 0


def test_device_on_another_ordinal_is_refused_before_export(emulator):
    emulator.set_device_count(2)
    engine = NativeCudaEngine("float32", 4)
    x, _ = batch("float32")
    other = DeviceArray(x, device=1)
    with pytest.raises(ValueError, match="^X_design must be on CUDA device 0$"):
        engine.predict_device(other, 3, True)
    assert other.dlpack_calls == 0


def test_producer_exceptions_pass_through_unchanged(emulator):
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    device_x = DeviceArray(x)
    problem = BufferError("stream not supported")
    device_x.fail_dlpack = problem
    with pytest.raises(BufferError) as raised:
        engine.predict_device(device_x, 3, True)
    assert raised.value is problem
    device_y = DeviceArray(y)
    device_y.fail_dlpack = problem
    with pytest.raises(BufferError):
        engine.update_device(**update_args(DeviceArray(x), device_y))
    assert emulator.deleter_calls() == 1  # the X tensor consumed before y failed


def test_a_consumed_capsule_is_refused():
    engine = NativeCudaEngine("float64", 4)
    x, _ = batch()
    capsule = DeviceArray(x).__dlpack__()

    class Replayed:
        def __dlpack_device__(self):
            return (2, 0)

        def __dlpack__(self, stream=None):
            return capsule

    engine.predict_device(Replayed(), 3, True)
    with pytest.raises(TypeError, match="^X_design returned an invalid or already-consumed"):
        engine.predict_device(Replayed(), 3, True)
