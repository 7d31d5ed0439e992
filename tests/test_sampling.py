"""The uniform row sample a first pass over a file draws for the residual scale."""

import numpy as np
import pytest

from velomar.sampling import RowSample


def offered(sample, n, cuts, usable=None):
    values = np.arange(n, dtype=np.float64)
    labels = np.array([f"r{i}" for i in range(n)], dtype=object)
    for start, stop in zip(cuts, cuts[1:]):
        mask = None if usable is None else usable[start:stop]
        sample.add(start, {"x": values[start:stop], "level": labels[start:stop]}, mask)
    return sample.rows()


def test_sample_is_uniform_and_does_not_depend_on_the_batches():
    n, size = 40, 10
    counts = np.zeros(n)
    for seed in range(2_000):
        rows = offered(RowSample(size, seed), n, [0, 7, 25, 40])
        counts[rows["x"].astype(int)] += 1
    share = counts / 2_000
    # Each row is in the sample with chance 1/4 (standard error 0.0097 per row).
    assert np.all(np.abs(share - 0.25) < 0.045) and counts.sum() == 2_000 * size
    one = offered(RowSample(size, 3), n, [0, 40])
    split = offered(RowSample(size, 3), n, [0, 1, 13, 14, 40])
    assert np.array_equal(one["x"], split["x"]) and np.all(np.diff(one["x"]) > 0)
    assert list(one["level"]) == [f"r{int(i)}" for i in one["x"]]


@pytest.mark.parametrize("n, size, expected", [(8, 10, 8), (10, 10, 10), (30, 10, 10)])
def test_fewer_rows_than_the_size_are_all_taken(n, size, expected):
    usable = np.arange(n) % 4 != 1
    sample = RowSample(size)
    rows = offered(sample, n, [0, n // 2, n], usable)
    assert sample.seen == int(usable.sum()) and sample.taken == min(expected, sample.seen)
    assert not np.any(rows["x"].astype(int) % 4 == 1)
    if sample.seen <= size:
        assert np.array_equal(rows["x"], np.flatnonzero(usable))
