"""Shared fixtures: every test starts and ends on a default emulated machine.

Run against the build tree (``PYTHONPATH=<build>/python pytest tests``) or an
installed package built with the emulated backend. Against a build for real
GPUs (tools/gpu-check) the tests that need the emulator's controls (fault
injection, gates, call counters, device count, memory kinds) skip and say
so; all others run on the GPU.
"""

import gc
import os
import pathlib
import subprocess
import sys
import types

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


# -- tests that never call into the native modules ----------------------------
#
# tools/test-all runs the suite twice: once plain, once more on a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, where only the tests that
# run the native modules' code gain anything. The plain run, given
# --record-host-only DIR, watches every call made from Python code (in any
# thread) and writes to DIR the tests that passed without calling a function,
# method or type of the native modules, passing one of their objects as the
# first argument, or starting a child process (which may load them); the
# sanitizer run, given --skip-host-only DIR, leaves those out. A test the
# record does not list (new, skipped, failed, or a run that wrote no record)
# runs under the sanitizers. The autouse fixture's reset of the emulator does
# not count.

# The modules' last name components ("velomar._native_cuda" is the name the
# native module's types carry).
_NATIVE_MODULES = ("_native_cuda", "_velomar_native_cuda", "_velomar_cuda_emulator")
_CHILD_STARTS = (subprocess.Popen, os.fork, os.posix_spawn, os.posix_spawnp)
_MONITOR = 4  # a sys.monitoring tool id that debuggers, coverage and profilers leave free


def pytest_addoption(parser):
    group = parser.getgroup("velomar")
    group.addoption("--record-host-only", metavar="DIR",
                    help="write to DIR the tests that passed without calling into the native modules")
    group.addoption("--skip-host-only", metavar="DIR",
                    help="deselect the tests that --record-host-only wrote to DIR")


def _native_type(kind):
    return isinstance(kind, type) and str(kind.__module__).rpartition(".")[2] in _NATIVE_MODULES


def _calls_native(target, arg0):
    """True when a call of `target` (first argument `arg0`) runs native module code or starts a process."""
    if any(target is start for start in _CHILD_STARTS):
        return True
    owner = target
    if isinstance(target, (types.BuiltinFunctionType, types.MethodWrapperType)):
        owner = target.__self__
        if isinstance(owner, types.ModuleType):
            return owner.__name__.rpartition(".")[2] in _NATIVE_MODULES or _native_type(type(arg0))
    elif isinstance(target, (types.MethodDescriptorType, types.WrapperDescriptorType,
                             types.ClassMethodDescriptorType)):
        owner = target.__objclass__
    if not isinstance(owner, type):
        owner = type(owner)
    return _native_type(owner) or _native_type(type(arg0))


class _NativeUse:
    def __init__(self):
        self.native = False
        self.host_only = []

    def on_call(self, code, offset, target, arg0):
        try:
            if code.co_name == "_default_machine" and code.co_filename == __file__:
                return sys.monitoring.DISABLE
            if _calls_native(target, arg0):
                self.native = True
                sys.monitoring.set_events(_MONITOR, 0)  # nothing more to learn in this test
                return None
        except Exception:  # an odd callable: count it as native
            self.native = True
            return None
        # This call site is watched again from the next test on.
        return sys.monitoring.DISABLE


_native_use_key = pytest.StashKey[_NativeUse]()
_passed_key = pytest.StashKey[bool]()


def pytest_configure(config):
    if config.getoption("record_host_only") is None:
        return
    try:
        sys.monitoring.use_tool_id(_MONITOR, "velomar native use")
    except ValueError:
        return  # the id is taken: no record, so the sanitizer run keeps every test
    use = config.stash[_native_use_key] = _NativeUse()
    sys.monitoring.register_callback(_MONITOR, sys.monitoring.events.CALL, use.on_call)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    use = item.config.stash.get(_native_use_key, None)
    if use is None:
        return (yield)
    use.native = False
    sys.monitoring.restart_events()
    sys.monitoring.set_events(_MONITOR, sys.monitoring.events.CALL)
    try:
        return (yield)
    finally:
        sys.monitoring.set_events(_MONITOR, 0)
        if not use.native and item.stash.get(_passed_key, False):
            use.host_only.append(item.nodeid)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if report.when == "call":
        item.stash[_passed_key] = report.passed
    elif report.failed:
        item.stash[_passed_key] = False
    return report


def pytest_sessionfinish(session):
    use = session.config.stash.get(_native_use_key, None)
    if use is None:
        return
    sys.monitoring.register_callback(_MONITOR, sys.monitoring.events.CALL, None)
    sys.monitoring.free_tool_id(_MONITOR)
    directory = pathlib.Path(session.config.getoption("record_host_only"))
    directory.mkdir(parents=True, exist_ok=True)
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    if use.host_only:
        (directory / f"host-only-{worker}.txt").write_text("".join(f"{nodeid}\n" for nodeid in use.host_only))


def pytest_collection_modifyitems(config, items):
    directory = config.getoption("skip_host_only")
    if directory is None:
        return
    host_only = set()
    for record in pathlib.Path(directory).glob("host-only-*.txt"):
        host_only.update(record.read_text().splitlines())
    keep = [item for item in items if item.nodeid not in host_only]
    if len(keep) < len(items):
        config.hook.pytest_deselected(items=[item for item in items if item.nodeid in host_only])
        items[:] = keep
