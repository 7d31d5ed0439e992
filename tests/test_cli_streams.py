"""The command line on real-looking streams: categorical columns, missing values, the per-batch trace
and its plot."""

import io
import shlex
import re
import sys

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

from velomar import cli, datafiles, load_checkpoint
from velomar.checkpoint import categorical_coding

CARRIERS = {"AA": 0.0, "DL": -1.0, "UA": 1.5}
ORIGINS = {"1": 0.0, "2": 0.3, "10": -0.6}


def velomar(*args):
    return cli.main([str(arg) for arg in args])


@pytest.fixture(scope="module")
def rows():
    """Flights-like rows: a number, two categorical columns (one with numeric level names) and the target."""
    rng = np.random.default_rng(11)
    n = 3000
    carrier = rng.choice(list(CARRIERS), size=n)
    origin = rng.choice(list(ORIGINS), size=n)
    x = rng.normal(size=n)
    y = (1.0 + 2.0 * x + np.vectorize(CARRIERS.get)(carrier) + np.vectorize(ORIGINS.get)(origin)
         + rng.standard_t(3, size=n))
    return {"x": x, "carrier": carrier.astype(object), "origin": origin.astype(object), "y": y}


def write(path, columns):
    table = pa.table({name: pa.array(list(values)) for name, values in columns.items()})
    if path.suffix == ".parquet":
        pq.write_table(table, path, row_group_size=700)
    else:
        pacsv.write_csv(table, path, pacsv.WriteOptions(quoting_style="none"))
    return path


def indicators(columns):
    """The rows with the categorical columns replaced by the indicator columns the coding should give."""
    out = {"x": columns["x"]}
    for level in ("DL", "UA"):
        out[f"carrier_{level}"] = (columns["carrier"] == level).astype(float)
    for level in ("2", "10"):
        out[f"origin_{level}"] = (columns["origin"] == level).astype(float)
    out["y"] = columns["y"]
    return out


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_categorical_columns_fit_and_predict_as_their_indicator_columns(tmp_path, rows, suffix, capsys):
    data = write(tmp_path / f"flights{suffix}", rows)
    numeric = write(tmp_path / "numeric.csv", indicators(rows))
    common = ["--target", "y", "--batch-rows", 700, "--backend", "numpy", "--quiet"]
    assert velomar("fit", data, *common, "--categorical", "carrier,origin", "--checkpoint", tmp_path / "c.npz") == 0
    out = capsys.readouterr().out
    assert velomar("fit", numeric, *common, "--checkpoint", tmp_path / "n.npz") == 0
    coded, plain = load_checkpoint(tmp_path / "c.npz"), load_checkpoint(tmp_path / "n.npz")
    # Levels sorted from the first batch (numerically for origin), the first one the reference.
    assert list(coded.feature_names_in_) == ["x", "carrier[DL]", "carrier[UA]", "origin[2]", "origin[10]"]
    assert all(name in out for name in coded.feature_names_in_)
    np.testing.assert_allclose(coded.coef_, plain.coef_, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(coded.bse_, plain.bse_, rtol=1e-10)
    assert categorical_coding(tmp_path / "c.npz") == {
        "features": ["x", "carrier", "origin"], "full": [],
        "levels": {"carrier": ["AA", "DL", "UA"], "origin": ["1", "2", "10"]}}
    # predict reads the text columns and codes them as the fit did.
    assert velomar("predict", tmp_path / "c.npz", data, "-o", tmp_path / "pc.csv", "--backend", "numpy") == 0
    assert velomar("predict", tmp_path / "n.npz", numeric, "-o", tmp_path / "pn.csv", "--backend", "numpy") == 0
    np.testing.assert_allclose(np.loadtxt(tmp_path / "pc.csv", skiprows=1), np.loadtxt(tmp_path / "pn.csv", skiprows=1),
                               rtol=1e-10, atol=1e-10)


def test_declared_levels_choose_the_reference_and_resume_keeps_the_coding(tmp_path, rows, capsys):
    first = write(tmp_path / "first.csv", {name: values[:1400] for name, values in rows.items()})
    second = write(tmp_path / "second.csv", {name: values[1400:] for name, values in rows.items()})
    whole = write(tmp_path / "whole.csv", rows)
    # The first rows fix the scale, so the whole file and its two parts give one stream.
    common = ["--target", "y", "--batch-rows", 700, "--backend", "numpy", "--quiet", "--categorical", "carrier",
              "origin", "--levels", "carrier=UA,AA,DL", "--scale-from-first-rows"]
    assert velomar("fit", first, *common, "--checkpoint", tmp_path / "m.npz") == 0
    # Resumed without the categorical options: the checkpoint's coding is used.
    assert velomar("fit", second, "--target", "y", "--batch-rows", 700, "--resume", tmp_path / "m.npz",
                   "--checkpoint", tmp_path / "m.npz", "--quiet") == 0
    assert velomar("fit", whole, *common, "--checkpoint", tmp_path / "whole.npz") == 0
    resumed, direct = load_checkpoint(tmp_path / "m.npz"), load_checkpoint(tmp_path / "whole.npz")
    assert list(resumed.feature_names_in_) == ["x", "carrier[AA]", "carrier[DL]", "origin[2]", "origin[10]"]
    np.testing.assert_array_equal(resumed.coef_, direct.coef_)
    # With UA as the reference, AA's coefficient is minus UA's effect over AA.
    assert resumed.coef_[1] == pytest.approx(-CARRIERS["UA"], abs=0.2)
    capsys.readouterr()
    assert velomar("fit", second, "--target", "y", "--batch-rows", 700, "--resume", tmp_path / "m.npz",
                   "--checkpoint", tmp_path / "m.npz", "--levels", "carrier=AA,UA,DL", "--categorical", "carrier",
                   "origin") == 1
    assert ("--levels carrier cannot change when resuming (" + str(tmp_path / "m.npz") + " has carrier=UA,AA,DL)"
            in capsys.readouterr().err)


def test_without_an_intercept_the_first_column_keeps_every_level(tmp_path, rows):
    data = write(tmp_path / "flights.csv", rows)
    common = ["--target", "y", "--batch-rows", 700, "--backend", "numpy", "--quiet", "--categorical",
              "carrier,origin"]
    assert velomar("fit", data, *common, "--checkpoint", tmp_path / "with.npz") == 0
    assert velomar("fit", data, *common, "--no-intercept", "--checkpoint", tmp_path / "without.npz") == 0
    without = load_checkpoint(tmp_path / "without.npz")
    assert list(without.feature_names_in_) == ["x", "carrier[AA]", "carrier[DL]", "carrier[UA]", "origin[2]",
                                               "origin[10]"]
    # The same model in another parametrization: the same predictions, up to the iterations' tolerance.
    for name in ("with", "without"):
        assert velomar("predict", tmp_path / f"{name}.npz", data, "-o", tmp_path / f"{name}.csv",
                       "--backend", "numpy") == 0
    np.testing.assert_allclose(np.loadtxt(tmp_path / "without.csv", skiprows=1),
                               np.loadtxt(tmp_path / "with.csv", skiprows=1), atol=1e-4)


def test_levels_come_from_the_whole_file_or_from_the_first_batch_of_standard_input(tmp_path, rows, monkeypatch,
                                                                                  capsys):
    """A level that first appears late in a file is coded; on standard input the first batch fixes them."""
    late = {name: values[:1500].copy() for name, values in rows.items()}
    late["carrier"][1400:] = "WN"
    data = write(tmp_path / "late.csv", late)
    argv = ["--target", "y", "--batch-rows", 500, "--backend", "numpy", "--quiet", "--categorical", "carrier,origin"]
    assert velomar("fit", data, *argv, "--checkpoint", tmp_path / "file.npz") == 0
    assert "carrier[WN]" in load_checkpoint(tmp_path / "file.npz").feature_names_in_
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data.read_bytes())))
    capsys.readouterr()
    assert velomar("fit", "-", *argv, "--checkpoint", tmp_path / "stdin.npz") == 1
    assert ("standard input: column 'carrier' has level 'WN' in data row 1401, which is not among its levels "
            "(AA, DL, UA); --unknown-level reference codes it as the reference level 'AA', or list every level "
            "with --levels carrier=...") in capsys.readouterr().err


@pytest.mark.parametrize("command", ["declared", "resume", "predict"])
def test_an_unseen_level_stops_with_its_row_or_becomes_the_reference(tmp_path, rows, command, capsys):
    seen = write(tmp_path / "seen.csv", {name: values[:1000] for name, values in rows.items()})
    later = {name: values[1000:2000].copy() for name, values in rows.items()}
    later["carrier"][850] = "ZZ"
    later["carrier"][900] = "ZZ"
    data = write(tmp_path / "later.csv", later)
    model = tmp_path / "model.npz"
    assert velomar("fit", seen, "--target", "y", "--batch-rows", 500, "--backend", "numpy", "--quiet",
                   "--categorical", "carrier,origin", "--checkpoint", model) == 0
    before = model.read_bytes()
    argv = {"declared": ["fit", data, "--target", "y", "--batch-rows", 500, "--categorical", "carrier,origin",
                         "--levels", "carrier=AA,DL,UA", "--checkpoint", tmp_path / "new.npz"],
            "resume": ["fit", data, "--target", "y", "--batch-rows", 500, "--resume", model, "--checkpoint", model],
            "predict": ["predict", model, data, "-o", tmp_path / "p.csv"]}[command] + ["--backend", "numpy"]
    capsys.readouterr()
    assert velomar(*argv) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert (f"{data}: column 'carrier' has level 'ZZ' in data row 851, which is not among its levels (AA, DL, UA); "
            "--unknown-level reference codes it as the reference level 'AA'") in err
    assert ("or list every level with --levels carrier=" in err) == (command == "declared")
    assert model.read_bytes() == before and not (tmp_path / "p.csv").exists() and not (tmp_path / "new.npz").exists()
    assert velomar(*argv, "--unknown-level", "reference") == 0
    assert "unseen levels coded as the reference level in 2 rows: carrier 'ZZ' (2)" in "".join(capsys.readouterr())


def test_the_trace_has_a_row_per_batch_and_plots(tmp_path, rows, capsys):
    data = write(tmp_path / "flights.csv", rows)
    trace_path = tmp_path / "trace.csv"
    assert velomar("fit", data, "--target", "y", "--batch-rows", 600, "--backend", "numpy", "--quiet",
                   "--categorical", "carrier,origin", "--covariance", "sandwich", "--checkpoint",
                   tmp_path / "m.npz", "--trace", trace_path) == 0
    assert f"trace written to {trace_path}" in capsys.readouterr().out
    from velomar.trace import read_trace

    trace = read_trace(trace_path)
    model = load_checkpoint(tmp_path / "m.npz")
    columns = trace["columns"]
    assert trace["terms"] == [*model.feature_names_in_, "(intercept)"]
    np.testing.assert_array_equal(columns["batch"], np.arange(1, 6))
    np.testing.assert_array_equal(columns["data_rows"], [600, 1200, 1800, 2400, 3000])
    assert columns["rows_seen"][-1] == model.n_samples_seen_ and np.all(np.diff(columns["rows_seen"]) > 0)
    last = [columns[f"coef:{term}"][-1] for term in trace["terms"]]
    np.testing.assert_array_equal(last, [*model.coef_, model.intercept_])
    np.testing.assert_array_equal([columns[f"se:{term}"][-1] for term in trace["terms"]], model.bse_)

    assert velomar("plot", trace_path) == 0
    assert (tmp_path / "trace.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert velomar("plot", trace_path, "-o", tmp_path / "two.png", "--terms", "x", "carrier[UA]") == 0
    assert "2 panels over 5 batches against rows seen" in capsys.readouterr().out
    assert velomar("plot", trace_path, "-o", tmp_path / "none.png", "--terms", "carrier[ZZ]") == 1
    assert "the trace has no term 'carrier[ZZ]'" in capsys.readouterr().err
    assert not (tmp_path / "none.png").exists()


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_missing_values_are_reported_or_read_as_missing(tmp_path, suffix):
    """Empty fields, NA and NaN (CSV) and nulls (Parquet) in number and text columns."""
    path = tmp_path / f"gaps{suffix}"
    if suffix == ".csv":
        path.write_text("x,carrier,y\n1,AA,1\n,UA,2\nNA,UA,3\n4,,4\n5,NA,5\nNaN,DL,6\n7,DL,\n")
    else:
        pq.write_table(pa.table({"x": [1, None, None, 4, 5, float("nan"), 7],
                                 "carrier": ["AA", "UA", "UA", None, None, "DL", "DL"],
                                 "y": [1, 2, 3, 4, 5, 6, None]}), path)
    table = datafiles.open_table(path)
    with pytest.raises(datafiles.DataError, match="column 'x' has a missing or non-numeric value in data row 2"):
        list(table.batches(["x", "carrier", "y"], 4, text=["carrier"]))
    with pytest.raises(datafiles.DataError, match="column 'carrier' has a missing value in data row 4"):
        list(datafiles.open_table(path).batches(["carrier"], 4, text=["carrier"]))
    batches = list(datafiles.open_table(path).batches(["x", "carrier", "y"], 4, text=["carrier"], missing="drop"))
    x = np.concatenate([batch["x"] for _, batch in batches])
    carrier = np.concatenate([batch["carrier"] for _, batch in batches])
    np.testing.assert_array_equal(x, [1, np.nan, np.nan, 4, 5, np.nan, 7])
    assert list(carrier) == ["AA", "UA", "UA", None, None, "DL", "DL"]
    mask = np.concatenate([datafiles.incomplete_rows(batch, ["x", "carrier", "y"]) for _, batch in batches])
    np.testing.assert_array_equal(mask, [False, True, True, True, True, True, True])


def test_infinite_values_are_refused_when_missing_values_are_dropped(tmp_path):
    path = tmp_path / "inf.csv"
    path.write_text("x,y\n1,1\n,2\ninf,3\n")
    with pytest.raises(datafiles.DataError, match="column 'x' has an infinite value in data row 3"):
        list(datafiles.open_table(path).batches(["x", "y"], 10, missing="drop"))


def with_gaps(rows, n=2000):
    """The first `n` rows with missing values in every kind of column, and a batch (rows 1000-1199) of gaps only."""
    gaps = {name: values[:n].astype(float if name in ("x", "y") else object) for name, values in rows.items()}
    gaps["x"][[3, 50, 1500]] = np.nan
    gaps["y"][[7, 1600]] = np.nan
    gaps["carrier"][[11, 1700]] = None
    gaps["origin"][19] = None
    gaps["x"][1000:1200] = np.nan
    return gaps


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_missing_values_are_dropped_counted_and_left_empty_in_predictions(tmp_path, rows, suffix, capsys):
    from velomar import RenewableHuberRegressor
    from velomar.trace import read_trace

    gaps = with_gaps(rows)
    data = write(tmp_path / f"gaps{suffix}", gaps)
    model, trace = tmp_path / "m.npz", tmp_path / "t.csv"
    assert velomar("fit", data, "--target", "y", "--batch-rows", 200, "--backend", "numpy", "--quiet",
                   "--categorical", "carrier,origin", "--missing", "drop", "--checkpoint", model,
                   "--trace", trace, "--scale-from-first-rows") == 0
    out = capsys.readouterr().out
    assert ("dropped rows: 208 of 2,000 data rows had a missing value; 1 batch skipped, every row missing a value"
            in out)
    assert "prequential MAE: " in out and "drift: " in out
    fitted = load_checkpoint(model)
    assert fitted.n_samples_dropped_ == 208 and fitted.n_samples_seen_ == 1792
    # The same batches fed to the estimator directly, categorical rows with a gap as NaN indicators.
    direct = RenewableHuberRegressor(backend="numpy", missing="drop")
    coded = indicators({**gaps, "carrier": np.where(gaps["carrier"] == None, "", gaps["carrier"]),  # noqa: E711
                        "origin": np.where(gaps["origin"] == None, "", gaps["origin"])})  # noqa: E711
    X = np.column_stack([coded[name] for name in ("x", "carrier_DL", "carrier_UA", "origin_2", "origin_10")])
    X[[11, 1700], 1:3] = np.nan
    X[19, 3:] = np.nan
    for start in range(0, 2000, 200):
        direct.partial_fit(X[start:start + 200], gaps["y"][start:start + 200])
    np.testing.assert_allclose(fitted.coef_, direct.coef_, rtol=1e-12)
    columns = read_trace(trace)["columns"]
    np.testing.assert_array_equal(columns["dropped"], [5, 0, 0, 0, 0, 200, 0, 1, 2, 0])
    np.testing.assert_array_equal(columns["skipped"], [0, 0, 0, 0, 0, 1, 0, 0, 0, 0])
    assert np.isnan(columns["prequential_mae"][0]) and np.isfinite(columns["prequential_mae"][1])

    # predict keeps a row per input row, empty where a feature is missing (a missing target does not matter),
    # as pandas and the csv module both read it back.
    import csv

    import pandas as pd

    assert velomar("predict", model, data, "-o", tmp_path / "p.csv", "--backend", "numpy") == 0
    out = capsys.readouterr().out
    assert "2,000 predictions written to" in out and "(206 rows with a missing value left empty)" in out
    empty = [3, 11, 19, 50, *range(1000, 1200), 1500, 1700]
    read = pd.read_csv(tmp_path / "p.csv")["prediction"]
    assert len(read) == 2000 and read.dtype == np.float64 and list(np.flatnonzero(read.isna())) == empty
    with open(tmp_path / "p.csv", newline="") as handle:
        rows_read = list(csv.reader(handle))[1:]
    assert len(rows_read) == 2000 and [at for at, row in enumerate(rows_read) if row == [""]] == empty
    assert velomar("predict", model, data, "-o", tmp_path / "q.csv", "--missing", "raise") == 1
    # A NaN written to Parquet stays a NaN, in CSV it is read as a missing field: data row 4 either way.
    assert re.search("column 'x' has (a NaN|a missing or non-numeric value) in data row 4; --missing drop leaves such rows out$", capsys.readouterr().err)
    assert not (tmp_path / "q.csv").exists()


def test_columns_with_commas_or_equals_signs_are_named_in_quotes(tmp_path, rows):
    """A quoted name may hold ',' and '='; spaces around unquoted levels are dropped."""
    columns = {"x": rows["x"][:1400], "air,line": rows["carrier"][:1400], "k=v": rows["origin"][:1400],
               "y": rows["y"][:1400]}
    data = tmp_path / "odd.parquet"
    write(data, columns)
    assert velomar("fit", data, "--target", "y", "--batch-rows", 700, "--backend", "numpy", "--quiet",
                   "--checkpoint", tmp_path / "m.npz", "--categorical", '"air,line", "k=v"',
                   "--levels", '"air,line"=UA, AA, DL', "--levels", '"k=v"=10,1,2') == 0
    assert categorical_coding(tmp_path / "m.npz")["levels"] == {"air,line": ["UA", "AA", "DL"],
                                                                "k=v": ["10", "1", "2"]}

def shifting(rows, n=2400):
    """The first `n` rows with a level shift half way and a date column, and gaps to drop."""
    data = {name: values[:n].copy() for name, values in rows.items()}
    data["y"] = data["y"].astype(float)
    data["y"][n // 2:] += 4.0
    data["y"][[5, 1900]] = np.nan
    days = np.datetime64("2013-01-01") + np.arange(n) // 100
    data["day"] = np.array([str(day) for day in days], dtype=object)
    return data


def test_an_interrupted_run_resumes_with_its_whole_story(tmp_path, rows, monkeypatch, capsys):
    """Ctrl-C after periodic checkpoints: the printed command repeats every option of the run, continues
    the trace, and ends with the trace, coefficients and drift verdict of the uninterrupted run."""
    from test_cli import stopping_on
    from velomar import RenewableHuberRegressor

    data = write(tmp_path / "shift.csv", shifting(rows))
    options = ["--target", "y", "--features", "x", "carrier", "origin", "--categorical", "carrier,origin", "--levels", "origin=2,1,10", "--missing", "drop",
               "--forgetting", "0.9", "--batch-rows", 300, "--time-column", "day", "--backend", "numpy", "--quiet"]
    whole = ["--checkpoint", tmp_path / "whole.npz", "--trace", tmp_path / "whole.csv"]
    assert velomar("fit", data, *options, *whole) == 0
    out, err = capsys.readouterr()
    warning = [line for line in err.splitlines() if line.startswith("velomar: warning: batch ")]
    assert len(warning) == 1 and "below the level 0.005 % of --drift-alpha" in warning[0]
    assert "--forgetting 0.9 discounts the past batches" in warning[0] and "homogeneity()" not in warning[0]
    verdict = next(line for line in out.splitlines() if "reject homogeneity" in line)

    model, trace = tmp_path / "model.npz", tmp_path / "trace.csv"
    # Stopped in batch 8, after the checkpoint of batch 6 and the drift warning of batch 5.
    monkeypatch.setattr(RenewableHuberRegressor, "partial_fit", stopping_on({8: KeyboardInterrupt}))
    assert velomar("fit", data, *options, "--checkpoint", model, "--trace", trace, "--checkpoint-every", 2) == 130
    err = capsys.readouterr().err
    assert err.count("velomar: warning: batch 5 does not follow") == 1
    command = shlex.split(err.split("continue with: ")[1])
    for option in ("--trace", "--categorical", "--levels", "--missing", "--forgetting", "--time-column"):
        assert option in command
    assert command[-4:] == ["--checkpoint", str(model), "--resume", str(model)]
    assert len(trace.read_text().splitlines()) == 1 + 6
    assert velomar(*command[1:]) == 0
    out, err = capsys.readouterr()
    assert verdict in out and "velomar: warning: batch" not in err  # the stream remembers it warned

    assert trace.read_text() == (tmp_path / "whole.csv").read_text()
    np.testing.assert_array_equal(load_checkpoint(model).coef_, load_checkpoint(tmp_path / "whole.npz").coef_)
    lines = trace.read_text().splitlines()
    assert lines[0].startswith("batch,data_rows,rows_seen,dropped,skipped,time_first,time_last,")
    assert lines[1].split(",")[5:7] == ["2013-01-01", "2013-01-03"]

    # A trace that does not end where the checkpoint does is refused, and nothing is written.
    short = "\n".join(lines[:3]) + "\n"
    trace.write_text(short)
    before = model.read_bytes()
    assert velomar(*command[1:], "--force") == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "it ends at batch 2 with" in err and "give --trace a new file name" in err
    assert trace.read_text() == short and model.read_bytes() == before


@pytest.mark.parametrize("terms, panels, left_out", [
    (None, ["(intercept)", "x", "z", "carrier", "origin"], []),
    (["carrier", "x"], ["carrier", "x"], []),
    (["origin[10]"], ["origin[10]"], []),
])
def test_plot_panels_group_levels_and_keep_to_the_limit(terms, panels, left_out):
    from velomar.traceplot import choose_panels

    names = ["x", "carrier[DL]", "carrier[UA]", "z", "origin[2]", "origin[10]", "(intercept)"]
    chosen, left = choose_panels(names, terms)
    assert [title for title, _ in chosen] == panels and left == left_out
    chosen, left = choose_panels(names, None, max_panels=3)
    assert [title for title, _ in chosen] == ["(intercept)", "x", "z"]
    assert left == ["carrier[DL]", "carrier[UA]", "origin[2]", "origin[10]"]


def test_plot_draws_against_the_time_column(tmp_path, rows, capsys):
    data = write(tmp_path / "shift.csv", shifting(rows))
    trace = tmp_path / "t.csv"
    assert velomar("fit", data, "--target", "y", "--features", "x,carrier,origin", "--categorical", "carrier,origin",
                   "--missing", "drop",
                   "--batch-rows", 400, "--time-column", "day", "--backend", "numpy", "--quiet",
                   "--checkpoint", tmp_path / "m.npz", "--trace", trace) == 0
    capsys.readouterr()
    from velomar.trace import read_trace

    times = read_trace(trace)["times"]
    assert times["time_last"].dtype == np.dtype("datetime64[s]")
    assert str(times["time_first"][1])[:10] == "2013-01-05" and str(times["time_last"][-1])[:10] == "2013-01-24"
    assert velomar("plot", trace, "--terms", "carrir") == 1
    assert "the trace has no term 'carrir' (did you mean 'carrier'?)" in capsys.readouterr().err
    assert velomar("plot", trace) == 0
    assert "4 panels over 6 batches against time written to" in capsys.readouterr().out
    assert (tmp_path / "t.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
