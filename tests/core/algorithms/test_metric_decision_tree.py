"""The metric tree: predictions, metric arguments, side-size rules, metric differences, memos and title."""

import logging

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode
from vexo_lanthor.core.algorithms.metric_decision_tree import VexoMetricDecisionTreePandas
from vexo_lanthor.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.metrics.accuracy import metrics as accuracy_metrics
from vexo_lanthor.core.metrics.bias import demographic_parity, equal_odds_tnr


class Model:
    def __init__(self):
        self.calls = []

    def predict(self, X):
        self.calls.append(np.asarray(X))
        return np.zeros(len(X), dtype=int)


class Value:
    def __init__(self, value):
        self.value = value


def root(tree):
    return TreeNode(x_mask=np.ones(len(tree.x), dtype=bool))


def frame(n):
    x = pd.DataFrame({"f": np.arange(n, dtype=float)})
    return x, pd.DataFrame({"label": np.arange(n) % 2})


def test_needs_a_model_or_predictions():
    x, y = frame(4)
    with pytest.raises(ValueError, match=r"^No model or model predictions provided in the config\.$"):
        VexoMetricDecisionTreePandas(x, y)


def test_given_predictions_win_over_the_model():
    x, y = frame(4)
    model = Model()
    tree = VexoMetricDecisionTreePandas(x, y, model=model, predictions=np.array([0, 1, 1, 1]))
    assert model.calls == []
    assert tree.calculate_score(root(tree)) == 0.75


def test_model_predicts_once_on_the_feature_values():
    x, y = frame(4)
    model = Model()
    tree = VexoMetricDecisionTreePandas(x, y, model=model)
    assert len(model.calls) == 1 and model.calls[0].shape == (4, 1)
    assert tree.calculate_score(root(tree)) == 0.5


@pytest.mark.parametrize(
    "n, value, min_samples, maximize, expected",
    [
        (17, 11.0, 10, True, "left"),    # 12 and 5 rows: the 12-row side alone
        (17, 11.0, 10, False, "left"),
        (11, 5.0, 10, True, "max"),      # 6 and 5 rows, both below 10: combined
        (11, 5.0, 10, False, "min"),
        (4, 0.0, 1, True, None),         # one row on a side: no score whatever min_samples is
        (4, 1.0, 2, True, "max"),        # two rows each side, min_samples 2: scored
    ],
)
def test_side_sizes(n, value, min_samples, maximize, expected):
    x, y = frame(n)
    predictions = np.where(np.arange(n) < n - 3, np.arange(n) % 2, 1 - np.arange(n) % 2)
    tree = VexoMetricDecisionTreePandas(x, y, predictions=predictions, continuous=["f"], min_samples=min_samples,
                                        maximize=maximize)
    score = tree.score_split_continuous(root(tree), value, "f")
    left = accuracy(pred=predictions[: int(value) + 1], label=y["label"][: int(value) + 1]).value
    right = accuracy(pred=predictions[int(value) + 1:], label=y["label"][int(value) + 1:]).value
    assert score == {"left": left, "max": max(left, right), "min": min(left, right), None: None}[expected]


def test_metric_receives_only_configured_labels_and_selected_rows():
    x, y = frame(6)
    seen = []

    def recorder(**kwargs):
        seen.append(kwargs)
        return Value(float(len(kwargs["pred"])))

    tree = VexoMetricDecisionTreePandas(x, y, metric=recorder, predictions=np.arange(6), protected=list("aabbcc"),
                                        continuous=["f"], privileged="a", unprivileged=None)
    assert tree.score_split_continuous(root(tree), 1.0, "f") == 4.0
    assert list(seen[0]) == ["data", "pred", "label", "protected", "privileged", "unprivileged"]
    assert seen[0]["pred"].tolist() == [0, 1] and seen[1]["protected"].tolist() == list("bbcc")
    assert seen[1]["data"].shape == (4, 1) and seen[0]["unprivileged"] is None
    assert tree.get_title() == "recorder metric RCA Decision Tree"


def test_metric_diff_is_plain_when_unprivileged_scores_zero():
    x = pd.DataFrame({"f": [0.0, 0.0, 0.0, 0.0]})
    y = pd.DataFrame({"label": [1, 1, 1, 1]})
    tree = VexoMetricDecisionTreePandas(x, y, predictions=np.array([1, 1, 0, 0]), protected=["p", "p", "u", "u"],
                                        use_metric_diff=True, privileged="p", unprivileged="u")
    assert tree.calculate_score(root(tree)) == 1.0
    assert tree.get_title() == "accuracy metric RCA Decision Tree"


def test_debug_lines(caplog):
    x, y = frame(6)
    tree = VexoMetricDecisionTreePandas(x, y, predictions=np.zeros(6, dtype=int), continuous=["f"])
    with caplog.at_level(logging.DEBUG, logger="VexoMetricDecisionTreePandas"):
        tree.score_split_continuous(root(tree), np.float64(1.0), "f")
    assert [r.getMessage() for r in caplog.records] == [
        "f <= 1.0 = 2 members not f <= 1.0 = 4 members",
        "Score where f <= 1.0 is 0.5",
        "Score where not (f <= 1.0) is 0.5",
    ]


def test_node_slices_are_cut_once_and_never_shared(monkeypatch):
    x, y = frame(8)
    first = VexoMetricDecisionTreePandas(x, y, predictions=np.zeros(8, dtype=int), protected=[0] * 8,
                                         continuous=["f"])
    second = VexoMetricDecisionTreePandas(x, y, predictions=np.ones(8, dtype=int), continuous=["f"])
    node = root(first)
    cuts = []
    original = np.asarray

    def counting(values, *args, **kwargs):
        if values is first.predictions:
            cuts.append(1)
        return original(values, *args, **kwargs)

    monkeypatch.setattr(np, "asarray", counting)
    for value in (1.0, 2.0, 3.0, 4.0):
        first.score_split_continuous(node, value, "f")
    monkeypatch.undo()
    assert len(cuts) == 1
    assert first.get_predictions(node).tolist() == [0] * 8
    assert second.get_predictions(node).tolist() == [1] * 8


def test_build_finds_the_weak_segment():
    rng = np.random.default_rng(5)
    n = 600
    x = pd.DataFrame({"a": rng.normal(size=n), "c": rng.integers(0, 4, n)})
    label = rng.integers(0, 2, n)
    predictions = np.where(x["c"] == 3, 1 - label, label)
    tree = VexoMetricDecisionTreePandas(x, pd.DataFrame({"t": label}), predictions=predictions, categorical=["c"],
                                        maximize=False, threshold=0.5, min_samples=50)
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert any(s.raw_business_rule == "`c` == 3.0" and s.score == 0.0 for s in segments.values())


def exact(value):
    """A split value or score as its exact bits (every NaN alike), other values as they are."""
    if value is None or isinstance(value, str):
        return value
    number = float(value)
    return "nan" if math.isnan(number) else np.float64(number).tobytes()


def split_key(split):
    return None if split is None else (split[0], exact(split[1]), exact(split[2]))


@settings(max_examples=60, deadline=None)
@given(
    st.lists(st.tuples(st.sampled_from([0.0, 1.0, 2.0, np.nan]), st.sampled_from([-1.0, 0.0, 0.5, 2.0, np.nan]),
                       st.sampled_from(["m", "f", "x"]), st.integers(0, 1), st.integers(0, 1)),
             min_size=1, max_size=60),
    st.sampled_from([accuracy, true_pos_rate, demographic_parity, equal_odds_tnr]),
    st.booleans(),
    st.integers(1, 8),
    st.booleans(),
    st.booleans(),
)
def test_sweep_builds_the_same_tree(rows, metric, use_metric_diff, min_samples, maximize, shared_group):
    # Few distinct values give ties and one-row sides; NaN gives NaN split values and empty left sides;
    # an unprivileged list holding "m" puts rows in both groups.
    x = pd.DataFrame([r[:2] for r in rows], columns=["region", "age"])
    y = pd.DataFrame({"t": [r[3] for r in rows]})

    def build(use_sweep):
        tree = VexoMetricDecisionTreePandas(
            x, y, metric=metric, predictions=np.array([r[4] for r in rows]), protected=[r[2] for r in rows],
            categorical=["region"], min_samples=min_samples, maximize=maximize, use_metric_diff=use_metric_diff,
            find_most_granular=True, privileged="m", unprivileged=["f", "m"] if shared_group else "f",
            positive_outcome_label=1, negative_outcome_label=0)
        if not use_sweep:
            tree.sweep_payload = lambda: None
        tree.build_decision_tree()
        return tree

    swept, plain = build(True), build(False)
    assert ([(n.segment_name, exact(n.score), n.parent_index) for n in swept.nodes]
            == [(n.segment_name, exact(n.score), n.parent_index) for n in plain.nodes])
    for node in plain.nodes:
        assert split_key(swept.find_best_split(node)) == split_key(plain.find_best_split(node))
    # The root's search prepared the sweep (a tree may stop at its root before any search).
    assert swept._sweep_plan and not plain._sweep_plan


@pytest.mark.parametrize("metric", [accuracy, true_pos_rate, demographic_parity, equal_odds_tnr])
@pytest.mark.parametrize("protected_kind", ["text with None", "integers", "shared group"])
@pytest.mark.parametrize("labels", ["integers", "text"])
def test_node_scores_and_candidate_batches_equal_the_metric_called_one_by_one(metric, protected_kind, labels):
    # Node scores come from codes counted once for the table, and every candidate of a column is scored in one
    # batch: both must be the floats metric_diff gives on the node's (side's) rows themselves.
    rng = np.random.default_rng(11)
    n = 500
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 5, n).astype(float)})
    x.loc[rng.random(n) < 0.05, "a"] = np.nan
    target = rng.integers(0, 2, n)
    pred = np.where(x["b"].to_numpy() == 3.0, 1 - target, target)
    positive, negative = 1, 0
    if labels == "text":
        target, pred = np.where(target == 1, "yes", "no"), np.where(pred == 1, "yes", "no")
        positive, negative = "yes", "no"
    protected = (rng.choice(np.array(["m", "f", None], dtype=object), n) if protected_kind != "integers"
                 else rng.integers(0, 3, n))
    privileged, unprivileged = ("m", ["f", "m"] if protected_kind == "shared group" else "f") \
        if protected_kind != "integers" else (0, [1, 2])
    tree = VexoMetricDecisionTreePandas(
        x, pd.DataFrame({"t": target}), metric=metric, predictions=pred, protected=protected,
        continuous=["a"], categorical=["b"], min_samples=30, use_metric_diff=True, privileged=privileged,
        unprivileged=unprivileged, positive_outcome_label=positive, negative_outcome_label=negative)
    tree.build_decision_tree()
    assert tree._whole_table_counts() is not None and len(tree.nodes) > 3
    for node in tree.nodes:
        assert exact(tree.calculate_score(node)) == exact(tree._score_masked_segment(node))
    # The same tree grown with every node scored by the metric and every candidate scored one at a time.
    plain = VexoMetricDecisionTreePandas(
        x, pd.DataFrame({"t": target}), metric=metric, predictions=pred, protected=protected,
        continuous=["a"], categorical=["b"], min_samples=30, use_metric_diff=True, privileged=privileged,
        unprivileged=unprivileged, positive_outcome_label=positive, negative_outcome_label=negative)
    plain._whole_table_counts = lambda: None
    plain.sweep_payload = lambda: None
    plain.build_decision_tree()
    assert ([(n.segment_name, exact(n.score)) for n in tree.nodes]
            == [(n.segment_name, exact(n.score)) for n in plain.nodes])
    for node in plain.nodes:
        assert split_key(tree.find_best_split(node)) == split_key(plain.find_best_split(node))
    # Predictions written in place: the next build counts them again, as a fresh tree on a copy does.
    pred[: n // 2] = pred[: n // 2][::-1].copy()
    fresh = VexoMetricDecisionTreePandas(
        x, pd.DataFrame({"t": target}), metric=metric, predictions=pred.copy(), protected=protected,
        continuous=["a"], categorical=["b"], min_samples=30, use_metric_diff=True, privileged=privileged,
        unprivileged=unprivileged, positive_outcome_label=positive, negative_outcome_label=negative)
    tree.build_decision_tree()
    fresh.build_decision_tree()
    assert ([(n.segment_name, exact(n.score)) for n in tree.nodes]
            == [(n.segment_name, exact(n.score)) for n in fresh.nodes])


def weak_segment_tree(**kwargs):
    rng = np.random.default_rng(3)
    n = 400
    x = pd.DataFrame({"a": rng.normal(size=n), "c": rng.integers(0, 4, n).astype(float)})
    label = rng.integers(0, 2, n)
    predictions = np.where(x["c"] == 3.0, 1 - label, label)
    return VexoMetricDecisionTreePandas(x, pd.DataFrame({"t": label}), predictions=predictions, categorical=["c"],
                                        protected=rng.choice(["m", "f"], n), privileged="m", unprivileged="f",
                                        maximize=False, min_samples=50, **kwargs)


@pytest.mark.parametrize("use_metric_diff, n_codes", [(False, 16), (True, 64)])
def test_built_in_metric_opts_in_with_outcome_patterns(use_metric_diff, n_codes):
    tree = weak_segment_tree(use_metric_diff=use_metric_diff)
    payload = tree.sweep_payload()
    assert payload is not None and payload.n_codes == n_codes and payload.x_codes.max() < n_codes
    node = root(tree)
    assert split_key(tree.find_best_split(node)) == split_key(tree._find_best_split_by_candidates(node))


def _registered(monkeypatch, registry):
    monkeypatch.setitem(registry, np.ndarray, lambda *args, **kwargs: 0.25)


@pytest.mark.parametrize(
    "case",
    ["custom metric", "metric handler", "inner rate handler", "metric_diff handler", "debug", "no protected",
     "two-column predictions", "list outcome label"],
)
def test_opt_in_steps_aside(case, monkeypatch, caplog):
    kwargs = {}
    if case == "custom metric":
        kwargs["metric"] = lambda pred, label, **rest: Value(float(np.mean(pred == label)))
    elif case == "metric handler":
        _registered(monkeypatch, accuracy_metrics._family.handlers["accuracy"])
    elif case == "inner rate handler":
        kwargs["metric"] = equal_odds_tnr
        _registered(monkeypatch, accuracy_metrics._family.handlers["true_neg_rate"])
    elif case == "metric_diff handler":
        kwargs["use_metric_diff"] = True
        _registered(monkeypatch, GENERIC_CALCULATION_HANDLERS["metric_diff"])
    elif case == "list outcome label":
        kwargs["positive_outcome_label"] = [1]
    tree = weak_segment_tree(**kwargs)
    if case == "no protected":
        tree.protected, tree.use_metric_diff = None, True
    elif case == "two-column predictions":
        tree.predictions = np.stack([tree.predictions, tree.predictions], axis=1)
    with caplog.at_level(logging.DEBUG if case == "debug" else logging.WARNING,
                         logger="VexoMetricDecisionTreePandas"):
        assert tree.sweep_payload() is None


def test_model_predicts_from_the_table_it_was_given():
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    x = pd.DataFrame({"colour": ["red", "blue"] * 20, "size": np.arange(40.0)})
    y = pd.DataFrame({"y": [0, 1] * 20})
    # Columns selected by name: only a table, not its bare values, can be predicted.
    model = make_pipeline(make_column_transformer((OneHotEncoder(), ["colour"]), remainder="passthrough"),
                          LogisticRegression())
    model.fit(x, y["y"])
    tree = VexoMetricDecisionTreePandas(x, y, model=model, categorical=["colour"], continuous=["size"],
                                        min_samples=5)
    assert list(tree.predictions) == list(model.predict(x))


@pytest.mark.parametrize("given, rows", [
    (dict(predictions=np.zeros(5, dtype=int)), "predictions has 5 entries"),
    (dict(predictions=np.zeros(3, dtype=int)), "predictions has 3 entries"),
    (dict(predictions=np.zeros(4, dtype=int), y=pd.DataFrame({"label": [0, 1, 0]})), "y has 3 entries"),
    (dict(predictions=np.zeros(4, dtype=int), protected=["m", "f"]), "protected has 2 entries"),
    (dict(model=type("Short", (), {"predict": lambda self, x: np.zeros(2)})()), "predictions has 2 entries"),
], ids=["long predictions", "short predictions", "short y", "short protected", "model answers short"])
def test_inputs_of_another_length_than_x_are_refused_naming_both_lengths(given, rows):
    x, y = frame(4)
    given = {"y": y, **given}
    with pytest.raises(ValueError, match=rf"^The metric tree's {rows} but x has 4 rows\.$"):
        VexoMetricDecisionTreePandas(x, **given)


@pytest.mark.parametrize("as_given", [lambda y: y["label"], lambda y: y["label"].rename(None),
                                      lambda y: y["label"].to_numpy(), lambda y: y["label"].tolist()],
                         ids=["series", "unnamed series", "array", "list"])
def test_a_one_dimensional_target_is_taken_as_a_one_column_table(as_given):
    x, y = frame(6)
    predictions = np.array([0, 1, 1, 1, 0, 0])
    expected = VexoMetricDecisionTreePandas(x, y, predictions=predictions)
    tree = VexoMetricDecisionTreePandas(x, as_given(y), predictions=predictions)
    assert tree.y.shape == (6, 1) and tree.calculate_score(root(tree)) == expected.calculate_score(root(expected))


def test_nullable_columns_holding_na_and_integer_labels_grow_the_tree_as_the_condition_language_reads_them():
    rng = np.random.default_rng(11)
    n = 120
    number = rng.normal(size=n)
    number[::7] = np.nan
    text = rng.choice(["a", "b", "c"], n).astype(object)
    text[::5] = np.nan
    flag = rng.random(n) < 0.5
    label = (rng.random(n) < 0.5).astype(int)
    predictions = np.where(rng.random(n) < 0.7, label, 1 - label)
    # The plain counterpart of a boolean with gaps is 1.0, 0.0 and NaN, as the dataset builders make it.
    plain = pd.DataFrame({0: number, 1: text, 2: flag.astype(float)})
    plain.loc[::9, 2] = np.nan
    nullable = pd.DataFrame({0: pd.array(number, dtype="Float64"), 1: pd.array(text, dtype="string[pyarrow]"),
                             2: pd.array([None if v != v else bool(v) for v in plain[2]], dtype="boolean")})
    assert nullable[0].isna().any() and nullable[1].isna().any() and nullable[2].isna().any()

    def grown(table, **kinds):
        tree = VexoMetricDecisionTreePandas(table, pd.Series(label), predictions=predictions, maximize=False,
                                            threshold=0.9, min_samples=10, find_most_granular=True, **kinds)
        tree.build_decision_tree()
        return tree

    # The guess types nullable columns as their numpy counterparts: numbers continuous, the others categories.
    guessed = VexoMetricDecisionTreePandas(nullable, pd.Series(label), predictions=predictions)
    assert guessed.categorical == [1, 2] and guessed.continuous == [0]
    expected, tree = grown(plain, categorical=[1, 2]), grown(nullable, categorical=[1, 2])
    assert len(tree.nodes) > 1
    # An NA reads as a NaN does (unequal to every value, on no side of a threshold): the same tree.
    assert [tree.nodes[i].segment_name for i in tree.nodes[0].child_indices] == [
        expected.nodes[i].segment_name for i in expected.nodes[0].child_indices]
    assert {rule: segment.number_of_samples for rule, segment in tree.get_all_segments(
        False, include_segments_below_min=True).items()} == {rule: segment.number_of_samples for rule, segment in
                                                              expected.get_all_segments(
                                                                  False, include_segments_below_min=True).items()}
    for grown_tree, table in ((tree, nullable), (expected, plain)):
        for simplify in (False, True):
            for rule, segment in grown_tree.get_all_segments(simplify, include_segments_below_min=True).items():
                if rule != "all":
                    assert query_eval(table, rule).sum() == segment.number_of_samples, rule
