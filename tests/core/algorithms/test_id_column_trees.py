"""Segment trees over tables with an id column: categories too small to split are never scored, and the trees
are those that scoring every category grows.

A category whose split leaves fewer rows on a side than the tree scores (two, one for the concept-drift tree)
is not offered to ``score_split``; the concept-drift sweep scores each distinct pair of side counts once.
Both only skip work: every tree below is compared with the one grown when every category is scored.
"""

import warnings

import numpy as np
import pandas as pd
import pytest

from support.messy_extremes import id_table
from vexo_lanthor.core import algorithms
from vexo_lanthor.core.algorithms import VexoMetricDecisionTreeDataset
from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.measures import jensen_shannon, psi
from vexo_lanthor.core.models import Model

ROWS = 240
PARAMS = BiasParams("region", ["north"], ["south"], 1, 0)


def tables():
    base = id_table(ROWS)
    rng = np.random.default_rng(2)
    # Shops of 1, 1, 2, 3, ... rows: some too small to split, some just large enough; a float code with NaN
    # (among the table's objects, whose categories are found value by value).
    sizes = np.repeat(np.arange(32), [1, 1, 2, 3] + [10] * 21 + [6, 5, 4, 3, 2, 1, 2])
    base["shop"] = np.array([f"s{k:02d}" for k in rng.permutation(sizes)], dtype=object)
    base["band"] = np.where(base["age"] % 7 == 0, np.nan, (base["age"] // 20).astype(float))
    older = base["age"] > 60
    comparison = base.assign(income=base["income"] + 25.0 * older,
                             target=np.where(older, 1 - base["target"], base["target"]))
    return base, comparison


BASE, COMPARISON = tables()
FEATURES = ["id", "shop", "band", "age", "region", "income"]
KINDS = dict(categorical=["id", "shop", "band", "region"], continuous=["age", "income"])
COMMON = dict(min_samples=10, max_depth=3, find_most_granular=True, **KINDS)


def make(name):
    x, shifted = BASE[FEATURES], COMPARISON[FEATURES]
    with_target = FEATURES + ["target"]
    return {
        "drift jensen-shannon": lambda: algorithms.VexoDriftDecisionTreePandas(
            x, shifted, score_feature="income", measure=jensen_shannon, threshold=0.01, **COMMON),
        "drift psi": lambda: algorithms.VexoDriftDecisionTreePandas(
            x, shifted, score_feature="income", measure=psi, threshold=0.01, breakpoints=np.linspace(0, 150, 11),
            **COMMON),
        "concept drift": lambda: algorithms.VexoConceptDriftDecisionTree(
            BASE[with_target], COMPARISON[with_target], score_feature="region", target_feature="target",
            threshold=0.01, **COMMON),
        "correlation": lambda: algorithms.VexoCorrelationDecisionTree(
            x, BASE[["target"]], score_feature="income", bias_params=PARAMS, threshold=0.01, **COMMON),
        "proxy": lambda: algorithms.VexoProxyDecisionTree(
            x, BASE[["target"]], score_feature="income", bias_params=PARAMS, threshold=0.01, **COMMON),
        "metric": lambda: algorithms.VexoMetricDecisionTreePandas(
            x, BASE[["target"]], predictions=BASE["prediction"].to_numpy(), maximize=False, threshold=0.99,
            **COMMON),
    }[name]


# The concept-drift reference scores each id of every node through the measure, which takes a while.
NAMES = ["drift jensen-shannon", "drift psi", pytest.param("concept drift", marks=pytest.mark.slow), "correlation",
         "proxy", "metric"]


def shape(tree):
    return [(node.segment_name, node.number_of_samples, repr(node.score)) for node in tree.nodes]


def grown(tree):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree.build_decision_tree()
    return tree


def every_category_scored(tree):
    """The same tree searched candidate by candidate, every category of every node scored."""
    tree.smallest_side = None
    tree.sweep_payload = lambda: None
    return tree


def scored_values(tree):
    seen = []
    real = tree.score_split

    def recording(anode, split_feature, split_function, split_value, split_symbol):
        seen.append((split_feature, split_value))
        return real(anode, split_feature, split_function, split_value, split_symbol)

    tree.score_split = recording
    return seen


@pytest.mark.slow
@pytest.mark.parametrize("name", NAMES)
def test_the_tree_is_the_one_every_category_grows(name):
    tree = grown(make(name)())
    assert len(tree.nodes) > 1
    assert shape(tree) == shape(grown(every_category_scored(make(name)())))


@pytest.mark.parametrize("name", ["drift jensen-shannon", "correlation", "proxy"])
def test_no_category_too_small_to_split_is_scored(name):
    tree = make(name)()
    seen = scored_values(tree)
    grown(tree)
    shops = pd.Series(BASE["shop"]).value_counts()
    assert not [value for feature, value in seen if feature == "id"]
    assert {value for feature, value in seen if feature == "shop"} <= set(shops[shops >= 2].index)


def test_the_error_rate_tree_of_the_main_job_takes_an_id_column():
    errors = (BASE["prediction"] != BASE["target"]).to_numpy(dtype=float)

    class ErrorRateTree(VexoBaseDecisionTree):
        def calculate_score(self, anode):
            return float(errors[anode.x_int_mask].mean()) if anode.number_of_samples else None

        def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
            left = np.asarray(split_function(self.get_x_masked_feature(anode=anode, afeature=split_feature),
                                             split_value), dtype=bool)
            if left.sum() < 2 or (~left).sum() < 2:
                return None
            node_errors = errors[anode.x_int_mask]
            return max(node_errors[left].mean(), node_errors[~left].mean())

    def tree():
        return ErrorRateTree(BASE[FEATURES], BASE[FEATURES], threshold=1.25 * errors.mean(), **COMMON)

    built = tree()
    seen = scored_values(built)
    grown(built)
    assert not [value for feature, value in seen if feature == "id"]
    assert shape(built) == shape(grown(every_category_scored(tree())))


class Predictions:
    def __init__(self, predictions):
        self.predictions = predictions

    def predict(self, data):
        return self.predictions.loc[data.index].to_numpy()


def test_the_metric_tree_over_a_dataset_scores_no_id():
    def tree():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            data = SimpleDatasetBuilder.dataset(BASE[FEATURES + ["target"]], label="target",
                                                cat_col=KINDS["categorical"], cont_col=KINDS["continuous"],
                                                train_valid_test_splits=(0.0, 1.0, 0.0), name="ids",
                                                register_creation=False)
        return VexoMetricDecisionTreeDataset(data, Model(model_fitted=Predictions(BASE["prediction"])),
                                             maximize=False, threshold=0.99, min_samples=10, max_depth=3,
                                             find_most_granular=True)

    built = tree()
    seen = []
    real = built.score_split_categorical

    def recording(anode, split_value, split_feature):
        seen.append((split_feature, split_value))
        return real(anode, split_value, split_feature)

    built.score_split_categorical = recording
    grown(built)
    assert len(built.nodes) > 1 and not [value for feature, value in seen if feature == "id"]
    reference = tree()
    reference._scorable_categories = lambda anode, feature, categories: categories
    grown(reference)
    assert [(n.x_mask, n.number_of_samples, repr(n.score)) for n in built.nodes] == \
        [(n.x_mask, n.number_of_samples, repr(n.score)) for n in reference.nodes]


@pytest.mark.parametrize("measure", [jensen_shannon, psi])
@pytest.mark.parametrize("score_feature", ["shop", "band", "id"])
def test_a_categorical_score_column_counted_by_code_scores_as_its_values(score_feature, measure, monkeypatch):
    from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree

    def tree():
        # The comparison rows hold other ids, a missing shop and a shop of their own.
        shifted = COMPARISON[FEATURES].assign(id=COMPARISON["id"].str.replace("ID", "CMP"))
        shifted.loc[::9, "shop"] = None
        shifted.loc[::13, "shop"] = "new"
        return grown(algorithms.VexoDriftDecisionTreePandas(
            BASE[FEATURES], shifted, score_feature=score_feature, measure=measure, is_categorical=True,
            threshold=0.01, **COMMON))

    coded = tree()
    assert coded._base_scores.dtype.kind == "i"
    monkeypatch.setattr(VexoDriftDecisionTree, "_scores_by_category_code", lambda self: False)
    by_value = tree()
    assert by_value._base_scores.dtype.kind in "Of" and len(coded.nodes) > 1
    assert shape(coded) == shape(by_value)
