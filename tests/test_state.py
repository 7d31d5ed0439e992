"""state() and restore(): checkpoints of the engine's persistent state."""

import math

import numpy as np
import pytest

from velomar._native_cuda import NativeCudaEngine

from test_update_predict import UPDATE_KEYS

# The checkpoint is the first six keys of an update result.
STATE_KEYS = UPDATE_KEYS[:6]
N = 3


@pytest.fixture(params=["float32", "float64"])
def engine(request):
    return NativeCudaEngine(request.param, N)


def checkpoint(dtype, symmetric=True, n=N):
    rng = np.random.default_rng(7)
    information = rng.standard_normal((n, n)).astype(dtype)
    if symmetric:
        information = (information + information.T).astype(dtype)
    if symmetric == "signed_zeros":  # equal values, but not the same bits
        information[0, 1], information[1, 0] = 0.0, -0.0
    return {
        "coefficients": rng.standard_normal(n).astype(dtype),
        "information": information,
        "n_samples_seen": 41,
        "batch_count": 3,
        "previous_lambda": 0.25,
        "weight_sum": 12.5,
    }


def assert_same_state(actual, expected):
    assert list(actual) == STATE_KEYS
    for key in ("coefficients", "information"):
        assert actual[key].dtype == expected[key].dtype
        np.testing.assert_array_equal(actual[key], expected[key])
        assert actual[key].tobytes() == expected[key].tobytes()  # signs of zero too
    for key in STATE_KEYS[2:]:
        assert actual[key] == expected[key]
        assert type(actual[key]) is (int if key in ("n_samples_seen", "batch_count") else float)


def test_fresh_engine_exports_the_canonical_empty_state(engine):
    dtype = np.dtype(engine.dtype)
    state = engine.state()
    assert_same_state(
        state,
        {
            "coefficients": np.zeros(N, dtype),
            "information": np.zeros((N, N), dtype),
            "n_samples_seen": 0,
            "batch_count": 0,
            "previous_lambda": 0.0,
            "weight_sum": 0.0,
        },
    )
    for key in ("coefficients", "information"):
        array = state[key]
        assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable
    # Every export is a new, independent copy.
    again = engine.state()
    assert again["coefficients"] is not state["coefficients"]
    state["information"][0, 0] = 99
    assert engine.state()["information"][0, 0] == 0


@pytest.mark.parametrize("symmetric", [True, False, "signed_zeros"],
                         ids=["symmetric", "non_symmetric", "signed_zeros"])
def test_restore_then_state_gives_back_the_checkpoint(engine, symmetric):
    saved = checkpoint(engine.dtype, symmetric)
    originals = {key: np.copy(saved[key]) for key in ("coefficients", "information")}
    assert engine.restore(**saved) is None
    assert_same_state(engine.state(), saved)
    # The inputs were read in place, not modified.
    for key, original in originals.items():
        np.testing.assert_array_equal(saved[key], original)
    # A checkpoint exported by state() passes every host-side check again.
    engine.restore(*engine.state().values())
    assert_same_state(engine.state(), saved)


@pytest.mark.parametrize("call, skip", [("cudaMemcpyAsync", 0), ("cudaMemcpyAsync", 1),
                                        ("cudaLaunchKernel", 0), ("cudaStreamSynchronize", 0)])
def test_failed_restore_keeps_the_committed_state(emulator, engine, call, skip):
    """A restore that fails in a copy, the transposition or the final wait
    changes nothing: not the arrays, the counters, nor whether the committed
    (non-symmetric) matrix is transposed on export."""
    committed = checkpoint(engine.dtype, symmetric=False)
    engine.restore(**committed)
    rejected = checkpoint(engine.dtype, symmetric=True)
    rejected.update(coefficients=rejected["coefficients"] + 1, n_samples_seen=50, batch_count=4,
                    previous_lambda=0.5, weight_sum=20.0)
    emulator.fail_call(call, 999, skip=skip)  # cudaErrorUnknown
    with pytest.raises(RuntimeError, match="^CUDA engine call failed with status 4: "):
        engine.restore(**rejected)
    emulator.clear_failures()
    assert_same_state(engine.state(), committed)


def test_restore_accepts_negative_zero_and_positional_arguments():
    engine = NativeCudaEngine("float64", N)
    saved = checkpoint("float64")
    saved.update(previous_lambda=-0.0, n_samples_seen=0, batch_count=0, weight_sum=0.0)
    engine.restore(*saved.values())
    assert engine.state()["previous_lambda"] == 0.0


def refusal_cases():
    f64 = "float64"

    def changed(**changes):
        state = checkpoint(f64)
        state.update(changes)
        return state

    n = N
    return [
        (changed(information=np.zeros((n, n + 1))), ValueError,
         "information has the wrong square shape"),
        (changed(information=np.zeros((n, n), np.float32)), TypeError,
         "information must be a C-contiguous NumPy array with the engine dtype"),
        (changed(information=np.zeros(n * n)), TypeError,
         "information must be a C-contiguous NumPy array with the engine dtype"),
        (changed(information=[[0.0] * n] * n), TypeError,
         "information must be a C-contiguous NumPy array with the engine dtype"),
        (changed(coefficients=np.zeros(n, np.float32)), TypeError,
         "coefficients must be a C-contiguous NumPy array with the engine dtype"),
        (changed(coefficients=np.zeros(n, ">f8")), TypeError,
         "coefficients must be a C-contiguous NumPy array with the engine dtype"),
        # Rule 1 on both arrays before the shape, before rule 2.
        (changed(coefficients=np.zeros(n, np.float32), information=np.zeros((n, n + 1))),
         TypeError, "coefficients must be a C-contiguous NumPy array with the engine dtype"),
        (changed(coefficients=np.zeros(2 * n)[::2], information=np.zeros((n, n + 1))),
         ValueError, "information has the wrong square shape"),
        (changed(information=np.asfortranarray(checkpoint(f64, False)["information"])),
         ValueError, "information must be C-contiguous; copy explicitly before native CUDA use"),
        (changed(coefficients=np.zeros(2 * n)[::2]), ValueError,
         "coefficients must be C-contiguous; copy explicitly before native CUDA use"),
        (changed(coefficients=np.zeros(n - 1)), ValueError,
         f"state shapes must be ({n},) and ({n}, {n})"),
        (changed(coefficients=np.zeros(n - 1), n_samples_seen=-1), ValueError,
         f"state shapes must be ({n},) and ({n}, {n})"),
        (changed(n_samples_seen=-1), ValueError, "state counters must be non-negative"),
        (changed(batch_count=-5, previous_lambda=math.nan), ValueError,
         "state counters must be non-negative"),
        (changed(previous_lambda=-1e-300), ValueError,
         "previous_lambda must be finite and non-negative"),
        (changed(previous_lambda=math.inf, weight_sum=math.nan), ValueError,
         "previous_lambda must be finite and non-negative"),
        (changed(weight_sum=math.nan), ValueError, "weight_sum must be finite and non-negative"),
        (changed(weight_sum=-math.inf), ValueError, "weight_sum must be finite and non-negative"),
        # Conversion errors of the binding come first of all.
        (changed(n_samples_seen=1.5, coefficients=None), TypeError, "n_samples_seen"),
        (changed(batch_count=2**63), OverflowError, "batch_count"),
        (changed(weight_sum="1"), TypeError, "weight_sum"),
        # Refusals of the engine's own invariant checks.
        (changed(weight_sum=0.0), RuntimeError,
         "CUDA engine call failed with status 1: host state violates renewable invariants"),
        (changed(coefficients=np.array([0.0, math.nan, 0.0])), RuntimeError,
         "CUDA engine call failed with status 1: restored coefficients must be finite"),
        (changed(information=np.full((n, n), math.inf)), RuntimeError,
         "CUDA engine call failed with status 1: restored information must be finite"),
    ]


@pytest.mark.parametrize("state, error, message", refusal_cases())
def test_restore_refusals_leave_the_state_unchanged(state, error, message):
    engine = NativeCudaEngine("float64", N)
    good = checkpoint("float64", symmetric=False)
    engine.restore(**good)
    with pytest.raises(error) as raised:
        engine.restore(**state)
    if error is TypeError or error is OverflowError:
        assert message in str(raised.value)
    else:
        assert str(raised.value) == message
    assert_same_state(engine.state(), good)


def test_restore_argument_matching():
    engine = NativeCudaEngine("float32", N)
    saved = checkpoint("float32")
    with pytest.raises(TypeError, match="missing required argument 'weight_sum'"):
        engine.restore(*list(saved.values())[:5])
    with pytest.raises(TypeError, match="unexpected keyword argument 'state'"):
        engine.restore(**saved, state=1)
    with pytest.raises(TypeError, match="coefficients"):
        engine.restore(saved["coefficients"], coefficients=saved["coefficients"],
                       **{k: v for k, v in saved.items() if k != "coefficients"})
