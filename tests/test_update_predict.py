"""update / predict from host arrays (device tensors: test_dlpack.py)."""

import math

import numpy as np
import pytest

from conftest import emu
from velomar._native_cuda import NativeCudaEngine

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
        (dict(penalty="l1\udc80", x_design=None), ValueError,
         "penalty must be either 'none' or 'l1'"),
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
def test_update_refusals(changes, error, message):
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    # The emulator counts the copies; on a GPU only the state shows the refusal.
    copies = emu.call_count("memcpy.h2d") if emu is not None else None
    with pytest.raises(error) as raised:
        engine.update(**update_args(x, y, **changes))
    if error is ValueError:
        assert str(raised.value) == message
    else:
        assert message in str(raised.value)
    if emu is not None:
        assert emu.call_count("memcpy.h2d") == copies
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
        # Refused before the output (8 TiB for 2**40 rows) is allocated.
        (np.empty((2**40, 0)), 3, True, ValueError,
         "prediction shape does not match engine parameters"),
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
