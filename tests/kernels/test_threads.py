"""The native core's threaded kernels give the same bits on one thread as on several: the blocks they split
their input into, and the order their partial results are combined in, depend on the input alone.

A kernel runs as many threads as the processors its calling thread may run on allow (at most 8), so the
calling thread's processor affinity sets the count: one allowed processor is one thread. Each input is
large enough to be split into several blocks and run in parallel.
"""

import contextlib
import os

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.kernels import association, checksum, correlation, counts

pytestmark = pytest.mark.skipif(
    not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
    reason="needs at least two processors this process may run on")


@contextlib.contextmanager
def on_processors(count):
    """The calling thread, and the threads a kernel starts from it, on `count` of its allowed processors."""
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:count])
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def _frame(rows):
    generator = np.random.default_rng(7)
    return pd.DataFrame({
        "x": generator.normal(size=rows),
        "n": generator.integers(-10**12, 10**12, size=rows),
        "t": pd.Series(generator.integers(0, 500, size=rows)).map("label {}".format),
        "m": pd.array(np.where(generator.random(rows) < 0.1, None, generator.integers(0, 9, size=rows)),
                      dtype="Int64"),
    })


def _codes(rows):
    generator = np.random.default_rng(11)
    return generator.integers(-1, 12, size=rows), generator.integers(-1, 7, size=rows)


def _spread(rows, columns):
    generator = np.random.default_rng(13)
    table = generator.normal(size=(rows, columns))
    table[:, 1] = np.round(table[:, 1], 1)  # ties, ranked by their average
    return table


def _pair(rows):
    generator = np.random.default_rng(17)
    x = generator.normal(loc=1e6, scale=1e-3, size=rows)
    return x, 3 * x + generator.normal(scale=1e-4, size=rows)


# kernel, its input (made once a case), and what the answer is compared by: its bytes.
KERNELS = {
    "frame checksum": (checksum.frame_checksum, lambda: (_frame(120_000),)),
    "code counts": (lambda bins, codes: counts.count_codes(bins, codes, 12, 7), lambda: _codes(1 << 20)),
    "rank correlations": (association.spearman_matrix, lambda: (_spread(40_000, 30),)),
    "pearson": (correlation.safe_pearson, lambda: _pair(1 << 20)),
}


def _bits(answer):
    if isinstance(answer, np.ndarray):
        return answer.dtype.str, answer.shape, answer.tobytes()
    if isinstance(answer, (float, np.floating)):
        return np.float64(answer).tobytes()
    return answer


@pytest.mark.parametrize("kernel", KERNELS)
def test_a_kernel_gives_the_same_bits_on_one_thread_as_on_several(kernel):
    run, make = KERNELS[kernel]
    arguments = make()
    with on_processors(1):
        one = run(*arguments)
    several = min(4, len(os.sched_getaffinity(0)))
    with on_processors(several):
        assert len(os.sched_getaffinity(0)) == several
        many = run(*arguments)
    assert _bits(many) == _bits(one)
