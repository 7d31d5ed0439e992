"""Combining renewable states fitted on disjoint streams into one.

Each state carries its coefficients beta_k and its cumulative information
matrix J_k, both in the engine's standardized units.  Two states fitted on
disjoint rows combine by information weighting,

    J = sum_k J_k,        beta = J^-1 sum_k J_k beta_k,

with rows, batches and cumulative weights added: the divide-and-conquer
combination of M-estimators, asymptotically as efficient as one stream over
all the rows.  The sum J_k beta_k is the point each state's quadratic
approximation of its own objective is centred on, so the combination is the
minimizer of the sum of those approximations; the next `partial_fit` treats
the merged state exactly as it treats the state of one long stream.

The combination is only meaningful when every state solved the same problem:
the same features (and names), intercept, element type, Huber threshold,
penalty and residual scale.  Streams started independently standardize their
columns with their own first rows; with the same residual scale their states
are re-expressed exactly in the first model's units before they are combined
(`RenewableStream.reexpressed`).  An estimated scale differs from stream to
stream, so streams meant to be merged either share a given ``scale=`` or are
started from one fitted model with `shard_like`, as `velomar.dask` does.

Standard errors: each model's score sums were taken at its own batches'
estimates, which fit its rows more closely than the merged estimate does;
the sums carry the leverage those fits used, and the merged covariance
divides by n minus their total (see `velomar.stream`), so many small shards
do not shrink the standard errors.

Rows dropped for missing values add up.  Refused: mixed forgetting (the
states discount their past at different rates); the L1 penalty (a lasso estimate is not the centre of its quadratic
approximation: the penalty's subgradient, not J, balances its score, so
information weighting of lasso estimates is not the lasso fit of the union);
the same model twice (its rows would count twice); models keeping different
covariance types; a model whose estimated scale is still provisional.
"""

from __future__ import annotations

from typing import Iterable, Optional

import numpy as np

from .estimator import NotFittedError, RenewableHuberRegressor
from .stream import RenewableStream

__all__ = ["merge", "shard_like"]


def shard_like(model: RenewableHuberRegressor, *, backend: Optional[str] = None) -> RenewableHuberRegressor:
    """A new estimator in `model`'s units, with no rows absorbed yet.

    It has `model`'s parameters, residual scale, standardization, features
    and names, and an empty renewable state, so whatever it absorbs can be
    merged with `model` and with every other shard of it.

    Parameters
    ----------
    model : RenewableHuberRegressor
        A fitted estimator (its units are fixed).
    backend : {"auto", "cuda", "numpy"}, default=None
        The new estimator's `backend` parameter; None keeps `model`'s.

    Returns
    -------
    RenewableHuberRegressor
        The empty shard, ready for `partial_fit`.

    Raises
    ------
    NotFittedError
        `model` has not fixed its units yet.
    ValueError
        `model`'s estimated residual scale is still provisional.
    """
    _check_fitted(model, 0)
    params = _params(model, backend)
    stream = model.stream_.empty_like(params)
    return RenewableHuberRegressor.from_stream(stream, params=params, feature_names=_names(model),
                                               target_name=getattr(model, "target_name_", None))


def merge(models: Iterable[RenewableHuberRegressor], *, backend: Optional[str] = None) -> RenewableHuberRegressor:
    """One fitted estimator holding the combination of the models' renewable states.

    J = sum J_k and beta = J^-1 sum J_k beta_k (a linear solve), in the
    first model's standardized units (the others' states re-expressed in
    them); samples seen, batches and the cumulative weight are added.  The
    result keeps streaming with `partial_fit`, is saved and resumed like any
    fitted estimator, and may run on another backend than the models
    (states of any backend merge).  Its parameters are the first model's
    (tol, max_iter, ridge, batch_size and the device options may differ
    between models and are taken from the first); `diagnostics_` lists the
    batches of each model in turn, numbered anew, and `n_iter_` is that of
    the last model's last batch.  The L1 weight carried between updates
    ("previous_lambda") is 0 because only unpenalized states merge.  Score
    sums kept for inference are added when every model has them and dropped
    otherwise.  The models are not changed.

    Parameters
    ----------
    models : iterable of RenewableHuberRegressor
        Fitted estimators of disjoint rows with the same residual scale (a
        given ``scale=``, or shards of one model, see `shard_like`).
    backend : {"auto", "cuda", "numpy"}, default=None
        The result's `backend` parameter, resolved the way a new estimator
        resolves it; None keeps the first model's.

    Returns
    -------
    RenewableHuberRegressor
        The merged estimator.

    Raises
    ------
    NotFittedError
        A model absorbed no rows yet (or still holds rows for its scale).
    ValueError
        No model, or models that cannot be combined: other features or
        feature names, targets, intercept, dtype, tau, penalty, residual
        scale, covariance type or forgetting, penalty "l1", the same model
        twice, or a provisional residual scale.
    TypeError
        Something other than a `RenewableHuberRegressor`.
    """
    models = list(models)
    if not models:
        raise ValueError("merge needs at least one fitted model")
    for index, model in enumerate(models):
        if not isinstance(model, RenewableHuberRegressor):
            raise TypeError(f"cannot merge: model {index} is a {type(model).__name__}, "
                            "not a RenewableHuberRegressor")
        _check_fitted(model, index)
    first = models[0]
    for index, model in enumerate(models):
        _check_compatible(first, model, index)
    _check_distinct(models)
    params = _params(first, backend)
    stream = RenewableStream.combine([model.stream_ for model in models], params)
    return RenewableHuberRegressor.from_stream(stream, params=params, feature_names=_names(first),
                                               target_name=_target(models))


def _params(model, backend):
    """`model`'s parameters, with `backend` when one is given."""
    params = model.get_params(deep=False)
    if backend is not None:
        params["backend"] = backend
    return params


def _target(models):
    for model in models:
        if getattr(model, "target_name_", None) is not None:
            return model.target_name_
    return None


def _check_fitted(model, index: int) -> None:
    if model.__sklearn_is_fitted__():
        if model.stream_.warming_up:
            stream = model.stream_
            raise ValueError(
                f"cannot merge: model {index} still estimates its residual scale ({stream.n_samples_kept} rows "
                f"kept of the {stream.warmup_target} with positive weight it waits for); pass it more rows, "
                "or give every model the same scale=")
        return
    held = int(getattr(model, "n_samples_held_", 0) or 0)
    if held:
        raise NotFittedError(
            f"cannot merge: model {index} holds {held} rows not yet absorbed (its residual scale and units "
            "need more rows); pass it more rows or give scale= a number")
    raise NotFittedError(f"cannot merge: model {index} is not fitted; fit it, or start it from a fitted "
                         "model with velomar.shard_like")


def _names(model):
    names = getattr(model, "feature_names_in_", None)
    return None if names is None else [str(name) for name in names]


def _check_distinct(models) -> None:
    """Refuse a model given twice (or two copies of one state): its rows would count twice."""
    seen = {}
    for index, model in enumerate(models):
        stream = model.stream_
        if stream.n_samples_seen == 0:
            continue
        state = stream.engine_state()
        key = (np.asarray(state["coefficients"]).tobytes(), np.asarray(state["information"]).tobytes(),
               int(state["n_samples_seen"]), int(state["batch_count"]), float(state["weight_sum"]),
               float(stream.scale))
        if key in seen:
            raise ValueError(f"cannot merge: models {seen[key]} and {index} hold the same state (the same model "
                             "given twice, or a copy of it); merging it twice would count its rows twice and "
                             "shrink the standard errors")
        seen[key] = index


def _check_compatible(first, model, index: int) -> None:
    """Refuse a model whose state does not solve the same problem as the first one's."""
    def refuse(what, theirs, ours, advice=""):
        raise ValueError(f"cannot merge: model {index} has {what} {theirs!r}, model 0 has {ours!r}{advice}")

    if model.penalty == "l1":
        raise ValueError(
            f"cannot merge: model {index} uses penalty='l1'; a lasso estimate is not the centre of its "
            "quadratic approximation (the penalty's subgradient balances its score, not J), so information "
            "weighting does not give the lasso fit of all the rows; fit L1 streams on one engine "
            "(velomar.dask strategy 'sequential')")
    if model is first:
        return
    if model.n_features_in_ != first.n_features_in_:
        refuse("n_features_in_", model.n_features_in_, first.n_features_in_)
    if _names(model) != _names(first):
        refuse("feature names", _names(model), _names(first))
    theirs, ours = getattr(model, "target_name_", None), getattr(first, "target_name_", None)
    if theirs is not None and ours is not None and str(theirs) != str(ours):
        refuse("target", theirs, ours)
    for name in ("fit_intercept", "dtype", "tau", "penalty"):
        value, reference = getattr(model, name), getattr(first, name)
        if value != reference:
            refuse(name, value, reference)
    theirs, ours = model.stream_.forgetting, first.stream_.forgetting
    if theirs != ours:
        refuse("forgetting", theirs, ours, "; streams that discount their past differently cannot be combined")
    theirs, ours = model.stream_.structure["covariance"], first.stream_.structure["covariance"]
    if {theirs, ours} == {"model", "sandwich"}:
        refuse("covariance", theirs, ours, "; merge models that keep the same covariance type")
    if model.scale_ != first.scale_:
        refuse("residual scale", model.scale_, first.scale_,
               "; models merge only with the same residual scale: give every model the same scale=, or start "
               "them from one fitted model with velomar.shard_like")
