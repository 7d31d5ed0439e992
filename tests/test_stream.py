"""The stream under the estimator: one update at a time, the scale warm-up, and its checkpoints."""

import pickle
import threading
import warnings

import numpy as np
import pytest

import velomar
from velomar import RenewableHuberRegressor, load_checkpoint
from velomar.units import estimate_residual_scale, warmup_rows

from test_estimator import BACKENDS


def contaminated(n, p, rng, share=0.3, scale=1.0):
    """Gaussian noise of `scale` with `share` of the targets shifted far up (one-sided gross errors)."""
    X = rng.normal(size=(n, p))
    y = X @ np.linspace(-1.0, 1.0, p) + 0.5 + scale * rng.normal(size=n)
    y[rng.random(n) < share] += 30.0 * scale
    return X, y


# -- one update at a time ------------------------------------------------------


@pytest.mark.parametrize("backend", BACKENDS)
def test_concurrent_calls_are_serialised(backend):
    """Two threads feeding one estimator while a third pickles it: no update lost, no torn pickle."""
    rng = np.random.default_rng(1)
    X, y = contaminated(4_800, 4, rng, share=0.05)
    est = RenewableHuberRegressor(backend=backend, scale=1.0).partial_fit(X[:200], y[:200])
    halves = [range(200, 2_600, 200), range(2_600, 4_800, 200)]
    errors, pickles = [], []

    def feed(starts):
        try:
            for start in starts:
                est.partial_fit(X[start:start + 200], y[start:start + 200])
        except Exception as error:  # pragma: no cover - the failure is reported below
            errors.append(error)

    def snapshot():
        for _ in range(40):
            pickles.append(pickle.dumps(est))
            est.predict(X[:10])

    threads = [threading.Thread(target=feed, args=(starts,)) for starts in halves]
    threads.append(threading.Thread(target=snapshot))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert est.n_samples_seen_ == 4_800 and est.weight_sum_ == pytest.approx(4_800)
    assert est.n_batches_ == 24 == len(est.diagnostics_)
    for data in pickles:
        copy = pickle.loads(data)
        assert copy.n_samples_seen_ == 200 * copy.n_batches_ == 200 * len(copy.diagnostics_)
        assert copy.stream_.scores.rows == copy.n_samples_seen_


# -- the scale warm-up --------------------------------------------------------------


def test_a_small_first_batch_no_longer_fixes_the_scale():
    """With 10 % one-sided gross errors, a scale from the first 12 rows is often far from that of the whole
    stream; the warm-up re-estimates it until max(500, 20 per coefficient) rows have arrived."""
    p, streams = 5, 60
    target = estimate_residual_scale(*contaminated(50_000, p, np.random.default_rng(99), share=0.1))
    within = 0
    for seed in range(streams):
        rng = np.random.default_rng(seed)
        X, y = contaminated(600, p, rng, share=0.1)
        est = RenewableHuberRegressor(backend="numpy")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", velomar.ConvergenceWarning)
            est.partial_fit(X[:12], y[:12])
            assert est.scale_warming_up_ and est.n_batches_ == 1
            for start in range(12, 600, 49):
                est.partial_fit(X[start:start + 49], y[start:start + 49])
        assert not est.scale_warming_up_ and est.stream_.n_samples_kept == 0
        within += abs(est.scale_ / target - 1.0) <= 0.25
    assert within >= streams - 1


def test_the_frozen_stream_is_the_stream_that_knew_its_final_scale():
    rng = np.random.default_rng(3)
    X, y = contaminated(900, 3, rng, share=0.1)
    cuts = [0, 20, 60, 200, 450, 700, 900]
    est = RenewableHuberRegressor(backend="numpy")
    for a, b in zip(cuts, cuts[1:]):
        est.partial_fit(X[a:b], y[a:b])
        if b < warmup_rows(4):
            assert est.scale_warming_up_ and est.predict(X[:3]).shape == (3,)
    assert est.n_batches_ == len(cuts) - 1 and est.scale_ == estimate_residual_scale(X[:700], y[:700])
    # The same batches on a stream given that scale from the start, with the same units.
    known = RenewableHuberRegressor(backend="numpy", scale=est.scale_)
    known.partial_fit(X[:700], y[:700])  # the units come from all the kept rows
    assert known.stream_.transform["y_center"] == est.stream_.transform["y_center"]
    np.testing.assert_allclose(est.stream_.transform["x_scale"], known.stream_.transform["x_scale"])


def test_warm_up_rows_survive_checkpoints_and_pickles(tmp_path):
    rng = np.random.default_rng(4)
    X, y = contaminated(800, 3, rng, share=0.1)
    est = RenewableHuberRegressor(backend="numpy").partial_fit(X[:100], y[:100]).partial_fit(X[100:150], y[100:150])
    assert est.scale_warming_up_ and est.stream_.n_samples_kept == 150
    est.save(tmp_path / "warm.npz")
    resumed = [load_checkpoint(tmp_path / "warm.npz"), pickle.loads(pickle.dumps(est))]
    est.partial_fit(X[150:], y[150:])
    assert not est.scale_warming_up_
    for copy in resumed:
        assert copy.scale_warming_up_ and copy.stream_.n_samples_kept == 150
        copy.partial_fit(X[150:], y[150:])
        np.testing.assert_array_equal(copy.coef_, est.coef_)
        assert copy.scale_ == est.scale_ and copy.diagnostics_ == est.diagnostics_
        np.testing.assert_array_equal(copy.bse_, est.bse_)


def test_a_warm_up_keeps_only_rows_with_positive_weight(tmp_path):
    """Batches of mostly zero-weight rows: the warm-up counts them and keeps the others, so its memory and
    its checkpoint are bounded by the rows with positive weight, and the stream ends as if it had kept all."""
    rng = np.random.default_rng(5)
    X, y = contaminated(60_400, 3, rng, share=0.1)
    w = np.zeros(60_400)
    w[rng.choice(60_000, 240, replace=False)] = rng.uniform(0.5, 2.0, 240)
    w[60_000:] = 1.0
    est = RenewableHuberRegressor(backend="numpy")
    for start in range(0, 60_000, 5_000):
        est.partial_fit(X[start:start + 5_000], y[start:start + 5_000], sample_weight=w[start:start + 5_000])
    assert est.scale_warming_up_ and est.stream_.n_samples_kept == 240
    assert est.n_samples_seen_ == 60_000 and [record["rows"] for record in est.diagnostics_] == [5_000] * 12
    est.save(tmp_path / "warm.npz")
    assert (tmp_path / "warm.npz").stat().st_size < 100_000
    resumed = [load_checkpoint(tmp_path / "warm.npz"), pickle.loads(pickle.dumps(est))]
    est.partial_fit(X[60_000:], y[60_000:], sample_weight=w[60_000:])
    assert not est.scale_warming_up_ and est.n_samples_seen_ == 60_400
    for copy in resumed:
        copy.partial_fit(X[60_000:], y[60_000:], sample_weight=w[60_000:])
        np.testing.assert_array_equal(copy.coef_, est.coef_)
        assert copy.diagnostics_ == est.diagnostics_
    # The rows of weight zero change nothing but the counts: the stream without them has the same fit (to the
    # solver's tolerance: its iterations stop at other points on batches of other sizes).
    positive = w > 0
    bare = RenewableHuberRegressor(backend="numpy")
    for start in range(0, 60_000, 5_000):
        part = slice(start, start + 5_000)
        bare.partial_fit(X[part][positive[part]], y[part][positive[part]], sample_weight=w[part][positive[part]])
    bare.partial_fit(X[60_000:], y[60_000:], sample_weight=w[60_000:])
    assert bare.scale_ == est.scale_
    np.testing.assert_allclose(bare.coef_, est.coef_, rtol=1e-5)
    np.testing.assert_allclose(bare.bse_, est.bse_, rtol=1e-5)


@pytest.mark.parametrize("seed", [1097, 1298, 1635])
def test_two_gross_errors_among_the_minimum_rows_give_a_scale(seed):
    """12 rows for 6 coefficients with 2 shifted targets once raised a bare IndexError."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(12, 5))
    y = X @ np.ones(5) + rng.normal(size=12)
    y[:2] += 50
    scale = estimate_residual_scale(X, y)
    assert np.isfinite(scale) and scale > 0
    est = RenewableHuberRegressor(backend="numpy").partial_fit(X, y)
    assert est.scale_warming_up_ and est.scale_ == scale
