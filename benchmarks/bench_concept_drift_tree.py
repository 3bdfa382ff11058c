"""The concept-drift root-cause search for one feature against the drift root-cause search over every feature of
the same table (2,438 rows by default, 16 features, a base and a comparison half), with the concept-drift
tree's candidates measured all at once and, as the reference, one measure call per candidate, side and class.

Run with the installed package: ``.venv/bin/python benchmarks/bench_concept_drift_tree.py [rows]``.
"""

import logging
import sys
import time
import warnings

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms import concept_drift_decision_tree
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.measures.drift_measures import jensen_shannon, jensen_shannon_distance, kl_divergence, psi
from vexo_lanthor.core.pipelines.identify_rca_concept_drift_pipeline import RCAConceptDriftSegmentsStep
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import RCAFeatureDriftSegmentsStep
from vexo_lanthor.core.pipelines.pipeline import Pipeline


def dataset(rows: int, seed: int, shift: float, zero_signs: bool = False) -> BiasPandasDataset:
    """12 continuous and 4 categorical features; a 0/1 target that follows ``f0``, and after ``shift`` also ``c0``.

    Readings rounded to 3 places; with ``zero_signs`` the small negative ones keep their -0.0 (which keeps
    the trees' sweep away from a column), else they read 0.0.
    """
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"f{i}": rng.normal(loc=shift * (i % 3 == 0), size=rows).round(3) for i in range(12)})
    if not zero_signs:
        frame += 0.0
    for i in range(4):
        frame[f"c{i}"] = rng.integers(0, 5, rows)
    score = frame["f0"] + shift * (frame["c0"] == 2) + rng.normal(size=rows)
    target = pd.Series((score > 0).astype(int), name="approved")
    col = {"features_col": list(frame.columns), "cat_col": [f"c{i}" for i in range(4)],
           "cont_col": [f"f{i}" for i in range(12)]}
    return BiasPandasDataset(x_train=frame, y_train=target, col=col, target_name="approved", is_algorithmic=True)


def timed(step) -> float:
    start = time.perf_counter()
    step.execute(logging.getLogger("bench"), Pipeline(name="bench"))
    return time.perf_counter() - start


def concept_times(rows: int, zero_signs: bool) -> tuple[float, float]:
    """(batched, per candidate) seconds of the concept-drift search for one feature."""
    base, comparison = dataset(rows // 2, 0, 0.0, zero_signs), dataset(rows - rows // 2, 1, 0.8, zero_signs)
    concept = dict(base_dataset=base, comparison_dataset=comparison, min_segment_size=max(rows // 100, 5),
                   drift_measures_list=[kl_divergence, jensen_shannon_distance], features=["f0"])
    t_batched = timed(RCAConceptDriftSegmentsStep(**concept))
    batched_rows = concept_drift_decision_tree._ROWS_OF
    concept_drift_decision_tree._ROWS_OF = {}
    try:
        t_per_candidate = timed(RCAConceptDriftSegmentsStep(**concept))
    finally:
        concept_drift_decision_tree._ROWS_OF = batched_rows
    return t_batched, t_per_candidate


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2438
    warnings.simplefilter("ignore")
    base, comparison = dataset(rows // 2, 0, 0.0), dataset(rows - rows // 2, 1, 0.8)
    t_drift = timed(RCAFeatureDriftSegmentsStep(base_dataset=base, comparison_dataset=comparison,
                                                min_segment_size=max(rows // 100, 5),
                                                drift_measures_list=[psi, jensen_shannon]))
    print(f"rows={rows:,} features=16  drift root-cause search over every feature {t_drift:7.2f}s", flush=True)
    for zero_signs, label in ((False, "sweep"), (True, "both zero signs, no sweep")):
        t_batched, t_per_candidate = concept_times(rows, zero_signs)
        print(f"  concept-drift search, one feature ({label}): per candidate {t_per_candidate:7.2f}s, batched "
              f"{t_batched:6.2f}s  per-candidate/batched {t_per_candidate / t_batched:5.1f}x  "
              f"batched/drift search {t_batched / t_drift:5.2f}x (target: within 3x)", flush=True)


if __name__ == "__main__":
    main()
