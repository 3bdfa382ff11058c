"""Rule-engine statistics: the plain loops vs the native Spearman matrix and contingency chi-square,
then feature reduction and expectation generation on large frames (times printed, no reference).

Run from the repository root: ``.venv/bin/python benchmarks/bench_association.py``
(the working tree's package is used when its native core is built in place, else the installed one).
"""

import contextlib
import io
import os
import time
from pathlib import Path

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from harness import best_time  # noqa: E402
from vexo_lanthor.engine.anomaly_detection.core import wrapper_rules_helpers as helpers  # noqa: E402
from vexo_lanthor.engine.anomaly_detection.core.wrapper_classes import RuleEngine  # noqa: E402
from vexo_lanthor.kernels import association  # noqa: E402


def loops_matrix(data):
    """The matrix cell by cell with the plain loops, both triangles, as the contract writes it."""
    k = data.shape[1]
    return np.array([[helpers._spearman_corr(data[:, i], data[:, j]) for j in range(k)] for i in range(k)])


def report(title, size, args, reference, rivals):
    print(f"\n{title} ({size})")
    t_ref = best_time(lambda: reference(*args), repeat=1)
    print(f"  {'plain loops':<22} {t_ref:>10.4f} s")
    for name, fn in rivals:
        t = best_time(lambda: fn(*args), repeat=3)
        print(f"  {name:<22} {t:>10.6f} s   {t_ref / t:>9.1f}x")


def frame(rows, seed=0):
    """Eight columns: linked numbers, an integer code column, two categorical columns and noise."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    group = rng.choice(["a", "b", "c"], rows)
    return pd.DataFrame({
        "x": base, "y": 2 * base + rng.normal(scale=0.5, size=rows),
        "z": np.where(group == "a", base + 3, base), "code": rng.integers(0, 4, rows),
        "group": group, "colour": np.where(base > 0, "red", "blue"),
        "noise": rng.normal(size=rows), "flag": rng.random(rows) < 0.3,
    })


if __name__ == "__main__":
    native = association._association_kernel("spearman_matrix") is not None
    print(f"cores: {os.cpu_count()}, native kernels built: {native}")

    rng = np.random.default_rng(1)
    data = rng.normal(size=(20_000, 8))
    data[rng.random(data.shape) < 0.01] = np.nan
    data[:, 3] = np.round(data[:, 3], 1)  # ties
    assert association.spearman_matrix(data).tobytes() == loops_matrix(data).tobytes()
    report("Spearman matrix of dense ranks", "n = 20,000, k = 8", (data,), loops_matrix,
           [("numpy reference", association.spearman_matrix_reference), ("native", association.spearman_matrix)])

    table = rng.integers(0, 50, size=(300, 300))
    table[5, :] = 0
    assert association.contingency_chi2(table)[0] == helpers._chi2_contingency(table)
    report("contingency chi-square", "300 x 300", (table,), helpers._chi2_contingency,
           [("numpy reference", association.contingency_chi2_reference), ("native", association.contingency_chi2)])

    print("\nfeature reduction and expectation generation (smart adjustment, 5 iterations)")
    print(f"  {'rows':>10} {'reduce s':>10} {'generate s':>11} {'columns kept':>13}")
    for rows in (10**5, 10**6):
        sample = frame(rows)
        engine = RuleEngine(sample)
        start = time.perf_counter()
        engine.reduce_features()
        reduce_s = time.perf_counter() - start
        engine = RuleEngine(sample, max_iters=5)
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            engine.generate_expectations(smart_adjustment=True)
        generate_s = time.perf_counter() - start
        print(f"  {rows:>10,} {reduce_s:>10.3f} {generate_s:>11.3f} {engine.dataframe.shape[1]:>13}")
