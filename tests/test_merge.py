"""Merging renewable states fitted on disjoint rows (velomar.merge, velomar.shard_like)."""

import copy
import threading

import numpy as np
import pytest

import velomar
from velomar import NotFittedError, RenewableHuberRegressor, backends
from velomar.estimator import save_checkpoint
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


def test_score_sums_add_when_every_model_has_them(data, parts):
    X, y = data
    template, a, b = parts
    assert velomar.merge(parts).stream_.scores == template.stream_.scores + a.stream_.scores + b.stream_.scores
    without = _refit(X[BATCH:], y[BATCH:], scale=template.scale_, covariance=None)
    merged = velomar.merge([template, a, without])
    assert merged.stream_.scores is None and "model 2 of the merge had no score sums" in merged.stream_.scores_gap["reason"]
    shard = velomar.shard_like(velomar.merge([template]))
    assert shard.stream_.scores.rows == 0 and not shard.stream_.scores.has_meat


def _refit(X, y, **params):
    return RenewableHuberRegressor(backend="numpy", **params).partial_fit(X[:BATCH], y[:BATCH])


def _with(template, **params):
    shard = velomar.shard_like(template)
    shard.set_params(**params)
    return shard


def _fitted_then_set(template, X, y, fitted, later):
    """A shard fitted with the parameters `fitted`, then set to `later` (which it was never fitted with)."""
    shard = _with(template, **fitted).partial_fit(X[:BATCH], y[:BATCH])
    return shard.set_params(**later)


def _renamed(template):
    shard = velomar.shard_like(template)
    shard.feature_names_in_ = np.array(["a", "b", "c", "d"], dtype=object)
    return shard


def _target(template, name):
    shard = velomar.shard_like(template)
    shard.target_name_ = name
    return shard


REFUSALS = {
    "unfitted": (lambda t, X, y: RenewableHuberRegressor(), NotFittedError, "model 2 of 2: it is not fitted"),
    "holding rows": (lambda t, X, y: RenewableHuberRegressor().partial_fit(X[:3], y[:3]), NotFittedError,
                     "model 2 of 2: it holds 3 rows"),
    "l1": (lambda t, X, y: _refit(X, y, penalty="l1", scale=t.scale_), ValueError, "penalty='l1'"),
    "features": (lambda t, X, y: _refit(X[:, :3], y, scale=t.scale_), ValueError, "n_features_in_ 3"),
    "names": (lambda t, X, y: _renamed(t), ValueError, "feature names"),
    "target": (lambda t, X, y: _target(t, "y2"), ValueError, "target .y2."),
    "intercept": (lambda t, X, y: _refit(X, y, fit_intercept=False, scale=t.scale_), ValueError, "fit_intercept"),
    "dtype": (lambda t, X, y: _refit(X, y, dtype="float32", scale=t.scale_), ValueError, "dtype 'float32'"),
    "tau": (lambda t, X, y: _with(t, tau=2.0).partial_fit(X[:BATCH], y[:BATCH]), ValueError, "tau 2.0"),
    # What counts is what a stream was fitted with, not the parameters set since.
    "tau set after the fit": (lambda t, X, y: _fitted_then_set(t, X, y, {"tau": 1.0}, {"tau": t.tau}), ValueError,
                              "model 2 was fitted with tau 1.0, model 1 with 1.345"),
    "l1 set off after the fit": (lambda t, X, y: _fitted_then_set(t, X, y, {"penalty": "l1"}, {"penalty": "none"}),
                                 ValueError, "model 2 was fitted with penalty='l1'"),
    "scale": (lambda t, X, y: _refit(X[BATCH:], y[BATCH:]), ValueError, "residual scale"),
    "the same model": (lambda t, X, y: t, ValueError, "models 1 and 2 hold the same rows"),
    "a copy of it": (lambda t, X, y: velomar.merge([t]), ValueError, "models 1 and 2 hold the same rows"),
    "a continued copy": (lambda t, X, y: copy.deepcopy(t).partial_fit(X[:BATCH], y[:BATCH]), ValueError,
                         "models 1 and 2 hold the same rows"),
    "covariance": (lambda t, X, y: _refit(X, y, scale=t.scale_, covariance="sandwich"), ValueError,
                   "model 2 was fitted with covariance 'sandwich', model 1 with 'model'"),
    "provisional scale": (lambda t, X, y: RenewableHuberRegressor().partial_fit(X[:100], y[:100]), ValueError,
                          "model 2 of 2: its residual scale is still being estimated"),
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


def test_independent_streams_with_one_scale_merge_in_common_units(data):
    """Streams started apart standardize with their own rows; with the same scale they merge exactly."""
    X, y = data
    first = stream(RenewableHuberRegressor(backend="numpy", scale=2.0), X, y, 0, 12_000)
    second = stream(RenewableHuberRegressor(backend="numpy", scale=2.0), X, y, 12_000)
    assert not np.array_equal(first.stream_.transform["x_center"], second.stream_.transform["x_center"])
    # Re-expressing a state in other units changes nothing the data can see.
    moved = velomar.merge([velomar.shard_like(second), first])
    np.testing.assert_allclose(moved.predict(X[:500]), first.predict(X[:500]), rtol=1e-11, atol=1e-11)
    np.testing.assert_allclose(moved.bse_, first.bse_, rtol=1e-9)
    merged = velomar.merge([first, second])
    reference = velomar.merge([first, stream(velomar.shard_like(first), X, y, 12_000)])
    np.testing.assert_allclose(merged.coef_, reference.coef_, rtol=1e-6)
    np.testing.assert_allclose(merged.bse_, reference.bse_, rtol=1e-4)
    assert merged.n_samples_seen_ == X.shape[0] and merged.scale_ == 2.0
    single = stream(RenewableHuberRegressor(backend="numpy", scale=2.0), X, y)
    assert np.max(np.abs(merged.coef_ - single.coef_) / single.bse_[:-1]) < 0.1


@pytest.mark.parametrize("shards", [2, 16])
def test_merged_standard_errors_count_each_shards_own_fits(shards):
    """Score sums taken at each shard's own batch estimates understate the scores at the merged estimate;
    the leverage those fits used is carried along, so many small shards keep the single stream's errors."""
    p, n = 20, 10_000
    rng = np.random.default_rng(7)
    X = rng.normal(size=(n, p))
    y = X @ rng.normal(size=p) + rng.standard_t(3, size=n)
    params = dict(backend="numpy", scale=1.3, batch_size=100)
    single = RenewableHuberRegressor(**params).fit(X, y)
    merged = velomar.merge([RenewableHuberRegressor(**params).fit(Xk, yk)
                            for Xk, yk in zip(np.array_split(X, shards), np.array_split(y, shards))])
    assert np.mean(merged.bse_ / single.bse_) == pytest.approx(1.0, abs=0.006)


@pytest.mark.parametrize("backend", ["numpy", "cuda"])
def test_a_merge_while_another_thread_feeds_sees_whole_batches(backend):
    """Every merged model's counters, score sums and records agree, however the threads interleave."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(700, 3))
    y = X @ [1.0, -2.0, 0.5] + rng.standard_t(3, size=700)
    model = RenewableHuberRegressor(backend=backend, scale=1.0).partial_fit(X[:70], y[:70])
    other = velomar.shard_like(model).partial_fit(X[70:140], y[70:140])
    done = threading.Event()

    def feed():
        for start in range(140, 700, 7):
            model.partial_fit(X[start:start + 7], y[start:start + 7])
        done.set()

    feeder = threading.Thread(target=feed)
    feeder.start()
    merged = []
    while not done.is_set() or not merged:
        merged.append(velomar.merge([model, other]))
    feeder.join()
    assert len(merged) > 1
    for result in merged:
        records = [record for record in result.diagnostics_ if not record["skipped"]]
        assert result.n_samples_seen_ == sum(record["rows"] for record in records)
        assert result.n_batches_ == len(records)
        assert result.stream_.scores.rows == result.n_samples_seen_


def test_shards_with_identical_rows_are_distinct_shards(data, parts):
    """Shards that absorbed equal rows hold equal states, yet distinct rows: they merge and their rows add."""
    X, y = data
    template = parts[0]
    shards = [velomar.shard_like(template).partial_fit(X[:1], y[:1]) for _ in range(3)]
    assert np.array_equal(shards[0].stream_.engine_state()["information"],
                          shards[1].stream_.engine_state()["information"])
    merged = velomar.merge([template, *shards])
    assert merged.n_samples_seen_ == template.n_samples_seen_ + 3


def test_models_coded_differently_are_not_merged(tmp_path, parts):
    """Two fits whose categorical column has another reference level name their design columns alike."""
    template = parts[0]
    names = ["x", "carrier[DL]", "carrier[UA]", "z"]
    codings = {"AA": ["AA", "DL", "UA"], "BB": ["BB", "DL", "UA"]}
    paths = {}
    for reference, levels in codings.items():
        shard = velomar.shard_like(template)
        shard.feature_names_in_ = np.array(names, dtype=object)
        rows = np.eye(4)[np.arange(BATCH) % 4]
        shard.partial_fit(rows, rows @ [1.0, 2.0, 3.0, 4.0] + np.sin(np.arange(BATCH)))
        paths[reference] = tmp_path / f"{reference}.npz"
        save_checkpoint(shard, paths[reference],
                        coding={"features": ["x", "carrier", "z"], "levels": {"carrier": levels}, "full": []})
    first, second = (velomar.load_checkpoint(paths[key]) for key in codings)
    assert first.stream_.coding["levels"] == {"carrier": ["AA", "DL", "UA"]}
    with pytest.raises(ValueError, match="column 'carrier' is coded with levels BB, DL, UA, reference BB in "
                                         "model 2 and levels AA, DL, UA, reference AA in model 1"):
        velomar.merge([first, second])
    # A shard of a coded model carries its coding.
    shard = velomar.shard_like(first).partial_fit(np.eye(4), np.ones(4))
    assert velomar.merge([first, shard]).stream_.coding == first.stream_.coding
