"""Bias dataset builder against the simple dataset builder on the same one-table input.

Run from the repository root: ``.venv/bin/python benchmarks/bench_bias_builder.py [rows]`` (default 1e6).
One run per measurement. Prints times, peak traced memory and ratios against these targets;
never fails on a number:

- ``BiasDatasetBuilder.dataset`` (made-up protected column, and a named one) at most 1.2x
  ``SimpleDatasetBuilder.dataset`` on the same 20-column frame;
- its peak traced memory at most the simple builder's plus one column of the frame.
"""

from __future__ import annotations

import gc
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

N_FLOAT, N_INT, N_TEXT = 12, 4, 3  # plus the label: 20 columns


def make_frame(n_rows: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {f"f{i}": rng.normal(size=n_rows) for i in range(N_FLOAT)}
    columns.update({f"i{i}": rng.integers(0, 10**6, n_rows) for i in range(N_INT)})
    words = np.array(["alpha", "beta", "gamma", "delta", "epsilon"], dtype=object)
    columns.update({f"w{i}": rng.choice(words, n_rows) for i in range(N_TEXT)})
    columns["label"] = rng.integers(0, 2, n_rows)
    return pd.DataFrame(columns)


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def peak_memory(fn) -> int:
    gc.collect()
    tracemalloc.start()
    try:
        result = fn()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del result
    return peak


def main(n_rows: int) -> None:
    frame = make_frame(n_rows)
    column_bytes = int(frame["f0"].memory_usage(index=False, deep=False))
    print(f"{n_rows:,} rows x {frame.shape[1]} columns; one column holds {column_bytes / 2**20:.1f} MiB")

    def simple():
        return SimpleDatasetBuilder.dataset(frame)

    def bias_made_up():
        return BiasDatasetBuilder.dataset(frame)

    def bias_named():
        return BiasDatasetBuilder.dataset(frame, bias_params=BiasParams("i0", None, None, 1, 0))

    # The first call pays for imports (scikit-learn's splitter) and pandas' caches.
    simple()

    _, t_simple = timed(simple)
    m_simple = peak_memory(simple)
    print(f"\nSimpleDatasetBuilder.dataset {t_simple:8.2f} s   peak {m_simple / 2**20:,.0f} MiB")
    for label, fn in (("made-up protected column", bias_made_up), ("named protected column  ", bias_named)):
        _, t_bias = timed(fn)
        m_bias = peak_memory(fn)
        print(f"BiasDatasetBuilder.dataset, {label} {t_bias:8.2f} s   ratio {t_bias / t_simple:5.2f} (target <= 1.2)"
              f"   peak {m_bias / 2**20:,.0f} MiB, budget {(m_simple + column_bytes) / 2**20:,.0f} MiB")

    # The filled builders alone: the bias factory adds its protected column and shallow copies only.
    m_fill_simple = peak_memory(lambda: SimpleDatasetBuilder.from_dataframe(frame, (0.8, 0.2, 0.0)))
    m_fill_bias = peak_memory(lambda: BiasDatasetBuilder.from_dataframe(frame, (0.8, 0.2, 0.0)))
    print(f"\nfrom_dataframe alone: simple peak {m_fill_simple / 2**20:,.0f} MiB, bias (made-up column) "
          f"{m_fill_bias / 2**20:,.0f} MiB, difference {(m_fill_bias - m_fill_simple) / column_bytes:.1f} columns")


if __name__ == "__main__":
    main(int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000)
