"""A float column holding -0.0 beside 0.0 (``np.round`` of values near zero, a file with "-0.0") finds what its
twin holding 0.0 alone finds, at the twin's cost: the same segments and issues in the root-cause scans and the
trees, and no search of it goes candidate by candidate where the twin's does not."""

import io
import warnings

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.algorithms import VexoDriftDecisionTreePandas, VexoMetricDecisionTreePandas
from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree
from vexo_lanthor.core.algorithms.decisiontree import SkewIssueDecisionTree, VexoBaseIssueDecisionTree
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoBaseEDADecisionTree, VexoEDADecisionTree
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vexo_lanthor.core.projects import Project

ROWS = 900
PARAMS = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                    negative_outcome_label=0)


def table(seed: int, drifted: bool, twin: bool) -> pd.DataFrame:
    """Rounded returns (a few levels: -1, -0, 0, 1, ...), rounded temperatures (many values around -0.0 and 0.0),
    a text column, a protected group, a 0/1 target and a prediction worse where the returns are positive."""
    rng = np.random.default_rng(seed)
    returns = np.round(rng.normal(0.0, 0.7, ROWS), 0)
    temperature = np.round(rng.normal(0.0, 0.4, ROWS) + 0.8 * (drifted & (returns > 0)), 1)
    if twin:
        returns, temperature = returns + 0.0, temperature + 0.0
    target = (rng.random(ROWS) < 0.5).astype(int)
    prediction = np.where((returns > 0) & (rng.random(ROWS) < 0.6), 1 - target, target)
    return pd.DataFrame({"returns": returns, "temperature": temperature,
                         "c": rng.choice(["u", "v", "w"], ROWS).astype(object),
                         "g": rng.choice(["a", "b"], ROWS).astype(object), "y": target, "p": prediction})


def read_as(frame: pd.DataFrame, form: str) -> pd.DataFrame:
    """The table as a user has it: as made, read back from a CSV file, or with nullable floats (one NA)."""
    if form == "csv":
        text = io.StringIO()
        frame.to_csv(text, index=False)
        return pd.read_csv(io.StringIO(text.getvalue()))
    if form == "Float64":
        out = frame.copy()
        for name in ("returns", "temperature"):
            out[name] = pd.array(frame[name].to_numpy(), dtype="Float64")
            out.loc[7, name] = pd.NA
        return out
    return frame


def test_the_tables_hold_both_zeros():
    frame = read_as(table(0, False, False), "csv")
    for name in ("returns", "temperature"):
        values = frame[name].to_numpy()
        zeros = values[values == 0]
        assert np.signbit(zeros).any() and not np.signbit(zeros).all()
    twin = table(0, False, True)
    assert not np.signbit(twin["temperature"].to_numpy()[twin["temperature"].to_numpy() == 0]).any()


class Counted:
    """Calls of the searches that go candidate by candidate (a node's candidates scored one at a time in Python)."""

    def __init__(self, monkeypatch):
        self.calls = 0
        for cls, name in ((VexoBaseDecisionTree, "score_split_continuous"),
                          (VexoBaseDecisionTree, "score_split_categorical"),
                          (VexoBaseEDADecisionTree, "_python_column_scores"),
                          (VexoBaseIssueDecisionTree, "_python_column_scores")):
            monkeypatch.setattr(cls, name, self.counting(getattr(cls, name)))

    def counting(self, method):
        def counted(*args, **kwargs):
            self.calls += 1
            return method(*args, **kwargs)
        return counted


def _rows(masks) -> list:
    return sorted(np.asarray(mask, dtype=bool).tobytes() for mask in masks)


def drift_tree(x, y):
    tree = VexoDriftDecisionTreePandas(x, y, "temperature", min_samples=40, max_depth=3, threshold=0.0,
                                       find_most_granular=True)
    tree.build_decision_tree()
    return [(rule, summary.number_of_samples) for rule, summary in tree.get_segments().items()]


def metric_tree(x, y):
    tree = VexoMetricDecisionTreePandas(x[["returns", "temperature", "c"]], x["y"], predictions=x["p"].to_numpy(),
                                        maximize=False, threshold=0.9, min_samples=40, max_depth=3,
                                        find_most_granular=True)
    tree.build_decision_tree()
    return [(rule, summary.number_of_samples) for rule, summary in tree.get_segments().items()]


def eda_tree(x, y):
    target = x["y"].to_numpy(dtype=float) + 2.0 * (x["returns"].to_numpy(dtype=float, na_value=0.0) > 0)
    tree = VexoEDADecisionTree(x[["returns", "temperature", "c"]], target, max_depth=3, min_samples=40)
    return sorted((rule, int(np.count_nonzero(entry[0]))) for rule, entry in tree.get_segments().items())


def skew_tree(x, y):
    tree = SkewIssueDecisionTree(x[["returns", "temperature", "c", "g"]], x["y"].to_numpy(), min_samples=40,
                                 protected="g", privileged="a", unprivileged="b", positive_class=1,
                                 negative_class=0, threshold=0.05, max_depth=3)
    return sorted((rule, int(np.count_nonzero(mask))) for rule, mask in tree.get_segments().items())


TREES = {"drift": drift_tree, "metric": metric_tree, "EDA": eda_tree, "skew": skew_tree}


@pytest.mark.parametrize("form", ["numpy", "csv", "Float64"])
@pytest.mark.parametrize("tree", sorted(TREES))
def test_every_tree_grows_its_twins_segments_at_its_twins_cost(tree, form, monkeypatch):
    counted = Counted(monkeypatch)
    found = []
    for twin in (False, True):
        counted.calls = 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            segments = TREES[tree](read_as(table(0, False, twin), form), read_as(table(1, True, twin), form))
        found.append((segments, counted.calls))
    assert len(found[1][0]) > 1
    assert found[0] == found[1]


def snapshot(twin: bool, form: str):
    def dataset(seed, drifted, name):
        frame = read_as(table(seed, drifted, twin), form)
        return BiasDatasetBuilder.dataset(frame, label="y", prediction="p", bias_params=PARAMS, name=name)

    kind = "twin" if twin else "zeros"
    return Project(f"zeros-{kind}-{form}").snapshots.create(
        name=kind, dataset=dataset(0, False, f"{kind} base"), comparison_dataset=dataset(1, True, f"{kind} later"),
        model=None, bias_params=PARAMS, generate_data_profiles=False)


SCANS = {
    "drift": lambda s: s.scan_drift_metrics_rca(),
    "bias": lambda s: s.scan_bias_metrics_rca(metric_filter=["demographic_parity"]),
    "accuracy": lambda s: s.scan_accuracy_metrics_rca(),
}


@pytest.mark.parametrize("form", ["numpy", "csv"])
@pytest.mark.parametrize("scan", sorted(SCANS))
def test_every_root_cause_scan_finds_its_twins_segments_at_its_twins_cost(scan, form, monkeypatch):
    counted = Counted(monkeypatch)
    found = []
    for twin in (False, True):
        made = snapshot(twin, form)
        counted.calls = 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            segments, issues, _ = SCANS[scan](made)
        rules = sorted(zip(segments["business_rule"].astype(str), segments["number_of_samples"].astype(int)))
        named = sorted(zip(issues["name"].astype(str), issues["segment"].astype(str))) if len(issues) else []
        found.append((rules, _rows(segments["mask"]), named, counted.calls))
    assert len(found[1][0]) > 1
    assert found[0] == found[1]
