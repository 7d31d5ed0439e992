"""The update extras through the module and the NumPy engine: units applied on
ingestion, score sums at the new estimate, predictions kept on the device,
the inspection of a device batch and the explicit copy to the host."""

import numpy as np
import pytest

from conftest import DeviceArray, needs_emulator
from test_update_predict import update_args
from velomar._native_cuda import DeviceVector, NativeCudaEngine
from velomar.numpy_engine import NumpyEngine

rng = np.random.default_rng(3)
X = rng.normal(5.0, 2.0, size=(80, 3))
Y = X @ [1.0, -2.0, 0.5] + 30.0 + rng.standard_t(3, 80)
W = rng.uniform(0.2, 1.5, 80)
UNITS = (X.mean(axis=0), X.std(axis=0), float(np.median(Y)), 1.7)


def standardized(dtype):
    x = X.astype(dtype)
    y = Y.astype(dtype)
    c, s, yc, yu = UNITS
    return ((x.astype(float) - c) / s).astype(dtype), ((y.astype(float) - yc) / yu).astype(dtype)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_device_units_and_scores_match_the_host_batch(emulator, dtype, weighted):
    """The engine's own standardization of device rows gives the host batch's
    update bit for bit, score sums, K and the residual summary included; the
    NumPy engine's agree to rounding; host input copies the batch, device
    input does not."""
    xs, ys = standardized(dtype)
    w = W.astype(dtype) if weighted else None
    host = NativeCudaEngine(dtype, 4).update(**update_args(xs, ys, sample_weight=w), scores="meat",
                                              residual_summary=True)
    engine = NativeCudaEngine(dtype, 4)
    tensors = [DeviceArray(a.astype(dtype)) for a in (X, Y)]
    weight = DeviceArray(w) if weighted else None
    before = emulator.call_count("memcpy.staged")
    device = engine.update_device(**update_args(*tensors, sample_weight=weight), units=UNITS, scores="meat",
                                  residual_summary=True)
    # Nothing came from pageable host memory: the units go up through the
    # engine's pinned buffer, the batch stays where it was.
    assert emulator.call_count("memcpy.staged") == before
    for key in ("coefficients", "information", "objective", "iterations"):
        np.testing.assert_array_equal(device[key], host[key])
    for key in ("rows", "weight", "psi_sq", "psi_deriv", "meat"):
        np.testing.assert_array_equal(device["scores"][key], host["scores"][key])
    assert device["scores"]["meat"].dtype == np.dtype(dtype)
    for key in ("previous_score", "previous_abs_error", "final_abs_median"):
        np.testing.assert_array_equal(device["residual_summary"][key], host["residual_summary"][key])
    assert device["residual_summary"]["previous_score"].dtype == np.dtype(dtype)

    reference = NumpyEngine(dtype, 4).update(**update_args(X.astype(dtype), Y.astype(dtype), sample_weight=w),
                                             units=UNITS, scores="meat", residual_summary=True)
    tolerance = 2e-3 if dtype == "float32" else 1e-9
    np.testing.assert_allclose(reference["coefficients"], host["coefficients"], rtol=tolerance, atol=tolerance)
    assert reference["scores"]["rows"] == host["scores"]["rows"] == 80
    for key in ("weight", "psi_sq", "psi_deriv", "meat"):
        np.testing.assert_allclose(reference["scores"][key], host["scores"][key], rtol=tolerance * 10)
    for key in ("previous_score", "previous_abs_error", "final_abs_median"):
        np.testing.assert_allclose(reference["residual_summary"][key], host["residual_summary"][key],
                                   rtol=tolerance * 10)

    # Predictions from raw device rows stay on the device, in data units.
    predicted = engine.predict_device(tensors[0], 3, True, units=UNITS, device_output=True)
    assert isinstance(predicted, DeviceVector)
    assert predicted.shape == (80,) and predicted.dtype == "float64" and len(predicted) == 80
    assert predicted.__dlpack_device__() == (2, 0)
    expected = UNITS[2] + UNITS[3] * engine.predict(xs, 3, True).astype(np.float64)
    np.testing.assert_array_equal(predicted.to_numpy(), expected)
    # A DLPack consumer takes it without a copy: the emulator's own reads it.
    np.testing.assert_array_equal(engine.to_host(DeviceArray(predicted.to_numpy().astype(dtype))),
                                  predicted.to_numpy().astype(dtype))


def test_inspection_counts_on_the_device_and_to_host_copies(emulator):
    x = X.copy()
    x[2, 1] = np.nan
    x[5, 0] = np.inf
    y = Y.copy()
    y[7] = -np.inf
    w = W.copy()
    w[:3] = [-1.0, 0.0, np.nan]
    engine = NativeCudaEngine("float64", 4)
    found = engine.inspect_device(DeviceArray(x), DeviceArray(y), DeviceArray(w))
    assert found == {"rows": 80, "columns": 3, "x_nan": 1, "x_inf": 1, "y_nan": 0, "y_inf": 1,
                     "weight_nan": 1, "weight_inf": 0, "weight_negative": 1, "weight_positive": 77,
                     "weight_sum": pytest.approx(np.nansum(w), rel=1e-13)}
    assert engine.inspect_device(DeviceArray(X), DeviceArray(Y))["weight_sum"] == 80.0
    assert engine.state()["batch_count"] == 0
    np.testing.assert_array_equal(engine.to_host(DeviceArray(x)), x)
    np.testing.assert_array_equal(engine.to_host(DeviceArray(y)), y)


@pytest.mark.parametrize("change, error, message", [
    (dict(scores="all"), ValueError, "scores must be None, 'sums' or 'meat'"),
    (dict(units=(UNITS[0], UNITS[1], 0.0)), TypeError, r"units must be a tuple \(x_center"),
    (dict(units=(UNITS[0][:2], UNITS[1][:2], 0.0, 1.0)), ValueError, "units x_center and x_scale must hold"),
    (dict(units=(UNITS[0], -UNITS[1], 0.0, 1.0)), ValueError, "units need finite centres and finite positive scales"),
    (dict(units=(UNITS[0].astype(np.float32), UNITS[1], 0.0, 1.0)), TypeError, "units x_center must be"),
])
def test_refused_extras(change, error, message):
    engine = NativeCudaEngine("float64", 4)
    with pytest.raises(error, match=message):
        engine.update(**update_args(X, Y), **change)
    assert engine.state()["batch_count"] == 0
