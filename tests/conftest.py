"""Shared fixtures: every test starts and ends on a default emulated machine.

Run against the build tree (``PYTHONPATH=<build>/python pytest tests``) or an
installed package built with the emulated backend.
"""

import gc
import pathlib
import sys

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


@pytest.fixture(autouse=True)
def _default_machine():
    """Every test starts and ends on a default emulated machine."""
    if emu is not None:
        emu.reset()
        emu.reset_deleter_calls()
    yield
    if emu is not None:
        emu.reset()


@pytest.fixture
def emulator():
    """The emulator control module."""
    if emu is None:
        pytest.skip("needs the emulated device")
    return emu


def _live_objects(emulator):
    counters = emulator.counters()
    # Each device's memory pool belongs to a process-wide registry that lives
    # until exit, whoever created it first.
    del counters["memory_pools"]
    return counters


@pytest.fixture
def no_leaks(emulator):
    """Checks that the test leaves no emulated object alive that it made."""
    gc.collect()
    before = _live_objects(emulator)
    yield
    gc.collect()
    assert _live_objects(emulator) == before


@pytest.fixture
def probe_dir():
    """Directory of the test-only probe build of the extension (build tree only)."""
    path = pathlib.Path(velomar.__file__).resolve().parent.parent / "probe"
    if not any(path.glob("_velomar_native_cuda*.so")):
        pytest.skip("the probe module is built only in a build tree with tests enabled")
    return path
