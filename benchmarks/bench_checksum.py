"""Row checksum of pandas tables: row-wise pandas reference vs the native MD5 kernel.

Run from the repository root: ``.venv/bin/python benchmarks/bench_checksum.py``.
Two frames of 20 columns: all numeric (ints, float64, float32) and mixed
(numbers, booleans, texts, a categorical, timestamps, nullable ints).  Above
10**5 rows the reference is timed on a 10**5-row sample and scaled.  Then the
same column mixes in wide tables (10,000 x 10 and 100,000 x 5: columns x rows),
and one object column of long texts holding an emoji.
"""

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
