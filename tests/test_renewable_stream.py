"""Streams of batches through the native engine, checked against the NumPy
reference update, against themselves (determinism, resume, threads, graphs)
and across injected device failures."""

import threading

import numpy as np
import pytest

from velomar._native_cuda import NativeCudaEngine
from velomar.numpy_engine import NumpyEngine

from test_update_predict import UPDATE_KEYS

STATE_KEYS = UPDATE_KEYS[:6]
DIAGNOSTIC_KEYS = UPDATE_KEYS[7:]

# The Newton and proximal searches compare objectives, so near the optimum
# their decisions are taken at rounding level; a convergence tolerance that
# stops them well before that keeps both engines on the same path.
CONVERGENCE_TOL = {"float64": 1e-6, "float32": 1e-3}
# Largest difference to the reference, relative to the reference's largest
# entry (arrays) or value (objective). In float32 a proximal or Newton step
# decided at rounding level can end either engine a little further along the
# same path, so its arrays are held to 1e-3.
AGREEMENT = {
    "float64": {"coefficients": 1e-9, "information": 1e-9, "objective": 1e-9},
    "float32": {"coefficients": 1e-3, "information": 1e-3, "objective": 1e-4},
}


def make_stream(seed, n_batches, rows, n_features, dtype="float64"):
    """Linear data with Student-t noise and 5 % of the targets shifted by 20,
    sample weights in [0.5, 2], and the true coefficients (intercept last)."""
    rng = np.random.default_rng(seed)
    truth = np.append(rng.normal(size=n_features) / np.sqrt(n_features), 1.5)
    batches = []
    for _ in range(n_batches):
        x = rng.normal(size=(rows, n_features))
        y = x @ truth[:-1] + truth[-1] + rng.standard_t(3, size=rows)
        y[rng.random(rows) < 0.05] += 20.0
        w = rng.uniform(0.5, 2.0, size=rows)
        batches.append(tuple(a.astype(dtype) for a in (x, y, w)))
    return truth, batches


def expand(x):
    return np.hstack([x, np.ones((x.shape[0], 1), x.dtype)])


def warm_checkpoint(truth, dtype, penalty, seed=11):
    """A state as if one batch of 2p rows had been absorbed: coefficients near
    the truth and an exactly symmetric information matrix."""
    rng = np.random.default_rng(seed)
    p = truth.size
    design = expand(rng.normal(size=(2 * p, p - 1)))
    return {
        "coefficients": (truth + 0.05 * rng.normal(size=p)).astype(dtype),
        "information": (design.T @ design).astype(dtype),
        "n_samples_seen": 2 * p,
        "batch_count": 1,
        "previous_lambda": 0.01 if penalty == "l1" else 0.0,
        "weight_sum": float(2 * p),
    }


def update_args(x, y, w, *, n_features, dtype, penalty="none", **changes):
    args = dict(x_design=x, y=y, sample_weight=w, batch_weight=float(len(y)),
                n_features_in=n_features, fit_intercept=True, tau=1.345, bandwidth_scale=1.0,
                max_iter=50, tol=CONVERGENCE_TOL[dtype], ridge=1e-8, penalty=penalty,
                lambda_scale=0.5)
    args.update(changes)
    return args


def stream_args(batches, n_features, dtype, *, weighted=True, expanded=False, **config):
    return [update_args(expand(x) if expanded else x, y, w if weighted else None,
                        n_features=n_features, dtype=dtype, **config)
            for x, y, w in batches]


def assert_scaled_close(actual, expected, rtol, what=""):
    """max |actual - expected| <= rtol * max |expected|."""
    expected = np.asarray(expected, dtype=np.float64)
    error = np.max(np.abs(np.asarray(actual, dtype=np.float64) - expected))
    scale = np.max(np.abs(expected))
    assert error <= rtol * scale, f"{what}: difference {error:.3g} at scale {scale:.3g}"


def assert_same_results(actual, expected):
    """Bit-identical arrays and equal scalars, key by key."""
    assert list(actual) == list(expected)
    for key, value in expected.items():
        if isinstance(value, np.ndarray):
            assert actual[key].dtype == value.dtype
            assert np.array_equal(actual[key], value), key
        else:
            assert actual[key] == value, key


def run(engine, args_list):
    return [engine.update(**args) for args in args_list]


# ---------------------------------------------------------------------------
# Agreement with the NumPy reference

def agreement_cases():
    """dtype, penalty, features, rows, batches, weighted, expanded, warm start."""
    cases = []
    for dtype in ("float64", "float32"):
        for penalty in ("none", "l1"):
            for weighted, expanded in ((False, False), (True, False), (True, True)):
                name = f"p4-{dtype}-{penalty}-{'weighted' if weighted else 'unweighted'}-" \
                       f"{'expanded' if expanded else 'raw'}"
                cases.append(pytest.param(dtype, penalty, 3, 100, 4, weighted, expanded, False,
                                          id=name))
            # One warp per row from p = 65. Two term blocks from p = 257, where
            # batches of fewer rows than parameters continue a restored state.
            cases.append(pytest.param(dtype, penalty, 69, 200, 3, True, False, False,
                                      id=f"p70-{dtype}-{penalty}"))
            cases.append(pytest.param(dtype, penalty, 256, 64, 2, False, True, True,
                                      id=f"p257-{dtype}-{penalty}"))
    return cases


@pytest.mark.parametrize(
    "dtype, penalty, n_features, rows, n_batches, weighted, expanded, warm", agreement_cases())
def test_stream_agrees_with_the_reference(dtype, penalty, n_features, rows, n_batches,
                                          weighted, expanded, warm):
    truth, batches = make_stream(n_features, n_batches, rows, n_features, dtype)
    p = n_features + 1
    native, reference = NativeCudaEngine(dtype, p), NumpyEngine(dtype, p)
    if warm:
        for engine in (native, reference):
            engine.restore(**warm_checkpoint(truth, dtype, penalty))
    rtol = AGREEMENT[dtype]
    for i, args in enumerate(stream_args(batches, n_features, dtype, weighted=weighted,
                                         expanded=expanded, penalty=penalty)):
        got, want = native.update(**args), reference.update(**args)
        assert list(got) == UPDATE_KEYS
        what = f"batch {i}"
        assert (got["iterations"], got["converged"]) == (want["iterations"], want["converged"]), what
        for key in ("n_samples_seen", "batch_count", "weight_sum", "previous_lambda",
                    "lambda_value", "bandwidth", "used_regularized_fallback"):
            assert got[key] == want[key], f"{what}: {key}"
        for key in ("coefficients", "information"):
            assert got[key].dtype == np.dtype(dtype)
            assert_scaled_close(got[key], want[key], rtol[key], f"{what}: {key}")
        assert got["objective"] == pytest.approx(want["objective"], rel=rtol["objective"]), what

    # Predictions: X beta, with the intercept column appended to raw features.
    x = batches[-1][0]
    beta = native.state()["coefficients"]
    expected = expand(x).astype(np.float64) @ beta.astype(np.float64)
    for design in (x, expand(x)):
        predictions = native.predict(design, n_features, True)
        assert predictions.dtype == np.dtype(dtype) and predictions.shape == (rows,)
        assert_scaled_close(predictions, expected, 10 * np.finfo(dtype).eps * p, "predictions")
    # The outliers would move a least-squares intercept up by about 1.
    assert abs(beta[-1] - truth[-1]) < 0.5


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_fresh_engine_predicts_zeros(dtype):
    engine = NativeCudaEngine(dtype, 4)
    x = make_stream(0, 1, 5, 3, dtype)[1][0][0]
    for design in (x, expand(x)):
        np.testing.assert_array_equal(engine.predict(design, 3, True), np.zeros(5, dtype))


# ---------------------------------------------------------------------------
# Behaviours of single updates


def huber_objective(beta, x, y, w, state_before, W, tau, lam, n_penalized):
    """[sum w l_tau(r) + 1/2 d'J d] / W + lam ||beta_pen||_1, computed in float64."""
    r = y - x @ beta
    a = np.abs(r)
    loss = np.where(a <= tau, 0.5 * r * r, tau * a - 0.5 * tau * tau)
    d = beta - state_before["coefficients"]
    quadratic = d @ state_before["information"] @ d
    return (np.sum(w * loss) + 0.5 * quadratic) / W + lam * np.sum(np.abs(beta[:n_penalized]))


@pytest.mark.parametrize("penalty", ["none", "l1"])
def test_max_iter_one_commits_the_first_step(penalty):
    _, batches = make_stream(5, 1, 100, 3)
    args = stream_args(batches, 3, "float64", penalty=penalty, max_iter=1)[0]
    got = NativeCudaEngine("float64", 4).update(**args)
    want = NumpyEngine("float64", 4).update(**args)
    assert (got["iterations"], got["converged"]) == (1, False)
    assert np.any(got["coefficients"] != 0)
    assert_scaled_close(got["coefficients"], want["coefficients"], 1e-12)
    assert got["batch_count"] == 1


@pytest.mark.parametrize("fit_intercept", [True, False], ids=["intercept", "no_intercept"])
def test_l1_never_thresholds_the_intercept(fit_intercept):
    # A penalty large enough to zero every penalized coefficient. Without an
    # intercept the column of ones is an ordinary feature and is zeroed too.
    _, batches = make_stream(6, 2, 100, 3)
    engine = NativeCudaEngine("float64", 4)
    for x, y, w in batches:
        result = engine.update(expand(x), y, w, 100.0, 3 if fit_intercept else 4, fit_intercept,
                               1.345, 1.0, 50, 1e-6, 1e-8, "l1", 50.0)
    beta = result["coefficients"]
    np.testing.assert_array_equal(beta[:3], 0.0)
    if fit_intercept:
        assert 1.0 < beta[3] < 2.5  # near the centre of the targets, not pulled to 0
    else:
        assert beta[3] == 0.0


def test_l1_after_an_unpenalized_update_has_no_historical_term():
    _, batches = make_stream(7, 2, 100, 3)
    first, second = stream_args(batches, 3, "float64", penalty="none")
    second["penalty"] = "l1"
    engine = NativeCudaEngine("float64", 4)
    engine.update(**first)
    before = engine.state()
    assert before["previous_lambda"] == 0.0 and np.all(before["coefficients"] != 0)
    result = engine.update(**second)

    # The reference continuing from the same state agrees ...
    reference = NumpyEngine("float64", 4)
    reference.restore(**before)
    want = reference.update(**second)
    assert result["iterations"] == want["iterations"]
    assert_scaled_close(result["coefficients"], want["coefficients"], 1e-12)
    # ... and the reported objective has no term in sign(beta_hat), although
    # beta_hat has no zero entry.
    x, y, w = batches[1]
    expected = huber_objective(result["coefficients"], expand(x), y, w, before,
                               result["weight_sum"], 1.345, result["lambda_value"], 3)
    assert result["objective"] == pytest.approx(expected, rel=1e-12)
    assert result["previous_lambda"] == result["lambda_value"] > 0


@pytest.mark.parametrize("rows, above_edge", [(10, 0), (11, 0), (10, 1)],
                         ids=["at_the_edge", "one_row_more", "one_sample_seen_more"])
def test_sample_counter_overflow_edge(rows, above_edge):
    # From n_samples_seen = 2^63 - 1 - 10 a batch of 10 rows is the last one
    # that fits; anything beyond is refused before any work.
    _, [(x, y, w)] = make_stream(8, 1, rows, 3)
    engine = NativeCudaEngine("float64", 4)
    checkpoint = warm_checkpoint(np.ones(4), "float64", "none")
    checkpoint["n_samples_seen"] = 2**63 - 1 - 10 + above_edge
    engine.restore(**checkpoint)
    args = update_args(x, y, w, n_features=3, dtype="float64")
    if rows + above_edge == 10:
        assert engine.update(**args)["n_samples_seen"] == 2**63 - 1
        return
    before = engine.state()
    with pytest.raises(RuntimeError) as raised:
        engine.update(**args)
    assert str(raised.value) == \
        "CUDA engine call failed with status 1: state counters would overflow"
    assert_same_results(engine.state(), before)


# ---------------------------------------------------------------------------
# Line-search rounds as CUDA graphs


def graph_counters(engine):
    features = engine.features()
    return {key: features[key] for key in
            ("cuda_graphs_enabled", "graph_captures", "graph_replays", "graph_fallbacks")}


@pytest.mark.parametrize("penalty", ["none", "l1"])
def test_graph_replays_count_the_rounds_of_an_update(emulator, penalty):
    _, batches = make_stream(9, 2, 60, 3)
    graphed = NativeCudaEngine("float64", 4, cuda_graphs=True)
    plain = NativeCudaEngine("float64", 4)
    captures = replays = 0
    for args in stream_args(batches, 3, "float64", penalty=penalty):
        graph_launches = emulator.call_count("cudaGraphLaunch")
        launches = emulator.call_count("cudaLaunchKernel")
        with_graphs = graphed.update(**args)
        rounds = emulator.call_count("cudaGraphLaunch") - graph_launches
        graphed_launches = emulator.call_count("cudaLaunchKernel") - launches

        launches = emulator.call_count("cudaLaunchKernel")
        assert_same_results(with_graphs, plain.update(**args))
        # Each replayed round spares the two launches of the candidate kernels.
        assert emulator.call_count("cudaLaunchKernel") - launches - graphed_launches \
            == 2 * (rounds - 1)
        assert rounds >= 2
        captures, replays = captures + 1, replays + rounds - 1
        assert graph_counters(graphed) == {"cuda_graphs_enabled": True, "graph_captures": captures,
                                           "graph_replays": replays, "graph_fallbacks": 0}


def test_failed_capture_falls_back_for_good(emulator):
    _, batches = make_stream(10, 3, 60, 3)
    graphed = NativeCudaEngine("float64", 4, cuda_graphs=True)
    plain = NativeCudaEngine("float64", 4)
    emulator.fail_call("cudaStreamBeginCapture", 999, 0, 1)
    for args in stream_args(batches, 3, "float64"):
        assert_same_results(graphed.update(**args), plain.update(**args))
    assert graph_counters(graphed) == {"cuda_graphs_enabled": False, "graph_captures": 0,
                                       "graph_replays": 0, "graph_fallbacks": 1}
    assert graphed.features()["cuda_graphs_requested"] is True
    assert emulator.call_count("cudaStreamBeginCapture") == 1
    assert emulator.call_count("cudaGraphLaunch") == 0


# ---------------------------------------------------------------------------
# Failed updates


FAILURES = [
    # call, code, skip, penalty, status, message start
    ("cudaMemcpyAsync", 999, 0, "none", 4, "copy unexpanded features into engine workspace: "),
    ("cublasDgemv_v2", 14, 0, "none", 5, "compute current gradient: cuBLAS status 14"),
    ("cusolverDnDpotrf", 7, 0, "none", 6, "cusolverDn*potrf: cuSOLVER status 7"),
    ("cudaLaunchKernel", 999, 2, "l1", 4, "launch line-search round: "),
    ("cublasDasum_v2", 14, 0, "l1", 5, "reduce final L1 norm: cuBLAS status 14"),
    ("cudaStreamSynchronize", 999, "last", "none", 4, "complete renewable CUDA update: "),
    ("cudaStreamSynchronize", 999, "last", "l1", 4, "complete renewable CUDA update: "),
]


@pytest.mark.parametrize("call, code, skip, penalty, status, message", FAILURES,
                         ids=[f"{f[0]}-{f[3]}" for f in FAILURES])
def test_failed_update_changes_nothing(emulator, call, code, skip, penalty, status, message):
    _, batches = make_stream(12, 3, 60, 3)
    first, second, third = stream_args(batches, 3, "float64", penalty=penalty)
    engine, control = NativeCudaEngine("float64", 4), NativeCudaEngine("float64", 4)
    engine.update(**first)
    control.update(**first)
    if skip == "last":
        waits = emulator.call_count(call)
        expected = control.update(**second)
        skip = emulator.call_count(call) - waits - 1
    else:
        expected = control.update(**second)
    before = engine.state()

    emulator.fail_call(call, code, skip, 1)
    with pytest.raises(RuntimeError) as raised:
        engine.update(**second)
    assert str(raised.value).startswith(
        f"CUDA engine call failed with status {status}: {message}")
    assert_same_results(engine.state(), before)
    # As if the failed update had never been asked for.
    assert_same_results(engine.update(**second), expected)
    assert_same_results(engine.update(**third), control.update(**third))


# ---------------------------------------------------------------------------
# Results, checkpoints, determinism and threads


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_results_are_new_owned_writable_arrays(dtype):
    _, batches = make_stream(13, 2, 30, 3, dtype)
    engine = NativeCudaEngine(dtype, 4)
    results = run(engine, stream_args(batches, 3, dtype))
    arrays = [r[key] for r in results for key in ("coefficients", "information")]
    arrays += [engine.state()["information"], engine.predict(batches[0][0], 3, True)]
    for array in arrays:
        assert array.flags.owndata and array.flags.writeable and array.flags.c_contiguous
        assert array.base is None and array.dtype == np.dtype(dtype)
    for i, a in enumerate(arrays):
        assert not any(np.shares_memory(a, b) for b in arrays[i + 1:])
    for r in results:
        assert list(r) == UPDATE_KEYS and r["state_is_detached"] is True
    # Writing into a result leaves the engine's state alone.
    kept = engine.state()
    results[-1]["coefficients"][:] = 7
    results[-1]["information"][:] = 7
    assert_same_results(engine.state(), kept)


RESUME_CASES = [("float64", "none"), ("float64", "l1"), ("float32", "none"), ("float32", "l1")]


@pytest.mark.parametrize("dtype, penalty", RESUME_CASES)
def test_restored_checkpoint_continues_like_the_uninterrupted_engine(dtype, penalty):
    _, batches = make_stream(14, 4, 80, 3, dtype)
    stream = stream_args(batches, 3, dtype, penalty=penalty)
    uninterrupted = NativeCudaEngine(dtype, 4)
    run(uninterrupted, stream[:2])
    checkpoint = uninterrupted.state()
    expected = run(uninterrupted, stream[2:])

    resumed = NativeCudaEngine(dtype, 4)
    resumed.restore(**checkpoint)
    for got, want in zip(run(resumed, stream[2:]), expected):
        assert_same_results(got, want)


def test_same_stream_gives_the_same_bits(emulator):
    # Two fresh engines, and the blocks of every kernel run in reverse and in
    # a scrambled order: one warp per row, several loss blocks.
    _, batches = make_stream(15, 2, 130, 69, "float32")
    stream = stream_args(batches, 69, "float32", penalty="l1")
    first = run(NativeCudaEngine("float32", 70), stream)
    for order in (0, 1, 2):
        emulator.set_block_order(order)
        for got, want in zip(run(NativeCudaEngine("float32", 70), stream), first):
            assert_same_results(got, want)


def test_engines_update_from_two_threads_at_once():
    cases = [("float64", 3, "none"), ("float32", 3, "l1"), ("float64", 69, "none")]
    streams = [stream_args(make_stream(16 + i, 2, 100, nf, dtype)[1], nf, dtype, penalty=pen)
               for i, (dtype, nf, pen) in enumerate(cases)]
    expected = [run(NativeCudaEngine(dtype, nf + 1), stream)
                for (dtype, nf, _), stream in zip(cases, streams)]

    engines = [NativeCudaEngine(dtype, nf + 1) for dtype, nf, _ in cases]
    results = [None] * len(cases)
    start = threading.Barrier(len(cases))

    def work(i):
        start.wait()
        results[i] = run(engines[i], streams[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(cases))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    for got, want in zip(results, expected):
        assert got is not None
        for a, b in zip(got, want):
            assert_same_results(a, b)
