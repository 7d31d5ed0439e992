"""The `velomar` command line end to end: fit, resume and predict on CSV and
Parquet files, the demo with its plot, and the error paths with their exit codes."""

import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from test_estimator import make_stream
from velomar import RenewableHuberRegressor, cli, datafiles, load_checkpoint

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
    assert "batches 4-5: 2 of 2 converged" in out and err == ""

    # The same stream fed directly: identical batches give identical numbers.
    direct = RenewableHuberRegressor(backend="numpy", penalty="l1")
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
    huber_error, ols_error = map(float, lines["error"][2:4])
    assert huber_error < ols_error
    assert "least squares" in done.stdout and str(plot) in done.stdout
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(tmp_path)) == ["errors.png"]


def test_demo_in_process_without_plot(capsys):
    assert velomar("demo", "--rows", 3000, "--batch-rows", 1000, "--no-plot", "--backend", "numpy",
                   "--quiet") == 0
    out = capsys.readouterr().out
    assert "backend: numpy" in out and "plot" not in out


def bad_csv(path, cell):
    """A CSV whose column b holds `cell` far into the file."""
    rows = [f"{i},{i % 7},{cell if i == 1500 else i % 5},{i % 3},{i}" for i in range(2000)]
    path.write_text("id,a,b,c,y\n" + "\n".join(rows) + "\n")
    return path


@pytest.mark.parametrize(
    "args, message",
    [
        (["fit", "{csv}", "--target", "nope"], "no column 'nope' (columns: id, a, b, c, w, y)"),
        (["fit", "{csv}", "--target", "y", "--features", "a", "zz", "ww"], "no columns 'zz', 'ww'"),
        (["fit", "{nonnumeric}", "--target", "y"], "column 'b' has a non-numeric value 'abc'"),
        (["fit", "{missing}", "--target", "y"], "column 'b' has a missing or non-numeric value in data row 1501"),
        (["fit", "{dir}/absent.csv", "--target", "y"], "absent.csv: no such file"),
        (["fit", "{garbage}", "--target", "y"], "not a readable Parquet file"),
        (["fit", "{csv}", "--target", "y", "--weight", "w"], "data rows 1-500: sample_weight must have a positive"),
        (["fit", "{csv}", "--target", "y", "--tau", "-1"], "tau must be a finite positive number"),
        (["fit", "{csv}", "--target", "y", "--resume", "{csv}"], "not a velomar checkpoint"),
        (["fit", "{csv}", "--target", "y", "--features", "a", "b", "--resume", "{model}"],
         "fitted with 3 features, but the data has 2"),
        (["fit", "{csv}", "--target", "y", "--resume", "{model}", "--dtype", "float32"],
         "--dtype cannot change when resuming"),
        (["predict", "{csv}", "{csv}"], "not a velomar checkpoint"),
        (["predict", "{model}", "{nonnumeric}"], "column 'b' has a non-numeric value 'abc'"),
        (["predict", "{model}", "{short}"], "no column 'c' (columns: a, b)"),
        (["predict", "{model}", "{csv}", "--features", "a", "b"], "the model has 3 features, 2 were given"),
    ],
    ids=["missing target", "missing features", "non-numeric value", "missing value", "no file", "not parquet",
         "zero weights", "bad option", "resume from data", "resume feature count", "resume dtype",
         "predict with data as model", "predict non-numeric value", "predict missing column",
         "predict feature count"],
)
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
    out = tmp_path / "out"
    out.write_text("previous")
    argv = [arg.format(**paths) for arg in args]
    argv += ["--batch-rows", "500", "--checkpoint", out] if argv[0] == "fit" else ["-o", out]
    before = sorted(os.listdir(tmp_path))
    capsys.readouterr()
    assert velomar(*argv) == 1
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1 and captured.err.startswith("velomar: error: ")
    assert message in captured.err
    assert out.read_text() == "previous" and sorted(os.listdir(tmp_path)) == before


def test_exit_codes_of_the_module(tmp_path):
    failed = run_module("predict", tmp_path / "none.npz", tmp_path / "none.csv", "-o", tmp_path / "p.csv",
                        cwd=tmp_path)
    assert failed.returncode == 1 and "Traceback" not in failed.stderr
    assert failed.stderr.strip().splitlines() == [f"velomar: error: {tmp_path / 'none.npz'}: no such file"]
    usage = run_module("fit", "data.csv", cwd=tmp_path)
    assert usage.returncode == 2 and "the following arguments are required" in usage.stderr
    assert os.listdir(tmp_path) == []
