"""The emulated device as Python tests see it: controls and DLPack arrays."""

import ctypes
import gc
import pathlib
import threading

import numpy as np
import pytest

from dlpack_structs import USED_DLTENSOR, DLTENSOR, managed_tensor, pythonapi

from conftest import NEEDS_EMULATOR

DeviceArray = pytest.importorskip("velomar._velomar_cuda_emulator", reason=NEEDS_EMULATOR).DeviceArray

KINDS = {
    # kind: (DLPack device type for device 0, live-object counter)
    "device": (2, "device_allocations"),
    "pinned": (3, "pinned_allocations"),
    "managed": (13, "managed_allocations"),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
@pytest.mark.parametrize("shape", [(7,), (3, 5)])
def test_device_array_round_trips_and_frees(emulator, kind, dtype, shape):
    host = np.arange(np.prod(shape), dtype=dtype).reshape(shape) / 4
    counter = KINDS[kind][1]
    before = emulator.counters()[counter]

    array = DeviceArray(host, kind=kind)
    assert emulator.counters()[counter] == before + 1
    assert (array.shape, array.dtype, array.device, array.kind) == (shape, dtype, 0, kind)
    host[...] = -1  # the device copy is independent of the source
    back = array.to_numpy()
    np.testing.assert_array_equal(back, np.arange(np.prod(shape), dtype=dtype).reshape(shape) / 4)
    assert back.dtype == np.dtype(dtype)

    del array
    assert emulator.counters()[counter] == before


def test_dlpack_device_reports_memory_kind_and_ordinal(emulator):
    emulator.set_device_count(2)
    host = np.ones(4, dtype=np.float64)
    for kind, (device_type, _) in KINDS.items():
        assert DeviceArray(host, kind=kind).__dlpack_device__() == (device_type, 0)
    assert DeviceArray(host, device=1).__dlpack_device__() == (2, 1)
    assert DeviceArray(host, device=1, kind="managed").__dlpack_device__() == (13, 1)
    # Pinned host memory belongs to no device.
    assert DeviceArray(host, device=1, kind="pinned").__dlpack_device__() == (3, 0)


@pytest.mark.parametrize(
    "dtype, code, bits", [("float32", 2, 32), ("float64", 2, 64), ("float16", 2, 16)]
)
def test_capsule_describes_the_memory(dtype, code, bits):
    array = DeviceArray(np.zeros((3, 4), dtype=dtype))
    capsule = array.__dlpack__(stream=None)
    assert pythonapi.PyCapsule_IsValid(capsule, DLTENSOR)
    tensor = managed_tensor(capsule).dl_tensor
    assert tensor.data == array.pointer
    assert (tensor.device.device_type, tensor.device.device_id) == (2, 0)
    assert (tensor.dtype.code, tensor.dtype.bits, tensor.dtype.lanes) == (code, bits, 1)
    assert tensor.ndim == 2 and tensor.byte_offset == 0
    assert (tensor.shape[0], tensor.shape[1]) == (3, 4)
    assert (tensor.strides[0], tensor.strides[1]) == (4, 1)


def test_transposed_array_is_a_column_major_view():
    host = np.arange(6, dtype=np.float32).reshape(2, 3)
    array = DeviceArray(host, transpose=True)
    assert array.shape == (3, 2)
    np.testing.assert_array_equal(array.to_numpy(), host.T)
    tensor = managed_tensor(array.__dlpack__()).dl_tensor
    assert (tensor.shape[0], tensor.shape[1]) == (3, 2)
    assert (tensor.strides[0], tensor.strides[1]) == (1, 3)


def test_unconsumed_capsule_runs_the_deleter_once_and_keeps_memory_alive(emulator):
    gc.collect()  # engines that earlier tests left in reference cycles go first
    array = DeviceArray(np.arange(5, dtype=np.float64))
    live = emulator.counters()["device_allocations"]
    capsule = array.__dlpack__(stream=7)
    del array
    gc.collect()
    # The capsule's tensor holds the array: the memory stays until it is deleted.
    assert emulator.counters()["device_allocations"] == live
    assert emulator.deleter_calls() == 0
    del capsule
    gc.collect()
    assert emulator.deleter_calls() == 1
    assert emulator.counters()["device_allocations"] == live - 1


def test_consumed_capsule_leaves_the_deleter_to_its_consumer(emulator):
    array = DeviceArray(np.arange(5, dtype=np.float64))
    capsule = array.__dlpack__()
    managed = managed_tensor(capsule)
    assert pythonapi.PyCapsule_SetName(capsule, USED_DLTENSOR) == 0
    del capsule
    gc.collect()
    assert emulator.deleter_calls() == 0
    managed.deleter(ctypes.pointer(managed))
    assert emulator.deleter_calls() == 1


def test_dlpack_records_stream_and_can_be_made_to_fail():
    array = DeviceArray(np.ones(3, dtype=np.float32))
    assert array.last_stream is None and array.dlpack_calls == 0
    array.__dlpack__(stream=123456)
    assert array.last_stream == 123456 and array.dlpack_calls == 1
    problem = KeyError("producer refuses")
    array.fail_dlpack = problem
    with pytest.raises(KeyError) as raised:
        array.__dlpack__(stream=1)
    assert raised.value is problem
    with pytest.raises(TypeError):
        array.__dlpack__(1)  # keyword-only


def test_counters_report_every_kind_of_live_object(emulator):
    assert list(emulator.counters()) == [
        "device_allocations",
        "device_bytes",
        "pinned_allocations",
        "managed_allocations",
        "streams",
        "blas_handles",
        "solver_handles",
        "gesvdj_infos",
        "graphs",
        "graph_execs",
        "memory_pools",
    ]
    assert all(isinstance(value, int) for value in emulator.counters().values())


def test_injected_failure_hits_the_named_call_then_clears(emulator):
    host = np.ones(2, dtype=np.float64)
    emulator.fail_call("cudaMalloc", 2)  # cudaErrorMemoryAllocation, once
    with pytest.raises(RuntimeError, match="^cudaMalloc: "):
        DeviceArray(host)
    DeviceArray(host)
    emulator.fail_call("cudaMalloc", 2, skip=1, times=-1)
    DeviceArray(host)
    for _ in range(2):
        with pytest.raises(RuntimeError):
            DeviceArray(host)
    emulator.clear_failures()
    DeviceArray(host)
    assert emulator.call_count("cudaMalloc") == 6


def test_zero_devices_refuse_allocation(emulator):
    emulator.set_device_count(0)
    with pytest.raises(RuntimeError, match="^cudaSetDevice: "):
        DeviceArray(np.ones(2, dtype=np.float32))


def test_gate_holds_a_call_until_opened(emulator):
    array = DeviceArray(np.arange(4, dtype=np.float64))
    assert emulator.wait_gate("cudaMemcpy", timeout_ms=20) is False
    emulator.close_gate("cudaMemcpy")
    results = []
    worker = threading.Thread(target=lambda: results.append(array.to_numpy()))
    worker.start()
    try:
        assert emulator.wait_gate("cudaMemcpy", 5000) is True
        assert results == []
    finally:
        emulator.open_gate("cudaMemcpy")
        worker.join(10)
    np.testing.assert_array_equal(results[0], np.arange(4, dtype=np.float64))


@pytest.mark.parametrize(
    "source, kwargs",
    [
        (np.ones((2, 2, 2), dtype=np.float32), {}),
        (np.ones(3, dtype=np.int32), {}),
        (np.ones(3, dtype=np.float32), {"transpose": True}),
        (np.ones(3, dtype=np.float32), {"kind": "texture"}),
    ],
)
def test_device_array_refuses_what_it_cannot_hold(source, kwargs):
    with pytest.raises(ValueError):
        DeviceArray(source, **kwargs)


# ---------------------------------------------------------------------------
# The hostile device


def test_schedule_controls_take_names_or_numbers_and_reset_to_the_process_defaults(emulator):
    defaults = emulator.schedule()
    emulator.set_thread_order("reversed")
    emulator.set_block_order(2)
    emulator.set_seed(2**64 - 1)
    emulator.set_poison(True)
    emulator.set_weak_memory(True)
    emulator.set_overlap(True)
    assert emulator.schedule() == {"block_order": "random", "thread_order": "reversed",
                                   "seed": 2**64 - 1, "poison": True, "weak_memory": True,
                                   "overlap": True}
    for setter in (emulator.set_thread_order, emulator.set_block_order):
        for wrong in ("backwards", 3, -1):
            with pytest.raises(ValueError, match="order must be"):
                setter(wrong)
    with pytest.raises(OverflowError):
        emulator.set_seed(-1)
    assert emulator.schedule()["thread_order"] == "reversed"
    assert emulator.last_fault() == ""
    emulator.reset()
    assert emulator.schedule() == defaults


@pytest.mark.parametrize("environment, expected", [
    ({}, {"block_order": "index", "thread_order": "index", "seed": 0, "poison": False,
          "weak_memory": False, "overlap": False}),
    ({"VLM_EMU_THREAD_ORDER": "random", "VLM_EMU_BLOCK_ORDER": "reversed", "VLM_EMU_SEED": "0x2a",
      "VLM_EMU_POISON": "1", "VLM_EMU_WEAK_MEMORY": "1", "VLM_EMU_OVERLAP": "1"},
     {"block_order": "reversed", "thread_order": "random", "seed": 42, "poison": True,
      "weak_memory": True, "overlap": True}),
    ({"VLM_EMU_THREAD_ORDER": "sideways", "VLM_EMU_POISON": "0", "VLM_EMU_WEAK_MEMORY": "0",
      "VLM_EMU_OVERLAP": ""},
     {"block_order": "index", "thread_order": "index", "seed": 0, "poison": False,
      "weak_memory": False, "overlap": False}),
])
def test_environment_sets_the_process_defaults(environment, expected):
    import json
    import os
    import subprocess
    import sys

    import velomar

    env = {key: value for key, value in os.environ.items() if not key.startswith("VLM_EMU_")}
    env.update(environment)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(velomar.__file__).resolve().parent.parent), env.get("PYTHONPATH", "")])
    script = ("import json; from velomar import _velomar_cuda_emulator as e; e.reset(); "
              "print(json.dumps(e.schedule()))")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          check=True)
    assert json.loads(done.stdout) == expected
    if environment.get("VLM_EMU_THREAD_ORDER") == "sideways":
        assert "ignoring VLM_EMU_THREAD_ORDER=sideways" in done.stderr


def _hostile_stream(dtype, n_features, rows, batches, seed):
    rng = np.random.default_rng(seed)
    beta = rng.uniform(-1.0, 1.0, n_features + 1)
    for _ in range(batches):
        x = rng.standard_normal((rows, n_features))
        y = x @ beta[:-1] + beta[-1] + rng.standard_t(2.0, rows)
        yield x.astype(dtype), y.astype(dtype)


def _updates_and_final_state(dtype, n_features, rows, penalty):
    """Every update's result (diagnostics and state), then the final state, as bytes."""
    from velomar._native_cuda import NativeCudaEngine

    engine = NativeCudaEngine(dtype, n_features + 1)
    results = []
    for x, y in _hostile_stream(dtype, n_features, rows, 3, n_features):
        results.append(engine.update(x, y, None, float(rows), n_features, True, 1.345, 1.0, 100,
                                     1e-6, 1e-8, penalty, 1.0))
    results.append(engine.state())
    return [{key: np.asarray(value).tobytes() for key, value in result.items()}
            for result in results]


# Scalar rows of the candidate kernel, warp-per-row with shuffles, and the
# symmetric rank-k Gram route.
@pytest.mark.parametrize("dtype, n_features, rows, penalty", [
    ("float64", 7, 700, "none"),
    ("float32", 69, 100, "l1"),
    ("float64", 130, 140, "none"),
])
def test_hostile_schedules_poison_and_weak_memory_keep_every_bit_of_every_update(
        emulator, dtype, n_features, rows, penalty):
    emulator.set_thread_order("index")
    emulator.set_block_order("index")
    emulator.set_poison(False)
    friendly = _updates_and_final_state(dtype, n_features, rows, penalty)
    for order in ("index", "reversed", "random"):
        emulator.set_thread_order(order)
        emulator.set_block_order("random")
        emulator.set_seed(5)
        emulator.set_poison(True)
        emulator.set_weak_memory(True)
        emulator.set_overlap(order == "random")
        assert _updates_and_final_state(dtype, n_features, rows, penalty) == friendly, order
