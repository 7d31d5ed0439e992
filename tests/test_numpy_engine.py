"""The NumPy reference update checked against estimates computed another way:
least squares, Huber M-estimates by iteratively reweighted least squares, the
optimality conditions of the L1 problem, and its own checkpoints."""

import numpy as np
import pytest

from velomar.numpy_engine import NumpyEngine

HUBER_TAU = 1.345
LEAST_SQUARES_TAU = 1e6  # no residual comes near it: the Huber loss is r^2 / 2


def config(**overrides):
    values = dict(tau=HUBER_TAU, bandwidth_scale=1.0, max_iter=200, tol=1e-10, ridge=1e-8,
                  penalty="none", lambda_scale=0.0)
    values.update(overrides)
    return values


def update(engine, X, y, sample_weight=None, batch_weight=None, **overrides):
    p = engine.n_parameters
    n_features_in = p - 1  # every model here has an intercept
    if batch_weight is None:
        batch_weight = float(len(y) if sample_weight is None else np.sum(sample_weight))
    return engine.update(X, y, sample_weight, batch_weight, n_features_in, True, **config(**overrides))


def expanded(X):
    return np.hstack([X, np.ones((X.shape[0], 1), dtype=X.dtype)])


def make_batches(seed, n_batches, rows, n_features, *, outliers=False, dtype=np.float64):
    """Heavy-tailed linear data; with outliers, 5 % of the targets shifted by 50."""
    rng = np.random.default_rng(seed)
    beta = rng.normal(size=n_features + 1)
    batches = []
    for _ in range(n_batches):
        X = rng.normal(size=(rows, n_features))
        y = expanded(X) @ beta + rng.standard_t(3, size=rows)
        if outliers:
            y[rng.random(rows) < 0.05] += 50.0
        w = rng.uniform(0.5, 2.0, size=rows)
        batches.append((X.astype(dtype), y.astype(dtype), w.astype(dtype)))
    return beta, batches


def huber_irls(D, y, tau, w=None):
    """Huber M-estimate with a fixed threshold by iteratively reweighted least squares."""
    w = np.ones(len(y)) if w is None else np.asarray(w, dtype=np.float64)
    beta = np.linalg.lstsq(D * np.sqrt(w)[:, None], y * np.sqrt(w), rcond=None)[0]
    for _ in range(1000):
        r = y - D @ beta
        u = w * np.minimum(1.0, tau / np.maximum(np.abs(r), 1e-300))
        new = np.linalg.solve(D.T @ (D * u[:, None]), D.T @ (u * y))
        if np.max(np.abs(new - beta)) < 1e-15:
            return new
        beta = new
    return beta


def huber_mean_loss(r, tau, w, W):
    a = np.abs(r)
    loss = np.where(a <= tau, 0.5 * r * r, tau * a - 0.5 * tau * tau)
    return float(np.sum(w * loss) / W)


@pytest.mark.parametrize(
    "tau, weighted, outliers",
    [(LEAST_SQUARES_TAU, False, False), (LEAST_SQUARES_TAU, True, False), (HUBER_TAU, False, True), (HUBER_TAU, True, True)],
)
def test_single_batch_reaches_the_m_estimate(tau, weighted, outliers):
    _, [(X, y, w)] = make_batches(1, 1, 2000, 4, outliers=outliers)
    w = w if weighted else None
    result = update(NumpyEngine("float64", 5), X, y, w, tau=tau)

    D = expanded(X)
    if tau == LEAST_SQUARES_TAU:
        sw = np.ones(len(y)) if w is None else np.sqrt(w)
        oracle = np.linalg.lstsq(D * sw[:, None], y * sw, rcond=None)[0]
    else:
        oracle = huber_irls(D, y, tau, w)
    assert result["converged"]
    np.testing.assert_allclose(result["coefficients"], oracle, rtol=1e-9, atol=1e-10)
    W = len(y) if w is None else np.sum(w)
    expected_objective = huber_mean_loss(y - D @ oracle, tau, np.ones(len(y)) if w is None else w, W)
    assert result["objective"] == pytest.approx(expected_objective, rel=1e-12)


@pytest.mark.parametrize("ridge", [0.0, 1e-9], ids=["lu", "cholesky"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_least_squares_stream_equals_the_full_data_fit(ridge, weighted):
    # With a quadratic loss the renewable objective carries the earlier batches
    # exactly, so the stream lands on the weighted least-squares fit of all rows
    # and the information on X'WX. Odd batches come with the intercept column
    # already appended.
    _, batches = make_batches(2, 8, 300, 3)
    engine = NumpyEngine("float64", 4)
    for i, (X, y, w) in enumerate(batches):
        result = update(engine, expanded(X) if i % 2 else X, y, w if weighted else None, tau=LEAST_SQUARES_TAU, ridge=ridge)
        assert result["converged"]
        assert not result["used_regularized_fallback"]

    D = np.vstack([expanded(X) for X, _, _ in batches])
    y = np.concatenate([y for _, y, _ in batches])
    w = np.concatenate([w for _, _, w in batches]) if weighted else np.ones(len(y))
    sw = np.sqrt(w)
    oracle = np.linalg.lstsq(D * sw[:, None], y * sw, rcond=None)[0]
    np.testing.assert_allclose(result["coefficients"], oracle, rtol=1e-9)
    np.testing.assert_allclose(result["information"], D.T @ (D * w[:, None]), rtol=1e-12)
    assert (result["n_samples_seen"], result["batch_count"]) == (2400, 8)
    assert result["weight_sum"] == pytest.approx(np.sum(w))


def test_huber_stream_approaches_the_full_data_m_estimate():
    _, batches = make_batches(3, 20, 500, 5, outliers=True)
    engine = NumpyEngine("float64", 6)
    for X, y, _ in batches:
        result = update(engine, X, y, tol=1e-10)
    D = np.vstack([expanded(X) for X, _, _ in batches])
    full = huber_irls(D, np.concatenate([y for _, y, _ in batches]), HUBER_TAU)
    first_X, first_y, _ = batches[0]
    single_batch_gap = np.linalg.norm(huber_irls(expanded(first_X), first_y, HUBER_TAU) - full)
    assert np.linalg.norm(result["coefficients"] - full) < 0.01 * single_batch_gap


def test_singular_hessian_falls_back_to_the_minimum_norm_direction():
    _, [(X, y, _)] = make_batches(4, 1, 400, 3)
    X[:, 1] = 0.0
    result = update(NumpyEngine("float64", 4), X, y, tau=LEAST_SQUARES_TAU, ridge=0.0)
    assert result["used_regularized_fallback"]
    assert abs(result["coefficients"][1]) < 1e-12
    kept = expanded(X)[:, [0, 2, 3]]
    oracle = np.linalg.lstsq(kept, y, rcond=None)[0]
    np.testing.assert_allclose(result["coefficients"][[0, 2, 3]], oracle, rtol=1e-9)


def l1_fit(X, y, lambda_scale):
    return update(NumpyEngine("float64", X.shape[1] + 1), X, y, penalty="l1", lambda_scale=lambda_scale,
                  tol=1e-7, max_iter=500)


def test_l1_solution_satisfies_the_optimality_conditions():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(1500, 6))
    y = 3.0 * X[:, 0] - 2.0 * X[:, 1] + 0.05 * X[:, 2] + 7.0 + rng.standard_t(3, size=1500)
    result = l1_fit(X, y, lambda_scale=2.0)
    beta, lam = result["coefficients"], result["lambda_value"]
    assert lam > 0

    r = y - expanded(X) @ beta
    gradient = -expanded(X).T @ np.clip(r, -HUBER_TAU, HUBER_TAU) / len(y)
    penalized, intercept = slice(0, 6), 6
    active = beta[penalized] != 0
    assert active[:2].all() and not active.all()
    np.testing.assert_allclose(gradient[penalized][active], -lam * np.sign(beta[penalized][active]), atol=1e-6)
    assert np.all(np.abs(gradient[penalized][~active]) <= lam + 1e-6)
    assert abs(gradient[intercept]) < 1e-6  # the intercept is never penalized
    expected = huber_mean_loss(r, HUBER_TAU, 1.0, len(y)) + lam * np.sum(np.abs(beta[penalized]))
    assert result["objective"] == pytest.approx(expected, rel=1e-9)


def test_l1_shrinks_towards_the_intercept_only_model():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(800, 4))
    y = X @ np.array([2.0, -1.0, 0.5, 0.0]) + 5.0 + rng.standard_t(3, size=800)
    fits = [l1_fit(X, y, s)["coefficients"] for s in (0.0, 0.5, 2.0, 1e4)]
    l1_norms = [np.sum(np.abs(beta[:4])) for beta in fits]
    assert all(a > b for a, b in zip(l1_norms, l1_norms[1:]))
    # No penalty weight at all: the plain Huber fit.
    np.testing.assert_allclose(fits[0], huber_irls(expanded(X), y, HUBER_TAU), atol=1e-6)
    # An overwhelming weight zeroes every feature, and the intercept becomes
    # the Huber location of y.
    assert np.all(fits[-1][:4] == 0.0)
    np.testing.assert_allclose(fits[-1][4], huber_irls(np.ones((800, 1)), y, HUBER_TAU)[0], rtol=1e-5)


@pytest.mark.parametrize("penalty", ["none", "l1"])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_resume_from_a_checkpoint_continues_identically(penalty, dtype):
    _, batches = make_batches(7, 4, 200, 3, outliers=True, dtype=np.dtype(dtype))
    settings = dict(penalty=penalty, lambda_scale=0.5, tol=1e-7)
    uninterrupted = NumpyEngine(dtype, 4)
    for X, y, w in batches:
        expected = update(uninterrupted, X, y, w, **settings)

    first = NumpyEngine(dtype, 4)
    for X, y, w in batches[:2]:
        checkpoint = update(first, X, y, w, **settings)
    resumed = NumpyEngine(dtype, 4)
    resumed.restore(**{key: checkpoint[key] for key in list(resumed.state())})
    assert all(np.array_equal(a, b) for a, b in zip(resumed.state().values(), first.state().values()))
    for X, y, w in batches[2:]:
        result = update(resumed, X, y, w, **settings)
    for key, value in expected.items():
        assert np.array_equal(result[key], value), key


@pytest.mark.parametrize("penalty", ["none", "l1"])
def test_float32_agrees_with_float64(penalty):
    _, batches64 = make_batches(8, 5, 400, 4, outliers=True)
    results = {}
    for dtype in ("float32", "float64"):
        engine = NumpyEngine(dtype, 5)
        for X, y, w in batches64:
            results[dtype] = update(engine, X.astype(dtype), y.astype(dtype), w.astype(dtype),
                                    batch_weight=float(np.sum(w)), penalty=penalty, lambda_scale=0.5, tol=1e-6)
    single, double = results["float32"], results["float64"]
    assert single["coefficients"].dtype == np.float32 and single["information"].dtype == np.float32
    np.testing.assert_allclose(single["coefficients"], double["coefficients"], rtol=1e-3, atol=1e-4)
    # Residuals on the ramps of the smoothed curvature make the information
    # the most sensitive output.
    scale = np.max(np.abs(double["information"]))
    np.testing.assert_allclose(single["information"], double["information"], rtol=0, atol=1e-4 * scale)
    assert single["objective"] == pytest.approx(double["objective"], rel=1e-4)
    assert single["bandwidth"] == double["bandwidth"] and single["lambda_value"] == double["lambda_value"]


def test_predict_appends_the_intercept_for_raw_features():
    _, [(X, y, _)] = make_batches(9, 1, 100, 3)
    engine = NumpyEngine("float64", 4)
    assert np.array_equal(engine.predict(X, 3, True), np.zeros(100))
    beta = update(engine, X, y)["coefficients"]
    np.testing.assert_allclose(engine.predict(X, 3, True), X @ beta[:3] + beta[3], rtol=1e-14)
    assert np.array_equal(engine.predict(expanded(X), 3, True), engine.predict(X, 3, True))


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(coefficients=np.zeros(3)), r"state shapes must be \(4,\) and \(4, 4\)"),
        (dict(information=np.zeros((4, 5))), r"state shapes must be \(4,\) and \(4, 4\)"),
        (dict(n_samples_seen=-1), "state counters must be non-negative"),
        (dict(weight_sum=float("nan")), "weight_sum must be finite and non-negative"),
        (dict(n_samples_seen=5, weight_sum=0.0), "weight_sum must be positive"),
        (dict(information=np.diag([1.0, 1.0, 1.0, np.inf])), "restored information must be finite"),
    ],
)
def test_restore_refuses_a_state_no_update_could_produce(change, message):
    engine = NumpyEngine("float64", 4)
    before = engine.state()
    state = dict(before, n_samples_seen=5, weight_sum=5.0)
    state.update(change)
    with pytest.raises(ValueError, match=message):
        engine.restore(**state)
    assert all(np.array_equal(a, b) for a, b in zip(engine.state().values(), before.values()))


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_l1_least_squares_stream_solves_the_full_data_lasso(weighted):
    # With a quadratic loss and no coefficient crossing zero, the historical
    # subgradient term replaces the earlier batches' gradient exactly, so the
    # stream's last estimate satisfies the optimality conditions of the lasso
    # on all rows with the last penalty weight.
    rng = np.random.default_rng(10)
    batches = []
    for _ in range(6):
        X = rng.normal(size=(300, 3))
        y = X @ np.array([3.0, -2.0, 1.5]) + 4.0 + rng.normal(size=300)
        batches.append((X, y, rng.uniform(0.5, 2.0, size=300) if weighted else None))
    engine = NumpyEngine("float64", 4)
    for X, y, w in batches:
        result = update(engine, X, y, w, tau=LEAST_SQUARES_TAU, penalty="l1", lambda_scale=4e-6,
                        tol=1e-7, max_iter=500)
    beta, lam, W = result["coefficients"], result["lambda_value"], result["weight_sum"]
    assert 0.05 < lam < 0.2 and np.all(beta != 0)

    D = np.vstack([expanded(X) for X, _, _ in batches])
    y = np.concatenate([y for _, y, _ in batches])
    w = np.concatenate([w for _, _, w in batches]) if weighted else np.ones(len(y))
    gradient = -D.T @ (w * (y - D @ beta)) / W
    np.testing.assert_allclose(gradient[:3], -lam * np.sign(beta[:3]), atol=1e-5)
    assert abs(gradient[3]) < 1e-5


# ---------------------------------------------------------------------------
# The smoothed quantile loss


def quantile_engine(q, dtype="float64", p=5):
    return NumpyEngine(dtype, p, loss="quantile", quantile=q)


@pytest.mark.parametrize("q", [0.1, 0.5, 0.9])
def test_quantile_functions_are_the_check_loss_smoothed_by_a_gaussian(q):
    # The loss, score and curvature against the convolution of rho_q with the
    # N(0, h^2) density computed by quadrature, and its first two derivatives.
    from velomar.numpy_engine import quantile_curvature, quantile_loss, quantile_score

    h = 0.3
    r = np.array([-3.0, -0.7, -0.05, 0.0, 0.2, 1.1, 4.0])
    u = np.linspace(-12 * h, 12 * h, 200001)
    kernel = np.exp(-0.5 * (u / h) ** 2) / (h * np.sqrt(2 * np.pi))
    du = u[1] - u[0]
    for value, loss in zip(r, quantile_loss(r, q, h)):
        shifted = value - u
        rho = shifted * (q - (shifted < 0))
        assert loss == pytest.approx(np.sum(rho * kernel) * du, rel=1e-8, abs=1e-10)
    step = 1e-6
    np.testing.assert_allclose(quantile_score(r, q, h),
                               (quantile_loss(r + step, q, h) - quantile_loss(r - step, q, h)) / (2 * step),
                               rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(quantile_curvature(r, h),
                               (quantile_score(r + step, q, h) - quantile_score(r - step, q, h)) / (2 * step),
                               rtol=1e-5, atol=1e-8)
    assert np.isnan(quantile_score(np.array([np.nan]), q, h)[0])


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("q, weighted", [(0.25, False), (0.5, True), (0.9, True)])
def test_single_quantile_batch_solves_the_score_equation(q, weighted, dtype):
    # From an empty state the update minimises sum w l(r) / W: at the solution
    # the weighted score is orthogonal to every column of the design.
    _, [(X, y, w)] = make_batches(21, 1, 3000, 4, dtype=np.dtype(dtype))
    w = w if weighted else None
    h = 0.2
    result = update(quantile_engine(q, dtype), X, y, w, tau=h, ridge=0.0)
    assert result["converged"] and result["bandwidth"] == h

    D = expanded(X).astype(np.float64)
    r = y.astype(np.float64) - D @ result["coefficients"].astype(np.float64)
    weights = np.ones(len(y)) if w is None else w.astype(np.float64)
    from velomar.numpy_engine import quantile_curvature, quantile_score

    score = D.T @ (weights * quantile_score(r, q, h))
    scale = np.abs(D).T @ weights
    assert np.max(np.abs(score) / scale) < (1e-4 if dtype == "float32" else 1e-9)
    # The information is the batch's curvature Gram matrix.
    expected = D.T @ (D * (weights * quantile_curvature(r, h))[:, None])
    np.testing.assert_allclose(result["information"], expected, rtol=2e-3 if dtype == "float32" else 1e-8)


@pytest.mark.parametrize("q", [0.1, 0.5, 0.9])
def test_quantile_stream_lands_on_the_full_data_quantile_regression(q):
    # Heteroscedastic t(3) data fed in ten batches with a small bandwidth: the
    # renewable estimate is within a fraction of QuantReg's standard errors of
    # its full-data fit.
    sm = pytest.importorskip("statsmodels.api")
    rng = np.random.default_rng(22)
    n, batches = 20000, 10
    X = rng.normal(size=(n, 3))
    D = expanded(X)
    y = D @ np.array([1.0, -2.0, 0.5, 3.0]) + (1 + 0.5 * np.abs(X[:, 0])) * rng.standard_t(3, size=n)
    engine = quantile_engine(q, p=4)
    for X_batch, y_batch in zip(np.split(X, batches), np.split(y, batches)):
        result = update(engine, X_batch, y_batch, tau=0.05, ridge=0.0)
        assert result["converged"]
    full = sm.QuantReg(y, D).fit(q=q)
    assert np.max(np.abs(result["coefficients"] - full.params) / full.bse) < 0.5


def test_quantile_residual_summary_and_score_sums():
    # At q = 0.5 the check loss is half the absolute error; the score sums are
    # those of psi and psi' at the committed estimate.
    from velomar.numpy_engine import quantile_curvature, quantile_score

    _, [(X1, y1, w1), (X2, y2, w2)] = make_batches(23, 2, 500, 4)
    engine = quantile_engine(0.5)
    first = update(engine, X1, y1, w1, tau=0.3)
    second = update(engine, X2, y2, w2, tau=0.3, scores="meat", residual_summary=True)
    D = expanded(X2)
    before = y2 - D @ first["coefficients"]
    summary = second["residual_summary"]
    assert summary["previous_abs_error"] == pytest.approx(0.5 * np.sum(w2 * np.abs(before)), rel=1e-12)
    np.testing.assert_allclose(summary["previous_score"], D.T @ (w2 * quantile_score(before, 0.5, 0.3)), rtol=1e-12)
    after = y2 - D @ second["coefficients"]
    psi = quantile_score(after, 0.5, 0.3)
    sums = second["scores"]
    assert sums["psi_sq"] == pytest.approx(np.sum(w2 * psi * psi), rel=1e-12)
    assert sums["psi_deriv"] == pytest.approx(np.sum(w2 * quantile_curvature(after, 0.3)), rel=1e-12)
    np.testing.assert_allclose(sums["meat"], D.T @ (D * ((w2 * psi) ** 2)[:, None]), rtol=1e-12)


@pytest.mark.parametrize(
    "loss, quantile, message",
    [
        ("absolute", 0.5, "loss must be either 'huber' or 'quantile'"),
        ("quantile", 0.0, "quantile must be a number strictly between 0 and 1"),
        ("quantile", 1.0, "quantile must be a number strictly between 0 and 1"),
        ("quantile", float("nan"), "quantile must be a number strictly between 0 and 1"),
    ],
)
def test_engine_refuses_an_unknown_loss_or_quantile(loss, quantile, message):
    with pytest.raises(ValueError, match=message):
        NumpyEngine("float64", 3, loss=loss, quantile=quantile)


def test_loss_properties_and_the_l1_refusal():
    assert (NumpyEngine("float64", 3).loss, NumpyEngine("float64", 3).quantile) == ("huber", None)
    engine = quantile_engine(0.75, p=3)
    assert (engine.loss, engine.quantile) == ("quantile", 0.75)
    _, [(X, y, _)] = make_batches(24, 1, 100, 2)
    before = engine.state()
    with pytest.raises(ValueError, match="^the L1 penalty is available for the Huber loss only$"):
        update(engine, X, y, penalty="l1", lambda_scale=1.0)
    assert all(np.array_equal(a, b) for a, b in zip(engine.state().values(), before.values()))
