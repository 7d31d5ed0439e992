"""RenewableQuantileRegressor: against statsmodels' QuantReg, its refusals, checkpoints, merging, several
levels in one pass, the drift test with the quantile score, and the command line."""

import subprocess
import sys
import warnings

import numpy as np
import pytest

import velomar
from velomar import RenewableHuberRegressor, RenewableQuantileRegressor
from velomar.checkpoint import CheckpointError
from test_estimator import BACKENDS

LEVELS = (0.1, 0.5, 0.9)


def heteroscedastic(n, seed=0, shift=0.0):
    """y = 1 + x1 + 0.5 x2 + (0.5 + 0.5 x1) e: the slope of x1 differs between quantiles, that of x2 does not."""
    rng = np.random.default_rng(seed)
    x1 = rng.uniform(0, 2, n)
    x2 = rng.normal(size=n)
    y = 1 + (1 + shift) * x1 + 0.5 * x2 + (0.5 + 0.5 * x1) * rng.normal(size=n)
    return np.column_stack([x1, x2]), y


@pytest.fixture(scope="module")
def data():
    return heteroscedastic(20_000, seed=1)


@pytest.fixture(scope="module")
def quantreg(data):
    sm = pytest.importorskip("statsmodels.api")
    X, y = data
    fits = {}
    for q in LEVELS:
        result = sm.QuantReg(y, sm.add_constant(X)).fit(q=q)
        fits[q] = (np.r_[result.params[1:], result.params[0]], np.r_[result.bse[1:], result.bse[0]])
    return fits


@pytest.mark.parametrize("q", LEVELS)
def test_coefficients_match_quantreg(data, quantreg, q):
    X, y = data
    model = RenewableQuantileRegressor(q, backend="numpy", batch_size=2_000).fit(X, y)
    params, bse = quantreg[q]
    ours = np.r_[model.coef_, model.intercept_]
    assert np.all(np.abs(ours - params) < 0.5 * bse), (ours - params) / bse
    # The quantile slopes differ: the fit finds x1's slope 1 + 0.5 z_q, not the mean slope.
    assert abs(model.coef_[0] - (1 + 0.5 * {0.1: -1.2816, 0.5: 0.0, 0.9: 1.2816}[q])) < 4 * bse[0]
    # The slopes' sandwich standard errors are of the size of QuantReg's kernel sandwich.  (Its intercept's
    # is larger than the estimate's spread across replications in this design, ours close to it: measured
    # over 150 streams of 5,000 rows at q = 0.9, spread 0.030, QuantReg 0.044, ours 0.032.)
    assert np.all(np.abs(model.bse_[:2] / bse[:2] - 1) < 0.2), model.bse_ / bse
    assert "quantile" in str(model.summary()) and f"{q:g}" in str(model.summary())


@pytest.mark.parametrize("backend", BACKENDS)
def test_stream_matches_one_shot_fit_within_standard_errors(data, quantreg, backend):
    X, y = data
    model = RenewableQuantileRegressor(0.9, backend=backend)
    for start in range(0, len(y), 1_000):
        model.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
    params, bse = quantreg[0.9]
    assert np.all(np.abs(np.r_[model.coef_, model.intercept_] - params) < bse)
    assert model.bandwidth_ == pytest.approx(velomar.stream.bandwidth_rule(model.scale_, 3, 1_000_000))
    assert not model.scale_warming_up_
    assert model.backend_ == backend
    records = model.diagnostics_[1:]
    # The prequential error is the check loss; the scale ratio is centred on 1 at q = 0.9 too.
    assert all(0.05 < r["prequential_mae"] < 0.5 for r in records)
    assert 0.8 < np.median([r["scale_ratio"] for r in records]) < 1.25


def test_drift_test_with_the_quantile_score():
    X, y = heteroscedastic(12_000, seed=4)
    X2, y2 = heteroscedastic(2_000, seed=5, shift=0.5)
    model = RenewableQuantileRegressor(0.9, backend="numpy", scale=1.0)
    for start in range(0, len(y), 500):
        model.partial_fit(X[start:start + 500], y[start:start + 500])
    calm = model.homogeneity()
    assert calm["tested"] >= 20 and calm["rejected"] == 0
    with pytest.warns(velomar.DriftWarning):
        model.partial_fit(X2, y2)
    assert model.diagnostics_[-1]["drift_pvalue"] < 1e-6


BAD = [
    ({"quantile": 0.0}, "quantile"),
    ({"quantile": 1.0}, "quantile"),
    ({"quantile": -0.2}, "quantile"),
    ({"quantile": [0.1, 1.5]}, "quantile must lie strictly between 0 and 1"),
    ({"quantile": [0.5, 0.5]}, "quantile lists a level twice"),
    ({"bandwidth": 0.0}, "bandwidth"),
    ({"bandwidth": -1.0}, "bandwidth"),
    ({"bandwidth": float("inf")}, "bandwidth"),
    ({"bandwidth": "wide"}, "bandwidth"),
]


@pytest.mark.parametrize("params, message", BAD)
def test_bad_parameters_refused_in_one_line_and_nothing_changes(params, message):
    X, y = heteroscedastic(1_000, seed=2)
    model = RenewableQuantileRegressor(0.5, backend="numpy").fit(X, y)
    before = (model.coef_.copy(), model.n_samples_seen_)
    model.set_params(**params)
    with pytest.raises(ValueError, match=message) as caught:
        model.partial_fit(X, y)
    assert "\n" not in str(caught.value)
    assert np.array_equal(model.coef_, before[0]) and model.n_samples_seen_ == before[1]


def test_l1_penalty_refused():
    with pytest.raises(ValueError, match="^the L1 penalty is available for the Huber loss only$"):
        RenewableQuantileRegressor().set_params(penalty="l1")


@pytest.mark.parametrize("backend", BACKENDS)
def test_checkpoint_round_trip_and_loss_mismatch(tmp_path, backend):
    X, y = heteroscedastic(6_000, seed=3)
    model = RenewableQuantileRegressor(0.9, backend=backend, bandwidth=0.05)
    whole = RenewableQuantileRegressor(0.9, backend="numpy", bandwidth=0.05)
    for start in range(0, 4_000, 1_000):
        model.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
        whole.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
    model.save(tmp_path / "q.npz")
    resumed = RenewableQuantileRegressor.load(tmp_path / "q.npz", backend="numpy")
    assert type(resumed) is RenewableQuantileRegressor and resumed.quantile == 0.9
    assert resumed.bandwidth_ == 0.05 and velomar.load_checkpoint(tmp_path / "q.npz").bandwidth_ == 0.05
    for start in range(4_000, 6_000, 1_000):
        resumed.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
        whole.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
    # The state moves between backends through its export (the NumPy engine continues a CUDA stream).
    assert np.allclose(resumed.coef_, whole.coef_, rtol=0, atol=1e-9)
    RenewableHuberRegressor(backend="numpy").fit(X, y).save(tmp_path / "h.npz")
    with pytest.raises(CheckpointError, match="Huber loss, not a quantile model"):
        RenewableQuantileRegressor.load(tmp_path / "h.npz")


def merge_case(kind, X, y):
    if kind == "huber":
        return RenewableHuberRegressor(backend="numpy", scale=1.0).fit(X, y)
    if kind == "level":
        return RenewableQuantileRegressor(0.5, backend="numpy", scale=1.0).fit(X, y)
    return RenewableQuantileRegressor(0.9, backend="numpy", scale=1.0, bandwidth=0.3).fit(X, y)


@pytest.mark.parametrize("kind, message", [("huber", "the loss 'Huber'"), ("level", "the loss 'quantile 0.5'"),
                                           ("bandwidth", "bandwidth 0.3")])
def test_merge_refuses_another_loss_level_or_bandwidth(kind, message):
    X, y = heteroscedastic(4_000, seed=6)
    first = RenewableQuantileRegressor(0.9, backend="numpy", scale=1.0).fit(X[:2_000], y[:2_000])
    other = merge_case(kind, X[2_000:], y[2_000:])
    before = first.coef_.copy(), other.coef_.copy()
    with pytest.raises(ValueError, match=f"cannot merge: model 2 was fitted with {message}") as caught:
        velomar.merge([first, other])
    assert "\n" not in str(caught.value)
    assert np.array_equal(first.coef_, before[0]) and np.array_equal(other.coef_, before[1])


def test_shards_merge():
    X, y = heteroscedastic(8_000, seed=7)
    first = RenewableQuantileRegressor(0.9, backend="numpy").fit(X[:4_000], y[:4_000])
    shard = velomar.shard_like(first).partial_fit(X[4_000:], y[4_000:])
    merged = velomar.merge([first, shard])
    assert type(merged) is RenewableQuantileRegressor and merged.n_samples_seen_ == 8_000
    assert merged.bandwidth_ == first.bandwidth_
    assert np.all(np.abs(merged.coef_ - first.coef_) < 4 * first.bse_[:2])


def test_several_levels_in_one_pass_equal_single_fits():
    X, y = heteroscedastic(5_000, seed=8)
    several = RenewableQuantileRegressor(list(LEVELS), backend="numpy")
    for start in range(0, 5_000, 1_000):
        several.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
    for q, member in zip(LEVELS, several.estimators_):
        single = RenewableQuantileRegressor(q, backend="numpy")
        for start in range(0, 5_000, 1_000):
            single.partial_fit(X[start:start + 1_000], y[start:start + 1_000])
        assert np.array_equal(member.coef_, single.coef_)
    assert several.coef_.shape == (3, 2) and several.n_samples_seen_ == 5_000
    predicted = several.predict(X[:100])
    assert predicted.shape == (100, 3) and np.all(np.diff(predicted, axis=1) >= 0)
    assert len(several.summary()) == 3
    # One bad batch leaves every level as it was.
    with pytest.raises(ValueError):
        several.partial_fit(X[:10, :1], y[:10])
    assert several.n_samples_seen_ == 5_000


def test_scikit_learn_estimator_checks():
    from sklearn.utils.estimator_checks import check_estimator
    from test_sklearn_compat import EXPECTED_FAILED_CHECKS

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(RenewableQuantileRegressor(backend="numpy"),
                                  expected_failed_checks=EXPECTED_FAILED_CHECKS, on_fail=None)
    failed = {r["check_name"]: r["exception"] for r in results if r["status"] == "failed"}
    assert not failed


def drifting(n, seed=3):
    """Rows in time order whose slope of x1 grows from 1 to 3: a renewable estimate lags the fit of all rows."""
    X, y = heteroscedastic(n, seed=seed)
    return X, y + 2 * np.linspace(0, 1, n) * X[:, 0]


REFINED = [("quantile 0.9", RenewableQuantileRegressor, {"quantile": 0.9}),
           ("levels 0.5, 0.9", RenewableQuantileRegressor, {"quantile": [0.5, 0.9]}),
           ("huber", RenewableHuberRegressor, {})]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("label, cls, params", REFINED, ids=[case[0] for case in REFINED])
def test_refinement_passes_reach_the_fit_of_all_rows(backend, label, cls, params):
    X, y = drifting(8_000)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stream = cls(backend=backend, batch_size=500, covariance="sandwich", **params).fit(X, y)
        whole = cls(backend=backend, batch_size=len(y), covariance="sandwich", **params).fit(X, y)
    members = stream.estimators_ if label.startswith("levels") else [stream]
    references = whole.estimators_ if label.startswith("levels") else [whole]
    se = np.vstack([reference.bse_ for reference in references])

    def gap():
        return np.max(np.abs(np.vstack([np.r_[m.coef_, m.intercept_] for m in members])
                             - np.vstack([np.r_[r.coef_, r.intercept_] for r in references])) / se)

    if label != "huber":
        assert gap() > 1.0  # the stream in time order lags the fit of all rows
    for _ in range(5):
        stream.refine((X[start:start + 3_000], y[start:start + 3_000]) for start in range(0, len(y), 3_000))
    assert gap() < 0.02
    for member, reference in zip(members, references):
        assert member.refinement_["pass"] == 6 and member.n_batches_ == 16
        # The standard errors are now those of the fit of all rows.
        assert np.allclose(member.bse_, reference.bse_, rtol=0.02)


@pytest.mark.parametrize("params, rows, message", [
    ({"forgetting": 0.9}, 4_000, "not available with forgetting below 1"),
    ({"penalty": "l1"}, 4_000, "not available with the L1 penalty"),
    ({}, 2_000, "a refinement pass reads the rows the model absorbed, all of them"),
])
def test_refinement_refusals_change_nothing(params, rows, message):
    X, y = drifting(4_000)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = RenewableHuberRegressor(backend="numpy", batch_size=500, **params).fit(X, y)
    before = model.engine_state()
    with pytest.raises(ValueError, match=message):
        model.refine([(X[:rows], y[:rows])])
    after = model.engine_state()
    assert all(np.array_equal(before[key], after[key]) for key in before)


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "velomar", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True)


def test_command_line_fit_predict_and_several_levels(tmp_path):
    import pandas as pd

    X, y = heteroscedastic(6_000, seed=9)
    pd.DataFrame({"x1": X[:, 0], "x2": X[:, 1], "y": y}).to_csv(tmp_path / "d.csv", index=False)
    common = ("--target", "y", "--batch-rows", "2000", "--backend", "numpy", "--quiet")
    done = run_cli("fit", "d.csv", *common, "--checkpoint", "m.npz", "--loss", "quantile", "--quantile", "0.9",
                   "--trace", "t.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "loss:       quantile 0.9" in done.stdout and "prequential check loss" in done.stdout
    model = velomar.load_checkpoint(tmp_path / "m.npz")
    # The automatic bandwidth plans for the file's rows.
    assert model.planned_rows == 6_000
    done = run_cli("predict", "m.npz", "d.csv", "-o", "p.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    frame = pd.read_csv(tmp_path / "d.csv")
    assert np.allclose(pd.read_csv(tmp_path / "p.csv")["prediction"], model.predict(frame[["x1", "x2"]]))
    done = run_cli("fit", "d.csv", *common, "--checkpoint", "s.npz", "--quantile", "0.1,0.5", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    levels = [velomar.load_checkpoint(tmp_path / f"s-q{q}.npz").quantile for q in ("0.1", "0.5")]
    assert levels == [0.1, 0.5]


def test_command_line_passes_reach_the_fit_of_all_rows(tmp_path):
    import pandas as pd

    X, y = drifting(6_000, seed=11)
    pd.DataFrame({"x1": X[:, 0], "x2": X[:, 1], "y": y}).to_csv(tmp_path / "d.csv", index=False)
    common = ("--target", "y", "--backend", "numpy", "--quiet", "--loss", "quantile", "--quantile", "0.9")
    done = run_cli("fit", "d.csv", *common, "--batch-rows", "500", "--passes", "5", "--checkpoint", "p.npz",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "pass 5: Newton step of all rows" in done.stdout
    done = run_cli("fit", "d.csv", *common, "--batch-rows", "6000", "--checkpoint", "w.npz", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    refined, whole = (velomar.load_checkpoint(tmp_path / name) for name in ("p.npz", "w.npz"))
    assert np.max(np.abs(np.r_[refined.coef_, refined.intercept_] - np.r_[whole.coef_, whole.intercept_])
                  / whole.bse_) < 0.02


@pytest.mark.parametrize("options, message", [
    (("--loss", "quantile", "--quantile", "1.5"), "--quantile 1.5 is outside (0, 1)"),
    (("--loss", "quantile", "--bandwidth", "-1"), "--bandwidth must be 'auto' or a positive number"),
    (("--loss", "quantile", "--tau", "2"), "--tau is an option of the Huber loss"),
    (("--loss", "quantile", "--penalty", "l1"), "the L1 penalty is available for the Huber loss only"),
    (("--loss", "huber", "--quantile", "0.5"), "--quantile is an option of --loss quantile"),
    (("--resume", "m.npz", "--loss", "huber", "--force"), "fitted with the quantile loss, not the huber loss"),
    (("--resume", "m.npz", "--passes", "2", "--force"), "--passes reads this file again"),
    (("--loss", "quantile", "--forgetting", "0.9", "--passes", "2"), "not available with --forgetting below 1"),
])
def test_command_line_refusals(tmp_path, options, message):
    import pandas as pd

    X, y = heteroscedastic(600, seed=10)
    frame = pd.DataFrame({"x1": X[:, 0], "x2": X[:, 1], "y": y})
    frame.to_csv(tmp_path / "d.csv", index=False)
    RenewableQuantileRegressor(0.9, backend="numpy").fit(frame[["x1", "x2"]], y).save(tmp_path / "m.npz")
    done = run_cli("fit", "d.csv", "--target", "y", "--batch-rows", "200", "--backend", "numpy", "--quiet",
                   "--checkpoint", "out.npz", *options, cwd=tmp_path)
    assert done.returncode != 0
    assert message in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert not (tmp_path / "out.npz").exists()
