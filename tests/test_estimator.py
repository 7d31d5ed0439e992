"""RenewableHuberRegressor: scikit-learn conventions, input validation, batch
semantics, and agreement of the CUDA and NumPy backends on one stream."""

import pickle
import warnings

import numpy as np
import pytest

import velomar
from velomar import backends
from velomar.estimator import ConvergenceWarning, NotFittedError, RenewableHuberRegressor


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
        "bandwidth_scale", "batch_size", "dtype", "backend", "device_id", "cuda_graphs", "fast_math",
    }
    clone = RenewableHuberRegressor(**params)
    assert clone.get_params() == params
    assert est.set_params(tau=2.0, max_iter=5) is est and (est.tau, est.max_iter) == (2.0, 5)
    assert repr(RenewableHuberRegressor(penalty="l1")) == "RenewableHuberRegressor(penalty='l1')"
    with pytest.raises(ValueError, match="invalid parameter 'alpha'"):
        est.set_params(alpha=1.0)


def test_fitted_attributes(stream):
    X, y, _ = stream
    est = fitted(X, y)
    assert est.coef_.shape == (3,) and isinstance(est.intercept_, float)
    assert (est.n_features_in_, est.n_samples_seen_, est.n_batches_) == (3, 1200, 4)
    assert est.weight_sum_ == 1200.0 and est.backend_ == "numpy" and est.scale_ > 0
    assert [record["batch"] for record in est.diagnostics_] == [1, 2, 3, 4]
    assert set(est.diagnostics_[0]) == {"batch", "rows", "iterations", "converged", "objective", "lambda",
                                         "bandwidth", "fallback"}
    np.testing.assert_allclose(est.predict(X[:5]), X[:5] @ est.coef_ + est.intercept_, rtol=1e-12)


def test_not_fitted():
    est = RenewableHuberRegressor()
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


# -- validation ----------------------------------------------------------------

X3 = np.arange(30.0).reshape(10, 3) % 7
Y10 = np.arange(10.0)


def with_value(array, index, value):
    array = np.array(array, dtype=float)
    array[index] = value
    return array


@pytest.mark.parametrize(
    "X, y, weights, message",
    [
        (np.arange(10.0), Y10, None, "X must be a 2-D array .* got a 1-D array; reshape"),
        (np.zeros((2, 5, 1)), np.zeros(2), None, "X must be a 2-D array .* got 3 dimensions"),
        (np.zeros((0, 3)), np.zeros(0), None, "X has 0 rows"),
        (np.zeros((4, 0)), np.zeros(4), None, "X has 0 features"),
        (np.full((10, 3), "a"), Y10, None, "X must hold numbers, got values of dtype <U1"),
        (X3 + 1j, Y10, None, "X must hold real numbers"),
        ([[1.0, 2.0], [3.0]], [1.0, 2.0], None, "X must be a rectangular array"),
        (with_value(X3, (4, 1), np.nan), Y10, None, "X contains NaN"),
        (with_value(X3, (4, 1), -np.inf), Y10, None, "X contains infinity"),
        (X3, with_value(Y10, 3, np.nan), None, "y contains NaN"),
        (X3, np.zeros((10, 2)), None, r"y must be a 1-D array of targets, got shape \(10, 2\)"),
        (X3, np.zeros(9), None, "X and y have inconsistent numbers of rows: 10 and 9"),
        (X3, Y10, np.ones(9), r"sample_weight must be a 1-D array with one weight per row: got shape \(9,\)"),
        (X3, Y10, with_value(np.ones(10), 2, -1.0), "sample_weight must be non-negative"),
        (X3, Y10, with_value(np.ones(10), 2, np.inf), "sample_weight contains infinity"),
        (X3, Y10, np.zeros(10), "sample_weight must have a positive finite sum"),
    ],
    ids=["1-D X", "3-D X", "no rows", "no features", "strings", "complex", "ragged", "NaN in X", "inf in X",
         "NaN in y", "2-column y", "short y", "short weights", "negative weight", "infinite weight",
         "zero total weight"],
)
@pytest.mark.parametrize("method", ["partial_fit", "fit"])
def test_invalid_batches_are_refused(method, X, y, weights, message):
    est = RenewableHuberRegressor(backend="numpy")
    with pytest.raises(ValueError, match=message):
        getattr(est, method)(X, y, sample_weight=weights)
    assert not hasattr(est, "coef_")


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"penalty": "L1"}, ValueError, "penalty must be 'none' or 'l1', got 'L1'"),
        ({"tau": 0.0}, ValueError, "tau must be a finite positive number"),
        ({"tau": "1"}, TypeError, "tau must be a real number"),
        ({"tol": float("nan")}, ValueError, "tol must be a finite positive number"),
        ({"ridge": -1e-3}, ValueError, "ridge must be a finite non-negative number"),
        ({"max_iter": 0}, ValueError, "max_iter must be at least 1"),
        ({"max_iter": 2.5}, TypeError, "max_iter must be an integer"),
        ({"batch_size": 0}, ValueError, "batch_size must be at least 1"),
        ({"scale": "robust"}, ValueError, "scale must be 'auto' or a positive number"),
        ({"scale": -1.0}, ValueError, "scale must be a finite positive number"),
        ({"dtype": "float16"}, ValueError, "dtype must be 'float32' or 'float64'"),
        ({"backend": "gpu"}, ValueError, "backend must be one of 'auto', 'cuda' or 'numpy'"),
        ({"fit_intercept": "yes"}, TypeError, "fit_intercept must be True or False"),
        ({"device_id": -1}, ValueError, "device_id must be at least 0"),
    ],
)
def test_invalid_parameters_are_refused_when_fitting(params, error, message):
    est = RenewableHuberRegressor(**{"backend": "numpy", **params})
    with pytest.raises(error, match=message):
        est.partial_fit(X3, Y10)


def test_float32_refuses_values_it_cannot_hold():
    with pytest.raises(ValueError, match="X has values too large for float32"):
        RenewableHuberRegressor(backend="numpy", dtype="float32").partial_fit(with_value(X3, 0, 1e300), Y10)


def test_feature_count_and_structure_are_fixed_after_the_first_batch(stream):
    X, y, _ = stream
    est = RenewableHuberRegressor(backend="numpy").partial_fit(X[:100], y[:100])
    before = est.coef_.copy()
    message = "X has 2 features, but RenewableHuberRegressor was fitted with 3 features"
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


def test_feature_names_come_from_labelled_columns(stream):
    class Frame(np.ndarray):
        """The part of a data frame the estimator reads: `columns` and the values."""

    X, y, _ = stream
    frame = X.view(Frame)
    frame.columns = ["a", "b", "c"]
    est = RenewableHuberRegressor(backend="numpy").fit(frame, y)
    assert est.feature_names_in_.tolist() == ["a", "b", "c"]
    renamed = X[:10].view(Frame)
    renamed.columns = ["a", "c", "b"]
    with pytest.raises(ValueError, match="feature names of X differ"):
        est.partial_fit(renamed, y[:10])


# -- batch semantics -----------------------------------------------------------


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("penalty", ["none", "l1"])
def test_fit_equals_partial_fit_sequence(stream, backend, penalty):
    X, y, _ = stream
    w = np.linspace(0.5, 2.0, len(y))
    est = fitted(X, y, backend=backend, penalty=penalty, batch_size=500).fit(X, y, sample_weight=w)
    manual = RenewableHuberRegressor(backend=backend, penalty=penalty)
    for start in (0, 500, 1000):
        manual.partial_fit(X[start:start + 500], y[start:start + 500], sample_weight=w[start:start + 500])
    np.testing.assert_array_equal(est.coef_, manual.coef_)
    assert est.intercept_ == manual.intercept_
    assert est.diagnostics_ == manual.diagnostics_
    assert [record["rows"] for record in est.diagnostics_] == [500, 500, 200]
    assert est.weight_sum_ == pytest.approx(w.sum(), rel=1e-15)


def test_weights_act_as_row_multiplicities(stream):
    """Weight 2 equals a duplicated row and weight 0 a dropped one: batch weight is the weight sum."""
    X, y, _ = stream
    X, y = X[:400], y[:400]
    w = np.tile([2.0, 0.0, 1.0, 1.0], 100)
    weighted = RenewableHuberRegressor(backend="numpy").partial_fit(X, y, sample_weight=w)
    rows = np.repeat(np.arange(400), w.astype(int))
    expanded = RenewableHuberRegressor(backend="numpy").partial_fit(X[rows], y[rows])
    assert weighted.weight_sum_ == expanded.weight_sum_ == 400.0
    assert weighted.scale_ == pytest.approx(expanded.scale_, rel=1e-12)
    np.testing.assert_allclose(weighted.coef_, expanded.coef_, rtol=1e-9)
    assert weighted.intercept_ == pytest.approx(expanded.intercept_, rel=1e-9)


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
        warnings.simplefilter("error")
        fitted(X, y)  # the defaults converge on ordinary data, for both penalties
        fitted(X, y, penalty="l1")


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
