"""Statistical anomaly tests: the cell-by-cell and per-pair forms against the native and vectorised ones.

Run from the repository root: ``.venv/bin/python benchmarks/bench_anomaly_tests.py``.

* `DominantTypeTest` and `TypeCheckTest` on a mixed object column (texts, integers, floats, missing
  values) of 10**5 to 10**7 cells, and `DominantTypeTest` on a float64 column: the reference maps
  ``type`` over every cell (timed up to 10**6 cells, scaled above).
* `CorrelationTest` (Spearman, then Pearson) on 10**5 x 20 and 10**6 x 20 tables: the reference calls
  scipy once per pair of columns (timed on 10**5 rows, scaled above); the largest difference from
  scipy's coefficients is printed too.
* `ZScoreTest` on a 10**6 x 5 table: time and peak traced memory, against the form that lists the
  column's numpy scalars and looks the flagged values up by label.
"""

import time
import tracemalloc

import numpy as np
import pandas as pd
from scipy.stats import norm, pearsonr, spearmanr

from harness import best_time, compare
from vexo_lanthor.engine.anomaly_detection.detectors.multivariate_tests import CorrelationTest
from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import (
    DominantTypeTest,
    TypeCheckTest,
    ZScoreTest,
    dominant_type_reference,
    type_check_reference,
)
from vexo_lanthor.kernels import text

TYPE_SIZES = [10**5, 10**6, 10**7]
REFERENCE_LIMIT = 10**6


def mixed_column(n: int) -> tuple[pd.DataFrame]:
    rng = np.random.default_rng(0)
    pool = np.array(["alpha", "beta", 7, 12, 2.5, None, "gamma"], dtype=object)
    return (pd.DataFrame({"c": pd.Series(pool[rng.integers(0, len(pool), size=n)], dtype=object)}),)


def float_column(n: int) -> tuple[pd.DataFrame]:
    values = np.random.default_rng(1).normal(size=n)
    values[::10] = np.nan
    return (pd.DataFrame({"c": values}),)


def dominant_reference(frame: pd.DataFrame) -> dict:
    return {"c": dominant_type_reference(frame["c"], 0.8)}


def type_check_cells(frame: pd.DataFrame) -> dict:
    return {"c": type_check_reference(frame["c"])}


def table(rows: int, columns: int = 20) -> tuple[pd.DataFrame]:
    rng = np.random.default_rng(2)
    base = rng.normal(size=rows)
    data = {f"f{k}": base * (k % 3) + rng.normal(size=rows) for k in range(columns - 2)}
    data["counts"] = rng.integers(0, 40, rows)
    data["flags"] = rng.normal(size=rows) > 0
    return (pd.DataFrame(data),)


def correlation_per_pair(method: str):
    correlate = pearsonr if method == "pearson" else spearmanr

    def run(data: pd.DataFrame) -> list:
        columns = list(data.columns)
        pairs = []
        for i in range(len(columns)):
            for j in range(i + 1, len(columns)):
                value = correlate(data[columns[i]], data[columns[j]])[0]
                pairs.append({"columns": (columns[i], columns[j]), "correlation_value": value,
                              "warning": abs(value) > 0.9})
        return pairs

    return run


def largest_difference(method: str, rows: int) -> float:
    (data,) = table(rows)
    found = CorrelationTest(method=method).run_test(data)["correlations"]
    expected = correlation_per_pair(method)(data)
    return max(abs(a["correlation_value"] - b["correlation_value"]) for a, b in zip(found, expected))


def z_score_listing_scalars(data: pd.DataFrame) -> dict:
    """The z-score steps with the lists made of numpy scalars and the flagged values looked up by label."""
    results = {}
    for label in data.columns:
        x = data[label]
        mean, std = x.mean(), x.std()
        z = (x - mean) / std
        p = 2 * (1 - norm.cdf(np.abs(z)))
        flagged = z.index[np.abs(z) > 3.0]
        results[label] = {"outlier_indices": list(flagged), "outlier_values": list(data.loc[flagged, label]),
                          "z_scores": list(z), "p_values": list(p)}
    return results


def time_and_peak(function, *args) -> tuple[float, float]:
    seconds = best_time(lambda: function(*args), repeat=1, min_time=0)
    tracemalloc.start()
    function(*args)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return seconds, peak / 2**20


if __name__ == "__main__":
    print(f"native type count: {'yes' if text._kernel('type_counts') is not None else 'no (reference only)'}")
    compare("DominantTypeTest, mixed object column (texts, integers, floats, missing)", TYPE_SIZES, mixed_column,
            dominant_reference, DominantTypeTest().run_test, reference_limit=REFERENCE_LIMIT)
    compare("TypeCheckTest, the same column", TYPE_SIZES, mixed_column, type_check_cells,
            TypeCheckTest().run_test, reference_limit=REFERENCE_LIMIT)
    compare("DominantTypeTest, float64 column with missing values", TYPE_SIZES, float_column, dominant_reference,
            DominantTypeTest().run_test, reference_limit=REFERENCE_LIMIT)

    for method in ("spearman", "pearson"):
        compare(f"CorrelationTest ({method}), 20 columns: 190 pairs", [10**5, 10**6], table,
                correlation_per_pair(method), CorrelationTest(method=method).run_test, reference_limit=10**5,
                repeat=1)
        print(f"  largest difference from scipy on 10**5 rows: {largest_difference(method, 10**5):.2e}")

    (data,) = table(10**6, 5)
    print("\nZScoreTest, 10**6 x 5 table")
    print(f"{'form':>28} {'seconds':>10} {'peak MiB':>10}")
    for name, function in [("numpy scalars, label lookup", z_score_listing_scalars),
                           ("ZScoreTest", ZScoreTest().run_test)]:
        seconds, peak = time_and_peak(function, data)
        print(f"{name:>28} {seconds:>10.3f} {peak:>10.1f}")
    start = time.perf_counter()
    ZScoreTest().run_test(data)
    print(f"  one more ZScoreTest run: {time.perf_counter() - start:.3f} s")
