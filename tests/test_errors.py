"""Engine failures as Python exceptions, and the borrow guard."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from velomar._native_cuda import NativeCudaEngine

ENGINE_CALL = "CUDA engine call failed with status {}: {}"


def test_injected_failure_reaches_python_with_status_and_message(emulator):
    engine = NativeCudaEngine("float64", 3)
    emulator.fail_call("cudaStreamSynchronize", 719)  # cudaErrorLaunchFailure
    with pytest.raises(RuntimeError) as raised:
        engine.synchronize()
    assert type(raised.value) is RuntimeError
    assert str(raised.value).startswith(ENGINE_CALL.format(4, "engine synchronize: "))
    assert len(str(raised.value)) > len(ENGINE_CALL.format(4, "engine synchronize: "))
    assert raised.value.__cause__ is None and raised.value.__context__ is None
    # A failed call leaves the object usable.
    engine.synchronize()
    assert engine.state()["batch_count"] == 0


def test_failed_state_copy_keeps_the_engine(emulator, no_leaks):
    engine = NativeCudaEngine("float32", 4)
    emulator.fail_call("cudaMemcpyAsync", 1)
    with pytest.raises(RuntimeError, match=r"^CUDA engine call failed with status 4: copy "):
        engine.state()
    assert engine.state()["n_samples_seen"] == 0
    del engine


def run_probe(probe_dir, script, **environment):
    """Runs `script` in a fresh interpreter on the probe build of the extension,
    with the emulator helper of the same build tree (one emulator state)."""
    stage = probe_dir.parent / "velomar"
    env = {
        key.encode(): value.encode()
        for key, value in os.environ.items()
        if not key.startswith("VLM_PROBE_")
    }
    env[b"PYTHONPATH"] = os.pathsep.join([str(probe_dir), str(stage)]).encode()
    env.update({key.encode(): value for key, value in environment.items()})
    prelude = "import _velomar_native_cuda as native\nimport _velomar_cuda_emulator as emu\n"
    result = subprocess.run(
        # -P: no working directory on sys.path, so only the probe is found.
        [sys.executable, "-P", "-c", prelude + textwrap.dedent(script)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_other_abi_version_refuses_construction_only(probe_dir):
    out = run_probe(
        probe_dir,
        """
        print(native.version()["abi_version"])
        try:
            native.NativeCudaEngine("float64", 3)
        except ValueError as error:
            print(error)
        try:
            native.NativeCudaEngine("float64", 3, fast_math=True)
        except ValueError as error:
            print(error)
        """,
        VLM_PROBE_ABI_VERSION=b"3",
    )
    assert out.splitlines() == [
        "3",
        "the linked CUDA library reports ABI version 3, but this build expects 2; "
        "rebuild the native CUDA extension",
        "fast_math is supported only by float32 CUDA engines",
    ]


@pytest.mark.parametrize(
    "text, expected",
    [
        (b"bad \xff byte and a cut \xc3", "bad \ufffd byte and a cut \ufffd"),
        (b"", ""),
        (b"plain", "plain"),
    ],
    ids=["invalid_utf8", "empty", "plain"],
)
def test_engine_message_is_decoded_leniently(probe_dir, text, expected):
    out = run_probe(
        probe_dir,
        """
        engine = native.NativeCudaEngine("float64", 3)
        emu.fail_call("cudaStreamSynchronize", 719)
        try:
            engine.synchronize()
        except RuntimeError as error:
            print(ascii(str(error)))
        """,
        VLM_PROBE_ERROR_TEXT=text,
    )
    assert out == ascii(ENGINE_CALL.format(4, expected))


def test_creation_failure_without_text_uses_the_fallback(probe_dir):
    out = run_probe(
        probe_dir,
        """
        for device in (1, 0):
            try:
                native.NativeCudaEngine("float64", 3, device_id=device)
            except RuntimeError as error:
                print(error)
        emu.set_device_count(0)
        print(native.device_count(), native.is_available())
        """,
        VLM_PROBE_ERROR_TEXT=b"",
    )
    assert out.splitlines()[0] == ENGINE_CALL.format(2, "CUDA engine creation failed")
    assert out.splitlines()[1:] == ["0 False"]


def test_device_queries_survive_a_message_that_cannot_be_built(probe_dir):
    """A failed query whose error message cannot be built for lack of memory
    still gives 0 / False: nothing raises and the process does not abort."""
    out = run_probe(
        probe_dir,
        """
        emu.fail_call("cudaGetDeviceCount", 999, times=-1)
        print(native.device_count(), native.is_available(), native.version()["device_count"])
        """,
        VLM_PROBE_TEXT_OOM=b"1",
    )
    assert out == "0 False 0"


@pytest.fixture
def held_synchronize(emulator):
    """An engine whose synchronize() is held inside the engine by a closed gate,
    with the GIL released, on a second thread."""
    engine = NativeCudaEngine("float32", 3)
    emulator.close_gate("cudaStreamSynchronize")
    errors = []

    def run():
        try:
            engine.synchronize()
        except Exception as error:  # reported by the test below
            errors.append(error)

    worker = threading.Thread(target=run)
    worker.start()
    try:
        assert emulator.wait_gate("cudaStreamSynchronize", 5000)
        yield engine
    finally:
        emulator.open_gate("cudaStreamSynchronize")
        worker.join(30)
    assert not worker.is_alive()
    assert errors == []


def test_busy_engine_refuses_a_second_call_at_once(held_synchronize):
    engine = held_synchronize
    saved = engine.state  # bound before: only the call itself is refused
    for call in (engine.synchronize, engine.features, saved):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == "Already borrowed"
    zeros = np.zeros(3, np.float32)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        engine.restore(zeros, np.zeros((3, 3), np.float32), 0, 0, 0.0, 0.0)
    for name in ("dtype", "n_parameters", "device_id"):
        with pytest.raises(RuntimeError) as raised:
            getattr(engine, name)
        assert str(raised.value) == "Already mutably borrowed"


def test_argument_matching_comes_before_the_borrow(held_synchronize):
    with pytest.raises(TypeError, match="missing required argument"):
        held_synchronize.restore()


@pytest.fixture
def other_engine():
    return NativeCudaEngine("float64", 2)


def test_other_engines_work_while_one_is_busy(other_engine, held_synchronize):
    # Made before the gate closed: creation itself waits on the stream.
    assert other_engine.features()["graph_captures"] == 0
    assert other_engine.dtype == "float64"


def test_borrow_is_returned_after_failures(emulator):
    engine = NativeCudaEngine("float64", 3)
    with pytest.raises(TypeError):
        engine.restore(None, None, 0, 0, 0.0, 0.0)
    emulator.fail_call("cudaStreamSynchronize", 719)
    with pytest.raises(RuntimeError):
        engine.synchronize()
    engine.synchronize()
    assert engine.dtype == "float64"
