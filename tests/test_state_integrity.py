"""A batch holding NaN or infinity is refused and leaves the engine's state as it was."""

import numpy as np
import pytest

from conftest import DeviceArray  # the emulator's, or device memory from CuPy on a GPU
from velomar._native_cuda import NativeCudaEngine

NON_FINITE = (
    "CUDA engine call failed with status 7: update produced a non-finite state; "
    "the batch holds non-finite values or the problem is too ill-conditioned"
)


def batch(dtype, seed, rows=30):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 3)).astype(dtype)
    y = (x @ np.array([1.0, -2.0, 0.5]) + 0.25 + 0.2 * rng.standard_normal(rows)).astype(dtype)
    weights = rng.uniform(0.5, 2.0, rows).astype(dtype)
    return x, y, weights


def update(engine, x, y, weights, device=False):
    if device:
        x, y, weights = (DeviceArray(a) for a in (x, y, weights))
        method = engine.update_device
    else:
        method = engine.update
    return method(x_design=x, y=y, sample_weight=weights, batch_weight=1.0, n_features_in=3,
                  fit_intercept=True, tau=1.345, bandwidth_scale=1.0, max_iter=50, tol=1e-8,
                  ridge=1e-3, penalty="none", lambda_scale=0.0)


def assert_bit_identical(actual, expected):
    assert list(actual) == list(expected)
    for key, value in expected.items():
        if isinstance(value, np.ndarray):
            assert actual[key].dtype == value.dtype
            assert actual[key].tobytes() == value.tobytes(), key
        else:
            assert actual[key] == value, key


def poison(kind, x, y, weights):
    x, y, weights = x.copy(), y.copy(), weights.copy()
    if kind == "nan_in_x":
        x[7, 1] = np.nan
    elif kind == "inf_in_y":
        y[-1] = np.inf
    else:
        weights[3] = np.nan
    return x, y, weights


@pytest.mark.parametrize("device", [False, True], ids=["host", "device"])
@pytest.mark.parametrize("kind", ["nan_in_x", "inf_in_y", "nan_sample_weight"])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_non_finite_batch_raises_and_changes_nothing(dtype, kind, device, no_leaks):
    first, good = batch(dtype, 1), batch(dtype, 2)
    reference = NativeCudaEngine(dtype, 4)
    update(reference, *first)
    expected = update(reference, *good)

    engine = NativeCudaEngine(dtype, 4)
    update(engine, *first)
    before = engine.state()
    with pytest.raises(RuntimeError) as raised:
        update(engine, *poison(kind, *batch(dtype, 3)), device=device)
    assert str(raised.value) == NON_FINITE
    assert_bit_identical(engine.state(), before)

    # The next finite batch continues as if the bad one had never been sent.
    assert_bit_identical(update(engine, *good), expected)
    del reference, engine
