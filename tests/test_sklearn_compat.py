"""RenewableHuberRegressor inside scikit-learn: its estimator checks on both
backends, and the tools users combine it with (pipelines, clone, grid search,
cross-validation with sample weights routed as metadata)."""

import warnings

import numpy as np
import pytest
import sklearn
from sklearn.base import clone, is_regressor
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score, cross_validate
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator
from sklearn.utils.validation import check_is_fitted

from test_estimator import BACKENDS, make_stream
from velomar import RenewableHuberRegressor

# Checks that cannot apply to this estimator, with the reason.
EXPECTED_FAILED_CHECKS = {
    "check_sample_weight_equivalence_on_dense_data": (
        "the check fits 15 rows with 30 features: with scale='auto' the residual scale needs at least twice as "
        "many rows with positive weight as coefficients, and it counts distinct rows (not weights) for its "
        "degrees of freedom, so integer weights and repeated rows differ through that correction"
    ),
}


@pytest.mark.parametrize("backend", BACKENDS)
def test_scikit_learn_estimator_checks(backend):
    estimator_checks_pass(RenewableHuberRegressor(backend=backend))


def test_scikit_learn_estimator_checks_with_missing_drop():
    # The estimator then declares allow_nan: NaN rows are dropped in fitting and predicted as NaN.
    estimator_checks_pass(RenewableHuberRegressor(backend="numpy", missing="drop"))


def estimator_checks_pass(estimator):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(estimator,
                                  expected_failed_checks=EXPECTED_FAILED_CHECKS, on_fail=None)
    failed = {r["check_name"]: r["exception"] for r in results if r["status"] == "failed"}
    assert not failed
    xfailed = {r["check_name"] for r in results if r["status"] == "xfail"}
    assert xfailed == set(EXPECTED_FAILED_CHECKS)


@pytest.fixture(scope="module")
def data():
    X, y, _ = make_stream(n=600, p=3, seed=11, outliers=0.0)
    return X * [1.0, 100.0, 0.01], y


def test_pipelines_and_clone(data):
    X, y = data
    model = RenewableHuberRegressor(backend="numpy", batch_size=200)
    assert is_regressor(model) and clone(model).get_params() == model.get_params()
    pipeline = make_pipeline(StandardScaler(), model).fit(X, y)
    check_is_fitted(pipeline)
    direct = clone(model).fit(X, y)
    np.testing.assert_allclose(pipeline.predict(X), direct.predict(X), rtol=1e-6, atol=1e-6)
    assert pipeline.score(X, y) == pytest.approx(direct.score(X, y), rel=1e-6)
    fitted = clone(direct)
    assert not hasattr(fitted, "coef_") and fitted.get_params() == direct.get_params()


def test_grid_search_and_cross_validation(data):
    X, y = data
    search = GridSearchCV(make_pipeline(StandardScaler(), RenewableHuberRegressor(backend="numpy")),
                          {"renewablehuberregressor__tau": [1.0, 2.0]}, cv=3).fit(X, y)
    assert np.all(np.isfinite(search.cv_results_["mean_test_score"]))
    assert search.best_params_["renewablehuberregressor__tau"] in (1.0, 2.0) and search.best_score_ > 0.3
    scores = cross_val_score(RenewableHuberRegressor(backend="numpy"), X, y, cv=3)
    assert np.all(np.isfinite(scores))


def test_cross_validate_routes_sample_weight(data):
    X, y = data
    w = np.linspace(0.5, 2.0, len(y))
    folds = list(KFold(3).split(X))
    with sklearn.config_context(enable_metadata_routing=True):
        model = RenewableHuberRegressor(backend="numpy").set_fit_request(sample_weight=True) \
            .set_score_request(sample_weight=True)
        result = cross_validate(model, X, y, cv=folds, params={"sample_weight": w}, return_estimator=True)
    for (train, test), fitted, score in zip(folds, result["estimator"], result["test_score"]):
        assert fitted.weight_sum_ == pytest.approx(w[train].sum(), rel=1e-12)
        assert score == pytest.approx(fitted.score(X[test], y[test], sample_weight=w[test]), rel=1e-12)
