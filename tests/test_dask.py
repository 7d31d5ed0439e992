"""Fitting Dask collections on a real local cluster of two worker processes (velomar.dask)."""

import os
import signal
import sys

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402  (installed with distributed)
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402

import velomar  # noqa: E402
import velomar.dask as vd  # noqa: E402
from velomar import RenewableHuberRegressor  # noqa: E402
from velomar.cli import main  # noqa: E402

# The worker processes cannot import this test module: ship its functions by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

P = 10
BATCH = 5_000
FEATURES = [f"x{i}" for i in range(P)]


@pytest.fixture(autouse=True)
def _deadline():
    """A stuck cluster fails its test after five minutes instead of holding the whole run."""
    def expire(signum, frame):
        raise TimeoutError("the test ran for more than 300 s: the Dask cluster is stuck")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(300)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def client():
    # One death of a worker running a task is survived, a second one is not.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=50) as cluster, distributed.Client(cluster) as client:
            yield client


def heavy_tailed(n, seed=0):
    """t(3) errors, 5 % one-sided gross outliers, columns in different units."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, P)) * rng.uniform(0.5, 10.0, size=P)
    y = X @ rng.normal(size=P) + 2.0 + rng.standard_t(3, size=n)
    y[rng.random(n) < 0.05] += 50.0
    frame = pd.DataFrame(X, columns=FEATURES)
    frame["y"] = y
    frame["w"] = rng.uniform(0.5, 2.0, size=n)
    return frame


@pytest.fixture(scope="module")
def big():
    """N = 100,000, p = 10, in 8 partitions."""
    return dd.from_pandas(heavy_tailed(100_000).drop(columns="w"), npartitions=8)


def single_stream(partitions, batch=BATCH, units=None):
    """The one-engine fit of the same rows in the same batches: each partition cut in batches of `batch` rows,
    the units fixed first from `units` ((X, y, w, words) of a sample) when given."""
    model = RenewableHuberRegressor(backend="numpy", batch_size=batch)
    if units is not None:
        X, y, w, words = units
        model.fix_units(X, y, w, rows=words)
    for part in partitions:
        X, y = part[0], part[1]
        w = part[2] if len(part) > 2 else None
        for s in range(0, len(y), batch):
            model.partial_fit(X[s:s + batch], y[s:s + batch], None if w is None else w[s:s + batch])
    return model


def frame_parts(ddf, weight=None):
    for i in range(ddf.npartitions):
        part = ddf.get_partition(i).compute()
        yield (part[FEATURES], part["y"]) + ((part[weight],) if weight else ())


def parameters(model):
    return np.append(model.coef_, model.intercept_)


@pytest.fixture(scope="module")
def sequential(client, big):
    return vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), big, target="y", client=client)


def test_sequential_equals_the_single_stream_bit_for_bit(client, sequential, big):
    sample = vd.scale_sample(client, vd._partitions(big, None, None, "y", None, None)[0])
    assert sample[3] == "a uniform sample of 50,000 of the 100,000 rows" == sequential.stream_.scale_rows
    reference = single_stream(frame_parts(big), units=(pd.DataFrame(sample[0], columns=FEATURES), *sample[1:]))
    np.testing.assert_array_equal(sequential.coef_, reference.coef_)
    assert sequential.intercept_ == reference.intercept_
    for key, value in reference.engine_state().items():
        np.testing.assert_array_equal(sequential.engine_state()[key], value)
    assert sequential.diagnostics_ == reference.diagnostics_
    assert list(sequential.feature_names_in_) == FEATURES


def test_parallel_is_within_a_tenth_of_a_standard_error(client, sequential, big):
    parallel = vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), big, target="y",
                      strategy="parallel", client=client)
    assert parallel.n_samples_seen_ == sequential.n_samples_seen_ == 100_000
    assert parallel.n_batches_ == sequential.n_batches_
    assert parallel.scale_ == sequential.scale_
    se = sequential.bse_
    distance = np.abs(parameters(parallel) - parameters(sequential)) / se
    assert distance.max() < 0.1, distance
    np.testing.assert_allclose(parallel.bse_, se, rtol=0.01)  # score sums merged too


@pytest.mark.parametrize("strategy", ["sequential", "parallel"])
def test_the_scale_comes_from_all_partitions_not_the_first(client, strategy):
    """The first partition's errors are a quarter as wide as the others': its scale is not the data's. The
    sample across partitions gives the scale of all rows, as fit(X, y) does; scale_from="first" keeps the
    first rows'."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(40_000, P)), columns=FEATURES)
    frame["y"] = frame[FEATURES].to_numpy() @ np.ones(P) + rng.normal(size=40_000) * np.where(
        np.arange(40_000) < 5_000, 0.25, 1.0)
    data = dd.from_pandas(frame, npartitions=8)
    whole = RenewableHuberRegressor(backend="numpy", batch_size=BATCH).fit(frame[FEATURES], frame["y"])
    model = vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), data, target="y", client=client,
                   strategy=strategy)
    assert model.stream_.scale_rows == whole.stream_.scale_rows == "all 40,000 rows"
    assert model.scale_ == whole.scale_
    first = vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), data, target="y", client=client,
                   strategy=strategy, scale_from="first")
    assert first.scale_ < 0.7 * model.scale_


@pytest.mark.parametrize("kind", ["weighted frame", "arrays"])
def test_small_first_partition_and_other_inputs(client, kind):
    """A first partition too small for the residual scale is held; weights and Dask Arrays follow the same path."""
    frame = heavy_tailed(12_000, seed=1)
    pieces = [frame.iloc[:7], frame.iloc[7:5000], frame.iloc[5000:]]
    if kind == "arrays":
        X = da.concatenate([da.from_array(p[FEATURES].to_numpy(), chunks=(len(p), 4)) for p in pieces])
        y = da.concatenate([da.from_array(p["y"].to_numpy()) for p in pieces])
        reference = single_stream(((p[FEATURES].to_numpy(), p["y"].to_numpy()) for p in pieces),
                                  units=(frame[FEATURES].to_numpy(), frame["y"].to_numpy(), None, ""))
        models = [vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), X, y, client=client,
                         strategy=strategy) for strategy in ("sequential", "parallel")]
    else:
        ddf = dd.concat([dd.from_pandas(p, npartitions=1) for p in pieces])
        reference = single_stream(((p[FEATURES], p["y"], p["w"]) for p in pieces),
                                  units=(frame[FEATURES], frame["y"], frame["w"], ""))
        models = [vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), ddf, target="y",
                         weight="w", client=client, strategy=strategy) for strategy in ("sequential", "parallel")]
    sequential, parallel = models
    np.testing.assert_array_equal(sequential.coef_, reference.coef_)
    assert parallel.n_samples_seen_ == sequential.n_samples_seen_ == 12_000
    np.testing.assert_allclose(parameters(parallel), parameters(sequential), rtol=0, atol=0.05)


def test_errors_name_the_partition_and_leave_the_estimator_alone(client):
    frame = heavy_tailed(3_000, seed=2)
    frame.loc[2_500, "x3"] = np.nan
    model = RenewableHuberRegressor(backend="numpy", batch_size=BATCH)
    with pytest.raises(ValueError, match="partition 2: column 'x3' has a missing"):
        vd.fit(model, dd.from_pandas(frame, npartitions=3, sort=False), target="y", client=client)
    assert not model.__sklearn_is_fitted__()
    with pytest.raises(ValueError, match="penalty='l1'"):
        vd.fit(RenewableHuberRegressor(penalty="l1"), dd.from_pandas(frame, npartitions=2), target="y",
               client=client, strategy="parallel")


def test_without_dask_the_message_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"velomar\[dask\]"):
        vd.fit(RenewableHuberRegressor(), None)


# -- the command line on the cluster ---------------------------------------------------------


@pytest.fixture(scope="module")
def parquet_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("parts")
    frame = heavy_tailed(9_000, seed=3).drop(columns="w")
    for i in range(3):
        frame.iloc[i * 3_000:(i + 1) * 3_000].to_parquet(folder / f"part-{i}.parquet", index=False)
        frame.iloc[i * 3_000:(i + 1) * 3_000].to_csv(folder / f"part-{i}.csv", index=False)
    return folder


@pytest.mark.parametrize("strategy", ["sequential", "parallel"])
def test_fit_command_reads_a_glob_on_the_cluster(client, parquet_files, tmp_path, strategy, capsys):
    out = tmp_path / "model.npz"
    assert main(["fit", str(parquet_files / "part-*.parquet"), "--target", "y", "--batch-rows", "1000",
                 "--checkpoint", str(out), "--backend", "numpy", "--scheduler", client.scheduler_info()["address"],
                 "--strategy", strategy, "--summary-csv", str(tmp_path / "summary.csv")]) == 0
    printed, logged = capsys.readouterr()
    assert f"Dask, strategy {strategy}" in printed and "9,000 rows in 9 batches" in printed
    assert logged.startswith("fit: 9,000 rows in 9 batches, ")  # the batches the checkpoint counts
    assert len(pd.read_csv(tmp_path / "summary.csv")) == P + 1  # standard errors after a merge too
    fitted = RenewableHuberRegressor.load(out)
    frame = vd.read_files(parquet_files / "part-*.parquet").compute()
    parts = [(frame.iloc[i * 3_000:(i + 1) * 3_000][FEATURES], frame["y"].iloc[i * 3_000:(i + 1) * 3_000])
             for i in range(3)]
    reference = single_stream(parts, batch=1_000, units=(frame[FEATURES], frame["y"], None, ""))
    if strategy == "sequential":
        np.testing.assert_array_equal(fitted.coef_, reference.coef_)
    else:
        np.testing.assert_allclose(fitted.coef_, reference.coef_, rtol=0, atol=0.05)
    assert fitted.target_name_ == "y" and list(fitted.feature_names_in_) == FEATURES


def test_fit_command_resumes_a_sequential_dask_fit(client, parquet_files, tmp_path, capsys):
    """A periodic checkpoint of a Dask fit, resumed with --skip-rows, ends where one whole run ends."""
    common = ["--target", "y", "--batch-rows", "1000", "--backend", "numpy", "--scheduler",
              client.scheduler_info()["address"], "--quiet", "--scale-from-first-rows"]
    every = str(parquet_files / "part-*.parquet")
    whole, first, resumed = (tmp_path / name for name in ("whole.npz", "first.npz", "resumed.npz"))
    assert main(["fit", every, "--checkpoint", str(whole), *common]) == 0
    assert main(["fit", str(parquet_files / "part-[01].parquet"), "--checkpoint", str(first),
                 "--checkpoint-every", "2", *common]) == 0
    assert main(["fit", every, "--resume", str(first), "--skip-rows", "6000", "--checkpoint", str(resumed),
                 *common]) == 0
    capsys.readouterr()
    whole, resumed = RenewableHuberRegressor.load(whole), RenewableHuberRegressor.load(resumed)
    assert resumed.n_samples_seen_ == whole.n_samples_seen_ == 9_000 and resumed.n_batches_ == 9
    np.testing.assert_allclose(resumed.coef_, whole.coef_, rtol=1e-9)


def test_fit_command_drops_missing_rows_and_traces_on_the_cluster(client, tmp_path, capsys):
    """--missing drop and --trace on a sequential Dask fit give the single-machine run's model, counts and
    trace; a parallel fit drops the same rows and refuses the trace."""
    frame = heavy_tailed(6_000, seed=8).drop(columns="w")
    frame.loc[frame.index[::97], "x1"] = np.nan
    frame.loc[frame.index[5::131], "y"] = np.nan
    dropped = int(frame[FEATURES + ["y"]].isna().any(axis=1).sum())
    for i in range(2):
        frame.iloc[i * 3_000:(i + 1) * 3_000].to_csv(tmp_path / f"part-{i}.csv", index=False)
    single = tmp_path / "all.csv"
    frame.to_csv(single, index=False)
    common = ["--target", "y", "--batch-rows", "1000", "--backend", "numpy", "--missing", "drop"]
    address = ["--scheduler", client.scheduler_info()["address"]]
    # Both take the scale from a uniform sample of all complete rows (here: all of them).
    assert main(["fit", str(single), "--checkpoint", str(tmp_path / "one.npz"), "--trace",
                 str(tmp_path / "one.csv"), *common]) == 0
    assert main(["fit", str(tmp_path / "part-*.csv"), "--checkpoint", str(tmp_path / "seq.npz"), "--trace",
                 str(tmp_path / "seq.csv"), *common, *address]) == 0
    printed = capsys.readouterr().out
    assert f"dropped rows: {dropped:,} of 6,000 data rows had a missing value" in printed
    one, seq = (RenewableHuberRegressor.load(tmp_path / name) for name in ("one.npz", "seq.npz"))
    assert seq.n_samples_dropped_ == one.n_samples_dropped_ == dropped
    np.testing.assert_array_equal(seq.coef_, one.coef_)
    one_trace, seq_trace = (pd.read_csv(tmp_path / name) for name in ("one.csv", "seq.csv"))
    pd.testing.assert_frame_equal(seq_trace, one_trace)

    assert main(["fit", str(tmp_path / "part-*.csv"), "--checkpoint", str(tmp_path / "par.npz"), *common,
                 *address, "--strategy", "parallel"]) == 0
    assert f"dropped rows: {dropped:,} of 6,000" in capsys.readouterr().out
    assert RenewableHuberRegressor.load(tmp_path / "par.npz").n_samples_dropped_ == dropped
    assert main(["fit", str(tmp_path / "part-*.csv"), "--checkpoint", str(tmp_path / "no.npz"), *common,
                 *address, "--strategy", "parallel", "--trace", str(tmp_path / "no.csv")]) == 1
    assert "--trace needs --strategy sequential" in capsys.readouterr().err


CLI_REFUSALS = [
    (["-", "--workers", "2"], "standard input cannot be read on a Dask cluster"),
    (["{dir}/part-*.csv", "--strategy", "parallel", "--checkpoint-every", "2"], "--checkpoint-every needs"),
    (["{dir}/part-*.csv", "--strategy", "parallel", "--penalty", "l1"], "--penalty l1 does not allow"),
    (["{dir}/nothing-*.csv", "--workers", "1"], "no file matches"),
    (["{dir}/part-*.csv", "--target", "z"], "no column 'z'"),
]


@pytest.mark.parametrize("args, message", CLI_REFUSALS)
def test_fit_command_refuses_before_starting_a_cluster(parquet_files, tmp_path, args, message, capsys):
    args = [arg.format(dir=parquet_files) for arg in args]
    target = [] if "--target" in args else ["--target", "y"]
    code = main(["fit", *args, *target, "--batch-rows", "500", "--checkpoint", str(tmp_path / "m.npz")])
    assert code == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / "m.npz").exists()


# -- losing a worker (last: the cluster restarts workers) --------------------------------------------


def _kill_worker(part, marker, partition_info=None):
    """Kills the worker process reading partition 5: once when `marker` is a path, every time when None."""
    if partition_info is not None and partition_info["number"] == 5:
        if marker is None or not os.path.exists(marker):
            if marker is not None:
                open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
    return part


def test_a_killed_worker_is_survived_or_fails_the_fit_whole(client, big, tmp_path):
    client.wait_for_workers(2, timeout=120)
    undisturbed = vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), big, target="y",
                         strategy="parallel", client=client, n_shards=2)

    marker = tmp_path / "killed"
    dying = big.map_partitions(_kill_worker, str(marker), meta=big._meta)
    survived = vd.fit(RenewableHuberRegressor(backend="numpy", batch_size=BATCH), dying, target="y",
                      strategy="parallel", client=client, n_shards=2)
    assert marker.exists()  # a worker did die
    assert survived.n_samples_seen_ == 100_000
    np.testing.assert_array_equal(survived.coef_, undisturbed.coef_)

    client.wait_for_workers(2, timeout=120)
    model = RenewableHuberRegressor(backend="numpy", batch_size=BATCH)
    always = big.map_partitions(_kill_worker, None, meta=big._meta)
    with pytest.raises(vd.DaskFitError, match="workers died"):
        vd.fit(model, always, target="y", strategy="parallel", client=client, n_shards=2)
    assert not model.__sklearn_is_fitted__()
