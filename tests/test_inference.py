"""Standard errors of the renewable Huber estimate: agreement with statsmodels'
robust linear model, stability under streaming, the algebra of the score sums
(addition, serialisation, linear maps), refusals and a small coverage study."""

import pickle

import numpy as np
import pytest
import statsmodels.api as sm

from velomar import backends
from velomar.inference import (
    InferenceError,
    ScoreAccumulator,
    check_inference_penalty,
    conf_int,
    covariance,
    parameter_names,
    standard_errors,
    standardisation_map,
    summary_rows,
    summary_table,
    transform_covariance,
)

TAU = 1.345
TRUTH = np.array([1.0, -0.5, 0.25, 0.0, 2.0, 1.0])  # five slopes, intercept last
P = TRUTH.size


def make_data(rng, rows, errors):
    """Correlated Gaussian features and symmetric errors of the given kind."""
    Z = rng.standard_normal((rows, P - 1))
    X = Z.copy()
    for j in range(1, P - 1):
        X[:, j] = 0.5 * X[:, j - 1] + np.sqrt(0.75) * Z[:, j]
    if errors == "gaussian":
        e = rng.standard_normal(rows)
    elif errors == "t3":
        e = rng.standard_t(3.0, rows)
    else:  # heteroscedastic: the spread grows with the first feature
        e = (0.5 + np.abs(X[:, 0])) * rng.standard_normal(rows)
    return X, X @ TRUTH[:-1] + TRUTH[-1] + e


def first_batch_scale(X, y):
    """Residual scale from one batch: normalised MAD of the least-squares residuals."""
    X1 = np.hstack([X, np.ones((X.shape[0], 1))])
    residual = y - X1 @ np.linalg.lstsq(X1, y, rcond=None)[0]
    return float(sm.robust.scale.mad(residual, center=0.0))


def fit_stream(X, y, batch_rows, scale, *, backend="numpy", dtype="float64", weights=None, design=None):
    """Engine state and score sums after feeding (X, y) in batches, as the estimator does."""
    design = X if design is None else design
    engine = backends.create_engine(backend, dtype, P)
    scores = ScoreAccumulator(P, meat=True)
    tol = 1e-6 if dtype == "float64" else 1e-4
    for start in range(0, X.shape[0], batch_rows):
        rows = slice(start, start + batch_rows)
        Xb = np.ascontiguousarray(design[rows], dtype=dtype)
        yb = np.ascontiguousarray(y[rows], dtype=dtype)
        wb = None if weights is None else np.ascontiguousarray(weights[rows], dtype=dtype)
        batch_weight = float(Xb.shape[0] if wb is None else np.sum(weights[rows]))
        result = engine.update(Xb, yb, wb, batch_weight, P - 1, True, TAU * scale, scale, 100, tol, 1e-8,
                               "none", 1.0)
        scores.add_batch(Xb, yb, result["coefficients"], TAU * scale, wb)
    return engine.state(), scores


def stream_se(state, scores, kind):
    return standard_errors(covariance(state["information"], scores, kind, information_weight=state["weight_sum"]))


@pytest.fixture(scope="module", params=["gaussian", "t3", "heteroscedastic"])
def full_data(request):
    """20,000 rows, the first batch's residual scale, and the stream of 40 batches of 500."""
    rng = np.random.default_rng(["gaussian", "t3", "heteroscedastic"].index(request.param) + 11)
    X, y = make_data(rng, 20_000, request.param)
    scale = first_batch_scale(X[:500], y[:500])
    state, scores = fit_stream(X, y, 500, scale)
    return request.param, X, y, scale, state, scores


def test_standard_errors_agree_with_statsmodels_rlm(full_data):
    errors, X, y, scale, state, scores = full_data
    X1 = np.hstack([X, np.ones((X.shape[0], 1))])
    norm = sm.robust.norms.HuberT(t=TAU)
    fit = sm.RLM(y, X1, M=norm).fit(start_scale=scale, update_scale=False, cov="H1", tol=1e-10)
    assert fit.scale == scale
    n = X1.shape[0]

    # The sandwich against an HC1 reference built from statsmodels' estimate.
    u = (y - X1 @ fit.params) / scale
    psi, slope = scale * norm.psi(u), norm.psi_deriv(u)
    bread = X1.T @ (X1 * slope[:, None])
    meat = X1.T @ (X1 * (psi * psi)[:, None])
    half = np.linalg.solve(bread, meat)
    reference = np.sqrt(np.diag(np.linalg.solve(bread, half.T)) * n / (n - P))
    np.testing.assert_allclose(stream_se(state, scores, "sandwich"), reference, rtol=0.05)

    # Model-based: within 5 % of statsmodels' default H1 where its homoscedastic
    # premise holds, and close to H2, whose form it shares, in every setting.
    model = stream_se(state, scores, "model")
    if errors != "heteroscedastic":
        np.testing.assert_allclose(model, fit.bse, rtol=0.05)
    h2 = sm.RLM(y, X1, M=norm).fit(start_scale=scale, update_scale=False, cov="H2", tol=1e-10).bse
    np.testing.assert_allclose(model, h2, rtol=0.02)


def test_streaming_matches_all_rows_at_once(full_data):
    _, X, y, scale, state, scores = full_data
    whole_state, whole_scores = fit_stream(X, y, X.shape[0], scale)
    for kind in ("model", "sandwich"):
        np.testing.assert_allclose(stream_se(state, scores, kind), stream_se(whole_state, whole_scores, kind),
                                   rtol=0.02, err_msg=kind)


def test_standardised_problem_maps_back_by_a_linear_transform():
    rng = np.random.default_rng(3)
    X, y = make_data(rng, 4_000, "t3")
    X = X * [1.0, 10.0, 0.1, 3.0, 1.0] + [5.0, -2.0, 0.0, 1.0, 0.5]
    scale = first_batch_scale(X[:500], y[:500])
    mean, spread = X[:500].mean(axis=0), X[:500].std(axis=0)
    raw_state, raw_scores = fit_stream(X, y, 500, scale)
    # Columns standardised and the target in units of the residual scale (threshold tau).
    std_state, std_scores = fit_stream(X, y / scale, 500, 1.0, design=(X - mean) / spread)
    A = standardisation_map(spread, mean, scale)
    np.testing.assert_allclose(A @ std_state["coefficients"], raw_state["coefficients"], rtol=1e-5, atol=1e-6)
    for kind in ("model", "sandwich"):
        std_cov = covariance(std_state["information"], std_scores, kind)
        np.testing.assert_allclose(transform_covariance(std_cov, A),
                                   covariance(raw_state["information"], raw_scores, kind), rtol=1e-4, atol=1e-12)


@pytest.mark.skipif(not backends.cuda_available(), reason="needs the native engine")
@pytest.mark.parametrize("dtype, rtol", [("float64", 1e-6), ("float32", 2e-3)])
def test_sums_follow_the_native_engine(dtype, rtol):
    rng = np.random.default_rng(5)
    X, y = make_data(rng, 2_000, "heteroscedastic")
    weights = rng.uniform(0.5, 2.0, size=X.shape[0])
    scale = first_batch_scale(X[:500], y[:500])
    reference = fit_stream(X, y, 500, scale, weights=weights)
    native = fit_stream(X, y, 500, scale, backend="cuda", dtype=dtype, weights=weights)
    for kind in ("model", "sandwich"):
        np.testing.assert_allclose(stream_se(*native, kind), stream_se(*reference, kind), rtol=rtol, err_msg=kind)


# ---------------------------------------------------------------------------
# The sums themselves


@pytest.fixture(scope="module")
def batches():
    """Six weighted batches with the coefficients of a stream, some rows of weight 0."""
    rng = np.random.default_rng(8)
    X, y = make_data(rng, 1_800, "t3")
    weights = rng.uniform(0.0, 3.0, size=X.shape[0])
    weights[::17] = 0.0
    engine = backends.create_engine("numpy", "float64", P)
    out = []
    for start in range(0, X.shape[0], 300):
        rows = slice(start, start + 300)
        result = engine.update(X[rows], y[rows], weights[rows], float(np.sum(weights[rows])), P - 1, True,
                               TAU, 1.0, 100, 1e-6, 1e-8, "none", 1.0)
        out.append((X[rows], y[rows], result["coefficients"], TAU, weights[rows]))
    return out


def accumulate(batches, meat=True):
    scores = ScoreAccumulator(P, meat=meat)
    for batch in batches:
        scores.add_batch(*batch)
    return scores


def assert_same_sums(a, b):
    assert (a.rows, a.has_meat) == (b.rows, b.has_meat)
    np.testing.assert_allclose([a.weight, a.psi_sq, a.psi_deriv], [b.weight, b.psi_sq, b.psi_deriv], rtol=1e-12)
    if a.has_meat:
        np.testing.assert_allclose(a.meat, b.meat, rtol=1e-12)


def test_sums_match_their_definition_with_either_design(batches):
    X, y, beta, c, w = batches[2]
    X1 = np.hstack([X, np.ones((X.shape[0], 1))])
    r = y - X1 @ beta
    psi = np.clip(r, -c, c)
    implicit = ScoreAccumulator(P, meat=True).add_batch(X, y, beta, c, w)
    expanded = ScoreAccumulator(P, meat=True).add_batch(X1, y, beta, c, w)
    for scores in (implicit, expanded):
        assert scores.rows == np.count_nonzero(w)
        np.testing.assert_allclose(
            [scores.weight, scores.psi_sq, scores.psi_deriv],
            [w.sum(), np.sum(w * psi**2), np.sum(w * (np.abs(r) <= c))], rtol=1e-12)
        np.testing.assert_allclose(scores.meat, X1.T @ (X1 * (w * psi)[:, None] ** 2), rtol=1e-12)


def test_addition_equals_one_accumulation(batches):
    single = accumulate(batches)
    first, second = accumulate(batches[:2]), accumulate(batches[2:])
    assert_same_sums(first + second, single)
    assert_same_sums(first.merge(second), single)
    in_place = accumulate(batches[:2])
    in_place += second
    assert_same_sums(in_place, single)
    assert_same_sums(first, accumulate(batches[:2]))  # + leaves its operands alone

    # K survives only when both sides carry it; the scalar sums still add.
    partial = first + accumulate(batches[2:], meat=False)
    assert not partial.has_meat
    assert_same_sums(partial, accumulate(batches, meat=False))
    with pytest.raises(ValueError, match="parameters"):
        first + ScoreAccumulator(P + 1)


@pytest.mark.parametrize("meat", [True, False])
def test_serialisation_round_trip(batches, meat, tmp_path):
    scores = accumulate(batches, meat=meat)
    data = scores.to_dict()
    assert all(isinstance(value, np.ndarray) for value in data.values())
    assert int(data["version"]) == 2
    assert ScoreAccumulator.from_dict(data) == scores
    # Sums of the first version carry no degrees of freedom: they count p, as they did then.
    first = {key: value for key, value in data.items() if key != "fitted_parameters"}
    first["version"] = np.array(1)
    assert ScoreAccumulator.from_dict(first).fitted_parameters == scores.n_parameters
    assert pickle.loads(pickle.dumps(scores)) == scores
    np.savez(tmp_path / "sums.npz", **{f"inference_{key}": value for key, value in data.items()})
    with np.load(tmp_path / "sums.npz") as stored:
        loaded = ScoreAccumulator.from_dict({key[len("inference_"):]: stored[key] for key in stored.files})
    assert loaded == scores
    # Accumulation continues after a round trip as if nothing had happened.
    assert_same_sums(loaded.add_batch(*batches[0]), accumulate(batches + batches[:1], meat=meat))


@pytest.mark.parametrize("change, message", [
    ({"version": np.array(3)}, "version 3"),
    ({"meat": np.zeros((3, 3))}, "6 x 6"),
    ({"psi_sq": np.array(np.nan)}, "finite"),
])
def test_damaged_sums_are_refused(batches, change, message):
    data = accumulate(batches).to_dict()
    data.update(change)
    with pytest.raises(ValueError, match=message):
        ScoreAccumulator.from_dict(data)


# ---------------------------------------------------------------------------
# Refusals and results


def test_covariance_refusals(batches):
    scores = accumulate(batches)
    X = np.vstack([b[0] for b in batches])
    w = np.concatenate([b[4] for b in batches])
    X1 = np.hstack([X, np.ones((X.shape[0], 1))])
    J = X1.T @ (X1 * w[:, None])
    with pytest.raises(InferenceError, match="did not accumulate"):
        covariance(J, accumulate(batches, meat=False), "sandwich")
    with pytest.raises(InferenceError, match="checkpoint"):
        covariance(J, scores, "model", information_weight=scores.weight + 100.0)
    with pytest.raises(InferenceError, match="more rows than parameters"):
        covariance(J, ScoreAccumulator(P), "model")
    collinear = J.copy()
    collinear[:, 1] = collinear[:, 0]
    collinear[1, :] = collinear[0, :]
    with pytest.raises(InferenceError, match="positive definite"):
        covariance(collinear, scores, "sandwich")
    with pytest.raises(ValueError, match="'model' or 'sandwich'"):
        covariance(J, scores, "HC3")
    with pytest.raises(InferenceError, match="post-selection"):
        check_inference_penalty("l1")
    check_inference_penalty("none")


def test_summary_conventions():
    params = np.array([0.5, -2.0, 0.0])
    cov = np.array([[0.04, 0.01, 0.0], [0.01, 1.0, 0.0], [0.0, 0.0, 0.25]])
    names = parameter_names(2, True, ["age", "dose"])
    assert names == ["age", "dose", "(intercept)"]
    rows = summary_rows(params, cov, names, alpha=0.1)
    assert [row["term"] for row in rows] == names
    np.testing.assert_allclose([row["std_err"] for row in rows], [0.2, 1.0, 0.5])
    np.testing.assert_allclose([row["z"] for row in rows], [2.5, -2.0, 0.0])
    np.testing.assert_allclose([row["p_value"] for row in rows], [0.0124193, 0.0455003, 1.0], rtol=1e-5)
    np.testing.assert_allclose(conf_int(params, cov, 0.1), [[row["ci_lower"], row["ci_upper"]] for row in rows])
    np.testing.assert_allclose(conf_int(params, cov)[1], [-2.0 - 1.959964, -2.0 + 1.959964], rtol=1e-6)
    text = summary_table(params, cov, names, alpha=0.1, info=[("covariance", "sandwich")])
    for piece in ("covariance: sandwich", "std err", "P>|z|", "[0.05", "0.95]", "(intercept)", "dose"):
        assert piece in text
    with pytest.raises(ValueError, match="alpha"):
        conf_int(params, cov, 1.5)
    # The numbers of a column share their decimal places: 0.0005993 beside 0.0064000, not 0.0064.
    text = summary_table(np.array([1.0, 2.0]), np.diag([0.0005993, 0.0064]) ** 2, ["a", "b"])
    errors = [line.split()[2] for line in text.splitlines() if line.split()[:1] in (["a"], ["b"])]
    assert errors == ["0.0005993", "0.0064000"]


# ---------------------------------------------------------------------------
# Coverage (the full study is benchmarks/coverage_study.py)


@pytest.mark.parametrize("errors", ["gaussian", "t3", "heteroscedastic"])
def test_small_coverage_study(errors):
    replicates, rows, batch_rows = 60, 3_000, 500
    rng = np.random.default_rng(["gaussian", "t3", "heteroscedastic"].index(errors) + 100)
    covered = {"model": [], "sandwich": []}
    mean_se = {"model": 0.0, "sandwich": 0.0}
    for _ in range(replicates):
        X, y = make_data(rng, rows, errors)
        scale = first_batch_scale(X[:batch_rows], y[:batch_rows])
        state, scores = fit_stream(X, y, batch_rows, scale)
        for kind in covered:
            cov = covariance(state["information"], scores, kind)
            bounds = conf_int(state["coefficients"], cov)
            covered[kind].append((bounds[:, 0] <= TRUTH) & (TRUTH <= bounds[:, 1]))
            mean_se[kind] += standard_errors(cov)[0] / replicates
    coverage = {kind: np.mean(values) for kind, values in covered.items()}  # pooled over coefficients
    assert abs(coverage["sandwich"] - 0.95) <= 0.04
    if errors == "heteroscedastic":
        # The spread grows with x0: the model-based error of its slope is too small.
        assert mean_se["model"] < 0.9 * mean_se["sandwich"]
    else:
        assert abs(coverage["model"] - 0.95) <= 0.04
