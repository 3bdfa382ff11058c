"""Dataset trees over columns whose names hold a backquote, a backslash, a newline, quotes, a dot or a
blank write, simplify and count their rules with the condition language's quoting: each rule reads back."""

import pytest
from support.dataset_trees import AWKWARD_KINDS, AWKWARD_NAMES, awkward_rows, rules_read_back

from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset, VexoMetricDecisionTreeDataset
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures.drift_measures import psi


def dataset(frame):
    features = AWKWARD_KINDS["feature_names"]
    return SimplePandasDataset(x_train=frame[features], y_train=frame["t"], x_valid=frame[features],
                               y_valid=frame["t"], prediction_valid=frame["p"], prediction_name="p", **AWKWARD_KINDS)


@pytest.mark.parametrize("kind", ["metric", "drift"])
def test_rules_over_awkward_names_read_back(kind):
    base = dataset(awkward_rows())
    if kind == "metric":
        tree = VexoMetricDecisionTreeDataset(x=base, model=None, maximize=False, threshold=0.9, min_samples=10,
                                             find_most_granular=True)
        segment = DatasetSegment.VALIDATION
    else:
        tree = VexoDriftDecisionTreeDataset(base_dataset=base, comparison_dataset=dataset(awkward_rows(seed=9)),
                                            score_feature=AWKWARD_NAMES[5], measure=psi, threshold=0.0,
                                            min_samples=20, find_most_granular=True)
        segment = DatasetSegment.ALL
    tree.build_decision_tree()
    rules_read_back(tree, base, segment)
