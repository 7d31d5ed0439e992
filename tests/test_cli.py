"""The `velomar` command line end to end: fit, resume and predict on CSV and
Parquet files, the demo with its plot, and the error paths with their exit codes."""

import io
import os
import re
import pathlib
import shlex
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velomar as velomar_package
from velomar import RenewableHuberRegressor, cli, datafiles, load_checkpoint
from test_estimator import make_stream

FEATURES = ["a", "b", "c"]


def write_table(path, X, y, w):
    columns = {"id": np.arange(len(y)), **dict(zip(FEATURES, X.T)), "w": w, "y": y}
    if path.suffix == ".parquet":
        pq.write_table(pa.table(columns), path, row_group_size=333)
    else:
        np.savetxt(path, np.column_stack(list(columns.values())), delimiter=",", fmt="%.17g",
                   header=",".join(columns), comments="")


@pytest.fixture(scope="module")
def stream():
    X, y, _ = make_stream(n=2000, p=3, seed=7)
    return X, y, np.linspace(0.5, 1.5, len(y))


@pytest.fixture(params=[".csv", ".parquet"])
def files(request, tmp_path, stream, monkeypatch):
    """The stream in two files of one format; CSV is read in small blocks to cross block edges."""
    monkeypatch.setattr(datafiles, "_CSV_BLOCK_BYTES", 4096)
    X, y, w = stream
    first, second = tmp_path / f"first{request.param}", tmp_path / f"second{request.param}"
    write_table(first, X[:1200], y[:1200], w[:1200])
    write_table(second, X[1200:], y[1200:], w[1200:])
    return first, second


def velomar(*args):
    """Run `main` in this process; returns (status, stdout, stderr)."""
    return cli.main([str(arg) for arg in args])


def run_module(*args, cwd):
    """`python -m velomar ...` in a child process."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "velomar", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


def test_fit_resume_predict(files, stream, tmp_path, capsys):
    X, y, w = stream
    first, second = files
    model, resumed, predictions = tmp_path / "model.npz", tmp_path / "resumed.npz", tmp_path / "out.csv"
    assert velomar("fit", first, "--target", "y", "--features", "a,b", "c", "--weight", "w",
                   "--batch-rows", 500, "--penalty", "l1", "--backend", "numpy", "--checkpoint", model) == 0
    out, err = capsys.readouterr()
    assert "(intercept)" in out and "batches 1-3: 3 of 3 converged" in out and "checkpoint written" in out
    assert "1,200 rows in 3 batches" in err and "rows/s" in err
    assert velomar("fit", second, "--target", "y", "--weight", "w", "--batch-rows", 500, "--resume", model,
                   "--checkpoint", resumed, "--quiet") == 0
    out, err = capsys.readouterr()
    assert "batches 4-5: 2 of 2 converged" in out and "rows/s" not in err  # --quiet: no progress

    # The same stream fed directly: identical batches give identical numbers.
    # The file's rows (all of them, being few) fixed the units before the first batch.
    direct = RenewableHuberRegressor(backend="numpy", penalty="l1").fix_units(X[:1200], y[:1200], w[:1200])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the command line reports these; here they are expected
        for start, stop in [(0, 500), (500, 1000), (1000, 1200), (1200, 1700), (1700, 2000)]:
            direct.partial_fit(X[start:stop], y[start:stop], sample_weight=w[start:stop])
    fitted = load_checkpoint(resumed)
    np.testing.assert_allclose(fitted.coef_, direct.coef_, rtol=1e-12)
    assert fitted.feature_names_in_.tolist() == FEATURES and fitted.n_samples_seen_ == 2000

    assert velomar("predict", resumed, second, "-o", predictions, "--batch-rows", 300) == 0
    assert "800 predictions written" in capsys.readouterr().out
    written = np.loadtxt(predictions, delimiter=",", skiprows=1)
    np.testing.assert_allclose(written, direct.predict(X[1200:]), rtol=1e-12)
    assert predictions.read_text().startswith("prediction\n")


def test_module_entry_point_and_demo(tmp_path):
    plot = tmp_path / "errors.png"
    done = run_module("demo", "--rows", 6000, "--batch-rows", 1000, "--plot", plot, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    lines = {line.split()[0]: line.split() for line in done.stdout.splitlines() if line.strip()}
    huber_error, ols_error, refit_error = map(float, lines["error"][2:5])
    assert huber_error < ols_error and refit_error < ols_error
    assert abs(huber_error - refit_error) < 0.25 * (ols_error - refit_error)  # streaming is as good as refitting
    assert "noise: Student t with 2 degrees of freedom" in done.stdout and str(plot) in done.stdout
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(tmp_path)) == ["errors.png"]
    assert (done.stdout + done.stderr).count("rows/s") == 1  # one throughput: the fit's


def test_demo_plot_names_the_backend(tmp_path, monkeypatch, capsys):
    from matplotlib.axes import Axes

    labels = []
    plot = Axes.plot
    monkeypatch.setattr(Axes, "plot", lambda self, *a, **k: labels.append(k.get("label")) or plot(self, *a, **k))
    assert velomar("demo", "--rows", 3000, "--batch-rows", 1000, "--backend", "numpy", "--quiet",
                   "--plot", tmp_path / "demo.png") == 0
    assert "velomar, streaming (backend numpy on CPU (NumPy), batches of 1,000 rows)" in labels


def test_demo_in_process_without_plot(capsys):
    assert velomar("demo", "--rows", 3000, "--batch-rows", 1000, "--no-plot", "--backend", "numpy",
                   "--quiet") == 0
    out = capsys.readouterr().out
    assert "backend: numpy" in out and "plot" not in out
    assert "95 % interval" in out and "true coefficients lie inside velomar's 95 % intervals" in out


def bad_csv(path, cell):
    """A CSV whose column b holds `cell` far into the file."""
    rows = [f"{i},{i % 7},{cell if i == 1500 else i % 5},{i % 3},{i}" for i in range(2000)]
    path.write_text("id,a,b,c,y\n" + "\n".join(rows) + "\n")
    return path


@pytest.fixture
def unwritable_dir(tmp_path):
    """A directory in which no file can be created (as root, a sysfs directory)."""
    if os.geteuid() != 0:
        path = tmp_path / "read-only"
        path.mkdir()
        path.chmod(0o555)
        yield path
        path.chmod(0o755)
        return
    try:
        handle, probe = tempfile.mkstemp(dir="/sys")
    except OSError:
        yield pathlib.Path("/sys")
        return
    os.close(handle)
    os.unlink(probe)
    pytest.skip("no directory here refuses new files")


# Each case: the arguments (placeholders filled from the test's files) and a
# part of the one error line.  `fit` cases without --checkpoint write to
# {out}, `predict` cases without -o likewise.
BAD_INPUT = {
    "missing target": (["fit", "{csv}", "--target", "nope"], "no column 'nope' (columns: id, a, b, c, w, y)"),
    "missing features": (["fit", "{csv}", "--target", "y", "--features", "a", "zz", "ww"], "no columns 'zz', 'ww'"),
    "repeated header name": (["fit", "{twice}", "--target", "y"],
                             "the header names two columns 'a' (columns 1 and 2); give every column its own name"),
    "misspelled feature": (["fit", "{csv}", "--target", "y", "--features", "a", "cc"],
                           "no column 'cc' (did you mean 'c'? columns: id, a, b, c, w, y)"),
    "non-numeric value": (["fit", "{nonnumeric}", "--target", "y"],
                          "column 'b' has a non-numeric value 'abc' in data row 1501; give a column of categories "
                          "with --categorical, or leave the column out of --features"),
    "missing value": (["fit", "{missing}", "--target", "y"],
                      "column 'b' has a missing or non-numeric value in data row 1501; --missing drop leaves such "
                      "rows out"),
    "misspelled categorical": (["fit", "{csv}", "--target", "y", "--features", "a", "b", "--categorical", "bb"],
                               "--categorical bb: not among the features; did you mean 'b'?"),
    "too many levels": (["fit", "{csv}", "--target", "y", "--features", "a", "b", "--categorical", "a",
                         "--max-levels", "50"],
                        "categorical column 'a' has 1,000 levels, more than --max-levels 50: coded, the model has "
                        "1,001 columns and every row costs about p² = 1 million multiply-adds (a 1,001 × 1,001 "
                        "information matrix); allow it with --max-levels 1000, or leave the column out of "
                        "--categorical"),
    "trace of another run": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--checkpoint", "{model}",
                              "--trace", "{out}"], "out: --trace cannot continue this file: it is not a velomar trace"),
    "no file": (["fit", "{dir}/absent.csv", "--target", "y"], "absent.csv: no such file"),
    "not parquet": (["fit", "{garbage}", "--target", "y"], "not a readable Parquet file"),
    "parquet on stdin": (["fit", "-", "--format", "parquet", "--target", "y"], "Parquet cannot be read from standard"),
    "negative weights": (["fit", "{csv}", "--target", "y", "--features", "b", "c", "--weight", "a",
                          "--backend", "numpy"], "{csv}: column 'a' has a negative weight in data row "),
    "infinite value": (["fit", "{infinite}", "--target", "y", "--backend", "numpy"],
                       "column 'b' has an infinite value in data row 1501"),
    "NUL in a header name": (["fit", "{nul}", "--target", "y", "--backend", "numpy"],
                             "column name 'a\\x00b' holds a NUL character, which a checkpoint cannot store"),
    "header name over the csv limit": (["fit", "{long}", "--target", "y"],
                                       "a column name may hold at most 131,072 characters"),
    "parameter named as its option": (["fit", "{csv}", "--target", "y", "--scale", "-1"],
                                      "velomar: error: --scale must be "),
    "scale beyond the engine's range": (["fit", "{csv}", "--target", "y", "--scale", "1e-320"],
                                        "--scale 1e-320 is outside 1e-150 to 1e+150"),
    "column named as the intercept": (["fit", "{intercept}", "--target", "y", "--backend", "numpy"],
                                      "column '(intercept)' has the name of the intercept's term"),
    "unclosed quote": (["fit", "{csv}", "--target", "y", "--features", '"a,b'], "--features '\"a,b': a double "
                       "quote is not closed"),
    "L1 weight overflow": (["fit", "{csv}", "--target", "y", "--penalty", "l1", "--lambda-scale", "1e308"],
                           "--lambda-scale 1e+308 is too large for --penalty l1"),
    "no such device": (["fit", "{csv}", "--target", "y", "--backend", "cuda", "--device", "99"],
                       "--device 99: no such CUDA device"),
    "fresh fit over a model": (["fit", "{csv}", "--target", "y", "--checkpoint", "{model}"],
                               "{model}: the file exists and this fit does not continue it; continue it with "
                               "--resume {model}, replace it with --force"),
    "resumed fit over another model": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--checkpoint",
                                        "{out}"], "{out}: the file exists and this fit does not continue it"),
    "skip rows against the record": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--checkpoint",
                                      "{model}", "--skip-rows", "400"],
                                     "{model} holds the first 1,000 data rows of {csv}; --skip-rows 400 would fit "
                                     "some of them twice"),
    "resume after every row": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--checkpoint", "{model}",
                                "--backend", "numpy"],
                               "{model} already holds all 1,000 data rows of this file; nothing is left to fit"),
    "all weights zero": (["fit", "{zeros}", "--target", "y", "--weight", "w", "--backend", "numpy"],
                         "every weight in column 'w' is zero; at least one row needs a positive weight"),
    "repeated feature": (["fit", "{csv}", "--target", "y", "--features", "a,b", "a"], "--features names 'a' more than once"),
    "target is a feature": (["fit", "{csv}", "--target", "a", "--features", "a", "b"],
                            "the target column 'a' is also a feature"),
    "weight is a feature": (["fit", "{csv}", "--target", "y", "--features", "a", "w", "--weight", "w"],
                            "the weight column 'w' is also the target or a feature"),
    "bad option": (["fit", "{csv}", "--target", "y", "--tau", "-1"], "tau"),
    "skip past the end": (["fit", "{csv}", "--target", "y", "--skip-rows", "5000", "--backend", "numpy"],
                          "the file has only 1000 data rows, fewer than the 5000 to skip"),
    "resume from data": (["fit", "{csv}", "--target", "y", "--resume", "{csv}"], "not a velomar checkpoint"),
    "resume feature count": (["fit", "{csv}", "--target", "y", "--features", "a", "b", "--resume", "{model}"],
                             "fitted with 3 features, but the data has 2"),
    "resume other features": (["fit", "{csv}", "--target", "y", "--features", "a", "b", "id", "--resume", "{model}"],
                              "the checkpoint was fitted on features a, b, c, not a, b, id"),
    "resume dtype": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--dtype", "float32"],
                     "--dtype cannot change when resuming"),
    "resume covariance": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--covariance", "sandwich"],
                          "--covariance cannot change when resuming (the checkpoint has 'model')"),
    "summary csv with l1": (["fit", "{dir}/absent.csv", "--target", "y", "--penalty", "l1", "--summary-csv",
                             "{dir}/s.csv"], "--summary-csv: standard errors, p-values and confidence intervals are "
                                             "not available with penalty='l1'"),
    "summary csv without covariance": (["fit", "{dir}/absent.csv", "--target", "y", "--covariance", "none",
                                        "--summary-csv", "{dir}/s.csv"], "use --covariance model or sandwich"),
    "summary csv is a directory": (["fit", "{dir}/absent.csv", "--target", "y", "--summary-csv", "{dir}"],
                                   "{dir}: is a directory; give --summary-csv a file name"),
    "summary csv over the data": (["fit", "{csv}", "--target", "y", "--summary-csv", "{csv}"],
                                  "{csv}: --summary-csv would overwrite the data file"),
    # Output paths are checked before the data is opened: the data here does not exist.
    "checkpoint is a directory": (["fit", "{dir}/absent.csv", "--target", "y", "--checkpoint", "{dir}"],
                                  "{dir}: is a directory; give --checkpoint a file name"),
    "checkpoint in a missing directory": (["fit", "{dir}/absent.csv", "--target", "y", "--checkpoint",
                                           "{dir}/no/model.npz"], "{dir}/no/model.npz: directory {dir}/no does not exist"),
    "checkpoint under a file": (["fit", "{dir}/absent.csv", "--target", "y", "--checkpoint", "{csv}/model.npz"],
                                "{csv}/model.npz: {csv} is not a directory"),
    "checkpoint to stdout": (["fit", "{dir}/absent.csv", "--target", "y", "--checkpoint", "-"],
                             "--checkpoint needs a file name"),
    "checkpoint over the data": (["fit", "{csv}", "--target", "y", "--checkpoint", "{csv}"],
                                 "{csv}: --checkpoint would overwrite the data file"),
    "predict to a directory": (["predict", "{model}", "{dir}/absent.csv", "-o", "{dir}"],
                               "{dir}: is a directory; give -o a file name"),
    "predict in a missing directory": (["predict", "{model}", "{dir}/absent.csv", "-o", "{dir}/no/p.csv"],
                                       "{dir}/no/p.csv: directory {dir}/no does not exist"),
    "predict over the model": (["predict", "{model}", "{csv}", "-o", "{model}"],
                               "{model}: -o would overwrite the model"),
    "demo plot in a missing directory": (["demo", "--plot", "{dir}/no/demo.png"],
                                         "{dir}/no/demo.png: directory {dir}/no does not exist"),
    # Categorical columns, forgetting, drift level and trace: refused before the data is read.
    "categorical not a feature": (["fit", "{dir}/absent.csv", "--target", "y", "--features", "a", "b",
                                   "--categorical", "c"],
                                  "--categorical names 'c', not among the features (a, b); list it in --features too"),
    "categorical not a column": (["fit", "{csv}", "--target", "y", "--categorical", "zz"],
                                 "--categorical: {csv} has no column 'zz' (columns: id, a, b, c, w, y)"),
    "categorical twice": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "a,b", "a"],
                          "--categorical names 'a' more than once"),
    "categorical target": (["fit", "{dir}/absent.csv", "--target", "y", "--features", "a", "--categorical", "y"],
                           "the target column 'y' is also a feature"),
    "level named twice": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "c", "--levels",
                           "c=x,y,x"], "--levels c names level 'x' twice"),
    "levels of another column": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "c", "--levels",
                                  "a=1,2"], "--levels a: 'a' is not a --categorical column"),
    "levels twice": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "c", "--levels", "c=1,2",
                      "--levels", "c=2,1"], "--levels names column 'c' twice"),
    "levels without a list": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "c", "--levels", "c"],
                              "--levels 'c': expected COL=LEVEL,LEVEL,..."),
    "one level": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "c", "--levels", "c=1"],
                  "--levels c names one level; a categorical column needs at least two"),
    "empty level": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "c", "--levels", "c=1,,2"],
                    "--levels c: a level name is empty in '1,,2'"),
    "categorical on resume": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--checkpoint", "{model}",
                               "--categorical", "c"],
                              "--categorical cannot change when resuming ({model} has no categorical columns)"),
    "forgetting zero": (["fit", "{dir}/absent.csv", "--target", "y", "--forgetting", "0"],
                        "--forgetting must be in (0, 1], got 0"),
    "forgetting above one": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--checkpoint", "{model}",
                              "--forgetting", "1.5"], "--forgetting must be in (0, 1], got 1.5"),
    "drift level one": (["fit", "{dir}/absent.csv", "--target", "y", "--drift-alpha", "1"],
                        "--drift-alpha must be in (0, 1), got 1"),
    "trace is a directory": (["fit", "{dir}/absent.csv", "--target", "y", "--trace", "{dir}"],
                             "{dir}: is a directory; give --trace a file name"),
    "trace in a missing directory": (["fit", "{dir}/absent.csv", "--target", "y", "--trace", "{dir}/no/t.csv"],
                                     "{dir}/no/t.csv: directory {dir}/no does not exist"),
    "trace over the checkpoint": (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--checkpoint", "{model}",
                                   "--trace", "{model}"], "{model}: --trace would overwrite the checkpoint"),
    "trace over the data": (["fit", "{csv}", "--target", "y", "--trace", "{csv}"],
                            "{csv}: --trace would overwrite the data file"),
    "categories on a cluster": (["fit", "{dir}/absent.csv", "--target", "y", "--categorical", "c", "--workers", "2"],
                                "--categorical is not available on a Dask cluster"),
    "plot of data": (["plot", "{csv}", "-o", "{dir}/p.png"], "{csv}: not a velomar trace (no batch, rows_seen, drift_pvalue)"),
    "plot of nothing": (["plot", "{dir}/absent.csv"], "{dir}/absent.csv: no such file"),
    "plot over the trace": (["plot", "{csv}", "-o", "{csv}"], "{csv}: -o would overwrite the trace"),
    "predict with data as model": (["predict", "{csv}", "{csv}"], "not a velomar checkpoint"),
    "predict non-numeric value": (["predict", "{model}", "{nonnumeric}"], "column 'b' has a non-numeric value 'abc'"),
    "predict missing column": (["predict", "{model}", "{short}"], "no column 'c' (columns: a, b)"),
    "predict other features": (["predict", "{model}", "{csv}", "--features", "c", "zz", "a"],
                               "the model was fitted on features a, b, c (not among them: zz; missing: b)"),
    "predict too few features": (["predict", "{model}", "{csv}", "--features", "a", "b"],
                                 "the model was fitted on features a, b, c (missing: c)"),
}


@pytest.mark.parametrize("args, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_gives_one_error_line_and_no_output(tmp_path, stream, args, message, capsys):
    X, y, w = stream
    csv = tmp_path / "data.csv"
    write_table(csv, X[:1000], y[:1000], np.where(np.arange(1000) < 500, 0.0, w[:1000]))
    model = tmp_path / "model.npz"
    assert velomar("fit", csv, "--target", "y", "--features", *FEATURES, "--batch-rows", 500, "--backend", "numpy",
                   "--checkpoint", model, "--quiet") == 0
    garbage = tmp_path / "garbage.parquet"
    garbage.write_text("not parquet at all")
    paths = {"csv": csv, "model": model, "garbage": garbage, "dir": tmp_path,
             "nonnumeric": bad_csv(tmp_path / "text.csv", "abc"), "missing": bad_csv(tmp_path / "gap.csv", "")}
    paths["short"] = tmp_path / "short.csv"
    paths["short"].write_text("a,b\n1,2\n")
    paths["twice"] = tmp_path / "twice.csv"
    paths["twice"].write_text("a, a,c,y\n1,2,3,4\n")
    paths["infinite"] = bad_csv(tmp_path / "inf.csv", "inf")
    paths["nul"] = tmp_path / "nul.csv"
    paths["nul"].write_text("a\0b,y\n" + "".join(f"{i % 5},{i}\n" for i in range(30)))
    paths["long"] = tmp_path / "long.csv"
    paths["long"].write_text("a" * 140_000 + ",y\n1,2\n")
    paths["intercept"] = tmp_path / "intercept.csv"
    paths["intercept"].write_text("(intercept),y\n" + "".join(f"{i % 5},{i}\n" for i in range(30)))
    paths["zeros"] = tmp_path / "zeros.csv"
    paths["zeros"].write_text("a,w,y\n" + "".join(f"{i % 5},0,{i}\n" for i in range(30)))
    out = paths["out"] = tmp_path / "out"
    out.write_text("previous")
    argv = [arg.format(**paths) for arg in args]
    if argv[0] == "fit":
        argv += ["--batch-rows", "500"] + ([] if "--checkpoint" in argv else ["--checkpoint", out, "--force"])
    elif argv[0] == "predict" and "-o" not in argv:
        argv += ["-o", out]
    before = {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    capsys.readouterr()
    assert velomar(*argv) == 1
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1 and captured.err.startswith("velomar: error: ")
    assert message.format(**paths) in captured.err
    assert ".tmp" not in captured.err and ".probe" not in captured.err
    assert {path: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()} == before


@pytest.mark.parametrize("command", ["fit", "predict"])
def test_unwritable_output_directory_fails_before_reading(unwritable_dir, tmp_path, command, capsys):
    target = unwritable_dir / "out.file"
    data = tmp_path / "absent.csv"  # never opened: the output is refused first
    argv = (["fit", data, "--target", "y", "--batch-rows", 10, "--checkpoint", target] if command == "fit"
            else ["predict", tmp_path / "absent.npz", data, "-o", target])
    assert velomar(*argv) == 1
    err = capsys.readouterr().err
    assert err == f"velomar: error: {target}: cannot write in directory {unwritable_dir} (Permission denied)\n"


def test_exit_codes_of_the_module(tmp_path):
    failed = run_module("predict", tmp_path / "none.npz", tmp_path / "none.csv", "-o", tmp_path / "p.csv",
                        cwd=tmp_path)
    assert failed.returncode == 1 and "Traceback" not in failed.stderr
    assert failed.stderr.strip().splitlines() == [f"velomar: error: {tmp_path / 'none.npz'}: no such file"]
    usage = run_module("fit", "data.csv", cwd=tmp_path)
    assert usage.returncode == 2 and usage.stderr.count("\n") == 1
    assert "the following arguments are required" in usage.stderr and "see 'velomar fit --help'" in usage.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args, message", [
    (["fit", "data.csv"], "velomar fit: error: the following arguments are required: --target, --batch-rows, "
                          "--checkpoint; see 'velomar fit --help'"),
    (["fit", "d.csv", "--target", "y", "--checkpoint", "m.npz", "--batch-rows", "1e30"],
     "velomar fit: error: argument --batch-rows: expected a positive integer, got '1e30'; see 'velomar fit --help'"),
    (["fit", "d.parquet", "--target", "y", "--checkpoint", "m.npz", "--batch-rows", str(10**30)],
     f"argument --batch-rows: expected at most 2,147,483,647, got {10**30}; see 'velomar fit --help'"),
    (["predict", "m.npz", "d.csv", "-o", "p.csv", "--backend", "gpu"], "see 'velomar predict --help'"),
    (["frobnicate"], "velomar: error: argument COMMAND: invalid choice: 'frobnicate'"),
], ids=["missing options", "scientific batch rows", "huge batch rows", "unknown backend", "unknown command"])
def test_usage_errors_are_one_line_pointing_at_help(args, message, capsys):
    with pytest.raises(SystemExit) as done:
        velomar(*args)
    assert done.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and err.endswith("--help'\n")


def test_closed_standard_input_is_named(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", None)  # what Python makes of a closed descriptor 0
    assert velomar("fit", "-", "--target", "y", "--batch-rows", 10, "--checkpoint", tmp_path / "m.npz") == 1
    assert capsys.readouterr().err == ("velomar: error: standard input is closed; give the data file's name or "
                                       "pipe the data in\n")


def test_version(capsys):
    with pytest.raises(SystemExit) as done:
        velomar("--version")
    assert done.value.code == 0
    assert capsys.readouterr().out == f"velomar {velomar_package.__version__}\n"
    # The version the build wrote is the installed distribution's.
    from importlib.metadata import PackageNotFoundError, version

    try:
        assert velomar_package.__version__ == version("velomar")
    except PackageNotFoundError:
        pass


@pytest.mark.parametrize("args, status", [
    (["--version"], 0),
    (["fit", "--help"], 0),
    (["--help"], 0),
    (["fti", "data.csv"], 2),
    (["fit", "data.csv", "--target", "y", "--batch-rows", "0", "--checkpoint", "m.npz"], 2),
])
def test_version_help_and_usage_errors_load_no_engine(args, status, tmp_path):
    """What the console script runs answers these without importing NumPy, the native module or the
    libraries the commands use."""
    script = ("import sys\n"
              "from velomar.cli import main\n"
              "try:\n"
              f"    status = main({args!r})\n"
              "except SystemExit as done:\n"
              "    status = done.code\n"
              "heavy = ('numpy', 'scipy', 'sklearn', 'pyarrow', 'matplotlib', '_velomar_native_cuda',\n"
              "         'velomar._native_cuda', 'velomar.estimator')\n"
              "loaded = sorted(m for m in sys.modules if m.split('.')[0] in heavy or m in heavy)\n"
              "print('loaded:', status, loaded)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"loaded: {status} []"


def test_stdin_and_stdout_with_spaced_header(tmp_path, stream, monkeypatch, capsys):
    """`-` reads CSV from standard input, `-o -` writes to standard output; header names lose their spaces."""
    X, y, _ = stream
    lines = ["a, b,  c , y"] + [", ".join(f"{v:.17g}" for v in row) for row in np.column_stack([X, y])[:400]]
    text = "\n".join(lines) + "\n"
    model = tmp_path / "model.npz"

    def feed(data):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data.encode())))

    feed(text)
    assert velomar("fit", "-", "--target", "y", "--features", "a", "b", "c", "--batch-rows", 100,
                   "--backend", "numpy", "--checkpoint", model, "--quiet") == 0
    fitted = load_checkpoint(model)
    assert fitted.feature_names_in_.tolist() == FEATURES and fitted.n_samples_seen_ == 400
    capsys.readouterr()
    feed(text)
    assert velomar("predict", model, "-", "-o", "-", "--batch-rows", 64) == 0
    out, err = capsys.readouterr()
    assert out.startswith("prediction\n") and err == "400 predictions written to standard output\n"
    expected = fitted.predict(pa.table(dict(zip(FEATURES, X[:400].T))))
    np.testing.assert_allclose(np.loadtxt(io.StringIO(out), skiprows=1), expected, rtol=1e-12)
    feed("a,b\n1,2\n")
    assert velomar("predict", model, "-", "-o", "-") == 1
    assert capsys.readouterr() == ("", "velomar: error: standard input: no column 'c' (columns: a, b)\n")


def test_predict_matches_columns_by_name(tmp_path, stream, capsys):
    """A file with the features in another order (and spaces in its header), or --features in another
    order, predicts the same."""
    X, y, w = stream
    data, shuffled, model = tmp_path / "data.csv", tmp_path / "shuffled.csv", tmp_path / "model.npz"
    write_table(data, X[:300], y[:300], w[:300])
    np.savetxt(shuffled, np.column_stack([X[:300, ::-1], y[:300]]), delimiter=",", fmt="%.17g",
               header="c, b, a, y", comments="")
    assert velomar("fit", data, "--target", "y", "--features", "a", "b", "c", "--batch-rows", 100,
                   "--backend", "numpy", "--checkpoint", model, "--quiet") == 0
    outputs = []
    for source, extra in [(data, []), (shuffled, []), (data, ["--features", "c", "b", "a"])]:
        out = tmp_path / f"p{len(outputs)}.csv"
        assert velomar("predict", model, source, "-o", out, *extra) == 0
        outputs.append(np.loadtxt(out, skiprows=1))
    expected = load_checkpoint(model).predict(pa.table(dict(zip(FEATURES, X[:300].T))))
    np.testing.assert_allclose(outputs[0], expected, rtol=1e-12)
    np.testing.assert_array_equal(outputs[1], outputs[0])
    np.testing.assert_array_equal(outputs[2], outputs[0])


def test_resume_refuses_another_target(tmp_path, stream, capsys):
    X, y, w = stream
    data, model = tmp_path / "data.csv", tmp_path / "model.npz"
    write_table(data, X[:300], y[:300], w[:300])
    assert velomar("fit", data, "--target", "y", "--features", *FEATURES, "--batch-rows", 100,
                   "--backend", "numpy", "--checkpoint", model, "--quiet") == 0
    assert load_checkpoint(model).target_name_ == "y"
    before = model.read_bytes()
    capsys.readouterr()
    assert velomar("fit", data, "--target", "w", "--resume", model, "--batch-rows", 100, "--checkpoint", model) == 1
    assert capsys.readouterr().err == (f"velomar: error: {model}: the checkpoint was fitted on target 'y', "
                                       "not 'w'; resume with --target y\n")
    assert model.read_bytes() == before


def test_interrupted_fit_without_periodic_checkpoints(tmp_path, stream, monkeypatch, capsys):
    X, y, w = stream
    data, model = tmp_path / "data.csv", tmp_path / "model.npz"
    write_table(data, X[:700], y[:700], w[:700])
    monkeypatch.setattr(RenewableHuberRegressor, "partial_fit", stopping_on({3: KeyboardInterrupt}))
    assert velomar("fit", data, "--target", "y", "--batch-rows", 100, "--backend", "numpy", "--quiet",
                   "--checkpoint", model) == 130
    assert capsys.readouterr().err == ("velomar: interrupted; no checkpoint written (--checkpoint-every N writes "
                                       "one every N batches)\n")
    assert not model.exists()


def stopping_on(stops):
    """A partial_fit that raises stops[k] on its k-th call (counted over every run of the test)."""
    calls = []
    partial_fit = RenewableHuberRegressor.partial_fit

    def stopping(self, *args, **kwargs):
        calls.append(None)
        if len(calls) in stops:
            raise stops[len(calls)]
        return partial_fit(self, *args, **kwargs)

    return stopping


@pytest.mark.parametrize("stop", [KeyboardInterrupt, RuntimeError("device lost")], ids=["Ctrl-C", "failure"])
def test_stopped_fit_says_what_its_checkpoint_holds_and_the_command_continues_it(tmp_path, stream, monkeypatch,
                                                                                   capsys, stop):
    """Stopped after periodic checkpoints, twice (the second time a resumed run), with a skipped
    all-zero-weight batch among the rows read: each message's command continues the stream, and the
    end result is the uninterrupted fit."""
    X, y, w = stream
    w = w[:700].copy()
    w[100:200] = 0.0  # the second batch is skipped: rows read are not rows absorbed
    data, model = tmp_path / "data.csv", tmp_path / "model.npz"
    write_table(data, X[:700], y[:700], w)
    common = ["--target", "y", "--weight", "w", "--batch-rows", 100, "--backend", "numpy", "--quiet"]
    assert velomar("fit", data, *common, "--checkpoint", tmp_path / "whole.npz") == 0
    whole = load_checkpoint(tmp_path / "whole.npz")

    # Run 1 stops in its 5th batch (4 read, checkpoint after 4); the resumed run in its 3rd (2 more read).
    monkeypatch.setattr(RenewableHuberRegressor, "partial_fit", stopping_on({5: stop, 8: stop}))
    argv = ["fit", data, *common, "--checkpoint", model, "--checkpoint-every", 2]
    for held in (400, 600):
        capsys.readouterr()
        assert velomar(*argv) == (130 if stop is KeyboardInterrupt else 1)
        lines = capsys.readouterr().err.splitlines()
        said = f"{model} holds the first {held:,} data rows of {data}; continue with: "
        if stop is KeyboardInterrupt:
            assert len(lines) == 1 and lines[0].startswith(f"velomar: interrupted; {said}")
        else:
            assert lines[0] == "velomar: error: RuntimeError: device lost"
            assert len(lines) == 2 and lines[1].startswith(f"velomar: {said}")
        command = shlex.split(lines[-1].split("continue with: ")[1])
        assert command[:2] == ["velomar", "fit"] and "--skip-rows" not in command
        assert load_checkpoint(model).n_samples_seen_ == held - 100
        argv = command[1:]
    assert velomar(*argv) == 0
    resumed = load_checkpoint(model)
    assert resumed.n_batches_ == whole.n_batches_ == 6 and resumed.n_samples_seen_ == 600
    np.testing.assert_array_equal(resumed.coef_, whole.coef_)
    assert sorted(os.listdir(tmp_path)) == ["data.csv", "model.npz", "whole.npz"]


def test_resume_on_other_data_uses_skip_rows(tmp_path, stream, capsys):
    """The run record decides only for the source it names: the same rows in another file (here after
    a header change) are skipped with --skip-rows; on standard input the message asks for it."""
    X, y, w = stream
    data, copy, model = tmp_path / "data.csv", tmp_path / "copy.csv", tmp_path / "model.npz"
    write_table(data, X[:600], y[:600], w[:600])
    copy.write_text(data.read_text().replace("id,", "row,", 1))
    # The first rows fix the scale, so the whole file and its two parts give one stream.
    common = ["--target", "y", "--features", *FEATURES, "--batch-rows", 100, "--backend", "numpy", "--quiet",
              "--scale-from-first-rows"]
    assert velomar("fit", data, *common, "--checkpoint", tmp_path / "whole.npz") == 0
    first = tmp_path / "first.csv"
    write_table(first, X[:300], y[:300], w[:300])
    assert velomar("fit", first, *common, "--checkpoint", model) == 0
    assert velomar("fit", copy, *common, "--resume", model, "--checkpoint", model, "--skip-rows", 300) == 0
    np.testing.assert_array_equal(load_checkpoint(model).coef_, load_checkpoint(tmp_path / "whole.npz").coef_)
    record = velomar_package.checkpoint.run_record(model)
    assert (record.source, record.rows) == (str(copy), 600)


def _appended(path, X, y, w):
    rows = io.StringIO()
    np.savetxt(rows, np.column_stack([np.arange(len(y)), X, w, y]), delimiter=",", fmt="%.17g")
    with open(path, "a") as handle:
        handle.write(rows.getvalue())


def _edited(path):
    lines = path.read_text().splitlines(keepends=True)
    lines[150] = "999" + lines[150][3:]  # one value (the row's id, 149), mid-file
    path.write_text("".join(lines))


def _truncated(path):
    lines = path.read_text().splitlines(keepends=True)
    path.write_text("".join(lines[:201]))


@pytest.mark.parametrize("change, options, outcome", [
    ("appended", [], 500),
    ("appended", ["--skip-rows", 100], "--skip-rows 100 would fit some of them twice"),
    ("edited", [], "changed since .* from its first 300 data rows: its content differs; give --skip-rows N"),
    ("truncated", [], "changed since .* it is [0-9,]+ bytes shorter; give --skip-rows N"),
    ("edited", ["--skip-rows", 150], 300 + 150),
    ("truncated", ["--skip-rows", 0], 300 + 200),
])
def test_resume_on_a_source_changed_since_the_checkpoint(tmp_path, stream, capsys, change, options, outcome):
    """Rows appended to the file continue after those fitted; any other change is refused unless
    --skip-rows says where the new data starts; the checkpoint is left as it was."""
    X, y, w = stream
    data, model = tmp_path / "data.csv", tmp_path / "model.npz"
    write_table(data, X[:300], y[:300], w[:300])
    common = ["--target", "y", "--features", *FEATURES, "--batch-rows", 100, "--backend", "numpy", "--quiet"]
    assert velomar("fit", data, *common, "--checkpoint", model) == 0
    before = model.read_bytes()
    if change == "appended":
        _appended(data, X[300:500], y[300:500], w[300:500])
    else:
        (_edited if change == "edited" else _truncated)(data)
    capsys.readouterr()
    status = velomar("fit", data, *common, "--resume", model, "--checkpoint", model, *options)
    if isinstance(outcome, int):
        assert status == 0, capsys.readouterr().err
        assert load_checkpoint(model).n_samples_seen_ == outcome
    else:
        err = capsys.readouterr().err
        assert status == 1 and len(err.splitlines()) == 1 and re.search(outcome, err), err
        assert model.read_bytes() == before


def test_progress_follows_rows_fitted_not_the_reader(tmp_path, stream, monkeypatch):
    """The share of a CSV file behind the rows fitted, whatever the reader has read ahead."""
    monkeypatch.setattr(datafiles, "_CSV_BLOCK_BYTES", 4096)
    X, y, w = stream
    path = tmp_path / "data.csv"
    write_table(path, X, y, w)
    table = datafiles.open_table(path)
    row_bytes = os.path.getsize(path) / len(y)
    fitted = 0
    for _, batch in table.batches(["a", "y"], 50):
        fitted += len(batch["y"])
        assert abs(table.fraction(fitted) * len(y) - fitted) < 2 + 4096 / row_bytes * 0.02
    assert table.fraction(fitted) == 1.0


def test_progress_bar_on_a_terminal(capsys):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    screen = Terminal()
    progress = cli.RowProgress("fit", stream=screen)
    progress.update(250, 0.25)
    progress.close()
    shown = screen.getvalue()
    assert "100%" in shown and "1 batch" in shown and "batches" not in shown and "250/250" in shown
    logged = io.StringIO()
    progress = cli.RowProgress("fit", stream=logged)
    progress.update(250, 0.25)
    progress.close()
    assert logged.getvalue().startswith("fit: 250 rows in 1 batch, ")


def test_small_batches_fit_like_large_ones(tmp_path, capsys):
    """`--batch-rows 12` with 10 features: the scale is not estimated from the first 12 rows."""
    X, y, _ = make_stream(n=600, p=10, seed=3, outliers=0.0)
    path = tmp_path / "data.csv"
    names = [f"x{j + 1}" for j in range(10)]
    np.savetxt(path, np.column_stack([X, y]), delimiter=",", fmt="%.17g", header=",".join(names + ["y"]),
               comments="")
    fits = {}
    for rows in (12, 600):
        model = tmp_path / f"model{rows}.npz"
        assert velomar("fit", path, "--target", "y", "--batch-rows", rows, "--backend", "numpy",
                       "--checkpoint", model, "--quiet") == 0
        fits[rows] = load_checkpoint(model)
    assert fits[12].n_samples_seen_ == 600
    assert 1 / 3 < fits[12].scale_ / fits[600].scale_ < 3  # from a few rows, but never degenerate
    assert np.linalg.norm(fits[12].coef_ - fits[600].coef_) < 0.1


@pytest.mark.parametrize("covariance", ["model", "sandwich"])
def test_fit_prints_the_summary_and_writes_it_as_csv(tmp_path, stream, capsys, covariance):
    X, y, w = stream
    data, model, table = tmp_path / "data.csv", tmp_path / "model.npz", tmp_path / "summary.csv"
    write_table(data, X, y, w)
    assert velomar("fit", data, "--target", "y", "--features", *FEATURES, "--weight", "w", "--batch-rows", 500,
                   "--backend", "numpy", "--covariance", covariance, "--checkpoint", model, "--summary-csv", table,
                   "--quiet") == 0
    out = capsys.readouterr().out
    fitted = load_checkpoint(model)
    lines = {line.split()[0]: line.split() for line in out.splitlines() if line.strip()}
    for name, coef, se, (low, high) in zip(FEATURES + ["(intercept)"], np.append(fitted.coef_, fitted.intercept_),
                                           fitted.bse_, fitted.conf_int()):
        assert [float(lines[name][i]) for i in (1, 2, 5, 6)] == pytest.approx([coef, se, low, high], abs=1e-4)
    assert "std err" in out and "P>|z|" in out and f"summary written to {table}" in out
    rows = np.genfromtxt(table, delimiter=",", names=True, dtype=None, encoding="utf-8")
    assert rows.dtype.names == ("term", "coef", "std_err", "z", "p_value", "ci_lower", "ci_upper")
    assert rows["term"].tolist() == FEATURES + ["(intercept)"]
    np.testing.assert_allclose(rows["std_err"], fitted.bse_, rtol=1e-12)
    np.testing.assert_allclose(np.c_[rows["ci_lower"], rows["ci_upper"]], fitted.conf_int(), rtol=1e-12)


def test_predictions_reach_standard_output_only_when_complete(tmp_path, stream, monkeypatch, capsys):
    """A value that stops predict far into the file leaves standard output empty (not a header and the
    first batches); a complete run writes every row."""
    X, y, w = stream
    data, model = tmp_path / "data.csv", tmp_path / "model.npz"
    write_table(data, X[:1000], y[:1000], w[:1000])
    assert velomar("fit", data, "--target", "y", "--features", *FEATURES, "--batch-rows", 500, "--backend", "numpy",
                   "--checkpoint", model, "--quiet") == 0
    capsys.readouterr()
    assert velomar("predict", model, bad_csv(tmp_path / "text.csv", "abc"), "-o", "-", "--batch-rows", 100) == 1
    out, err = capsys.readouterr()
    assert out == "" and "non-numeric value 'abc' in data row 1501" in err
    assert velomar("predict", model, data, "-o", "-", "--batch-rows", 100) == 0
    out, err = capsys.readouterr()
    assert out.splitlines()[0] == "prediction" and len(out.splitlines()) == 1001 and "1,000 predictions" in err

@pytest.mark.parametrize("source, option, words, first_rows", [
    ("file", [], "scale from:      all 3,000 rows of the file", False),
    ("file", ["--categorical", "g"], "scale from:      all 3,000 rows of the file", False),
    ("file", ["--scale-from-first-rows"], "scale from:      the first 500 rows", True),
    ("stdin", [], "scale from:      the first 500 rows", True),
])
def test_fit_takes_the_scale_from_a_sample_of_the_whole_file(tmp_path, monkeypatch, capsys, source, option, words,
                                                              first_rows):
    """The file's first 500 rows are ten times quieter than the rest: a first pass draws the sample that
    fixes the scale (in the pass that reads the levels when there is one); the option and standard input
    keep the first rows."""
    rng = np.random.default_rng(5)
    n = 3_000
    x = rng.normal(size=n)
    g = rng.choice(["p", "q"], size=n)
    y = 2.0 * x + rng.normal(size=n) * np.where(np.arange(n) < 500, 0.1, 1.0)
    path = tmp_path / "quiet_start.csv"
    path.write_text("x,g,y\n" + "".join(f"{a:.17g},{b},{c:.17g}\n" for a, b, c in zip(x, g, y)))
    features = ["--features", "x", "g"] if "--categorical" in option else ["--features", "x"]
    args = ["fit", "-" if source == "stdin" else path, "--target", "y", *features, *option, "--batch-rows", 500,
            "--backend", "numpy", "--checkpoint", tmp_path / "model.npz", "--quiet"]
    if source == "stdin":
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(path.read_bytes())))
    assert velomar(*args) == 0
    out = capsys.readouterr().out
    assert words in out
    scale = load_checkpoint(tmp_path / "model.npz").scale_
    assert (scale < 0.2) if first_rows else (0.8 < scale < 1.2)
