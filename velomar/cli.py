"""The `velomar` command: fit, predict, plot and demo.

    velomar fit DATA --target COL [--features A B ...] --batch-rows N --checkpoint OUT.npz [--resume IN.npz]
                [--categorical COL,...] [--missing drop] [--trace TRACE.csv]
    velomar predict MODEL.npz DATA -o OUT.csv
    velomar plot TRACE.csv [-o PATHS.png]
    velomar demo [--rows N] [--plot FILE.png]

DATA ``-`` is CSV read from standard input, ``-o -`` writes predictions to
standard output.  Failures caused by the input (a missing column, a
non-numeric value, an unreadable file, an unusable checkpoint, an output path
that cannot be written) end with one line on stderr and exit status 1.  Every
output path is checked before any data is read; output files are written
atomically, so a failed run leaves none behind, nor a damaged previous one.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import math
import os
import re
import shlex
import signal
import stat
import sys
import tempfile
import threading
import time
import warnings
from collections import Counter

from .atomic import atomic_write
from .choices import BACKENDS, MISSING_POLICIES, UNKNOWN_POLICIES

# Everything the commands use beyond the parser brings in NumPy, and the
# estimator, its statistics and the trace bring in scikit-learn and SciPy
# (seconds on a busy machine): main() imports them once the arguments are
# parsed, so that --version, --help and a usage error answer at once.
np = backends = BackendUnavailableError = None
CheckpointError = RunRecord = categorical_coding = run_record = None
CategoricalCoding = CodingError = UnknownLevelError = None
STDIN = DataError = fingerprint = incomplete_rows = open_table = source_change = RowSample = None
ConvergenceWarning = RenewableHuberRegressor = load_checkpoint = save_checkpoint = None
InferenceError = check_inference_penalty = Trace = TraceError = min_rows_for_scale = None
TRACE_INTERCEPT = MIN_SCALE = MAX_SCALE = scale_sample_rows = None


def _import_commands():
    global np, backends, BackendUnavailableError
    global CheckpointError, RunRecord, categorical_coding, run_record
    global CategoricalCoding, CodingError, UnknownLevelError
    global STDIN, DataError, fingerprint, incomplete_rows, open_table, source_change, RowSample
    global ConvergenceWarning, RenewableHuberRegressor, load_checkpoint, save_checkpoint
    global InferenceError, check_inference_penalty, Trace, TraceError, min_rows_for_scale
    global TRACE_INTERCEPT, MIN_SCALE, MAX_SCALE, scale_sample_rows
    import numpy as np

    from . import backends
    from .backends import BackendUnavailableError
    from .checkpoint import CheckpointError, RunRecord, categorical_coding, run_record
    from .coding import CategoricalCoding, CodingError, UnknownLevelError
    from .datafiles import STDIN, DataError, fingerprint, incomplete_rows, open_table, source_change
    from .sampling import RowSample
    from .estimator import ConvergenceWarning, RenewableHuberRegressor, load_checkpoint, save_checkpoint
    from .inference import InferenceError, check_inference_penalty
    from .trace import INTERCEPT as TRACE_INTERCEPT, Trace, TraceError
    from .stream import MAX_SCALE, MIN_SCALE
    from .units import min_rows_for_scale, scale_sample_rows

__all__ = ["main"]

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

# Rows per batch: far beyond any memory, and within what the readers take.
MAX_BATCH_ROWS = 2**31 - 1
# Beyond this the L1 weight overflows (and every slope is zero long before).
MAX_LAMBDA_SCALE = 1e6
# Levels of one categorical column accepted without --max-levels: each is a model column, and a batch's
# update costs p^2 per row in p columns (1,000 levels: a million multiply-adds per row).
DEFAULT_MAX_LEVELS = 1_000
# Panels `velomar plot` draws unless --terms names them.
MAX_PANELS = 12


class CommandError(Exception):
    """A refused command; its message is printed as the one error line."""


class Interrupted(Exception):
    """Ctrl-C, with the line that says what was kept."""


def _version():
    try:
        from . import __version__
    except ImportError:
        __version__ = None
    if __version__ is None:
        from importlib.metadata import PackageNotFoundError, version

        try:
            __version__ = version("velomar")
        except PackageNotFoundError:
            __version__ = "unknown"
    return __version__


# -- argument parsing ---------------------------------------------------------


def _integer_at_least(minimum, kind, maximum=None):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = minimum - 1
        if value < minimum:
            raise argparse.ArgumentTypeError(f"expected a {kind} integer, got {text!r}")
        if maximum is not None and value > maximum:
            raise argparse.ArgumentTypeError(f"expected at most {maximum:,}, got {text}")
        return value

    return parse


_positive_int = _integer_at_least(1, "positive")
_batch_rows = _integer_at_least(1, "positive", MAX_BATCH_ROWS)
_count = _integer_at_least(0, "non-negative")


class _ShowVersion(argparse.Action):
    """--version: the package's version, looked up only when asked for."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help="show program's version number and exit"):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"velomar {_version()}")
        parser.exit()


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line that points at --help, exit status 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}; see '{self.prog} --help'\n")


def _fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}") from None
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(f"expected a number between 0 and 1, got {text!r}")
    return value


def _column_list(values, option="--features"):
    """Feature names given as separate words and/or comma-separated lists (a name in double quotes may
    hold commas, equals signs and surrounding spaces)."""
    names = []
    for value in values or []:
        names.extend(part for part in _split_list(value, option) if part)
    return names


def _split_list(text, option):
    """The items of a comma-separated list: unquoted ones stripped of spaces, "quoted" ones kept as they
    are ("" inside quotes is one double quote)."""
    items = []
    at = 0
    while True:
        while at < len(text) and text[at] == " ":
            at += 1
        if at < len(text) and text[at] == '"':
            item, at = _quoted(text, at, option)
            while at < len(text) and text[at] == " ":
                at += 1
            if at < len(text) and text[at] != ",":
                raise CommandError(f"{option} {text!r}: text after the closing quote of {item!r}; separate "
                                   "names with commas")
        else:
            end = text.find(",", at)
            end = len(text) if end < 0 else end
            item, at = text[at:end].strip(), end
        items.append(item)
        if at >= len(text):
            return items
        at += 1  # the comma


def _quoted(text, at, option):
    """The quoted name starting at text[at] (a double quote) and the position after its closing quote."""
    item = []
    at += 1
    while at < len(text):
        if text[at] == '"':
            if text[at + 1:at + 2] == '"':
                item.append('"')
                at += 2
                continue
            return "".join(item), at + 1
        item.append(text[at])
        at += 1
    raise CommandError(f"{option} {text!r}: a double quote is not closed")


def build_parser():
    parser = _Parser(
        prog="velomar",
        description="Streaming (renewable) Huber regression on a CUDA device or the CPU.",
    )
    parser.add_argument("--version", action=_ShowVersion)
    parser.add_argument("--traceback", action="store_true", help="show the full traceback of an internal error")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    fit = commands.add_parser("fit", help="fit a model on a CSV or Parquet file, batch by batch",
                              description="Fit a renewable Huber regression on a CSV or Parquet file, "
                                          "streaming it in batches, and write a checkpoint.")
    fit.add_argument("data", metavar="DATA", help="CSV (with a header line) or Parquet file; - reads CSV from "
                                                  "standard input")
    fit.add_argument("--target", required=True, metavar="COL", help="column to predict")
    fit.add_argument("--features", nargs="+", metavar="COL",
                     help="feature columns (names or comma-separated lists); default: every other column, "
                          "or the checkpoint's features when resuming")
    fit.add_argument("--weight", metavar="COL", help="column of non-negative sample weights")
    fit.add_argument("--batch-rows", type=_batch_rows, required=True, metavar="N", help="rows per batch")
    fit.add_argument("--passes", type=_positive_int, default=1, metavar="N",
                     help="read the file up to N times: after the stream's pass, each further pass is a Newton "
                          "step of the objective of all rows, which brings a stream that changes with time to the "
                          "fit of all rows at once; stops when a step changes the coefficients by less than --tol "
                          "(default 1)")
    fit.add_argument("--checkpoint", required=True, metavar="OUT.npz", help="checkpoint file to write")
    fit.add_argument("--checkpoint-every", type=_positive_int, metavar="N",
                     help="also write the checkpoint after every N batches, so that an interrupted run "
                          "can be resumed")
    fit.add_argument("--resume", metavar="IN.npz",
                     help="continue the stream of this checkpoint; on the data it was fitted on, after the "
                          "rows it already holds")
    fit.add_argument("--skip-rows", type=_count, metavar="N",
                     help="skip the first N data rows (for data other than the checkpoint's; on the same "
                          "data it must agree with the checkpoint's record)")
    fit.add_argument("--force", action="store_true",
                     help="replace an existing --checkpoint file that this run does not continue")
    fit.add_argument("--summary-csv", metavar="OUT.csv",
                     help="also write the coefficient table (estimate, standard error, z, p-value and 95%% "
                          "interval per term) as CSV")
    fit.add_argument("--trace", metavar="TRACE.csv",
                     help="also write one row per batch: rows seen, coefficients, standard errors, drift test, "
                          "scale ratio, dropped rows, prequential error (draw it with velomar plot); when "
                          "resuming, the resumed run's trace is continued")
    fit.add_argument("--time-column", metavar="COL",
                     help="record each batch's first and last value of this column (dates or numbers) in the "
                          "trace, for velomar plot to draw against")
    columns = fit.add_argument_group("categorical columns (when resuming, the checkpoint's coding is kept)")
    columns.add_argument("--categorical", nargs="+", metavar="COL",
                         help="feature columns holding categories (names or comma-separated lists), coded as "
                              "indicator columns with the first level as reference")
    columns.add_argument("--levels", action="append", metavar="COL=A,B,...",
                         help="the levels of a categorical column, the first the reference (repeat for each "
                              "column); default: the sorted levels of the file's complete rows (read in a first "
                              "pass), or of the first batch on standard input; spaces around a level are dropped; "
                              "a column or level in double quotes may hold commas, equals signs and spaces "
                              "(\"\" for a quote)")
    columns.add_argument("--max-levels", type=_positive_int, metavar="N",
                         help=f"most levels a categorical column may have (default {DEFAULT_MAX_LEVELS:,}); "
                              "each level is a model column and every row costs p squared operations in p "
                              "columns")
    _add_unknown_level_option(columns)
    model = fit.add_argument_group("model options (when resuming, given ones override the checkpoint's)")
    model.add_argument("--penalty", choices=("none", "l1"))
    model.add_argument("--tau", type=float, help="Huber threshold in residual-scale units (default 1.345)")
    model.add_argument("--scale", help="residual scale: 'auto' (estimated from a uniform sample of the file, "
                                       "or the first rows of standard input) or a number")
    model.add_argument("--scale-from-first-rows", action="store_true",
                       help="with --scale auto, estimate the scale from the first rows as a stream does, "
                            "skipping the first pass that samples the whole file")
    model.add_argument("--lambda-scale", type=float, help="multiplier of the L1 weight (default 1.0)")
    model.add_argument("--ridge", type=float, help="Hessian ridge (default 1e-8)")
    model.add_argument("--tol", type=float, help="convergence tolerance (default 1e-6)")
    model.add_argument("--max-iter", type=int, help="iteration limit per batch (default 100)")
    model.add_argument("--bandwidth-scale", type=float, help="curvature bandwidth factor (default 1.0)")
    model.add_argument("--no-intercept", action="store_true", help="fit without an intercept")
    model.add_argument("--dtype", choices=("float64", "float32"))
    model.add_argument("--covariance", choices=("model", "sandwich", "none"),
                       help="standard errors: model-based (default), sandwich (valid under heteroscedastic "
                            "errors) or none")
    model.add_argument("--missing", choices=MISSING_POLICIES,
                       help="rows with a missing value (empty field, NA, NaN, Parquet null): raise (default) "
                            "stops with an error, drop leaves them out and counts them")
    model.add_argument("--forgetting", type=float, metavar="LAMBDA",
                       help="discount of the past before each batch, in (0, 1]; 1 (default) keeps it all")
    model.add_argument("--drift-alpha", type=float, metavar="ALPHA",
                       help="level at which a batch's drift test flags it, in (0, 1)")
    _add_quantile_options(model)
    _add_engine_options(fit)
    _add_format_option(fit)
    _add_dask_options(fit)
    fit.add_argument("--quiet", action="store_true", help="no progress bar")
    fit.set_defaults(handler=command_fit, options=fit)

    predict = commands.add_parser("predict", help="write predictions of a checkpointed model to a CSV file",
                                  description="Predict with a checkpointed model, streaming the data file.")
    predict.add_argument("model", metavar="MODEL.npz", help="checkpoint written by 'velomar fit'")
    predict.add_argument("data", metavar="DATA", help="CSV or Parquet file with the model's feature columns; "
                                                      "- reads CSV from standard input")
    predict.add_argument("-o", "--output", required=True, metavar="OUT.csv",
                         help="CSV file to write; - writes to standard output")
    predict.add_argument("--features", nargs="+", metavar="COL",
                         help="feature columns: the model's own names in any order (they are matched by name), "
                              "or, for a model without stored names, the columns in the model's order")
    predict.add_argument("--batch-rows", type=_batch_rows, default=65_536, metavar="N",
                         help="rows per batch (default 65536)")
    predict.add_argument("--missing", choices=MISSING_POLICIES,
                         help="rows with a missing feature: raise stops with an error, drop leaves their "
                              "prediction empty (default: as the model was fitted)")
    _add_unknown_level_option(predict)
    _add_engine_options(predict)
    _add_format_option(predict)
    predict.set_defaults(handler=command_predict)

    plot = commands.add_parser("plot", help="draw the coefficient paths and drift tests of a trace",
                               description="Draw the coefficient paths with 95% intervals and each batch's drift "
                                           "test p-value from a trace written by 'velomar fit --trace'.")
    plot.add_argument("trace", metavar="TRACE.csv", help="trace written by velomar fit --trace")
    plot.add_argument("-o", "--output", metavar="PATHS.png",
                      help="PNG file to write (default: the trace's name with .png)")
    plot.add_argument("--terms", nargs="+", metavar="NAME",
                      help="the terms to draw, e.g. dep_delay 'carrier[UA]' '(intercept)', or a categorical "
                           "column's name for all its levels in one panel (default: the intercept and the "
                           f"numeric terms, then one panel per categorical column, at most {MAX_PANELS} panels)")
    plot.set_defaults(handler=command_plot)

    demo = commands.add_parser("demo", help="fit a heavy-tailed stream with outliers and compare with least squares",
                               description="Generate a heavy-tailed stream with gross outliers, fit it batch by "
                                           "batch, compare the coefficient error with ordinary least squares and "
                                           "a full-data Huber refit, and plot it against rows seen.")
    demo.add_argument("--rows", type=_positive_int, default=200_000, metavar="N", help="rows in the stream")
    demo.add_argument("--features", type=_positive_int, default=5, metavar="P", help="number of features")
    demo.add_argument("--batch-rows", type=_batch_rows, default=5_000, metavar="N", help="rows per batch")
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


def _add_quantile_options(group):
    group.add_argument("--loss", choices=("huber", "quantile"),
                       help="huber (default) or quantile: the conditional quantile of --quantile, by the "
                            "smoothed check loss")
    group.add_argument("--quantile", metavar="Q[,Q...]",
                       help="quantile level(s) in (0, 1) for --loss quantile (default 0.5); several, comma-"
                            "separated, fit one model per level, each written to OUT-qLEVEL.npz")
    group.add_argument("--bandwidth", metavar="H",
                       help="smoothing bandwidth of the quantile loss: 'auto' (default: the rule for the "
                            "file's rows) or a positive number in the units of the target")


def _quantile_levels(args):
    """The levels of --quantile as floats (None when not given); a one-line error for a bad list."""
    if args.quantile is None:
        return None
    try:
        levels = [float(part) for part in args.quantile.split(",")]
    except ValueError:
        raise CommandError(f"--quantile must be numbers in (0, 1), comma-separated, got {args.quantile!r}") from None
    for level in levels:
        if not 0.0 < level < 1.0:
            raise CommandError(f"--quantile {level:g} is outside (0, 1); a quantile level lies strictly between "
                               "0 and 1")
    if len(set(levels)) != len(levels):
        raise CommandError(f"--quantile lists a level twice: {args.quantile}")
    return levels


def _quantile_requested(args):
    """True for a fit of the quantile loss (--loss quantile, or --quantile / --bandwidth without --loss)."""
    if args.loss == "huber":
        for option, value in (("--quantile", args.quantile), ("--bandwidth", args.bandwidth)):
            if value is not None:
                raise CommandError(f"{option} is an option of --loss quantile, not of the Huber loss")
        return False
    return args.loss == "quantile" or args.quantile is not None or args.bandwidth is not None


def _quantile_overrides(args, overrides):
    """The estimator parameters of a quantile fit: the Huber-only options refused, --quantile and --bandwidth."""
    for option, param in (("--tau", "tau"), ("--lambda-scale", "lambda_scale"),
                          ("--bandwidth-scale", "bandwidth_scale")):
        if param in overrides:
            raise CommandError(f"{option} is an option of the Huber loss, not of --loss quantile")
    penalty = overrides.pop("penalty", "none")
    if penalty == "l1":
        raise CommandError("--penalty l1: the L1 penalty is available for the Huber loss only")
    params = dict(overrides)
    levels = _quantile_levels(args)
    if levels is not None:
        params["quantile"] = levels[0]
    if args.bandwidth is not None and args.bandwidth != "auto":
        try:
            params["bandwidth"] = float(args.bandwidth)
        except ValueError:
            raise CommandError(f"--bandwidth must be 'auto' or a positive number, got {args.bandwidth!r}") from None
        if not (math.isfinite(params["bandwidth"]) and params["bandwidth"] > 0):
            raise CommandError(f"--bandwidth must be 'auto' or a positive number, got {args.bandwidth}")
    return params


def _new_quantile_estimator(args, overrides):
    from .estimator import RenewableQuantileRegressor

    return RenewableQuantileRegressor(fit_intercept=not args.no_intercept, backend=args.backend,
                                      **_quantile_overrides(args, overrides))


def _check_resumed_loss(args, estimator, overrides):
    """Refuse, in one line, a resume whose loss options contradict the checkpoint's; the overrides it keeps."""
    from .estimator import RenewableQuantileRegressor

    quantile = isinstance(estimator, RenewableQuantileRegressor)
    fitted = "quantile" if quantile else "huber"
    if args.loss is not None and args.loss != fitted or (not quantile and (args.quantile or args.bandwidth)):
        asked = args.loss or "quantile"
        raise CommandError(f"{args.resume}: the checkpoint was fitted with the {fitted} loss, not the {asked} "
                           "loss; a stream keeps its loss (fit a new checkpoint for another)")
    if not quantile:
        return overrides
    overrides = _quantile_overrides(args, overrides)
    for name in ("quantile", "bandwidth"):
        if name in overrides and overrides.pop(name) != getattr(estimator, name):
            raise CommandError(f"--{name} cannot change when resuming (the checkpoint has "
                               f"{getattr(estimator, name)!r})")
    return overrides


def _plan_quantile_rows(estimator, sample):
    """The automatic bandwidth of a quantile fit plans for the file's rows, once the first pass counted them."""
    if sample is not None and getattr(estimator, "planned_rows", 0) is None \
            and estimator.get_params().get("bandwidth") == "auto" and sample.seen >= 2:
        estimator.set_params(planned_rows=int(sample.seen))


def _fit_levels(args, levels):
    """Several quantile levels: one fit per level, each writing its own checkpoint, trace and summary."""
    status = 0
    for level in levels:
        text = f"{level:g}"
        one = argparse.Namespace(**vars(args))
        one.quantile = text
        for name in ("checkpoint", "resume", "trace", "summary_csv"):
            path = getattr(args, name)
            if path is not None and path != STDIN:
                stem, extension = os.path.splitext(path)
                setattr(one, name, f"{stem}-q{text}{extension}")
        print(f"== quantile {text}: {one.checkpoint}", file=sys.stdout)
        status = command_fit(one) or status
        print(file=sys.stdout)
    return status


def _error_name(estimator):
    """What a batch's prequential error is: the mean absolute error, or the mean check loss of a quantile fit."""
    return "check loss" if getattr(estimator, "quantile", None) is not None else "MAE"


def _add_engine_options(parser):
    parser.add_argument("--backend", choices=BACKENDS, default="auto",
                        help="engine: cuda, numpy, or auto (cuda when a device is available)")
    parser.add_argument("--device", type=int, default=None, metavar="ID", help="CUDA device (default 0)")


def _add_unknown_level_option(parser):
    parser.add_argument("--unknown-level", choices=UNKNOWN_POLICIES, default="error",
                        help="a categorical level the coding does not have: error (default) stops, reference "
                             "codes it as the reference level and counts it")


def _add_format_option(parser):
    parser.add_argument("--format", choices=("csv", "parquet"), dest="file_format",
                        help="data format (default: from the file name or content)")


# -- output paths ---------------------------------------------------------------


def check_output_path(path, option, *, stdout=False):
    """Refuse an output path that cannot be written, before any work is done.

    The file is replaced atomically at the end, through a temporary file in
    its directory, so that directory must exist and take a new file; the
    check creates and removes one there.  ``-`` stands for standard output
    where `stdout` allows it.
    """
    if path == STDIN:
        if stdout:
            return
        raise CommandError(f"{option} needs a file name; the output cannot go to standard output")
    if os.path.isdir(path):
        raise CommandError(f"{path}: is a directory; give {option} a file name")
    if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode):
        raise CommandError(f"{path}: not a regular file; give {option} a file name")
    parent = os.path.dirname(path) or "."
    if not os.path.exists(parent):
        raise CommandError(f"{path}: directory {parent} does not exist")
    if not os.path.isdir(parent):
        raise CommandError(f"{path}: {parent} is not a directory")
    try:
        handle, probe = tempfile.mkstemp(dir=parent, prefix=".velomar-", suffix=".probe")
    except OSError as error:
        raise CommandError(f"{path}: cannot write in directory {parent} ({error.strerror or error})") from None
    os.close(handle)
    os.unlink(probe)


def _refuse_overwriting(output, option, inputs):
    """An output that is one of the inputs would be replaced while (or before) it is read."""
    if output == STDIN or not os.path.exists(output):
        return
    for what, path in inputs:
        if path and path != STDIN and os.path.exists(path) and os.path.samefile(output, path):
            raise CommandError(f"{output}: {option} would overwrite the {what}")


# -- progress -----------------------------------------------------------------------


class RowProgress:
    """A tqdm bar of rows processed, with the share of the input when it is known.

    On a stream that is not a terminal nothing is drawn while running; `close`
    prints one summary line instead, so logs get a single line.
    """

    def __init__(self, label, *, enabled=True, stream=None, rate=True, summary=True):
        self.label = label
        self.rate = rate  # whether the summary line gives rows per second
        self.summary = summary  # whether a stream that is not a terminal gets the summary line
        self.stream = sys.stderr if stream is None else stream
        self.enabled = enabled
        self.rows = 0
        self.batches = 0
        self.started = time.monotonic()
        self.bar = None
        if enabled and _is_terminal(self.stream):
            from tqdm import tqdm

            self.bar = tqdm(desc=label, unit=" rows", unit_scale=True, file=self.stream, dynamic_ncols=True,
                            leave=True, smoothing=0.1)

    def update(self, rows, fraction=None):
        """Count one batch of `rows` rows; `fraction` is the share of the input they bring the total to."""
        self.rows += rows
        self.batches += 1
        if self.bar is not None:
            if fraction:
                self.bar.total = max(self.rows, int(round(self.rows / fraction)))
            self.bar.set_postfix_str(_batches(self.batches), refresh=False)
            self.bar.update(rows)

    def close(self, finished=True):
        """End the display; the summary line is printed only for a finished run."""
        if self.bar is not None:
            if finished:
                self.bar.total = self.rows
                self.bar.refresh()
            self.bar.close()
            self.bar = None
        elif self.enabled and finished and self.summary:
            elapsed = max(time.monotonic() - self.started, 1e-9)
            try:
                rate = f", {self.rows / elapsed:,.0f} rows/s" if self.rate else ""
                print(f"{self.label}: {self.rows:,} rows in {_batches(self.batches)}, {elapsed:.1f} s{rate}",
                      file=self.stream, flush=True)
            except (OSError, ValueError):
                pass
        self.enabled = False


def _batches(count):
    return f"{count:,} batch" if count == 1 else f"{count:,} batches"


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


@contextlib.contextmanager
def _interrupts_deferred(reraise=True):
    """Hold Ctrl-C until the block is done (main thread only), then raise it unless `reraise` is false."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    received = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if received and reraise:
        raise KeyboardInterrupt


# -- fit ------------------------------------------------------------------------

_MODEL_OPTIONS = {
    "penalty": "penalty", "tau": "tau", "lambda_scale": "lambda_scale", "ridge": "ridge", "tol": "tol",
    "max_iter": "max_iter", "bandwidth_scale": "bandwidth_scale", "dtype": "dtype", "missing": "missing",
    "forgetting": "forgetting", "drift_alpha": "drift_alpha",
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
            if overrides["scale"] > 0 and not MIN_SCALE <= overrides["scale"] <= MAX_SCALE:
                raise CommandError(f"--scale {args.scale} is outside {MIN_SCALE:g} to {MAX_SCALE:g}, the residual "
                                   "scales the engine works with; give the size of a typical residual in the "
                                   "units of the target, or 'auto'")
    if args.device is not None:
        overrides["device_id"] = args.device
    if getattr(args, "covariance", None) is not None:
        overrides["covariance"] = None if args.covariance == "none" else args.covariance
    return overrides


def _stored_names(estimator):
    names = getattr(estimator, "feature_names_in_", None)
    return [] if names is None else [str(name) for name in names]


def _design(batch, features, named):
    """The batch's feature matrix: a table with the feature names, or a bare array for an unnamed model."""
    if named:
        import pyarrow as pa

        return pa.Table.from_arrays([batch[name] for name in features], names=list(features))
    return np.column_stack([batch[name] for name in features])


def _mark_names(estimator, features):
    """Record the feature names where the estimator did not take them from the data."""
    if getattr(estimator, "feature_names_in_", None) is None and hasattr(estimator, "coef_"):
        estimator.feature_names_in_ = np.asarray(features, dtype=object)


def _save(estimator, path, target, run=None, coding=None):
    """The checkpoint, with the coding of the categorical columns when there are any."""
    estimator.target_name_ = target
    plain = coding.to_plain() if coding is not None and coding.categorical else None
    save_checkpoint(estimator, path, run=run, coding=plain)


class FailedRun(Exception):
    """A fit that failed after writing a periodic checkpoint: the error, and what the checkpoint holds."""

    def __init__(self, error, note):
        super().__init__(str(error))
        self.error = error
        self.note = note


# Parameter names as the command line spells them.
_OPTIONS = {"device_id": "--device", "fit_intercept": "--no-intercept", "batch_size": "--batch-rows"}


def _option_message(message):
    """An estimator's parameter error, with the command-line option in place of the parameter."""
    def option(name):
        return _OPTIONS.get(name, "--" + name.replace("_", "-"))

    match = re.match(r"The '(\w+)' parameter of \w+ must be (.*)", message, re.S)
    if match:
        return f"{option(match.group(1))} must be {match.group(2)}"
    match = re.match(r"(\w+) must be (.*)", message, re.S)
    if match and match.group(1) not in ("backend",):
        return f"{option(match.group(1))} must be {match.group(2)}"
    return message


def _check_device(backend, device):
    """Refuse a --device the CUDA runtime does not have (only when the CUDA engine will run)."""
    if device is None or backends.resolve_backend(backend) != "cuda":
        return
    count = backends.device_count()
    if not 0 <= device < count:
        have = f"devices 0 to {count - 1}" if count > 1 else "device 0" if count else "no device"
        raise CommandError(f"--device {device}: no such CUDA device (the CUDA runtime sees {have})")


def _check_column_names(path, names):
    for name in names:
        if "\0" in name:
            raise CommandError(f"{path}: column name {name!r} holds a NUL character, which a checkpoint cannot "
                               "store; rename the column")
        if name == TRACE_INTERCEPT:
            raise CommandError(f"{path}: column {name!r} has the name of the intercept's term in the summary and "
                               "the trace; rename the column")


def _source(args):
    return "standard input" if args.data == STDIN else os.path.abspath(args.data)


def _rows_to_skip(args, record, identity, files=None):
    """Data rows to skip: the checkpoint's record on the same source (or on it with rows appended), else
    --skip-rows.

    The source the checkpoint's run read, changed otherwise since, is refused unless --skip-rows says
    where its new data starts: reading it from row 0 would fit its rows twice.  Returns (rows, from_record).
    """
    if record is None or identity is None or not record.digest:
        return args.skip_rows or 0, False
    change = source_change(files if files is not None else args.data, record.size, record.digest)
    if change.kind == "changed" and args.skip_rows is None and _same_path(record.source, args.data):
        raise CommandError(
            f"{args.data} changed since {args.resume} was written from its first {record.rows:,} data rows: "
            f"{change.what}; give --skip-rows N to take the file as new data from data row N, or resume from a "
            "checkpoint written from this file")
    if change.kind in ("same", "appended"):
        if args.skip_rows is not None and args.skip_rows != record.rows:
            effect = "fit some of them twice" if args.skip_rows < record.rows else "leave rows out"
            raise CommandError(f"{args.resume} holds the first {record.rows:,} data rows of {args.data}; "
                               f"--skip-rows {args.skip_rows} would {effect}; leave --skip-rows out to continue "
                               "after them")
        return record.rows, True
    return args.skip_rows or 0, False


def _same_path(recorded, given):
    """Whether the source a run record names is the file given now."""
    try:
        return os.path.realpath(recorded) == os.path.realpath(given)
    except (OSError, ValueError):
        return False

# Options that the command continuing a run does not repeat: it resumes the checkpoint it writes.
_NOT_REPEATED = {"command", "handler", "options", "traceback", "data", "checkpoint", "resume", "force", "skip_rows"}
# Options given once per value.
_REPEATED_OPTIONS = {"levels"}
_OPTION_NAMES = {"file_format": "--format"}


def _continue_command(args, rows, named):
    """The command that continues this run from its checkpoint: every option of the run, the checkpoint
    resumed (and, for data on standard input, the rows it holds skipped)."""
    words = ["velomar", "fit", args.data]
    parser = getattr(args, "options", None)
    for name, value in vars(args).items():
        if name in _NOT_REPEATED or value is None or value is False:
            continue
        if parser is not None and value == parser.get_default(name):
            continue
        option = _OPTION_NAMES.get(name, "--" + name.replace("_", "-"))
        if value is True:
            words.append(option)
        elif isinstance(value, list) and name in _REPEATED_OPTIONS:
            for item in value:
                words += [option, str(item)]
        elif isinstance(value, list):
            words += [option, *map(str, value)]
        else:
            words += [option, str(value)]
    words += ["--checkpoint", args.checkpoint, "--resume", args.checkpoint]
    if args.data == STDIN:
        words += ["--skip-rows", str(rows)]
    command = shlex.join(words)
    return command + (" (with the same data on standard input)" if args.data == STDIN else "")


def _kept_line(args, rows, named, replaced):
    """What the periodic checkpoint holds after a failed or interrupted run, and how to continue."""
    before = " (the file that was there before is replaced)" if replaced else ""
    return (f"{args.checkpoint} holds the first {rows:,} data rows of {_source(args)}{before}; "
            f"continue with: {_continue_command(args, rows, named)}")


def _stopped(args, error, rows, named, replaced):
    """The exception that ends a fit stopped by `error`, saying what the checkpoint holds."""
    if isinstance(error, KeyboardInterrupt):
        return Interrupted(_interrupted_line(args, rows, named, replaced))
    if rows is None:
        return error
    return FailedRun(error, _kept_line(args, rows, named, replaced))


def _open_unit_interval(args):
    """Refuse --forgetting outside (0, 1] and --drift-alpha outside (0, 1)."""
    if args.forgetting is not None and not 0.0 < args.forgetting <= 1.0:
        raise CommandError(f"--forgetting must be in (0, 1], got {args.forgetting:g}")
    if args.drift_alpha is not None and not 0.0 < args.drift_alpha < 1.0:
        raise CommandError(f"--drift-alpha must be in (0, 1), got {args.drift_alpha:g}")


def _parse_levels(values, categorical):
    """--levels COL=a,b,c options as {column: [levels]}."""
    declared = {}
    for value in values or []:
        if value.lstrip().startswith('"'):
            column, after = _quoted(value, value.index('"'), "--levels")
            equals, text = after and value[after:after + 1] == "=", value[after + 1:]
        else:
            column, equals, text = value.partition("=")
            column = column.strip()
        if not equals or not column:
            raise CommandError(f"--levels {value!r}: expected COL=LEVEL,LEVEL,... (the first level the reference)")
        if column not in categorical:
            raise CommandError(f"--levels {column}: {column!r} is not a --categorical column")
        if column in declared:
            raise CommandError(f"--levels names column {column!r} twice")
        levels = _split_list(text, f"--levels {column}")
        if any(not level for level in levels):
            raise CommandError(f"--levels {column}: a level name is empty in {text!r}")
        repeated = [level for level in dict.fromkeys(levels) if levels.count(level) > 1]
        if repeated:
            raise CommandError(f"--levels {column} names level {repeated[0]!r} twice")
        if len(levels) < 2:
            raise CommandError(f"--levels {column} names one level; a categorical column needs at least two "
                               "(the first is the reference)")
        declared[column] = levels
    return declared


def _missing_policy(estimator):
    return estimator.get_params().get("missing", "raise")


def _resumed_coding(args, estimator, plain, features, categorical, declared):
    """The input features and coding of the checkpoint to resume; refuses options that would change them.

    `plain` is the checkpoint's coding (`categorical_coding`) or None.
    """
    coding, inputs = _checkpoint_coding(args.resume, estimator, plain)
    if not features:
        if not inputs:
            raise CommandError(f"{args.resume}: the checkpoint has no feature names; give --features")
        features = inputs
    elif inputs:
        if sorted(features) != sorted(inputs):
            raise CommandError(f"{args.resume}: the checkpoint was fitted on features {', '.join(inputs)}, "
                               f"not {', '.join(features)}")
        features = inputs  # matched by name, fed in the model's order
    coded = coding.categorical if coding is not None else []
    if categorical and sorted(categorical) != sorted(coded):
        have = f"codes {', '.join(coded)} as categorical" if coded else "has no categorical columns"
        raise CommandError(f"--categorical cannot change when resuming ({args.resume} {have})")
    for column, levels in declared.items():
        if list(coding.levels(column)) != levels:
            raise CommandError(f"--levels {column} cannot change when resuming ({args.resume} has "
                               f"{column}={','.join(coding.levels(column))})")
    return features, coding, bool(_stored_names(estimator))


def _coding_from_file(table, features, categorical, declared, columns, skip_rows, missing, intercept,
                      max_levels=DEFAULT_MAX_LEVELS, quiet=False, sample=None, weight=None):
    """The coding with the undeclared levels of a file: a first pass reads every complete row's levels.

    Fixing them from the first batch instead would end the fit at the first
    level that arrives later in the file (a rare category, a new month's).
    The pass shows its progress, and a column with more than `max_levels`
    levels is refused (see `_refuse_many_levels`). The same pass fills
    `sample` (a `RowSample`) when one is given.
    """
    found = {column: set() for column in categorical if column not in declared}
    # Past this many levels a column is refused anyway: its levels are no longer collected.
    enough = 100 * max_levels
    progress = RowProgress("first pass (levels)", enabled=not quiet, summary=False)
    try:
        for first_row, batch in table.batches(columns, 1 << 16, skip_rows=skip_rows, text=categorical,
                                              missing=missing):
            complete = ~incomplete_rows(batch, columns) if missing == "drop" else slice(None)
            for column, levels in found.items():
                if len(levels) <= enough:
                    levels.update(batch[column][complete])
            if sample is not None:
                sample.add(first_row, batch, _sample_usable(batch, columns, missing, weight))
            rows = len(batch[columns[0]])
            progress.update(rows, table.fraction(first_row + rows))
    except BaseException:
        progress.close(finished=False)
        raise
    progress.close()
    counts = {column: len(declared[column]) if column in declared else len(found[column])
              for column in categorical}
    _refuse_many_levels(table.path, counts, len(features), intercept, max_levels,
                        capped={column for column, levels in found.items() if len(levels) > enough})
    try:
        return CategoricalCoding.from_batch(features, categorical, declared,
                                            {column: list(levels) for column, levels in found.items()},
                                            intercept=intercept)
    except CodingError as error:
        raise CommandError(f"{table.path}: {error}; declare the levels with --levels COL=LEVEL,LEVEL,...") from None


def _refuse_many_levels(path, counts, n_features, intercept, max_levels, capped=()):
    """Refuse a categorical column with more than `max_levels` levels, naming the count and the cost.

    `counts` maps each categorical column to its number of levels; each
    level but the reference is a model column, and an update costs about p^2
    multiply-adds per row in p model columns (the information matrix).
    """
    over = [(count, column) for column, count in counts.items() if count > max_levels]
    if not over:
        return
    count, column = max(over)
    p = n_features - len(counts) + sum(levels - 1 for levels in counts.values()) + int(intercept)
    shown = f"more than {count - 1:,}" if column in capped else f"{count:,}"
    raise CommandError(
        f"{path}: categorical column {column!r} has {shown} levels, more than --max-levels {max_levels:,}: "
        f"coded, the model has {p:,} columns and every row costs about p² = {_amount(p * p)} multiply-adds "
        f"(a {p:,} × {p:,} information matrix); allow it with --max-levels {count}, or leave the column "
        "out of --categorical")


def _amount(number):
    """A large count in words: 14,942,596 -> "15 million"."""
    for size, word in ((1e12, "trillion"), (1e9, "billion"), (1e6, "million")):
        if number >= size:
            return f"{number / size:.3g} {word}"
    return f"{number:,}"


def _scale_sample(args, estimator, features):
    """An empty `RowSample` when a first pass over the file is to fix the residual scale, else None.

    With scale "auto" on a new fit of a file; not on standard input (read
    once), when resuming (the checkpoint's scale stays), nor with
    --scale-from-first-rows.
    """
    if args.resume or args.data == STDIN or args.scale_from_first_rows or not isinstance(estimator.scale, str):
        return None
    return RowSample(scale_sample_rows(len(features) + 1))


def _sample_usable(batch, columns, missing, weight):
    """The rows a scale sample may take: complete, with a positive weight."""
    usable = ~incomplete_rows(batch, columns) if missing == "drop" else None
    if weight is not None:
        positive = batch[weight] > 0  # False for NaN
        usable = positive if usable is None else usable & positive
    return usable


def _sample_pass(table, columns, categorical, skip_rows, missing, weight, sample):
    """A first pass over the file that only fills the scale sample."""
    for first_row, batch in table.batches(columns, 1 << 16, skip_rows=skip_rows, text=categorical, missing=missing):
        sample.add(first_row, batch, _sample_usable(batch, columns, missing, weight))


def _fix_units_from_sample(args, estimator, table, coding, named, sample):
    """The residual scale and the standardization from the file's uniform sample, before the first batch.

    A sample too small to estimate anything is left alone: the fit then
    reports the rows it lacks as it would without the sample.
    """
    rows = sample.rows()
    q = len(coding.names) + int(estimator.fit_intercept)
    if sample.taken < min_rows_for_scale(q):
        return
    # A level outside a declared coding stops the fit at its own row; in the sample it is harmless.
    design, _ = coding.encode(rows, unknown="reference")
    words = (f"all {sample.seen:,} rows of the file" if sample.taken == sample.seen
             else f"a uniform sample of {sample.taken:,} of the file's {sample.seen:,} rows")
    try:
        estimator.fix_units(_design(design, coding.names, named), rows[args.target],
                            sample_weight=rows[args.weight] if args.weight else None, rows=words)
    except ValueError as error:
        raise CommandError(f"{table.path}: the uniform sample that fixes the residual scale: {error}; "
                           "or use --scale-from-first-rows") from None


def _unknown_level_line(path, error, first_row, coding, fixed):
    """The error line of an unseen level: column, level, data row, and the options that handle it."""
    levels = coding.levels(error.column)
    shown = ", ".join(levels[:12]) + (", ..." if len(levels) > 12 else "")
    reference = coding.reference(error.column) or levels[0]
    declare = "" if fixed else f", or list every level with --levels {error.column}=..."
    return (f"{path}: column {error.column!r} has level {error.level!r} in data row {first_row + error.row + 1}, "
            f"which is not among its levels ({shown}); --unknown-level reference codes it as the reference "
            f"level {reference!r}{declare}")


def command_fit(args):
    levels = _quantile_levels(args) if getattr(args, "quantile", None) is not None else None
    if levels is not None and len(levels) > 1:
        return _fit_levels(args, levels)
    # Everything that can be checked without the data is checked first.
    check_output_path(args.checkpoint, "--checkpoint")
    _refuse_overwriting(args.checkpoint, "--checkpoint", [("data file", args.data)])
    continued = bool(args.resume) and os.path.exists(args.checkpoint) and os.path.exists(args.resume) \
        and os.path.samefile(args.checkpoint, args.resume)
    replaced = os.path.exists(args.checkpoint) and not continued
    if replaced and not args.force:
        raise CommandError(f"{args.checkpoint}: the file exists and this fit does not continue it; continue it "
                           f"with --resume {args.checkpoint}, replace it with --force, or choose another "
                           "--checkpoint")
    written = [("data file", args.data), ("checkpoint", args.checkpoint), ("checkpoint", args.resume)]
    for option, path in (("--summary-csv", args.summary_csv), ("--trace", args.trace)):
        if path is None:
            continue
        check_output_path(path, option)
        _refuse_overwriting(path, option, written)
        if os.path.abspath(path) == os.path.abspath(args.checkpoint):
            raise CommandError(f"{path}: {option} would overwrite the checkpoint")
    if args.trace is not None and args.summary_csv is not None \
            and os.path.abspath(args.trace) == os.path.abspath(args.summary_csv):
        raise CommandError(f"{args.trace}: --trace and --summary-csv name the same file")
    _open_unit_interval(args)
    overrides = _model_overrides(args)
    features = _column_list(args.features)
    repeated = sorted({name for name in features if features.count(name) > 1})
    if repeated:
        raise CommandError(f"--features names {', '.join(map(repr, repeated))} more than once")
    categorical = _column_list(args.categorical, "--categorical")
    repeated = sorted({name for name in categorical if categorical.count(name) > 1})
    if repeated:
        raise CommandError(f"--categorical names {', '.join(map(repr, repeated))} more than once")
    declared = _parse_levels(args.levels, categorical)
    if _dask_requested(args) and categorical:
        raise CommandError("--categorical is not available on a Dask cluster (--workers, --scheduler, "
                           "--strategy or a glob); fit the files on one machine")
    if _dask_requested(args) and args.time_column:
        raise CommandError("--time-column is not available on a Dask cluster (--workers, --scheduler, "
                           "--strategy or a glob); fit the files on one machine")
    record = None
    coding = None
    if args.resume:
        plain = categorical_coding(args.resume)
        # Without a coding, the features are the model's columns and their count is checked on loading.
        estimator = load_checkpoint(args.resume, backend=args.backend,
                                    n_features=len(features) if features and plain is None else None)
        record = run_record(args.resume)
        stored_target = getattr(estimator, "target_name_", None)
        if stored_target is not None and str(stored_target) != args.target:
            raise CommandError(f"{args.resume}: the checkpoint was fitted on target {str(stored_target)!r}, "
                               f"not {args.target!r}; resume with --target {stored_target}")
        features, coding, named = _resumed_coding(args, estimator, plain, features, categorical, declared)
        categorical = coding.categorical if coding is not None else []
        for name in ("dtype", "scale", "device_id", "covariance"):
            if name in overrides and overrides.pop(name) != getattr(estimator, name):
                raise CommandError(f"--{name.replace('_id', '').replace('_', '-')} cannot change when resuming "
                                   f"(the checkpoint has {getattr(estimator, name)!r})")
        if args.no_intercept and estimator.fit_intercept:
            raise CommandError("--no-intercept cannot change when resuming (the checkpoint has an intercept)")
        overrides = _check_resumed_loss(args, estimator, overrides)
        estimator.set_params(**overrides)
    elif _quantile_requested(args):
        estimator = _new_quantile_estimator(args, overrides)
        named = True
    else:
        estimator = RenewableHuberRegressor(fit_intercept=not args.no_intercept, backend=args.backend,
                                            **overrides)
        named = True
    if args.target in features + categorical:
        raise CommandError(f"the target column {args.target!r} is also a feature")
    if args.weight is not None and args.weight in features + categorical + [args.target]:
        raise CommandError(f"the weight column {args.weight!r} is also the target or a feature")
    if features and not set(categorical) <= set(features):
        absent = [name for name in categorical if name not in features]
        guess = _nearest(absent[0], features)
        if guess:
            raise CommandError(f"--categorical {absent[0]}: not among the features; did you mean {guess!r}?")
        raise CommandError(f"--categorical names {', '.join(map(repr, absent))}, not among the features "
                           f"({', '.join(features)}); list it in --features too")
    max_levels = args.max_levels or DEFAULT_MAX_LEVELS
    if not args.resume:
        _refuse_many_levels("--levels", {column: len(levels) for column, levels in declared.items()},
                            len(features) or len(categorical), estimator.fit_intercept, max_levels)
    try:
        estimator.check_params()
    except (TypeError, ValueError) as error:
        raise CommandError(_option_message(str(error))) from None
    if getattr(estimator, "penalty", "none") == "l1" and float(estimator.lambda_scale) > MAX_LAMBDA_SCALE:
        raise CommandError(f"--lambda-scale {float(estimator.lambda_scale):g} is too large for --penalty l1 "
                           f"(the L1 weight would overflow); at most {MAX_LAMBDA_SCALE:g} is accepted")
    _check_device(estimator.backend, args.device)
    if args.summary_csv is not None:
        refusal = _inference_refusal(estimator)
        if refusal:
            raise CommandError(f"--summary-csv: {refusal}")

    _check_passes(args, estimator)
    if _dask_requested(args):
        return _fit_with_dask(args, estimator, features, named, record, replaced)
    table = open_table(args.data, args.file_format)
    if not features:
        excluded = {args.target, args.weight}
        features = [name for name in table.columns if name not in excluded]
        if not features:
            raise CommandError(f"{table.path}: no feature columns besides the target {args.target!r}")
        absent = [name for name in categorical if name not in features]
        if absent:
            guess = _nearest(absent[0], features)
            hint = f"did you mean {guess!r}?" if guess else f"columns: {', '.join(table.columns)}"
            raise CommandError(f"--categorical: {table.path} has no column {absent[0]!r} ({hint})")
    columns = features + [args.target] + ([args.weight] if args.weight else [])
    table.require(columns)
    _check_column_names(table.path, columns)
    time_column = args.time_column
    if time_column is not None:
        table.require([time_column])
    read = columns + ([time_column] if time_column is not None and time_column not in columns else [])
    text = categorical + ([time_column] if time_column is not None and time_column not in columns else [])
    log = BatchLog(args, len(estimator.diagnostics_) if args.resume else 0)
    if args.resume and args.trace is not None:
        log.continue_trace(estimator, record, coding.names if coding is not None else features)
    if coding is None and (len(declared) == len(categorical)):
        # Every level is known before the data: no batch fixes them.
        try:
            coding = CategoricalCoding(features, declared, full=categorical[:1] if not estimator.fit_intercept
                                       else [])
        except CodingError as error:
            raise CommandError(str(error)) from None
    identity = None if args.data == STDIN else fingerprint(args.data)
    skip_rows, from_record = _rows_to_skip(args, record, identity)
    missing = _missing_policy(estimator)
    sample = _scale_sample(args, estimator, features)
    if coding is None and args.data != STDIN:
        coding = _coding_from_file(table, features, categorical, declared, columns, skip_rows, missing,
                                   estimator.fit_intercept, max_levels, args.quiet, sample, args.weight)
    elif sample is not None:
        _sample_pass(table, columns, categorical, skip_rows, missing, args.weight, sample)
    if sample is not None:
        _plan_quantile_rows(estimator, sample)
        _fix_units_from_sample(args, estimator, table, coding, named, sample)

    def run(rows):
        size, digest = identity if identity is not None else (-1, "")
        return RunRecord(source=_source(args), size=size, digest=digest, rows=rows)

    progress = RowProgress("fit", enabled=not args.quiet)
    history_before = len(estimator.diagnostics_) if args.resume else 0
    rows_before = estimator.n_samples_seen_ if args.resume else 0
    batches_before = estimator.n_batches_ if args.resume else 0
    fed = 0           # data rows of this file read past the skipped ones
    weighted = False  # whether any row had a positive weight
    counts = RunCounts()
    caught = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            warnings.simplefilter("ignore", ConvergenceWarning)  # summarized from the diagnostics
            for first_row, batch in table.batches(read, args.batch_rows, skip_rows=skip_rows, text=text,
                                                  missing=missing):
                rows = len(batch[args.target])
                complete = ~incomplete_rows(batch, columns) if missing == "drop" else None
                fed += rows
                if coding is None:
                    if complete is not None and not complete.any():
                        # Nothing to fix the levels with: the batch is dropped whole before the model sees it.
                        counts.unseen_dropped += rows
                        counts.unseen_batches += 1
                        progress.update(rows, table.fraction(skip_rows + fed))
                        continue
                    try:
                        coding = CategoricalCoding.from_batch(features, categorical, declared, batch, complete,
                                                              intercept=estimator.fit_intercept)
                    except CodingError as error:
                        raise CommandError(f"{table.path}: data rows {first_row + 1}-{first_row + rows} fix the "
                                           f"categorical levels: {error}; declare them with --levels "
                                           "COL=LEVEL,LEVEL,...") from None
                    _refuse_many_levels(f"{table.path}: data rows {first_row + 1}-{first_row + rows}",
                                        {column: len(coding.levels(column)) for column in categorical},
                                        len(features), estimator.fit_intercept, max_levels)
                try:
                    design, unknowns = coding.encode(batch, unknown=args.unknown_level, rows=complete)
                except UnknownLevelError as error:
                    raise CommandError(_unknown_level_line(table.path, error, first_row, coding,
                                                           bool(args.resume))) from None
                counts.unknowns.update(unknowns)
                X = _design(design, coding.names, named)
                y = batch[args.target]
                weights = batch[args.weight] if args.weight else None
                if weights is not None and np.any(weights < 0):
                    row = first_row + int(np.flatnonzero(weights < 0)[0]) + 1
                    raise CommandError(f"{table.path}: column {args.weight!r} has a negative weight in data "
                                       f"row {row}; weights must be non-negative")
                weighted = weighted or weights is None or bool(np.any(weights > 0))
                try:
                    estimator.partial_fit(X, y, sample_weight=weights)
                except ValueError as error:
                    raise CommandError(f"{table.path}: data rows {first_row + 1}-{first_row + rows}: "
                                       f"{error}") from None
                _mark_names(estimator, coding.names)
                log.after(estimator, coding.names, skip_rows + fed, run, coding,
                          time=_time_span(batch[time_column]) if time_column is not None else None)
                progress.update(rows, table.fraction(skip_rows + fed))
    except (KeyboardInterrupt, Exception) as error:
        progress.close(finished=False)
        if log.kept is not None:
            _print_warnings(caught, estimator, args)  # the stream in the checkpoint has given them
        stopped = _stopped(args, error, log.kept, named, replaced)
        if stopped is error:
            raise
        raise stopped from None if isinstance(error, KeyboardInterrupt) else error
    except BaseException:
        progress.close(finished=False)
        raise
    failure = None
    if not hasattr(estimator, "coef_") or getattr(estimator, "n_samples_seen_", 0) == rows_before:
        if fed == 0 and from_record:
            failure = (f"{table.path}: {args.resume} already holds all {skip_rows:,} data rows of this file; "
                       "nothing is left to fit")
        elif fed == 0:
            failure = f"{table.path}: no data rows" + (f" after the {skip_rows} skipped" if skip_rows else "")
        elif log.batches == 0 or _dropped(estimator.diagnostics_[history_before:]) + counts.unseen_dropped == fed:
            failure = f"{table.path}: every one of the {fed:,} data rows has a missing value; nothing to fit"
        elif not weighted:
            failure = (f"{table.path}: every weight in column {args.weight!r} is zero; "
                       "at least one row needs a positive weight")
        else:
            needed = min_rows_for_scale(len(coding.names) + int(estimator.fit_intercept))
            failure = (f"{table.path}: {fed} data rows are too few to fit the model (estimating the residual "
                       f"scale takes {needed} rows with a positive weight); give more rows or a fixed --scale")
    progress.batches = (estimator.n_batches_ - batches_before if hasattr(estimator, "coef_") else 0)
    progress.close(finished=failure is None)
    if failure:
        raise CommandError(failure)
    counts.rows = fed
    _refinement_passes(args, estimator, table, (read, text, skip_rows, missing, columns), coding, named)
    return _finish_fit(args, estimator, coding.names, history_before, caught, run=run(skip_rows + fed),
                       coding=coding, trace=log.trace, counts=counts)


def _check_passes(args, estimator):
    """--passes above 1 reads the data again: refused where the rows cannot be read again or weigh by time."""
    if args.passes == 1:
        return
    if args.data == STDIN:
        raise CommandError("--passes reads the data again, which standard input cannot give; fit a file")
    if args.resume:
        raise CommandError("--passes reads this file again, not the rows the checkpoint holds from earlier runs; "
                           "fit the whole file without --resume")
    if _dask_requested(args):
        raise CommandError("--passes is not available on a Dask cluster (--workers, --scheduler, --strategy or a "
                           "glob); fit the file on one machine")
    if float(estimator.forgetting) != 1.0:
        raise CommandError("--passes fits all rows alike; it is not available with --forgetting below 1")
    if getattr(estimator, "penalty", "none") == "l1":
        raise CommandError("--passes is not available with --penalty l1")


def _refinement_passes(args, estimator, table, reading, coding, named):
    """The passes after the stream's own: each reads the file again, coded as before, and refines."""
    read, text, skip_rows, missing, columns = reading
    for number in range(2, args.passes + 1):
        progress = RowProgress(f"pass {number}", enabled=not args.quiet)

        def batches():
            fed = 0
            for _, batch in table.batches(read, args.batch_rows, skip_rows=skip_rows, text=text, missing=missing):
                rows = len(batch[args.target])
                complete = ~incomplete_rows(batch, columns) if missing == "drop" else None
                design, _ = coding.encode(batch, unknown=args.unknown_level, rows=complete)
                fed += rows
                progress.update(rows, table.fraction(skip_rows + fed))
                yield (_design(design, coding.names, named), batch[args.target],
                       batch[args.weight] if args.weight else None)

        try:
            estimator.refine(batches())
        except ValueError as error:
            progress.close(finished=False)
            raise CommandError(f"{table.path}: pass {number}: {error}") from None
        progress.close()
        record = estimator.refinement_
        outcome = ("Newton step of all rows" if record["accepted"] else
                   "the objective rose: a shorter step from the estimate before")
        print(f"pass {number}: {outcome}; the coefficients moved by up to {record['relative_change']:.2e} of the "
              "largest", file=sys.stdout)
        if record["accepted"] and record["relative_change"] <= float(estimator.tol):
            print(f"converged after pass {number} (a change below --tol {float(estimator.tol):g})", file=sys.stdout)
            break


def _nearest(name, names):
    """The name among `names` closest to a misspelled `name`, or None."""
    import difflib

    close = difflib.get_close_matches(name, list(names), n=1, cutoff=0.6)
    return close[0] if close else None


def _time_span(values):
    """(first, last) present value of a batch's time column, as text or numbers; None when all are missing."""
    present = [value for value in values if value is not None and value == value]
    if not present:
        return None
    return tuple(value if isinstance(value, str) else float(value) for value in (present[0], present[-1]))


class BatchLog:
    """What a fit does after each batch it absorbs: the trace's row and the periodic checkpoint."""

    def __init__(self, args, history: int):
        self.args = args
        self.batches = 0
        self.history = history  # diagnostics records before the current batch
        self.kept = None        # data rows (skipped ones included) in the last periodic checkpoint
        self.trace = None

    def continue_trace(self, model, record, names) -> None:
        """On a resumed run whose --trace file exists: continue it when it is the trace of the checkpoint's
        run (its last row is the checkpoint's last batch, rows seen and data rows), else refuse."""
        path = self.args.trace
        if not os.path.exists(path) or not model.diagnostics_:
            return
        trace = Trace(names, model.fit_intercept, time=self.args.time_column is not None)
        trace.continue_from(path, batch=model.diagnostics_[-1]["batch"], rows_seen=model.n_samples_seen_,
                            data_rows=record.rows if record is not None else None)
        self.trace = trace

    def after(self, model, names, data_rows: int, run, coding=None, time=None) -> None:
        """After a batch: `data_rows` read up to its end, `run` the run record for a rows count, `time` the
        batch's first and last value of the time column."""
        args = self.args
        self.batches += 1
        if args.trace is not None:
            records = model.diagnostics_
            self.trace = self.trace or Trace(names, model.fit_intercept, time=args.time_column is not None)
            self.trace.add(model, records[self.history:], data_rows, time=time)
            self.history = len(records)
        if args.checkpoint_every and self.batches % args.checkpoint_every == 0 and hasattr(model, "coef_"):
            with _interrupts_deferred():
                _save(model, args.checkpoint, args.target, run(data_rows), coding)
                if self.trace is not None:
                    self.trace.write(args.trace)
                self.kept = data_rows


class RunCounts:
    """What a run counts beside the estimator: data rows read, unseen levels, batches dropped before coding."""

    def __init__(self):
        self.rows = 0
        self.unknowns = Counter()     # (column, level): rows coded as the reference level
        self.unseen_dropped = 0       # rows of whole batches dropped before the levels were fixed
        self.unseen_batches = 0


def _dropped(records):
    return sum(int(record.get("dropped") or 0) for record in records)


def _finish_fit(args, estimator, features, history_before, caught, where="", run=None, coding=None, trace=None,
                counts=None):
    """The end of a completed fit: warnings, the checkpoint, the summary and the diagnostics."""
    _print_warnings(caught, estimator, args)

    with _interrupts_deferred(reraise=False):  # the run is complete once this checkpoint is written
        _save(estimator, args.checkpoint, args.target, run, coding)
        if args.trace is not None:
            (trace or Trace(features, estimator.fit_intercept)).write(args.trace)
    out = sys.stdout
    summary, refusal = print_summary(estimator, features, out)
    print(file=out)
    print_diagnostics(estimator.diagnostics_[history_before:], estimator, out, counts=counts,
                      missing=_missing_policy(estimator), noted=summary is not None)
    print(file=out)
    print(f"checkpoint written to {args.checkpoint} ({estimator.n_samples_seen_:,} rows in "
          f"{_batches(estimator.n_batches_)}, backend {estimator.backend_}{where})", file=out)
    if args.summary_csv is not None:
        if summary is None:
            raise CommandError(f"{args.summary_csv}: not written: {refusal}")
        summary.to_csv(args.summary_csv)
        print(f"summary written to {args.summary_csv}", file=out)
    if args.trace is not None:
        print(f"trace written to {args.trace} (draw it with: velomar plot {shlex.quote(args.trace)})", file=out)
    return 0


def _print_warnings(caught, estimator, args):
    lines = [_warning_line(warning.message, estimator, args) for warning in caught]
    for message in dict.fromkeys(" ".join(line.split()) for line in lines):
        print(f"velomar: warning: {message}", file=sys.stderr)


# Estimator parameters as the command line spells them, for the warnings it shows.
_PARAMETER_OPTIONS = (("scale=", "--scale "), ("lambda_scale", "--lambda-scale"), ("forgetting", "--forgetting"),
                      ("drift_alpha", "--drift-alpha"), ("max_iter", "--max-iter"))


def _warning_line(warning, estimator, args):
    """A warning of the fit as the command line says it: its options, not the estimator's parameters."""
    from .drift import percent, test_words
    from .exceptions import DriftWarning

    if isinstance(warning, DriftWarning):
        alpha = float(estimator.drift_alpha)
        first = next((record for record in estimator.diagnostics_ if not record.get("skipped", False)
                      and record.get("drift_pvalue") is not None and record["drift_pvalue"] < alpha), None)
        if first is not None:
            forgetting = float(estimator.forgetting)
            follow = (f"--forgetting {forgetting:g} discounts the past batches" if forgetting < 1 else
                      "--forgetting below 1 (for instance 0.9) follows the change")
            trace = (f"the trace {args.trace} has every batch's p-value (velomar plot draws them)" if args.trace
                     else "--trace writes every batch's p-value")
            return (f"batch {first['batch']} does not follow the model fitted to the batches before it "
                    f"({test_words(first)}, p = {first['drift_pvalue']:.2g}, below the level {percent(alpha)} "
                    f"of --drift-alpha); the stream is changing, so the standard errors describe an average over "
                    f"it; {follow}; {trace}")
    text = str(warning)
    for parameter, option in _PARAMETER_OPTIONS:
        text = text.replace(parameter, option)
    return text


def _inference_refusal(estimator):
    """Why the stream about to be fitted can give no standard errors, or None."""
    try:
        check_inference_penalty(estimator.penalty)
    except InferenceError as error:
        return str(error)
    if estimator.covariance is None:
        return "--covariance none keeps no standard errors; use --covariance model or sandwich"
    if estimator.__sklearn_is_fitted__():
        try:
            estimator.check_inference()
        except InferenceError as error:
            return str(error)
    return None


def print_summary(estimator, features, out):
    """The coefficient table with standard errors and intervals, or the bare coefficients and why not.

    Returns the summary (None when not available) and the reason it is not.
    """
    try:
        summary = estimator.summary()
    except InferenceError as error:
        print_coefficients(estimator, features, out)
        print(f"no standard errors: {error}", file=out)
        return None, str(error)
    print(summary, file=out)
    return summary, None


def _interrupted_line(args, kept, named, replaced):
    if kept is None:
        if args.resume:
            return f"interrupted; no checkpoint written, {args.resume} is unchanged"
        return ("interrupted; no checkpoint written" +
                ("" if args.checkpoint_every else " (--checkpoint-every N writes one every N batches)"))
    return f"interrupted; {_kept_line(args, kept, named, replaced)}"


def print_stream_checks(records, estimator, out, counts, missing, noted):
    """The lines on dropped rows, unseen levels, the prequential error and the drift tests of this run."""
    if missing == "drop":
        dropped = _dropped(records) + counts.unseen_dropped
        emptied = sum(1 for record in records if record.get("skipped", False) and record.get("dropped"))
        emptied += counts.unseen_batches
        line = f"dropped rows: {dropped:,} of {counts.rows:,} data rows had a missing value"
        if emptied:
            line += f"; {_batches(emptied)} skipped, every row missing a value"
        print(line, file=out)
    if counts.unknowns:
        total = sum(counts.unknowns.values())
        listed = ", ".join(f"{column} {level!r} ({rows:,})" for (column, level), rows
                           in counts.unknowns.most_common(8))
        more = ", ..." if len(counts.unknowns) > 8 else ""
        print(f"unseen levels coded as the reference level in {total:,} rows: {listed}{more}", file=out)
    errors = [(record["prequential_mae"], record["rows"]) for record in records
              if record.get("prequential_mae") is not None and np.isfinite(record["prequential_mae"])]
    if errors:
        values = np.array(errors, dtype=np.float64)
        weights = values[:, 1] if values[:, 1].sum() > 0 else np.ones(len(values))
        mae = float(np.average(values[:, 0], weights=weights))
        print(f"prequential {_error_name(estimator)}: {mae:.4g} (each of {_batches(len(errors))} predicted by the estimate before "
              "it, weighted by rows)", file=out)
    print_drift(estimator, out, noted)


def print_drift(estimator, out, noted=False):
    """The drift tests' verdict: the estimator's note (unless `noted`: the summary printed it), and how
    many were tested when none rejects and the monitor raised no alarm."""
    if not hasattr(estimator, "homogeneity"):
        return
    note = estimator.homogeneity_note()
    if note and not noted:
        print(f"drift: {note}", file=out)
        return
    from .drift import percent

    result = estimator.homogeneity()
    if result["tested"] and not result["rejected"] and not result["alarms"]:
        print(f"drift: none of the {_batches(result['tested'])} tested rejects homogeneity at "
              f"{percent(result['alpha'])}", file=out)


def print_coefficients(estimator, features, out):
    rows = list(zip(features, estimator.coef_))
    if estimator.fit_intercept:
        rows.append(("(intercept)", estimator.intercept_))
    width = max(len("feature"), *(len(name) for name, _ in rows))
    print(f"{'feature':<{width}}  {'coefficient':>14}", file=out)
    for name, value in rows:
        print(f"{name:<{width}}  {float(value):>14.6g}", file=out)


def print_diagnostics(records, estimator, out, counts=None, missing="raise", noted=False):
    """Summary of this run's batches: convergence, iterations, the last batch's values, dropped rows,
    unseen levels, the prequential error and the drift tests (unless `noted`: the summary table said it)."""
    if counts is not None:
        print_stream_checks(records, estimator, out, counts, missing, noted)
    if not records:
        return
    iterations = np.array([record["iterations"] for record in records])
    failed = [record["batch"] for record in records if not record["converged"]]
    fallbacks = sum(bool(record.get("fallback", False)) for record in records)
    last = records[-1]
    print(f"batches {records[0]['batch']}-{last['batch']}: {len(records) - len(failed)} of {len(records)} "
          f"converged, iterations mean {iterations.mean():.1f} max {iterations.max()}, "
          f"regularized fallbacks {fallbacks}", file=out)
    print(f"last batch: objective {last['objective']:.6g}, lambda {last['lambda']:.3g}, "
          f"bandwidth {last['bandwidth']:.3g}, residual scale {estimator.scale_:.4g}", file=out)
    skipped = [record for record in records if record.get("skipped", False)]
    emptied = sum(1 for record in skipped if record.get("dropped"))
    if len(skipped) > emptied:
        print(f"{_batches(len(skipped) - emptied)} skipped: all their weights are zero", file=out)
    if failed:
        listed = ", ".join(map(str, failed[:10])) + (", ..." if len(failed) > 10 else "")
        which = (f"batch {failed[0]} did not converge" if len(failed) == 1 else
                 f"{len(failed)} of {len(records)} batches did not converge ({listed})")
        print(f"warning: {which} within --max-iter {estimator.max_iter} iterations; raise --max-iter or loosen "
              "--tol", file=out)


# -- fit on a Dask cluster ---------------------------------------------------------


def _add_dask_options(parser):
    group = parser.add_argument_group(
        "Dask cluster (DATA may then be a glob of CSV or Parquet files; needs pip install 'velomar[dask]')")
    where = group.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive_int, metavar="N",
                       help="start a local Dask cluster of N worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="use the Dask cluster of this scheduler (its workers must see DATA at the same path)")
    group.add_argument("--strategy", choices=("sequential", "parallel"),
                       help="sequential (default): one engine absorbs the partitions in order, as one machine "
                            "would; parallel: one engine per worker, the states merged at the end")


def _dask_requested(args):
    glob_pattern = args.data != STDIN and glob.has_magic(args.data) and not os.path.exists(args.data)
    return bool(args.workers or args.scheduler or args.strategy or glob_pattern)


@contextlib.contextmanager
def _dask_client(args):
    import logging

    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout="20s")
        except OSError as error:
            raise CommandError(f"cannot reach the Dask scheduler at {args.scheduler} ({error})") from None
        with client:
            yield client, len(client.scheduler_info()["workers"])
        return
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        yield client, len(cluster.workers)


def _fit_with_dask(args, estimator, features, named, record, replaced):
    """`velomar fit` with the partitions read (and, for "parallel", absorbed) on a Dask cluster."""
    strategy = args.strategy or "sequential"
    if args.data == STDIN:
        raise CommandError("standard input cannot be read on a Dask cluster; give file names or a glob")
    if strategy == "parallel":
        if args.checkpoint_every:
            raise CommandError("--checkpoint-every needs --strategy sequential: a parallel fit holds one state "
                               "only once its shards are merged")
        if args.skip_rows:
            raise CommandError("--skip-rows needs --strategy sequential")
        if estimator.penalty == "l1":
            raise CommandError("--strategy parallel merges the shards' states, which --penalty l1 does not allow; "
                               "use --strategy sequential")
        if args.trace:
            raise CommandError("--trace needs --strategy sequential: the shards of a parallel fit follow no "
                               "single path of batches")
    if args.resume and not named:
        raise CommandError(f"{args.resume}: the checkpoint has no feature names, which a Dask fit needs")
    try:
        from . import dask as velomar_dask

        velomar_dask.require_dask()
        files = velomar_dask.expand_paths(args.data)
    except (ImportError, FileNotFoundError) as error:
        raise CommandError(str(error)) from None
    tables = [open_table(path, args.file_format) for path in files]  # readable, and headers checked
    formats = {type(table).__name__ for table in tables}
    if len(formats) > 1:
        raise CommandError(f"{args.data}: the files mix CSV and Parquet; give --format or one kind of file")
    file_format = "parquet" if formats == {"ParquetTable"} else "csv"
    if not features:
        excluded = {args.target, args.weight}
        features = [name for name in tables[0].columns if name not in excluded]
        if not features:
            raise CommandError(f"{tables[0].path}: no feature columns besides the target {args.target!r}")
    columns = features + [args.target] + ([args.weight] if args.weight else [])
    for table in tables:
        table.require(columns)
        _check_column_names(table.path, columns)
    identity = fingerprint(files)
    skip_rows, _ = _rows_to_skip(args, record, identity, files)
    if strategy == "parallel" and skip_rows:
        raise CommandError(f"{args.resume} holds the first {skip_rows:,} data rows of {args.data}; continuing "
                           "after them needs --strategy sequential")

    def run(rows):
        return RunRecord(source=args.data, size=identity[0], digest=identity[1], rows=rows)

    total = sum(table.total_rows for table in tables) if file_format == "parquet" else None
    estimator.set_params(batch_size=args.batch_rows)
    history_before = len(estimator.diagnostics_) if args.resume else 0
    batches_before = estimator.n_batches_ if args.resume else 0

    progress = RowProgress("fit", enabled=not args.quiet)
    counts = RunCounts()  # rows: the data rows read past the skipped ones
    log = BatchLog(args, history_before)
    if args.resume and args.trace is not None:
        log.continue_trace(estimator, record, features)

    def advance(rows):
        counts.rows += rows
        progress.update(rows, (skip_rows + counts.rows) / total if total else None)

    def on_batch(model):
        log.after(model, features, skip_rows + counts.rows, run)

    caught = []
    try:
        with warnings.catch_warnings(record=True) as caught, _dask_client(args) as (client, n_workers):
            warnings.simplefilter("always")
            warnings.simplefilter("ignore", ConvergenceWarning)  # summarized from the diagnostics
            frame = velomar_dask.read_files(files, columns=columns, file_format=file_format)
            try:
                velomar_dask.fit(estimator, frame, target=args.target, features=features, weight=args.weight,
                                 strategy=strategy, client=client, skip_rows=skip_rows, progress=advance,
                                 on_batch=on_batch, scale_from="first" if args.scale_from_first_rows else "sample")
            except velomar_dask.DaskFitError as error:
                raise CommandError(str(error)) from None
            except ValueError as error:
                raise CommandError(f"{args.data}: {error}") from None
    except (KeyboardInterrupt, Exception) as error:
        progress.close(finished=False)
        if log.kept is not None:
            _print_warnings(caught, estimator, args)  # the stream in the checkpoint has given them
        stopped = _stopped(args, error, log.kept, named, replaced)
        if stopped is error:
            raise
        raise stopped from None if isinstance(error, KeyboardInterrupt) else error
    except BaseException:
        progress.close(finished=False)
        raise
    # The batches the engines absorbed, as the checkpoint counts them (a parallel fit reports partitions).
    progress.batches = estimator.n_batches_ - batches_before
    progress.close()
    _mark_names(estimator, features)
    return _finish_fit(args, estimator, features, history_before, caught,
                       f"; Dask, strategy {strategy}, {n_workers} workers", run=run(skip_rows + counts.rows),
                       trace=log.trace, counts=counts)


# -- predict ----------------------------------------------------------------------


def _checkpoint_coding(path, estimator, plain):
    """(coding or None, input columns) of a checkpoint whose categorical coding is `plain` (or None)."""
    stored = _stored_names(estimator)
    if plain is None:
        return None, stored
    try:
        coding = CategoricalCoding.from_plain(plain)
    except CodingError as error:
        raise CheckpointError(f"{path}: damaged checkpoint: {error}") from None
    if coding.names != stored:
        raise CheckpointError(f"{path}: damaged checkpoint: the categorical coding does not give the model's "
                              "feature names")
    return coding, coding.features


def command_predict(args):
    check_output_path(args.output, "-o", stdout=True)
    _refuse_overwriting(args.output, "-o", [("data file", args.data), ("model", args.model)])
    estimator = load_checkpoint(args.model, backend=args.backend)
    if args.device is not None:
        _check_device(estimator.backend, args.device)
        estimator.set_params(device_id=args.device)
    coding, inputs = _checkpoint_coding(args.model, estimator, categorical_coding(args.model))
    named = bool(_stored_names(estimator))
    given = _column_list(args.features)
    if inputs:
        # Columns are matched by the names the model was fitted on, in any order.
        if given and sorted(given) != sorted(inputs):
            unknown = [name for name in given if name not in inputs]
            absent = [name for name in inputs if name not in given]
            detail = "; ".join(part for part in (
                f"not among them: {', '.join(unknown)}" if unknown else "",
                f"missing: {', '.join(absent)}" if absent else "",
                "a name is repeated" if not unknown and not absent else "") if part)
            raise CommandError(f"{args.model}: the model was fitted on features {', '.join(inputs)} ({detail})")
        features = inputs
    else:
        features = given
        if not features:
            raise CommandError(f"{args.model}: the model has no feature names; give --features")
        if len(features) != estimator.n_features_in_:
            raise CommandError(f"{args.model}: the model has {estimator.n_features_in_} features, "
                               f"{len(features)} were given")
    if coding is None:
        coding = CategoricalCoding(features, {})
    missing = args.missing or _missing_policy(estimator)
    table = open_table(args.data, args.file_format)
    table.require(features)
    fmt = "%.17g" if estimator.dtype == "float64" else "%.9g"
    rows = 0
    empty = 0
    unknowns = Counter()
    with _output(args.output) as handle:
        handle.write("prediction\n")
        for first_row, batch in table.batches(features, args.batch_rows, text=coding.categorical, missing=missing):
            count = len(batch[features[0]])
            complete = ~incomplete_rows(batch, features) if missing == "drop" else None
            try:
                design, found = coding.encode(batch, unknown=args.unknown_level, rows=complete)
            except UnknownLevelError as error:
                raise CommandError(_unknown_level_line(table.path, error, first_row, coding, True)) from None
            unknowns.update(found)
            if complete is not None and not complete.all():
                design = {name: values[complete] for name, values in design.items()}
            try:
                prediction = estimator.predict(_design(design, coding.names, named)) if len(
                    design[coding.names[0]]) else np.zeros(0)
            except ValueError as error:
                raise CommandError(f"{table.path}: data rows {first_row + 1}-{first_row + count}: "
                                   f"{error}") from None
            if complete is None or complete.all():
                np.savetxt(handle, prediction, fmt=fmt)
            else:
                # A row with a missing feature keeps its line, with an empty prediction written as a
                # quoted empty field: a blank line would be skipped by CSV readers (pandas does).
                lines = np.full(count, '""', dtype=object)
                lines[complete] = [fmt % value for value in prediction]
                handle.write("\n".join(lines) + "\n")
                empty += count - int(complete.sum())
            rows += count
    where = "standard output" if args.output == STDIN else args.output
    report = sys.stderr if args.output == STDIN else sys.stdout
    left = f" ({empty:,} rows with a missing value left empty)" if empty else ""
    print(f"{rows:,} predictions written to {where}{left}", file=report)
    if unknowns:
        listed = ", ".join(f"{column} {level!r} ({n:,})" for (column, level), n in unknowns.most_common(8))
        print(f"unseen levels coded as the reference level in {sum(unknowns.values()):,} rows: {listed}",
              file=report)
    return 0


@contextlib.contextmanager
def _output(path):
    """The file written atomically, or for ``-`` standard output once the whole output is ready.

    Standard output cannot be taken back, so a run that fails part way must
    not have written to it: the output is spooled (in memory, then in a
    temporary file) and copied when the block completes.
    """
    if path != STDIN:
        with atomic_write(path, "w") as handle:
            yield handle
        return
    with tempfile.SpooledTemporaryFile(max_size=64 << 20, mode="w+", newline="") as spool:
        yield spool
        spool.seek(0)
        while text := spool.read(1 << 20):
            sys.stdout.write(text)
        sys.stdout.flush()


# -- plot -----------------------------------------------------------------------------


def command_plot(args):
    from .trace import read_trace
    from .traceplot import choose_panels, plot_paths

    output = args.output or os.path.splitext(args.trace)[0] + ".png"
    check_output_path(output, "-o")
    _refuse_overwriting(output, "-o", [("trace", args.trace)])
    if os.path.abspath(output) == os.path.abspath(args.trace):
        raise CommandError(f"{output}: -o would overwrite the trace")
    trace = read_trace(args.trace)
    choose_panels(trace["terms"], args.terms, MAX_PANELS)  # an unknown name is refused before drawing
    if not len(trace["columns"]["batch"]):
        raise CommandError(f"{args.trace}: the trace has no batches")
    drawn = plot_paths([(os.path.basename(args.trace), trace)], output, terms=args.terms, max_panels=MAX_PANELS)
    print(f"{len(drawn['panels'])} panels over {_batches(len(trace['columns']['batch']))} against "
          f"{drawn['x']} written to {output}")
    if drawn["left_out"]:
        left = drawn["left_out"]
        listed = ", ".join(left[:8]) + (", ..." if len(left) > 8 else "")
        print(f"not drawn ({len(left)} terms): {listed}; choose the panels with --terms", file=sys.stdout)
    return 0


# -- demo -----------------------------------------------------------------------------


def command_demo(args):
    from .demo import run_demo

    plot = None if args.no_plot else args.plot
    if plot is not None:
        check_output_path(plot, "--plot")
    # The demo prints the fitting throughput itself; this line's time includes the comparison fits.
    progress = RowProgress("demo", enabled=not args.quiet, rate=False)
    try:
        run_demo(rows=args.rows, n_features=args.features, batch_rows=args.batch_rows,
                 outlier_fraction=args.outliers, seed=args.seed, plot=plot, backend=args.backend,
                 dtype=args.dtype, progress=progress)
    except BaseException:
        progress.close(finished=False)
        raise
    return 0


# -- entry point ----------------------------------------------------------------------


def main(argv=None):
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    _import_commands()
    try:
        return args.handler(args)
    except (CommandError, DataError, CheckpointError, BackendUnavailableError, TraceError) as error:
        _error_line(str(error))
    except FailedRun as failed:
        if args.traceback:
            raise failed.error
        known = (CommandError, DataError, CheckpointError, BackendUnavailableError)
        _error_line(str(failed.error) if isinstance(failed.error, known) else _describe(failed.error))
        _error_line(failed.note, prefix="velomar: ")
    except Interrupted as interrupted:
        _error_line(str(interrupted), prefix="velomar: ")
        return EXIT_INTERRUPTED
    except KeyboardInterrupt:
        _error_line("interrupted", prefix="velomar: ")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away (`velomar predict ... -o - | head`).
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILURE
    except Exception as error:
        if args.traceback:
            raise
        _error_line(_describe(error))
    return EXIT_FAILURE


def _describe(error):
    if isinstance(error, OSError) and error.strerror:
        # A failed rename names the temporary file first and the user's path second.
        name = error.filename2 or error.filename
        where = f"{name}: " if name else ""
        return f"{where}{error.strerror}"
    return f"{type(error).__name__}: {error}"


def _error_line(message, prefix="velomar: error: "):
    line = " ".join(str(message).split())
    try:
        print(f"{prefix}{line}", file=sys.stderr)
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
