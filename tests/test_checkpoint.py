"""Checkpoints: round trip, resuming on either backend, refused files, atomic writes."""

import os

import numpy as np
import pytest

from test_estimator import BACKENDS, make_stream, needs_native
from velomar import CheckpointError, RenewableHuberRegressor, load_checkpoint
from velomar.checkpoint import FORMAT_VERSION


@pytest.fixture(scope="module")
def stream():
    return make_stream(n=900, p=3, seed=4)


def first_half(stream, backend="numpy", **params):
    X, y, _ = stream
    est = RenewableHuberRegressor(backend=backend, batch_size=150, **params)
    return est.fit(X[:450], y[:450], sample_weight=np.linspace(1.0, 2.0, 450))


@pytest.fixture
def checkpoint(stream, tmp_path):
    path = tmp_path / "model.npz"
    first_half(stream, penalty="l1").save(path)
    return path


@pytest.mark.parametrize("backend", BACKENDS)
def test_round_trip_restores_everything(stream, tmp_path, backend):
    X, y, _ = stream
    original = first_half(stream, backend, penalty="l1", dtype="float32", tau=2.0)
    path = tmp_path / "model.npz"
    original.save(path)
    loaded = RenewableHuberRegressor.load(path)
    assert loaded.get_params() == original.get_params()
    assert loaded.backend_ == backend
    for name in ("n_features_in_", "n_samples_seen_", "n_batches_", "weight_sum_", "scale_", "intercept_",
                 "diagnostics_"):
        assert getattr(loaded, name) == getattr(original, name), name
    np.testing.assert_array_equal(loaded.coef_, original.coef_)
    for key, value in original.engine_state().items():
        np.testing.assert_array_equal(loaded.engine_state()[key], value)
    # The resumed stream continues exactly as the uninterrupted one.
    original.partial_fit(X[450:], y[450:])
    loaded.partial_fit(X[450:], y[450:])
    np.testing.assert_array_equal(loaded.coef_, original.coef_)


@needs_native
@pytest.mark.parametrize("saved_on, resumed_on", [("cuda", "numpy"), ("numpy", "cuda")])
def test_resume_on_the_other_backend(stream, tmp_path, saved_on, resumed_on):
    X, y, _ = stream
    path = tmp_path / "model.npz"
    first_half(stream, saved_on).save(path)
    resumed = load_checkpoint(path, backend=resumed_on)
    assert resumed.backend_ == resumed_on and resumed.backend == resumed_on
    resumed.partial_fit(X[450:], y[450:])
    uninterrupted = first_half(stream, saved_on).partial_fit(X[450:], y[450:])
    np.testing.assert_allclose(resumed.coef_, uninterrupted.coef_, rtol=1e-9)
    assert resumed.n_samples_seen_ == 900 and resumed.n_batches_ == 4


def rewrite(path, **changes):
    """A copy of the checkpoint at `path` with entries replaced (None removes one)."""
    with np.load(path, allow_pickle=False) as data:
        fields = dict(data)
    for key, value in changes.items():
        if value is None:
            del fields[key]
        else:
            fields[key] = value
    target = path.with_name("changed.npz")
    np.savez(target, **fields)
    return target


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"format_version": np.array(FORMAT_VERSION + 1)}, "checkpoint format version 2 is not supported"),
        ({"format": np.array("something-else")}, "not a velomar checkpoint"),
        ({"information": None}, "checkpoint has no 'information' entry"),
        ({"coefficients": np.zeros(3)}, r"coefficients have shape \(3,\), expected \(4,\)"),
        ({"information": np.zeros((4, 3))}, r"information have shape \(4, 3\), expected \(4, 4\)"),
        ({"coefficients": np.zeros(4, dtype=np.float32)}, "coefficients have dtype float32, expected float64"),
        ({"coefficients": np.array([0.0, np.nan, 0.0, 0.0])}, "coefficients contain NaN or infinity"),
        ({"information": np.full((4, 4), np.inf)}, "information contain NaN or infinity"),
        ({"n_samples_seen": np.array(-1)}, "n_samples_seen must be non-negative"),
        ({"weight_sum": np.array(np.inf)}, "weight_sum must be finite and non-negative"),
        ({"scale": np.array(0.0)}, "scale must be finite and positive"),
        ({"n_features_in": np.array(2)}, r"coefficients have shape \(4,\), expected \(3,\)"),
        ({"params": np.array('{"tau": -1}')}, "invalid stored parameter: tau must be a finite positive number"),
        ({"params": np.array('{"alpha": 1}')}, "unknown parameters alpha"),
        ({"diagnostics_rows": np.zeros(2, dtype=np.int64)}, "diagnostics columns do not match"),
        ({"coefficients": np.array([None, 1, 2, 3], dtype=object)}, "damaged checkpoint"),
    ],
    ids=["version", "format", "missing entry", "short coefficients", "information shape", "dtype", "NaN",
         "infinity", "negative counter", "infinite weight", "zero scale", "feature count", "bad parameter",
         "unknown parameter", "diagnostics", "pickled object"],
)
def test_refused_checkpoints(checkpoint, changes, message):
    with pytest.raises(CheckpointError, match=message):
        load_checkpoint(rewrite(checkpoint, **changes))


def test_refused_files(checkpoint, tmp_path):
    text = tmp_path / "data.csv"
    text.write_text("a,b\n1,2\n")
    for path, message in [(text, "not a velomar checkpoint"), (tmp_path / "missing.npz", "no such file"),
                          (tmp_path, "is a directory")]:
        with pytest.raises(CheckpointError, match=message):
            load_checkpoint(path)
    with pytest.raises(CheckpointError, match="fitted with 3 features, but the data has 4"):
        load_checkpoint(checkpoint, n_features=4)
    with pytest.raises(ValueError, match="backend must be one of"):
        load_checkpoint(checkpoint, backend="gpu")


def test_interrupted_save_keeps_the_previous_checkpoint(stream, checkpoint, monkeypatch):
    previous = checkpoint.read_bytes()
    est = first_half(stream)
    est.partial_fit(*stream[:2])

    def interrupted(handle, **arrays):
        handle.write(b"PK\x03\x04 partial")
        raise KeyboardInterrupt

    monkeypatch.setattr(np, "savez", interrupted)
    with pytest.raises(KeyboardInterrupt):
        est.save(checkpoint)
    monkeypatch.undo()
    assert checkpoint.read_bytes() == previous
    assert os.listdir(checkpoint.parent) == [checkpoint.name]
    est.save(checkpoint)
    assert load_checkpoint(checkpoint).n_batches_ == est.n_batches_


def test_unfitted_estimator_has_no_checkpoint(tmp_path):
    with pytest.raises(ValueError, match="not fitted yet"):
        RenewableHuberRegressor().save(tmp_path / "model.npz")
    assert not (tmp_path / "model.npz").exists()
