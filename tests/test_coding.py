"""Treatment coding of categorical columns: levels, indicator columns, unseen and missing levels."""

import numpy as np
import pytest

from velomar.coding import CategoricalCoding, CodingError, UnknownLevelError, sorted_levels


def batch(carrier, origin=None):
    columns = {"x": np.arange(len(carrier), dtype=float), "carrier": np.array(carrier, dtype=object)}
    if origin is not None:
        columns["origin"] = np.array(origin, dtype=object)
    return columns


@pytest.mark.parametrize("values, levels", [
    (["UA", "9E", "AA", "UA"], ["9E", "AA", "UA"]),
    (["10", "2", "1", "2"], ["1", "2", "10"]),        # numbers in numeric order
    (["1.5", "-3", "1e1"], ["-3", "1.5", "1e1"]),
    (["10", "2", "x"], ["10", "2", "x"]),             # any text: as text
    (["nan", "1"], ["1", "nan"]),                     # NaN is not a number to sort by
])
def test_levels_from_a_batch_are_sorted(values, levels):
    assert sorted_levels(values) == levels


def test_treatment_coding_drops_the_reference_and_marks_missing_rows():
    coding = CategoricalCoding.from_batch(["x", "carrier"], ["carrier"], {},
                                          batch(["UA", "AA", None, "DL", "UA"]))
    assert coding.names == ["x", "carrier[DL]", "carrier[UA]"] and coding.reference("carrier") == "AA"
    columns, unknowns = coding.encode(batch(["UA", "AA", None, "DL", "UA"]))
    assert list(columns) == coding.names and not unknowns
    np.testing.assert_array_equal(columns["carrier[DL]"], [0, 0, np.nan, 1, 0])
    np.testing.assert_array_equal(columns["carrier[UA]"], [1, 0, np.nan, 0, 1])
    np.testing.assert_array_equal(columns["x"], np.arange(5.0))


def test_declared_levels_and_every_level_without_an_intercept():
    coding = CategoricalCoding.from_batch(["carrier", "x", "origin"], ["carrier", "origin"],
                                          {"carrier": ["UA", "AA"]}, batch(["AA", "UA"], ["LGA", "JFK"]),
                                          intercept=False)
    # The first categorical column keeps every level, the others drop their reference.
    assert coding.names == ["carrier[UA]", "carrier[AA]", "x", "origin[LGA]"]
    assert coding.reference("carrier") is None and coding.reference("origin") == "JFK"
    assert CategoricalCoding.from_plain(coding.to_plain()) == coding


def test_unseen_levels_raise_or_become_the_reference():
    coding = CategoricalCoding(["x", "carrier"], {"carrier": ["AA", "UA"]})
    rows = batch(["UA", "ZZ", "AA", "ZZ", "YY"])
    with pytest.raises(UnknownLevelError) as raised:
        coding.encode(rows)
    assert (raised.value.column, raised.value.level, raised.value.row) == ("carrier", "ZZ", 1)
    # Rows left out (incomplete ones) are neither checked nor coded.
    columns, _ = coding.encode(batch(["UA", "ZZ"]), rows=np.array([True, False]))
    np.testing.assert_array_equal(columns["carrier[UA]"], [1, np.nan])
    columns, unknowns = coding.encode(rows, unknown="reference")
    np.testing.assert_array_equal(columns["carrier[UA]"], [1, 0, 0, 0, 0])
    assert unknowns == {("carrier", "ZZ"): 2, ("carrier", "YY"): 1}


@pytest.mark.parametrize("features, levels, full, message", [
    (["x"], {"carrier": ["a", "b"]}, (), "categorical column 'carrier' is not a feature"),
    (["carrier"], {"carrier": ["a", "b", "a"]}, (), "column 'carrier' names level 'a' twice"),
    (["carrier"], {"carrier": ["a"]}, (), r"column 'carrier' has 1 level \('a'\); .* at least two"),
    (["carrier"], {"carrier": []}, ["carrier"], "column 'carrier' has 0 levels"),
    (["carrier", "carrier[b]"], {"carrier": ["a", "b"]}, (), r"two design columns would be named 'carrier\[b\]'"),
])
def test_refused_codings(features, levels, full, message):
    with pytest.raises(CodingError, match=message):
        CategoricalCoding(features, levels, full=full)


def test_a_level_holding_a_nul_character_is_refused():
    """A checkpoint could not tell 'x\0' from 'x'; the coding refuses it in one line."""
    with pytest.raises(CodingError, match=r"column 'cat' has level 'x\\x00', which holds a NUL character"):
        CategoricalCoding(["cat"], {"cat": ["x", "x\0"]})
