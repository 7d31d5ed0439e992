"""Bytes moved and floating-point work of one renewable Huber update, and what
they predict on a GPU of known bandwidth and arithmetic throughput.

The count follows the stages of one update on the device:

- ingestion: the host design (p - 1 raw feature columns) and targets cross
  PCIe into a staging buffer and the intercept column is appended on the
  device; a DLPack batch is expanded straight from the caller's memory and its
  targets are read in place;
- one evaluation round (width 1) at the previous estimate;
- per Newton iteration: residual/score/curvature kernel (O(n)), gradient gemv
  X'psi (O(np)), historical term J(beta - beta_hat) (O(p^2)), weighted design
  (O(np)), weighted Gram matrix X' diag(w kappa) X (O(np^2); SYRKX computes
  one triangle when p >= 128 in double or p >= 192 in float), Hessian
  assembly (O(p^2)) and the Cholesky solve (p^3/3 + 2p^2);
- per line-search round of width w: candidate terms (one J product per
  candidate, O(p^2) each) and the fused residual/loss kernel, which reads the
  design once per round and forms w residual vectors (2np flops each);
- the final information at the accepted estimate: curvature, weighted design
  and one more Gram matrix (O(np^2)).

For the proximal L1 path an iteration has no Gram matrix and no solve: a
score kernel, the gradient gemv and the J product; its rounds are wider (2,
then 4 candidates) and there are usually more of them.

Bytes are the minimum device-memory traffic (each operand read once per
kernel, results written once); flops count multiply and add separately.
`python benchmarks/cost_model.py` prints the table quoted in the README.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass

ELEMENT_BYTES = {"float32": 4, "float64": 8}


@dataclass(frozen=True)
class Gpu:
    name: str
    bandwidth: float  # device memory, bytes/s
    fp64: float  # flop/s available to the FP64 Gram (tensor-core DGEMM where it exists)
    fp32: float  # flop/s of plain FP32
    tf32: float  # flop/s with TF32 tensor cores (fast math)
    pcie: float  # sustained host-to-device bytes/s from pageable memory
    sync_latency: float = 15e-6  # one stream synchronisation round trip, s
    launch_latency: float = 4e-6  # one kernel or library launch, s


GPUS = {
    "A100": Gpu("A100 (SXM, 40 GB)", 1.555e12, 19.5e12, 19.5e12, 156e12, 20e9),
    "RTX4090": Gpu("RTX 4090", 1.008e12, 1.29e12, 82.6e12, 82.6e12, 20e9),
}


# FP32 lanes per multiprocessor by compute capability (major, minor); FP64
# comes from the driver's FP32:FP64 ratio.
_FP32_LANES = {(7, 5): 64, (8, 0): 64}
# Architectures whose tensor cores run DGEMM at twice the FP64 rate and TF32
# at eight times the FP32 rate (data-centre parts).
_TENSOR_FP64 = {(8, 0), (9, 0), (10, 0)}


def gpu_from_properties(properties: dict, pcie: float = 20e9) -> Gpu | None:
    """A Gpu from the properties the CUDA driver reports
    (`velomar.backends.device_properties`): memory bandwidth from the memory
    clock and bus width, FP32 from multiprocessors, lanes and clock, FP64 from
    the driver's FP32:FP64 ratio. PCIe is not a device property; `pcie` is
    assumed. None when the driver left out a figure (newer drivers may not
    report clocks)."""
    keys = ("clock_rate_khz", "multiprocessors", "memory_clock_rate_khz", "memory_bus_width_bits",
            "compute_capability_major", "compute_capability_minor", "single_to_double_performance_ratio")
    if not properties or any(properties.get(key) is None for key in keys):
        return None
    capability = (properties["compute_capability_major"], properties["compute_capability_minor"])
    bandwidth = 2.0 * properties["memory_clock_rate_khz"] * 1e3 * properties["memory_bus_width_bits"] / 8.0
    fp32 = properties["multiprocessors"] * _FP32_LANES.get(capability, 128) * 2.0 * properties["clock_rate_khz"] * 1e3
    fp64 = fp32 / properties["single_to_double_performance_ratio"]
    tensor = capability in _TENSOR_FP64
    return Gpu(properties.get("name", "this GPU"), bandwidth, fp64 * (2.0 if tensor else 1.0), fp32,
               fp32 * (8.0 if tensor else 1.0), pcie)


@dataclass
class UpdateCost:
    device_bytes: float
    pcie_bytes: float
    flops: float
    gram_flops: float
    launches: float  # kernel, library and copy launches
    syncs: float  # host waits for the stream


def gram_uses_syrkx(n: int, p: int, dtype: str) -> bool:
    return n >= p and p >= (192 if dtype == "float32" else 128)


def update_cost(n: int, p: int, dtype: str = "float64", *, iterations: float = 2, rounds: float | None = None,
                candidates: float | None = None, penalty: str = "none", transport: str = "host") -> UpdateCost:
    """Cost of one update of n rows and p parameters (intercept included, raw
    design of p - 1 columns).

    `iterations`, `rounds` and `candidates` may be means over many updates.
    `rounds` and `candidates` count the line-search rounds after the
    evaluation round and the candidates they held; by default one round of
    width 1 per Newton iteration (full steps, the usual case once a stream is
    under way) and two rounds of widths 2 and 4 per proximal iteration.
    """
    s = ELEMENT_BYTES[dtype]
    I = float(iterations)
    if rounds is None:
        rounds = I if penalty == "none" else 2 * I
    if candidates is None:
        candidates = rounds if penalty == "none" else 3 * rounds
    R, C = float(rounds), float(candidates)
    f = p - 1  # raw feature columns

    # Ingestion.
    if transport == "host":
        pcie = s * (n * f + n)
        dev = s * (n * f + n)  # the copies land in device memory
        dev += s * (n * f + n * p)  # append intercept: read staging, write design
    else:
        pcie = 0.0
        dev = s * (n * f + n * p)
    launches = 3
    flops = 0.0

    # Line-search rounds: evaluation round (width 1) plus R rounds holding C candidates.
    all_rounds, all_candidates = R + 1, C + 1
    dev += s * (all_rounds * (n * p + n) + all_candidates * (n + p * p + 2 * p))
    flops += all_candidates * (2.0 * n * p + 8.0 * n + 2.0 * p * p + 8.0 * p)
    launches += 4 * all_rounds  # parameter copy, two kernels, result copy
    syncs = all_rounds

    syrkx = gram_uses_syrkx(n, p, dtype)
    gram_one = (1.0 * n * p * p + p * p) if syrkx else 2.0 * n * p * p
    gram = 0.0
    if penalty == "none":
        per_iter_bytes = s * (4 * n + (n * p + n) + (p * p + 3 * p) + (2 * n * p + n) + (2 * n * p + p * p)
                              + 4 * p * p + 4 * p * p)
        per_iter_flops = 10.0 * n + 2.0 * n * p + 2.0 * p * p + 1.0 * n * p + 2.0 * p * p + p ** 3 / 3.0 + 2.0 * p * p
        gram += I * gram_one
        launches += I * 11
    else:
        per_iter_bytes = s * (2 * n + (n * p + n) + (p * p + 3 * p) + 2 * p)
        per_iter_flops = 6.0 * n + 2.0 * n * p + 2.0 * p * p + 4.0 * p
        launches += I * 5
    dev += I * per_iter_bytes
    flops += I * per_iter_flops

    # Final information at the accepted estimate.
    dev += s * (4 * n + (2 * n * p + n) + (2 * n * p + p * p) + 3 * p * p + p + p * p)
    flops += 10.0 * n + 1.0 * n * p + p * p
    gram += gram_one
    launches += 6
    syncs += 1
    flops += gram
    return UpdateCost(dev, pcie, flops, gram, launches, syncs)


def predict_seconds(cost: UpdateCost, gpu: Gpu, dtype: str, *, fast_math: bool = False,
                    graphs: bool = False) -> dict:
    """Lower-bound time of one update: memory traffic or arithmetic, whichever
    is slower, plus the PCIe copy and the launch/synchronisation latency."""
    if dtype == "float64":
        rate = gpu.fp64
    else:
        rate = gpu.tf32 if fast_math else gpu.fp32
    memory = cost.device_bytes / gpu.bandwidth
    compute = cost.gram_flops / rate + (cost.flops - cost.gram_flops) / (gpu.fp64 if dtype == "float64" else gpu.fp32)
    launches = cost.launches
    if graphs:  # a replayed round is one graph launch instead of four operations
        launches -= 3 * max(cost.syncs - 2, 0)
    latency = cost.syncs * gpu.sync_latency + launches * gpu.launch_latency
    pcie = cost.pcie_bytes / gpu.pcie
    total = max(memory, compute) + pcie + latency
    return {"memory": memory, "compute": compute, "pcie": pcie, "latency": latency, "total": total}


def _table(iterations: int) -> str:
    from benchlib import markdown_table

    rows = []
    for n in (1_000, 10_000, 100_000):
        for p in (8, 64, 256):
            for dtype in ("float64", "float32"):
                host = update_cost(n, p, dtype, iterations=iterations, transport="host")
                device = update_cost(n, p, dtype, iterations=iterations, transport="dlpack")
                a100_h = predict_seconds(host, GPUS["A100"], dtype)["total"]
                a100_d = predict_seconds(device, GPUS["A100"], dtype)["total"]
                r4090_d = predict_seconds(device, GPUS["RTX4090"], dtype)["total"]
                rows.append([n, p, dtype, device.device_bytes / 1e6, host.pcie_bytes / 1e6, device.flops / 1e9,
                             device.flops / device.device_bytes, a100_h * 1e3, a100_d * 1e3, r4090_d * 1e3,
                             n / a100_d])
    columns = ["n", "p", "dtype", "device MB", "PCIe MB (host input)", "GFLOP", "flop/byte",
               "A100 ms (host)", "A100 ms (DLPack)", "RTX 4090 ms (DLPack)", "A100 rows/s (DLPack)"]
    return markdown_table(columns, rows)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=2, help="Newton iterations per update (default 2)")
    args = parser.parse_args(argv)
    print(f"Penalty none, {args.iterations} Newton iterations with one full-step round each, "
          "plus the evaluation round; raw design of p - 1 columns.\n")
    print(_table(args.iterations))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
