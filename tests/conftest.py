"""Shared fixtures: every test starts and ends on a default emulated machine.

Run against the build tree (``PYTHONPATH=<build>/python pytest tests``) or an
installed package built with the emulated backend. Against a build for real
GPUs (tools/gpu-check) the tests that need the emulator's controls (fault
injection, gates, call counters, device count, memory kinds) skip and say
so; all others run on the GPU.
"""

import gc
import pathlib
import sys

import numpy as np
import pytest

# `python -m pytest` puts the working directory first on sys.path; run from the
# repository root, the package sources (without the built extensions) would
# shadow the built or installed package.
_ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:] = [entry for entry in sys.path if pathlib.Path(entry or ".").resolve() != _ROOT]

import velomar  # noqa: E402

# The helper module exists only in builds of the emulated backend, which is
# what every test here runs on; a build for real GPUs has none, and the tests
# that need it skip there.
try:
    from velomar import _velomar_cuda_emulator as emu  # noqa: E402
except ImportError:
    emu = None

NEEDS_EMULATOR = "needs the emulated device's test controls"

# Marks a test or module that needs the emulator; it skips on a build for real GPUs.
needs_emulator = pytest.mark.skipif(emu is None, reason=NEEDS_EMULATOR)


class CupyDeviceArray:
    """Device memory filled from a host array, on a real GPU: the part of the
    emulator's DeviceArray that tests of any device use (a DLPack producer
    that remembers the stream it was asked for, its address, and the copy
    back). Other memory kinds and layouts need the emulator."""

    def __init__(self, array, **options):
        if options:
            pytest.skip(f"{NEEDS_EMULATOR} (DeviceArray options {sorted(options)})")
        cupy = pytest.importorskip("cupy", reason="DLPack tests on a GPU need CuPy")
        self._array = cupy.asarray(np.ascontiguousarray(array))
        # The engine's stream does not wait for CuPy's: the upload must be done.
        cupy.cuda.get_current_stream().synchronize()
        self.pointer = self._array.data.ptr
        self.last_stream = None
        self.dlpack_calls = 0

    def __dlpack_device__(self):
        return self._array.__dlpack_device__()

    def __dlpack__(self, stream=None, **kwargs):
        self.last_stream = stream
        self.dlpack_calls += 1
        return self._array.__dlpack__(stream=stream, **kwargs)

    def to_numpy(self):
        return self._array.get()


# The DLPack producer over device memory that the tests use.
DeviceArray = emu.DeviceArray if emu is not None else CupyDeviceArray


@pytest.fixture(autouse=True)
def _default_machine():
    """Every test starts and ends on a default emulated machine."""
    if emu is not None:
        # Tensors an earlier test left in reference cycles (a refused call's traceback holds its
        # arguments) are released now, not inside this test's count of deleter calls.
        gc.collect()
        emu.reset()
        emu.reset_deleter_calls()
    yield
    if emu is not None:
        emu.reset()


@pytest.fixture
def emulator():
    """The emulator control module."""
    if emu is None:
        pytest.skip(NEEDS_EMULATOR)
    return emu


def _live_objects(emulator):
    counters = emulator.counters()
    # Each device's memory pool belongs to a process-wide registry that lives
    # until exit, whoever created it first.
    del counters["memory_pools"]
    return counters


@pytest.fixture
def no_leaks():
    """Checks that the test leaves no emulated object alive that it made.

    Only the emulator counts its objects; on a GPU the test runs without
    this check."""
    if emu is None:
        yield
        return
    gc.collect()
    before = _live_objects(emu)
    yield
    gc.collect()
    assert _live_objects(emu) == before


@pytest.fixture
def probe_dir():
    """Directory of the test-only probe build of the extension (build tree only)."""
    path = pathlib.Path(velomar.__file__).resolve().parent.parent / "probe"
    if not any(path.glob("_velomar_native_cuda*.so")):
        pytest.skip("the probe module is built only in a build tree with tests enabled")
    return path
