"""The residual scale of scale="auto" against statsmodels' robust linear model.

Three measurements, printed as Markdown tables (benchmarks/README.md keeps
the figures):

1. Same rows: the scale velomar estimates from n rows against RLM's
   (HuberT(1.345), scale_est="mad", the scale re-estimated at every step) on
   the same rows, for Gaussian, t(3) and t(2) errors: mean and largest
   relative difference over the seeds.
2. The diamonds table (plotnine ships it), shuffled and in file order:
   log(price) on carat, depth, table, x, y, z and the levels of cut, color
   and clarity.  The scale of `fit(X, y)` (a uniform sample of all rows) and
   of a stream fed the same batches (its first rows fix the scale), against
   RLM's on all rows; every coefficient's distance from RLM's in RLM
   standard errors.
3. The cost of the first pass of ``velomar fit FILE`` that draws the sample,
   beside the fit: the same command with and without
   --scale-from-first-rows on the diamonds CSV and on a larger synthetic one.

    python benchmarks/scale_study.py [--seeds 20] [--rows 2000] [--skip-cost]
    python benchmarks/scale_study.py --scale-from OLD_UNITS.py   # another estimate_residual_scale, for a before/after

Runs on the NumPy backend; statsmodels and plotnine are benchmark
requirements (benchmarks/requirements.txt).
"""

from __future__ import annotations

import argparse
import runpy
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

LAWS = {"Gaussian": lambda rng, n: rng.normal(size=n),
        "t(3)": lambda rng, n: rng.standard_t(3, size=n),
        "t(2)": lambda rng, n: rng.standard_t(2, size=n)}


def rlm(X, y):
    import statsmodels.api as sm

    model = sm.RLM(y, sm.add_constant(X, has_constant="add"), M=sm.robust.norms.HuberT(1.345))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.fit(scale_est="mad", maxiter=200, tol=1e-10)


def same_rows(estimate, seeds, rows, features=5):
    out = []
    for law, draw in LAWS.items():
        differences = []
        for seed in range(seeds):
            rng = np.random.default_rng(seed)
            X = rng.normal(size=(rows, features))
            y = X @ np.linspace(-1, 1, features) + 0.5 + 2.0 * draw(rng, rows)
            differences.append(estimate(X, y) / rlm(X, y).scale - 1.0)
        differences = np.array(differences)
        out.append([law, rows, seeds, f"{100 * differences.mean():+.2f} %",
                    f"{100 * np.abs(differences).max():.2f} %"])
    return out


def diamonds_design():
    from plotnine.data import diamonds

    frame = diamonds.copy()
    numeric = ["carat", "depth", "table", "x", "y", "z"]
    columns = [frame[name].to_numpy(dtype=np.float64) for name in numeric]
    names = list(numeric)
    for name in ("cut", "color", "clarity"):
        levels = list(frame[name].cat.categories)
        for level in levels[1:]:
            columns.append((frame[name] == level).to_numpy(dtype=np.float64))
            names.append(f"{name}[{level}]")
    return np.column_stack(columns), np.log(frame["price"].to_numpy(dtype=np.float64)), names, frame


def diamonds():
    import velomar

    X, y, names, _ = diamonds_design()
    rows = []
    for order in ("shuffled", "file order"):
        index = np.random.default_rng(0).permutation(len(y)) if order == "shuffled" else np.arange(len(y))
        Xo, yo = X[index], y[index]
        reference = rlm(Xo, yo)
        params, bse = reference.params, reference.bse  # intercept first
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            whole = velomar.RenewableHuberRegressor(backend="numpy", batch_size=5_000).fit(Xo, yo)
            stream = velomar.RenewableHuberRegressor(backend="numpy")
            for start in range(0, len(yo), 5_000):
                stream.partial_fit(Xo[start:start + 5_000], yo[start:start + 5_000])
        for label, est in (("fit(X, y)", whole), ("stream of 5,000-row batches", stream)):
            ours = np.r_[est.intercept_, est.coef_]
            distance = np.abs(ours - params) / bse
            worst = int(np.argmax(distance))
            carat = distance[1 + names.index("carat")]
            rows.append([order, label, f"{est.scale_:.4f}", f"{reference.scale:.4f}",
                         f"{100 * (est.scale_ / reference.scale - 1):+.2f} %", f"{distance.max():.2f}",
                         (["(intercept)"] + names)[worst], f"{carat:.2f}"])
    return rows


def cost(tmp):
    _, y, _, frame = diamonds_design()
    frame = frame.assign(log_price=np.log(frame["price"])).drop(columns=["price"])
    shuffled = frame.iloc[np.random.default_rng(0).permutation(len(frame))]
    files = []
    path = os.path.join(tmp, "diamonds.csv")
    shuffled.to_csv(path, index=False)
    files.append(("diamonds (53,940 rows, 3 categorical)", path, ["--target", "log_price", "--categorical",
                                                                  "cut", "color", "clarity"]))
    rng = np.random.default_rng(1)
    n, p = 1_000_000, 5
    X = rng.normal(size=(n, p))
    big = os.path.join(tmp, "synthetic.csv")
    np.savetxt(big, np.column_stack([X, X @ np.ones(p) + rng.standard_t(3, size=n)]), delimiter=",", fmt="%.6g",
               header=",".join([f"x{i}" for i in range(p)] + ["t"]), comments="")
    files.append((f"synthetic ({n:,} rows, {p} numeric)", big, ["--target", "t"]))
    rows = []
    for label, data, options in files:
        times = {}
        for mode, extra in (("sample", []), ("first rows", ["--scale-from-first-rows"])):
            command = [sys.executable, "-m", "velomar", "fit", data, *options, "--batch-rows", "10000",
                       "--backend", "numpy", "--checkpoint", os.path.join(tmp, "m.npz"), "--force", "--quiet",
                       *extra]
            start = time.perf_counter()
            subprocess.run(command, check=True, capture_output=True)
            times[mode] = time.perf_counter() - start
        extra = times["sample"] - times["first rows"]
        rows.append([label, f"{times['first rows']:.1f} s", f"{times['sample']:.1f} s",
                     f"{extra:+.1f} s ({100 * extra / times['first rows']:+.0f} %)"])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--rows", type=int, default=2_000)
    parser.add_argument("--skip-cost", action="store_true")
    parser.add_argument("--scale-from", metavar="UNITS.py",
                        help="take estimate_residual_scale from this file (an earlier velomar.units) instead")
    args = parser.parse_args()
    benchlib.require_velomar()
    if args.scale_from:
        estimate = runpy.run_path(args.scale_from)["estimate_residual_scale"]
    else:
        from velomar.units import estimate_residual_scale as estimate
    print("\n".join(benchlib.describe_machine(benchlib.machine_info())))
    print(f"\n### Same rows: velomar's scale over RLM's ({args.rows:,} rows, 5 features)\n")
    print(benchlib.markdown_table(["errors", "rows", "seeds", "mean difference", "largest |difference|"],
                                  same_rows(estimate, args.seeds, args.rows)))
    if not args.scale_from:
        print("\n### Diamonds: log(price), 24 coefficients, RLM on all 53,940 rows\n")
        print(benchlib.markdown_table(["order", "velomar fit", "scale", "RLM scale", "difference",
                                       "largest |coef - RLM| in RLM SEs", "at", "carat"], diamonds()))
    if not args.skip_cost and not args.scale_from:
        with tempfile.TemporaryDirectory() as tmp:
            print("\n### Cost of the first pass of velomar fit FILE (NumPy backend, 10,000-row batches)\n")
            print(benchlib.markdown_table(["file", "--scale-from-first-rows", "uniform sample (default)",
                                           "first pass"], cost(tmp)))


if __name__ == "__main__":
    main()
