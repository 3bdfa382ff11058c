"""Extreme cells, repeated labels and tables without rows through the scans, measures, steps and trees.

An infinite cell must not hide the outliers of its column, a column reaching +-1e308 is not drifted against
itself, a measure without a value is no issue, and a table the trees cannot read column by column (a label
twice, no rows) is refused with a message that says why.
"""

import warnings

import numpy as np
import pandas as pd
import pytest

from support.messy_extremes import SPIKE_OUTLIERS, empty_table, extreme_table, repeated_label_table
from support.messy_table import TARGET
from support.pipeline_fakes import FakeBiasDataset, masks_of, pipeline_over
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.calculation_handlers import default_histogram_handler
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.measures.drift_measures import jensen_shannon, psi
from vexo_lanthor.core.pipelines.fingerprint.fingerprint import compare_datasets
from vexo_lanthor.core.pipelines.steps import ProfilerStep
from vexo_lanthor.core.snapshots.snapshot_scans.outlier_scans import calculate_outliers_per_feature

TABLE = extreme_table()


def quiet(run):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return run()


def test_an_infinite_cell_is_an_outlier_and_hides_no_other():
    table = TABLE.assign(y=(TABLE["plain"] > 5).astype(int))
    dataset = quiet(lambda: SimpleDatasetBuilder.dataset(table, label="y", name="extremes"))
    found = quiet(lambda: calculate_outliers_per_feature(dataset, 3.0, features=["spike", "plain"]))
    finite = TABLE["spike"][np.isfinite(TABLE["spike"])]
    expected = int((((finite - finite.mean()) / finite.std(ddof=0)).abs() > 3.0).sum()) + 1
    assert found == {"plain": 0, "spike": expected} and expected == len(SPIKE_OUTLIERS) + 1


@pytest.mark.parametrize("measure", [psi, jensen_shannon])
@pytest.mark.parametrize("column", ["huge", "spike"])
def test_a_column_with_extreme_values_is_not_drifted_against_itself(measure, column):
    values = TABLE[column].to_numpy()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        assert measure(values, values.copy()).value == 0.0
        assert measure(values, values[::-1].copy()).value == 0.0
        expected, new = default_histogram_handler(values, values[: len(values) // 2])
    # Every value lands in some bin of finite edges: the shares are whole.
    assert sum(expected) == pytest.approx(1.0) and sum(new) == pytest.approx(1.0)


def test_a_segment_index_beyond_64_bits_has_no_value():
    pipe = pipeline_over(FakeBiasDataset(pd.DataFrame({"v": [1e300, 1.0, -1e300, 1.0], "w": [1.0, 2.0, 3.0, 4.0]}),
                                         [0] * 4, ["m"] * 4),
                         segment_masks=masks_of([True, True, False, False]), segment_bias_metrics={0: 0.3})
    quiet(lambda: ProfilerStep(group_threshold=1).execute(pipe.log, pipe))
    table = pipe.store.profiler_dataframe_clean.set_index("feature_name")
    assert pd.isna(table.loc["v", "feature_segment_index"]) and table.loc["w", "feature_segment_index"] == 60


# ---------------------------------------------------------------------------------------------------------------
# Repeated labels and tables without rows
# ---------------------------------------------------------------------------------------------------------------

PARAMS = BiasParams("gender", ["male"], ["female"], 1, 0)


def trees(table):
    """Each in-memory tree over ``table`` (its target column beside it)."""
    from vexo_lanthor.core import algorithms
    from vexo_lanthor.core.algorithms.decisiontree import SkewIssueDecisionTree
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    features = table.drop(columns=[TARGET])
    target = table[[TARGET]]
    predictions = np.zeros(len(table), dtype=int)
    return {
        "metric": lambda: algorithms.VexoMetricDecisionTreePandas(features, target, predictions=predictions),
        "skew": lambda: algorithms.VexoSkewDecisionTree(features, target, TARGET, PARAMS),
        "drift": lambda: algorithms.VexoDriftDecisionTreePandas(features, features, score_feature="age"),
        "concept drift": lambda: algorithms.VexoConceptDriftDecisionTree(table, table, score_feature="age",
                                                                         target_feature=TARGET),
        "proxy": lambda: algorithms.VexoProxyDecisionTree(features, target, score_feature="age", bias_params=PARAMS),
        "correlation": lambda: algorithms.VexoCorrelationDecisionTree(features, target, score_feature="age",
                                                                      bias_params=PARAMS),
        "exploratory": lambda: VexoEDADecisionTree(features, target[TARGET].to_numpy()),
        "skew issues": lambda: SkewIssueDecisionTree(features, target[TARGET].to_numpy(), protected="gender",
                                                     privileged="male", unprivileged="female", positive_class=[1],
                                                     negative_class=0),
    }


@pytest.mark.parametrize("name", list(trees(empty_table())))
def test_every_tree_refuses_repeated_labels_and_an_empty_table(name):
    with pytest.raises(ValueError, match="repeated column labels: 'income'"):
        quiet(trees(repeated_label_table())[name])
    with pytest.raises(ValueError, match="empty table: it has no rows"):
        quiet(trees(empty_table())[name])


def test_the_fingerprint_names_repeated_labels():
    table = repeated_label_table()
    with pytest.raises(ValueError, match="repeated column labels: 'income'"):
        quiet(lambda: compare_datasets(table, table.iloc[:100]))

