"""The metric tree over datasets: configuration, the prediction table and cache, and split scoring."""

import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from support.dataset_trees import bias_dataset, simple_dataset

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import DatasetTreeNode, SplitMode, SplitResult
from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.metrics.accuracy import accuracy

LOGGER = "VexoMetricDecisionTree"


class Constant:
    """A model predicting one value for every row; counts its calls."""

    def __init__(self, value=1):
        self.value = value
        self.calls = 0

    def predict(self, data):
        self.calls += 1
        return np.full(len(data), self.value)


class NoCache(SimplePandasDataset):
    """A simple dataset that never answers from a prediction cache."""

    def get_predictions_cache(self):
        return None


def recording_metric():
    calls = []

    def sizes(pred=None, label=None, protected=None, **kwargs):
        calls.append({"pred": pred, "label": label, "protected": protected, **kwargs})
        return SimpleNamespace(name="sizes", value=float(len(pred)))

    return sizes, calls


def ages(n, target=None, **kwargs):
    return simple_dataset({"age": np.arange(n, dtype=float), "city": ["Paris", "Rome"] * (n // 2) + ["Oslo"] * (n % 2)},
                          target=target, categorical=["city"], **kwargs)


@pytest.fixture
def predictions_handler():
    """A "predictions" handler for pandas tables, as a backend with its own data frames registers one."""
    calls = []

    def handler(model, data, prediction_label=None, target_label=None, exclude_labels=None):
        calls.append((prediction_label, target_label, exclude_labels))
        table = data.copy()
        table["t"] = np.asarray(target_label)
        table[prediction_label] = model.predict(data)
        return table, prediction_label

    GENERIC_CALCULATION_HANDLERS["predictions"][pd.DataFrame] = handler
    yield calls
    del GENERIC_CALCULATION_HANDLERS["predictions"][pd.DataFrame]


# -- configuration --------------------------------------------------------------------------------


def test_defaults():
    ds = ages(10, train={"age": [1.0, 2.0], "city": ["Paris", "Rome"]})
    tree = VexoMetricDecisionTree(ds, Constant())
    assert tree.metric is accuracy and tree.maximize and tree.threshold == 0.5 and tree.min_samples == 2
    assert tree.max_depth == -1 and not tree.use_metric_diff and not tree.find_most_granular
    assert list(tree.split_on_features) == ["age", "city"] and tree.bias_params is None
    assert tree.dataset_segment is DatasetSegment.VALIDATION and tree.continuous_split_mode is SplitMode.PERCENTILES
    assert tree.number_of_samples == 10 and tree.logger.name == LOGGER and tree.config == {}
    assert (tree.positive_outcome_label, tree.negative_outcome_label, tree.privileged, tree.unprivileged) == (None,) * 4
    assert tree.protected is None and tree.handler is None
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    assert tree.calculate_score(DatasetTreeNode(x_dataset=ds, dataset_segment=DatasetSegment.VALIDATION)) == \
        tree.score_condition("") == 0.0


def test_bias_values_and_options():
    params = BiasParams(protected="g", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                        negative_outcome_label=0)
    numbers = simple_dataset({"age": [1.0, 2.0, 3.0]})
    tree = VexoMetricDecisionTree(numbers, Constant(), bias_params=params, encoders={}, max_tree_depth=3)
    assert (tree.positive_outcome_label, tree.negative_outcome_label, tree.privileged, tree.unprivileged) == \
        (1, 0, ["m"], ["f"])
    assert tree.config == {"encoders": {}, "max_tree_depth": 3}
    with pytest.raises(TypeError):
        VexoMetricDecisionTree(ages(4), Constant(), dataset_segment=DatasetSegment.ALL)


@pytest.mark.parametrize("with_handler", [False, True])
def test_refusals_leave_the_cache_alone(request, with_handler):
    if with_handler:
        request.getfixturevalue("predictions_handler")
    no_validation = simple_dataset({"age": np.array([], dtype=float)}, train={"age": [1.0, 2.0]})
    with pytest.raises(ValueError, match=r"^The dataset has no validation data\.$"):
        VexoMetricDecisionTree(no_validation, Constant())
    assert no_validation.get_predictions_cache() is None
    ds = ages(4)
    with pytest.raises(ValueError, match=r"^No model or model predictions provided in the config\.$"):
        VexoMetricDecisionTree(ds, None)
    assert ds.get_predictions_cache() is None


def test_prediction_table_with_a_model():
    ds = ages(6, target=[1, 0, 1, 0, 1, 1])
    model = Constant()
    tree = VexoMetricDecisionTree(ds, model)
    assert len(tree.pred_label) == 47 and tree.pred_label.startswith("prediction_")
    assert VexoMetricDecisionTree(ds, model).pred_label != tree.pred_label
    assert list(tree.pred_data.columns) == ["age", "city", "t", tree.pred_label]
    assert tree.pred_data["t"].tolist() == [1, 0, 1, 0, 1, 1] and tree.pred_data[tree.pred_label].tolist() == [1] * 6
    assert list(ds.features_validation.columns) == ["age", "city"]
    assert tree.score_condition("") == pytest.approx(4 / 6)


def test_prediction_table_of_the_dataset_predictions():
    ds = ages(4, target=[1, 0, 1, 0], predictions=[1, 1, 1, 0])
    tree = VexoMetricDecisionTree(ds, None)
    assert tree.pred_data[tree.pred_label].tolist() == [1, 1, 1, 0]
    assert tree.score_condition("") == 0.75


def test_prediction_table_of_a_bias_dataset():
    ds = bias_dataset({"age": [1.0, 2.0, 3.0, 4.0]}, [1, 0, 1, 1], ["m", "f", "m", "f"])
    tree = VexoMetricDecisionTree(ds, Constant())
    assert tree.protected.tolist() == ["m", "f", "m", "f"]
    assert list(tree.pred_data.columns) == ["age", "t", tree.pred_label, "g"]
    assert tree.pred_data["g"].tolist() == ["m", "f", "m", "f"]


def test_handler_path(predictions_handler):
    ds = ages(4, target=[1, 0, 1, 1])
    tree = VexoMetricDecisionTree(ds, Constant())
    [(label, target, exclude)] = predictions_handler
    assert label.startswith("prediction_") and target.tolist() == [1, 0, 1, 1] and exclude is None
    assert tree.pred_label == label and list(tree.pred_data.columns) == ["age", "city", "t", label]
    assert tree.score_condition("`city` == 'Rome'") == 0.5


def test_handler_path_without_model(monkeypatch, predictions_handler):
    ds = ages(4, target=[1, 0, 1, 1], predictions=[1, 1, 1, 1])
    params = ds.get_metric_calculation_params()
    monkeypatch.setattr(ds, "get_metric_calculation_params", lambda mask="": params)
    tree = VexoMetricDecisionTree(ds, None)
    assert tree.pred_data is params[0] and tree.pred_label is params[1] and predictions_handler == []


# -- scoring --------------------------------------------------------------------------------------


def test_the_three_debug_lines(caplog):
    ds = simple_dataset({"age": [20.0] * 120 + [40.0] * 80}, target=[1] * 96 + [0] * 24 + [1] * 56 + [0] * 24)
    tree = VexoMetricDecisionTree(ds, Constant())
    root = DatasetTreeNode(x_dataset=ds, dataset_segment=DatasetSegment.VALIDATION)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = tree.score_split(root, 30, "age", "<=")
    assert [r.getMessage() for r in caplog.records] == [
        "age <= 30 = 120 members not age <= 30 = 80 members",
        "Score where age <= 30 is 0.8",
        "Score where not (age <= 30) is 0.7",
    ]
    assert result == SplitResult((120, 80), None, (0.8, 0.7), 0.8)
    assert VexoMetricDecisionTree(ds, Constant(), maximize=False).score_split(root, 30, "age", "<=").score == 0.7


def test_conditions_at_the_root_and_below(monkeypatch):
    ds = ages(8)
    tree = VexoMetricDecisionTree(ds, Constant())
    asked, real_count, real_rows = [], ds.filter_count, ds.condition_rows

    def filter_count(condition, dataset_segment=DatasetSegment.ALL):
        asked.append(("count", condition, dataset_segment))
        return real_count(condition, dataset_segment)

    def condition_rows(condition, dataset_segment=DatasetSegment.ALL):
        asked.append(("rows", condition, dataset_segment))
        return real_rows(condition, dataset_segment)

    monkeypatch.setattr(ds, "filter_count", filter_count)
    monkeypatch.setattr(ds, "condition_rows", condition_rows)
    root = DatasetTreeNode(x_dataset=ds, dataset_segment=DatasetSegment.VALIDATION)
    paris = DatasetTreeNode(x_dataset=ds, x_mask="`city` == 'Paris'", dataset_segment=DatasetSegment.VALIDATION)
    asked.clear()

    def split_all():
        return [tree.score_split(node, value, feature, symbol)
                for node, value, feature, symbol in ((root, 3, "age", "<="), (paris, 3, "age", "<="),
                                                     (root, 2, "age", "<="), (root, "Paris", "city", "=="))]

    # On a pandas dataset each node's condition is asked once; its candidates are cut on its rows.
    by_rows = split_all()
    assert [c for kind, c, _ in asked if kind == "rows"] == ["", "`city` == 'Paris'", ""]
    assert [c for kind, c, _ in asked if kind == "count"] == ["", ""]
    asked.clear()
    tree._score_by_rows = False
    assert split_all() == by_rows
    assert [(kind, c) for kind, c, _ in asked] == [
        ("count", "`age` <= 3"), ("count", "`city` == 'Paris' and `age` <= 3"), ("count", "`age` <= 2"),
        ("count", "`city` == 'Paris'")]
    assert all(segment is DatasetSegment.VALIDATION for _, _, segment in asked)


@pytest.mark.parametrize("rows, value, min_samples, side_scores, score, evaluations", [
    (51, 0, 2, (None, None), None, 0),
    (51, 49, 2, (None, None), None, 0),
    (4, 1, 2, (2.0, 2.0), 2.0, 2),
    (70, 29, 100, (30.0, 40.0), 40.0, 2),
    (190, 149, 100, (150.0, None), 150.0, 1),
    (190, 39, 100, (None, 150.0), 150.0, 1),
])
def test_which_sides_are_scored(rows, value, min_samples, side_scores, score, evaluations):
    metric, calls = recording_metric()
    ds = ages(rows)
    tree = VexoMetricDecisionTree(ds, Constant(), metric=metric, min_samples=min_samples)
    result = tree.score_split(DatasetTreeNode(x_dataset=ds, dataset_segment=DatasetSegment.VALIDATION), value,
                              "age", "<=")
    assert result.x_counts == (value + 1, rows - value - 1) and result.y_counts is None
    assert result.side_scores == side_scores and result.score == score and len(calls) == evaluations


def test_the_cache_spares_the_model():
    model = Constant()
    tree = VexoMetricDecisionTree(ages(8), model)
    tree.build_decision_tree()
    assert model.calls == 1 and len(tree.nodes) > 1


def test_without_a_cache_the_model_predicts_every_time():
    ds = NoCache(x_valid=pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0]}), y_valid=pd.Series([1, 1, 0, 0], name="t"),
                 prediction_valid=pd.Series([0, 0, 0, 0]), prediction_name="p", feature_names=["age"],
                 continuous_features=["age"], target_name="t")
    model = Constant()
    metric, calls = recording_metric()
    tree = VexoMetricDecisionTree(ds, model, metric=metric)
    tree.score_condition("")
    tree.score_condition("`age` <= 2")
    assert model.calls == 3 and calls[-1]["pred"].tolist() == [1, 1] and calls[-1]["protected"] is None
    assert VexoMetricDecisionTree(ds, model).score_condition("`age` <= 2") == 1.0


def test_without_a_cache_the_handler_predicts(predictions_handler):
    ds = NoCache(x_valid=pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0]}), y_valid=pd.Series([1, 1, 0, 0], name="t"),
                 feature_names=["age"], continuous_features=["age"], target_name="t")
    metric, calls = recording_metric()
    tree = VexoMetricDecisionTree(ds, Constant(), metric=metric)
    tree.score_condition("`age` > 1")
    assert len(predictions_handler) == 2 and calls[-1]["pred"] == tree.pred_label
    assert len(calls[-1]["data"]) == 3


def test_protected_values_and_outcome_labels_reach_the_metric():
    metric, calls = recording_metric()
    params = BiasParams(protected=None, privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                        negative_outcome_label=0)
    ds = bias_dataset({"age": [1.0, 2.0, 3.0, 4.0]}, [1, 0, 1, 1], ["m", "f", "m", "f"])
    tree = VexoMetricDecisionTree(ds, Constant(), metric=metric, bias_params=params)
    tree.score_condition("`age` > 1")
    last = calls[-1]
    assert last["protected"].tolist() == ["f", "m", "f"] and last["privileged"] == ["m"]
    assert last["positive_outcome_label"] == 1 and last["negative_outcome_label"] == 0


def test_metric_difference_between_groups():
    params = BiasParams(protected="g", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                        negative_outcome_label=0)
    ds = bias_dataset({"age": [1.0, 2.0, 3.0, 4.0, 5.0]}, [1, 1, 1, 0, 0], ["m", "m", "f", "f", "f"])
    tree = VexoMetricDecisionTree(ds, Constant(), use_metric_diff=True, bias_params=params)
    assert tree.score_condition("") == pytest.approx(1.0 - 1 / 3)


@pytest.mark.parametrize("value", ["O'Brien", "Paris", "x and y", 'say "hi"', "back\\slash"])
def test_text_splits_score_from_a_bias_cache(value):
    cities = [value, value, value, "Rome", "Rome", "Oslo"]
    target = [1, 0, 1, 1, 0, 0]
    ds = bias_dataset({"city": cities, "age": np.arange(6.0)}, target, ["m", "f"] * 3, categorical=["city"])
    tree = VexoMetricDecisionTree(ds, Constant())
    result = tree.score_split(DatasetTreeNode(x_dataset=ds, dataset_segment=DatasetSegment.VALIDATION), value,
                              "city", "==")
    assert result == SplitResult((3, 3), None, (pytest.approx(2 / 3), pytest.approx(1 / 3)), pytest.approx(2 / 3))
    tree.build_decision_tree()
    assert tree.nodes[0].score == 0.5


def test_a_numeric_categorical_feature_with_a_missing_value_grows():
    ds = simple_dataset({"code": [1.0, 2.0, np.nan, 1.0, 2.0, np.nan, 1.0, 2.0], "age": np.arange(8.0)},
                        target=[1, 0, 1, 1, 0, 0, 1, 1], categorical=["code"])
    tree = VexoMetricDecisionTree(ds, Constant(), find_most_granular=True)
    tree.build_decision_tree()
    assert len(tree.nodes) > 1 and all("nan" not in node.x_mask for node in tree.nodes)
    assert tree.get_all_segments(include_segments_below_min=True)
