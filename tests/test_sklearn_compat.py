"""RenewableHuberRegressor inside scikit-learn: its estimator checks on both
backends, and the tools users combine it with (pipelines, clone, grid search,
cross-validation with sample weights routed as metadata)."""

import pathlib
import re
import warnings

import numpy as np
import pytest
import scipy.sparse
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
WEIGHTS_ARE_NOT_REPEATED_ROWS = (
    "the check fits 15 rows with 30 features: with scale='auto' the residual scale needs at least twice as "
    "many rows with positive weight as coefficients, and it counts distinct rows (not weights) for its "
    "degrees of freedom, so integer weights and repeated rows differ through that correction"
)
EXPECTED_FAILED_CHECKS = {
    "check_sample_weight_equivalence_on_dense_data": WEIGHTS_ARE_NOT_REPEATED_ROWS,
    "check_sample_weight_equivalence_on_sparse_data": WEIGHTS_ARE_NOT_REPEATED_ROWS,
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


SPARSE_FORMATS = [scipy.sparse.csr_matrix, scipy.sparse.csc_array, scipy.sparse.coo_matrix]


@pytest.fixture(scope="module")
def sparse_data(data):
    """The data with two thirds of the entries zero, as one-hot columns leave them."""
    X, y = data
    return np.where(np.random.default_rng(3).random(X.shape) < 2 / 3, 0.0, X), y


@pytest.mark.parametrize("to_sparse", SPARSE_FORMATS)
def test_sparse_input_gives_the_fit_of_its_dense_rows(sparse_data, to_sparse):
    X, y = sparse_data
    dense = RenewableHuberRegressor(backend="numpy", batch_size=200).fit(X, y)
    fitted = RenewableHuberRegressor(backend="numpy", batch_size=200).fit(to_sparse(X), y)
    streamed = RenewableHuberRegressor(backend="numpy", batch_size=200)
    for start in range(0, len(y), 150):
        streamed.partial_fit(to_sparse(X[start:start + 150]), y[start:start + 150])
    reference = RenewableHuberRegressor(backend="numpy")
    for start in range(0, len(y), 150):
        reference.partial_fit(X[start:start + 150], y[start:start + 150])
    for model, expected in ((fitted, dense), (streamed, reference)):
        np.testing.assert_array_equal(model.coef_, expected.coef_)
        np.testing.assert_array_equal(model.cov_params_, expected.cov_params_)
        # predict works through the sparse rows batch_size at a time
        np.testing.assert_array_equal(model.predict(to_sparse(X)), expected.predict(X))


def test_sparse_input_with_missing_values(sparse_data):
    X, y = sparse_data
    X = X.copy()
    X[[5, 400], 1] = np.nan
    dense = RenewableHuberRegressor(backend="numpy", missing="drop", batch_size=200).fit(X, y)
    fitted = RenewableHuberRegressor(backend="numpy", missing="drop", batch_size=200).fit(
        scipy.sparse.csr_matrix(X), y)
    np.testing.assert_array_equal(fitted.coef_, dense.coef_)
    assert fitted.n_samples_dropped_ == 2
    predicted = fitted.predict(scipy.sparse.csr_matrix(X))
    assert np.isnan(predicted[[5, 400]]).all() and np.isfinite(np.delete(predicted, [5, 400])).all()
    X[7, 0] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        RenewableHuberRegressor(backend="numpy", missing="drop").fit(scipy.sparse.csr_matrix(X), y)


def readme_python_blocks():
    readme = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()
    return re.findall(r"^```python\n(.*?)^```", readme, flags=re.S | re.M)


@pytest.mark.parametrize("block", readme_python_blocks(), ids=["tour", "pipeline"])
def test_readme_examples_run_as_written(block, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)  # the tour saves a checkpoint
    names = {}
    exec(compile(block, "README.md", "exec"), names)
    printed = capsys.readouterr().out
    if "pipe" in names:  # the pipeline's summary names its terms by the encoder's feature names
        assert names["pipe"][-1].parameter_names() == [
            "onehotencoder__carrier_DL", "onehotencoder__carrier_UA", "standardscaler__distance", "(intercept)"]
        assert "onehotencoder__carrier_DL" in printed and "x0" not in printed
    else:
        assert (tmp_path / "model.npz").exists() and "(intercept)" in printed
