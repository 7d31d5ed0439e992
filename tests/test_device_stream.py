"""Device-resident streams through the estimator: CUDA arrays (any DLPack
producer; here the emulator's DeviceArray) in partial_fit, fit, predict and
score, against the same stream from host arrays."""

import warnings

import numpy as np
import pytest
from scipy.special import chdtrc

from conftest import DeviceArray, needs_emulator
from velomar import RenewableHuberRegressor, drift
from velomar.backends import EmulatedDeviceWarning

pytestmark = pytest.mark.filterwarnings("ignore::velomar.backends.EmulatedDeviceWarning")

ROWS, FEATURES = 600, 4  # the first batch settles the units (500 rows with p = 5)


def stream(batches=4, seed=1, dtype="float64"):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(batches):
        X = rng.normal(3.0, 2.0, size=(ROWS, FEATURES))
        y = X @ np.arange(1.0, FEATURES + 1) + 5.0 + rng.standard_t(3, ROWS) * (1 + 0.3 * np.abs(X[:, 0]))
        w = rng.uniform(0.2, 2.0, ROWS)
        out.append((X.astype(dtype).astype(np.float64), y.astype(dtype).astype(np.float64), w.astype(dtype)
                    .astype(np.float64)))
    return out


def without_drift(records):
    return [{key: value for key, value in record.items() if key not in drift.RECORD_KEYS} for record in records]


def device(array, dtype):
    return None if array is None else DeviceArray(np.ascontiguousarray(array, dtype=dtype))


@needs_emulator
def score_test_only(records):
    """Host records as a device batch has them: no likelihood ratio, the score test's own p-value."""
    out = []
    for record in records:
        record = dict(record)
        if record["drift_lr_pvalue"] is not None:
            assert record["drift_lr_pvalue"] > 1e-6  # a homogeneous stream
            record.update(drift_lr_stat=None, drift_lr_df=None, drift_lr_pvalue=None,
                          drift_pvalue=float(chdtrc(record["drift_df"], record["drift_stat"])))
        out.append(record)
    return out


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("covariance", ["model", "sandwich"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_device_stream_matches_the_host_stream(emulator, dtype, covariance, weighted):
    """Same coefficients, standard errors and diagnostics (drift tests,
    prequential errors, scale ratios included), bit for bit without weights;
    with weights the batch weight is summed on the device in another order,
    so to a few units in the last place. After the first batch (which
    settles the units and is copied once) no batch crosses to the host:
    device to host only the state, the score sums, K and the batch's
    absolute residuals (one value per row, for their median) move. A host
    batch adds its likelihood ratio, which a device batch has not (the
    batch's own fit would need its rows): the device's p-value is the score
    test's."""
    data = stream(dtype=dtype)
    host = RenewableHuberRegressor(backend="cuda", dtype=dtype, covariance=covariance)
    on_device = RenewableHuberRegressor(backend="cuda", dtype=dtype, covariance=covariance)
    itemsize = np.dtype(dtype).itemsize
    for k, (X, y, w) in enumerate(data):
        w = w if weighted else None
        host.partial_fit(X, y, sample_weight=w)
        tensors = [device(a, dtype) for a in (X, y, w)]
        before = {name: emulator.call_count(name) for name in ("memcpy.d2h.bytes", "memcpy.staged")}
        on_device.partial_fit(tensors[0], tensors[1], sample_weight=tensors[2])
        moved = {name: emulator.call_count(name) - count for name, count in before.items()}
        if k > 0:
            assert moved["memcpy.staged"] == 0  # nothing uploaded from host memory
            # Down: one value per row, the state, K and a few scalars per
            # line-search round, far less than the design.
            assert moved["memcpy.d2h.bytes"] < ROWS * (FEATURES + 2) * itemsize / 2
    assert on_device.stream_.accepts_device_batches
    tested = [r for r in host.diagnostics_ if r["drift_pvalue"] is not None]
    assert len(tested) == len(data) - 1
    assert all(r["prequential_mae"] > 0 and r["scale_ratio"] > 0 for r in host.diagnostics_[1:])
    if weighted:
        np.testing.assert_allclose(on_device.coef_, host.coef_, rtol=1e-12 if dtype == "float64" else 1e-5)
        np.testing.assert_allclose(on_device.bse_, host.bse_, rtol=1e-10 if dtype == "float64" else 1e-4)
        assert [r["iterations"] for r in on_device.diagnostics_] == [r["iterations"] for r in host.diagnostics_]
        rel = 1e-8 if dtype == "float64" else 1e-3
        for ours, theirs in zip(on_device.diagnostics_, score_test_only(host.diagnostics_)):
            assert ours.keys() == theirs.keys()
            for key, value in theirs.items():
                assert ours[key] == (pytest.approx(value, rel=rel) if isinstance(value, float) else value), key
    else:
        np.testing.assert_array_equal(on_device.coef_, host.coef_)
        assert on_device.intercept_ == host.intercept_
        np.testing.assert_array_equal(on_device.bse_, host.bse_)
        assert on_device.diagnostics_ == score_test_only(host.diagnostics_)
    assert all(r["drift_lr_pvalue"] is None for r in on_device.diagnostics_)

    X = data[0][0]
    predicted = on_device.predict(device(X, dtype))
    assert type(predicted).__name__ == "DeviceVector" and predicted.__dlpack_device__() == (2, 0)
    if weighted:
        np.testing.assert_allclose(predicted.to_numpy(), host.predict(X), rtol=1e-9)
    else:
        np.testing.assert_array_equal(predicted.to_numpy(), host.predict(X))
        assert on_device.score(device(X, dtype), device(data[0][1], dtype)) == host.score(X, data[0][1])


@needs_emulator
@pytest.mark.parametrize("batch_size", [ROWS, 250])
def test_fit_on_device_arrays_matches_fit_on_host_arrays(batch_size):
    """One batch, or batches of 250 rows sliced from the device arrays (views,
    as CuPy's and PyTorch's slices are): the last one goes to the engine as
    it is, after the warm-up rows."""
    X, y, w = stream(batches=1)[0]
    host = RenewableHuberRegressor(backend="cuda", batch_size=batch_size).fit(X, y, sample_weight=w)
    on_device = RenewableHuberRegressor(backend="cuda", batch_size=batch_size).fit(
        device(X, "float64"), device(y, "float64"), sample_weight=device(w, "float64"))
    assert on_device.n_batches_ == host.n_batches_ == -(-ROWS // batch_size)
    np.testing.assert_allclose(on_device.coef_, host.coef_, rtol=1e-12)
    np.testing.assert_allclose(on_device.bse_, host.bse_, rtol=1e-10)


class Unsliceable:
    """A DLPack producer without row slicing."""

    def __init__(self, array):
        self._array = array
        self.shape = array.shape

    def __dlpack__(self, **kwargs):
        return self._array.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self._array.__dlpack_device__()


@needs_emulator
def test_fit_says_what_to_do_with_a_producer_it_cannot_slice():
    X, y, _ = stream(batches=1)[0]
    model = RenewableHuberRegressor(backend="cuda", batch_size=250)
    with pytest.raises(TypeError, match="Unsliceable cannot be sliced by rows .*pass the batches to partial_fit"):
        model.fit(Unsliceable(device(X, "float64")), Unsliceable(device(y, "float64")))
    assert not hasattr(model, "coef_")


def fitted(**params):
    model = RenewableHuberRegressor(backend="cuda", **params)
    X, y, _ = stream(batches=1)[0]
    return model.partial_fit(X, y)


@needs_emulator
@pytest.mark.parametrize("make, error, message", [
    (lambda X, y, w: (X.copy(), DeviceArray(y), None), ValueError, "X in host memory and the rest on a device"),
    (lambda X, y, w: (DeviceArray(X.astype(np.float32)), DeviceArray(y), None), TypeError,
     "X_design DLPack dtype must exactly match float64"),
    (lambda X, y, w: (DeviceArray(X, transpose=True), DeviceArray(y), None), ValueError,
     "X_design must be C-contiguous for native CUDA"),
    (lambda X, y, w: (DeviceArray(X), DeviceArray(y[:-1]), None), ValueError,
     "X_design and y must have the same number of rows"),
    (lambda X, y, w: (DeviceArray(np.where(np.arange(X.size).reshape(X.shape) == 7, np.nan, X)), DeviceArray(y),
                      None), ValueError, r"Input X contains NaN\."),
    (lambda X, y, w: (DeviceArray(X), DeviceArray(np.where(np.arange(y.size) == 3, np.inf, y)), None), ValueError,
     r"Input y contains infinity"),
    (lambda X, y, w: (DeviceArray(X), DeviceArray(y), DeviceArray(-w)), ValueError,
     "Negative values in data passed to sample_weight"),
    (lambda X, y, w: (DeviceArray(X[:, :3].copy()), DeviceArray(y), None), ValueError,
     "X has 3 features, but the stream is expecting 4"),
])
def test_bad_device_batches_are_refused_before_any_work(make, error, message):
    model = fitted()
    X, y, w = stream(batches=1, seed=5)[0]
    state = model.engine_state()
    args = make(X, y, w)
    with pytest.raises(error, match=message):
        model.partial_fit(args[0], args[1], sample_weight=args[2])
    after = model.engine_state()
    np.testing.assert_array_equal(after["coefficients"], state["coefficients"])
    assert after["batch_count"] == state["batch_count"] and model.n_batches_ == 1


@needs_emulator
def test_device_input_where_the_engine_cannot_take_it(emulator):
    X, y, _ = stream(batches=1)[0]
    model = RenewableHuberRegressor(backend="numpy").partial_fit(X, y)
    with pytest.raises(ValueError, match="runs on backend 'numpy'; use backend='cuda', or copy the batch"):
        model.partial_fit(DeviceArray(X), DeviceArray(y))
    with pytest.raises(ValueError, match="runs on backend 'numpy'"):
        model.predict(DeviceArray(X))
    emulator.set_device_count(2)
    model = fitted()
    with pytest.raises(ValueError, match="X is on DLPack device 2:1 but this estimator's engine is on CUDA device 0"):
        model.predict(DeviceArray(X, device=1))
    assert model.n_batches_ == 1


@needs_emulator
def test_an_all_zero_weight_device_batch_is_skipped():
    model = fitted()
    X, y, w = stream(batches=1, seed=2)[0]
    model.partial_fit(DeviceArray(X), DeviceArray(y), sample_weight=DeviceArray(np.zeros(ROWS)))
    assert model.diagnostics_[-1]["skipped"] and model.n_batches_ == 1


def test_engine_score_sums_agree_with_a_host_pass():
    """The sums the engines return with the update are those the replaced
    host pass (ScoreAccumulator.add_batch at the committed estimate) forms."""
    from velomar.inference import ScoreAccumulator
    from velomar.numpy_engine import NumpyEngine

    X, y, w = stream(batches=1)[0]
    engine = NumpyEngine("float64", FEATURES + 1)
    result = engine.update(X, y, w, float(w.sum()), FEATURES, True, 1.345, 1.0, 50, 1e-9, 1e-8, "none", 1.0,
                           scores="meat")
    reference = ScoreAccumulator(FEATURES + 1, meat=True).add_batch(X, y, result["coefficients"], 1.345,
                                                                     sample_weight=w)
    mine = ScoreAccumulator(FEATURES + 1, meat=True).add_sums(**result["scores"])
    assert mine.rows == reference.rows
    for name in ("weight", "psi_sq", "psi_deriv"):
        assert getattr(mine, name) == pytest.approx(getattr(reference, name), rel=1e-12)
    np.testing.assert_allclose(mine.meat, reference.meat, rtol=1e-12)


@needs_emulator
def test_device_batches_with_forgetting_and_dropped_rows_match_the_host_stream():
    """Forgetting discounts device batches as host ones; with missing="drop"
    a device batch holding NaN goes the host way and its rows are counted."""
    data = stream(batches=3)
    X, y, _ = data[2]
    X[5, 1] = np.nan
    y[7] = np.nan
    params = dict(backend="cuda", forgetting=0.8, missing="drop")
    host, on_device = RenewableHuberRegressor(**params), RenewableHuberRegressor(**params)
    for X, y, _ in data:
        host.partial_fit(X, y)
        on_device.partial_fit(device(X, "float64"), device(y, "float64"))
    np.testing.assert_array_equal(on_device.coef_, host.coef_)
    np.testing.assert_array_equal(on_device.bse_, host.bse_)
    assert on_device.n_samples_dropped_ == host.n_samples_dropped_ == 2
    assert on_device.diagnostics_[2] == host.diagnostics_[2]
