"""Calibration and power of the per-batch drift test, and forgetting: coverage, tracking and cost.

Tables (velomar.drift, `forgetting`):

1. Calibration: one homogeneous stream per setting (rows x 5 features and
   an intercept, batches of --rows rows, --batches batches after the first):
   Gaussian and Student t(3) errors with the model-based covariance,
   heteroscedastic errors (spread exp(0.6 x0)) with the sandwich and, to
   show why it is needed, with the model-based type.  The share of batch
   p-values below 0.05 and 0.01 with its Monte-Carlo standard error, the
   count below the default drift_alpha (5e-5), and a Kolmogorov-Smirnov test
   of uniformity.
2. Power: a stream of 20 homogeneous batches, then one batch whose first
   coefficient is shifted by delta standard errors of the batch's own
   estimate (that of a fit of the batch alone); --trials such batches per
   delta, each tested against the same stream.  Detection rates at 0.05,
   0.01 and 5e-5, next to two references: the noncentral chi-square power
   of the p-degree test with noncentrality delta^2, and the two-sided
   z-test of that one coefficient at the batch's own standard error (the
   most any test of a single known coefficient can do).
3. Forgetting, coverage: replicated stationary streams (--replicates of
   --coverage-batches batches of 200 rows); coverage of the true
   coefficients by the final 95 % intervals and the ratio of the mean
   standard error to the empirical spread of the estimates.
4. Forgetting, tracking: a stream whose first coefficient follows
   1 + sin (one and a half periods over 120 batches of 500 rows): root mean
   square error of the path after the first 10 batches and the share of
   batches whose 95 % interval covers the current truth.
5. Cost per batch beside one engine update, on the NumPy engine and the
   CUDA engine (emulated on a machine without a GPU): the drift pieces
   (what the engine's residual summary and score sums add to the update:
   residuals and score at the estimate before, median absolute residual at
   the new one; then the p x p algebra of the test) and the forgetting
   discount (state export, scaling, restore).  Best of --repeats.

BLAS runs on one thread unless OPENBLAS_NUM_THREADS (etc.) say otherwise.
Measures and prints; asserts nothing.  Writes results/drift_study.md.
"""

from __future__ import annotations

import argparse
import copy
import os
import sys
import time
import warnings
from pathlib import Path

# One BLAS thread: on a shared machine, threaded p x p algebra costs more than it saves.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
from scipy import stats

import benchlib as bl  # noqa: E402

FEATURES = 5
BETA = np.array([1.0, -0.5, 0.25, 2.0, -1.0])


def batch(rng, rows, noise, beta=BETA):
    X = rng.normal(size=(rows, beta.size))
    if noise == "gauss":
        e = rng.normal(size=rows)
    elif noise == "t3":
        e = rng.standard_t(3, size=rows)
    else:
        e = rng.normal(size=rows) * np.exp(0.6 * X[:, 0])
    return X, 1.0 + X @ beta + e


def quiet():
    import velomar

    warnings.simplefilter("ignore", velomar.DriftWarning)
    warnings.simplefilter("ignore", velomar.ExactFitWarning)


def calibration(args, R):
    rows = []
    for noise, covariance in (("gauss", "model"), ("t3", "model"), ("hetero", "sandwich"), ("hetero", "model")):
        rng = np.random.default_rng(2024)
        model = R(backend="numpy", covariance=covariance)
        for _ in range(args.batches + 1):
            model.partial_fit(*batch(rng, args.rows, noise))
        p = np.array([r["drift_pvalue"] for r in model.diagnostics_[1:]])
        n = p.size
        cells = [noise, covariance, n]
        for level in (0.05, 0.01):
            share = np.mean(p < level)
            cells.append(f"{share:.4f} ± {np.sqrt(level * (1 - level) / n):.4f}")
        cells += [int(np.sum(p < 5e-5)), f"{stats.kstest(p, 'uniform').pvalue:.3f}"]
        rows.append(cells)
        bl.progress(f"calibration {noise}/{covariance} done")
    return bl.markdown_table(["errors", "covariance", "batches", "share p < 0.05 (± MC s.e.)",
                              "share p < 0.01 (± MC s.e.)", "p < 5e-5", "KS p-value"], rows)


def power(args, R):
    rows = []
    for noise, covariance in (("gauss", "model"), ("hetero", "sandwich")):
        rng = np.random.default_rng(7)
        base = R(backend="numpy", covariance=covariance)
        for _ in range(20):
            base.partial_fit(*batch(rng, args.rows, noise))
        own = np.mean([R(backend="numpy", covariance=covariance).fit(*batch(rng, args.rows, noise)).bse_[0]
                       for _ in range(50)])
        p = FEATURES + 1
        for delta in (2, 3, 4, 5, 6):
            shifted = BETA + np.eye(FEATURES)[0] * delta * own
            pv = []
            for _ in range(args.trials):
                model = copy.deepcopy(base)
                model.partial_fit(*batch(rng, args.rows, noise, shifted))
                pv.append(model.diagnostics_[-1]["drift_pvalue"])
            pv = np.array(pv)
            chi = [stats.ncx2.sf(stats.chi2.isf(a, p), p, delta**2) for a in (0.05, 0.01)]
            z = [stats.norm.sf(stats.norm.isf(a / 2) - delta) + stats.norm.cdf(-stats.norm.isf(a / 2) - delta)
                 for a in (0.05, 0.01)]
            rows.append([noise, covariance, delta, f"{np.mean(pv < 0.05):.3f}", f"{np.mean(pv < 0.01):.3f}",
                         f"{np.mean(pv < 5e-5):.3f}", f"{chi[0]:.3f} / {chi[1]:.3f}", f"{z[0]:.3f} / {z[1]:.3f}"])
        bl.progress(f"power {noise}/{covariance} done")
    return bl.markdown_table(["errors", "covariance", "shift (own s.e.)", "detected at 0.05", "at 0.01",
                              "at 5e-5", "chi-square(6, delta^2) power 0.05 / 0.01",
                              "z-test of the coefficient 0.05 / 0.01"], rows)


def coverage(args, R):
    rows = []
    for forgetting in (1.0, 0.9, 0.7):
        for covariance in ("model", "sandwich"):
            z, se = [], []
            estimates = []
            for replicate in range(args.replicates):
                rng = np.random.default_rng(10_000 + replicate)
                model = R(backend="numpy", covariance=covariance, forgetting=forgetting)
                for _ in range(args.coverage_batches):
                    model.partial_fit(*batch(rng, 200, "gauss"))
                estimates.append(model.coef_)
                se.append(model.bse_[:FEATURES])
                z.append((model.coef_ - BETA) / model.bse_[:FEATURES])
            z, se, estimates = np.array(z), np.array(se), np.array(estimates)
            covered = np.mean(np.abs(z) < stats.norm.isf(0.025), axis=0)
            ratio = np.mean(se, axis=0) / np.std(estimates, axis=0, ddof=1)
            rows.append([forgetting, covariance, args.replicates, f"{covered.min():.3f}-{covered.max():.3f}",
                         f"{np.mean(np.abs(z) < 1.96):.3f}", f"{ratio.min():.2f}-{ratio.max():.2f}"])
            bl.progress(f"coverage forgetting={forgetting} {covariance} done")
    return bl.markdown_table(["forgetting", "covariance", "streams", "95 % coverage per coefficient",
                              "pooled", "mean s.e. / s.d. of estimates"], rows)


def tracking(args, R):
    rows = []
    n_batches = 120
    truth = 1.0 + np.sin(np.linspace(0, 3 * np.pi, n_batches))
    for forgetting in (1.0, 0.95, 0.9, 0.8, 0.6):
        rng = np.random.default_rng(99)
        model = R(backend="numpy", covariance="sandwich", forgetting=forgetting)
        errors, covered, ses = [], [], []
        for b in range(n_batches):
            beta = BETA.copy()
            beta[0] = truth[b]
            model.partial_fit(*batch(rng, 500, "gauss", beta))
            if b >= 10:
                lo, hi = model.conf_int()[0]
                errors.append(model.coef_[0] - truth[b])
                covered.append(lo <= truth[b] <= hi)
                ses.append(model.bse_[0])
        rejected = model.homogeneity()
        rows.append([forgetting, f"{1 / (1 - forgetting):.0f}" if forgetting < 1 else "all",
                     f"{np.sqrt(np.mean(np.square(errors))):.4f}", f"{np.mean(ses):.4f}",
                     f"{np.mean(covered):.3f}", f"{rejected['rejected']} of {rejected['tested']}"])
    return bl.markdown_table(["forgetting", "memory (batches)", "RMSE of coef 0", "mean s.e.",
                              "95 % interval covers the truth", "batches rejected at 5e-5"], rows)


def best_of(function, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)


def cost(args):
    from velomar import drift

    rows = []
    shapes = {"numpy": [(10_000, 10), (100_000, 10), (10_000, 100)], "native": [(2_000, 8), (10_000, 8), (2_000, 64)]}
    for backend in ("numpy", "native"):
        for n, f in shapes[backend]:
            rng = np.random.default_rng(1)
            p = f + 1
            try:
                engine = bl.create_engine(backend, "float64", p)
            except Exception as error:  # no native engine in this build
                rows.append([backend, n, f, f"unavailable: {error}", "", "", "", ""])
                break
            X = rng.normal(size=(n, f))
            y = X @ rng.normal(size=f) + rng.normal(size=n)
            engine.update(*bl.update_args(X, y, f, 1.345, "none"))
            state = engine.state()

            def update(summary=False):
                engine.restore(**state)
                return engine.update(*bl.update_args(X, y, f, 1.345, "none"), scores="sums",
                                     residual_summary=summary)

            # The update as a stream with standard errors asks for it (with the
            # score sums), and what the residual summary adds to it.
            update_time = best_of(update, args.repeats)
            pieces_time = max(best_of(lambda: update(True), args.repeats) - update_time, 0.0)
            after = update(True)
            J_before = np.asarray(state["information"], dtype=np.float64)
            J_after = np.asarray(after["information"], dtype=np.float64)
            H = J_after - J_before
            C = np.linalg.inv(J_before)
            pieces = drift.batch_pieces(after["residual_summary"], after["scores"], float(n), p)
            test_time = best_of(lambda: (np.linalg.inv(J_before),
                                         drift.batch_test(pieces["score"], H, C, pieces["ratio"] * H)),
                                args.repeats)

            def discount():
                current = engine.state()
                engine.restore(coefficients=current["coefficients"],
                               information=0.9 * np.asarray(current["information"]),
                               n_samples_seen=current["n_samples_seen"], batch_count=current["batch_count"],
                               previous_lambda=current["previous_lambda"],
                               weight_sum=0.9 * current["weight_sum"])

            discount_time = best_of(discount, args.repeats)
            label = "cuda (emulated)" if backend == "native" else backend
            rows.append([label, f"{n:,}", f, f"{1e3 * update_time:.2f}",
                         f"{1e3 * (pieces_time + test_time):.3f} ({100 * (pieces_time + test_time) / update_time:.1f} %)",
                         f"{1e3 * test_time:.3f}",
                         f"{1e3 * discount_time:.3f} ({100 * discount_time / update_time:.2f} %)"])
            bl.progress(f"cost {backend} {n}x{f} done")
    return bl.markdown_table(["backend", "rows", "features", "update ms", "drift test ms (share)",
                              "of which p x p algebra ms", "forgetting discount ms (share)"], rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=2000, help="tested batches per calibration setting")
    parser.add_argument("--rows", type=int, default=500, help="rows per batch (calibration and power)")
    parser.add_argument("--trials", type=int, default=2000, help="shifted batches per power setting")
    parser.add_argument("--replicates", type=int, default=300, help="streams per coverage setting")
    parser.add_argument("--coverage-batches", type=int, default=20, help="batches per coverage stream")
    parser.add_argument("--repeats", type=int, default=5, help="timings per cost figure (best of)")
    parser.add_argument("--only", default="calibration,power,coverage,tracking,cost")
    parser.add_argument("--output", default=str(Path(__file__).parent / "results" / "drift_study.md"))
    args = parser.parse_args(argv)
    bl.require_velomar()
    from velomar import RenewableHuberRegressor as R

    command = "python benchmarks/drift_study.py " + " ".join(argv if argv is not None else sys.argv[1:])
    parts = [f"# Drift test and forgetting\n\n`{command.strip()}`\n"]
    parts += bl.describe_machine(bl.machine_info())
    sections = {"calibration": ("Calibration (homogeneous streams)", calibration),
                "power": ("Power (one shifted batch)", power),
                "coverage": ("Forgetting: coverage on stationary streams", coverage),
                "tracking": ("Forgetting: tracking a drifting coefficient", tracking)}
    with warnings.catch_warnings():
        quiet()
        for name in args.only.split(","):
            if name == "cost":
                title, table = "Cost per batch beside one update", cost(args)
            else:
                title, function = sections[name]
                table = function(args, R)
            parts.append(f"\n## {title}\n\n{table}\n")
            print(parts[-1], flush=True)
    bl.write_text(Path(args.output), "\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
