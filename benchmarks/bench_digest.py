"""Column hashes of a table's number blocks: the numpy reference against the native kernel, and the digest
of a let-go table against the transpose it replaced.

Run from the repository root: ``.venv/bin/python benchmarks/bench_digest.py``.
(1) The reference against the kernel on a block of 10 float columns laid out row by row (a table made of
    a 2-D array), 10**5 to 10**7 values a column; above 10**5 the reference is timed on a sample and scaled.
(2) The block of the helper's 480 KB table (6,000 rows, 10 columns): the kernel, laid out row by row and
    column by column, against the core of the digest it replaced (a contiguous copy of the block, then
    XXH3 of each column); then the whole `content_digest` of the table, its Python steps included.
(3) The cell hashes of a column of texts (all apart, repeated, with missing marks, of four bytes a code
    point, numpy's texts), 40,000 cells: the native kernel against pandas' `hash_array`, which it replaced.
"""

import numpy as np
import pandas as pd
import xxhash

from harness import best_time, compare
from vexo_lanthor.engine.implementations.scanner.helpers.value_release import content_digest
from vexo_lanthor.kernels.digest import column_hashes, column_hashes_reference, text_hashes


def row_major_block(n: int) -> tuple[np.ndarray]:
    # A table's block of a 2-D array: its columns are the rows of the transpose of a C-ordered array.
    return (np.random.default_rng(0).normal(size=(n, 10)).T,)


def transposed_then_hashed(block: np.ndarray) -> list[int]:
    rows = np.ascontiguousarray(block)
    return [xxhash.xxh3_64_intdigest(row) for row in rows]


def main() -> None:
    compare("column hashes of 10 float columns laid out row by row", [10**5, 10**6, 10**7], row_major_block,
            column_hashes_reference, column_hashes, reference_limit=10**5, repeat=3)
    frame = pd.DataFrame(np.full((6000, 10), 1.5))
    block = frame._mgr.blocks[0].values
    by_column = np.ascontiguousarray(block)
    print("\nthe helper's 480 KB table (6,000 x 10)")
    old = best_time(lambda: transposed_then_hashed(block), 5)
    for label, fn in [("kernel, row by row", lambda: column_hashes(block)),
                      ("kernel, column by column", lambda: column_hashes(by_column))]:
        took = best_time(fn, 5)
        print(f"  {label:<30} {took * 1e6:8.1f} us   transpose + XXH3 {old * 1e6:8.1f} us   {old / took:5.2f}x")
    # The whole digest: the kernel and its Python steps (labels, index, one update per column).
    print(f"  {'content_digest of the table':<30} {best_time(lambda: content_digest(frame), 5) * 1e6:8.1f} us")
    print("\ncell hashes of 40,000 texts")
    columns = {
        "all apart": [f"x{i}" for i in range(40_000)],
        "seven repeated": [f"k{i % 7}" for i in range(40_000)],
        "a tenth missing": [None if i % 10 == 0 else f"x{i}" for i in range(40_000)],
        "four bytes a code point": [f"\U0001F600{i}" for i in range(40_000)],
        "numpy texts": [np.str_(f"x{i}") for i in range(40_000)],
    }
    for label, cells in columns.items():
        column = np.array(cells, dtype=object)
        old = best_time(lambda: pd.util.hash_array(column), 5)
        took = best_time(lambda: text_hashes(column, pd.NA), 5)
        print(f"  {label:<30} {took * 1e6:8.1f} us   pandas hash_array {old * 1e6:8.1f} us   {old / took:5.2f}x")

if __name__ == "__main__":
    main()
