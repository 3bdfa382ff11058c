"""Trees that keep a table's orders and copies from one tree to the next (the exploratory tree and the issue
trees) grow on a table written in place exactly as on a fresh copy of it."""

import operator
import warnings

import numpy as np
import pandas as pd
import pytest

from support.messy_table import TARGET, messy_table
from vexo_lanthor.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

ISSUE_KINDS = dict(protected="gender", privileged="male", unprivileged="female", positive_class=[1],
                   negative_class=0, min_samples=20, max_depth=3)
TREES = {
    "exploratory": lambda x, y: VexoEDADecisionTree(x, y, min_samples=20, max_depth=3),
    "skew issues": lambda x, y: SkewIssueDecisionTree(x, y, threshold=0.0, **ISSUE_KINDS),
    "correlation issues": lambda x, y: CorrelationIssueDecisionTree(x, y, threshold=0.0, score_feature="income",
                                                                    **ISSUE_KINDS),
    "proxy issues": lambda x, y: ProxyIssueDecisionTree(x, y, threshold=0.0, score_feature="income",
                                                        **ISSUE_KINDS),
}


def _noise(x):
    return np.random.default_rng(5).normal(size=len(x))


def _augmented(op, value):
    """``x["num"] op= value`` as Python runs it: the column's in-place operator, then the item set back."""
    def write(x):
        column = x["num"]
        x["num"] = op(column, value(x) if callable(value) else value)
    return write


def _clip(x):
    x["num"].clip(upper=float(x["num"].median()), inplace=True)


WRITES = {
    "*= -1.0": _augmented(operator.imul, -1.0),
    "*= -2.0": _augmented(operator.imul, -2.0),
    "*= -3": _augmented(operator.imul, -3),
    "**= 2": _augmented(operator.ipow, 2),
    "%= 1": _augmented(operator.imod, 1),
    "+= noise": _augmented(operator.iadd, _noise),
    "-= noise": _augmented(operator.isub, _noise),
    "/= -3.0": _augmented(operator.itruediv, -3.0),
    "//= 0.5": _augmented(operator.ifloordiv, 0.5),
    ".loc": lambda x: x.loc.__setitem__((slice(None), "num"), -x["num"]),
    ".iloc": lambda x: x.iloc.__setitem__((slice(None), x.columns.get_loc("num")), (-x["num"]).to_numpy()),
    ".values[:]": lambda x: x["num"].values.__setitem__(slice(None), x["num"].values[::-1].copy()),
    "update": lambda x: x.update(pd.DataFrame({"num": x["num"].to_numpy()[::-1]}, index=x.index)),
    "clip(inplace=True)": _clip,
    "np.negative(out=)": lambda x: np.negative(x["num"].values, out=x["num"].values),
}


def _table():
    """The messy table with ``num``, a float column in a block of its own that tells the target apart."""
    table = messy_table(400)
    y = table[TARGET].to_numpy()
    x = table.drop(columns=[TARGET, "ref"])
    x["num"] = np.random.default_rng(1).normal(size=len(x)) + 1.5 * y
    return x, y


def _grown(tree) -> list:
    """A tree's segments: rule, rows and scores, as exactly as they come."""
    found = []
    for rule, value in tree.get_segments().items():
        mask, scores = (value[0], value[1:]) if isinstance(value, tuple) else (value, ())
        found.append((rule, np.flatnonzero(np.asarray(mask)).tolist(), repr(tuple(float(s) for s in scores))))
    return sorted(found)


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("kind", list(TREES))
def test_a_tree_on_a_table_written_in_place_is_the_tree_on_a_fresh_copy(kind, write):
    x, y = _table()
    grow = TREES[kind]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        before = _grown(grow(x, y))  # keeps the table's orders and copies
        unchanged = x["num"].to_numpy().copy()
        WRITES[write](x)
        assert not np.array_equal(x["num"].to_numpy(), unchanged)
        assert _grown(grow(x, y)) == _grown(grow(x.copy(), y))
        # Nothing written since: the kept state is taken again, and gives the same tree.
        again = _grown(grow(x, y))
    assert again == _grown(grow(x.copy(), y))
    assert before  # the first tree found segments, so it had orders to keep


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("kind", list(TREES))
def test_the_same_tree_built_again_after_a_write_is_the_tree_on_a_fresh_copy(kind, write):
    x, y = _table()
    grow = TREES[kind]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree = grow(x, y)
        first = _grown(tree)
        WRITES[write](x)
        tree.build_decision_tree()
        assert _grown(tree) == _grown(grow(x.copy(), y))
        # Built again with nothing written since: the same segments.
        rebuilt = _grown(tree)
        tree.build_decision_tree()
        assert _grown(tree) == rebuilt
    assert first


def _summaries(tree) -> list:
    """A configured tree built (again): its segments' rules, sizes and scores."""
    tree.build_decision_tree()
    return sorted((rule, summary.number_of_samples, repr(summary.score))
                  for rule, summary in tree.get_all_segments(False, include_segments_below_min=True).items())


def _guess(y):
    rng = np.random.default_rng(2)
    return np.where(rng.random(len(y)) < 0.8, y, 1 - y)


def _bias_params():
    from vexo_lanthor.core.biasparams import BiasParams

    return BiasParams("gender", ["male"], ["female"], 1, 0)


CONFIGURED_TREES = {
    "metric": lambda x, y: __import__("vexo_lanthor.core.algorithms", fromlist=["x"]).VexoMetricDecisionTreePandas(
        x, pd.Series(y), predictions=_guess(y), maximize=False, threshold=0.85, min_samples=20, max_depth=3,
        find_most_granular=True),
    "correlation": lambda x, y: __import__("vexo_lanthor.core.algorithms", fromlist=["x"]).VexoCorrelationDecisionTree(
        x, pd.DataFrame({"target": y}), score_feature="num", bias_params=_bias_params(), min_samples=20, max_depth=3),
    "proxy": lambda x, y: __import__("vexo_lanthor.core.algorithms", fromlist=["x"]).VexoProxyDecisionTree(
        x, pd.DataFrame({"gender": x["gender"].to_numpy()}), score_feature="num", bias_params=_bias_params(),
        min_samples=20, max_depth=3),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("kind", list(CONFIGURED_TREES))
def test_a_configured_tree_built_again_after_a_write_is_the_tree_on_a_fresh_copy(kind, write):
    x, y = _table()
    grow = CONFIGURED_TREES[kind]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree = grow(x, y)
        first = _summaries(tree)
        WRITES[write](x)
        fresh = _summaries(grow(x.copy(), y))
        assert _summaries(tree) == fresh
        assert _summaries(tree) == fresh  # built once more with nothing written: the same tree
    assert first
