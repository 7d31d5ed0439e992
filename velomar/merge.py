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
penalty, residual scale and categorical coding, as each stream was fitted
with (the stream keeps them; an estimator's parameters set after its fit do
not count).  Streams started independently standardize their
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
the same rows twice (a model given twice, copies of one model, or two models
continued from one checkpoint: every stream carries the identities of the
streams whose rows it holds, drawn at random when a stream absorbs its first
batch); models keeping different covariance types; a model whose estimated
scale is still provisional.  A shard whose rows left its information at zero
adds its rows and counts and nothing else.
"""

from __future__ import annotations

from typing import Iterable, Optional

from .estimator import NotFittedError, RenewableHuberRegressor, stream_settings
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
    _check_fitted(model, "cannot start a shard of the model")
    params = _params(model, backend)
    stream = model.stream_.empty_like(params)
    return type(model).from_stream(stream, params=params, feature_names=_names(model),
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
            raise TypeError(f"cannot merge: model {index + 1} of {len(models)} is a {type(model).__name__}, "
                            "not a RenewableHuberRegressor")
        _check_fitted(model, f"cannot merge: model {index + 1} of {len(models)}")
    first = models[0]
    for index, model in enumerate(models):
        _check_compatible(first, model, index + 1)
    _check_distinct(models)
    params = _params(first, backend)
    stream = RenewableStream.combine([model.stream_ for model in models], params)
    return type(first).from_stream(stream, params=params, feature_names=_names(first),
                                               target_name=_target(models))


def _params(model, backend):
    """`model`'s parameters, with `backend` when one is given."""
    params = stream_settings(model)
    if backend is not None:
        params["backend"] = backend
    return params


def _target(models):
    for model in models:
        if getattr(model, "target_name_", None) is not None:
            return model.target_name_
    return None


def _check_fitted(model, what: str) -> None:
    if model.__sklearn_is_fitted__():
        if model.stream_.warming_up:
            stream = model.stream_
            raise ValueError(
                f"{what}: its residual scale is still being estimated ({stream.n_samples_kept} rows "
                f"kept of the {stream.warmup_target} with positive weight it waits for); pass it more rows, "
                "or fit every model with the same scale= from its first batch")
        return
    held = int(getattr(model, "n_samples_held_", 0) or 0)
    if held:
        raise NotFittedError(
            f"{what}: it holds {held} rows not yet absorbed (its residual scale and units need more rows); "
            "pass it more rows, or fit it again with scale= a number from its first batch")
    raise NotFittedError(f"{what}: it is not fitted; fit it, or start it from a fitted model with "
                         "velomar.shard_like")


def _names(model):
    names = getattr(model, "feature_names_in_", None)
    return None if names is None else [str(name) for name in names]


def _check_distinct(models) -> None:
    """Refuse models that hold the same rows (one model twice, copies, or continuations of one checkpoint)."""
    seen = {}
    for index, model in enumerate(models, start=1):
        for identity in model.stream_.lineage:
            if identity in seen:
                raise ValueError(
                    f"cannot merge: models {seen[identity]} and {index} hold the same rows (one model given "
                    "twice, copies of one model, or two models continued from one checkpoint); merging them "
                    "would count those rows twice; merge shards that started apart (velomar.shard_like)")
        for identity in model.stream_.lineage:
            seen[identity] = index


def _check_compatible(first, model, index: int) -> None:
    """Refuse a model whose stream was not fitted on the same problem as the first one's."""
    def refuse(what, theirs, ours, advice=""):
        raise ValueError(f"cannot merge: model {index} was fitted with {what} {theirs!r}, model 1 with "
                         f"{ours!r}{advice}")

    stream, reference = model.stream_, first.stream_
    if stream.fitted_penalty() == "l1":
        raise ValueError(
            f"cannot merge: model {index} was fitted with penalty='l1'; a lasso estimate is not the centre of "
            "its quadratic approximation (the penalty's subgradient balances its score, not J), so information "
            "weighting does not give the lasso fit of all the rows; fit L1 streams on one engine "
            "(velomar.dask strategy 'sequential')")
    if model is first:
        return
    if stream.n_features != reference.n_features:
        refuse("n_features_in_", stream.n_features, reference.n_features)
    if _names(model) != _names(first):
        refuse("feature names", _names(model), _names(first))
    theirs, ours = getattr(model, "target_name_", None), getattr(first, "target_name_", None)
    if theirs is not None and ours is not None and str(theirs) != str(ours):
        refuse("target", theirs, ours)
    fitted, fitted_first = stream.structure, reference.structure
    for name in ("fit_intercept", "dtype"):
        if fitted[name] != fitted_first[name]:
            refuse(name, fitted[name], fitted_first[name])
    if stream.loss_words() != reference.loss_words():
        refuse("the loss", stream.loss_words(), reference.loss_words(),
               "; only models of the same loss and level solve the same problem")
    if stream.loss == "huber":
        tau, tau_first = float(stream.settings["tau"]), float(reference.settings["tau"])
        if tau != tau_first:
            refuse("tau", tau, tau_first)
    elif stream.bandwidth != reference.bandwidth:
        refuse("bandwidth", stream.bandwidth, reference.bandwidth,
               "; give every model the same bandwidth=, or start them from one fitted model with "
               "velomar.shard_like")
    if stream.forgetting != reference.forgetting:
        refuse("forgetting", stream.forgetting, reference.forgetting,
               "; streams that discount their past differently cannot be combined")
    if {fitted["covariance"], fitted_first["covariance"]} == {"model", "sandwich"}:
        refuse("covariance", fitted["covariance"], fitted_first["covariance"],
               "; merge models that keep the same covariance type")
    if stream.scale != reference.scale:
        refuse("residual scale", stream.scale, reference.scale,
               "; models merge only with the same residual scale: give every model the same scale=, or start "
               "them from one fitted model with velomar.shard_like")
    _check_same_coding(stream.coding, reference.coding, index)


def _check_same_coding(coding, reference, index: int) -> None:
    """Refuse categorical codings that give the same design column another meaning."""
    if coding == reference:
        return
    if coding is None or reference is None:
        coded = (coding or reference)["levels"]
        which = 1 if coding is None else index
        raise ValueError(f"cannot merge: model {which} has no record of how column "
                         f"{next(iter(coded))!r} was coded, the other codes it with levels "
                         f"{', '.join(next(iter(coded.values())))}; merge models coded alike")
    columns = list(dict.fromkeys([*reference["levels"], *coding["levels"]]))
    for column in columns:
        theirs, ours = coding["levels"].get(column), reference["levels"].get(column)
        full = (column in coding["full"], column in reference["full"])
        if theirs != ours or full[0] != full[1]:
            describe = lambda levels, whole: ("not categorical" if levels is None else
                                              f"levels {', '.join(levels)}" + (" (every level coded)" if whole
                                                                               else f", reference {levels[0]}"))
            raise ValueError(f"cannot merge: column {column!r} is coded with {describe(theirs, full[0])} in model "
                             f"{index} and {describe(ours, full[1])} in model 1; the same design column would "
                             "mean different things; fit both with the same --levels")
    if coding["features"] != reference["features"]:
        raise ValueError(f"cannot merge: model {index} has input columns {', '.join(coding['features'])}, model 1 "
                         f"{', '.join(reference['features'])}")
