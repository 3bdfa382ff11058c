"""The infer-protected data pipeline at 1e6 rows x 20 features (1e5 subjects, a fitted logistic regression), with
per-step times; and the vectorised inference against the per-subject loop at 1e5 rows, 1e4 subjects.

Run from the repository root: ``.venv/bin/python benchmarks/bench_data_pipelines.py [rows]``.
"""

import logging
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.preprocessing import LabelEncoder  # noqa: E402

from harness import best_time  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset  # noqa: E402
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate  # noqa: E402
from vexo_lanthor.core.models import Model  # noqa: E402
from vexo_lanthor.core.pipelines.infer_protected_pipeline import (  # noqa: E402
    InferProtectedDataPipeline,
    infer_row_classes,
    infer_row_classes_reference,
)

N_FEATURES = 20
PARAMS = BiasParams(protected="group", privileged=["p"], unprivileged=["u"], positive_outcome_label=1,
                    negative_outcome_label=0)
LOOKUP = {"18-25": (0.95, 0.05), "26-40": (0.8, 0.2), "41-60": (0.2, 0.8), "61+": (0.05, 0.95)}
ENCODER = LabelEncoder().fit(list(LOOKUP))


def table(n: int, n_subjects: int, rng: np.random.Generator) -> pd.DataFrame:
    frame = pd.DataFrame({f"f{i}": rng.normal(size=n) for i in range(N_FEATURES - 2)})
    frame["subject"] = rng.integers(0, n_subjects, n)
    # Label-encoded, as the pipelines take their data; the encoder decodes the codes for the lookup.
    frame["age_group"] = ENCODER.transform(rng.choice(list(LOOKUP), n))
    frame["approved"] = (frame["f0"] + rng.normal(scale=0.5, size=n) > 0).astype(int)
    frame["group"] = "p"
    return frame


def dataset(frame: pd.DataFrame) -> BiasPandasDataset:
    n = len(frame)
    cuts = [0, int(n * 0.6), int(n * 0.9), n]
    features = [c for c in frame.columns if c not in ("approved", "group")]
    col = {"features_col": features, "cat_col": ["age_group", "subject"],
           "cont_col": [c for c in features if c not in ("age_group", "subject")]}
    parts = {}
    for split, start, stop in zip(("train", "valid", "test"), cuts, cuts[1:]):
        rows = frame.iloc[start:stop].reset_index(drop=True)
        parts[f"x_{split}"], parts[f"y_{split}"] = rows[features], rows["approved"]
        parts[f"protected_{split}"] = rows["group"]
    return BiasPandasDataset(col=col, target_name="approved", protected_name="group", **parts)


def timed_steps(pipeline) -> dict:
    """Run the pipeline once, timing each step."""
    times = {}
    pipeline.init_steps()
    for step in pipeline.steps:
        execute = step.execute

        def timed(log, owner, _execute=execute, _name=type(step).__name__):
            start = time.perf_counter()
            _execute(log, owner)
            times[_name] = time.perf_counter() - start

        step.execute = timed
    start = time.perf_counter()
    pipeline.run()
    times["whole run"] = time.perf_counter() - start
    return times


def main() -> None:
    logging.disable(logging.WARNING)
    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(0)
    frame = table(rows, rows // 10, rng)
    data = dataset(frame)
    model = Model(model_fitted=LogisticRegression(max_iter=200).fit(data.features_training,
                                                                      data.target_training))
    pipeline = InferProtectedDataPipeline(data, {"age_group": ENCODER}, PARAMS, model, [accuracy, true_pos_rate],
                                          infer_feature="over_40", linked_feature="age_group",
                                          data_key_column="subject", feature_prob_lookup=LOOKUP)
    print(f"InferProtectedDataPipeline.run, {rows:,} rows x {N_FEATURES} features, {rows // 10:,} subjects")
    times = timed_steps(pipeline)
    for name, seconds in times.items():
        print(f"  {name:<28} {seconds:8.3f} s")
    share = times["ProtectedInferenceStep"] / times["whole run"]
    print(f"  inference share of the run: {share:.2%} (target at most 20%)")

    small = table(100_000, 10_000, np.random.default_rng(1))
    keys, linked = small["subject"], small["age_group"]

    def decode(value):
        return ENCODER.inverse_transform([int(value)])[0]

    t_vector = best_time(lambda: infer_row_classes(keys, linked, LOOKUP, decode, 0.5, 0.5))
    t_reference = best_time(lambda: infer_row_classes_reference(keys, linked, LOOKUP, decode, 0.5, 0.5), repeat=1)
    assert np.array_equal(infer_row_classes(keys, linked, LOOKUP, decode, 0.5, 0.5),
                          infer_row_classes_reference(keys, linked, LOOKUP, decode, 0.5, 0.5))
    print(f"\nInference, 100,000 rows, 10,000 subjects: per-subject loop {t_reference:.3f} s, "
          f"vectorised {t_vector:.4f} s, ratio {t_reference / t_vector:.0f}x (target at least 100x)")


if __name__ == "__main__":
    main()
