"""Row checksum of pandas tables: row-wise pandas reference vs the native MD5 kernel.

Run from the repository root: ``.venv/bin/python benchmarks/bench_checksum.py``.
Two frames of 20 columns: all numeric (ints, float64, float32) and mixed
(numbers, booleans, texts, a categorical, timestamps, nullable ints).  Above
10**5 rows the reference is timed on a 10**5-row sample and scaled.
"""

import numpy as np
import pandas as pd

from harness import compare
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


if __name__ == "__main__":
    for title, make in [("numeric frame, 20 columns (rows)", numeric_frame), ("mixed frame, 20 columns (rows)", mixed_frame)]:
        frame = make(1000)[0]
        assert frame_checksum(frame) == frame_checksum_reference(frame)
        compare(title, SIZES, make, frame_checksum_reference, frame_checksum, reference_limit=REFERENCE_LIMIT, repeat=2)
