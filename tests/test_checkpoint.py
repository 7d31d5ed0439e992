"""Checkpoints: round trip, resuming on either backend, refused files, atomic writes."""

import hashlib
import io
import os
import pickle
import warnings
import zipfile

import numpy as np
import pytest

import velomar.estimator
import velomar.stream
import velomar.units
import velomar.inference
from velomar import backends

from test_estimator import BACKENDS, make_stream, needs_native
from velomar import CheckpointError, RenewableHuberRegressor, load_checkpoint
from velomar.checkpoint import FORMAT_VERSION


@pytest.fixture(scope="module")
def stream():
    return make_stream(n=900, p=3, seed=4)


def first_half(stream, backend="numpy", **params):
    X, y, _ = stream
    est = RenewableHuberRegressor(backend=backend, batch_size=150, **params)
    return est.fit(X[:450], y[:450], sample_weight=np.linspace(1.0, 2.0, 450))


@pytest.fixture
def checkpoint(stream, tmp_path):
    path = tmp_path / "model.npz"
    first_half(stream, penalty="l1").save(path)
    return path


@pytest.mark.parametrize("backend", BACKENDS)
def test_round_trip_restores_everything(stream, tmp_path, backend):
    X, y, _ = stream
    original = first_half(stream, backend, penalty="l1", dtype="float32", tau=2.0)
    path = tmp_path / "model.npz"
    original.save(path)
    loaded = RenewableHuberRegressor.load(path)
    assert loaded.get_params() == original.get_params()
    assert loaded.backend_ == backend
    for name in ("n_features_in_", "n_samples_seen_", "n_batches_", "weight_sum_", "scale_", "intercept_",
                 "diagnostics_"):
        assert getattr(loaded, name) == getattr(original, name), name
    assert loaded.stream_.scale_rows == original.stream_.scale_rows == "all 450 rows"  # the summary's "scale from"
    np.testing.assert_array_equal(loaded.coef_, original.coef_)
    for key, value in original.engine_state().items():
        np.testing.assert_array_equal(loaded.engine_state()[key], value)
    # The resumed stream continues exactly as the uninterrupted one.
    original.partial_fit(X[450:], y[450:])
    loaded.partial_fit(X[450:], y[450:])
    np.testing.assert_array_equal(loaded.coef_, original.coef_)


@needs_native
@pytest.mark.parametrize("saved_on, resumed_on", [("cuda", "numpy"), ("numpy", "cuda")])
def test_resume_on_the_other_backend(stream, tmp_path, saved_on, resumed_on):
    X, y, _ = stream
    path = tmp_path / "model.npz"
    first_half(stream, saved_on).save(path)
    resumed = load_checkpoint(path, backend=resumed_on)
    assert resumed.backend_ == resumed_on and resumed.backend == resumed_on
    resumed.partial_fit(X[450:], y[450:])
    uninterrupted = first_half(stream, saved_on).partial_fit(X[450:], y[450:])
    np.testing.assert_allclose(resumed.coef_, uninterrupted.coef_, rtol=1e-9)
    assert resumed.n_samples_seen_ == 900 and resumed.n_batches_ == 4


SCORE_ENTRIES = ["scores_status", "scores_rows", "scores_weight", "scores_psi_sq", "scores_psi_deriv", "scores_meat",
                 "scores_missing_rows", "scores_missing_reason"]
# Entries of format version 4: the score sums' degrees of freedom and the rows of a provisional scale.
V4_ENTRIES = ["scores_fitted_parameters", "kept_sizes", "kept_X", "kept_y", "kept_w", "kept_start",
              "kept_estimated_from", "kept_dropped", "n_samples_dropped", "information_squared", "drift_warned",
              "diagnostics_dropped", "diagnostics_drift_stat", "diagnostics_drift_df", "diagnostics_drift_pvalue",
              "diagnostics_scale_ratio", "diagnostics_prequential_mae"]


def entry_digest(member, data):
    return hashlib.sha256(member.encode() + b"\0" + data).hexdigest()


# Entries a version-5 file has and older ones do not.
ENTRIES_SINCE_5 = ("digests", "lineage", "kept_zero_weight")


def signed(fields):
    """`fields` with their "digests" entry computed anew: a file edited by someone who also updated them."""
    fields = {key: value for key, value in fields.items() if key != "digests"}
    listing = []
    for key in sorted(fields):
        buffer = io.BytesIO()
        np.lib.format.write_array(buffer, np.asanyarray(fields[key]), allow_pickle=True)
        listing.append([key, entry_digest(f"{key}.npy", buffer.getvalue())])
    return {**fields, "digests": np.array(listing, dtype=str).reshape(len(listing), 2)}


def rewrite(path, *, sign=True, **changes):
    """A copy of the checkpoint at `path` with entries replaced (None removes one).

    The copy's digests are updated (`sign`) so that the checks of the
    contents themselves are reached; with sign=False they are left as they
    were, as in a file damaged or edited by accident.
    """
    with np.load(path, allow_pickle=False) as data:
        fields = dict(data)
    for key, value in changes.items():
        if value is None:
            del fields[key]
        else:
            fields[key] = value
    if int(fields.get("format_version", FORMAT_VERSION)) < 5:
        fields = {key: value for key, value in fields.items() if key not in ENTRIES_SINCE_5}
    if sign and "digests" in fields:
        fields = signed(fields)
    target = path.with_name("changed.npz")
    np.savez(target, **fields)
    return target


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"format_version": np.array(FORMAT_VERSION + 1)}, f"checkpoint format version {FORMAT_VERSION + 1} is not"),
        ({"format": np.array("something-else")}, "not a velomar checkpoint"),
        ({"information": None}, "checkpoint has no 'information' entry"),
        ({"coefficients": np.zeros(3)}, r"coefficients have shape \(3,\), expected \(4,\)"),
        ({"information": np.zeros((4, 3))}, r"information have shape \(4, 3\), expected \(4, 4\)"),
        ({"coefficients": np.zeros(4, dtype=np.float32)}, "coefficients have dtype float32, expected float64"),
        ({"coefficients": np.array([0.0, np.nan, 0.0, 0.0])}, "coefficients contain NaN or infinity"),
        ({"information": np.full((4, 4), np.inf)}, "information contain NaN or infinity"),
        ({"n_samples_seen": np.array(-1)}, "damaged checkpoint: n_samples_seen must be between 0 and"),
        ({"batch_count": np.array(2**64 - 1, dtype=np.uint64)}, "batch_count must be between 0 and"),
        ({"coefficients": np.zeros(4, dtype=np.int8)}, r"coefficients have dtype int8"),
        ({"params": np.array('{"device_id": 1099511627776}')}, "invalid stored parameter: The 'device_id'"),
        ({"x_scale": np.zeros(3)}, "standardization scales must be finite and positive"),
        ({"target_name": np.array(["a", "b"])}, r"target_name has shape \(2,\)"),
        ({"weight_sum": np.array(np.inf)}, "weight_sum must be finite and non-negative"),
        ({"scale": np.array(0.0)}, "scale must be between 1e-150 and 1e150, got 0.0"),
        ({"n_features_in": np.array(2)}, r"coefficients have shape \(4,\), expected \(3,\)"),
        ({"params": np.array('{"tau": -1}')}, "invalid stored parameter: The 'tau' parameter"),
        ({"params": np.array('{"alpha": 1}')}, "unknown parameters alpha"),
        ({"diagnostics_rows": np.zeros(2, dtype=np.int64)}, "diagnostics columns do not match"),
        ({"coefficients": np.array([None, 1, 2, 3], dtype=object)}, "damaged checkpoint: entry 'coefficients'"),
        ({"scores_meat": np.zeros((4, 4))}, r"scores_meat has shape \(4, 4\), expected \(0, 0\)"),
        ({"scores_meat": np.zeros((5, 5))}, r"scores_meat has shape \(5, 5\) \(empty or 4 x 4\)"),
        ({"scores_psi_sq": np.array(-1.0)}, "score sums must be finite and non-negative"),
        ({"scores_rows": np.array(10**6)}, "scores_rows must be between 0 and 450"),
        ({"scores_status": np.array("lost")}, "scores_status must be one of kept, none, missing"),
        ({"scores_status": np.array("none")}, "keeps no score sums although covariance='model'"),
        ({"params": np.array('{"covariance": null}')}, "keeps score sums although covariance=None"),
        ({"params": np.array('{"tau": ' + "9" * 5000 + "}")}, "the stored parameters hold an integer of 5000 digits"),
        ({"params": np.array("[" * 30000 + "]" * 30000)}, "the stored parameters are not valid JSON"),
        ({"params": np.array('{"tau": [1.5]}')}, "the stored parameters tau are not plain values"),
        ({"scores_psi_deriv": np.array(1e6)}, r"scores_psi_deriv \(1e\+06\) exceeds the weight"),
        ({"scores_rows": np.array(0)}, "the score sums cover 0 rows of total weight"),
        ({"scores_weight": np.array(0.0), "scores_psi_deriv": np.array(0.0)}, "cover 450 rows of total weight 0"),
        ({"params": np.array('{"covariance": "sandwich"}'), "scores_meat": np.diag([1.0, 1.0, 1.0, -1.0])},
         "scores_meat is not positive semi-definite"),
        ({"params": np.array('{"covariance": "sandwich"}'), "scores_meat": np.triu(np.ones((4, 4)))},
         "scores_meat is not symmetric"),
        ({"params": np.array('{"covariance": "sandwich"}'), "scores_meat": np.zeros((4, 4))},
         "scores_meat and scores_psi_sq contradict each other"),
        ({"format_version": np.array(1)}, "format version 1 contradicts its entries: .*diagnostics_skipped, .*scores_meat"),
        ({"format_version": np.array(2)}, "format version 2 contradicts its entries: .*kept_X, .*scores_meat, .* in version 4"),
        ({"format_version": np.array(3)}, "format version 3 contradicts its entries: .*kept_X, .* in version 4"),
    ],
    ids=["version", "format", "missing entry", "short coefficients", "information shape", "dtype", "NaN",
         "infinity", "negative counter", "oversized counter", "integer coefficients", "huge device", "zero spread",
         "two targets", "infinite weight", "zero scale", "feature count", "bad parameter", "unknown parameter",
         "diagnostics", "pickled object", "meat for the model type", "meat shape", "negative sum", "score rows",
         "score status", "sums dropped", "sums without covariance", "5000-digit integer", "30000-deep JSON",
         "nested parameter", "derivative sum over the weight", "rows without weight", "weight without rows",
         "meat not semi-definite", "meat not symmetric", "meat zero with residuals", "version 1 with later entries",
         "version 2 with score sums", "version 3 with kept rows"],
)
def test_refused_checkpoints(checkpoint, changes, message):
    with pytest.raises(CheckpointError, match=message):
        load_checkpoint(rewrite(checkpoint, **changes))


def test_refused_files(checkpoint, tmp_path):
    text = tmp_path / "data.csv"
    text.write_text("a,b\n1,2\n")
    for path, message in [(text, "not a velomar checkpoint"), (tmp_path / "missing.npz", "no such file"),
                          (tmp_path, "is a directory")]:
        with pytest.raises(CheckpointError, match=message):
            load_checkpoint(path)
    with pytest.raises(CheckpointError, match="fitted with 3 features, but the data has 4"):
        load_checkpoint(checkpoint, n_features=4)
    with pytest.raises(ValueError, match="backend must be one of"):
        load_checkpoint(checkpoint, backend="gpu")


def test_interrupted_save_keeps_the_previous_checkpoint(stream, checkpoint, monkeypatch):
    previous = checkpoint.read_bytes()
    est = first_half(stream)
    est.partial_fit(*stream[:2])

    def interrupted(archive, name, data, *args, **kwargs):
        archive.fp.write(b"PK\x03\x04 partial")
        raise KeyboardInterrupt

    monkeypatch.setattr(zipfile.ZipFile, "writestr", interrupted)
    with pytest.raises(KeyboardInterrupt):
        est.save(checkpoint)
    monkeypatch.undo()
    assert checkpoint.read_bytes() == previous
    assert os.listdir(checkpoint.parent) == [checkpoint.name]
    est.save(checkpoint)
    assert load_checkpoint(checkpoint).n_batches_ == est.n_batches_


def test_unfitted_estimator_has_no_checkpoint(tmp_path):
    with pytest.raises(ValueError, match="not fitted yet"):
        RenewableHuberRegressor().save(tmp_path / "model.npz")
    assert not (tmp_path / "model.npz").exists()


def raw_entry(name, header, payload=b""):
    """A .npy entry with a hand-written header (a dict declaring any shape, or any text) and payload."""
    text = (header if isinstance(header, str) else repr(header)).encode("latin1")
    text += b" " * (-(len(text) + 11) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(text).to_bytes(2, "little") + text + payload


def replaced(path, target, name, data, compression=zipfile.ZIP_STORED, sign=True):
    """A copy of the archive at `path` with entry `name` written as raw bytes (its digest updated with `sign`)."""
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(target, "w") as copy:
        listing = None
        if sign and "digests.npy" in source.namelist():
            listing = np.load(io.BytesIO(source.read("digests.npy"))).tolist()
            listing = [row for row in listing if f"{row[0]}.npy" != name]
            if data is not None:
                listing.append([name[:-4], entry_digest(name, data)])
        for info in source.infolist():
            if info.filename != name and not (listing is not None and info.filename == "digests.npy"):
                copy.writestr(info, source.read(info))
        if data is not None:
            copy.writestr(name, data, compress_type=compression)
        if listing is not None:
            buffer = io.BytesIO()
            np.save(buffer, np.array(sorted(listing), dtype=str))
            copy.writestr("digests.npy", buffer.getvalue())
    return target


@pytest.mark.parametrize(
    "entry, data, compression, message",
    [
        ("information.npy", raw_entry("information", {"descr": "<f8", "fortran_order": False,
                                                      "shape": (2**20, 2**20)}), zipfile.ZIP_STORED,
         r"information have shape \(1048576, 1048576\), expected \(4, 4\)"),
        ("coefficients.npy", raw_entry("c", {"descr": "<f8", "fortran_order": False, "shape": (2**40,)}),
         zipfile.ZIP_STORED, r"coefficients have shape \(1099511627776,\)"),
        ("coefficients.npy", raw_entry("c", {"descr": "<f8", "fortran_order": False, "shape": (4,)}, b"\0" * 16),
         zipfile.ZIP_STORED, "entry 'coefficients' holds 16 bytes of data, its header declares 32"),
        ("coefficients.npy", raw_entry("c", {"descr": "<f8", "fortran_order": False, "shape": (4,)}, b"\0" * 32)
         + b"\0" * (8 << 20), zipfile.ZIP_DEFLATED, "entry 'coefficients' would inflate from"),
        ("params.npy", b"\x93NUMPY\x07\x00 garbage", zipfile.ZIP_STORED, "damaged checkpoint: entry 'params'"),
        ("coefficients.npy", raw_entry("c", "{'descr': '<f8', 'fortran_order': False, 'shape': "
                                            + "(" * 1000 + ")" * 1000 + "}"), zipfile.ZIP_STORED,
         "entry 'coefficients' cannot be read"),
        ("diagnostics_rows.npy", raw_entry("d", {"descr": "<i8", "fortran_order": False, "shape": (-1,)}),
         zipfile.ZIP_STORED, r"entry 'diagnostics_rows' declares a negative extent in shape \(-1,\)"),
    ],
    ids=["huge information", "2**40 coefficients", "short data", "decompression bomb", "bad header",
         "deeply nested header", "negative extent"],
)
def test_damaged_entries_are_refused_before_reading_their_data(checkpoint, tmp_path, entry, data, compression,
                                                                message):
    with pytest.raises(CheckpointError, match=message):
        load_checkpoint(replaced(checkpoint, tmp_path / "damaged.npz", entry, data, compression))


def test_unknown_compression_and_unknown_entries(checkpoint, tmp_path):
    """A deflated copy is read; an entry in an unknown compression method is damage."""
    with np.load(checkpoint) as data:
        np.savez_compressed(tmp_path / "deflated.npz", **data)
    np.testing.assert_array_equal(load_checkpoint(tmp_path / "deflated.npz").coef_, load_checkpoint(checkpoint).coef_)
    raw = bytearray(checkpoint.read_bytes())
    central = raw.rindex(b"coefficients.npy") - 46  # the name ends the directory record's fixed part
    assert raw[central:central + 4] == b"PK\x01\x02"
    raw[central + 10:central + 12] = (99).to_bytes(2, "little")  # the directory's compression method
    damaged = tmp_path / "method.npz"
    damaged.write_bytes(bytes(raw))
    with pytest.raises(CheckpointError, match="damaged checkpoint: entry 'coefficients'"):
        load_checkpoint(damaged)

    # An entry the format lacks is checked against the digests like any other, and otherwise ignored; one
    # added after the file was written is refused, and so is a bomb however it is listed.
    small = raw_entry("u", {"descr": "<f8", "fortran_order": False, "shape": (1,)}, b"\0" * 8)
    assert load_checkpoint(replaced(checkpoint, tmp_path / "extra.npz", "unknown.npy", small)).n_batches_ == 3
    with pytest.raises(CheckpointError, match="entry 'unknown' is not among the file's digests"):
        load_checkpoint(replaced(checkpoint, tmp_path / "added.npz", "unknown.npy", small, sign=False))
    with pytest.raises(CheckpointError, match="entry 'unknown' would inflate from"):
        load_checkpoint(replaced(checkpoint, tmp_path / "bomb.npz", "unknown.npy", b"\0" * (4 << 20),
                                 zipfile.ZIP_DEFLATED))


def test_names_and_target_are_kept(stream, tmp_path):
    pd = pytest.importorskip("pandas")
    X, y, _ = stream
    est = RenewableHuberRegressor(backend="numpy").fit(pd.DataFrame(X, columns=["a", "b", "c"]), y)
    est.target_name_ = "y2"
    est.save(tmp_path / "model.npz")
    loaded = load_checkpoint(tmp_path / "model.npz")
    assert loaded.feature_names_in_.tolist() == ["a", "b", "c"] and loaded.target_name_ == "y2"
    assert RenewableHuberRegressor.target_name_ is None and loaded.n_iter_ == est.n_iter_
    np.testing.assert_array_equal(loaded.predict(pd.DataFrame(X[:5], columns=["a", "b", "c"])), est.predict(X[:5]))


def test_version_1_checkpoints_are_still_read(stream, tmp_path, monkeypatch):
    """The first format kept the state in the units of the data, without standardization."""
    X, y, _ = stream
    monkeypatch.setattr(velomar.stream, "standardization",
                        lambda X, y, w, fit_intercept, scale: velomar.units.identity_standardization(X.shape[1]))
    original = first_half(stream, penalty="l1", scale=1.0)  # a given scale: no warm-up to refit
    monkeypatch.undo()
    original.save(tmp_path / "v2.npz")
    old = rewrite(tmp_path / "v2.npz", format_version=np.array(1), x_center=None, x_scale=None, y_center=None,
                  y_unit=None, target_name=None, diagnostics_skipped=None, **dict.fromkeys(SCORE_ENTRIES + V4_ENTRIES))
    loaded = load_checkpoint(old)
    np.testing.assert_allclose(loaded.predict(X), original.predict(X), rtol=1e-12)
    assert [r["skipped"] for r in loaded.diagnostics_] == [False] * 3
    original.partial_fit(X[450:], y[450:])
    loaded.partial_fit(X[450:], y[450:])
    np.testing.assert_allclose(loaded.coef_, original.coef_, rtol=1e-12)


@needs_native
def test_loading_without_a_device_falls_back_to_numpy(stream, tmp_path, monkeypatch):
    first_half(stream, "cuda").save(tmp_path / "model.npz")
    monkeypatch.setattr(backends, "cuda_available", lambda: False)
    with pytest.warns(velomar.estimator.BackendFallbackWarning, match="continues on backend 'numpy'"):
        assert load_checkpoint(tmp_path / "model.npz").backend_ == "numpy"
    with pytest.raises(backends.BackendUnavailableError):
        load_checkpoint(tmp_path / "model.npz", backend="cuda")


def test_save_errors_name_the_target(stream, tmp_path):
    from velomar.atomic import check_writable

    est = first_half(stream)
    (tmp_path / "adir").mkdir()
    for path, error in [(tmp_path / "adir", IsADirectoryError), (tmp_path / "missing" / "model.npz", OSError)]:
        for call in (lambda: est.save(path), lambda: check_writable(path)):
            with pytest.raises(error) as caught:
                call()
            assert caught.value.filename == str(path) and ".tmp" not in str(caught.value)
    check_writable(tmp_path / "model.npz")
    assert sorted(os.listdir(tmp_path)) == ["adir"]


def inference_stream():
    X, y, _ = make_stream(n=1200, p=3, seed=8)
    return X, y


@pytest.mark.parametrize("covariance, saved_on, resumed_on, carrier", [
    ("model", "numpy", "numpy", "checkpoint"),
    ("sandwich", "numpy", "numpy", "pickle"),
    pytest.param("sandwich", "cuda", "numpy", "checkpoint", marks=needs_native),
    pytest.param("model", "numpy", "cuda", "checkpoint", marks=needs_native),
    pytest.param("sandwich", "numpy", "cuda", "pickle", marks=needs_native),
])
def test_covariance_survives_a_resume(tmp_path, covariance, saved_on, resumed_on, carrier):
    """Score sums go into checkpoints and pickles and keep accumulating on either backend."""
    X, y = inference_stream()
    original = RenewableHuberRegressor(backend=saved_on, batch_size=200, covariance=covariance).fit(X[:600], y[:600])
    if carrier == "checkpoint":
        original.save(tmp_path / "model.npz")
        resumed = load_checkpoint(tmp_path / "model.npz", backend=resumed_on)
    else:
        resumed = pickle.loads(pickle.dumps(original))
        if resumed_on != saved_on:
            resumed.stream_.move_to(resumed_on)
    assert resumed.stream_.scores == original.stream_.scores and resumed.backend_ == resumed_on
    np.testing.assert_array_equal(resumed.cov_params_, original.cov_params_)
    for est in (original, resumed):
        est.partial_fit(X[600:900], y[600:900]).partial_fit(X[900:], y[900:])
    np.testing.assert_allclose(resumed.cov_params_, original.cov_params_, rtol=1e-9)
    uninterrupted = RenewableHuberRegressor(backend="numpy", batch_size=200, covariance=covariance)
    uninterrupted.fit(X[:600], y[:600]).partial_fit(X[600:900], y[600:900]).partial_fit(X[900:], y[900:])
    np.testing.assert_allclose(resumed.bse_, uninterrupted.bse_, rtol=1e-9)


def test_version_3_checkpoints_resume_with_their_scale_frozen(tmp_path):
    """Version 3 kept no rows for a provisional scale and counted p degrees of freedom in its score sums."""
    X, y = inference_stream()
    warm = RenewableHuberRegressor(backend="numpy", batch_size=100)
    for start in range(0, 300, 100):  # a stream, not fit(X, y): its first rows leave the scale provisional
        warm.partial_fit(X[start:start + 100], y[start:start + 100])
    assert warm.scale_warming_up_
    warm.save(tmp_path / "v4.npz")
    old = load_checkpoint(rewrite(tmp_path / "v4.npz", format_version=np.array(3), **dict.fromkeys(V4_ENTRIES)))
    assert not old.scale_warming_up_ and old.scale_ == warm.scale_
    assert old.stream_.scores.fitted_parameters == 4 < warm.stream_.scores.fitted_parameters
    np.testing.assert_array_equal(old.predict(X[:50]), warm.predict(X[:50]))
    old.partial_fit(X[300:], y[300:])
    assert old.scale_ == warm.scale_ and old.n_samples_seen_ == X.shape[0]


def test_version_2_checkpoints_are_read_without_covariance(tmp_path):
    """A stream resumed from a checkpoint without score sums says so, and stays without them."""
    X, y = inference_stream()
    RenewableHuberRegressor(backend="numpy", batch_size=200).fit(X[:600], y[:600]).save(tmp_path / "v3.npz")
    old = rewrite(tmp_path / "v3.npz", format_version=np.array(2), **dict.fromkeys(SCORE_ENTRIES + V4_ENTRIES))
    resumed = load_checkpoint(old)
    message = "checkpoint of format version 2, written before .* score sums.* 600 rows"
    with pytest.raises(velomar.inference.InferenceError, match=message + ".* 0 rows absorbed since"):
        resumed.summary()
    resumed.partial_fit(X[600:], y[600:])
    resumed.save(tmp_path / "again.npz")
    for est in (resumed, load_checkpoint(tmp_path / "again.npz")):
        with pytest.raises(velomar.inference.InferenceError, match=message + ".* 600 rows absorbed since"
                                                                             ".* fit the data again"):
            est.bse_
    # A new stream from the loaded estimator has them again.
    assert resumed.fit(X, y).bse_.shape == (4,)


def test_diagnostics_are_bounded_by_the_batch_count(checkpoint):
    """Runs of skipped batches are read as one record each: an 8-byte-per-record file cannot expand
    into millions of records, and the rows they stood for are kept."""
    import time

    with np.load(checkpoint) as data:
        columns = {key: data[key] for key in data.files if key.startswith("diagnostics_")}
    extra = 300_000
    padded = {}
    for key, column in columns.items():
        filler = {"diagnostics_skipped": True, "diagnostics_rows": 2, "diagnostics_converged": True}.get(key, 0)
        padded[key] = np.concatenate([np.full(extra, filler, dtype=column.dtype), column])
    padded["diagnostics_skipped"][extra + 1] = True  # one more skipped record between two absorbed ones
    padded["diagnostics_batch"][extra + 1] = padded["diagnostics_batch"][extra]
    started = time.perf_counter()
    loaded = load_checkpoint(rewrite(checkpoint, **padded))
    print(f"{extra + 3:,} stored records read in {time.perf_counter() - started:.2f} s")
    assert [record["skipped"] for record in loaded.diagnostics_] == [True, False, True, False]
    assert loaded.diagnostics_[0]["rows"] == 2 * extra and len(loaded.diagnostics_) <= 2 * loaded.n_batches_ + 1


def test_run_record_round_trip(stream, tmp_path, checkpoint):
    from velomar import save_checkpoint
    from velomar.checkpoint import RunRecord, run_record

    assert run_record(checkpoint) is None  # written without one
    record = RunRecord(source="data/part 1.csv", size=12_345, digest="0f" * 32, rows=4_000)
    save_checkpoint(first_half(stream), tmp_path / "run.npz", run=record)
    assert run_record(tmp_path / "run.npz") == record
    assert record.same_source(12_345, "0f" * 32) and not record.same_source(12_346, "0f" * 32)
    assert not RunRecord("standard input", -1, "", 10).same_source(-1, "")
    assert load_checkpoint(tmp_path / "run.npz").n_samples_seen_ == 450
    for changes, message in [({"run_rows": np.array(-5)}, "run_rows must be between 0"),
                             ({"run_source_digest": np.array("xyz")}, "not a hexadecimal digest"),
                             ({"run_source_size": None}, "the run record lacks run_source_size"),
                             ({"format": np.array("other")}, "not a velomar checkpoint")]:
        with pytest.raises(CheckpointError, match=message):
            run_record(rewrite(tmp_path / "run.npz", **changes))


def test_categorical_coding_round_trip(stream, tmp_path, checkpoint):
    from velomar import save_checkpoint
    from velomar.checkpoint import categorical_coding

    assert categorical_coding(checkpoint) is None  # written without one
    coding = {"features": ["a", "carrier", "b"], "levels": {"carrier": ["UA", "AA", "9E"]}, "full": ["carrier"]}
    save_checkpoint(first_half(stream), tmp_path / "coded.npz", coding=coding)
    assert categorical_coding(tmp_path / "coded.npz") == coding
    assert load_checkpoint(tmp_path / "coded.npz").n_samples_seen_ == 450
    for changes, message in [({"coding_levels": None}, "the categorical coding lacks coding_levels"),
                             ({"coding_level_counts": np.array([4])}, "coding_levels has shape"),
                             ({"coding_level_counts": np.array([0])}, "coding_level_counts must be positive"),
                             ({"coding_columns": np.array(["zz"])}, "categorical columns must be distinct features"),
                             ({"coding_full": np.array([1])}, "coding_full has dtype")]:
        with pytest.raises(CheckpointError, match=message):
            categorical_coding(rewrite(tmp_path / "coded.npz", **changes))
    # Entries of version 4 in a file that declares version 3.
    with pytest.raises(CheckpointError, match="coding_columns.* appeared in version 4"):
        load_checkpoint(rewrite(tmp_path / "coded.npz", format_version=np.array(3), **dict.fromkeys(V4_ENTRIES)))


HOSTILE_LEVELS = ["x", " x", "x ", "a,b", "k=v", "quote\"'", "line\nbreak", "tab\t", "é", "中文", "🙂", "\ud800",
                  "\x7f", "", "1e308", "NaN", "x" * 300]


def test_every_level_and_name_written_reads_back(stream, tmp_path):
    """Any text a level or name can hold survives the checkpoint, or is refused before anything is written."""
    from velomar import save_checkpoint
    from velomar.checkpoint import categorical_coding

    rng = np.random.default_rng(0)
    model = RenewableHuberRegressor(backend="numpy", scale=1.0).partial_fit(rng.normal(size=(40, 17)),
                                                                            rng.normal(size=40))
    coding = {"features": ["a", "cat"], "levels": {"cat": HOSTILE_LEVELS}, "full": []}
    save_checkpoint(model, tmp_path / "coded.npz", coding=coding)
    assert categorical_coding(tmp_path / "coded.npz") == coding
    assert load_checkpoint(tmp_path / "coded.npz").stream_.coding == coding
    # NumPy's fixed-width text drops a trailing NUL: 'x\0' would come back as 'x'.
    for where, value in [("levels", {"features": ["a", "cat"], "levels": {"cat": ["x", "x\0"]}, "full": []}),
                         ("feature names", ["a", "b\0", *map(str, range(15))])]:
        if where == "levels":
            with pytest.raises(ValueError, match=r"coding levels 'x\\x00' holds a NUL character"):
                save_checkpoint(model, tmp_path / "nul.npz", coding=value)
        else:
            model.feature_names_in_ = np.array(value, dtype=object)
            with pytest.raises(ValueError, match=r"feature names 'b\\x00' holds a NUL character"):
                model.save(tmp_path / "nul.npz")
        assert not (tmp_path / "nul.npz").exists()


def _duplicated(path, target, name):
    """A copy of the archive at `path` holding entry `name` twice (the second with other bytes)."""
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(target, "w") as copy:
        for info in source.infolist():
            copy.writestr(info, source.read(info))
        buffer = io.BytesIO()
        np.save(buffer, np.array(1e6))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # zipfile's "Duplicate name"
            copy.writestr(name, buffer.getvalue())
    return target


def test_changes_after_writing_are_refused_naming_the_entry(checkpoint, tmp_path):
    """Plausible edits (a centre, a unit, a counter, two entries swapped, one duplicated or added) load as
    another model unless the file's digests catch them."""
    with np.load(checkpoint) as data:
        fields = dict(data)
    cases = [
        ({"y_center": fields["y_center"] + 0.5}, "entry 'y_center' fails its digest check"),
        ({"y_unit": fields["y_unit"] * 2}, "entry 'y_unit' fails its digest check"),
        ({"n_samples_seen": fields["n_samples_seen"] + 1}, "entry 'n_samples_seen' fails its digest check"),
        ({"x_center": fields["x_scale"], "x_scale": fields["x_center"]}, "entry 'x_center' fails its digest check"),
        ({"lineage": np.array(["0" * 32])}, "entry 'lineage' fails its digest check"),
        ({"extra": np.zeros(1)}, "entry 'extra' is not among the file's digests"),
    ]
    for changes, message in cases:
        with pytest.raises(CheckpointError, match=message):
            load_checkpoint(rewrite(checkpoint, sign=False, **changes))
    with pytest.raises(CheckpointError, match="entry 'weight_sum' appears twice"):
        load_checkpoint(_duplicated(checkpoint, tmp_path / "twice.npz", "weight_sum.npy"))


@pytest.mark.parametrize("changes, message", [
    ({"y_center": np.array(1e308)}, "y_center lies beyond 1e150 of its unit"),
    ({"x_scale": np.array([1e-200, 1.0, 1.0])}, "scales must lie between 1e-150 and 1e150"),
    ({"n_samples_seen": np.array(2**63 - 10)}, r"n_samples_seen must be between 0 and 4611686018427387904 \(2\*\*62\)"),
    ({"batch_count": np.array(2**62 + 1)}, r"batch_count must be between 0 and"),
    ({"scores_psi_deriv": np.array(5e-324)}, "scores_psi_deriv is 5e-324, a subnormal number"),
], ids=["y_center 1e308", "tiny unit", "counter near int64", "counter beyond 2**62", "subnormal sum"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_values_outside_the_engines_domain_are_refused_alike(checkpoint, backend, changes, message):
    """Refused when read, before any engine exists, with the same message on every backend."""
    with pytest.raises(CheckpointError, match=message):
        load_checkpoint(rewrite(checkpoint, **changes), backend=backend)


def test_a_subnormal_curvature_sum_gives_no_bare_zero_division():
    scores = velomar.inference.ScoreAccumulator(3).add_sums(100, 100.0, 50.0, 5e-324)
    with pytest.raises(velomar.inference.InferenceError, match="too small to give a covariance"):
        velomar.inference.covariance(np.eye(3), scores, "model")


def test_a_model_fitted_on_a_device_this_machine_lacks_is_not_called_damaged(checkpoint):
    import json

    with np.load(checkpoint) as data:
        params = {**json.loads(str(data["params"])), "backend": "cuda", "device_id": 99}
    moved = rewrite(checkpoint, params=np.array(json.dumps(params)))
    with pytest.raises(CheckpointError, match="fitted on CUDA device 99, which this machine lacks .*backend='numpy'") \
            as refusal:
        load_checkpoint(moved)
    assert "damaged" not in str(refusal.value)
    assert load_checkpoint(moved, backend="numpy").n_samples_seen_ == 450
