"""Tables as users have them, one trait at a time: the rules the trees write select exactly their segments,
NA in a protected attribute, integer column labels, text protected attributes and targets, a nullable target.

The tables are the single-trait fixtures of `support.messy_table`.
"""

import logging
import math
import warnings
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from scipy.stats import ks_2samp

from support import messy_extremes as extremes
from support import messy_table as tables
from vexo_lanthor.core import measures
from vexo_lanthor.core.algorithms import (VexoConceptDriftDecisionTree, VexoCorrelationDecisionTree,
                                          VexoDriftDecisionTreeDataset, VexoDriftDecisionTreePandas,
                                          VexoMetricDecisionTreeDataset,
                                          VexoMetricDecisionTreePandas, VexoProxyDecisionTree, VexoSkewDecisionTree)
from vexo_lanthor.core.algorithms.decisiontree import SkewIssueDecisionTree
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree
from vexo_lanthor.core.applicability import NotApplicableWarning, group_rows, shared_group_rows
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_value
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.metrics.bias import demographic_parity, individual_fairness
from vexo_lanthor.core.metrics.metrics import metric_protected
from vexo_lanthor.core.models import Model

# ---------------------------------------------------------------------------------------------------------------
# The condition language reads back what the trees write
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("column, value, expected", [
    (["a", 'say "hi"', "b"], 'say "hi"', [False, True, False]),
    (["a", "back\\slash", "b"], "back\\slash", [False, True, False]),
    (np.array([2.5, 7, "low"], dtype=object), 2.5, [True, False, False]),
    (np.array([2.5, 7, "low"], dtype=object), 7, [False, True, False]),
    (np.array([2.5, 7, "7"], dtype=object), "7", [False, False, True]),
    (pd.to_timedelta([0, 1, 3], unit="D"), pd.Timedelta(0), [True, False, False]),
    (pd.to_timedelta([0, 1, 3], unit="D"), np.timedelta64(3, "D"), [False, False, True]),
    (pd.to_datetime(["2020-01-01", "2021-06-01", None]), pd.Timestamp("2021-06-01"), [False, True, False]),
    ([True, False, True], np.True_, [True, False, True]),
    ([0.5, np.inf, 1e-05], np.float64(1e-05), [False, False, True]),
    ([0.5, np.inf, 1e-05], np.inf, [False, True, False]),
])
def test_a_written_value_selects_the_rows_equal_to_it(column, value, expected):
    frame = pd.DataFrame({"v": column})
    assert query_eval(frame, f"`v` == {quote_value(value)}").tolist() == expected


@pytest.mark.parametrize("labels, condition, expected", [
    ([0, 1], "`1` > 2", [False, True]),
    ([0, "1"], "`1` > 2", [False, True]),                 # a text label is itself
    (["x", 1.5], "`1.5` > 2", [False, True]),
    (["x", ("a", 1)], "`('a', 1)` > 2", [False, True]),   # a tuple label by its text
])
def test_a_column_is_found_by_the_text_of_its_label(labels, condition, expected):
    frame = pd.DataFrame([[9, 1], [9, 3]], columns=labels)
    assert query_eval(frame, condition).tolist() == expected


class _Named:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_a_label_text_shared_by_two_labels_is_refused():
    frame = pd.DataFrame([[1, 2]], columns=pd.Index([1, _Named("1")], dtype=object))
    with pytest.raises(KeyError):
        query_eval(frame, "`1` > 0")


# ---------------------------------------------------------------------------------------------------------------
# Every segment's rule selects exactly the segment's rows
# ---------------------------------------------------------------------------------------------------------------

def _extremes_with_label(rows):
    table = extremes.extreme_table().iloc[:rows]  # its first 120 rows hold every kind of extreme
    return table.assign(label=(table["plain"] > 5).astype(int))


def _ids_with_target(rows):
    return extremes.id_table(rows).drop(columns=["prediction"])


# (table, target, score feature, protected attribute, privileged, unprivileged)
TABLES = {
    "nullable text": (tables.nullable_text_table, "label", "age", "region", "north", "south"),
    "integer labels": (tables.headerless_table, 3, 1, 2, "red", "green"),
    "time spans": (tables.timedelta_table, "label", "age", "wait", pd.Timedelta(0), pd.Timedelta(1, "D")),
    "mixed objects": (tables.mixed_object_table, "label", "age", "v", "low", "high"),
    "messy": (tables.messy_table, tables.TARGET, "income", "branch", "north", "south"),
    "protected NA": (tables.protected_with_na_table, tables.TARGET, "income", "gender", "male", "female"),
    "text target": (tables.text_target_table, tables.TARGET, "income", "gender", "male", "female"),
    "nullable target": (tables.nullable_target_table, tables.TARGET, "income", "gender", "male", "female"),
    "extremes": (_extremes_with_label, "label", "plain", "kind", "a", "b"),
    "ids": (_ids_with_target, "target", "income", "region", "north", "south"),
    "double quotes": (tables.quoted_text_table, "label", "age", "size", '15"', 'a"b'),
    "None cells": (tables.none_text_table, "label", "age", "home", "own", "rent"),
    "all numbers": (tables.numeric_table, tables.TARGET, "income", "gender", 1, 0),
    "all text": (tables.text_table, tables.TARGET, "purpose", "gender", "male", "female"),
    "all missing": (tables.all_missing_table, tables.TARGET, "income", "gender", "male", "female"),
    "overflow": (tables.overflow_table, "label", "age", "kind", "a", "b"),
    "near-unique text": (tables.near_unique_text_table, "label", "age", "country", "PE", "NO"),
    "64-bit ids": (tables.wide_id_table, "label", "age", "region", "north", "south"),
    "all-NA nullable": (tables.all_na_nullable_table, tables.TARGET, "income", "gender", "male", "female"),
    "NA among objects": (tables.object_na_table, tables.TARGET, "income", "branch", "north", "south"),
}
# The positive and negative outcome of a target that is not 0/1.
OUTCOMES = {"text target": ("yes", "no")}


def _memory_segments(tree):
    tree.build_decision_tree()
    return [(rule, summary.number_of_samples) for simplify in (False, True)
            for rule, summary in tree.get_all_segments(simplify, include_segments_below_min=True).items()]


def _grown(kind, table, target, score, protected, privileged, unprivileged, min_samples, outcomes=(1, 0)):
    x = table.drop(columns=[target])
    y = table[target]
    positive, negative = outcomes
    predictions = np.where(np.random.default_rng(0).integers(0, 2, len(x)) == 1, positive, negative)
    params = BiasParams(protected, [privileged], [unprivileged], positive, negative)
    shifted = x.copy()
    # A text score feature drifts by its values moving one row on.
    shifted[score] = x[score] * 1.3 if pd.api.types.is_numeric_dtype(x[score]) else np.roll(x[score].to_numpy(), 1)
    if kind == "metric":
        return x, _memory_segments(VexoMetricDecisionTreePandas(x, y, predictions=predictions, maximize=False,
                                                                threshold=0.9, min_samples=min_samples,
                                                                find_most_granular=True))
    if kind == "drift":
        numeric = pd.api.types.is_numeric_dtype(x[score])
        return x, _memory_segments(VexoDriftDecisionTreePandas(x, shifted, score_feature=score, measure=measures.psi,
                                                               min_samples=min_samples, is_categorical=not numeric,
                                                               breakpoints=np.linspace(0, 100, 11) if numeric
                                                               else None, threshold=0.0))
    if kind == "concept drift":
        comparison = pd.concat([shifted, y], axis=1)
        return table, _memory_segments(VexoConceptDriftDecisionTree(table, comparison, score_feature=score,
                                                                    target_feature=target, min_samples=min_samples,
                                                                    threshold=0.0))
    if kind == "skew":
        return x, _memory_segments(VexoSkewDecisionTree(x, pd.DataFrame({target: predictions}), target, params,
                                                        threshold=0.0, min_samples=min_samples))
    if kind == "proxy":
        return x, _memory_segments(VexoProxyDecisionTree(x, table[[target]], score_feature=score, bias_params=params,
                                                         threshold=0.0, min_samples=min_samples))
    if kind == "correlation":
        return x, _memory_segments(VexoCorrelationDecisionTree(x, table[[target]], score_feature=score,
                                                               bias_params=params, threshold=0.0,
                                                               min_samples=min_samples))
    if kind == "exploratory":
        tree = VexoEDADecisionTree(x, y.to_numpy(), min_samples=min_samples, max_depth=3, threshold=1.0)
        return x, [(rule, int(np.asarray(mask).sum())) for simplify in (False, True)
                   for rule, (mask, _, _) in tree.get_segments(simplify).items()]
    if kind == "skew issues":
        tree = SkewIssueDecisionTree(x, y.to_numpy(), min_samples=min_samples, max_depth=3, threshold=0.0,
                                     protected=protected, privileged=privileged, unprivileged=unprivileged,
                                     positive_class=[positive], negative_class=negative)
        # Its issue segments may be none, rightly: a node is one only when its skew is above the threshold with
        # min_samples rows, and the root's skew can be exactly 0 while the best split is by a category of many
        # small values (120 rows of the extremes from min_samples 9). Its leaves are always there.
        return x, [(rule, int(np.asarray(mask).sum())) for listing in (tree.get_segments(), tree.get_all_segments())
                   for rule, mask in listing.items()]
    dataset = SimpleDatasetBuilder.dataset(table, label=target, train_valid_test_splits=(0.7, 0.3, 0.0), name="t")
    if kind == "drift over datasets":
        # The dataset drift tree counts a segment's rows over every split of the base dataset.
        comparison = SimpleDatasetBuilder.dataset(pd.concat([shifted, y], axis=1), label=target,
                                                  train_valid_test_splits=(0.7, 0.3, 0.0), name="shifted")
        return dataset.all_features, _memory_segments(VexoDriftDecisionTreeDataset(
            dataset, comparison, score, measure=measures.psi, min_samples=min_samples, max_depth=3, threshold=0.0,
            find_most_granular=True, is_categorical=not pd.api.types.is_numeric_dtype(x[score])))
    model = Model(tables.RuleModel(dataset.feature_names) if score == "income" else _FirstColumnModel())
    model.fit(dataset.features_training, dataset.target_training)
    tree = VexoMetricDecisionTreeDataset(dataset, model, maximize=False, threshold=1.0, min_samples=min_samples,
                                         max_depth=3, find_most_granular=True)
    return dataset.features_validation, _memory_segments(tree)


class _FirstColumnModel:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return (np.arange(len(x)) % 3 == 0).astype(int)


TREES = ["metric", "drift", "concept drift", "skew", "proxy", "correlation", "exploratory", "skew issues",
         "metric over a dataset", "drift over datasets"]


# The exploratory tree measures distances over every target value: with one missing it finds no segment (and
# warns so) without searching a split (a test below).  The dataset builder refuses a mixed-type column (the user is asked to fix it
# first): no dataset tree there.
PAIRS = [(table, kind) for table in TABLES for kind in TREES
         if (table, kind) not in {("nullable target", "exploratory"), ("mixed objects", "metric over a dataset"),
                                  ("mixed objects", "drift over datasets")}]


@pytest.mark.slow
@pytest.mark.parametrize("table_name, kind", PAIRS)
@settings(max_examples=4, deadline=None, suppress_health_check=[HealthCheck.too_slow], derandomize=True)
@given(min_samples=st.integers(8, 40), rows=st.integers(120, 300))
@example(min_samples=9, rows=120)
def test_every_rule_a_tree_writes_selects_its_segment(table_name, kind, min_samples, rows):
    make, target, *rest = TABLES[table_name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x, segments = _grown(kind, make(rows), target, *rest, min_samples, OUTCOMES.get(table_name, (1, 0)))
    assert segments
    for rule, size in segments:
        if rule not in ("all", ""):
            assert int(query_eval(x, rule).sum()) == size, (kind, rule)


def test_a_nullable_text_na_lies_on_the_unequal_side_as_a_none_does():
    table = tables.nullable_text_table()
    x = table.drop(columns=["label"])
    tree = VexoMetricDecisionTreePandas(x, table["label"], predictions=np.zeros(len(x), dtype=int), maximize=False,
                                        categorical=["region"], continuous=["age"], split_on_features=["region"],
                                        threshold=0.9, min_samples=10, max_depth=1, find_most_granular=True)
    tree.build_decision_tree()
    equal, unequal = (tree.nodes[i] for i in tree.nodes[0].child_indices)
    # A missing cell compares as NaN does whatever the dtype: unequal to every value, so "!=" holds it.
    missing = int(x["region"].isna().sum())
    assert missing and equal.number_of_samples + unequal.number_of_samples == len(x)
    assert query_eval(x, unequal.segment_name).sum() == unequal.number_of_samples


# ---------------------------------------------------------------------------------------------------------------
# NA in a protected attribute: the row is in neither group
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("values, members, expected", [
    (pd.array(["m", None, "f"], dtype="string"), ["m"], [True, False, False]),
    (pd.array(["m", None, "f"], dtype="string[pyarrow]"), ["f", "m"], [True, False, True]),
    (pd.array([1, None, 0], dtype="Int64"), [0], [False, False, True]),
    (np.array(["m", None, np.nan, pd.NA], dtype=object), ["m"], [True, False, False, False]),
    (np.array([1, 2, 2]), 2, [False, True, True]),
])
def test_a_missing_protected_value_is_in_no_group(values, members, expected):
    assert group_rows(values, members).tolist() == expected


@pytest.mark.parametrize("values, members, expected", [
    # A missing member matches the missing values, which still belong to no group.
    (np.array(["m", None, np.nan, pd.NA], dtype=object), [None, "m"], [True, False, False, False]),
    (pd.Series(["m", None, np.nan, "f"], dtype=object), [np.nan], [False, False, False, False]),
    (pd.array(["m", None, "f"], dtype="string"), [pd.NA, "f"], [False, False, True]),
    (pd.Series(pd.Categorical(["m", None, "f"])), ["f", np.nan], [False, False, True]),
    (pd.Series([1.0, np.nan, 2.0]), [np.nan, 2], [False, False, True]),
    (pd.Series([pd.Timestamp("2020-01-01"), pd.NaT]), [pd.NaT, pd.Timestamp("2020-01-01")], [True, False]),
])
def test_a_missing_member_selects_no_missing_value(values, members, expected):
    assert group_rows(values, members).tolist() == expected


def test_shared_group_rows_hand_out_each_mask_again_as_a_copy():
    protected = pd.Series(["m", None, "f", "m", "x"], dtype=object)
    alone = [group_rows(protected, ["m"]).tolist(), group_rows(protected, ["f", "x"]).tolist()]
    with shared_group_rows():
        first = group_rows(protected, ["m"])
        first[:] = False  # a caller's change of its mask reaches no later caller
        again = [group_rows(protected, ["m"]).tolist(), group_rows(protected, ["f", "x"]).tolist()]
        with shared_group_rows():
            inner = group_rows(protected, ["m"]).tolist()
        # The same members of another type, and another column object with the same values, are their own.
        other = group_rows(protected.copy(), ("m",)).tolist()
    assert again == alone and inner == alone[0] and other == alone[0]


def _bias_dataset(table, params):
    return BiasDatasetBuilder.dataset(table, label=tables.TARGET, bias_params=params,
                                      train_valid_test_splits=(0.7, 0.3, 0.0), name="t")


def test_protected_na_rows_count_in_neither_group_and_are_counted_once():
    params = BiasParams("gender", ["male"], ["female"], 1, 0)
    table = tables.protected_with_na_table()
    with pytest.warns(UserWarning, match=rf"^{table['gender'].isna().sum()} rows have no value of the protected "
                                         r"attribute 'gender'"):
        dataset = _bias_dataset(table, params)
    protected = dataset.protected_validation
    predictions = np.asarray(tables.RuleModel(dataset.feature_names).predict(dataset.features_validation))
    known = protected.notna().to_numpy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = metric_protected(demographic_parity, pred=predictions, label=dataset.target_validation.to_numpy(),
                                  protected=protected, privileged=["male"], unprivileged=["female"],
                                  positive_outcome_label=1, negative_outcome_label=0)
        dropped = metric_protected(demographic_parity, pred=predictions[known],
                                   label=dataset.target_validation.to_numpy()[known],
                                   protected=protected[known].astype(object).to_numpy(), privileged=["male"],
                                   unprivileged=["female"], positive_outcome_label=1, negative_outcome_label=0)
    assert result == dropped


def test_bias_metric_scan_pipeline_takes_a_protected_attribute_with_na():
    from vexo_lanthor.core.pipelines.identify_metric_issues_pipeline import BiasMetricsScanPipeline

    params = BiasParams("gender", ["male"], ["female"], 1, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(tables.protected_with_na_table(), params)
        model = Model(tables.RuleModel(dataset.feature_names))
        model.fit(dataset.features_training, dataset.target_training)
        BiasMetricsScanPipeline(dataset=dataset, model=model, bias_params=params, threshold_lower=0.0,
                                threshold_upper=0.05, ignore_lower_threshold=True, ignore_upper_threshold=False,
                                metric_filter=["demographic_parity", "equal_opportunity"]).run()


# ---------------------------------------------------------------------------------------------------------------
# Integer column labels (a table read without a header)
# ---------------------------------------------------------------------------------------------------------------


def _headerless_dataset(table, name):
    return SimpleDatasetBuilder.dataset(table, label=3, train_valid_test_splits=(0.7, 0.3, 0.0), name=name)


def test_a_headerless_table_through_the_drift_root_causes_and_the_exploratory_tree():
    from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

    table = tables.headerless_table()
    shifted = table.copy()
    shifted[1] = shifted[1] * 1.3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        base, comparison = _headerless_dataset(table, "base"), _headerless_dataset(shifted, "shifted")
        pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                                 threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True,
                                                 ignore_upper_threshold=False, drift_measures=[measures.psi],
                                                 min_segment_size=20)
        pipeline.run()
        tree = VexoEDADecisionTree(table.drop(columns=[3]), table[3].to_numpy(), min_samples=20, max_depth=2)
    rules = {segment.name: segment.business_rule for segment in pipeline.segments}
    # The shifted column drifts on all rows; within its bands, which its shift refills, the other columns move by
    # no more than chance moves segments of their sizes.
    [everywhere] = [issue for issue in pipeline.issues if rules[issue.segment] == "all"]
    assert everywhere.feature == 1 and everywhere.measure_value > 0.2
    assert all("`1`" in rules[issue.segment] for issue in pipeline.issues if issue is not everywhere)
    assert {issue.name for issue in pipeline.issues} == {"feature_drift_RCA_above_threshold"}
    assert all(issue.measure_value > 0.2 for issue in pipeline.issues)
    [aggregate] = pipeline.aggregate_issues
    assert (aggregate.issues_found, aggregate.features) == (len(pipeline.issues), {1})
    assert all(type(issue.feature) is int for issue in pipeline.issues)
    assert 2 in tree.categorical and 1 in tree.continuous
    assert base.filter_count("`0` > 40") == int((base.features[0] > 40).sum())


@pytest.mark.parametrize("make, target, params, feature, why", [
    (tables.messy_table, tables.TARGET, BiasParams("gender", ["male"], ["female"], 1, 0), "gender",
     r"it is not a feature of the dataset \(it is the protected attribute, which the dataset keeps out of its "
     r"features\)\.$"),
    (tables.headerless_table, 3, BiasParams(2, ["red"], ["green"], 1, 0), 2, "it is the protected attribute"),
    (tables.messy_table, tables.TARGET, BiasParams("gender", ["male"], ["female"], 1, 0), "no such column",
     "it is not a feature of the dataset.$"),
], ids=["protected attribute", "integer protected label", "unknown feature"])
def test_the_concept_drift_root_causes_refuse_a_feature_outside_the_features_by_name(make, target, params, feature,
                                                                                     why):
    from vexo_lanthor.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA

    table = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        base, comparison = (BiasDatasetBuilder.dataset(t, label=target, bias_params=params, name=name,
                                                       train_valid_test_splits=(0.7, 0.3, 0.0))
                            for t, name in ((table, "base"), (table.sample(frac=1.0, random_state=1), "shifted")))
    with pytest.raises(ValueError, match=f"^The concept drift root-cause scan cannot search feature '{feature}': "
                                         f".*{why}"):
        IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, threshold_lower=0.0,
                                      threshold_upper=0.2, features=[feature], min_segment_size=20,
                                      drift_measures=list(measures.CONCEPT_DRIFT_MEASURES)).run()


def _expectation_counts(table, suite):
    from vexo_lanthor.core.pipelines.ge_pipeline import GEPipeline

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pipeline = GEPipeline(dataset=_headerless_dataset(table, "expected"), json_suite=suite)
        pipeline.run()
    # In the order of their expectation and column (the library runs a suite in its own order).
    return sorted(((a.name, a.features, a.issues_found, a.total_issues_tested) for a in pipeline.aggregate_issues),
                  key=lambda entry: (entry[0], str(entry[1])))


def test_expectations_on_integer_labels_count_as_on_their_text_and_name_the_labels():
    table = tables.headerless_table()
    suite = [{"expect_column_values_to_not_be_null": 0},
             {"expect_column_values_to_be_between": {"column": 1, "min_value": 40.0}},
             {"expect_column_values_to_be_in_set": {"column": 2, "value_set": ["red", "green"]}},
             {"expect_column_values_to_be_between": {"column": 0, "max_value": 50, "row_condition": '"2" = "red"'}}]
    texts = table.rename(columns=str)
    text_suite = [{name: ({**args, "column": str(args["column"])} if isinstance(args, dict) else str(args))
                   for name, args in entry.items()} for entry in suite]
    counts = _expectation_counts(table, suite)
    assert [(name, features) for name, features, _, _ in counts] == [
        ("expect_column_values_to_be_between", {0}), ("expect_column_values_to_be_between", {1}),
        ("expect_column_values_to_be_in_set", {2}), ("expect_column_values_to_not_be_null", {0})]
    assert all(found for _, _, found, _ in counts[:3])
    assert [(name, {str(f) for f in features}, found, tested) for name, features, found, tested in counts] == \
        _expectation_counts(texts.rename(columns={"3": 3}), text_suite)


def test_expectations_refuse_two_labels_of_one_text_by_name():
    table = tables.headerless_table().assign(**{"2": "x"})
    with pytest.raises(ValueError, match="^The expectations scan cannot take column labels 2 and '2': Great "
                                         "Expectations names columns by text and both read as '2'"):
        _expectation_counts(table, [{"expect_column_values_to_not_be_null": 2}])


def test_table_relations_name_integer_labels_by_their_text():
    from vexo_lanthor.core.pipelines.fingerprint import guess_table_relations

    table = tables.headerless_table()
    matches = guess_table_relations(table, table.groupby(2, as_index=False)[[0, 1]].mean())
    assert "2" in [match.grouping for match in matches]


# ---------------------------------------------------------------------------------------------------------------
# Text protected attributes and targets are coded 1/0
# ---------------------------------------------------------------------------------------------------------------


def test_the_proxy_search_measures_numeric_features_against_a_text_protected_attribute():
    from vexo_lanthor.core.applicability import NotApplicableWarning
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import GetTreeSegmentLabelStep

    params = BiasParams("gender", ["male"], ["female"], 1, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(tables.messy_table(), params)
    pipeline = Pipeline(name="segments", steps=[GetTreeSegmentLabelStep(group_threshold=40, max_tree_depth=2)])
    pipeline.store.dataset, pipeline.store.bias_params, pipeline.store.encoder = dataset, params, {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.run()
    refused = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
    assert not [text for text in refused if "'income'" in text or "'age'" in text], refused
    assert {"income", "age"} <= set(pipeline.store.measure_dict["proxy"])
    assert {"income", "age"} <= set(pipeline.store.measure_dict["correlation"])


def test_the_tree_segments_of_a_split_holding_only_the_privileged_group_are_searched():
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import GetTreeSegmentLabelStep

    params = BiasParams("gender", ["male"], ["female"], 1, 0)
    table = tables.messy_table().assign(gender="male")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(table, params)
        pipeline = Pipeline(name="segments", steps=[GetTreeSegmentLabelStep(group_threshold=40, max_tree_depth=2)])
        pipeline.store.dataset, pipeline.store.bias_params, pipeline.store.encoder = dataset, params, {}
        pipeline.run()
    # The proxy trees measure against the caller's groups; none is guessed from the one value left.
    assert pipeline.store.segment_masks and {"income", "age"} <= set(pipeline.store.measure_dict["correlation"])


def test_text_predictions_are_fair_as_their_coded_twin():
    rng = np.random.default_rng(3)
    data = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    coded = rng.integers(0, 2, 60)
    text = np.where(coded == 1, "yes", "no")
    assert (individual_fairness(data=data, pred=text, positive_outcome_label="yes")
            == pytest.approx(individual_fairness(data=data, pred=coded, positive_outcome_label=1)))


def test_the_exploratory_tree_takes_a_text_target_as_its_coded_twin():
    table = tables.text_target_table()
    x = table.drop(columns=[tables.TARGET])
    coded = (table[tables.TARGET] == "yes").astype(int).to_numpy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        text = VexoEDADecisionTree(x, table[tables.TARGET].to_numpy(), min_samples=40, max_depth=2)
        twin = VexoEDADecisionTree(x, coded, min_samples=40, max_depth=2)
    assert list(text.get_segments()) == list(twin.get_segments())


@pytest.mark.parametrize("make, label", [(tables.text_target_table, "yes"), (tables.messy_table, 1)])
def test_target_leakage_measures_numeric_features_against_a_text_target(make, label):
    from vexo_lanthor.core.applicability import NotApplicableWarning
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.pipeline_steps import TargetCustomMetricLeakageStep

    params = BiasParams("gender", ["male"], ["female"], label, "no" if label == "yes" else 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(make(), params)
    pipeline = Pipeline(name="leakage", steps=[TargetCustomMetricLeakageStep(issue_threshold=0.3, group_threshold=1)])
    pipeline.store.dataset, pipeline.store.bias_params = dataset, params
    pipeline.store.segment_masks = {0: np.ones(dataset.number_of_training_samples, dtype=bool)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.run()
    refused = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
    assert not [text for text in refused if "'income'" in text or "'loans'" in text], refused
    measured = {row.feature_name: row.issue_measure_value for row in pipeline.store.target_leakage_data}
    assert np.isfinite(measured["income"])


# ---------------------------------------------------------------------------------------------------------------
# A nullable target holding NA
# ---------------------------------------------------------------------------------------------------------------


def test_feature_importances_leave_rows_without_a_target_out(tmp_path, monkeypatch):
    from sqlalchemy.orm import scoped_session

    from vexo_lanthor.core.db.models import session as store_session
    from vexo_lanthor.core.projects import Project

    monkeypatch.setenv("VEXO_LANTHOR_DSN", f"sqlite:///{tmp_path / 'core.db'}")
    for attribute, value in (("_dsn", None), ("_engine", None), ("_Session", None), ("__migrated", False)):
        monkeypatch.setattr(store_session, attribute, value)
    params = BiasParams("gender", ["male"], ["female"], 1, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(tables.nullable_target_table(), params)
        model = Model(tables.RuleModel(dataset.feature_names))
        model.fit(dataset.features_training, dataset.target_training)
    missing = int(dataset.target_validation.isna().sum())
    try:
        with pytest.warns(UserWarning, match=f"^{missing} validation rows have no value of the target 'approved'"):
            snapshot = Project("nullable target").snapshots.create(
                name="nullable target", dataset=dataset, model=model, bias_params=params,
                enable_significance_calculation=True)
        assert missing and sorted(snapshot.significant_features) == sorted(dataset.feature_names)
    finally:
        if isinstance(store_session._Session, scoped_session):
            store_session._Session.remove()
        if store_session._engine is not None:
            store_session._engine.dispose()


def _float_target_twin():
    return tables.nullable_target_table().astype({tables.TARGET: "float64"})


@pytest.mark.parametrize("make", [tables.nullable_target_table, _float_target_twin], ids=["Int64", "float"])
def test_the_exploratory_tree_and_pipeline_give_a_target_with_na_no_segment_without_a_split_search(
        make, monkeypatch, caplog):
    from vexo_lanthor.core.algorithms.eda_decisiontree import SUMMARY_COLUMNS
    from vexo_lanthor.core.pipelines.eda_pipeline import BiasEDAPipeline

    def searched(self):
        raise AssertionError("a split was searched")

    monkeypatch.setattr(VexoEDADecisionTree, "find_best_split", searched)
    table = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(table, BiasParams("gender", ["male"], ["female"], 1, 0))
    caplog.set_level(logging.WARNING, logger="vexo_lanthor.core.algorithms.eda_decisiontree")
    pipeline = BiasEDAPipeline(dataset=dataset, distance_metric=ks_2samp, min_samples=1)
    pipeline.run()
    summary = pipeline.get_EDA_summary()
    tree = VexoEDADecisionTree(table.drop(columns=[tables.TARGET]), table[tables.TARGET], min_samples=1)
    missing = int(table[tables.TARGET].isna().sum())
    assert summary.empty and list(summary.columns) == SUMMARY_COLUMNS
    assert math.isnan(tree.score) and math.isnan(tree.significance) and tree.get_segments() == {}
    assert tree.get_demographic_summary().empty
    assert [r.getMessage() for r in caplog.records] == 2 * [
        f"EDA tree: {missing} of {len(table)} target values are missing; the distances are taken with them "
        "(ks_2samp then gives NaN), so no segment can be found."]


def test_a_distance_that_leaves_missing_targets_out_still_searches_the_exploratory_tree():
    table = _float_target_twin()

    def without_missing(first, second):
        return ks_2samp(first, second, nan_policy="omit")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree = VexoEDADecisionTree(table[["income", "gender"]], table[tables.TARGET], distance_metric=without_missing,
                                   min_samples=20, max_depth=2, threshold=1.0)
    assert tree.children and tree.get_segments()


@pytest.mark.parametrize("metric", [accuracy, true_pos_rate])
def test_accuracy_metrics_leave_rows_without_a_target_out(metric):
    table = tables.nullable_target_table()
    label = table[tables.TARGET]
    pred = tables.RuleModel(table.columns).predict(table)
    known = label.notna().to_numpy()
    with pytest.warns(UserWarning, match=f"^{(~known).sum()} rows have no target value"):
        value = metric(pred=pred, label=label, positive_outcome_label=1).value
    assert value == metric(pred=pred[known], label=label[known].astype(int), positive_outcome_label=1).value


def test_the_new_tables_hold_their_trait():
    assert tables.nullable_text_table()["region"].isna().any()
    assert list(tables.headerless_table().columns) == [0, 1, 2, 3]
    assert tables.timedelta_table()["wait"].dtype.kind == "m"
    assert {type(v) for v in tables.mixed_object_table()["v"]} == {float, int, str}
    assert tables.protected_with_na_table()["gender"].isna().any()
    assert set(tables.text_target_table()[tables.TARGET]) == {"yes", "no"}
    assert str(tables.nullable_target_table()[tables.TARGET].dtype) == "Int64"
    assert tables.nullable_target_table()[tables.TARGET].isna().any()


# ---------------------------------------------------------------------------------------------------------------
# A text target and protected attribute measure as their 1/0 twin
# ---------------------------------------------------------------------------------------------------------------

TEXT_PARAMS = BiasParams("gender", ["male"], ["female"], "yes", "no")
CODED_PARAMS = BiasParams("gender", [1], [0], 1, 0)


def _text_and_twin():
    """The messy table with a text target and text protected attribute, and its twin coded 1/0."""
    text = tables.text_target_table()
    return ((text, TEXT_PARAMS),
            (tables.coded_twin(text, "gender", "male", tables.TARGET, "yes"), CODED_PARAMS))


def _numeric_features(dataset):
    return [name for name in dataset.feature_names if name in dataset.continuous_features]


def _scan_correlations(dataset, params, kind):
    from types import SimpleNamespace

    from vexo_lanthor.core.snapshots.snapshot_scans import leakage_scans

    measures = leakage_scans.AbstractSnapshotLeakageScan.validate_correlation_measures()
    snapshot = SimpleNamespace(dataset=dataset, bias_params=params)
    if kind == "target":
        found = leakage_scans.calculate_feature_target_correlation_measures(snapshot, measures, is_target_binary=True)
    else:
        found = leakage_scans.calculate_feature_protected_correlation_measures(snapshot, measures)
    return {name: found[name][1] for name in _numeric_features(dataset) if name in found}


def _leakage_pipeline(dataset, params, kind):
    from vexo_lanthor.core.pipelines.identify_pipeline import (IdentifyDemographicLeakagePipeline,
                                                               IdentifyTargetLeakagePipeline)

    make = IdentifyTargetLeakagePipeline if kind == "target" else IdentifyDemographicLeakagePipeline
    pipeline = make(nr_groups=1, group_def=["unsupervised"], group_threshold=1)
    pipeline.store.dataset, pipeline.store.bias_params = dataset, params
    pipeline.run()
    rows = pipeline.store.target_leakage_data if kind == "target" else pipeline.store.demographic_leakage_data
    numeric = set(_numeric_features(dataset))
    return {row.feature_name: row.issue_measure_value for row in rows if row.feature_name in numeric}


def _protected_stats(dataset, params, kind):
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import (FitSegmentStep, GetGroupLabelStep, ProtectedStatsStep,
                                                   RankBiasedSegmentsStep)

    class Coded(tables.RuleModel):
        def predict(self, x):
            coded = super().predict(x)
            return coded if params is CODED_PARAMS else np.where(coded == 1, "yes", "no").astype(object)

    model = Model(Coded(dataset.feature_names))
    model.fit(dataset.features_training, dataset.target_training)
    pipeline = Pipeline(name="stats", steps=[GetGroupLabelStep(group_def=["feature_level"]), FitSegmentStep(model),
                                             RankBiasedSegmentsStep(), ProtectedStatsStep(group_threshold=10)])
    pipeline.store.dataset, pipeline.store.bias_params = dataset, params
    pipeline.run()
    store = pipeline.store
    table = store.proxy_dataframe_clean if kind == "protected" else store.corr_dataframe_clean
    numeric = table[table["feature_name"].isin(_numeric_features(dataset))]
    column = "correlation" if kind == "protected" else "correlation_difference"
    return dict(zip(zip(numeric["segment"], numeric["feature_name"]), numeric[column]))


@pytest.mark.parametrize("measure", [_scan_correlations, _leakage_pipeline, _protected_stats],
                         ids=["leakage scans", "leakage pipelines", "protected statistics"])
@pytest.mark.parametrize("kind", ["target", "protected"])
def test_a_text_target_and_protected_attribute_measure_as_their_coded_twin(measure, kind):
    from vexo_lanthor.core.applicability import NotApplicableWarning

    found = []
    for table, params in _text_and_twin():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            dataset = _bias_dataset(table, params)
            found.append(measure(dataset, params, kind))
        refused = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
        assert not [text for text in refused if "'gender'" in text or f"'{tables.TARGET}'" in text], refused
    text, twin = found
    assert text and set(text) == set(twin)
    assert [text[key] for key in twin] == pytest.approx(list(twin.values()), nan_ok=True)


def _leakage_without_parameters(dataset, run):
    """The leakage rows, by (target or protected, segment, feature), of a run given only the dataset."""
    from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyTargetLeakagePipeline
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import DemographicLeakageStep, GetGroupLabelStep, TargetLeakageStep

    if run == "pipeline":
        pipeline = IdentifyTargetLeakagePipeline(nr_groups=1, group_def=["unsupervised"], group_threshold=1)
    else:
        pipeline = Pipeline(name="leakage", steps=[GetGroupLabelStep(group_def=["feature_level"]),
                                                   TargetLeakageStep(issue_threshold=0.3, group_threshold=40),
                                                   DemographicLeakageStep(issue_threshold=0.3, group_threshold=40)])
    pipeline.store.dataset = dataset
    pipeline.run()
    kinds = ("target",) if run == "pipeline" else ("target", "demographic")
    return {(kind, row[0], row[1]): row[2:] for kind in kinds
            for row in getattr(pipeline.store, f"{kind}_leakage_data")}


@pytest.mark.parametrize("run", ["pipeline", "steps"])
def test_a_two_valued_text_target_without_bias_parameters_measures_as_its_coded_twin(run):
    from vexo_lanthor.core.applicability import NotApplicableWarning

    found = []
    for table, params in _text_and_twin():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dataset = _bias_dataset(table, params)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            found.append(_leakage_without_parameters(dataset, run))
        refused = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
        assert not [text for text in refused if "'gender'" in text or f"'{tables.TARGET}'" in text], refused
    text, twin = found
    assert text and set(text) == set(twin)
    # Which of "yes" and "no" is 1 changes a correlation's sign only: its size and the issues agree.
    for key, (value, issue, *volumes) in twin.items():
        text_value, text_issue, *text_volumes = text[key]
        assert (text_issue, text_volumes) == (issue, volumes), key
        assert abs(text_value) == pytest.approx(abs(value), nan_ok=True), key


# ---------------------------------------------------------------------------------------------------------------
# Tables of one shape: no segment is a result, no feature of numbers leaves one group
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("pipeline_name", ["IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline"])
def test_the_leakage_pipelines_give_a_table_of_numbers_no_segment_with_one_warning(pipeline_name):
    from vexo_lanthor.core.pipelines import identify_pipeline

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(tables.numeric_table(), CODED_PARAMS)
    pipeline = getattr(identify_pipeline, pipeline_name)()
    pipeline.store.dataset, pipeline.store.bias_params = dataset, CODED_PARAMS
    with pytest.warns(UserWarning, match=r"^No segments: the group definition \['cluster_level', 'feature_level'\] "
                                         r"gives no group"):
        pipeline.run()
    assert pipeline.store.segment_masks == {} and pipeline.get_issues_output() == []


def test_clustering_a_table_of_text_keeps_every_row_in_one_group():
    from vexo_lanthor.core.applicability import NotApplicableWarning
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import GetGroupLabelStep

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = _bias_dataset(tables.text_table(), BiasParams("gender", ["male"], ["female"], 1, 0))
    pipeline = Pipeline(name="groups", steps=[GetGroupLabelStep(group_def=["unsupervised"], nr_groups=5)])
    pipeline.store.dataset = dataset
    with pytest.warns(NotApplicableWarning, match="^Clustering 'kmeans' is not applicable to this dataset: no "
                                                  "feature holds finite numbers only"):
        pipeline.run()
    assert [int(np.sum(mask)) for mask in pipeline.store.segment_masks.values()] == [
        dataset.number_of_training_samples]


# ---------------------------------------------------------------------------------------------------------------
# Unusual values
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
def test_a_row_shuffle_of_values_near_the_double_range_fingerprints_as_a_replica(seed):
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets
    from vexo_lanthor.core.pipelines.fingerprint.fingerprint import ValidationType

    table = tables.overflow_table()
    result = compare_datasets(table, table.sample(frac=1.0, random_state=seed))
    assert result.type is ValidationType.REPLICA
    assert [(r.metric, r.metric_value, r.metric_value_other) for r in result.results if not r.passed] == []
    mean = next(r.metric_value for r in result.results if r.feature == "big" and r.metric == "mean")
    exact = sum(Fraction(value) for value in table["big"].tolist()) / len(table)
    assert mean == pytest.approx(float(exact), rel=1e-12)


@pytest.mark.parametrize("grouping", [None, "kind"])
def test_fingerprint_moments_near_the_double_range_do_not_depend_on_the_row_order(grouping):
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets

    table = tables.overflow_table()
    reversed_rows = table.iloc[::-1].reset_index(drop=True)
    results = compare_datasets(table, reversed_rows, grouping=grouping).results
    moments = [(r.group, r.metric, r.metric_value, r.metric_value_other) for r in results
               if r.feature == "big" and r.metric in ("sum", "mean", "std")]
    assert moments and all(first == second for _, _, first, second in moments), moments


@pytest.mark.parametrize("rows", [0, 1])
def test_comparing_a_table_of_no_or_one_row_with_a_nullable_text_column_runs(rows):
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets

    table = tables.messy_table().iloc[:rows]
    assert compare_datasets(table, table).failed == 0


def test_a_zero_time_span_is_a_value_for_the_missing_data_statistics():
    from types import SimpleNamespace

    from vexo_lanthor.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan

    table = tables.timedelta_table()
    table.loc[::10, "wait"] = pd.NaT
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = SimpleDatasetBuilder.dataset(table, label="label", train_valid_test_splits=(0.7, 0.3, 0.0),
                                               name="spans")
    assert (dataset.feature("wait") == pd.Timedelta(0)).any()
    stats = MissingDataScan.calculate_missing_data_statistics(snapshot=SimpleNamespace(dataset=dataset))
    assert stats["wait"] == pytest.approx(dataset.feature("wait").isna().mean())


@pytest.mark.parametrize("measure", [measures.psi, measures.jensen_shannon])
@pytest.mark.parametrize("container", [np.asarray, pd.Series, lambda values: pd.array(values, dtype="boolean")],
                         ids=["numpy", "Series", "nullable"])
def test_booleans_drift_as_their_0_1_twin(measure, container):
    rng = np.random.default_rng(4)
    first, second = rng.random(300) < 0.4, rng.random(300) < 0.6
    expected = measure(first.astype(float), second.astype(float)).value
    assert measure(container(first), container(second)).value == pytest.approx(expected)


@pytest.mark.parametrize("values, nanoseconds", [
    (pd.Series(pd.date_range("2020-01-01", periods=50), name="when"), 1),
    (pd.Series(pd.date_range("2020-01-01", periods=50, unit="us", tz="Europe/Oslo"), name="zoned"), 1000),
    (pd.Series(pd.to_timedelta(np.arange(50) % 4, unit="D"), name="wait"), 1),
    (pd.Series(pd.date_range("2020-01-01", periods=50, unit="ms"), name="arrow").astype("timestamp[ms][pyarrow]"),
     10**6),
], ids=["instants", "zoned instants in us", "time spans", "Arrow instants in ms"])
@pytest.mark.parametrize("measure", [measures.psi, measures.jensen_shannon])
def test_instants_and_time_spans_drift_under_the_binned_measures_as_their_nanoseconds(measure, values, nanoseconds):
    first, second = values.iloc[:35], values.iloc[15:]
    # The int64-nanosecond twin: the ticks of the column's own unit times the nanoseconds of one tick.
    ticks = values.dt.tz_convert(None) if isinstance(values.dtype, pd.DatetimeTZDtype) else values
    twin = pd.Series(np.asarray(ticks.astype("int64"), dtype=np.int64) * nanoseconds)
    expected = measure(twin.iloc[:35], twin.iloc[15:]).value
    assert measure(first, second).value == expected and expected > 0


@pytest.mark.parametrize("categorical", [False, True])
def test_a_boolean_score_column_grows_a_drift_tree_as_its_0_1_twin(categorical):
    rng = np.random.default_rng(6)
    x = pd.DataFrame({"flag": rng.random(300) < 0.5, "age": rng.integers(18, 80, 300)})
    y = x.assign(flag=np.where(x["age"] > 50, rng.random(300) < 0.9, x["flag"]))

    def segments(base, comparison):
        tree = VexoDriftDecisionTreePandas(base, comparison, score_feature="flag", measure=measures.psi,
                                           min_samples=20, is_categorical=categorical, threshold=0.0, max_depth=2,
                                           find_most_granular=True)
        tree.build_decision_tree()
        return {rule: summary.number_of_samples for rule, summary in tree.get_all_segments(False).items()}

    twin = segments(x.astype({"flag": float}), y.astype({"flag": float}))
    assert len(twin) > 1 and segments(x, y) == twin


def test_an_unnamed_series_is_a_one_column_table_for_the_metric_tree():
    rng = np.random.default_rng(8)
    values = pd.Series(rng.normal(size=200))
    labels = pd.Series(rng.integers(0, 2, 200))
    predictions = np.where(values > 0.5, 1 - labels, labels)
    arguments = dict(predictions=predictions, maximize=False, threshold=0.9, min_samples=20, find_most_granular=True)
    tree = VexoMetricDecisionTreePandas(values, labels, **arguments)
    twin = VexoMetricDecisionTreePandas(values.to_frame(), labels, **arguments)
    tree.build_decision_tree(), twin.build_decision_tree()
    assert len(tree.nodes) > 1 and list(tree.get_segments()) == list(twin.get_segments())


# ---------------------------------------------------------------------------------------------------------------
# Missing values in every form: a column holding no value, pandas' NA among objects
# ---------------------------------------------------------------------------------------------------------------


def _plain_twin(table):
    """``table`` with its nullable columns that hold no value as plain float NaN columns."""
    return table.assign(gone_f=np.nan, gone_i=np.nan)


def _drift_runs(table):
    from types import SimpleNamespace

    from vexo_lanthor.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline
    from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA
    from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan

    shifted = table.assign(income=table["income"] * 1.3)

    def dataset(frame, name):
        return SimpleDatasetBuilder.dataset(frame, label=tables.TARGET, train_valid_test_splits=(0.7, 0.3, 0.0),
                                            name=name)

    def scan():
        snapshot = SimpleNamespace(name="s", dataset=dataset(table, "base"),
                                   comparison_dataset=dataset(shifted, "shifted"), significant_features=[])
        return DriftMetricScan.execute(snapshot=snapshot).issues

    def root_causes():
        pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=dataset(table, "base"),
                                                 comparison_dataset=dataset(shifted, "shifted"), threshold_lower=0.0,
                                                 threshold_upper=0.2, ignore_lower_threshold=True,
                                                 ignore_upper_threshold=False, drift_measures=[measures.psi],
                                                 min_segment_size=40)
        pipeline.run()
        return pipeline.issues

    def pipeline():
        pair = tuple(SimpleDatasetBuilder.from_dataframe(x=frame, target_feature=tables.TARGET, dataset_name=name,
                                                         train_valid_test_splits=(0.7, 0.3, 0.0))
                     .set_categorical_target().build() for frame, name in ((table, "base"), (shifted, "shifted")))
        run = IdentifyFeatureDriftPipeline(datasets=pair, threshold_lower=0.0, threshold_upper=0.1)
        run.run()
        return run.issues

    return {"scan": scan, "root causes": root_causes, "pipeline": pipeline}


@pytest.mark.parametrize("run", ["scan", "root causes", "pipeline"])
def test_a_column_without_a_value_is_not_applicable_to_the_drift_measures_once(run):
    found = {}
    for name, table in (("nullable", tables.all_na_nullable_table()),
                        ("plain", _plain_twin(tables.all_na_nullable_table()))):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            issues = _drift_runs(table)[run]()
        named = [str(w.message) for w in caught if "'gone_" in str(w.message)]
        assert all(issubclass(w.category, NotApplicableWarning) for w in caught if "'gone_" in str(w.message))
        assert len(named) == len(set(named)), named  # one warning per measure and column
        found[name] = (sorted(named), sorted((i.name, str(i.feature), i.segment, i.measure_value) for i in issues))
        assert not [i for i in issues if str(i.feature).startswith("gone_")]
    measured = {"psi"} if run == "root causes" else {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    assert found["nullable"][0] == sorted(f"Drift measure '{m}' is not applicable to feature '{c}': it holds no value"
                                          for m in measured for c in ("gone_f", "gone_i"))
    assert found["nullable"] == found["plain"]


def test_a_nullable_column_without_a_value_has_no_outlier_as_its_plain_twin():
    from vexo_lanthor.core.snapshots.snapshot_scans.outlier_scans import calculate_outliers_per_feature

    counts = []
    for table in (tables.all_na_nullable_table(), _plain_twin(tables.all_na_nullable_table())):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dataset = SimpleDatasetBuilder.dataset(table, label=tables.TARGET, name="gone")
            counts.append(calculate_outliers_per_feature(dataset, 3.0))
    assert counts[0] == counts[1] and counts[0]["gone_f"] == counts[0]["gone_i"] == 0


def _none_twin(table):
    """``table`` with the ``pd.NA`` cells of its object column ``branch`` as None."""
    branch = table["branch"].copy()
    branch[branch.isna()] = None
    return table.assign(branch=branch)


@pytest.mark.parametrize("kind", TREES)
def test_pandas_na_among_objects_grows_every_tree_as_none_does(kind):
    make, target, *rest = TABLES["NA among objects"]
    table = make()
    assert any(value is pd.NA for value in table["branch"])
    grown = []
    for variant in (table, _none_twin(table)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            grown.append(_grown(kind, variant, target, *rest, 20)[1])
    assert grown[0] and grown[0] == grown[1]
