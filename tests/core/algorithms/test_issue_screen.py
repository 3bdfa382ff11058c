"""The native screen of the issue trees' and the EDA tree's split search grows the same trees as the Python scorers."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy.stats import ks_2samp

from vexo_lanthor.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree
from vexo_lanthor.core.measures import measures
from vexo_lanthor.core.algorithms import _issue_screen
from vexo_lanthor.kernels import sweep

pytestmark = [pytest.mark.skipif(not sweep.ISSUE_NATIVE_AVAILABLE,
                                 reason="the extension was built before the issue sweep existed"),
              pytest.mark.filterwarnings("ignore::RuntimeWarning")]

tied = st.sampled_from([0.0, 1.0, 2.0, 2.5, -1.0, 10.0])


@st.composite
def tables(draw):
    n = draw(st.integers(4, 60))
    frame = pd.DataFrame({
        "age": draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-20, 20, width=16)))),
        "income": draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, st.just(np.nan)))),
        "count": draw(hnp.arrays(np.int64, n, elements=st.integers(0, 3))),
        "colour": np.array(["r", "g", "b"], dtype=object)[draw(hnp.arrays(np.int64, n, elements=st.integers(0, 2)))],
        "gender": np.array(["M", "F", "X"], dtype=object)[draw(hnp.arrays(np.int64, n, elements=st.integers(0, 2)))],
    })
    target = draw(hnp.arrays(np.int64, n, elements=st.integers(0, draw(st.integers(1, 2)))))
    min_samples = draw(st.integers(1, 8))
    return frame, target, min_samples


def _shape(node):
    """Every node's name, score, split and children, depth first."""
    found, stack = [], [node]
    while stack:
        current = stack.pop()
        score = current.score if not isinstance(current.score, tuple) else current.score
        split = getattr(current, "split_items", getattr(current, "split_item", None))
        found.append((current.segment_name, repr(score), getattr(current, "significance", None) is None or
                      repr(current.significance), current.split_column, repr(split), len(current.children)))
        stack.extend(reversed(current.children))
    return found


def _both_ways(monkeypatch, build):
    screened = _shape(build())
    with monkeypatch.context() as patch:
        patch.setattr(_issue_screen, "issue_column_scores", lambda *args: None)
        plain = _shape(build())
    assert screened == plain


KINDS = dict(categorical=["colour", "gender", "count"], continuous=["age", "income"])


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables(), st.sampled_from(["age", "colour", "count"]))
def test_proxy_tree_equals_the_python_path(monkeypatch, case, score_feature):
    frame, _, min_samples = case
    _both_ways(monkeypatch, lambda: ProxyIssueDecisionTree(
        frame, frame["gender"].map({"M": 0, "F": 1, "X": 2}).to_numpy(), min_samples=min_samples, max_depth=3, score_feature=score_feature,
        protected="gender", privileged="M", unprivileged="F", positive_class=1, negative_class=0, threshold=0.9,
        **KINDS))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables(), st.sampled_from(["age", "colour"]), st.booleans())
def test_correlation_tree_equals_the_python_path(monkeypatch, case, score_feature, target_continuous):
    frame, target, min_samples = case
    _both_ways(monkeypatch, lambda: CorrelationIssueDecisionTree(
        frame, target, min_samples=min_samples, max_depth=3, score_feature=score_feature, protected="gender",
        privileged="M", unprivileged="F", positive_class=[1], negative_class=0, threshold=0.5,
        target_continuous=target_continuous, **KINDS))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables())
def test_skew_tree_equals_the_python_path(monkeypatch, case):
    frame, target, min_samples = case
    _both_ways(monkeypatch, lambda: SkewIssueDecisionTree(
        frame, target, min_samples=min_samples, protected="gender", privileged="M", unprivileged="F",
        positive_class=[1], negative_class=0, threshold=0.3, **KINDS))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables())
def test_eda_tree_equals_the_python_path(monkeypatch, case):
    frame, target, min_samples = case
    values = target + frame["age"].round(0).to_numpy()
    _both_ways(monkeypatch, lambda: VexoEDADecisionTree(
        frame, values, min_samples=min_samples, max_depth=3, distance_metric=ks_2samp, **KINDS))


def test_screen_scores_follow_the_scorers():
    rng = np.random.default_rng(5)
    n = 400
    frame = pd.DataFrame({"age": np.round(rng.normal(40, 10, n)), "gender": rng.choice(["M", "F"], n),
                          "colour": rng.choice(["r", "g"], n)})
    target = (rng.random(n) < 0.4).astype(int)
    tree = CorrelationIssueDecisionTree(frame, target, build=False, min_samples=20, score_feature="colour",
                                        protected="gender", privileged="M", unprivileged="F", positive_class=[1],
                                        negative_class=0, **{
                                            "categorical": ["colour", "gender"], "continuous": ["age"]})
    candidates = list(np.unique(np.quantile(frame["age"], [0.1, 0.3, 0.5, 0.7, 0.9])))
    screened = _issue_screen.issue_column_scores(tree, 0, "continuous", candidates)
    exact = [tree.score_split_continuous(c, 0) for c in candidates]
    assert tree.score_measure is measures.cramersv
    np.testing.assert_allclose(screened, exact, rtol=1e-12, atol=0)


def test_screen_leaves_other_measures_and_distances_to_python():
    rng = np.random.default_rng(8)
    n = 200
    frame = pd.DataFrame({"age": rng.normal(size=n), "colour": rng.choice(["r", "g"], n),
                          "gender": rng.choice(["M", "F"], n)})
    target = rng.integers(0, 2, n)
    kinds = dict(categorical=["colour", "gender"], continuous=["age"])
    proxy = ProxyIssueDecisionTree(frame, target, build=False, score_feature="colour", protected="gender",
                                   privileged="M", unprivileged="F", positive_class=1, negative_class=0,
                                   cat_cat_measure=lambda a, b: measures.Measure("mine", 0.5), **kinds)
    assert _issue_screen.issue_column_scores(proxy, 0, "continuous", [0.0]) is None
    # A categorical column of an issue tree is a single candidate: Python scores it anyway.
    assert _issue_screen.issue_column_scores(proxy, 1, "categorical", [["r", "g"]]) is None

    def distance(a, b):
        return ks_2samp(a, b)

    eda = VexoEDADecisionTree(frame, target.astype(float), build=False, distance_metric=distance, **kinds)
    assert _issue_screen.issue_column_scores(eda, 0, "continuous", [0.0]) is None


def test_a_table_changed_in_place_between_two_trees_is_read_anew():
    rng = np.random.default_rng(21)
    n = 300
    frame = pd.DataFrame({"age": np.round(rng.normal(size=n), 1), "gender": rng.choice(["M", "F"], n)})
    target = (rng.random(n) < 0.5).astype(int)
    kinds = dict(categorical=["gender"], continuous=["age"], protected="gender", privileged="M", unprivileged="F",
                 positive_class=[1], negative_class=0)
    SkewIssueDecisionTree(frame, target, min_samples=20, threshold=0.05, **kinds)
    frame.loc[:, "age"] = -frame["age"].to_numpy()  # same table object, new values
    target[:] = 1 - target
    screened = SkewIssueDecisionTree(frame, target, min_samples=20, threshold=0.05, **kinds)
    root = SkewIssueDecisionTree(frame, target, build=False, min_samples=20, threshold=0.05, **kinds)
    candidates = [-1.0, 0.0, 0.5]
    scores = _issue_screen.issue_column_scores(root, 0, "continuous", candidates)
    assert scores == [root.score_split_continuous(c, 0) for c in candidates]
    assert screened.get_segments().keys() == SkewIssueDecisionTree(
        frame, target.copy(), min_samples=20, threshold=0.05, **kinds).get_segments().keys()
