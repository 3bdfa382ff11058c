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


def dataset(rows: int, seed: int, shift: float) -> BiasPandasDataset:
    """12 continuous and 4 categorical features; a 0/1 target that follows ``f0``, and after ``shift`` also ``c0``."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"f{i}": rng.normal(loc=shift * (i % 3 == 0), size=rows).round(3) for i in range(12)})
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


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2438
    warnings.simplefilter("ignore")
    base, comparison = dataset(rows // 2, 0, 0.0), dataset(rows - rows // 2, 1, 0.8)
    options = dict(base_dataset=base, comparison_dataset=comparison, min_segment_size=max(rows // 100, 5))
    t_drift = timed(RCAFeatureDriftSegmentsStep(**options, drift_measures_list=[psi, jensen_shannon]))
    concept = dict(options, drift_measures_list=[kl_divergence, jensen_shannon_distance], features=["f0"])
    t_batched = timed(RCAConceptDriftSegmentsStep(**concept))
    batched_rows = concept_drift_decision_tree._ROWS_OF
    concept_drift_decision_tree._ROWS_OF = {}
    try:
        t_per_candidate = timed(RCAConceptDriftSegmentsStep(**concept))
    finally:
        concept_drift_decision_tree._ROWS_OF = batched_rows
    print(f"rows={rows:,} features=16  drift search (every feature) {t_drift:7.2f}s  concept-drift search (one "
          f"feature): per candidate {t_per_candidate:7.2f}s, batched {t_batched:7.2f}s  "
          f"per-candidate/batched {t_per_candidate / t_batched:5.1f}x  concept/drift {t_batched / t_drift:5.2f}x "
          f"(target within 3x)", flush=True)


if __name__ == "__main__":
    main()
