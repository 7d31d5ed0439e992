"""Streams that change and streams with holes: the per-batch drift test, forgetting, missing="drop" and the
prequential error (velomar.drift, RenewableStream, RenewableHuberRegressor)."""

import copy
import warnings

import numpy as np
import pytest
from scipy import stats
from sklearn.utils._param_validation import InvalidParameterError

import velomar
from velomar import DriftWarning, RenewableHuberRegressor
from velomar.inference import InferenceError

BACKENDS = ["numpy", pytest.param("cuda", marks=pytest.mark.filterwarnings("ignore::UserWarning"))]
BETA = np.array([1.0, -2.0, 0.5])


def batches(n_batches, rows, seed, noise="gauss", beta=BETA, shift_at=None, shift=0.0):
    """(X, y) batches of a linear model with intercept 1; from batch `shift_at` (0-based) on, beta[0] += shift."""
    rng = np.random.default_rng(seed)
    out = []
    for b in range(n_batches):
        X = rng.normal(size=(rows, beta.size))
        coef = beta.copy()
        if shift_at is not None and b >= shift_at:
            coef[0] += shift
        if noise == "gauss":
            e = rng.normal(size=rows)
        elif noise == "t3":
            e = rng.standard_t(3, size=rows)
        else:  # heteroscedastic: the spread grows with the first column
            e = rng.normal(size=rows) * np.exp(0.6 * X[:, 0])
        out.append((X, 1.0 + X @ coef + e))
    return out


def fitted(parts, **params):
    model = RenewableHuberRegressor(backend=params.pop("backend", "numpy"), **params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DriftWarning)
        for X, y in parts:
            model.partial_fit(X, y)
    return model


def pvalues(model):
    return np.array([record["drift_pvalue"] for record in model.diagnostics_ if record["drift_pvalue"] is not None])


# -- the drift test --------------------------------------------------------------------------------


@pytest.mark.parametrize("noise, covariance", [("gauss", "model"), ("t3", None), ("hetero", "sandwich")])
def test_drift_pvalues_are_uniform_on_homogeneous_streams(noise, covariance):
    model = fitted(batches(400, 200, seed=3, noise=noise), covariance=covariance)
    p = pvalues(model)
    # Tested from batch 4 on: the first with at least 500 rows before it.
    assert [record["drift_df"] for record in model.diagnostics_] == [None] * 3 + [4] * 397
    assert p.shape == (397,) and np.all((p > 0) & (p <= 1))
    # Share below 0.05 within about 3.5 Monte-Carlo standard errors (0.011 for 397 batches), and the
    # whole distribution uniform.
    assert 0.012 <= np.mean(p < 0.05) <= 0.09
    assert stats.kstest(p, "uniform").pvalue > 1e-3
    result = model.homogeneity()
    assert result["tested"] == 397 and result["untested"] == {"fewer than 500 rows before them": 2}
    assert result["alarms"] == [] and result["scale_drift"] is None
    assert model.homogeneity_note() == ("none of the 397 tested batches rejects homogeneity at 0.005 %; "
                                        "batches 2-3 not tested: fewer than 500 rows before them")


def test_small_batches_with_many_coefficients_raise_no_false_alarms():
    """100-row batches at p = 20: the batch's score variance comes from as many rows as the score itself, so
    the p-values take Hotelling's form (the plain chi-square rejected 17 % of these batches at 5 %)."""
    p = []
    for seed in range(6):
        rng = np.random.default_rng(seed)
        X = rng.normal(size=(2_000, 20))
        y = X @ np.linspace(-1.0, 1.0, 20) + rng.standard_t(3, size=2_000)
        model = RenewableHuberRegressor(backend="numpy")
        for start in range(0, 2_000, 100):
            model.partial_fit(X[start:start + 100], y[start:start + 100])
        p.extend(pvalues(model))
    assert len(p) == 6 * 15 and np.mean(np.array(p) < 0.05) <= 0.08


def test_a_shifted_batch_is_detected():
    """A shift of six standard errors of the batch's own estimate in one coefficient (power ~0.98 at 1 %)."""
    base = fitted(batches(20, 400, seed=5))
    rng = np.random.default_rng(6)
    own_se = RenewableHuberRegressor(backend="numpy").fit(*batches(1, 400, seed=7)[0]).bse_[0]
    detected = []
    for trial in range(40):
        X = rng.normal(size=(400, 3))
        y = 1.0 + X @ (BETA + [6 * own_se, 0, 0]) + rng.normal(size=400)
        model = copy.deepcopy(base)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DriftWarning)
            model.partial_fit(X, y)
        detected.append(model.diagnostics_[-1]["drift_pvalue"] < 0.01)
    assert np.mean(detected) >= 0.85


def test_drift_warns_once_names_the_batch_and_reaches_the_summary():
    parts = batches(12, 300, seed=8, shift_at=6, shift=1.0)
    model = RenewableHuberRegressor(backend="numpy")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for X, y in parts:
            model.partial_fit(X, y)
    drift = [str(w.message) for w in caught if issubclass(w.category, DriftWarning) and w.filename == __file__]
    # One warning from the per-batch test, one from the monitor, which names the coefficient that moved.
    assert len(drift) == 2 and drift[0].startswith("batch 7 does not follow")
    assert drift[1].startswith("the drift monitor finds a lasting change at batch ") and "mostly in x0 " in drift[1]
    result = model.homogeneity()
    assert result["first_rejected_batch"] == 7 and result["tested"] == 10 and result["alpha"] == 5e-5
    assert result["rejected"] >= 3  # the batches after the change pull the estimate only part of the way
    note = model.homogeneity_note()
    assert note.startswith(f"{result['rejected']} of 10 batches reject homogeneity at 0.005 %")
    assert "the drift monitor raised" in note and "(mostly x0)" in note
    assert note in str(model.summary())
    assert model.homogeneity(alpha=0.5)["rejected"] >= result["rejected"]
    with pytest.raises(ValueError, match="alpha must lie strictly between 0 and 1"):
        model.homogeneity(alpha=1.0)
    # Saved and resumed: the records and the warning's once-per-stream survive.
    again = copy.deepcopy(model)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DriftWarning)
        again.partial_fit(*batches(1, 300, seed=9, beta=BETA + [5.0, 0, 0])[0])


def test_scale_ratio_shows_a_change_of_spread_that_the_drift_test_does_not_flag():
    parts = batches(10, 400, seed=10)
    X, y = parts[-1]
    parts[-1] = (X, y + np.random.default_rng(11).normal(scale=2.0, size=y.size))  # spread 1 -> sqrt(5)
    model = fitted(parts)
    ratios = [record["scale_ratio"] for record in model.diagnostics_]
    assert all(0.85 < r < 1.2 for r in ratios[:-1]) and 1.9 < ratios[-1] < 2.6
    assert model.diagnostics_[-1]["drift_pvalue"] > 1e-3


def test_first_batch_and_l1_streams_have_no_test_and_prequential_error_is_the_error_before_absorbing():
    parts = batches(4, 300, seed=12)
    model = fitted(parts[:1], scale=1.0)  # a given scale: no refits that change the earlier estimates
    first = model.diagnostics_[0]
    assert all(first[key] is None for key in ("drift_stat", "drift_df", "drift_pvalue", "prequential_mae"))
    for X, y in parts[1:]:
        expected = np.mean(np.abs(y - model.predict(X)))
        model.partial_fit(X, y)
        assert model.diagnostics_[-1]["prequential_mae"] == pytest.approx(expected, rel=1e-10)
    lasso = fitted(parts, penalty="l1")
    assert all(record["drift_pvalue"] is None for record in lasso.diagnostics_)
    assert all(record["prequential_mae"] > 0 for record in lasso.diagnostics_[1:])
    assert lasso.homogeneity()["tested"] == 0 and lasso.homogeneity_note() == "batches 2-4 not tested: penalty='l1'"


# -- a test that never goes silent, untested batches, the monitor, the spread -----------------------


def with_level(parts, seed, share=0.03, shift_at=None, shift=0.0):
    """The batches with a 0/1 column for a rare category (a share of the rows) whose effect is 0.5, shifted by
    `shift` from batch `shift_at` (0-based) on."""
    rng = np.random.default_rng(seed)
    out = []
    for b, (X, y) in enumerate(parts):
        level = (rng.random(X.shape[0]) < share).astype(float)
        effect = 0.5 + (shift if shift_at is not None and b >= shift_at else 0.0)
        out.append((np.column_stack([X, level]), y + effect * level))
    return out


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("covariance", ["model", "sandwich"])
def test_a_gross_step_is_rejected_by_the_first_batch_after_it(covariance, backend):
    """Every residual of the shifted batch lies beyond the threshold, so its own information is zero; the
    test still has a variance and rejects (it used to return nothing under the model-based type)."""
    parts = batches(14, 200, seed=20)
    X, y = parts[-1]
    parts[-1] = (X, y + 10.0)
    model = fitted(parts, covariance=covariance, backend=backend)
    record = model.diagnostics_[-1]
    assert record["drift_df"] == 4 and record["drift_pvalue"] < 1e-30 and record["drift_untested"] is None
    assert model.homogeneity()["first_rejected_batch"] == 14


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("covariance", ["model", "sandwich"])
def test_a_step_in_a_rare_category_is_rejected_by_the_first_batch_after_it(covariance, backend):
    """The level's six rows per batch cap the batch's Huber score (its statistic stays near 20 on 5 df); the
    likelihood ratio of the batch against its own fit grows with the step and rejects at once."""
    parts = with_level(batches(27, 200, seed=21), seed=22, shift_at=25, shift=10.0)
    model = fitted(parts, covariance=covariance, backend=backend)
    shifted = model.diagnostics_[25]
    assert stats.chi2.sf(shifted["drift_stat"], shifted["drift_df"]) > 1e-5
    assert shifted["drift_lr_pvalue"] < 1e-20 and shifted["drift_pvalue"] < 1e-18
    assert model.homogeneity()["first_rejected_batch"] == 26
    homogeneous = [record["drift_lr_pvalue"] for record in model.diagnostics_[3:25]]
    assert all(p is not None and p > 1e-3 for p in homogeneous)


@pytest.mark.parametrize("covariance", ["model", "sandwich"])
def test_the_monitor_finds_a_step_in_a_rare_category_and_names_it(covariance):
    """Six rows of a 3 % level per batch bound any one batch's Huber score test (p >= 1e-4 at best); their
    sum over the batches since the change crosses the monitor's boundary."""
    parts = with_level(batches(40, 200, seed=21), seed=22, shift_at=25, shift=10.0)
    model = RenewableHuberRegressor(backend="numpy", covariance=covariance)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for X, y in parts:
            model.partial_fit(X, y)
    alarms = model.homogeneity()["alarms"]
    assert alarms and 26 <= alarms[0]["batch"] <= 36 and alarms[0]["direction"][0] == 3
    assert any("lasting change" in str(w.message) and "mostly in x3 " in str(w.message) for w in caught)
    before = [record for record in model.diagnostics_[:25] if record["monitor_stat"] is not None]
    assert before and all(not record["monitor_alarm"] and record["monitor_df"] == 5 for record in before)


def test_the_monitor_holds_its_false_alarm_rate():
    """Independent standard normal scores of 3 coefficients: the moving sum crosses the boundary in no more
    streams of 200 batches than its level over 1,000 batches allows (5 %; about 1.5 % over 200)."""
    rng = np.random.default_rng(23)
    identity = np.eye(3)
    alarms = 0
    for _ in range(150):
        window = []
        for score in rng.normal(size=(200, 3)):
            window, stat, df, bound = velomar.drift.monitor_step(window, score, identity)
            if stat > bound:
                alarms += 1
                break
    assert df == 3 and bound == pytest.approx(stats.chi2.isf(velomar.drift.MONITOR_WINDOW_LEVEL, 3))
    assert alarms <= 6


def test_untested_batches_are_recorded_with_their_reason_and_named_by_the_note():
    parts = batches(8, 200, seed=24)
    parts[5] = (parts[5][0][:12], parts[5][1][:12])   # too few rows for 4 coefficients
    X, y = parts[6]
    X = X.copy()
    X[:, 1] = 0.0                                       # a column constant within the batch
    parts[6] = (X, y)
    model = fitted(parts)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DriftWarning)
        model.partial_fit(*parts[7], sample_weight=np.zeros(200))  # nothing to test
    reasons = [record["drift_untested"] for record in model.diagnostics_]
    assert reasons[0].startswith("the first batch") and reasons[1:3] == ["fewer than 500 rows before them"] * 2
    assert reasons[5] == "fewer than 14 rows in the batch, too few to test 4 coefficients"
    constant = model.diagnostics_[6]
    assert constant["drift_df"] == 3 and constant["drift_df_note"].startswith("1 of 4 directions carry no")
    result = model.homogeneity()
    assert result["untested"] == {"fewer than 500 rows before them": 2,
                                  "fewer than 14 rows in the batch, too few to test 4 coefficients": 1,
                                  "no rows with a positive weight": 1}
    assert "batches 2-3 not tested: fewer than 500 rows before them" in model.homogeneity_note()
    assert "1 batch skipped: no rows with a positive weight" in str(model.summary())


@pytest.mark.parametrize("effect", [0.5, 8.0])
def test_a_level_not_seen_before_is_left_out_of_the_test(effect):
    """A level first seen in batch 7: the batches before it leave its coefficient open, so the covariance of
    their estimate is singular. The batch is tested in the other directions (one fewer degree of freedom),
    and the level's rows, however far from the estimate before it, raise no false alarm."""
    parts = with_level(batches(9, 200, seed=26), seed=27, share=0.05)
    parts = [(X, y) if b >= 6 else (np.column_stack([X[:, :-1], np.zeros(len(y))]), y - 0.5 * X[:, -1])
             for b, (X, y) in enumerate(parts)]
    parts = [(X, y + (effect - 0.5) * X[:, -1]) for X, y in parts]
    model = fitted(parts)
    first, later = model.diagnostics_[6], model.diagnostics_[7]
    assert first["drift_untested"] is None and first["drift_df"] == 4 and "did not determine" in first["drift_df_note"]
    assert first["drift_pvalue"] > 1e-3 and first["monitor_stat"] is None and first["drift_lr_pvalue"] is None
    assert later["drift_df"] == 5 and later["drift_pvalue"] > 1e-3 and later["monitor_stat"] is not None


def test_a_lasting_change_of_spread_is_named():
    parts = batches(30, 200, seed=25)
    rng = np.random.default_rng(26)
    parts[18:] = [(X, y + rng.normal(scale=3.0, size=y.size)) for X, y in parts[18:]]  # spread 1 -> sqrt(10)
    early = fitted(parts[:18])
    assert early.homogeneity()["scale_drift"] is None
    model = fitted(parts)
    drifted = model.homogeneity()["scale_drift"]
    assert 2.5 < drifted["median"] < 4 and (drifted["first"], drifted["last"]) == (11, 30)
    assert "the residuals have grown: batches 11-30 have a median scale ratio of" in model.homogeneity_note()


def test_the_monitor_survives_export_and_pickling():
    parts = batches(12, 200, seed=27)
    model = fitted(parts[:10])
    stream = model.stream_
    again = velomar.stream.RenewableStream.from_export(stream.export(), stream.settings)
    copied = copy.deepcopy(model)
    model.partial_fit(*parts[10])
    copied.partial_fit(*parts[10])
    again.absorb(*parts[10], None, stream.settings)
    expected = model.diagnostics_[-1]["monitor_stat"]
    assert expected is not None
    assert copied.diagnostics_[-1]["monitor_stat"] == again.diagnostics[-1]["monitor_stat"] == expected


# -- forgetting ------------------------------------------------------------------------------------


def drifting(n_batches, rows, seed):
    """Batches whose first coefficient walks from 0 to 2 along a sine."""
    rng = np.random.default_rng(seed)
    truth = 1.0 + np.sin(np.linspace(0, 3 * np.pi, n_batches))
    out = []
    for b in range(n_batches):
        X = rng.normal(size=(rows, 2))
        out.append((X, X @ [truth[b], -1.0] + rng.normal(size=rows)))
    return out, truth


def test_forgetting_tracks_a_drifting_truth():
    parts, truth = drifting(60, 200, seed=13)
    errors = {}
    for forgetting in (1.0, 0.5):
        model = RenewableHuberRegressor(backend="numpy", forgetting=forgetting)
        path = []
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DriftWarning)
            for X, y in parts:
                path.append(model.partial_fit(X, y).coef_[0])
        errors[forgetting] = np.sqrt(np.mean((np.array(path[10:]) - truth[10:]) ** 2))
    assert errors[0.5] < 0.2 < 0.5 < errors[1.0]


@pytest.mark.parametrize("covariance", ["model", "sandwich"])
def test_discounted_standard_errors_match_the_spread_of_the_estimates(covariance):
    """Forgetting 0.7 (memory about 3 batches): z = (coef - truth) / se over replicated stationary streams."""
    z = []
    for seed in range(40):
        model = fitted(batches(15, 100, seed=100 + seed), forgetting=0.7, covariance=covariance)
        z.append((model.coef_ - BETA) / model.bse_[:3])
    z = np.concatenate(z)
    assert 0.75 < np.var(z) < 1.3 and np.mean(np.abs(z) < 1.96) > 0.9
    # Without the discount on the score sums the standard errors would be those of the last batch alone.
    last = RenewableHuberRegressor(backend="numpy", covariance=covariance).fit(*batches(1, 100, seed=139)[0])
    assert np.all(model.bse_ < 0.85 * last.bse_)


@pytest.mark.parametrize("backend", BACKENDS)
def test_forgetting_one_is_the_plain_stream_and_forgetting_survives_checkpoints(backend, tmp_path):
    parts = batches(6, 150, seed=14)
    plain = fitted(parts, backend=backend)
    same = fitted(parts, backend=backend, forgetting=1.0)
    assert np.array_equal(plain.coef_, same.coef_) and np.array_equal(plain.bse_, same.bse_)
    discounted = fitted(parts[:3], backend=backend, forgetting=0.5, covariance="sandwich")
    discounted.save(tmp_path / "m.npz")
    resumed = RenewableHuberRegressor.load(tmp_path / "m.npz")
    for model in (discounted, resumed):
        for X, y in parts[3:]:
            model.partial_fit(X, y)
    np.testing.assert_array_equal(resumed.coef_, discounted.coef_)
    np.testing.assert_array_equal(resumed.bse_, discounted.bse_)
    assert resumed.diagnostics_ == discounted.diagnostics_
    assert discounted.weight_sum_ == pytest.approx(150 * (1 + 0.5 + 0.25 + 0.125 + 0.0625 + 0.03125))
    assert "forgetting:" in str(resumed.summary())
    with pytest.raises(ValueError, match="forgetting changed from 0.5 to 0.9 after the first batch"):
        resumed.set_params(forgetting=0.9).partial_fit(*parts[0])
    if backend == "cuda":
        np.testing.assert_allclose(discounted.coef_, fitted(parts, forgetting=0.5, covariance="sandwich").coef_,
                                   rtol=1e-9)


def test_merging_refuses_mixed_forgetting_and_adds_dropped_rows():
    parts = batches(4, 200, seed=15)
    first = fitted(parts[:1], forgetting=0.9, scale=1.0, missing="drop")
    X, y = parts[1]
    X = X.copy()
    X[:7, 1] = np.nan
    shard = velomar.shard_like(first).partial_fit(X, y)
    merged = velomar.merge([first, shard])
    assert merged.n_samples_dropped_ == 7 and merged.n_samples_seen_ == 393 and merged.forgetting == 0.9
    assert np.all(np.isfinite(merged.bse_))
    other = fitted(parts[2:3], forgetting=1.0, scale=1.0)
    with pytest.raises(ValueError, match="model 2 was fitted with forgetting 1.0, model 1 with 0.9"):
        velomar.merge([first, other])


# -- missing values ----------------------------------------------------------------------------------


def with_holes(seed, rows=400):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3))
    y = 1.0 + X @ BETA + rng.normal(size=rows)
    w = rng.uniform(0.5, 2.0, size=rows)
    X[rng.random(rows) < 0.05, 1] = np.nan
    y[rng.random(rows) < 0.05] = np.nan
    w[rng.random(rows) < 0.05] = np.nan
    return X, y, w


@pytest.mark.parametrize("backend", BACKENDS)
def test_dropping_missing_rows_is_fitting_the_complete_rows(backend):
    parts = [with_holes(seed) for seed in (16, 17, 18)]
    model = RenewableHuberRegressor(backend=backend, missing="drop")
    clean = RenewableHuberRegressor(backend=backend)
    for X, y, w in parts:
        keep = ~(np.isnan(X).any(axis=1) | np.isnan(y) | np.isnan(w))
        model.partial_fit(X, y, sample_weight=w)
        clean.partial_fit(X[keep], y[keep], sample_weight=w[keep])
        assert model.diagnostics_[-1]["dropped"] == np.count_nonzero(~keep) > 0
    np.testing.assert_array_equal(model.coef_, clean.coef_)
    assert model.n_samples_dropped_ == sum(record["dropped"] for record in model.diagnostics_)
    assert model.n_samples_seen_ + model.n_samples_dropped_ == 1200
    X, y, w = parts[0]
    prediction = model.predict(X)
    assert np.array_equal(np.isnan(prediction), np.isnan(X).any(axis=1))
    # fit takes its units from the complete rows, as a stream does from the complete rows of its first batches.
    X, y, w = (np.concatenate([part[i] for part in parts]) for i in range(3))
    whole = RenewableHuberRegressor(backend=backend, missing="drop", batch_size=400).fit(X, y, sample_weight=w)
    model = RenewableHuberRegressor(backend=backend, missing="drop").fix_units(X, y, w)
    for part in parts:
        model.partial_fit(*part)
    np.testing.assert_array_equal(whole.coef_, model.coef_)


def test_batches_whose_rows_are_all_dropped_are_skipped_everywhere(tmp_path):
    X, y, _ = with_holes(19, rows=60)
    empty = np.full((5, 3), np.nan)
    model = RenewableHuberRegressor(backend="numpy", missing="drop")
    model.partial_fit(empty, np.ones(5))                   # before anything: nothing held
    model.partial_fit(X[:8], y[:8])                        # held for the scale
    model.partial_fit(empty[:2], np.ones(2))               # while rows are held
    model.partial_fit(X[8:], y[8:])                        # starts the stream, scale provisional
    model.partial_fit(empty[:3], np.ones(3))               # while the scale is provisional
    assert model.scale_warming_up_
    model.save(tmp_path / "m.npz")
    resumed = RenewableHuberRegressor.load(tmp_path / "m.npz")
    assert [(r["rows"], r["dropped"]) for r in model.diagnostics_ if r["skipped"]] == [(0, 5), (0, 2), (0, 3)]
    for est in (model, resumed):  # a checkpoint stores a run of skipped batches as one record
        assert est.n_samples_dropped_ == 10 + np.count_nonzero(np.isnan(X).any(axis=1) | np.isnan(y))
        assert sum(r["dropped"] for r in est.diagnostics_) == est.n_samples_dropped_
        est.partial_fit(*batches(1, 600, seed=20)[0])   # the scale is frozen: the kept batches are refitted
        assert [r["dropped"] for r in est.diagnostics_ if r["skipped"]] == [5, 2, 3]
    assert resumed.diagnostics_ == model.diagnostics_


@pytest.mark.parametrize("missing, X, y, w, message", [
    ("raise", [[np.nan, 1.0]], [1.0], None, 'Input X contains NaN; missing="drop" leaves such rows out'),
    ("raise", [[0.0, 1.0]], [np.nan], None, 'Input y contains NaN; missing="drop" leaves such rows out'),
    ("raise", [[0.0, 1.0]], [1.0], [np.nan], "Input sample_weight contains NaN"),
    ("drop", [[np.inf, 1.0]], [1.0], None, "Input X contains infinity"),
    ("drop", [[0.0, 1.0]], [-np.inf], None, "Input y contains infinity"),
    ("drop", [[0.0, 1.0]], [1.0], [np.inf], "Input sample_weight contains infinity"),
    ("drop", [[0.0, 1.0]], [1.0], [-1.0], "Negative values in data passed to sample_weight"),
])
def test_refused_batches(missing, X, y, w, message):
    model = RenewableHuberRegressor(backend="numpy", missing=missing)
    with pytest.raises(ValueError, match=message):
        model.partial_fit(np.array(X), np.array(y), sample_weight=None if w is None else np.array(w))


def test_predicting_nan_points_at_missing_drop():
    model = RenewableHuberRegressor(backend="numpy").fit(np.arange(40.0).reshape(20, 2), np.arange(20.0))
    with pytest.raises(ValueError, match='^Input X contains NaN; missing="drop" .* predicts them as NaN'):
        model.predict(np.array([[np.nan, 1.0]]))


@pytest.mark.parametrize("column, message", [
    (lambda X: np.full(len(X), 3.0), "column 'x1' is constant, so the information matrix is not positive definite; "
                                     "leave it out of the features"),
    (lambda X: X[:, 0] - 2.0 * X[:, 2], "columns 'x0', 'x1', 'x2' are collinear"),
], ids=["constant", "collinear"])
def test_a_singular_information_matrix_names_its_columns(column, message):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 3))
    X[:, 1] = column(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = RenewableHuberRegressor(backend="numpy").fit(X, X[:, 0] + rng.normal(size=300))
    with pytest.raises(InferenceError, match=f"^no covariance: {message}"):
        model.summary()


@pytest.mark.parametrize("params, name", [
    ({"forgetting": 0.0}, "forgetting"), ({"forgetting": 1.5}, "forgetting"), ({"forgetting": np.nan}, "forgetting"),
    ({"drift_alpha": 0.0}, "drift_alpha"), ({"drift_alpha": 1.0}, "drift_alpha"), ({"missing": "ignore"}, "missing"),
])
def test_refused_parameters(params, name):
    with pytest.raises(InvalidParameterError, match=f"^The '{name}' parameter of RenewableHuberRegressor must be") as info:
        RenewableHuberRegressor(**params).partial_fit(np.ones((20, 1)), np.arange(20.0))
    assert "\n" not in str(info.value)
