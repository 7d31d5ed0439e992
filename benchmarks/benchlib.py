"""Shared pieces of the benchmark scripts: the machine and device they ran on,
data streams, the full-data Huber reference fit, engine factories, DLPack
producers and Markdown output.

The scripts import this module from their own directory, so they run against
whatever `velomar` the interpreter imports (normally the installed package in
.venv, see benchmarks/README.md).
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import os
import platform
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np

RESULTS_DIR = Path(__file__).resolve().parent / "results"

EMULATED_LABEL = "emulated CUDA device (CPU)"  # velomar.backends.device_description("cuda") there


# ---------------------------------------------------------------------------
# Machine and device


def cpu_model() -> str:
    """The CPU model as /proc/cpuinfo names it (or what platform knows)."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as handle:
            for line in handle:
                if line.lower().startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown CPU"


def _gpu_name_from_smi(device_id: int) -> str | None:
    if shutil.which("nvidia-smi") is None:
        return None
    try:
        output = subprocess.run(
            ["nvidia-smi", "--query-gpu=name", "--format=csv,noheader", "-i", str(device_id)],
            capture_output=True, text=True, timeout=20, check=True,
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return None
    return output.splitlines()[0].strip() if output else None


def native_module():
    """`velomar._native_cuda`, or None when the package has no native module."""
    try:
        import velomar  # noqa: F401  (registers velomar._native_cuda)
        from velomar import _native_cuda
    except ImportError:
        return None
    return _native_cuda


def emulator_module():
    """The emulated device's helper module; it exists only in emulated builds."""
    try:
        from velomar import _velomar_cuda_emulator
    except ImportError:
        return None
    return _velomar_cuda_emulator


def device_info(device_id: int = 0) -> dict:
    """What the native engine runs on: kind "emulated", "gpu" or "none", a
    label, and for a GPU its properties as the CUDA driver reports them."""
    native = native_module()
    if native is None:
        return {"kind": "none", "label": "no native module (NumPy backend only)", "runtime_version": None}
    from velomar import backends

    try:
        available = bool(native.is_available())
        version = native.version()
    except RuntimeError as error:
        return {"kind": "none", "label": f"native module without a usable device ({error})",
                "runtime_version": None}
    runtime = version.get("runtime_version")
    if not available:
        return {"kind": "none", "label": "native module without a usable CUDA device", "runtime_version": runtime}
    if backends.is_emulated():
        return {"kind": "emulated", "label": backends.device_description("cuda"), "runtime_version": runtime}
    properties = backends.device_properties(device_id)
    name = properties["name"] if properties else (_gpu_name_from_smi(device_id) or "model unknown")
    return {"kind": "gpu", "label": f"GPU {device_id}: {name}", "runtime_version": runtime,
            "properties": properties}


def require_velomar():
    """The installed velomar package, or exit with what to do."""
    try:
        import velomar
    except ImportError as error:
        raise SystemExit(
            f"velomar is not importable ({error}). Install it into the environment first "
            "(from the repository root: .venv/bin/pip install --no-build-isolation .) and run the "
            "benchmark scripts by path, not from inside the source tree's python path."
        ) from None
    return velomar


def require_sklearn():
    try:
        import sklearn  # noqa: F401
    except ImportError:
        raise SystemExit("this benchmark needs scikit-learn and matplotlib: "
                         "pip install -r benchmarks/requirements.txt") from None


def machine_info(device_id: int = 0) -> dict:
    velomar = require_velomar()

    info = {
        "date": _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "load_average": os.getloadavg() if hasattr(os, "getloadavg") else None,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "velomar": getattr(velomar, "__version__", "?"),
        "velomar_path": str(Path(velomar.__file__).resolve().parent),
        "device": device_info(device_id),
    }
    try:
        import sklearn

        info["sklearn"] = sklearn.__version__
    except ImportError:
        info["sklearn"] = None
    return info


def describe_machine(info: dict) -> list[str]:
    """Markdown lines naming the machine and the device, for every result file."""
    device = info["device"]
    load = info["load_average"]
    lines = [
        f"- Run: {info['date']}",
        f"- CPU: {info['cpu']}, {info['logical_cpus']} logical CPUs"
        + (f", load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} (1/5/15 min) at start" if load else ""),
        f"- Device of the native engine: **{device['label']}**"
        + (f", CUDA runtime {device['runtime_version']}" if device.get("runtime_version") else ""),
        f"- Software: Python {info['python']}, NumPy {info['numpy']}, scikit-learn {info['sklearn']}, "
        f"velomar {info['velomar']} from {info['velomar_path']}",
    ]
    if device["kind"] == "emulated":
        lines.append(
            "- **Every native-engine figure here was measured on the emulated CUDA device, which runs the "
            "device code on the CPU. These are CPU figures, not GPU figures.**"
        )
    return lines


def device_tag(info: dict) -> str:
    """A short tag for plot titles."""
    device = info["device"]
    if device["kind"] == "emulated":
        return f"{EMULATED_LABEL}, {info['cpu']}"
    return f"{device['label']}; host CPU {info['cpu']}"


# ---------------------------------------------------------------------------
# Data


def correlated_design(rng: np.random.Generator, rows: int, features: int, rho: float = 0.5) -> np.ndarray:
    """Rows of N(0, S) features with S[j, k] = rho ** |j - k| (float64, C order)."""
    Z = rng.standard_normal((rows, features))
    if features == 1 or rho == 0.0:
        return Z
    # AR(1) columns: x_j = rho x_{j-1} + sqrt(1 - rho^2) z_j has that covariance.
    X = np.empty_like(Z)
    X[:, 0] = Z[:, 0]
    scale = np.sqrt(1.0 - rho * rho)
    for j in range(1, features):
        X[:, j] = rho * X[:, j - 1] + scale * Z[:, j]
    return X


def noise(rng: np.random.Generator, rows: int, kind: str, outlier_fraction: float = 0.05,
          outlier_scale: float = 20.0) -> np.ndarray:
    """Errors of kind "gaussian" (N(0, 1)) or "heavy" (Student t, 2 d.o.f., with
    a fraction of the rows replaced by gross outliers from N(0, outlier_scale^2))."""
    if kind == "gaussian":
        return rng.standard_normal(rows)
    if kind == "heavy":
        errors = rng.standard_t(2.0, rows)
        outliers = rng.random(rows) < outlier_fraction
        errors[outliers] = outlier_scale * rng.standard_normal(int(outliers.sum()))
        return errors
    raise ValueError(f"unknown noise kind {kind!r}")


def with_intercept(X: np.ndarray) -> np.ndarray:
    """X with a last column of ones (the engines' parameter order)."""
    return np.hstack([X, np.ones((X.shape[0], 1), dtype=X.dtype)])


# ---------------------------------------------------------------------------
# Reference estimates


def huber_full_fit(X1: np.ndarray, y: np.ndarray, tau: float, *, tol: float = 1e-10,
                   max_iter: int = 200) -> np.ndarray:
    """Full-data Huber M-estimate with the fixed threshold tau (no penalty).

    Minimises sum_i l_tau(y_i - x_i'beta) over beta by Newton steps with the
    exact (piecewise constant) Huber curvature, a tiny floor on the weights so
    the system stays definite, and halving line search; float64 throughout.
    X1 holds every parameter's column (intercept included).
    """
    X1 = np.asarray(X1, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)

    def loss(r):
        a = np.abs(r)
        return float(np.sum(np.where(a <= tau, 0.5 * r * r, tau * a - 0.5 * tau * tau)))

    # Start from least squares (normal equations; the designs here are well conditioned).
    beta = np.linalg.solve(X1.T @ X1, X1.T @ y)
    r = y - X1 @ beta
    current = loss(r)
    scaled = np.empty_like(X1)  # rows of X1 times their curvature, reused
    for _ in range(max_iter):
        psi = np.clip(r, -tau, tau)
        grad = -(X1.T @ psi)
        weights = (np.abs(r) <= tau).astype(np.float64) + 1e-6
        np.multiply(X1, weights[:, None], out=scaled)
        H = scaled.T @ X1
        step = np.linalg.solve(H, -grad)
        t = 1.0
        while True:
            candidate = beta + t * step
            r_candidate = y - X1 @ candidate
            value = loss(r_candidate)
            if value <= current or t < 1e-12:
                break
            t *= 0.5
        moved = np.linalg.norm(candidate - beta)
        beta, r, current = candidate, r_candidate, value
        if moved <= tol * (1.0 + np.linalg.norm(beta)):
            break
    return beta


# ---------------------------------------------------------------------------
# Engines


ENGINE_DEFAULTS = {"bandwidth_scale": 1.0, "max_iter": 100, "tol": 1e-6, "ridge": 1e-8, "lambda_scale": 1.0}


def update_args(X, y, n_features, tau, penalty):
    """Positional arguments of `update`/`update_device` for an unweighted batch
    of raw features (the engine appends the intercept column)."""
    d = ENGINE_DEFAULTS
    return (X, y, None, float(X.shape[0]), int(n_features), True, float(tau), d["bandwidth_scale"],
            d["max_iter"], d["tol"], d["ridge"], penalty, d["lambda_scale"])


def create_engine(backend: str, dtype: str, n_parameters: int, *, device_id: int = 0,
                  cuda_graphs: bool = False, fast_math: bool = False):
    """An engine of the "native" or "numpy" backend, made by the package's own factory."""
    from velomar.backends import create_engine as package_create_engine

    if backend not in ("native", "numpy"):
        raise ValueError(f"unknown backend {backend!r}")
    return package_create_engine("cuda" if backend == "native" else "numpy", dtype, n_parameters,
                                 device_id=device_id, cuda_graphs=cuda_graphs, fast_math=fast_math)


class DLPackProducer:
    """Puts a host array into CUDA device memory and hands out a DLPack tensor.

    On the emulated device this is the emulator's `DeviceArray`; on a GPU,
    CuPy or PyTorch when one of them is installed.
    """

    def __init__(self, device_id: int = 0):
        self.device_id = device_id
        self.name = None
        self._to_device = None
        emulator = emulator_module()
        if emulator is not None:
            self.name = "emulator DeviceArray"
            self._to_device = lambda a: emulator.DeviceArray(a, device=device_id, kind="device")
            return
        try:
            import cupy

            def to_cupy(a):
                with cupy.cuda.Device(device_id):
                    return cupy.asarray(a)

            self.name, self._to_device = "CuPy", to_cupy
            return
        except ImportError:
            pass
        try:
            import torch

            if torch.cuda.is_available():
                self.name = "PyTorch"
                self._to_device = lambda a: torch.as_tensor(a, device=f"cuda:{device_id}")
        except ImportError:
            pass

    @property
    def available(self) -> bool:
        return self._to_device is not None

    def __call__(self, array: np.ndarray):
        return self._to_device(np.ascontiguousarray(array))

    def synchronize(self):
        """Wait for the producer's uploads (a no-op for the emulator's synchronous copies)."""
        if self.name == "CuPy":
            import cupy

            cupy.cuda.Device(self.device_id).synchronize()
        elif self.name == "PyTorch":
            import torch

            torch.cuda.synchronize(self.device_id)


# ---------------------------------------------------------------------------
# Output


def fmt(value, digits: int = 3) -> str:
    """A compact number for tables ("—" for missing values)."""
    if value is None:
        return "—"
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return "yes" if value else "no"
    if isinstance(value, (int, np.integer)):
        return f"{int(value):,}"
    value = float(value)
    if not np.isfinite(value):
        return str(value)
    if value == 0.0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1e5 or magnitude < 1e-3:
        return f"{value:.{digits - 1}e}"
    return f"{value:.{digits}g}" if magnitude < 1000 else f"{value:,.0f}"


def markdown_table(columns: list[str], rows: list[list]) -> str:
    def cell(text):
        return str(text).replace("|", "\\|")

    lines = ["| " + " | ".join(cell(c) for c in columns) + " |", "|" + "|".join("---" for _ in columns) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(cell(fmt(v)) for v in row) + " |")
    return "\n".join(lines)


def write_text(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def plt_module():
    """matplotlib.pyplot on the file-only Agg backend."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def quiet_sklearn_warnings():
    """scikit-learn's convergence warnings are reported as table entries instead."""
    try:
        from sklearn.exceptions import ConvergenceWarning
    except ImportError:
        return
    warnings.simplefilter("ignore", ConvergenceWarning)


def progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)
