"""Row checksum of pandas tables: row-wise pandas reference vs the native MD5 kernel.

Run from the repository root: ``.venv/bin/python benchmarks/bench_checksum.py [--dated]``.
Two frames of 20 columns: all numeric (ints, float64, float32) and mixed
(numbers, booleans, texts, a categorical, timestamps, nullable ints).  Above
10**5 rows the reference is timed on a 10**5-row sample and scaled.  Then the
same column mixes in wide tables (10,000 x 10 and 100,000 x 5: columns x rows),
and one object column of long texts holding an emoji.  Last, a 20-column frame with a datetime
column of distinct seconds (10 float, 5 int, 3 text with gaps, a bool, a datetime) against the
row-wise reference and against ``pd.util.hash_pandas_object(df).sum()`` (pandas' own hash of the
same table, which renders no text: the floor the checksum is compared with).
"""

import sys

import numpy as np
import pandas as pd

from harness import best_time, compare
from vexo_lanthor.kernels.checksum import frame_checksum, frame_checksum_reference

SIZES = [10**5, 10**6]
REFERENCE_LIMIT = 10**5


def numeric_frame(n: int) -> tuple[pd.DataFrame]:
    rng = np.random.default_rng(0)
    data = {f"f{i}": rng.normal(size=n) for i in range(10)}
    data.update({f"i{i}": rng.integers(-(10**6), 10**6, size=n) for i in range(5)})
    data.update({f"s{i}": rng.normal(size=n).astype(np.float32) for i in range(5)})
    return (pd.DataFrame(data),)


def mixed_frame(n: int) -> tuple[pd.DataFrame]:
    rng = np.random.default_rng(1)
    data = {f"f{i}": rng.normal(size=n) for i in range(8)}
    data.update({f"i{i}": rng.integers(0, 1000, size=n) for i in range(4)})
    data.update({f"b{i}": rng.random(n) < 0.5 for i in range(2)})
    words = np.array(["alpha", "beta", "gamma", None, "delta epsilon"], dtype=object)
    data.update({f"t{i}": rng.choice(words, size=n) for i in range(2)})
    data["id"] = np.array([f"row-{k}" for k in range(n)], dtype=object)
    data["cat"] = pd.Categorical(rng.choice(["red", "green", "blue"], size=n))
    data["when"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3650, size=n), unit="D")
    data["nullable"] = pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 50, size=n)), dtype="Int64")
    return (pd.DataFrame(data),)


def dated_frame(n: int) -> tuple[pd.DataFrame]:
    """10 float, 5 int, 3 text (with missing values), a bool and a datetime of distinct seconds."""
    rng = np.random.default_rng(2)
    data = {f"f{i}": rng.normal(size=n) for i in range(10)}
    data.update({f"i{i}": rng.integers(0, 10**6, size=n) for i in range(5)})
    words = np.array(["alpha", "beta", None, "gamma delta"], dtype=object)
    data.update({f"t{i}": rng.choice(words, size=n) for i in range(3)})
    data["b"] = rng.random(n) < 0.5
    data["when"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, size=n), unit="s")
    return (pd.DataFrame(data),)


def against_pandas_hash(sizes) -> None:
    print("\n20 columns with a datetime (10 float, 5 int, 3 text, a bool, a datetime): the row-wise reference, "
          "the native checksum and pandas' hash_pandas_object")
    print(f"{'rows':>12} {'reference s':>14} {'native s':>10} {'pandas hash s':>14} {'ref/native':>11} "
          f"{'native/hash':>12}")
    for n in sizes:
        (frame,) = dated_frame(n)
        t_native = best_time(lambda: frame_checksum(frame), 3)
        t_hash = best_time(lambda: pd.util.hash_pandas_object(frame).sum(), 3)
        if n > REFERENCE_LIMIT:
            (sample,) = dated_frame(REFERENCE_LIMIT)
            t_ref, mark = best_time(lambda: frame_checksum_reference(sample), 1) * n / REFERENCE_LIMIT, " est."
        else:
            t_ref, mark = best_time(lambda: frame_checksum_reference(frame), 1), ""
        print(f"{n:>12,} {t_ref:>14.4f} {t_native:>10.4f} {t_hash:>14.4f} {t_ref / t_native:>10.1f}x "
              f"{t_native / t_hash:>11.2f}x{mark}")


WIDE_SHAPES = [(10_000, 10), (100_000, 5)]


def wide_frame(make, columns: int, rows: int) -> pd.DataFrame:
    """``columns`` columns of ``rows`` rows, repeating the column mix of ``make``."""
    base = make(rows)[0]
    repeats = -(-columns // base.shape[1])
    frame = pd.concat([base] * repeats, axis=1).iloc[:, :columns]
    frame.columns = range(columns)
    return frame.copy()


def wide_tables() -> None:
    print(f"\nwide tables{'shape':>14} {'reference s':>14} {'native s':>12} {'ratio':>10}")
    for title, make in [("numeric", numeric_frame), ("mixed", mixed_frame)]:
        for columns, rows in WIDE_SHAPES:
            frame = wide_frame(make, columns, rows)
            assert frame_checksum(frame) == frame_checksum_reference(frame)
            t_ref = best_time(lambda: frame_checksum_reference(frame), 2)
            t_native = best_time(lambda: frame_checksum(frame), 2)
            shape = f"{columns:,} x {rows}"
            print(f"{title:>8} {shape:>16} {t_ref:>14.6f} {t_native:>12.6f} {t_ref / t_native:>9.1f}x")


def long_texts(n: int) -> tuple[pd.DataFrame]:
    """One object column of ``n`` texts of 1,000 characters, each holding one emoji."""
    cells = np.empty(n, dtype=object)
    for i in range(n):
        cells[i] = "\N{GRINNING FACE}" + f"{i:0999d}"
    return (pd.DataFrame({"t": cells}),)


if __name__ == "__main__":
    (small,) = dated_frame(1000)
    assert frame_checksum(small) == frame_checksum_reference(small)
    if "--dated" in sys.argv:  # the datetime frame alone
        against_pandas_hash(SIZES)
        sys.exit()
    for title, make in [("numeric frame, 20 columns (rows)", numeric_frame), ("mixed frame, 20 columns (rows)", mixed_frame)]:
        frame = make(1000)[0]
        assert frame_checksum(frame) == frame_checksum_reference(frame)
        compare(title, SIZES, make, frame_checksum_reference, frame_checksum, reference_limit=REFERENCE_LIMIT, repeat=2)
    wide_tables()
    compare(
        "one column of 1,000-character texts holding an emoji (rows)",
        [10**5],
        long_texts,
        frame_checksum_reference,
        frame_checksum,
        repeat=1,
    )
    against_pandas_hash(SIZES)
