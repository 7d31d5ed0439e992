"""Fuzzing merge, resume and checkpoints, and the memory a hostile checkpoint costs to load.

Four parts, each printing a table:

1. Loader peaks: small hostile checkpoints (a categorical coding declaring
   over a GiB of text, 16,777,216 kept warm-up rows, 2,000,000 diagnostics
   records), each loaded in a child process; the peak is the growth of the
   child's maximum resident set (ru_maxrss) over the same child's baseline
   after importing velomar, and tracemalloc's peak of the load itself.  The
   files carry correct digests (an attacker recomputes them), so it is the
   size checks that must hold.
2. Checkpoint mutations: checkpoints velomar wrote (plain, sandwich,
   forgetting, a warm-up with kept rows and zero weights, a categorical
   coding) mutated at random: flipped bytes, truncations, entries replaced
   by plausible edits (scaled, shifted, swapped, duplicated, other shape or
   dtype, huge declared sizes), with the digests left as written or
   recomputed.  Each is loaded on the NumPy backend under tracemalloc.
   Counted: refused (CheckpointError), loaded unchanged, loaded changed
   (silent wrong result when the digests were left as written), other
   exceptions (crashes), loads over 100 MiB.
3. Round trips: random streams (hostile level and feature names, zero
   weights, warm-ups, forgetting, both covariance types) saved and loaded:
   every file velomar writes must read back to the same stream.
4. Merges and resumes: random shards, copies and continued copies merged
   (refused exactly when they share rows, rows add up otherwise); command-
   line resumes after random appends, edits and truncations of the data
   file (rows counted once, refusals in one line, files unchanged).

Run: PYTHONPATH=<package> python benchmarks/fuzz_state.py [--cases N] [--seed S]
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import hashlib
import io
import json
import os
import subprocess
import sys
import tempfile
import tracemalloc
import warnings
import zipfile
from pathlib import Path

import numpy as np

import velomar
from velomar import CheckpointError, RenewableHuberRegressor, cli, load_checkpoint, save_checkpoint

MIB = 1 << 20


# ---------------------------------------------------------------------------
# Writing archives by hand


def print_tally(columns, tally, rule, problems_label, problems, shown):
    """A markdown table of case counts per (columns) key, then the problems found (the first `shown`)."""
    print(f"| {columns[0]} | {columns[1]} | cases |")
    print(rule)
    for (first, second), count in sorted(tally.items()):
        print(f"| {first} | {second} | {count} |")
    print(f"\n{problems_label}: {len(problems)}")
    for problem in problems[:shown]:
        print("  ", problem)
    print()


def npy(array) -> bytes:
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, np.asanyarray(array), allow_pickle=True)
    return buffer.getvalue()


def digest(member: str, data: bytes) -> str:
    return hashlib.sha256(member.encode() + b"\0" + data).hexdigest()


def write_archive(path, members: dict, *, sign=True, compress=()):
    """`members` (name -> raw .npy bytes) as a zip; `sign` recomputes the digests entry."""
    members = dict(members)
    if sign:
        listing = sorted([name[:-4], digest(name, data)] for name, data in members.items()
                         if name != "digests.npy")
        members["digests.npy"] = npy(np.array(listing, dtype=str).reshape(len(listing), 2))
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED if name in compress else zipfile.ZIP_STORED)


def read_members(path) -> list:
    with zipfile.ZipFile(path) as archive:
        return [(info.filename, archive.read(info)) for info in archive.infolist()]


def header_only(dtype: str, shape: tuple, payload: bytes = b"") -> bytes:
    text = repr({"descr": dtype, "fortran_order": False, "shape": shape}).encode("latin1")
    text += b" " * (-(len(text) + 11) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text + payload


# ---------------------------------------------------------------------------
# Models


def rows(rng, n, p=3):
    X = rng.normal(size=(n, p))
    return X, X @ np.arange(1.0, p + 1) + rng.standard_t(3, size=n)


def base_models(rng, workdir) -> dict:
    """Checkpoints velomar writes, of several kinds."""
    paths = {}
    X, y = rows(rng, 3000)
    models = {
        "plain": RenewableHuberRegressor(backend="numpy").fit(X, y),
        "sandwich": RenewableHuberRegressor(backend="numpy", covariance="sandwich").fit(X, y),
        "forgetting": RenewableHuberRegressor(backend="numpy", forgetting=0.9, scale=1.0).fit(X, y),
    }
    w = np.where(rng.random(3000) < 0.95, 0.0, 1.0)
    warm = RenewableHuberRegressor(backend="numpy")
    for start in range(0, 3000, 500):
        warm.partial_fit(X[start:start + 500], y[start:start + 500], sample_weight=w[start:start + 500])
    assert warm.scale_warming_up_
    models["warm-up"] = warm
    for name, model in models.items():
        paths[name] = workdir / f"{name}.npz"
        model.save(paths[name])
    coded = RenewableHuberRegressor(backend="numpy", scale=1.0).fit(rng.normal(size=(600, 4)), rng.normal(size=600))
    paths["coded"] = workdir / "coded.npz"
    save_checkpoint(coded, paths["coded"], coding={"features": ["x", "cat"],
                                                   "levels": {"cat": ["AA", "DL", "UA", "a,b"]}, "full": []})
    return paths


def fingerprint(model) -> tuple:
    """What a loaded model says, to compare with the original."""
    stream = model.stream_
    state = stream.engine_state()
    export = stream.export()
    kept = export["kept"]
    return (np.asarray(state["coefficients"]).tobytes(), np.asarray(state["information"]).tobytes(),
            state["n_samples_seen"], state["batch_count"], state["weight_sum"], stream.scale,
            json.dumps({k: float(v) if np.ndim(v) == 0 else list(map(float, v))
                        for k, v in stream.transform.items()}),
            len(stream.diagnostics), json.dumps(stream.diagnostics, default=str, sort_keys=True),
            None if kept is None else (kept["X"].tobytes(), kept["sizes"].tobytes()),
            json.dumps(model.get_params(), default=str), tuple(sorted(stream.lineage)),
            json.dumps(stream.coding, sort_keys=True), None if stream.scores is None else repr(stream.scores.to_dict()))


def measured_load(path):
    """(outcome, detail, tracemalloc peak) of loading `path` on the NumPy backend."""
    tracemalloc.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = load_checkpoint(path, backend="numpy")
            coding = velomar.checkpoint.categorical_coding(path)
            velomar.checkpoint.run_record(path)
        outcome, detail = "loaded", (model, coding)
    except CheckpointError as error:
        outcome, detail = "refused", str(error)
    except Exception as error:  # noqa: BLE001 - a crash is what this looks for
        outcome, detail = "crash", f"{type(error).__name__}: {error}"
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return outcome, detail, peak


# ---------------------------------------------------------------------------
# 1. Loader peaks of hostile files


def deflated_text_entry(archive, name, count, width):
    """A deflated .npy entry of `count` strings of `width` characters, streamed (1 GiB for 65,536 x 4,096),
    mostly zeros with a random byte every ~800 so that it inflates about 200-fold."""
    rng = np.random.default_rng(1)
    with archive.open(name, "w", force_zip64=True) as handle:
        handle.write(header_only(f"<U{width}", (count,)))
        left = count * width * 4
        while left:
            chunk = np.zeros(min(left, 4 << 20), dtype=np.uint8)
            chunk[rng.integers(0, chunk.size, chunk.size // 800)] = rng.integers(1, 255, chunk.size // 800)
            handle.write(chunk.tobytes())
            left -= chunk.size


def hostile_files(workdir, plain) -> dict:
    """Small checkpoints declaring far more than their model needs, their digests recomputed."""
    members = dict(read_members(plain))
    paths = {}

    def written(label, entries, streamed=None):
        path = workdir / f"hostile{len(paths)}.npz"
        if streamed is None:
            write_archive(path, entries)
        else:
            # The streamed entry is written deflated after the others; the digests of all come last.
            name, count, width = streamed
            write_archive(path, {key: value for key, value in entries.items() if key not in (name, "digests.npy")},
                          sign=False)
            with zipfile.ZipFile(path, "a", compression=zipfile.ZIP_DEFLATED) as archive:
                deflated_text_entry(archive, name, count, width)
            listing = []
            with zipfile.ZipFile(path) as archive:
                for info in archive.infolist():
                    sha = hashlib.sha256(info.filename.encode() + b"\0")
                    with archive.open(info) as handle:
                        while chunk := handle.read(1 << 22):
                            sha.update(chunk)
                    listing.append([info.filename[:-4], sha.hexdigest()])
            with zipfile.ZipFile(path, "a") as archive:
                archive.writestr("digests.npy", npy(np.array(sorted(listing), dtype=str)))
        paths[label] = path

    coding = {"coding_features.npy": npy(np.array(["a", "b", "c"])), "coding_columns.npy": npy(np.array(["a"])),
              "coding_level_counts.npy": npy(np.array([65536])), "coding_full.npy": npy(np.array([False])),
              "coding_levels.npy": header_only("<U1", (1,), b"a\0\0\0")}
    written("coding: 65,536 levels x 4,096 chars, deflated", {**members, **coding},
            ("coding_levels.npy", 65536, 4096))
    n = 1 << 24
    kept = {"kept_sizes.npy": npy(np.array([n], dtype=np.int64)),
            "kept_X.npy": header_only("<f8", (n, 3), b"\0" * 4096), "kept_y.npy": header_only("<f8", (n,)),
            "kept_w.npy": npy(np.zeros(0)), "kept_start.npy": npy(np.array(1)),
            "kept_estimated_from.npy": npy(np.array(1)), "kept_dropped.npy": npy(np.zeros(1, dtype=np.int64)),
            "kept_zero_weight.npy": npy(np.zeros(1, dtype=np.int64))}
    written("16,777,216 kept rows", {**members, **kept})
    for records, batches in ((2_000_000, None), (200_000, 200_000)):
        diagnostics = {}
        for name, data in members.items():
            if name.startswith("diagnostics_"):
                diagnostics[name] = npy(np.resize(np.load(io.BytesIO(data)), records))
        diagnostics["diagnostics_skipped.npy"] = npy(np.zeros(records, dtype=bool))
        extra = {} if batches is None else {"batch_count.npy": npy(np.array(batches, dtype=np.int64))}
        label = f"{records:,} diagnostics records, " + ("6 batches" if batches is None else f"{batches:,} batches")
        written(label, {**members, **diagnostics, **extra})
    return paths


CHILD = """
import resource, sys, tracemalloc, warnings
import velomar
from velomar import CheckpointError, load_checkpoint
from velomar.checkpoint import categorical_coding
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tracemalloc.start()
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        categorical_coding(sys.argv[1])
        load_checkpoint(sys.argv[1], backend="numpy")
    outcome = "loaded"
except CheckpointError as error:
    outcome = "refused: " + str(error).split("damaged checkpoint: ")[-1][:90]
except Exception as error:
    outcome = "crash: " + type(error).__name__
peak = tracemalloc.get_traced_memory()[1]
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
print(f"{peak / 2**20:.1f}\\t{grown / 1024:.1f}\\t{outcome}")
"""


def loader_peaks(workdir, plain):
    print("## Loader peaks of hostile checkpoints (digests recomputed)\n")
    print("| file | size | tracemalloc peak MiB | RSS growth MiB | outcome |")
    print("|---|---:|---:|---:|---|")
    for label, path in hostile_files(workdir, plain).items():
        result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                                timeout=600)
        peak, grown, outcome = (result.stdout.strip().split("\t") + ["", "", result.stderr[-200:]])[:3]
        print(f"| {label} | {path.stat().st_size / 1e6:.1f} MB | {peak} | {grown} | {outcome} |")
    print()


# ---------------------------------------------------------------------------
# 2. Checkpoint mutations


def plausible(rng, array):
    """A plausible edit of one entry's array."""
    a = np.array(array)
    choice = rng.integers(8)
    if a.dtype.kind in "fiu" and a.size:
        if choice == 0:
            return a * rng.choice([2.0, 0.5, -1.0, 1e300, 1e-300]).astype(a.dtype) if a.dtype.kind == "f" else a + 1
        if choice == 1:
            flat = a.reshape(-1).copy()
            flat[rng.integers(flat.size)] = rng.choice([0, 1, -1, 2**62, 2**63 - 1]) if a.dtype.kind in "iu" \
                else rng.choice([np.nan, np.inf, 5e-324, 1e308, -0.0])
            return flat.reshape(a.shape)
        if choice == 2:
            return a.astype(np.float32 if a.dtype.kind == "f" else np.uint64)
    if choice == 3:
        return np.resize(a, (a.size + int(rng.integers(1, 3)),)) if a.ndim == 1 else a.reshape(-1)
    if choice == 4 and a.dtype.kind == "U":
        return np.char.add(a, "\0x") if a.size else np.array(["x"])
    if choice == 5:
        return a[:0] if a.ndim else np.array([a])
    return np.array(2**40) if choice == 6 else a.T if a.ndim == 2 else a.astype(object)


def mutate(rng, members: list):
    """A mutated copy of an archive's members (name, bytes) and whether it keeps the digests as written."""
    kind = rng.choice(["flip", "truncate", "edit", "swap", "duplicate", "huge", "drop"])
    members = [list(member) for member in members]
    sign = bool(rng.integers(2)) and kind in ("edit", "swap", "huge", "drop")
    raw = None
    if kind == "flip" or kind == "truncate":
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            for name, data in members:
                archive.writestr(name, data)
        raw = bytearray(buffer.getvalue())
        if kind == "flip":
            for _ in range(int(rng.integers(1, 4))):
                raw[int(rng.integers(len(raw)))] ^= 1 << int(rng.integers(8))
        else:
            raw = raw[:int(rng.integers(len(raw)))]
        return kind, bytes(raw), sign
    index = int(rng.integers(len(members)))
    name = members[index][0]
    if kind == "edit":
        array = np.load(io.BytesIO(members[index][1]), allow_pickle=False)
        members[index][1] = npy(plausible(rng, array))
    elif kind == "swap":
        other = int(rng.integers(len(members)))
        members[index][1], members[other][1] = members[other][1], members[index][1]
    elif kind == "duplicate":
        members.append([name, members[int(rng.integers(len(members)))][1]])
    elif kind == "huge":
        dtype = rng.choice(["<f8", "<i8", "<U4096", "|b1"])
        shape = tuple(int(x) for x in rng.choice([1 << 20, 1 << 31, 65536, 3], size=int(rng.integers(1, 3))))
        members[index][1] = header_only(str(dtype), shape, b"\0" * int(rng.integers(0, 4096)))
    else:
        del members[index]
    return kind, members, sign


def checkpoint_mutations(rng, workdir, paths, cases):
    print(f"## Checkpoint mutations ({cases} cases)\n")
    tally = {}
    worst_peak = 0
    findings = []
    originals = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for label, path in paths.items():
            originals[label] = fingerprint(load_checkpoint(path, backend="numpy"))
    for case in range(cases):
        label = list(paths)[case % len(paths)]
        kind, mutated, sign = mutate(rng, read_members(paths[label]))
        target = workdir / "mutated.npz"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if isinstance(mutated, bytes):
                target.write_bytes(mutated)
            else:
                with zipfile.ZipFile(target, "w") as archive:
                    for name, data in mutated:
                        archive.writestr(name, data)
                if sign:
                    write_archive(target, {name: data for name, data in mutated})
        outcome, detail, peak = measured_load(target)
        worst_peak = max(worst_peak, peak)
        if outcome == "loaded":
            same = fingerprint(detail[0]) == originals[label]
            outcome = "loaded unchanged" if same else ("loaded changed (digests recomputed)" if sign
                                                       else "SILENT WRONG RESULT")
        key = (kind, outcome.split(":")[0])
        tally[key] = tally.get(key, 0) + 1
        if outcome in ("crash", "SILENT WRONG RESULT") or peak > 100 * MIB:
            findings.append((label, kind, outcome, detail if isinstance(detail, str) else "", peak))
    print_tally(("mutation", "outcome"), tally, "|---|---|---:|",
                f"largest tracemalloc peak of a load: {worst_peak / MIB:.1f} MiB; findings", findings, 20)
    return findings


# ---------------------------------------------------------------------------
# 3. Round trips


HOSTILE_TEXT = ["x", " x", "x ", "a,b", "k=v", "\"q'", "l\nb", "é", "中", "🙂", "\ud800", "\x7f", "1e308", "NaN",
                "x" * 200, "(intercept)", "[", "a]b"]


def round_trips(rng, workdir, cases):
    print(f"## Round trips ({cases} streams)\n")
    failures = []
    for case in range(cases):
        p = int(rng.integers(1, 6))
        n = int(rng.integers(20, 1500))
        X, y = rows(rng, n, p)
        params = {"backend": "numpy", "covariance": rng.choice(["model", "sandwich", None]),
                  "forgetting": float(rng.choice([1.0, 0.95])),
                  "scale": "auto" if rng.random() < 0.6 else float(rng.uniform(0.5, 2))}
        if params["forgetting"] != 1.0:
            params["scale"] = 1.0
        model = RenewableHuberRegressor(**params)
        w = np.where(rng.random(n) < rng.uniform(0, 0.9), 0.0, rng.uniform(0.1, 3, n))
        names = list(rng.choice(HOSTILE_TEXT, size=p, replace=False))
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                import pandas as pd
                frame = pd.DataFrame(X, columns=names)
                for start in range(0, n, int(rng.integers(5, 400))):
                    model.partial_fit(frame.iloc[start:start + 400], y[start:start + 400],
                                      sample_weight=w[start:start + 400])
        except (ValueError, TypeError):
            continue
        if not model.__sklearn_is_fitted__():
            continue
        levels = list(dict.fromkeys(rng.choice(HOSTILE_TEXT, size=int(rng.integers(2, 5)))))
        coding = {"features": ["cat"], "levels": {"cat": levels}, "full": []}
        path = workdir / f"round{case % 4}.npz"
        try:
            save_checkpoint(model, path, coding=coding if len(levels) - 1 <= p else None)
        except ValueError as error:
            failures.append(("refused to write", str(error)))
            continue
        outcome, detail, peak = measured_load(path)
        if outcome != "loaded":
            failures.append(("UNREADABLE", detail))
            continue
        loaded = detail[0]
        if fingerprint(loaded)[:-3] != fingerprint(model)[:-3] or list(loaded.feature_names_in_) != names \
                or (len(levels) - 1 <= p and detail[1] != coding):
            failures.append(("READ BACK DIFFERENT", names, levels))
    print(f"streams saved and read back: {cases}; failures: {len(failures)}")
    for failure in failures[:10]:
        print("  ", failure)
    print()
    return failures


# ---------------------------------------------------------------------------
# 4. Merges and resumes


def merges(rng, cases):
    print(f"## Merges ({cases} cases)\n")
    failures = []
    X, y = rows(rng, 20_000)
    template = RenewableHuberRegressor(backend="numpy").partial_fit(X[:2000], y[:2000])
    for case in range(cases):
        shards = [velomar.shard_like(template)]
        at = 2000
        for _ in range(int(rng.integers(1, 5))):
            size = int(rng.integers(1, 300))
            action = rng.choice(["new", "copy", "continued copy", "same rows"])
            if action == "new" or len(shards) == 0:
                shard = velomar.shard_like(template).partial_fit(X[at:at + size], y[at:at + size])
            elif action == "same rows":
                shard = velomar.shard_like(template).partial_fit(X[2000:2000 + size], y[2000:2000 + size])
            else:
                shard = copy.deepcopy(shards[int(rng.integers(len(shards)))])
                if action == "continued copy":
                    shard.partial_fit(X[at:at + size], y[at:at + size])
            at += size
            shards.append(shard)
        shards = [shard for shard in shards if shard.__sklearn_is_fitted__() and shard.n_samples_seen_]
        if not shards:
            continue
        shares = any(a.stream_.lineage & b.stream_.lineage for i, a in enumerate(shards) for b in shards[i + 1:])
        try:
            merged = velomar.merge(shards)
        except ValueError as error:
            if not shares or "hold the same rows" not in str(error):
                failures.append(("refused", str(error)))
            continue
        if shares:
            failures.append(("MERGED SHARED ROWS",))
        elif merged.n_samples_seen_ != sum(shard.n_samples_seen_ for shard in shards):
            failures.append(("ROWS DO NOT ADD",))
    print(f"merges: {cases}; failures: {len(failures)}")
    for failure in failures[:10]:
        print("  ", failure)
    print()
    return failures


def resumes(rng, workdir, cases):
    print(f"## Resumes ({cases} cases)\n")
    failures = []
    tally = {}
    for case in range(cases):
        n = int(rng.integers(50, 400))
        X, y = rows(rng, n + 200)
        data, model = workdir / "resume.csv", workdir / "resume.npz"
        for path in (data, model):
            path.unlink(missing_ok=True)

        def text(a, b):
            return "".join(f"{float(X[i, 0])!r},{float(X[i, 1])!r},{float(X[i, 2])!r},{float(y[i])!r}\n"
                           for i in range(a, b))
        data.write_text("a,b,c,y\n" + text(0, n))
        first_err = io.StringIO()
        with contextlib.redirect_stderr(first_err), contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["fit", str(data), "--target", "y", "--batch-rows", "50", "--backend", "numpy",
                               "--scale", "1", "--quiet", "--checkpoint", str(model)])
        if status != 0:
            failures.append(("first fit failed", n, first_err.getvalue().strip()[:200]))
            continue
        # "strip and append": the final newline removed, then a newline and rows appended: the file's start
        # is again what was fitted, so the rows continue.
        change = rng.choice(["none", "append", "edit", "truncate", "strip and append"])
        extra = int(rng.integers(1, 200))
        if change == "append":
            with open(data, "a") as handle:
                handle.write(text(n, n + extra))
        elif change == "edit":
            lines = data.read_text().splitlines(keepends=True)
            at = int(rng.integers(1, len(lines)))
            lines[at] = lines[at].replace("1", "2", 1) if "1" in lines[at] else lines[at].replace("3", "4", 1)
            data.write_text("".join(lines))
        elif change == "truncate":
            lines = data.read_text().splitlines(keepends=True)
            data.write_text("".join(lines[:int(rng.integers(1, len(lines)))]))
        elif change == "strip and append":
            data.write_text(data.read_text().rstrip("\n"))
            with open(data, "a") as handle:
                handle.write("\n" + text(n, n + extra))
        before = model.read_bytes()
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["fit", str(data), "--target", "y", "--batch-rows", "50", "--backend", "numpy",
                               "--quiet", "--resume", str(model), "--checkpoint", str(model)])
        seen = load_checkpoint(model).n_samples_seen_
        if change in ("append", "strip and append"):
            ok = status == 0 and seen == n + extra
        elif change == "none":
            ok = status == 1 and "nothing is left to fit" in err.getvalue() and model.read_bytes() == before
        else:
            # A changed file is refused in one line, the checkpoint unchanged (an edit that changed nothing,
            # a line without a "1" or "3", continues or finds nothing left).
            ok = (status == 1 and err.getvalue().count("\n") == 1 and model.read_bytes() == before
                  and seen == n) or (status in (0, 1) and seen == n)
        tally[(change, status)] = tally.get((change, status), 0) + 1
        if not ok:
            failures.append((change, status, seen, n, extra, err.getvalue().strip()[:160]))
    print_tally(("change", "exit status"), tally, "|---|---:|---:|", "failures", failures, 10)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=2000, help="checkpoint mutations (other parts scale with it)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--skip-peaks", action="store_true")
    parser.add_argument("--peaks-only", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    with tempfile.TemporaryDirectory() as directory:
        workdir = Path(directory)
        paths = base_models(rng, workdir)
        if not args.skip_peaks:
            loader_peaks(workdir, paths["plain"])
        if args.peaks_only:
            return 0
        found = checkpoint_mutations(rng, workdir, paths, args.cases)
        found += round_trips(rng, workdir, max(args.cases // 10, 20))
        found += merges(rng, max(args.cases // 10, 20))
        found += resumes(rng, workdir, max(args.cases // 20, 20))
    print(f"total findings: {len(found)}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
