"""The smoothed quantile loss through the module: the native engine on the
emulated device against the NumPy engine over a stream, from host and from
device memory, and the requests it refuses."""

import numpy as np
import pytest

from conftest import DeviceArray
from velomar._native_cuda import NativeCudaEngine
from velomar.numpy_engine import NumpyEngine

N_BATCHES, ROWS = 4, 150
rng = np.random.default_rng(29)
X = rng.normal(size=(N_BATCHES * ROWS, 3))
# Skewed heteroscedastic noise: the 0.9 quantile's slopes differ from the median's.
Y = X @ [1.0, -2.0, 0.5] + 2.0 + (0.5 + 0.5 * np.abs(X[:, 0])) * rng.exponential(size=len(X))
W = rng.uniform(0.2, 1.5, len(X))


def arguments(x, y, w, batch_weight, **changes):
    args = dict(x_design=x, y=y, sample_weight=w, batch_weight=batch_weight,
                n_features_in=3, fit_intercept=True, tau=0.25, bandwidth_scale=1.0, max_iter=100,
                tol=1e-9, ridge=1e-8, penalty="none", lambda_scale=0.0)
    args.update(changes)
    return args


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_native_stream_agrees_with_the_numpy_engine(dtype, weighted):
    """Every update of the stream: coefficients, information, objective, score
    sums, K and the residual summary agree with the NumPy engine to rounding;
    device batches (every other one, through DLPack) give what the same batch
    from host memory gives, bit for bit."""
    native = NativeCudaEngine(dtype, 4, loss="quantile", quantile=0.9)
    host_only = NativeCudaEngine(dtype, 4, loss="quantile", quantile=0.9)
    twin = NumpyEngine(dtype, 4, loss="quantile", quantile=0.9)
    tolerance = 2e-3 if dtype == "float32" else 1e-8
    for b in range(N_BATCHES):
        rows = slice(b * ROWS, (b + 1) * ROWS)
        x, y = X[rows].astype(dtype), Y[rows].astype(dtype)
        w = W[rows].astype(dtype) if weighted else None
        weight = float(ROWS if w is None else np.sum(w, dtype=np.float64))
        extras = dict(scores="meat", residual_summary=True)
        if b % 2:
            got = native.update_device(**arguments(DeviceArray(x), DeviceArray(y),
                                                   None if w is None else DeviceArray(w), weight), **extras)
        else:
            got = native.update(**arguments(x, y, w, weight), **extras)
        same = host_only.update(**arguments(x, y, w, weight), **extras)
        expected = twin.update(**arguments(x, y, w, weight), **extras)

        assert got["converged"] and expected["converged"]
        assert got["bandwidth"] == expected["bandwidth"] == 0.25
        for key in ("coefficients", "information", "objective"):
            np.testing.assert_array_equal(got[key], same[key])
        for key in ("psi_sq", "psi_deriv", "meat"):
            np.testing.assert_array_equal(got["scores"][key], same["scores"][key])
        for key in ("previous_score", "previous_abs_error", "final_abs_median"):
            np.testing.assert_array_equal(got["residual_summary"][key], same["residual_summary"][key])

        np.testing.assert_allclose(got["coefficients"], expected["coefficients"], rtol=tolerance, atol=tolerance)
        np.testing.assert_allclose(got["information"], expected["information"], rtol=tolerance * 10,
                                   atol=tolerance * np.abs(expected["information"]).max())
        assert got["objective"] == pytest.approx(expected["objective"], rel=tolerance)
        assert got["scores"]["rows"] == expected["scores"]["rows"] == ROWS
        for key in ("weight", "psi_sq", "psi_deriv"):
            assert got["scores"][key] == pytest.approx(expected["scores"][key], rel=tolerance * 10)
        np.testing.assert_allclose(got["scores"]["meat"], expected["scores"]["meat"], rtol=tolerance * 10,
                                   atol=tolerance * np.abs(expected["scores"]["meat"]).max())
        summary, reference = got["residual_summary"], expected["residual_summary"]
        np.testing.assert_allclose(summary["previous_score"], reference["previous_score"],
                                   atol=tolerance * 10 * ROWS)
        for key in ("previous_abs_error", "final_abs_median"):
            assert summary[key] == pytest.approx(reference[key], rel=tolerance * 10)


def test_loss_properties_and_default():
    huber = NativeCudaEngine("float64", 4)
    assert (huber.loss, huber.quantile) == ("huber", None)
    assert NativeCudaEngine("float64", 4, loss="huber", quantile=7.0).quantile is None
    quantile = NativeCudaEngine("float32", 4, loss="quantile", quantile=0.25)
    assert (quantile.loss, quantile.quantile) == ("quantile", 0.25)
    assert NativeCudaEngine("float32", 4, loss="quantile").quantile == 0.5


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(loss="absolute"), "loss must be either 'huber' or 'quantile'"),
        (dict(loss="quantile", quantile=0.0), "quantile must be a number strictly between 0 and 1"),
        (dict(loss="quantile", quantile=1.0), "quantile must be a number strictly between 0 and 1"),
        (dict(loss="quantile", quantile=float("nan")), "quantile must be a number strictly between 0 and 1"),
    ],
)
def test_creation_refuses_an_unknown_loss_or_quantile(options, message, no_leaks):
    with pytest.raises(ValueError, match=f"^{message}$"):
        NativeCudaEngine("float64", 4, **options)


@pytest.mark.parametrize("device", [False, True], ids=["host", "device"])
def test_l1_penalty_is_refused_for_the_quantile_loss(device, no_leaks):
    engine = NativeCudaEngine("float64", 4, loss="quantile", quantile=0.9)
    x, y = X[:ROWS], Y[:ROWS]
    before = engine.state()
    args = arguments(x, y, None, float(ROWS), penalty="l1", lambda_scale=1.0)
    with pytest.raises(ValueError, match="^the L1 penalty is available for the Huber loss only$"):
        if device:
            engine.update_device(**dict(args, x_design=DeviceArray(x), y=DeviceArray(y)))
        else:
            engine.update(**args)
    after = engine.state()
    assert after["batch_count"] == 0
    np.testing.assert_array_equal(after["coefficients"], before["coefficients"])
