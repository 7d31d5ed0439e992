"""Merging renewable states fitted on disjoint rows (velomar.merge, velomar.shard_like)."""

import numpy as np
import pytest

import velomar
from velomar import NotFittedError, RenewableHuberRegressor, backends
from velomar.inference import ScoreAccumulator

BATCH = 2_000


def heavy_tailed(n, p, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 20.0, size=p) + rng.normal(size=p)
    y = X @ rng.normal(size=p) + 3.0 + rng.standard_t(3, size=n)
    y[rng.random(n) < 0.05] += 40.0
    return X, y


@pytest.fixture(scope="module")
def data():
    return heavy_tailed(24_000, 4)


def stream(model, X, y, start=0, stop=None):
    stop = X.shape[0] if stop is None else stop
    for s in range(start, stop, BATCH):
        model.partial_fit(X[s:min(s + BATCH, stop)], y[s:min(s + BATCH, stop)])
    return model


@pytest.fixture(scope="module")
def parts(data):
    """The first batch on one model, the rest split between two shards of it."""
    X, y = data
    template = stream(RenewableHuberRegressor(backend="numpy"), X, y, 0, BATCH)
    a = stream(velomar.shard_like(template), X, y, BATCH, 12_000)
    b = stream(velomar.shard_like(template), X, y, 12_000)
    return template, a, b


def test_merge_combines_by_information_and_keeps_streaming(data, parts):
    X, y = data
    template, a, b = parts
    before = [m.engine_state() for m in parts]
    merged = velomar.merge(parts)
    states = [m.engine_state() for m in parts]
    for old, new in zip(before, states):  # the models are left alone
        np.testing.assert_array_equal(old["coefficients"], new["coefficients"])

    J = sum(s["information"] for s in states)
    beta = np.linalg.solve(J, sum(s["information"] @ s["coefficients"] for s in states))
    got = merged.engine_state()
    np.testing.assert_allclose(got["coefficients"], beta, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(got["information"], J)
    assert got["n_samples_seen"] == merged.n_samples_seen_ == X.shape[0]
    assert merged.n_batches_ == sum(m.n_batches_ for m in parts) == len(merged.diagnostics_)
    assert [r["batch"] for r in merged.diagnostics_] == list(range(1, merged.n_batches_ + 1))
    assert merged.weight_sum_ == pytest.approx(X.shape[0])
    assert merged.scale_ == template.scale_ and merged.backend_ == "numpy"

    # Close to the one-stream fit of the same rows, and it keeps streaming.
    single = stream(RenewableHuberRegressor(backend="numpy"), X, y)
    np.testing.assert_allclose(merged.coef_, single.coef_, rtol=0, atol=2e-3 * np.abs(single.coef_).max())
    # The score sums add up with J, so the standard errors follow the merged stream.
    np.testing.assert_allclose(merged.bse_, single.bse_, rtol=0.02)
    X2, y2 = heavy_tailed(4_000, 4, seed=1)
    merged.partial_fit(X2, y2)
    assert merged.n_samples_seen_ == X.shape[0] + 4_000 and merged.n_batches_ == single.n_batches_ + 1


def test_one_model_merges_to_a_copy_and_empty_shards_add_nothing(parts):
    template = parts[0]
    alone = velomar.merge([template])
    with_empty = velomar.merge([velomar.shard_like(template), template, velomar.shard_like(template)])
    for merged in (alone, with_empty):
        for key, value in template.engine_state().items():
            np.testing.assert_array_equal(merged.engine_state()[key], value)
        np.testing.assert_array_equal(merged.coef_, template.coef_)


def test_resume_from_a_checkpoint_after_a_merge(tmp_path, data, parts):
    X, y = heavy_tailed(3_000, 4, seed=2)
    merged = velomar.merge(parts)
    merged.save(tmp_path / "merged.npz")
    resumed = RenewableHuberRegressor.load(tmp_path / "merged.npz")
    for model in (merged, resumed):
        model.partial_fit(X, y)
    np.testing.assert_array_equal(resumed.coef_, merged.coef_)
    for key, value in merged.engine_state().items():
        np.testing.assert_array_equal(resumed.engine_state()[key], value)
    assert resumed.diagnostics_ == merged.diagnostics_


def test_states_of_both_backends_merge(emulator):
    X, y = heavy_tailed(3_000, 3, seed=3)
    template = RenewableHuberRegressor(backend="numpy").partial_fit(X[:1000], y[:1000])
    on_cpu = velomar.shard_like(template).partial_fit(X[1000:], y[1000:])
    on_device = velomar.shard_like(template, backend="cuda").partial_fit(X[1000:], y[1000:])
    assert on_device.backend_ == "cuda"
    reference = velomar.merge([template, on_cpu], backend="numpy")
    mixed = velomar.merge([template, on_device], backend="cuda")
    assert mixed.backend_ == "cuda"
    np.testing.assert_allclose(mixed.coef_, reference.coef_, rtol=1e-10, atol=1e-12)
    assert velomar.merge([on_device, template]).backend_ == "cuda"  # the first model's parameter
    auto = velomar.merge([on_device, template], backend="auto")  # resolved as a new estimator would
    assert auto.backend_ == backends.resolve_backend("auto")
    np.testing.assert_array_equal(auto.engine_state()["information"], mixed.engine_state()["information"])


def test_score_sums_add_when_every_model_has_them(parts):
    template, a, b = (velomar.merge([m]) for m in parts)  # copies to decorate
    rng = np.random.default_rng(4)
    sums = []
    for model in (template, a, b):
        scores = ScoreAccumulator(5, meat=True)
        scores.add_batch(rng.normal(size=(50, 4)), rng.normal(size=50), rng.normal(size=5), 1.345)
        model._scores = scores
        sums.append(scores)
    assert velomar.merge([template, a, b])._scores == sums[0] + sums[1] + sums[2]
    b._scores = None
    merged = velomar.merge([template, a, b])
    assert merged._scores is None and "model 2 of the merge had no score sums" in merged._scores_gap["reason"]
    shard = velomar.shard_like(template)
    assert shard._scores.rows == 0 and shard._scores.has_meat


def _refit(X, y, **params):
    return RenewableHuberRegressor(backend="numpy", **params).partial_fit(X[:BATCH], y[:BATCH])


def _with(template, **params):
    shard = velomar.shard_like(template)
    shard.set_params(**params)
    return shard


def _renamed(template):
    shard = velomar.shard_like(template)
    shard.feature_names_in_ = np.array(["a", "b", "c", "d"], dtype=object)
    return shard


def _target(template, name):
    shard = velomar.shard_like(template)
    shard.target_name_ = name
    return shard


REFUSALS = {
    "unfitted": (lambda t, X, y: RenewableHuberRegressor(), NotFittedError, "model 1 is not fitted"),
    "holding rows": (lambda t, X, y: RenewableHuberRegressor().partial_fit(X[:3], y[:3]), NotFittedError,
                     "model 1 holds 3 rows"),
    "l1": (lambda t, X, y: _refit(X, y, penalty="l1", scale=t.scale_), ValueError, "penalty='l1'"),
    "features": (lambda t, X, y: _refit(X[:, :3], y, scale=t.scale_), ValueError, "n_features_in_ 3"),
    "names": (lambda t, X, y: _renamed(t), ValueError, "feature names"),
    "target": (lambda t, X, y: _target(t, "y2"), ValueError, "target .y2."),
    "intercept": (lambda t, X, y: _refit(X, y, fit_intercept=False, scale=t.scale_), ValueError, "fit_intercept"),
    "dtype": (lambda t, X, y: _refit(X, y, dtype="float32", scale=t.scale_), ValueError, "dtype 'float32'"),
    "tau": (lambda t, X, y: _with(t, tau=2.0), ValueError, "tau 2.0"),
    "scale": (lambda t, X, y: _refit(X[BATCH:], y[BATCH:]), ValueError, "residual scale"),
    "standardization": (lambda t, X, y: _refit(X[BATCH:], y[BATCH:], scale=t.scale_), ValueError,
                        "other statistics"),
    "not an estimator": (lambda t, X, y: object(), TypeError, "not a RenewableHuberRegressor"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_merge_refuses_states_that_do_not_combine(case, data, parts):
    X, y = data
    template = parts[0]
    if case == "target":
        template = _target(template, "y")
    make, error, message = REFUSALS[case]
    with pytest.raises(error, match=message):
        velomar.merge([template, make(template, X, y)])


def test_merge_refuses_nothing_to_merge():
    with pytest.raises(ValueError, match="at least one"):
        velomar.merge([])
