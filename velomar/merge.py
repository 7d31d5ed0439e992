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

The combination is only meaningful when every state solved the same problem
in the same units: the same features (and names), intercept, element type,
Huber threshold, penalty, residual scale and standardization.  A stream fixes
its residual scale and standardization from its own first rows, so
independently started streams never match; streams meant to be merged are
started from one fitted model with `shard_like`, as `velomar.dask` does.

The L1 penalty is refused: a lasso estimate is not the centre of its
quadratic approximation (the penalty's subgradient, not J, balances its
score), so information weighting of lasso estimates is not the lasso fit of
the union and sets no coefficient reliably to zero.
"""

from __future__ import annotations

from typing import Iterable, Optional

import numpy as np

from .estimator import NotFittedError, RenewableHuberRegressor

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
    """
    _check_fitted(model, 0)
    shard = _like(model, backend)
    shard._start_like(model)
    # A shard starts with empty score sums of the model's kind.
    scores = model._scores
    shard._scores = None if scores is None else type(scores)(scores.n_parameters, meat=scores.has_meat)
    shard._scores_gap = None
    return shard


def merge(models: Iterable[RenewableHuberRegressor], *, backend: Optional[str] = None) -> RenewableHuberRegressor:
    """One fitted estimator holding the combination of the models' renewable states.

    J = sum J_k and beta = J^-1 sum J_k beta_k (a linear solve), in the
    engine's standardized units; samples seen, batches and the cumulative
    weight are added.  The result keeps streaming with `partial_fit`, is
    saved and resumed like any fitted estimator, and may run on another
    backend than the models (states of any backend merge).  Its parameters
    are the first model's (tol, max_iter, ridge, batch_size and the device
    options may differ between models and are taken from the first);
    `diagnostics_` lists the batches of each model in turn, numbered anew,
    and `n_iter_` is that of the last model's last batch.  The L1 weight
    carried between updates ("previous_lambda") is 0 because only
    unpenalized states merge.  Score sums kept for inference are added when
    every model has them and dropped otherwise.  The models are not changed.

    Parameters
    ----------
    models : iterable of RenewableHuberRegressor
        Fitted estimators of disjoint rows, all in the same units (see
        `shard_like`).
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
        scale or standardization, or penalty "l1".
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

    states = [model.engine_state() for model in models]
    p = first._n_coefficients()
    information = [np.asarray(state["information"], dtype=np.float64).reshape(p, p) for state in states]
    coefficients = [np.asarray(state["coefficients"], dtype=np.float64).reshape(p) for state in states]
    J = np.sum(information, axis=0)
    active = [k for k, state in enumerate(states) if state["n_samples_seen"] > 0]
    if len(active) <= 1:
        # One state holds every row: it is the combination, bit for bit.
        beta = coefficients[active[0] if active else 0]
    else:
        rhs = np.sum([Jk @ bk for Jk, bk in zip(information, coefficients)], axis=0)
        try:
            beta = np.linalg.solve(J, rhs)
        except np.linalg.LinAlgError:
            beta = None
        if beta is None or not np.all(np.isfinite(beta)):
            raise ValueError("cannot merge: the summed information matrix is singular (a feature without "
                             "variation in every model, or collinear features)")
    dtype = np.dtype(first.dtype)
    state = {
        "coefficients": np.ascontiguousarray(beta, dtype=dtype),
        "information": np.ascontiguousarray(J, dtype=dtype),
        "n_samples_seen": int(sum(state["n_samples_seen"] for state in states)),
        "batch_count": int(sum(state["batch_count"] for state in states)),
        "previous_lambda": 0.0,
        "weight_sum": float(sum(state["weight_sum"] for state in states)),
    }

    merged = _like(first, backend)
    merged._start_like(first, state)
    merged.diagnostics_ = _renumbered([record for model in models for record in model.diagnostics_])
    absorbed = [record for record in merged.diagnostics_ if not record.get("skipped", False)]
    if absorbed:
        merged.n_iter_ = int(absorbed[-1]["iterations"])
    _merge_scores(merged, models)
    return merged


def _merge_scores(merged, models) -> None:
    """The models' score sums added, or none (with the reason) when a model lacks them."""
    scores = [model._scores for model in models]
    gaps = [model._scores_gap for model in models]
    merged._scores, merged._scores_gap = None, None
    if all(s is not None for s in scores):
        merged._scores = sum(scores[1:], scores[0])
    elif any(s is not None for s in scores) or any(g is not None for g in gaps):
        # Some rows have score sums and others not: no covariance can stand for all of them.
        k = next(k for k, s in enumerate(scores) if s is None)
        why = f" ({gaps[k]['reason']})" if gaps[k] is not None else ""
        merged._scores_gap = {"reason": f"model {k} of the merge had no score sums{why}",
                              "rows": int(merged.n_samples_seen_)}


def _like(model, backend):
    """A new estimator with `model`'s parameters, and `backend` when one is given."""
    params = model.get_params(deep=False)
    if backend is not None:
        params["backend"] = backend
    return type(model)(**params)


def _check_fitted(model, index: int) -> None:
    if model.__sklearn_is_fitted__():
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
    same_units = "; start every model from one fitted model with velomar.shard_like"
    if model.scale_ != first.scale_:
        refuse("residual scale", model.scale_, first.scale_, same_units)
    for key, value in first._transform.items():
        if not np.array_equal(np.asarray(model._transform[key]), np.asarray(value)):
            raise ValueError(
                f"cannot merge: model {index} was standardized with other statistics ({key}) than model 0; "
                f"each stream fixes them from its own first rows{same_units}")


def _renumbered(records: list) -> list:
    """The records in turn, absorbed batches numbered 1, 2, ... (a skipped one carries the count before it)."""
    out = []
    count = 0
    for record in records:
        record = dict(record)
        if not record.get("skipped", False):
            count += 1
        record["batch"] = count
        out.append(record)
    return out
