"""The `velomar` command: fit, predict and demo.

    velomar fit DATA --target COL [--features A B ...] --batch-rows N --checkpoint OUT.npz [--resume IN.npz]
    velomar predict MODEL.npz DATA -o OUT.csv
    velomar demo [--rows N] [--plot FILE.png]

Failures caused by the input (a missing column, a non-numeric value, an
unreadable file, an unusable checkpoint) end with one line on stderr and exit
status 1; output files are written atomically, so a failed run leaves none
behind, nor a damaged previous one.
"""

from __future__ import annotations

import argparse
import sys
import warnings

import numpy as np

from .atomic import atomic_write
from .backends import BACKENDS, BackendUnavailableError
from .checkpoint import CheckpointError, load_checkpoint
from .datafiles import DataError, open_table
from .estimator import ConvergenceWarning, RenewableHuberRegressor
from .progress import Progress

__all__ = ["main"]

EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """A refused command; its message is printed as the one error line."""


# -- argument parsing ---------------------------------------------------------


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}") from None
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}")
    return value


def _column_list(values):
    """Feature names given as separate words and/or comma-separated lists."""
    names = []
    for value in values or []:
        names.extend(part.strip() for part in value.split(",") if part.strip())
    return names


def build_parser():
    parser = argparse.ArgumentParser(
        prog="velomar",
        description="Streaming (renewable) Huber regression on a CUDA device or the CPU.",
    )
    parser.add_argument("--traceback", action="store_true", help="show the full traceback of an internal error")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    fit = commands.add_parser("fit", help="fit a model on a CSV or Parquet file, batch by batch",
                              description="Fit a renewable Huber regression on a CSV or Parquet file, "
                                          "streaming it in batches, and write a checkpoint.")
    fit.add_argument("data", metavar="DATA", help="CSV (with a header line) or Parquet file")
    fit.add_argument("--target", required=True, metavar="COL", help="column to predict")
    fit.add_argument("--features", nargs="+", metavar="COL",
                     help="feature columns (names or comma-separated lists); default: every other column, "
                          "or the checkpoint's features when resuming")
    fit.add_argument("--weight", metavar="COL", help="column of non-negative sample weights")
    fit.add_argument("--batch-rows", type=_positive_int, required=True, metavar="N", help="rows per batch")
    fit.add_argument("--checkpoint", required=True, metavar="OUT.npz", help="checkpoint file to write")
    fit.add_argument("--resume", metavar="IN.npz", help="continue the stream of this checkpoint")
    model = fit.add_argument_group("model options (when resuming, given ones override the checkpoint's)")
    model.add_argument("--penalty", choices=("none", "l1"))
    model.add_argument("--tau", type=float, help="Huber threshold in residual-scale units (default 1.345)")
    model.add_argument("--scale", help="residual scale: 'auto' (estimated from the first batch) or a number")
    model.add_argument("--lambda-scale", type=float, help="multiplier of the L1 weight (default 1.0)")
    model.add_argument("--ridge", type=float, help="Hessian ridge (default 1e-8)")
    model.add_argument("--tol", type=float, help="convergence tolerance (default 1e-6)")
    model.add_argument("--max-iter", type=int, help="iteration limit per batch (default 100)")
    model.add_argument("--bandwidth-scale", type=float, help="curvature bandwidth factor (default 1.0)")
    model.add_argument("--no-intercept", action="store_true", help="fit without an intercept")
    model.add_argument("--dtype", choices=("float64", "float32"))
    _add_engine_options(fit)
    _add_format_option(fit)
    fit.add_argument("--quiet", action="store_true", help="no progress bar")
    fit.set_defaults(handler=command_fit)

    predict = commands.add_parser("predict", help="write predictions of a checkpointed model to a CSV file",
                                  description="Predict with a checkpointed model, streaming the data file.")
    predict.add_argument("model", metavar="MODEL.npz", help="checkpoint written by 'velomar fit'")
    predict.add_argument("data", metavar="DATA", help="CSV or Parquet file with the model's feature columns")
    predict.add_argument("-o", "--output", required=True, metavar="OUT.csv", help="CSV file to write")
    predict.add_argument("--features", nargs="+", metavar="COL",
                         help="feature columns, in the model's order (default: the names stored in the model)")
    predict.add_argument("--batch-rows", type=_positive_int, default=65_536, metavar="N",
                         help="rows per batch (default 65536)")
    _add_engine_options(predict)
    _add_format_option(predict)
    predict.set_defaults(handler=command_predict)

    demo = commands.add_parser("demo", help="fit a heavy-tailed stream with outliers and compare with least squares",
                               description="Generate a heavy-tailed stream with gross outliers, fit it batch by "
                                           "batch, compare the coefficient error with ordinary least squares and "
                                           "plot it against rows seen.")
    demo.add_argument("--rows", type=_positive_int, default=200_000, metavar="N", help="rows in the stream")
    demo.add_argument("--features", type=_positive_int, default=5, metavar="P", help="number of features")
    demo.add_argument("--batch-rows", type=_positive_int, default=5_000, metavar="N", help="rows per batch")
    demo.add_argument("--outliers", type=_fraction, default=0.05, metavar="FRACTION",
                      help="share of contaminated rows (default 0.05)")
    demo.add_argument("--seed", type=int, default=0)
    demo.add_argument("--plot", default="velomar-demo.png", metavar="FILE.png",
                      help="PNG file for the error plot (default velomar-demo.png)")
    demo.add_argument("--no-plot", action="store_true", help="skip the plot")
    demo.add_argument("--dtype", choices=("float64", "float32"), default="float64")
    _add_engine_options(demo)
    demo.add_argument("--quiet", action="store_true", help="no progress bar")
    demo.set_defaults(handler=command_demo)
    return parser


def _add_engine_options(parser):
    parser.add_argument("--backend", choices=BACKENDS, default="auto",
                        help="engine: cuda, numpy, or auto (cuda when a device is available)")
    parser.add_argument("--device", type=int, default=None, metavar="ID", help="CUDA device (default 0)")


def _add_format_option(parser):
    parser.add_argument("--format", choices=("csv", "parquet"), dest="file_format",
                        help="data format (default: from the file name or content)")


# -- fit ------------------------------------------------------------------------

_MODEL_OPTIONS = {
    "penalty": "penalty", "tau": "tau", "lambda_scale": "lambda_scale", "ridge": "ridge", "tol": "tol",
    "max_iter": "max_iter", "bandwidth_scale": "bandwidth_scale", "dtype": "dtype",
}


def _model_overrides(args):
    overrides = {param: getattr(args, option) for option, param in _MODEL_OPTIONS.items()
                 if getattr(args, option) is not None}
    if args.scale is not None:
        if args.scale == "auto":
            overrides["scale"] = "auto"
        else:
            try:
                overrides["scale"] = float(args.scale)
            except ValueError:
                raise CommandError(f"--scale must be 'auto' or a number, got {args.scale!r}") from None
    if args.device is not None:
        overrides["device_id"] = args.device
    return overrides


def command_fit(args):
    table = open_table(args.data, args.file_format)
    overrides = _model_overrides(args)
    features = _column_list(args.features)

    if args.resume:
        estimator = load_checkpoint(args.resume, backend=args.backend,
                                    n_features=len(features) if features else None)
        stored = [str(name) for name in getattr(estimator, "feature_names_in_", [])]
        if not features:
            if not stored:
                raise CommandError(f"{args.resume}: the checkpoint has no feature names; give --features")
            features = stored
        elif stored and features != stored:
            raise CommandError(f"{args.resume}: the checkpoint was fitted on features {', '.join(stored)}, "
                               f"not {', '.join(features)}")
        for name in ("dtype", "scale", "device_id"):
            if name in overrides and overrides.pop(name) != getattr(estimator, name):
                raise CommandError(f"--{name.replace('_id', '').replace('_', '-')} cannot change when resuming "
                                   f"(the checkpoint has {getattr(estimator, name)!r})")
        if args.no_intercept and estimator.fit_intercept:
            raise CommandError("--no-intercept cannot change when resuming (the checkpoint has an intercept)")
        estimator.set_params(**overrides)
    else:
        if not features:
            excluded = {args.target, args.weight}
            features = [name for name in table.columns if name not in excluded]
            if not features:
                raise CommandError(f"{args.data}: no feature columns besides the target {args.target!r}")
        estimator = RenewableHuberRegressor(fit_intercept=not args.no_intercept, backend=args.backend,
                                            **overrides)
    if args.target in features:
        raise CommandError(f"the target column {args.target!r} is also listed as a feature")
    try:
        estimator._validate_params()
    except (TypeError, ValueError) as error:
        raise CommandError(str(error)) from None

    columns = features + [args.target] + ([args.weight] if args.weight else [])
    table.require(columns)
    progress = Progress("fit", enabled=not args.quiet)
    history_before = len(estimator.diagnostics_) if args.resume else 0
    rows_before = estimator.n_samples_seen_ if args.resume else 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # summarized from the diagnostics
        for first_row, batch in table.batches(columns, args.batch_rows):
            X = np.column_stack([batch[name] for name in features])
            y = batch[args.target]
            weights = batch[args.weight] if args.weight else None
            try:
                estimator.partial_fit(X, y, sample_weight=weights)
            except ValueError as error:
                raise CommandError(f"{args.data}: data rows {first_row + 1}-{first_row + len(y)}: "
                                   f"{error}") from None
            if not hasattr(estimator, "feature_names_in_"):
                estimator.feature_names_in_ = np.asarray(features, dtype=str)
            progress.update(len(y), table.progress())
    progress.close()
    if getattr(estimator, "n_samples_seen_", 0) == rows_before:
        raise CommandError(f"{args.data}: no data rows")

    estimator.save(args.checkpoint)
    out = sys.stdout
    print_coefficients(estimator, features, out)
    print(file=out)
    print_diagnostics(estimator.diagnostics_[history_before:], estimator, out)
    print(file=out)
    print(f"checkpoint written to {args.checkpoint} ({estimator.n_samples_seen_:,} rows in "
          f"{estimator.n_batches_:,} batches, backend {estimator.backend_})", file=out)
    return 0


def print_coefficients(estimator, features, out):
    rows = list(zip(features, estimator.coef_))
    if estimator.fit_intercept:
        rows.append(("(intercept)", estimator.intercept_))
    width = max(len("feature"), *(len(name) for name, _ in rows))
    print(f"{'feature':<{width}}  {'coefficient':>14}", file=out)
    for name, value in rows:
        print(f"{name:<{width}}  {float(value):>14.6g}", file=out)


def print_diagnostics(records, estimator, out):
    """Summary of this run's batches: convergence, iterations and the last batch's values."""
    if not records:
        return
    iterations = np.array([record["iterations"] for record in records])
    failed = [record["batch"] for record in records if not record["converged"]]
    fallbacks = sum(record["fallback"] for record in records)
    last = records[-1]
    print(f"batches {records[0]['batch']}-{last['batch']}: {len(records) - len(failed)} of {len(records)} "
          f"converged, iterations mean {iterations.mean():.1f} max {iterations.max()}, "
          f"regularized fallbacks {fallbacks}", file=out)
    print(f"last batch: objective {last['objective']:.6g}, lambda {last['lambda']:.3g}, "
          f"bandwidth {last['bandwidth']:.3g}, residual scale {estimator.scale_:.4g}", file=out)
    if failed:
        listed = ", ".join(map(str, failed[:10])) + (", ..." if len(failed) > 10 else "")
        print(f"warning: {len(failed)} batches did not converge ({listed}); "
              "consider --max-iter or --tol", file=out)


# -- predict ----------------------------------------------------------------------


def command_predict(args):
    estimator = load_checkpoint(args.model, backend=args.backend)
    if args.device is not None:
        estimator.set_params(device_id=args.device)
    stored = [str(name) for name in getattr(estimator, "feature_names_in_", [])]
    features = _column_list(args.features) or stored
    if not features:
        raise CommandError(f"{args.model}: the model has no feature names; give --features")
    if len(features) != estimator.n_features_in_:
        raise CommandError(f"{args.model}: the model has {estimator.n_features_in_} features, "
                           f"{len(features)} were given")
    table = open_table(args.data, args.file_format)
    table.require(features)
    fmt = "%.17g" if estimator.dtype == "float64" else "%.9g"
    rows = 0
    with atomic_write(args.output, "w") as handle:
        handle.write("prediction\n")
        for first_row, batch in table.batches(features, args.batch_rows):
            X = np.column_stack([batch[name] for name in features])
            try:
                prediction = estimator.predict(X)
            except ValueError as error:
                raise CommandError(f"{args.data}: data rows {first_row + 1}-{first_row + X.shape[0]}: "
                                   f"{error}") from None
            np.savetxt(handle, prediction, fmt=fmt)
            rows += X.shape[0]
    print(f"{rows:,} predictions written to {args.output}")
    return 0


# -- demo -----------------------------------------------------------------------------


def command_demo(args):
    from .demo import run_demo

    progress = Progress("demo", enabled=not args.quiet)
    run_demo(rows=args.rows, n_features=args.features, batch_rows=args.batch_rows, outlier_fraction=args.outliers,
             seed=args.seed, plot=None if args.no_plot else args.plot, backend=args.backend, dtype=args.dtype,
             progress=progress)
    return 0


# -- entry point ----------------------------------------------------------------------


def main(argv=None):
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.handler(args)
    except (CommandError, DataError, CheckpointError, BackendUnavailableError) as error:
        _error_line(str(error))
    except KeyboardInterrupt:
        print("velomar: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as error:
        if args.traceback:
            raise
        _error_line(_describe(error))
    return EXIT_FAILURE


def _describe(error):
    if isinstance(error, OSError) and error.strerror:
        where = f"{error.filename}: " if error.filename else ""
        return f"{where}{error.strerror}"
    return f"{type(error).__name__}: {error}"


def _error_line(message):
    line = " ".join(str(message).split())
    try:
        print(f"velomar: error: {line}", file=sys.stderr)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
