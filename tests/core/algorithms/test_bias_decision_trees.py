"""The proxy, correlation-difference and outcome-skew trees: measures, argument order, scores, rules and titles."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode
from vexo_lanthor.core.algorithms.bias_decision_trees import (
    VexoCorrelationDecisionTree,
    VexoProxyDecisionTree,
    VexoSkewDecisionTree,
)
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial


def params(protected="sex", privileged="m", unprivileged="f", positive=1):
    return BiasParams(protected=protected, privileged=privileged, unprivileged=unprivileged,
                      positive_outcome_label=positive, negative_outcome_label=None)


def root(tree):
    return TreeNode(x_mask=np.ones(len(tree.x), dtype=bool))


class Recorder:
    """A measure recording its arguments; scores by the first argument's length (or a fixed value)."""

    __name__ = "recorder"

    def __init__(self, value=None):
        self.calls = []
        self.value = value

    def __call__(self, first, second):
        self.calls.append((list(first), list(second)))
        return Measure("recorder", self.value if self.value is not None else -float(len(first)))


@pytest.fixture
def people():
    return pd.DataFrame({
        "sex": ["m", "f", "m", "f", "m", "f", "m", "f"],
        "colour": ["r", "g", "b", "r", "g", "b", "r", "g"],
        "income": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
        "age": [10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0],
    })


@pytest.mark.parametrize(
    "score, categorical, expected",
    [
        ("income", ["sex", "colour"], pointbiserial),   # continuous vs two-valued protected
        ("colour", ["sex", "colour"], cramersv),
        ("income", ["colour"], pearsons),               # protected treated as continuous
        ("colour", ["colour"], rankbiserial),           # three categories vs continuous
    ],
)
def test_proxy_measure_choice(people, score, categorical, expected):
    frame = people.assign(sex=(people["sex"] == "m").astype(float)) if "sex" not in categorical else people
    tree = VexoProxyDecisionTree(frame, frame[["sex"]], score, params(), categorical=categorical)
    assert tree.measure is expected


def test_proxy_passes_protected_first_for_a_continuous_score(people):
    measure = Recorder()
    tree = VexoProxyDecisionTree(people, people[["sex"]], "income", params(), binary_cont_measure=measure,
                                 categorical=["sex", "colour"])
    assert tree.calculate_score(root(tree)) == 8.0
    # The text protected attribute is measured as privileged membership, coded 1/0.
    assert measure.calls[0][0] == [1.0, 0.0] * 4


def test_proxy_never_splits_on_protected_or_score_and_titles(people):
    tree = VexoProxyDecisionTree(people, people[["sex"]], "income", params(), categorical=["sex", "colour"],
                                 split_on_features=["sex", "income", "age"])
    assert [c for c in people.columns if tree.is_split_feature(c)] == ["age"]
    assert tree.get_title() == "Proxy RCA Decision Tree sex/income"
    assert VexoProxyDecisionTree(people, people[["sex"]], "income", params(protected=3), categorical=["colour"],
                                 ).get_title() == "Proxy RCA Decision Tree 3/income"


def test_proxy_perfect_negative_association_scores_one():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [4.0, 3.0, 2.0, 1.0]})
    tree = VexoProxyDecisionTree(x, x[["b"]], "a", params(protected="b"), continuous=["a", "b"])
    assert tree.calculate_score(root(tree)) == pytest.approx(1.0)


@pytest.mark.parametrize("tree_class", [VexoProxyDecisionTree, VexoCorrelationDecisionTree, VexoSkewDecisionTree])
def test_split_frame_takes_the_larger_side_whatever_maximize(people, tree_class, caplog):
    x = people.assign(k=[0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0])
    y = pd.DataFrame({"t": [1, 0, 1, 1, 0, 0, 1, 0]})
    if tree_class is VexoProxyDecisionTree:
        # Pearson-type measures take numbers: the protected attribute coded 1/0.
        x = x.assign(sex=(x["sex"] == "m").astype(float))
        y = x[["sex"]]
    tree = tree_class(x, y, "income", params(), categorical=["sex", "colour"], maximize=False)
    with caplog.at_level(logging.DEBUG, logger=tree_class.__name__):
        assert tree.score_split_categorical(root(tree), 0.0, "k") is not None
        assert tree.score_split_continuous(root(tree), 0.0, "age") is None   # no row on the left
    lines = [r.getMessage() for r in caplog.records]
    assert lines[0] == "k == 0.0 = 3 members ," + " " * 26 + "not k == 0.0 = 5 members"
    assert lines[1].startswith("Score for feature income where k == 0.0 is ")
    assert lines[2].startswith("Score for feature income where not (k == 0.0) is ")
    assert len(lines) == 3
    left, right = (float(line.rsplit(" ", 1)[1]) for line in lines[1:])
    score = tree.score_split_categorical(root(tree), 0.0, "k")
    assert (math.isnan(left) and math.isnan(score)) or score == (right if right > left else left)


def test_min_samples_keeps_the_large_side_alone(people):
    x = people.assign(k=[0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0])
    y = pd.DataFrame({"t": [1, 1, 1, 1, 0, 0, 1, 0]})
    tree = VexoSkewDecisionTree(x, y, "income", params(), categorical=["sex", "colour"], min_samples=5)
    # Left (3 rows, skew 0.0) is set aside; right (5 rows): m 1/2 positive, f 1/3 positive.
    assert tree.score_split_categorical(root(tree), 0.0, "k") == pytest.approx(abs(1 / 3 - 1 / 2))


@pytest.mark.parametrize(
    "outcomes, positive, expected",
    [
        ([1, 0, 1, 0], 1, 1.0),     # privileged positive rows only
        (["1", 0, "1", 0], 1, 0.0),  # the text "1" is not the label 1
        ([1, 1, 1, 1], 1, 0.0),
    ],
)
def test_skew(outcomes, positive, expected):
    x = pd.DataFrame({"sex": ["m", "f", "m", "f"], "age": [1.0, 2.0, 3.0, 4.0]})
    tree = VexoSkewDecisionTree(x, pd.DataFrame({"t": outcomes}), "age", params(positive=positive),
                                categorical=["sex"])
    assert tree.calculate_score(root(tree)) == expected


def test_skew_and_correlation_may_split_on_protected(people):
    y = pd.DataFrame({"t": [1] * 8})
    skew = VexoSkewDecisionTree(people, y, "income", params(), categorical=["sex", "colour"])
    assert skew.is_split_feature("sex") and not skew.is_split_feature("income")
    limited = VexoSkewDecisionTree(people, y, "income", params(), categorical=["sex", "colour"],
                                   split_on_features=["age"])
    assert not limited.is_split_feature("sex")
    assert skew.get_title() == "Skew RCA Decision Tree income"


@pytest.mark.parametrize(
    "score, target, target_continuous, expected",
    [
        ("colour", [0, 1] * 4, False, cramersv),
        ("colour", [0, 1] * 4, True, rankbiserial),
        ("sex", [0, 1] * 4, True, pointbiserial),
        ("income", [0, 1] * 4, False, pointbiserial),
        ("income", [0, 1, 2, 3] * 2, False, rankbiserial),
        ("income", [0, 1] * 4, True, pearsons),
    ],
)
def test_correlation_measure_choice(people, score, target, target_continuous, expected):
    tree = VexoCorrelationDecisionTree(people, pd.DataFrame({"t": target}), score, params(),
                                       categorical=["sex", "colour"], target_continuous=target_continuous)
    assert tree.measure is expected
    assert tree.get_title() == f"Correlation RCA Decision Tree {score}"


def test_correlation_difference_is_symmetric_and_target_first(people):
    measure = Recorder(value=None)
    y = pd.DataFrame({"t": [0, 1] * 4})
    tree = VexoCorrelationDecisionTree(people, y, "income", params(), binary_cont_measure=measure,
                                       categorical=["sex", "colour"])
    assert tree.calculate_score(root(tree)) == 0.0
    assert measure.calls[0] == ([0, 0, 0, 0], [1.0, 3.0, 5.0, 7.0])
    varied = y.assign(t=[0, 1, 1, 0, 0, 1, 1, 1])
    scores = [
        VexoCorrelationDecisionTree(people, varied, "income", bias, categorical=["sex", "colour"])
        for bias in (params(), params(privileged="f", unprivileged="m"), params(privileged=["m"]))
    ]
    values = [tree.calculate_score(root(tree)) for tree in scores]
    expected = abs(pointbiserial([0, 1, 0, 1], [1.0, 3.0, 5.0, 7.0]).value
                   - pointbiserial([1, 0, 1, 1], [2.0, 4.0, 6.0, 8.0]).value)
    assert values == [pytest.approx(expected)] * 3


def test_skew_tree_builds_to_the_skewed_segment():
    rng = np.random.default_rng(7)
    n = 800
    x = pd.DataFrame({"gender": rng.choice(["m", "f"], n), "region": rng.integers(0, 4, n).astype(float),
                      "age": rng.uniform(18, 80, n)})
    outcome = rng.integers(0, 2, n)
    skewed = (x["region"] == 2.0).to_numpy()
    outcome[skewed] = (x["gender"][skewed] == "m").astype(int)
    tree = VexoSkewDecisionTree(x, pd.DataFrame({"t": outcome}), "outcome", params(protected="gender"),
                                categorical=["gender", "region"], split_on_features=["region", "age"],
                                min_samples=50, threshold=0.8)
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert "`region`  == 2.0" in segments
    assert segments["`region`  == 2.0"].score == 1.0


@settings(max_examples=40, deadline=None)
@given(
    st.lists(st.tuples(st.sampled_from(["m", "f", "x"]), st.sampled_from([0.0, 1.0, 2.0, np.nan]),
                       st.floats(-3, 3, allow_nan=False), st.integers(0, 1)), min_size=1, max_size=60),
    st.integers(1, 8),
    st.booleans(),
)
def test_skew_sweep_builds_the_same_tree(rows, min_samples, shared_group):
    x = pd.DataFrame([r[:3] for r in rows], columns=["sex", "region", "age"])
    y = pd.DataFrame({"t": [r[3] for r in rows]})
    bias = params(unprivileged=["f", "m"] if shared_group else "f")

    def build(use_sweep):
        tree = VexoSkewDecisionTree(x, y, "outcome", bias, categorical=["sex", "region"], min_samples=min_samples,
                                    threshold=0.9)
        if not use_sweep:
            tree.sweep_payload = lambda: None
        tree.build_decision_tree()
        return [(n.segment_name, n.score, n.parent_index) for n in tree.nodes]

    assert build(True) == build(False)


def _volunteer_cases():
    """(features, text target, its 0/1 twin, text bias parameters, twin's, score feature, categorical)."""
    from support.messy_table import diagnosis_table, participation_table

    survey = participation_table()
    survey["sex"] = np.where(np.random.default_rng(3).random(len(survey)) < 0.5, "female", "male").astype(object)
    tumours = diagnosis_table()
    return {
        "yes/no": (survey.drop(columns=["lfp"]), survey[["lfp"]], "yes", "no", "sex", "female", "male", "nyc",
                   ["sex", "foreign"]),
        "malignant/benign": (tumours.drop(columns=["diagnosis"]), tumours[["diagnosis"]], "malignant", "benign",
                             "clinic", "north", "south", "radius_mean", ["clinic"]),
    }


def _proxy_segments(x, y, bias_params, score, categorical, threshold, granular):
    tree = VexoProxyDecisionTree(x, y, score, bias_params, categorical=categorical, threshold=threshold,
                                 min_samples=30, max_depth=4, find_most_granular=granular)
    tree.build_decision_tree()
    return {rule: np.flatnonzero(np.asarray(summary[0])).tolist() for rule, summary in tree.get_segments().items()}


@pytest.mark.parametrize("granular", [False, True])
@pytest.mark.parametrize("case", ["yes/no", "malignant/benign"])
def test_proxy_of_a_text_target_finds_the_segments_of_its_coded_twin(case, granular):
    x, y, positive, negative, protected, privileged, unprivileged, score, categorical = _volunteer_cases()[case]
    twin = pd.DataFrame({y.columns[0]: (y.iloc[:, 0] == positive).astype(int)})
    found = {}
    for name, target, labels in (("text", y, (positive, negative)), ("twin", twin, (1, 0)),
                                 ("bool", twin.astype(bool), (True, False)), ("positive 0", 1 - twin, (0, 1))):
        params = BiasParams(protected, [privileged], [unprivileged], *labels)
        found[name] = [_proxy_segments(x, target, params, score, categorical, threshold, granular)
                       for threshold in (0.3, 0.5)]
    assert found["text"] == found["twin"] == found["bool"] == found["positive 0"]
    assert sum(len(segments) for segments in found["twin"]) >= 2


def _texts_with_gaps(rows=400, seed=5):
    """A text feature whose missing cells (a quarter of the rows) hold most of the score's link to the target."""
    rng = np.random.default_rng(seed)
    city = rng.choice(["rome", "oslo", "lima"], rows).astype(object)
    gone = rng.random(rows) < 0.25
    city[gone] = None
    target = (rng.random(rows) < np.where(gone, 0.8, 0.3)).astype(int)
    score = target * 2.0 + rng.normal(0, 1, rows) + np.where(gone, 1.5, 0.0)
    x = pd.DataFrame({"city": city, "age": rng.integers(18, 80, rows).astype(float), "score": score,
                      "sex": rng.choice(["m", "f"], rows).astype(object)})
    return x, pd.DataFrame({"t": target})


@pytest.mark.parametrize("text_form", ["string", "string[pyarrow]", "object pd.NA"])
def test_correlation_tree_finds_the_same_segments_on_a_nullable_text_as_on_its_object_twin(text_form):
    x, y = _texts_with_gaps()

    def segments(frame):
        tree = VexoCorrelationDecisionTree(frame, y, "score", params(), categorical=["city", "sex"], min_samples=20,
                                           max_depth=3)
        tree.build_decision_tree()
        return sorted((name, summary.number_of_samples)
                      for name, summary in tree.get_all_segments(False, include_segments_below_min=True).items())

    if text_form == "object pd.NA":
        twin = x.assign(city=x["city"].map(lambda v: pd.NA if v is None else v).astype(object))
    else:
        twin = x.astype({"city": text_form})
    plain = segments(x)
    assert any("`city` != " in name or "not " in name for name, _ in plain), "a split on the text holds its gaps"
    assert segments(twin) == plain
