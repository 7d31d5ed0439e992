"""Accuracy study of the renewable Huber estimate against the full-data fit and SGD.

Linear model y = x'beta* + b0 + e with N rows, 4 correlated Gaussian
covariates (rho = 0.5) and an intercept (p = 5 coefficients), two error laws:
"gaussian" (N(0, 1)) and "heavy" (Student t with 2 d.o.f., 5 % of the errors
replaced by gross outliers from N(0, 20^2)). Each replicate draws a new data
set and streams it in batches of 1000, 200 and 50 rows through

- the renewable estimate (one engine update per batch, tau = 1.345),
- scikit-learn's SGDRegressor(loss="huber", epsilon=tau).partial_fit, one pass,

and fits the full data once with the Huber M-estimate of the same tau (the
estimate the renewable one approximates) and with scikit-learn's
HuberRegressor (which also estimates the scale). Over the replicates it
reports bias, empirical standard error (ESE), root mean squared error and
the time each method needs per replicate.

Writes results/accuracy_study[-quick].md, .png and .json; measures and
prints, never asserts.
"""

from __future__ import annotations

import argparse
import json
import sys
import time

import numpy as np

import benchlib as bl

BETA = np.array([1.0, -1.0, 0.5, -0.5])  # covariates
INTERCEPT = 0.5
TRUE = np.concatenate([BETA, [INTERCEPT]])  # engine order: intercept last
NOISES = ("gaussian", "heavy")


def choose_backend(requested, device, quick):
    """The renewable estimate's engine and the reason for it."""
    if requested == "native":
        if device["kind"] == "none":
            raise SystemExit(f"--backend native: {device['label']}")
        return "native", "requested"
    if requested == "numpy":
        return "numpy", "requested"
    if device["kind"] == "gpu":
        return "native", "a CUDA GPU is available"
    if device["kind"] == "emulated":
        if quick:
            return "numpy", ("quick mode on the emulated device, which runs the device code on the CPU and is "
                             "too slow for thousands of small updates; the native engine is checked against it "
                             "on one replicate below")
        return "native", "full mode (slow on the emulated device)"
    return "numpy", "no usable native engine"


def replicate_data(seed, noise_index, replicate, rows):
    rng = np.random.default_rng([seed, noise_index, replicate])
    X = bl.correlated_design(rng, rows, BETA.size)
    y = X @ BETA + INTERCEPT + bl.noise(rng, rows, NOISES[noise_index])
    return X, y


def renewable_stream(backend, X, y, batch, tau, dtype, device_id):
    engine = bl.create_engine(backend, dtype, TRUE.size, device_id=device_id)
    Xc, yc = np.ascontiguousarray(X, dtype=dtype), np.ascontiguousarray(y, dtype=dtype)
    seconds, nonconverged, result = 0.0, 0, None
    for start in range(0, X.shape[0], batch):
        Xb, yb = Xc[start:start + batch], yc[start:start + batch]
        t0 = time.perf_counter()
        result = engine.update(*bl.update_args(Xb, yb, BETA.size, tau, "none"))
        seconds += time.perf_counter() - t0
        nonconverged += not result["converged"]
    return np.asarray(result["coefficients"], dtype=np.float64), seconds, nonconverged


def sgd_stream(X, y, batch, tau, seed, average=False):
    from sklearn.linear_model import SGDRegressor

    model = SGDRegressor(loss="huber", epsilon=tau, penalty=None, random_state=seed, average=average)
    seconds = 0.0
    for start in range(0, X.shape[0], batch):
        t0 = time.perf_counter()
        model.partial_fit(X[start:start + batch], y[start:start + batch])
        seconds += time.perf_counter() - t0
    return np.concatenate([model.coef_, np.atleast_1d(model.intercept_)]), seconds


def huber_regressor(X, y, tau):
    from sklearn.linear_model import HuberRegressor

    t0 = time.perf_counter()
    model = HuberRegressor(epsilon=tau, alpha=0.0, max_iter=1000).fit(X, y)
    return np.concatenate([model.coef_, [model.intercept_]]), time.perf_counter() - t0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Accuracy study: renewable Huber vs full-data fit and SGD.")
    parser.add_argument("--quick", action="store_true", help="few replicates (about a minute on a CPU)")
    parser.add_argument("--rows", type=int, default=100_000, help="N, rows per replicate")
    parser.add_argument("--batches", default="1000,200,50", help="batch sizes")
    parser.add_argument("--replicates", type=int, help="default 300, or 8 with --quick")
    parser.add_argument("--noises", default=",".join(NOISES))
    parser.add_argument("--backend", choices=("auto", "native", "numpy"), default="auto",
                        help="engine of the renewable estimate (auto: native on a GPU, and on the emulated "
                             "device except in quick mode)")
    parser.add_argument("--dtype", choices=("float64", "float32"), default="float64")
    parser.add_argument("--averaged-sgd", action="store_true", help="also run SGDRegressor(average=True)")
    parser.add_argument("--no-huber-regressor", action="store_true", help="skip scikit-learn's HuberRegressor")
    parser.add_argument("--tau", type=float, default=1.345)
    parser.add_argument("--seed", type=int, default=20240607)
    parser.add_argument("--device-id", type=int, default=0)
    parser.add_argument("--out", default=None, help="output stem (default results/accuracy_study[-quick])")
    args = parser.parse_args(argv)
    replicates = args.replicates or (8 if args.quick else 300)
    batches = [int(b) for b in args.batches.split(",") if b]
    noise_kinds = [n for n in args.noises.split(",") if n]
    unknown = sorted(set(noise_kinds) - set(NOISES))
    if unknown:
        parser.error(f"unknown noise kinds {unknown}; choose from {list(NOISES)}")
    bl.require_sklearn()
    bl.quiet_sklearn_warnings()

    info = bl.machine_info(args.device_id)
    backend, reason = choose_backend(args.backend, info["device"], args.quick)
    with_huber_regressor = not args.no_huber_regressor
    stem = args.out or str(bl.RESULTS_DIR / ("accuracy_study-quick" if args.quick else "accuracy_study"))
    bl.progress(f"accuracy study: renewable backend {backend} ({reason}); device {info['device']['label']}")

    methods = ["full"] + (["huber_regressor"] if with_huber_regressor else [])
    per_batch_methods = ["renewable", "sgd"] + (["asgd"] if args.averaged_sgd else [])
    estimates, seconds, notes = {}, {}, []
    nonconverged = 0
    started = time.perf_counter()
    for noise_kind in noise_kinds:
        k = NOISES.index(noise_kind)
        for r in range(replicates):
            X, y = replicate_data(args.seed, k, r, args.rows)
            t0 = time.perf_counter()
            full = bl.huber_full_fit(bl.with_intercept(X), y, args.tau)
            record(estimates, seconds, (noise_kind, "full", None), full, time.perf_counter() - t0)
            if with_huber_regressor:
                beta, elapsed = huber_regressor(X, y, args.tau)
                record(estimates, seconds, (noise_kind, "huber_regressor", None), beta, elapsed, full)
            for b in batches:
                beta, elapsed, missed = renewable_stream(backend, X, y, b, args.tau, args.dtype, args.device_id)
                nonconverged += missed
                record(estimates, seconds, (noise_kind, "renewable", b), beta, elapsed, full)
                beta, elapsed = sgd_stream(X, y, b, args.tau, args.seed + r)
                record(estimates, seconds, (noise_kind, "sgd", b), beta, elapsed, full)
                if args.averaged_sgd:
                    beta, elapsed = sgd_stream(X, y, b, args.tau, args.seed + r, average=True)
                    record(estimates, seconds, (noise_kind, "asgd", b), beta, elapsed, full)
            if (r + 1) % max(1, replicates // 10) == 0 or r + 1 == replicates:
                bl.progress(f"  {noise_kind}: {r + 1}/{replicates} replicates, {time.perf_counter() - started:.0f} s")
    if nonconverged:
        notes.append(f"{nonconverged} renewable updates stopped at max_iter without meeting the tolerance.")

    check = None
    if backend == "numpy" and info["device"]["kind"] != "none":
        check = native_check(args, batches, noise_kinds)
    total = time.perf_counter() - started
    write_outputs(stem, args, info, backend, reason, replicates, batches, noise_kinds, methods, per_batch_methods,
                  estimates, seconds, check, notes, total)
    return 0


def record(estimates, seconds, key, beta, elapsed, full=None):
    estimates.setdefault(key, []).append(np.asarray(beta, dtype=np.float64))
    seconds.setdefault(key, []).append(elapsed)
    if full is not None:
        estimates.setdefault(key + ("to_full",), []).append(float(np.linalg.norm(np.asarray(beta) - full)))


def native_check(args, batches, noise_kinds):
    """The native engine on replicate 0 with the largest batch, against the NumPy engine."""
    b = max(batches)
    lines = []
    for noise_kind in noise_kinds:
        X, y = replicate_data(args.seed, NOISES.index(noise_kind), 0, args.rows)
        native, t_native, _ = renewable_stream("native", X, y, b, args.tau, args.dtype, args.device_id)
        reference, t_numpy, _ = renewable_stream("numpy", X, y, b, args.tau, args.dtype, args.device_id)
        updates = -(-args.rows // b)
        lines.append({"noise": noise_kind, "batch": b, "max_abs_diff": float(np.max(np.abs(native - reference))),
                      "native_ms_per_update": t_native / updates * 1e3, "numpy_ms_per_update": t_numpy / updates * 1e3})
    return lines


def stats(values):
    """Bias, ESE and RMSE per coefficient over the replicates."""
    est = np.vstack(values)
    bias = est.mean(axis=0) - TRUE
    ese = est.std(axis=0, ddof=1) if est.shape[0] > 1 else np.full(TRUE.size, np.nan)
    rmse = np.sqrt(np.mean((est - TRUE) ** 2, axis=0))
    return bias, ese, rmse


def write_outputs(stem, args, info, backend, reason, replicates, batches, noise_kinds, methods, per_batch_methods,
                  estimates, seconds, check, notes, total):
    names = {
        "full": "full-data Huber M-estimate (same τ)",
        "huber_regressor": "HuberRegressor (full data, scale estimated)",
        "renewable": f"renewable ({'native, ' + info['device']['label'] if backend == 'native' else 'NumPy backend'})",
        "sgd": "SGDRegressor(huber).partial_fit",
        "asgd": "SGDRegressor(huber, average=True).partial_fit",
    }
    summary, rows, ratio_rows = {}, [], []
    for noise_kind in noise_kinds:
        keys = [(noise_kind, m, None) for m in methods] + [(noise_kind, m, b) for b in batches for m in per_batch_methods]
        for key in keys:
            bias, ese, rmse = stats(estimates[key])
            to_full = estimates.get(key + ("to_full",))
            entry = {
                "bias": bias.tolist(), "ese": ese.tolist(), "rmse": rmse.tolist(),
                "max_abs_bias": float(np.max(np.abs(bias))), "mean_ese": float(np.mean(ese)),
                "mean_rmse": float(np.sqrt(np.mean(rmse ** 2))),
                "mean_dist_to_full": float(np.mean(to_full)) if to_full else 0.0,
                "seconds_per_replicate": float(np.mean(seconds[key])),
            }
            summary["/".join(str(part) for part in key)] = entry
            rows.append([noise_kind, "—" if key[2] is None else key[2], names[key[1]], entry["max_abs_bias"],
                         entry["mean_ese"], entry["mean_rmse"], entry["mean_dist_to_full"],
                         entry["seconds_per_replicate"]])
        full = summary[f"{noise_kind}/full/None"]
        for b in batches:
            ren = summary[f"{noise_kind}/renewable/{b}"]
            sgd = summary[f"{noise_kind}/sgd/{b}"]
            ratios = [ren["mean_rmse"] / full["mean_rmse"], ren["mean_ese"] / full["mean_ese"],
                      sgd["mean_rmse"] / ren["mean_rmse"], sgd["mean_ese"] / ren["mean_ese"]]
            ratio_rows.append([noise_kind, b, *(f"{value:.4f}" for value in ratios),
                               ren["seconds_per_replicate"], sgd["seconds_per_replicate"],
                               full["seconds_per_replicate"]])

    lines = [f"# Accuracy study{' (quick mode)' if args.quick else ''}", ""]
    lines += bl.describe_machine(info)
    lines += [
        f"- **Renewable estimate computed with: {'native engine on the ' + info['device']['label'] if backend == 'native' else 'NumPy backend (velomar.numpy_engine)'}**"
        f" ({reason}); {args.dtype}.",
        f"- Model: N = {args.rows:,} rows per replicate, 4 covariates with AR(1) correlation 0.5 plus intercept "
        f"(p = 5), β* = {BETA.tolist()}, intercept {INTERCEPT}; errors N(0, 1) (\"gaussian\") or Student t with "
        "2 d.o.f. with 5 % gross outliers from N(0, 20²) (\"heavy\").",
        f"- {replicates} replicates, seed {args.seed}; batch sizes {', '.join(str(b) for b in batches)}; "
        f"τ = {args.tau} for every Huber method (absolute threshold; the errors have unit scale).",
        "- Renewable: one engine update per batch (tol 1e-6, ridge 1e-8, bandwidth scale 1). SGD: one pass, "
        "`penalty=None`, default invscaling schedule. Full-data M-estimate: Newton iterations on all N rows "
        "(NumPy, float64). HuberRegressor: `alpha=0`, `epsilon=τ`, scale estimated jointly.",
        "- max |bias|: largest absolute coordinate of mean(β̂) − β*; ESE: empirical standard error per "
        "coordinate, averaged over the 5 coordinates; RMSE: root mean squared error over replicates and "
        "coordinates; ‖β̂ − β̂_full‖: mean distance to the same replicate's full-data M-estimate; time: mean seconds "
        "per replicate (whole stream of updates, or one full-data fit).",
        f"- Wall time of the whole run: {total:.0f} s.",
        "",
        bl.markdown_table(["noise", "batch", "method", "max |bias|", "mean ESE", "RMSE", "‖β̂ − β̂_full‖",
                           "s / replicate"], rows),
        "",
        "## Ratios",
        "",
        "RMSE and ESE of the renewable estimate relative to the full-data M-estimate (1 = as accurate as "
        "refitting on all data), and of SGD relative to the renewable estimate (above 1 = SGD is worse).",
        "",
        bl.markdown_table(["noise", "batch", "RMSE renewable / full", "ESE renewable / full", "RMSE SGD / renewable",
                           "ESE SGD / renewable", "renewable s", "SGD s", "full fit s"], ratio_rows),
        "",
    ]
    coefficient_names = [f"β{j + 1}" for j in range(BETA.size)] + ["intercept"]
    smallest = min(batches)
    for noise_kind in noise_kinds:
        shown = [("full", None)] + [(m, smallest) for m in per_batch_methods]
        table = []
        for m, b in shown:
            entry = summary[f"{noise_kind}/{m}/{b}"]
            table.append([names[m] + ("" if b is None else f", batch {b}"), "bias",
                          *entry["bias"]])
            table.append(["", "ESE", *entry["ese"]])
        lines += [f"## Per coefficient, {noise_kind} errors", "",
                  bl.markdown_table(["method", ""] + coefficient_names, table), ""]
    if check:
        lines += [
            "## Native engine check",
            "",
            f"Replicate 0 streamed through the native engine on the {info['device']['label']} and through the NumPy "
            "backend; largest coordinate difference of the final estimates and time per update.",
            "",
            bl.markdown_table(["noise", "batch", "max |native − NumPy|", "native ms / update", "NumPy ms / update"],
                              [[c["noise"], c["batch"], c["max_abs_diff"], c["native_ms_per_update"],
                                c["numpy_ms_per_update"]] for c in check]),
            "",
        ]
    if notes:
        lines += ["## Notes", ""] + [f"- {note}" for note in notes] + [""]
    bl.write_text(bl.Path(stem + ".md"), "\n".join(lines))
    with open(stem + ".json", "w", encoding="utf-8") as handle:
        json.dump({"machine": info, "backend": backend, "reason": reason, "replicates": replicates,
                   "true": TRUE.tolist(), "summary": summary, "native_check": check, "notes": notes},
                  handle, indent=1, default=str)
    plot(stem + ".png", info, backend, replicates, batches, noise_kinds, methods, per_batch_methods, summary, names)
    print("\n".join(lines))
    bl.progress(f"accuracy study: wrote {stem}.md, .png and .json")


def plot(path, info, backend, replicates, batches, noise_kinds, methods, per_batch_methods, summary, names):
    plt = bl.plt_module()
    fig, axes = plt.subplots(len(noise_kinds), 2, figsize=(11, 3.8 * len(noise_kinds)), squeeze=False)
    colors = {"renewable": "C0", "sgd": "C2", "asgd": "C5", "full": "C4", "huber_regressor": "C3"}
    for row, noise_kind in enumerate(noise_kinds):
        ax_err, ax_time = axes[row]
        for m in per_batch_methods:
            ax_err.plot(batches, [summary[f"{noise_kind}/{m}/{b}"]["mean_rmse"] for b in batches], marker="o",
                        color=colors[m], label=names[m])
            ax_time.plot(batches, [summary[f"{noise_kind}/{m}/{b}"]["seconds_per_replicate"] for b in batches],
                         marker="o", color=colors[m], label=names[m])
        for m in methods:
            entry = summary[f"{noise_kind}/{m}/None"]
            ax_err.axhline(entry["mean_rmse"], color=colors[m], linestyle="--", label=names[m])
            ax_time.axhline(entry["seconds_per_replicate"], color=colors[m], linestyle="--", label=names[m])
        for ax in (ax_err, ax_time):
            ax.set_xscale("log")
            ax.set_xticks(batches)
            ax.set_xticklabels([str(b) for b in batches])
            ax.set_xlabel("batch rows")
            ax.grid(True, which="both", alpha=0.3)
        ax_err.set_yscale("log")
        ax_time.set_yscale("log")
        ax_err.set_ylabel("RMSE of β̂ (log)")
        ax_time.set_ylabel("seconds per replicate (log)")
        ax_err.set_title(f"{noise_kind} errors: accuracy")
        ax_time.set_title(f"{noise_kind} errors: time")
    axes[0][0].legend(fontsize=7)
    engine = "native engine" if backend == "native" else "NumPy backend"
    fig.suptitle(f"Renewable Huber ({engine}) vs full-data fit and SGD, {replicates} replicates — "
                 f"{bl.device_tag(info)}", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
