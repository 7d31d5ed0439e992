"""RenewableHuberRegressor: scikit-learn conventions, input validation, batch
semantics, and agreement of the CUDA and NumPy backends on one stream."""

import importlib.metadata
import pickle
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
import sklearn.exceptions

import velomar
import velomar.inference
from velomar import backends
from velomar.estimator import (BackendFallbackWarning, ConvergenceWarning, ExactFitWarning, NotFittedError,
                               RenewableHuberRegressor, SmallBatchWarning, estimate_residual_scale)


def native_update_works():
    try:
        engine = velomar._native_cuda.NativeCudaEngine("float64", 2)
        engine.update(np.ones((2, 1)), np.ones(2), None, 2.0, 1, True, 1.345, 1.0, 10, 1e-6, 0.0, "none", 1.0)
    except Exception:
        return False
    return backends.cuda_available()


needs_native = pytest.mark.skipif(not native_update_works(),
                                  reason="the native engine cannot run an update in this build")
BACKENDS = ["numpy", pytest.param("cuda", marks=needs_native)]


def make_stream(n=1200, p=3, seed=0, outliers=0.05):
    """Heavy-tailed linear data with gross outliers; true coefficients (intercept last)."""
    rng = np.random.default_rng(seed)
    beta = np.append(rng.uniform(-2, 2, size=p), 1.5)
    X = rng.normal(size=(n, p))
    y = X @ beta[:-1] + beta[-1] + rng.standard_t(3, size=n)
    gross = rng.random(n) < outliers
    y[gross] += rng.choice([-40.0, 40.0], size=gross.sum())
    return X, y, beta


@pytest.fixture(scope="module")
def stream():
    return make_stream()


def fitted(X, y, **params):
    params.setdefault("backend", "numpy")
    params.setdefault("batch_size", 300)
    return RenewableHuberRegressor(**params).fit(X, y)


# -- conventions ---------------------------------------------------------------


def test_parameters_are_stored_as_given_and_round_trip():
    est = RenewableHuberRegressor(tau="not checked here", penalty="l1", batch_size=7)
    assert est.tau == "not checked here"  # validated when fitting, as in scikit-learn
    params = est.get_params()
    assert set(params) == {
        "tau", "scale", "fit_intercept", "penalty", "lambda_scale", "ridge", "tol", "max_iter",
        "bandwidth_scale", "batch_size", "dtype", "backend", "device_id", "cuda_graphs", "fast_math", "covariance",
        "missing", "forgetting", "drift_alpha",
    }
    clone = RenewableHuberRegressor(**params)
    assert clone.get_params() == params
    assert est.set_params(tau=2.0, max_iter=5) is est and (est.tau, est.max_iter) == (2.0, 5)
    assert repr(RenewableHuberRegressor(penalty="l1")) == "RenewableHuberRegressor(penalty='l1')"
    with pytest.raises(ValueError, match="Invalid parameter 'alpha'"):
        est.set_params(alpha=1.0)
    assert velomar.__version__ == importlib.metadata.version("velomar")


def test_fitted_attributes(stream):
    X, y, _ = stream
    est = fitted(X, y)
    assert est.coef_.shape == (3,) and isinstance(est.intercept_, float)
    assert (est.n_features_in_, est.n_samples_seen_, est.n_batches_) == (3, 1200, 4)
    assert est.weight_sum_ == 1200.0 and est.backend_ == "numpy" and est.scale_ > 0
    assert [record["batch"] for record in est.diagnostics_] == [1, 2, 3, 4]
    assert set(est.diagnostics_[0]) == {"batch", "rows", "iterations", "converged", "objective", "lambda",
                                         "bandwidth", "fallback", "skipped", "dropped", "drift_stat", "drift_df",
                                         "drift_pvalue", "drift_untested", "drift_df_note", "drift_lr_stat",
                                         "drift_lr_df", "drift_lr_pvalue", "monitor_stat",
                                         "monitor_df", "monitor_bound", "monitor_alarm", "monitor_direction",
                                         "scale_ratio", "prequential_mae"}
    assert est.n_iter_ == est.diagnostics_[-1]["iterations"] >= 1 and est.n_samples_held_ == 0
    np.testing.assert_allclose(est.predict(X[:5]), X[:5] @ est.coef_ + est.intercept_, rtol=1e-12)


def test_not_fitted():
    est = RenewableHuberRegressor()
    assert velomar.NotFittedError is sklearn.exceptions.NotFittedError
    with pytest.raises(NotFittedError, match="not fitted yet") as caught:
        est.predict(np.ones((2, 2)))
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, AttributeError)
    assert not hasattr(est, "coef_")


def test_huber_beats_least_squares_on_outliers(stream):
    X, y, beta = stream
    est = fitted(X, y)
    ols = np.linalg.lstsq(np.c_[X, np.ones(len(y))], y, rcond=None)[0]
    huber_error = np.linalg.norm(np.append(est.coef_, est.intercept_) - beta)
    assert huber_error < 0.5 * np.linalg.norm(ols - beta)


def test_score_is_r_squared(stream):
    X, y, _ = stream
    est = fitted(X, y)
    residual = y - est.predict(X)
    assert est.score(X, y) == pytest.approx(1 - residual @ residual / np.sum((y - y.mean()) ** 2), rel=1e-12)
    w = np.linspace(0.5, 2, len(y))
    mean = np.average(y, weights=w)
    assert est.score(X, y, w) == pytest.approx(1 - w @ residual**2 / (w @ (y - mean) ** 2), rel=1e-12)


def test_pickle_keeps_the_engine_state(stream):
    X, y, _ = stream
    est = fitted(X[:600], y[:600])
    copy = pickle.loads(pickle.dumps(est))
    est.partial_fit(X[600:], y[600:])
    copy.partial_fit(X[600:], y[600:])
    np.testing.assert_array_equal(copy.coef_, est.coef_)
    assert copy.n_batches_ == est.n_batches_ == 3
    np.testing.assert_array_equal(copy.cov_params_, est.cov_params_)


# -- validation ----------------------------------------------------------------

X3 = np.arange(30.0).reshape(10, 3) % 7
Y10 = np.arange(10.0)


def with_value(array, index, value):
    array = np.array(array, dtype=float)
    array[index] = value
    return array


@pytest.mark.parametrize(
    "X, y, weights, error, message",
    [
        (np.arange(10.0), Y10, None, ValueError, "Expected 2D array, got 1D array"),
        (np.zeros((2, 5, 1)), np.zeros(2), None, ValueError, "Found array with dim 3"),
        (np.zeros((0, 3)), np.zeros(0), None, ValueError, r"Found array with 0 sample\(s\)"),
        (np.zeros((4, 0)), np.zeros(4), None, ValueError, r"Found array with 0 feature\(s\)"),
        (np.full((10, 3), "a"), Y10, None, ValueError, "could not convert string to float"),
        (X3 + 1j, Y10, None, ValueError, "Complex data not supported"),
        ([[1.0, 2.0], [3.0]], [1.0, 2.0], None, ValueError, "inhomogeneous shape"),
        ([[{"a": 1}, 2.0, 3.0]] * 10, Y10, None, TypeError, "not 'dict'"),
        (with_value(X3, (4, 1), np.nan), Y10, None, ValueError, "Input X contains NaN"),
        (with_value(X3, (4, 1), -np.inf), Y10, None, ValueError, "Input X contains infinity"),
        (X3, with_value(Y10, 3, np.nan), None, ValueError, "Input y contains NaN"),
        (X3, None, None, ValueError, "requires y to be passed, but the target y is None"),
        (X3, np.zeros((10, 2)), None, ValueError, r"y should be a 1d array, got an array of shape \(10, 2\)"),
        (X3, np.zeros(9), None, ValueError, r"inconsistent numbers of samples: \[10, 9\]"),
        (X3, Y10, np.ones(9), ValueError, r"sample_weight.shape == \(9,\), expected \(10,\)"),
        (X3, Y10, with_value(np.ones(10), 2, -1.0), ValueError, "Negative values in data passed to sample_weight"),
        (X3, Y10, with_value(np.ones(10), 2, np.inf), ValueError, "Input sample_weight contains infinity"),
    ],
    ids=["1-D X", "3-D X", "no rows", "no features", "strings", "complex", "ragged", "dict", "NaN in X",
         "inf in X", "NaN in y", "no y", "2-column y", "short y", "short weights", "negative weight",
         "infinite weight"],
)
@pytest.mark.parametrize("method", ["partial_fit", "fit"])
def test_invalid_batches_are_refused(method, X, y, weights, error, message):
    est = RenewableHuberRegressor(backend="numpy")
    with pytest.raises(error, match=message):
        getattr(est, method)(X, y, sample_weight=weights)
    assert not hasattr(est, "coef_") and not hasattr(est, "n_features_in_")


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"penalty": "L1"}, ValueError, "The 'penalty' parameter of RenewableHuberRegressor must be a str among"),
        ({"tau": 0.0}, ValueError, "The 'tau' parameter .* must be a float in the range \\(0.0, inf\\)"),
        ({"tau": "1"}, TypeError, "The 'tau' parameter"),
        ({"tau": float("inf")}, ValueError, "The 'tau' parameter"),
        ({"tol": float("nan")}, ValueError, "The 'tol' parameter"),
        ({"ridge": -1e-3}, ValueError, "The 'ridge' parameter"),
        ({"max_iter": 0}, ValueError, r"The 'max_iter' parameter .* must be an int in the range \[1, 10000\]"),
        ({"max_iter": 2**31 - 1}, ValueError, r"must be an int in the range \[1, 10000\]"),
        ({"max_iter": 2.5}, TypeError, "The 'max_iter' parameter"),
        ({"batch_size": 0}, ValueError, "The 'batch_size' parameter"),
        ({"scale": "robust"}, ValueError, "The 'scale' parameter"),
        ({"scale": -1.0}, ValueError, "The 'scale' parameter"),
        ({"dtype": "float16"}, ValueError, "The 'dtype' parameter"),
        ({"backend": "gpu"}, ValueError, "The 'backend' parameter"),
        ({"fit_intercept": "yes"}, TypeError, "The 'fit_intercept' parameter"),
        ({"device_id": -1}, ValueError, "The 'device_id' parameter"),
        ({"device_id": 2**40}, ValueError, "The 'device_id' parameter"),
        ({"penalty": "l1", "tol": 1e-8}, ValueError,
         r"tol=1e-08 is below what the L1 iterations can reach in float64: .* never converge; use tol >= 1e-06"),
        ({"penalty": "l1", "tol": 1e-300, "dtype": "float32"}, ValueError, "use tol >= 1e-06"),
        ({"covariance": "HC3"}, ValueError, "The 'covariance' parameter"),
    ],
)
def test_invalid_parameters_are_refused_when_fitting(params, error, message):
    est = RenewableHuberRegressor(**{"backend": "numpy", **params})
    with pytest.raises(error, match=message):
        est.partial_fit(X3, Y10)


@pytest.mark.parametrize("backend", BACKENDS)
def test_fast_math_with_float64_is_refused_on_every_backend(backend):
    est = RenewableHuberRegressor(backend=backend, fast_math=True)
    with pytest.raises(ValueError, match="^fast_math is supported only by float32 CUDA engines$"):
        est.fit(*make_stream(n=50)[:2])
    RenewableHuberRegressor(backend=backend, fast_math=True, dtype="float32").fit(*make_stream(n=50)[:2])


def test_float32_refuses_values_it_cannot_hold():
    with pytest.raises(ValueError, match="X has values too large for float32"):
        RenewableHuberRegressor(backend="numpy", dtype="float32").partial_fit(with_value(X3, 0, 1e300), Y10)


def test_feature_count_and_structure_are_fixed_after_the_first_batch(stream):
    X, y, _ = stream
    est = RenewableHuberRegressor(backend="numpy").partial_fit(X[:100], y[:100])
    before = est.coef_.copy()
    message = "X has 2 features, but RenewableHuberRegressor is expecting 3 features as input"
    with pytest.raises(ValueError, match=message):
        est.partial_fit(X[100:200, :2], y[100:200])
    with pytest.raises(ValueError, match=message):
        est.predict(X[:5, :2])
    est.set_params(fit_intercept=False)
    with pytest.raises(ValueError, match="fit_intercept changed from True to False after the first batch"):
        est.partial_fit(X[100:200], y[100:200])
    np.testing.assert_array_equal(est.coef_, before)
    assert est.n_batches_ == 1
    est.fit(X[:100], y[:100])  # fit starts a new stream with the new structure
    assert est.intercept_ == 0.0 and est.n_batches_ == 1


def test_feature_names_follow_scikit_learn(stream):
    """Fitted on a data frame: the same names in another order are refused, as scikit-learn does."""
    X, y, _ = stream
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    est = RenewableHuberRegressor(backend="numpy").fit(frame, y)
    assert est.feature_names_in_.tolist() == ["a", "b", "c"]
    np.testing.assert_allclose(est.predict(frame), est.predict(X), rtol=1e-15)  # arrays are taken by position
    for method, args in [("predict", ()), ("partial_fit", (y,))]:
        with pytest.raises(ValueError, match="The feature names should match those that were passed during fit"):
            getattr(est, method)(frame[["c", "b", "a"]], *args)
        with pytest.raises(ValueError, match="Feature names unseen at fit time"):
            getattr(est, method)(frame.rename(columns={"c": "d"}), *args)
    assert est.n_batches_ == 1


# -- batch semantics -----------------------------------------------------------


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("penalty", ["none", "l1"])
def test_fit_equals_partial_fit_sequence(stream, backend, penalty):
    """fit is partial_fit on its slices after the units were fixed from all rows (here few enough to take all)."""
    X, y, _ = stream
    w = np.linspace(0.5, 2.0, len(y))
    est = fitted(X, y, backend=backend, penalty=penalty, batch_size=500).fit(X, y, sample_weight=w)
    manual = RenewableHuberRegressor(backend=backend, penalty=penalty).fix_units(X, y, w)
    assert est.stream_.scale_rows == "all 1,200 rows"
    for start in (0, 500, 1000):
        manual.partial_fit(X[start:start + 500], y[start:start + 500], sample_weight=w[start:start + 500])
    np.testing.assert_array_equal(est.coef_, manual.coef_)
    assert est.intercept_ == manual.intercept_
    assert est.diagnostics_ == manual.diagnostics_
    assert [record["rows"] for record in est.diagnostics_] == [500, 500, 200]
    assert est.weight_sum_ == pytest.approx(w.sum(), rel=1e-15)


def test_weights_act_as_row_multiplicities(stream):
    """Weight 2 equals a duplicated row and weight 0 a dropped one: batch weight is the weight sum,
    and the estimated scale is the same (up to the tolerance of its iterations)."""
    X, y, _ = stream
    X, y = X[:400], y[:400]
    w = np.tile([2.0, 0.0, 1.0, 1.0], 100)
    rows = np.repeat(np.arange(400), w.astype(int))
    for scale, rtol in [(2.0, 1e-9), ("auto", 1e-6)]:
        weighted = RenewableHuberRegressor(backend="numpy", scale=scale).partial_fit(X, y, sample_weight=w)
        expanded = RenewableHuberRegressor(backend="numpy", scale=scale).partial_fit(X[rows], y[rows])
        assert weighted.weight_sum_ == expanded.weight_sum_ == 400.0
        assert weighted.scale_ == pytest.approx(expanded.scale_, rel=rtol)
        np.testing.assert_allclose(weighted.coef_, expanded.coef_, rtol=rtol)
        assert weighted.intercept_ == pytest.approx(expanded.intercept_, rel=rtol)


def test_estimates_follow_a_rescaled_target(stream):
    X, y, _ = stream
    base = fitted(X, y)
    scaled = fitted(X, 1000.0 * y)
    assert scaled.scale_ == pytest.approx(1000.0 * base.scale_, rel=1e-10)
    np.testing.assert_allclose(scaled.coef_, 1000.0 * base.coef_, rtol=1e-7)


def test_non_converged_batches_warn(stream):
    X, y, _ = stream
    est = RenewableHuberRegressor(backend="numpy", max_iter=1, tol=1e-12)
    with pytest.warns(ConvergenceWarning, match="batch 1 did not converge: reached max_iter=1"):
        est.partial_fit(X[:300], y[:300])
    with pytest.warns(ConvergenceWarning, match=r"4 of 4 batches did not converge \(batches 1, 2, 3, 4\)") as caught:
        est.set_params(batch_size=300).fit(X, y)
    assert len(caught) == 1 and issubclass(ConvergenceWarning, UserWarning)
    assert [record["converged"] for record in est.diagnostics_] == [False] * 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        fitted(X, y)  # the defaults converge on ordinary data, for both penalties
        fitted(X, y, penalty="l1")


def test_a_newton_search_at_the_minimum_has_converged():
    """A homogeneous stream whose batch 21 once warned "the line search found no decrease": its Newton step
    was 9e-10 against a tolerance of 1.6e-6, and no objective can resolve a change of that size."""
    rng = np.random.default_rng(0)
    est = RenewableHuberRegressor(backend="numpy")
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        for _ in range(21):
            X = rng.normal(size=(200, 1))
            est.partial_fit(X, X[:, 0] + rng.normal(size=200) * (1.0 + np.abs(X[:, 0])))
    assert est.diagnostics_[-1]["iterations"] == 3


# -- backends ---------------------------------------------------------------------


def test_auto_backend_choice(stream, monkeypatch):
    X, y, _ = stream
    est = RenewableHuberRegressor().partial_fit(X[:50], y[:50])
    assert est.backend_ == ("cuda" if backends.gpu_available() else "numpy")
    monkeypatch.setattr(backends, "cuda_available", lambda: False)
    assert RenewableHuberRegressor().partial_fit(X[:50], y[:50]).backend_ == "numpy"
    with pytest.raises(backends.BackendUnavailableError, match="no usable CUDA device"):
        RenewableHuberRegressor(backend="cuda").partial_fit(X[:50], y[:50])


@needs_native
@pytest.mark.parametrize("dtype, rtol", [("float64", 1e-9), ("float32", 2e-4)])
@pytest.mark.parametrize("penalty", ["none", "l1"])
def test_cuda_and_numpy_backends_agree(stream, dtype, rtol, penalty):
    X, y, _ = stream
    w = np.linspace(0.5, 2.0, len(y))
    results = {}
    for backend in ("cuda", "numpy"):
        est = fitted(X, y, backend=backend, dtype=dtype, penalty=penalty).fit(X, y, sample_weight=w)
        assert est.backend_ == backend and est.coef_.dtype == np.dtype(dtype)
        results[backend] = est
    cuda, cpu = results["cuda"], results["numpy"]
    scale = np.max(np.abs(cpu.coef_))
    np.testing.assert_allclose(cuda.coef_, cpu.coef_, rtol=rtol, atol=rtol * scale)
    assert cuda.intercept_ == pytest.approx(cpu.intercept_, rel=rtol, abs=float(rtol * scale))
    cuda_state, cpu_state = cuda.engine_state(), cpu.engine_state()
    np.testing.assert_allclose(cuda_state["information"], cpu_state["information"], rtol=rtol,
                               atol=rtol * np.max(np.abs(cpu_state["information"])))
    for key in ("n_samples_seen", "batch_count", "weight_sum", "previous_lambda"):
        assert cuda_state[key] == pytest.approx(cpu_state[key], rel=1e-12)
    np.testing.assert_allclose(cuda.predict(X[:20]), cpu.predict(X[:20]), rtol=rtol, atol=rtol * np.max(np.abs(y)))


# -- the residual scale and the first rows ----------------------------------------


def linear_rows(rng, n, beta, noise=1.0):
    X = rng.normal(size=(n, len(beta)))
    return X, X @ beta + 0.5 + noise * rng.normal(size=n)


@pytest.mark.parametrize("rows", [1, 5, 12, 500])
def test_small_first_batches_are_held_until_the_scale_is_estimable(rows):
    """p = 10: the stream starts at 22 rows whatever the batch size, and ends near the truth."""
    rng = np.random.default_rng(3)
    beta = rng.normal(size=10)
    est = RenewableHuberRegressor(backend="numpy")
    X, y = linear_rows(rng, rows, beta)
    est.partial_fit(X, y)
    if rows < 22:
        assert est.n_samples_held_ == rows and not hasattr(est, "coef_")
        with pytest.raises(NotFittedError, match=f"holds {rows} rows until 22 with positive weight have arrived .* "
                                                 "or give scale="):
            est.predict(X)
    while est.n_samples_held_:
        est.partial_fit(*linear_rows(rng, rows, beta))
    assert est.n_samples_held_ == 0 and est.diagnostics_[0]["rows"] == max(rows * -(-22 // rows), rows)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        for _ in range(10):  # later batches may be of any size
            est.partial_fit(*linear_rows(rng, max(rows, 100) if rows > 1 else 1, beta))
        est.partial_fit(*linear_rows(rng, 5000, beta))
    assert 0.6 < est.scale_ < 1.4
    assert np.linalg.norm(est.coef_ - beta) < 0.1


@pytest.mark.parametrize(
    "X, y, message",
    [
        (np.ones((1, 10)), np.ones(1), r"1 sample\(s\) with positive weight are too few .* needs at least 22; .*scale="),
        (np.random.default_rng(0).normal(size=(30, 2)), np.full(30, 3.0), "residual scale .* is zero .*constant"),
        (np.random.default_rng(0).normal(size=(30, 2)), np.r_[np.zeros(24), [5.0, -3.0, 8.0, 2.0, 7.0, 9.0]],
         "at least half of the rows are fitted exactly"),
    ],
    ids=["one row", "constant target", "half fitted exactly"],
)
def test_scale_from_too_few_rows_or_degenerate_is_refused(X, y, message):
    est = RenewableHuberRegressor(backend="numpy")
    with pytest.raises(ValueError, match=message):
        est.fit(X, y)
    assert not hasattr(est, "n_features_in_")
    RenewableHuberRegressor(backend="numpy", scale=1.0).fit(X, y)  # a given scale needs neither


def test_l1_holds_the_first_rows_for_the_standardization():
    """With a given scale, L1 still waits for rows that fix each column's units; fit takes what it has."""
    rng = np.random.default_rng(6)
    est = RenewableHuberRegressor(backend="numpy", scale=1.0, penalty="l1")
    est.partial_fit(*linear_rows(rng, 1, np.ones(3)))
    with pytest.raises(NotFittedError, match="holds 1 rows until 10 .*pass more rows$"):
        est.predict(np.ones((1, 3)))
    est.partial_fit(*linear_rows(rng, 9, np.ones(3)))
    assert est.n_samples_seen_ == 10 and est.diagnostics_[0]["rows"] == 10
    assert RenewableHuberRegressor(backend="numpy", scale=1.0, penalty="l1").fit(
        *linear_rows(rng, 3, np.ones(3))).n_samples_seen_ == 3
    assert RenewableHuberRegressor(backend="numpy", scale=1.0).partial_fit(
        *linear_rows(rng, 1, np.ones(3))).n_samples_seen_ == 1


def test_held_rows_follow_a_scale_given_later():
    rng = np.random.default_rng(4)
    est = RenewableHuberRegressor(backend="numpy").partial_fit(*linear_rows(rng, 5, np.ones(10)))
    est.set_params(scale=2.0).partial_fit(*linear_rows(rng, 3, np.ones(10)))
    assert est.scale_ == 2.0 and est.n_samples_seen_ == 8 and est.diagnostics_[0]["rows"] == 8
    with pytest.raises(ValueError, match="scale changed from 2.0 to 'auto' after the first batch"):
        est.set_params(scale="auto").partial_fit(*linear_rows(rng, 3, np.ones(10)))


def test_exactly_linear_rows_warn_and_take_the_spread_of_the_target():
    X = np.random.default_rng(0).normal(size=(30, 2))
    y = 1000.0 * (X @ [1.0, 2.0] + 3.0)
    with pytest.warns(ExactFitWarning, match="fitted exactly"):
        est = RenewableHuberRegressor(backend="numpy").fit(X, y)
    assert est.scale_ > 100.0
    np.testing.assert_allclose(est.coef_, [1000.0, 2000.0], rtol=1e-6)


@pytest.mark.parametrize("errors", ["normal", "t3", "t2", "30 % one-sided gross"])
def test_scale_is_that_of_a_robust_linear_model_on_the_same_rows(errors):
    """statsmodels' RLM (Huber 1.345, MAD re-estimated at each step) on the same rows gives the same scale;
    the start from least absolute deviations finds RLM's fixed point even with gross errors."""
    import statsmodels.api as sm

    rng = np.random.default_rng(7)
    X = rng.normal(size=(600, 4))
    noise = {"normal": rng.normal(size=600), "t3": rng.standard_t(3, size=600), "t2": rng.standard_t(2, size=600),
             "30 % one-sided gross": rng.normal(size=600) + 30.0 * (rng.random(600) < 0.3)}[errors]
    y = X @ [1.0, -2.0, 0.5, 0.0] + 3.0 + 2.0 * noise
    reference = sm.RLM(y, sm.add_constant(X), M=sm.robust.norms.HuberT(1.345)).fit(scale_est="mad", tol=1e-12,
                                                                                     maxiter=1000)
    assert estimate_residual_scale(X, y) == pytest.approx(reference.scale, rel=1e-6)


@pytest.mark.filterwarnings("ignore::velomar.DriftWarning")
def test_fit_takes_the_scale_from_a_uniform_sample_of_all_rows():
    """Rows whose first part is quieter: fit's scale is that of a sample of all rows, not of the first ones;
    a sample of the rows beyond the cap is the same on every call."""
    rng = np.random.default_rng(1)
    X, y = linear_rows(rng, 60_000, np.ones(3), noise=2.0)
    y[:10_000] = X[:10_000] @ np.ones(3) + 0.2 * rng.normal(size=10_000)
    est = RenewableHuberRegressor(backend="numpy").fit(X, y)
    assert est.stream_.scale_rows == "a uniform sample of 50,000 of the 60,000 rows"
    assert not est.scale_warming_up_ and est.scale_ == RenewableHuberRegressor(backend="numpy").fit(X, y).scale_
    assert 1.4 < est.scale_ < 1.9  # 5/6 of the rows have scale 2, 1/6 scale 0.2
    stream = RenewableHuberRegressor(backend="numpy")
    for start in range(0, 2_000, 500):
        stream.partial_fit(X[start:start + 500], y[start:start + 500])
    assert stream.scale_ < 0.3 and stream.stream_.scale_rows == "the first 500 rows"


# -- all or nothing, zero weights ---------------------------------------------------


def test_zero_weight_batches_are_skipped_and_reported(stream):
    """A sorted 0/1 mask: batches of weight zero carry nothing, are skipped and listed."""
    X, y, _ = stream
    w = (np.arange(len(y)) >= 700).astype(float)
    est = RenewableHuberRegressor(backend="numpy", batch_size=300).fit(X, y, sample_weight=w)
    assert [r["skipped"] for r in est.diagnostics_] == [True, True, False, False]
    assert [r["rows"] for r in est.diagnostics_] == [300] * 4
    assert est.n_batches_ == 2 and est.weight_sum_ == 500.0 and est.n_samples_seen_ == 600
    direct = RenewableHuberRegressor(backend="numpy", batch_size=300).fit(X[600:], y[600:], sample_weight=w[600:])
    np.testing.assert_allclose(est.coef_, direct.coef_, rtol=1e-12)
    est.partial_fit(X[:10], y[:10], sample_weight=np.zeros(10))
    assert est.diagnostics_[-1]["skipped"] and est.n_batches_ == 2
    with pytest.raises(ValueError, match="weights are zero"):
        RenewableHuberRegressor(backend="numpy").fit(X, y, sample_weight=np.zeros(len(y)))


@pytest.mark.parametrize("backend", BACKENDS)
def test_failed_fit_leaves_the_estimator_as_it_was(stream, backend):
    X, y, _ = stream
    bad = X.copy()
    bad[1000, 0] = 1e300  # beyond float32: the fourth batch is refused after three were absorbed
    est = RenewableHuberRegressor(backend=backend, dtype="float32", batch_size=300)
    with pytest.raises(ValueError, match="X has values too large for float32"):
        est.fit(bad, y)
    assert not est.__sklearn_is_fitted__() and vars(est).keys() == RenewableHuberRegressor().__dict__.keys()
    est.fit(X[:600], y[:600])
    before = pickle.dumps(est)
    state = est.engine_state()
    for call in (lambda: est.fit(bad, y), lambda: est.partial_fit(bad[900:], y[900:])):
        with pytest.raises(ValueError, match="too large for float32"):
            call()
        assert pickle.dumps(est) == before
        for key, value in est.engine_state().items():
            np.testing.assert_array_equal(value, state[key])


# -- units and the L1 path ------------------------------------------------------------


def test_l1_fit_does_not_depend_on_units():
    """A column x1e4 and a target x1e-3 give the same fit in the new units, with the same iterations;
    the stream lands within one standard error of the full-data L1 fit."""
    rng = np.random.default_rng(5)
    n = 20_000
    X = rng.normal(size=(n, 5))
    y = X @ [1.0, -0.5, 0.8, 0.3, 0.6] + 2.0 + rng.standard_t(3, size=n)
    units = np.array([1.0, 1.0, 1e4, 1.0, 1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SmallBatchWarning)
        plain = RenewableHuberRegressor(backend="numpy", penalty="l1", batch_size=2000).fit(X, y)
        scaled = RenewableHuberRegressor(backend="numpy", penalty="l1", batch_size=2000).fit(X * units, 1e-3 * y)
        full = RenewableHuberRegressor(backend="numpy", penalty="l1", batch_size=n).fit(X * units, y)
    np.testing.assert_allclose(scaled.coef_ * units, 1e-3 * plain.coef_, rtol=1e-6)
    assert scaled.intercept_ == pytest.approx(1e-3 * plain.intercept_, rel=1e-6)
    assert [r["iterations"] for r in scaled.diagnostics_] == [r["iterations"] for r in plain.diagnostics_]
    assert all(r["converged"] for r in scaled.diagnostics_) and np.all(plain.coef_ != 0)
    design = np.c_[X * units, np.ones(n)]
    standard_error = full.scale_ * np.sqrt(np.diag(np.linalg.inv(design.T @ design)))
    stream_fit = np.append(scaled.coef_, scaled.intercept_) * np.append(np.ones(5), 1.0) / 1e-3
    assert np.all(np.abs(stream_fit - np.append(full.coef_, full.intercept_)) < standard_error)


def test_unpenalized_fit_matches_the_full_data_huber_fit():
    """Standardization moves no unpenalized minimizer: one batch equals statsmodels' Huber fit at that scale."""
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(2)
    X = rng.normal(size=(3000, 3)) * [1.0, 1e3, 1e-2]
    y = X @ [1.0, 2e-3, 50.0] + 4.0 + rng.standard_t(3, size=3000)
    est = RenewableHuberRegressor(backend="numpy", batch_size=3000, tol=1e-10).fit(X, y)
    reference = sm.RLM(y, np.c_[X, np.ones(3000)], M=sm.robust.norms.HuberT(t=1.345)).fit(
        scale_est=_FixedScale(est.scale_), conv="coefs", tol=1e-12)
    np.testing.assert_allclose(np.append(est.coef_, est.intercept_), reference.params, rtol=1e-6)


class _FixedScale:
    """A statsmodels scale estimator that returns a given value."""

    def __init__(self, value):
        self.value = value

    def __call__(self, *args):
        return self.value


@pytest.mark.parametrize("batch_size, warns", [(100, True), (2400, False)])
def test_small_l1_batches_warn(stream, batch_size, warns):
    X, y, _ = stream
    X, y = np.tile(X, (4, 1)), np.tile(y, 4)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        RenewableHuberRegressor(backend="numpy", penalty="l1", batch_size=batch_size).fit(X, y)
    small = [w for w in caught if issubclass(w.category, SmallBatchWarning)]
    assert len(small) == (1 if warns else 0)
    if warns:
        assert "use batches of at least" in str(small[0].message)


# -- pickling and the target name ---------------------------------------------------


@needs_native
@pytest.mark.parametrize("dump, load", [(pickle.dumps, pickle.loads), ("joblib", "joblib")])
def test_unpickling_without_a_device_falls_back_to_numpy(stream, monkeypatch, tmp_path, dump, load):
    X, y, _ = stream
    est = fitted(X, y, backend="cuda")
    est.target_name_ = "y"
    if dump == "joblib":
        joblib.dump(est, tmp_path / "model.joblib")
        dump, load = (lambda e: tmp_path / "model.joblib"), joblib.load
    data = dump(est)
    monkeypatch.setattr(backends, "cuda_available", lambda: False)
    with pytest.warns(BackendFallbackWarning, match="fitted on backend 'cuda', which is not available here"):
        copy = load(data)
    assert copy.backend_ == "numpy" and copy.target_name_ == "y"
    np.testing.assert_allclose(copy.predict(X[:20]), est.predict(X[:20]), rtol=1e-12)
    copy.partial_fit(X[:300], y[:300])


# -- inference -------------------------------------------------------------------


def inference_data(errors, n=20_000, seed=5):
    """Columns in different units and offsets; t(3) or heteroscedastic Gaussian errors."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)) * [1.0, 20.0, 0.05] + [3.0, -10.0, 0.0]
    if errors == "t3":
        e = rng.standard_t(3, size=n)
    else:
        e = (0.5 + np.abs(X[:, 0] - 3.0)) * rng.normal(size=n)
    return X, X @ [1.0, -0.05, 4.0] + 2.0 + e


@pytest.mark.parametrize("errors, covariance", [("t3", "model"), ("t3", "sandwich"),
                                                ("heteroscedastic", "sandwich")])
def test_standard_errors_match_statsmodels_and_all_rows_at_once(errors, covariance):
    """40 batches of 500 against statsmodels' RLM with Huber's norm at the same threshold and scale
    (its default H1 for the model-based type, an HC1 sandwich built from its estimate for the
    other), and against the same covariance formed from all rows in one batch."""
    sm = pytest.importorskip("statsmodels.api")
    X, y = inference_data(errors)
    est = fitted(X, y, batch_size=500, covariance=covariance)
    assert est.n_batches_ == 40
    X1 = np.c_[X, np.ones(len(y))]
    norm = sm.robust.norms.HuberT(t=est.tau)
    rlm = sm.RLM(y, X1, M=norm).fit(start_scale=est.scale_, update_scale=False, cov="H1", tol=1e-10)
    if covariance == "model":
        reference = rlm.bse
    else:
        u = (y - X1 @ rlm.params) / est.scale_
        psi, slope = est.scale_ * norm.psi(u), norm.psi_deriv(u)
        bread = X1.T @ (X1 * slope[:, None])
        half = np.linalg.solve(bread, X1.T @ (X1 * (psi * psi)[:, None]))
        reference = np.sqrt(np.diag(np.linalg.solve(bread, half.T)) * len(y) / (len(y) - 4))
    np.testing.assert_allclose(est.bse_, reference, rtol=0.05)
    at_once = fitted(X, y, batch_size=len(y), scale=est.scale_, covariance=covariance)
    np.testing.assert_allclose(est.bse_, at_once.bse_, rtol=0.02)
    # The derived quantities follow the usual conventions.
    params = np.append(est.coef_, est.intercept_)
    np.testing.assert_allclose(est.conf_int(0.1), params[:, None] + np.outer(est.bse_, [-1.6448536, 1.6448536]),
                               rtol=1e-6)
    np.testing.assert_allclose(est.bse_, np.sqrt(np.diag(est.cov_params_)))
    assert np.all((est.pvalues_ >= 0) & (est.pvalues_ <= 1))


def test_summary_names_every_term(stream):
    X, y, _ = stream
    est = fitted(pd.DataFrame(X, columns=["age", "dose", "weight"]), y)
    summary = est.summary(alpha=0.1)
    text = str(summary)
    for word in ("age", "dose", "weight", "(intercept)", "coef", "std err", "P>|z|", "[0.05", "0.95]",
                 "model-based"):
        assert word in text
    assert [row["term"] for row in summary.rows] == ["age", "dose", "weight", "(intercept)"]
    np.testing.assert_allclose([row["std_err"] for row in summary.rows], est.bse_)
    np.testing.assert_allclose([[row["ci_lower"], row["ci_upper"]] for row in summary.rows], est.conf_int(0.1))


def _read_all_inference(est):
    for read in (lambda: est.cov_params_, lambda: est.bse_, lambda: est.pvalues_, est.conf_int, est.summary):
        read()


@pytest.mark.parametrize("case, error, message", [
    ("unfitted", NotFittedError, "not fitted yet; call fit or partial_fit first"),
    ("held rows", NotFittedError, "holds 3 rows"),
    ("l1", velomar.inference.InferenceError, "penalty='l1'.*post-selection inference"),
    ("l1 earlier", velomar.inference.InferenceError, "earlier batches .* penalty='l1'"),
    ("no covariance", velomar.inference.InferenceError, "covariance=None.*set covariance='model' or 'sandwich'"),
    ("too few rows", velomar.inference.InferenceError, "more rows than parameters"),
])
def test_inference_refusals(stream, case, error, message):
    X, y, _ = stream
    est = RenewableHuberRegressor(backend="numpy")
    if case == "held rows":
        est.partial_fit(X[:3], y[:3])
    elif case == "l1":
        est.set_params(penalty="l1").fit(X, y)
    elif case == "l1 earlier":
        est.set_params(penalty="l1").partial_fit(X[:600], y[:600]).set_params(penalty="none").partial_fit(X, y)
    elif case == "no covariance":
        est.set_params(covariance=None).fit(X, y)
    elif case == "too few rows":
        est.set_params(scale=1.0).partial_fit(X[:4], y[:4])
    for read in (lambda: est.cov_params_, lambda: est.bse_, lambda: est.pvalues_, est.conf_int, est.summary):
        with pytest.raises(error, match=message):
            read()
    assert not hasattr(est, "bse_")


def test_unpickling_a_model_pickled_before_the_score_sums(stream):
    X, y, _ = stream
    current = fitted(X[:600], y[:600])
    stream_state = current.stream_.export()
    # The attributes an estimator pickled before the stream object and the score sums existed carried.
    state = {name: value for name, value in current.get_params().items() if name != "covariance"}
    state.update(n_features_in_=3, _engine_state=stream_state["state"], _transform=stream_state["transform"],
                 _fitted_structure={name: getattr(current, name) for name in
                                    ("fit_intercept", "dtype", "scale", "backend", "device_id", "cuda_graphs",
                                     "fast_math")},
                 _held=[], n_samples_held_=0, diagnostics_=current.diagnostics_, scale_=current.scale_,
                 backend_="numpy", coef_=current.coef_, intercept_=current.intercept_)
    old = RenewableHuberRegressor.__new__(RenewableHuberRegressor)
    old.__setstate__(state)
    np.testing.assert_array_equal(old.predict(X[600:]), current.predict(X[600:]))
    old.partial_fit(X[600:], y[600:])
    with pytest.raises(velomar.inference.InferenceError, match="pickled by a velomar that kept no score sums.* "
                                                               "600 rows in its information matrix"):
        old.summary()
    assert old.fit(X, y).bse_.shape == (4,)


def test_covariance_is_fixed_with_the_stream(stream):
    X, y, _ = stream
    est = fitted(X[:600], y[:600], covariance="sandwich")
    with pytest.raises(ValueError, match="covariance changed from 'sandwich' to 'model' after the first batch"):
        est.set_params(covariance="model").partial_fit(X[600:], y[600:])
    est.set_params(covariance="model").fit(X, y)  # a new stream may change it
    assert not est.stream_.scores.has_meat


def test_a_batch_whose_score_sums_fail_keeps_the_fit_but_not_the_covariance(stream, monkeypatch):
    X, y, _ = stream
    est = fitted(X[:600], y[:600])
    monkeypatch.setattr(velomar.inference.ScoreAccumulator, "add_sums",
                        lambda *args, **kwargs: (_ for _ in ()).throw(ValueError("sums overflow")))
    est.partial_fit(X[600:900], y[600:900])
    monkeypatch.undo()
    est.partial_fit(X[900:], y[900:])
    assert est.n_samples_seen_ == 1200
    with pytest.raises(velomar.inference.InferenceError, match=r"score sums of batch 3 could not be formed "
                                                               r"\(sums overflow\).* 900 rows.* 300 rows absorbed"):
        est.bse_
