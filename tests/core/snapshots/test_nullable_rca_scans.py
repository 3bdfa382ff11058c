"""The root-cause snapshot scans on nullable columns holding NA: they find what they find on the plain columns with
NaN and None (a missing cell of any dtype compares as NaN does), segments and issues alike."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import BiasDatasetBuilder
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.projects import Project

PARAMS = BiasParams("g", ["m"], ["f"], 1, 0)


class Threshold:
    """Predicts 1 where ``a`` is above 0, from the frame or its values."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = x["a"] if isinstance(x, pd.DataFrame) else np.asarray(x, dtype=object)[:, 0]
        return (pd.to_numeric(pd.Series(np.asarray(values, dtype=object))).to_numpy(dtype=float) > 0).astype(int)


def table(nullable: bool, seed=0, shift=0.0, rows=240, text="string[pyarrow]"):
    rng = np.random.default_rng(seed)
    a = rng.normal(shift, 1.0, rows)
    count = rng.integers(0, 6, rows).astype(float)
    flag = (rng.random(rows) < 0.5).astype(object)
    city = rng.choice(["rome", "oslo", "lima"], rows).astype(object)
    count[::7], flag[::5], city[::6] = np.nan, np.nan, np.nan
    # The shifted rows drift most where the text is missing: a drift tree splits on the text's gaps.
    a[::6] += 2 * shift
    frame = pd.DataFrame({"a": a, "count": count, "flag": flag, "city": city,
                          "g": rng.choice(["m", "f"], rows), "y": (a + rng.normal(0, 1, rows) > 0).astype(int)})
    if nullable:
        frame = frame.astype({"a": "Float64", "count": "Int64", "flag": "boolean", "city": text})
    return frame


def snapshot(nullable: bool, name: str, text="string[pyarrow]"):
    def dataset(frame, label):
        return BiasDatasetBuilder.dataset(frame, label="y", bias_params=PARAMS, cat_col=["count", "flag", "city"],
                                          cont_col=["a"], train_valid_test_splits=(0.7, 0.3, 0.0), name=label)

    model = Model(Threshold())
    base = dataset(table(nullable, text=text), "base")
    model.fit(base.features_training, base.target_training)
    return Project(name).snapshots.create(name=name, dataset=base, model=model, bias_params=PARAMS,
                                          comparison_dataset=dataset(table(nullable, seed=1, shift=1.0, text=text), "shifted"))


SCANS = {
    "accuracy": lambda s: s.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.9, 1.0)}, minimum_segment_size=20),
    "bias": lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity", "equal_opportunity"],
                                              minimum_segment_size=20),
    "drift": lambda s: s.scan_drift_metrics_rca(drift_measures=["psi"], features=["a", "city"], minimum_segment_size=20,
                                                find_most_granular=True),
}


@pytest.mark.slow
@pytest.mark.parametrize("text", ["string[pyarrow]", "string"])
@pytest.mark.parametrize("scan", list(SCANS))
def test_root_cause_scans_read_na_as_the_plain_columns_read_nan(store, scan, text):
    def found(nullable):
        segments, issues, _ = SCANS[scan](snapshot(nullable, f"{scan} {nullable} {text}", text=text))
        rules = sorted(zip(segments["business_rule"].astype(str), segments["number_of_samples"].astype(int)))
        values = sorted(round(float(v), 9) for v in issues[issues.columns[issues.columns.str.endswith("value")][0]]
                        if v == v) if len(issues) else []
        return rules, values

    plain, nullable = found(False), found(True)
    assert len(plain[0]) > 1, "the plain table gives segments to compare with"
    assert nullable == plain
