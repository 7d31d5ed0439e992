"""update_device / predict_device: CUDA tensors taken through the DLPack protocol.

The producer in most tests is the emulator's DeviceArray (emulated device,
pinned or managed memory that speaks DLPack and counts the deleter calls of
the tensors it exports). `Producer` below builds a tensor field by field over
such memory, for layouts DeviceArray never exports.
"""

import ctypes

import numpy as np
import pytest

from dlpack_structs import (DELETER, DLTENSOR, USED_DLTENSOR, DLDataType, DLDevice,
                            DLManagedTensor, pythonapi)
from test_update_predict import UPDATE_KEYS, batch, update_args

from conftest import DeviceArray  # the emulator's, or device memory from CuPy on a GPU
from velomar._native_cuda import NativeCudaEngine

DEVICE_KEYS = UPDATE_KEYS[:7] + ["input_transport"] + UPDATE_KEYS[7:]


def expand(x):
    return np.ascontiguousarray(np.hstack([x, np.ones((len(x), 1), x.dtype)]))


def copies(emulator):
    return {name: emulator.call_count(name) for name in ("memcpy.h2d", "memcpy.d2d", "memcpy.staged")}


def copies_during(emulator, call):
    before = copies(emulator)
    result = call()
    return result, {name: count - before[name] for name, count in copies(emulator).items()}


def assert_same_update(result, expected):
    for key in UPDATE_KEYS:
        if isinstance(expected[key], np.ndarray):
            np.testing.assert_array_equal(result[key], expected[key])
        else:
            assert result[key] == expected[key], key


# ---------------------------------------------------------------------------
# Agreement with the host methods, and reading in place


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("expanded", [False, True], ids=["raw", "expanded"])
def test_update_device_matches_the_host_update(emulator, no_leaks, dtype, weighted, expanded):
    x, y = batch(dtype)
    design = expand(x) if expanded else x
    weights = np.linspace(0.5, 1.5, 40).astype(dtype) if weighted else None
    host, host_copies = copies_during(emulator, lambda: NativeCudaEngine(dtype, 4).update(
        **update_args(design, y, sample_weight=weights)))

    engine = NativeCudaEngine(dtype, 4)
    tensors = [DeviceArray(a) for a in (design, y, weights) if a is not None]
    result, device_copies = copies_during(emulator, lambda: engine.update_device(
        **update_args(*tensors[:2], sample_weight=tensors[2] if weighted else None)))
    assert list(result) == DEVICE_KEYS
    assert result["input_transport"] == "dlpack"
    assert_same_update(result, host)

    # Each tensor was asked for once, on the engine's stream, and handed back
    # once, with the GIL held.
    streams = {t.last_stream for t in tensors}
    assert len(streams) == 1
    stream = streams.pop()
    assert type(stream) is int and stream != 0
    assert [t.dlpack_calls for t in tensors] == [1] * len(tensors)
    assert emulator.deleter_calls() == len(tensors)
    assert emulator.deleter_calls_without_gil() == 0

    # The host update stages the design, y and the weights from host memory.
    # The device update copies nothing from the host; on the device it copies
    # only an expanded design and the weights: y and a raw design are read
    # where they lie.
    batch_arrays = 2 + weighted
    assert device_copies["memcpy.h2d"] == host_copies["memcpy.h2d"] - batch_arrays
    assert device_copies["memcpy.staged"] == host_copies["memcpy.staged"] - batch_arrays
    assert device_copies["memcpy.d2d"] == host_copies["memcpy.d2d"] + expanded + weighted
    assert device_copies["memcpy.staged"] == 0  # nothing went through the host

    # Prediction reads the device matrix in place, raw or expanded.
    for features in (x, expand(x)):
        matrix = DeviceArray(features)
        deleted = emulator.deleter_calls()
        predictions, predict_copies = copies_during(
            emulator, lambda: engine.predict_device(matrix, 3, True))
        np.testing.assert_array_equal(predictions, engine.predict(features, 3, True))
        assert predictions.dtype == np.dtype(dtype) and predictions.flags.owndata
        assert predict_copies == {"memcpy.h2d": 0, "memcpy.d2d": 0, "memcpy.staged": 0}
        assert matrix.last_stream == stream
        assert emulator.deleter_calls() == deleted + 1
    del engine, tensors, matrix


def test_each_engine_hands_its_own_stream_to_the_producer():
    x, _ = batch()
    tensor = DeviceArray(x)
    streams = []
    engines = [NativeCudaEngine("float64", 4) for _ in range(2)]
    for engine in engines + engines:
        engine.predict_device(tensor, 3, True)
        streams.append(tensor.last_stream)
    assert streams[:2] == streams[2:] and streams[0] != streams[1]
    assert all(type(s) is int and s > 0 for s in streams)


def test_update_device_leaves_the_tensors_unchanged():
    x, y = batch()
    weights = np.linspace(0.5, 1.5, 40)
    tensors = [DeviceArray(a) for a in (x, y, weights)]
    NativeCudaEngine("float64", 4).update_device(**update_args(*tensors[:2], sample_weight=tensors[2]))
    for tensor, original in zip(tensors, (x, y, weights)):
        np.testing.assert_array_equal(tensor.to_numpy(), original)


def test_host_update_after_a_failed_device_update_uses_the_engine_buffers(emulator):
    """A device update reads y in place; a failure after ingestion must still
    hand the engine its own target buffer back, or the next host update would
    copy its targets into the caller's tensor."""
    x, y = batch()
    device_y = DeviceArray(y)
    engine = NativeCudaEngine("float64", 4)
    emulator.fail_call("cudaStreamSynchronize", 719)  # the first wait of the update
    with pytest.raises(RuntimeError, match="wait for line-search round"):
        engine.update_device(**update_args(DeviceArray(x), device_y))
    emulator.clear_failures()
    assert emulator.deleter_calls() == 2
    assert engine.state()["batch_count"] == 0

    other_y = (y[::-1] * 2.0).copy()
    result, after_failure = copies_during(emulator, lambda: engine.update(**update_args(x, other_y)))
    expected, reference = copies_during(
        emulator, lambda: NativeCudaEngine("float64", 4).update(**update_args(x, other_y)))
    assert_same_update(result, expected)
    assert after_failure == reference
    np.testing.assert_array_equal(device_y.to_numpy(), y)
    # ... and the next device update reads the new tensor, not the old one.
    again = engine.update_device(**update_args(DeviceArray(x), DeviceArray(y)))
    assert again["batch_count"] == 2


# ---------------------------------------------------------------------------
# Refusals


class DeviceQueryFails:
    def __dlpack_device__(self):
        raise RuntimeError("no device here")

    def __dlpack__(self, stream=None):
        raise AssertionError("must not be asked for a tensor")


class DeviceQueryNotInts:
    def __dlpack_device__(self):
        return ("2", "0")


# The engine's refusal (status 1) arrives as a failed engine call.
NOT_ON_ENGINE = ("CUDA engine call failed with status 1: "
                 "device batch pointer is not on the engine CUDA device")

# (engine dtype, changes made from the float64 (x, y) or float32 batch, error, message)
DEVICE_REFUSALS = [
    pytest.param(lambda x, y: dict(x_design=[[1.0]]), TypeError,
                 "X_design must implement CUDA DLPack", id="no-dlpack"),
    pytest.param(lambda x, y: dict(x_design=DeviceQueryFails()), TypeError,
                 "X_design must implement CUDA DLPack", id="device-query-raises"),
    pytest.param(lambda x, y: dict(y=DeviceQueryNotInts()), TypeError,
                 "y must implement CUDA DLPack", id="device-query-not-ints"),
    pytest.param(lambda x, y: dict(x_design=x), ValueError,
                 "X_design must be on CUDA device 0", id="numpy"),
    pytest.param(lambda x, y: dict(sample_weight=np.ones(40)), ValueError,
                 "sample_weight must be on CUDA device 0", id="numpy-weights"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(x, kind="pinned")), ValueError,
                 "X_design must be on CUDA device 0", id="pinned"),
    pytest.param(lambda x, y: dict(y=DeviceArray(y, kind="managed")), ValueError,
                 "y must be on CUDA device 0", id="managed"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(x, device=1)), ValueError,
                 "X_design must be on CUDA device 0", id="device-1"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(x.astype(np.float32))), TypeError,
                 "X_design DLPack dtype must exactly match float64", id="float32-for-float64"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(x.astype(np.float16))), TypeError,
                 "X_design DLPack dtype must exactly match float64", id="float16"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(x.astype(np.complex64))), TypeError,
                 "X_design DLPack dtype must exactly match float64", id="complex64"),
    pytest.param(lambda x, y: dict(y=DeviceArray(y.astype(np.float32))), TypeError,
                 "y DLPack dtype must exactly match float64", id="float32-y"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(np.ascontiguousarray(x.T), transpose=True)),
                 ValueError, "X_design must be C-contiguous for native CUDA", id="transposed"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(np.zeros((0, 3)))), ValueError,
                 "X_design must not be empty", id="zero-rows"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(y)), ValueError,
                 "X_design must be a 2-dimensional tensor", id="1d-x"),
    pytest.param(lambda x, y: dict(y=DeviceArray(x)), ValueError,
                 "y must be a 1-dimensional tensor", id="2d-y"),
    pytest.param(lambda x, y: dict(sample_weight=DeviceArray(np.ones((40, 1)))), ValueError,
                 "sample_weight must be a 1-dimensional tensor", id="2d-weights"),
    pytest.param(lambda x, y: dict(y=DeviceArray(y[:39])), ValueError,
                 "X_design and y must have the same number of rows", id="short-y"),
    pytest.param(lambda x, y: dict(sample_weight=DeviceArray(np.ones(41))), ValueError,
                 "sample_weight and X_design must have the same number of rows", id="long-weights"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(np.zeros((40, 5)))), ValueError,
                 "device X must be non-empty and have n_features_in or n_parameters columns",
                 id="columns"),
    pytest.param(lambda x, y: dict(tol=-1.0), ValueError,
                 "invalid native configuration: tolerance must be finite and positive", id="tol"),
    pytest.param(lambda x, y: dict(batch_weight=-1.0), ValueError,
                 "batch_weight must be finite and greater than zero", id="batch-weight"),
    pytest.param(lambda x, y: dict(penalty="ridge", x_design=[[1.0]]), ValueError,
                 "penalty must be either 'none' or 'l1'", id="penalty-first"),
    # Memory that is not device memory of the engine's device, from producers
    # that report it as such: the engine's pointer check refuses it.
    pytest.param(lambda x, y: dict(x_design=DeviceArray(x, kind="pinned", dlpack_device=(2, 0))),
                 RuntimeError, NOT_ON_ENGINE, id="pinned-as-device"),
    pytest.param(lambda x, y: dict(y=DeviceArray(y, kind="managed", dlpack_device=(2, 0))),
                 RuntimeError, NOT_ON_ENGINE, id="managed-as-device"),
    pytest.param(lambda x, y: dict(sample_weight=DeviceArray(np.ones(40), kind="pinned",
                                                             dlpack_device=(2, 0))),
                 RuntimeError, NOT_ON_ENGINE, id="pinned-weights-as-device"),
    pytest.param(lambda x, y: dict(x_design=DeviceArray(x, device=1, dlpack_device=(2, 0))),
                 RuntimeError, NOT_ON_ENGINE, id="device-1-as-device-0"),
]


@pytest.mark.parametrize("make_changes, error, message", DEVICE_REFUSALS)
def test_update_device_refusals_release_every_tensor_once(emulator, make_changes, error, message):
    emulator.set_device_count(2)
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    args = update_args(DeviceArray(x), DeviceArray(y), **make_changes(x, y))
    tensors = [a for a in (args["x_design"], args["y"], args["sample_weight"])
               if isinstance(a, DeviceArray)]
    with pytest.raises(error) as raised:
        engine.update_device(**args)
    assert type(raised.value) is error and str(raised.value) == message
    # Every tensor handed over was deleted exactly once, consumed or not, and
    # never without the GIL.
    assert emulator.deleter_calls() == sum(t.dlpack_calls for t in tensors)
    assert emulator.deleter_calls_without_gil() == 0
    assert engine.state()["batch_count"] == 0


def test_float32_engine_refuses_float64_tensors(emulator):
    engine = NativeCudaEngine("float32", 4)
    x, y = batch("float32")
    with pytest.raises(TypeError, match="^y DLPack dtype must exactly match float32$"):
        engine.update_device(**update_args(DeviceArray(x), DeviceArray(y.astype(np.float64))))
    with pytest.raises(TypeError, match="^X_design DLPack dtype must exactly match float32$"):
        engine.predict_device(DeviceArray(x.astype(np.float64)), 3, True)
    assert emulator.deleter_calls() == 3


@pytest.mark.parametrize(
    "make_matrix, error, message",
    [
        (lambda x: DeviceArray(x, kind="pinned", dlpack_device=(2, 0)), RuntimeError, NOT_ON_ENGINE),
        (lambda x: DeviceArray(x, kind="managed", dlpack_device=(2, 0)), RuntimeError, NOT_ON_ENGINE),
        (lambda x: DeviceArray(x, kind="managed"), ValueError, "X_design must be on CUDA device 0"),
        (lambda x: DeviceArray(x[:, :2].copy()), ValueError,
         "prediction shape does not match engine parameters"),
        (lambda x: DeviceArray(x.astype(np.float16)), TypeError,
         "X_design DLPack dtype must exactly match float64"),
        (lambda x: DeviceArray(x[:0]), ValueError, "X_design must not be empty"),
    ],
    ids=["pinned-as-device", "managed-as-device", "managed", "columns", "float16", "zero-rows"],
)
def test_predict_device_refusals(emulator, make_matrix, error, message):
    engine = NativeCudaEngine("float64", 4)
    x, _ = batch()
    matrix = make_matrix(x)
    with pytest.raises(error) as raised:
        engine.predict_device(matrix, 3, True)
    assert type(raised.value) is error and str(raised.value) == message
    assert emulator.deleter_calls() == matrix.dlpack_calls
    assert emulator.deleter_calls_without_gil() == 0


@pytest.mark.parametrize("position", ["x_design", "y", "sample_weight"])
def test_tensor_on_another_device_is_refused_before_it_is_exported(emulator, position):
    emulator.set_device_count(2)
    x, y = batch("float32")
    arrays = dict(x_design=x, y=y, sample_weight=np.ones(40, np.float32))
    tensors = {name: DeviceArray(a, device=1 if name == position else 0)
               for name, a in arrays.items()}
    name = "X_design" if position == "x_design" else position
    engine = NativeCudaEngine("float32", 4)
    with pytest.raises(ValueError) as raised:
        engine.update_device(**update_args(tensors["x_design"], tensors["y"],
                                           sample_weight=tensors["sample_weight"]))
    assert str(raised.value) == f"{name} must be on CUDA device 0"
    assert tensors[position].dlpack_calls == 0
    # What was consumed before the refusal went back to its producer once.
    assert emulator.deleter_calls() == sum(t.dlpack_calls for t in tensors.values())
    if position == "x_design":
        with pytest.raises(ValueError, match="^X_design must be on CUDA device 0$"):
            engine.predict_device(tensors[position], 3, True)
        assert tensors[position].dlpack_calls == 0


def test_producer_exceptions_pass_through_unchanged(emulator):
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    device_x = DeviceArray(x)
    problem = BufferError("stream not supported")
    device_x.fail_dlpack = problem
    with pytest.raises(BufferError) as raised:
        engine.predict_device(device_x, 3, True)
    assert raised.value is problem
    device_y = DeviceArray(y)
    device_y.fail_dlpack = problem
    with pytest.raises(BufferError) as raised:
        engine.update_device(**update_args(DeviceArray(x), device_y))
    assert raised.value is problem
    assert emulator.deleter_calls() == 1  # the X tensor consumed before y failed
    assert emulator.deleter_calls_without_gil() == 0


def test_a_consumed_capsule_is_refused(emulator):
    engine = NativeCudaEngine("float64", 4)
    x, y = batch()
    capsule = DeviceArray(x).__dlpack__()

    class Replayed:
        def __dlpack_device__(self):
            return (2, 0)

        def __dlpack__(self, stream=None):
            return capsule

    engine.predict_device(Replayed(), 3, True)
    assert pythonapi.PyCapsule_IsValid(capsule, USED_DLTENSOR)
    assert emulator.deleter_calls() == 1
    with pytest.raises(TypeError, match="^X_design returned an invalid or already-consumed"):
        engine.predict_device(Replayed(), 3, True)
    # Used twice in one update: the second consumption fails, the first is
    # released once; the capsule used before is not released again.
    capsule = DeviceArray(x).__dlpack__()
    with pytest.raises(TypeError, match="^y returned an invalid or already-consumed DLPack capsule$"):
        engine.update_device(**update_args(Replayed(), Replayed()))
    assert emulator.deleter_calls() == 2


# ---------------------------------------------------------------------------
# Tensors built field by field

_capi = ctypes.PyDLL(None)  # its own function objects: argtypes set here stay local
_capi.PyCapsule_New.restype = ctypes.py_object
_capi.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
DLTENSOR_VERSIONED = b"dltensor_versioned"


class Producer:
    """A DLPack producer over emulated device memory with every field chosen.

    It keeps its capsule, so a test can see whether a consumer claimed it;
    `deleted` counts the consumer's deleter calls.
    """

    def __init__(self, memory, shape, strides=None, byte_offset=0, data=None,
                 device=(2, 0), name=DLTENSOR):
        self.memory = memory
        self.deleted = 0
        self._shape = (ctypes.c_int64 * len(shape))(*shape)
        self._strides = None if strides is None else (ctypes.c_int64 * len(strides))(*strides)
        self._managed = DLManagedTensor()
        tensor = self._managed.dl_tensor
        tensor.data = memory.pointer if data is None else data
        tensor.device = DLDevice(*device)
        tensor.ndim = len(shape)
        tensor.dtype = DLDataType(2, 64, 1)
        tensor.shape = ctypes.cast(self._shape, ctypes.POINTER(ctypes.c_int64))
        if self._strides is not None:
            tensor.strides = ctypes.cast(self._strides, ctypes.POINTER(ctypes.c_int64))
        tensor.byte_offset = byte_offset
        self._deleter = DELETER(self._delete)
        self._managed.deleter = self._deleter
        self.capsule = _capi.PyCapsule_New(ctypes.addressof(self._managed), name, None)

    def _delete(self, managed):
        self.deleted += 1

    def claimed(self):
        return pythonapi.PyCapsule_IsValid(self.capsule, USED_DLTENSOR) == 1

    def __dlpack_device__(self):
        return (2, 0)

    def __dlpack__(self, stream=None):
        return self.capsule


ROWS = 40
LAYOUTS = [
    # the rows after one leading row, reached through byte_offset
    (dict(shape=(ROWS, 3), strides=(3, 1), byte_offset=3 * 8), 1, None),
    (dict(shape=(ROWS, 3)), 0, None),  # null strides mean row-major
    (dict(shape=(1, 3), strides=(7, 1)), 0, "X_design must be C-contiguous for native CUDA"),
    (dict(shape=(ROWS, 3), device=(2, 1)), 0, "X_design DLPack tensor is on the wrong CUDA device"),
    (dict(shape=(ROWS, 3), name=DLTENSOR_VERSIONED), 0,
     "X_design returned an invalid or already-consumed DLPack capsule"),
    (dict(shape=(ROWS, -3)), 0, "X_design has an invalid negative dimension"),
    (dict(shape=(2**62, 3), strides=(3, 1)), 0, "X_design shape is too large"),
    (dict(shape=(ROWS, 3), data=0), 0, "X_design has an invalid data pointer"),
    (dict(shape=(ROWS, 3), byte_offset=-1), 0, "X_design has an invalid data pointer"),
    # The address read is data + byte_offset, whichever of the two holds it.
    (dict(shape=(ROWS, 3), data=0, byte_offset="pointer"), 0, None),
    (dict(shape=(ROWS, 3), byte_offset=4), 0,
     "X_design has a data pointer not aligned to its element size"),
    (dict(shape=(ROWS, 3), data=0, byte_offset="pointer+1"), 0,
     "X_design has a data pointer not aligned to its element size"),
]


@pytest.mark.parametrize(
    "fields, skipped_rows, message", LAYOUTS,
    ids=["byte-offset", "null-strides", "size-1-dim-stride", "tensor-device", "versioned-name",
         "negative-dim", "too-large", "null-data", "offset-wraps", "address-in-offset",
         "misaligned-offset", "misaligned-address-in-offset"])
def test_tensor_fields(fields, skipped_rows, message):
    engine = NativeCudaEngine("float64", 4)
    x, y = batch(rows=ROWS + 1)
    engine.update(**update_args(x, y))  # non-zero coefficients
    memory = DeviceArray(x)
    offsets = {-1: 2**64 - memory.pointer,  # wraps the address to zero
               "pointer": memory.pointer, "pointer+1": memory.pointer + 1}
    if fields.get("byte_offset") in offsets:
        fields = dict(fields, byte_offset=offsets[fields["byte_offset"]])
    producer = Producer(memory, **fields)
    if message is None:
        predictions = engine.predict_device(producer, 3, True)
        np.testing.assert_array_equal(
            predictions, engine.predict(x[skipped_rows:skipped_rows + ROWS].copy(), 3, True))
        assert producer.claimed() and producer.deleted == 1
    else:
        with pytest.raises((TypeError, ValueError), match=f"^{message}$"):
            engine.predict_device(producer, 3, True)
        # A tensor refused before it was claimed stays its producer's.
        assert not producer.claimed() and producer.deleted == 0


def overstated(name, reach):
    """A tensor `name` whose shape claims more than its allocation holds, with
    the batch it belongs to and the bytes it claims past the allocation's end.

    "short": one row more than the memory behind it, so its last byte lies
    in no allocation. "neighbour": it starts in one of two allocations of one
    size and ends in the other's first row, so its last byte is device memory
    of the engine's device as well, but of another allocation.
    """
    columns = 3 if name == "X_design" else 1
    neighbour = None
    if reach == "short":
        x, y = batch(rows=ROWS)
        held = ROWS * columns - columns
        memory = DeviceArray(np.zeros(held))
    else:
        held = 64
        # Of a few allocations of one size, the two that lie closest (earlier tests may have left gaps).
        arrays = sorted((DeviceArray(np.zeros(held)) for _ in range(8)), key=lambda array: array.pointer)
        memory, neighbour = min(zip(arrays, arrays[1:]), key=lambda pair: pair[1].pointer - pair[0].pointer)
        del arrays
        gap = neighbour.pointer - memory.pointer
        assert gap < 2**20, "allocations of one size lie close together"
        x, y = batch(rows=gap // (8 * columns) + 1)
    rows = len(x)
    tensor = Producer(memory, shape=(rows, 3) if name == "X_design" else (rows,))
    tensor.neighbour = neighbour  # allocated as long as the tensor is
    return tensor, x, y, (rows * columns - held) * 8


def past_the_end(what, shape, overrun):
    return (f"CUDA engine call failed with status 1: {what} of shape {shape} "
            f"extends {overrun} bytes past the end of its device allocation")


@pytest.mark.parametrize("reach", ["short", "neighbour"])
@pytest.mark.parametrize("name", ["X_design", "y", "sample_weight"])
def test_shape_beyond_the_allocation_is_refused(emulator, name, reach):
    """A device input must end inside the allocation that holds its first
    byte, as the driver reports it: a raw X_design (expanded by a kernel
    reading it), y (read in place) and the weights alike. The refusal names
    the overstated shape and comes before the engine reads any of it."""
    engine = NativeCudaEngine("float64", 4)
    tensor, x, y, overrun = overstated(name, reach)
    args = update_args(DeviceArray(x), DeviceArray(y), **{name.lower(): tensor})
    launches = emulator.call_count("kernel.launch")
    with pytest.raises(RuntimeError) as raised:
        engine.update_device(**args)
    what = {"X_design": "device X", "y": "device y", "sample_weight": "device sample_weight"}[name]
    shape = f"({len(x)}, 3)" if name == "X_design" else f"({len(x)},)"
    assert str(raised.value) == past_the_end(what, shape, overrun)
    assert emulator.call_count("kernel.launch") == launches
    assert tensor.claimed() and tensor.deleted == 1
    assert engine.state()["batch_count"] == 0

    if name == "X_design":
        # The same memory for prediction, as the raw features or as the
        # expanded rows (one more column).
        for columns in (3, 4):
            matrix = Producer(tensor.memory, shape=(len(x), columns))
            with pytest.raises(RuntimeError) as raised:
                engine.predict_device(matrix, 3, True)
            assert str(raised.value) == past_the_end(
                "device prediction X", f"({len(x)}, {columns})",
                overrun + len(x) * 8 * (columns - 3))
            assert emulator.call_count("kernel.launch") == launches
            assert matrix.claimed() and matrix.deleted == 1


_capi.PyCapsule_IsValid.restype = ctypes.c_int
_capi.PyCapsule_IsValid.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
CAPSULE_DESTRUCTOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class PythonDestructorProducer(Producer):
    """Hands out capsules it does not keep, whose destructor is Python code
    that gives an unclaimed tensor back to its producer, as a producer
    written with ctypes would."""

    def __init__(self, memory, shape, **fields):
        super().__init__(memory, shape, **fields)
        self._destructor = CAPSULE_DESTRUCTOR(self._destroy)
        self.name = fields.get("name", DLTENSOR)
        self.capsule = None

    def _destroy(self, capsule):
        if _capi.PyCapsule_IsValid(capsule, self.name):
            self._delete(None)

    def __dlpack__(self, stream=None):
        return _capi.PyCapsule_New(ctypes.addressof(self._managed), self.name,
                                   ctypes.cast(self._destructor, ctypes.c_void_p))


@pytest.mark.parametrize(
    "fields, error, message",
    [
        (dict(device=(2, 1)), ValueError, "X_design DLPack tensor is on the wrong CUDA device"),
        (dict(shape=(ROWS, 3), strides=(1, ROWS)), ValueError,
         "X_design must be C-contiguous for native CUDA"),
        (dict(name=DLTENSOR_VERSIONED), TypeError,
         "X_design returned an invalid or already-consumed DLPack capsule"),
    ],
    ids=["wrong-device", "strides", "capsule-name"])
def test_refused_capsule_with_a_python_destructor(fields, error, message):
    """The refusal stays the exception raised, and the capsule's destructor,
    run with it saved aside, hands the tensor back to the producer."""
    engine = NativeCudaEngine("float64", 4)
    x, _ = batch(rows=ROWS)
    fields = dict(dict(shape=(ROWS, 3)), **fields)
    producer = PythonDestructorProducer(DeviceArray(x), **fields)
    with pytest.raises(error) as raised:
        engine.predict_device(producer, 3, True)
    assert type(raised.value) is error and str(raised.value) == message
    assert producer.deleted == 1
    # A good tensor from the same kind of producer is consumed and released once.
    good = PythonDestructorProducer(DeviceArray(x), shape=(ROWS, 3))
    engine.predict_device(good, 3, True)
    assert good.deleted == 1
