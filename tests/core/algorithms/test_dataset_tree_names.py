"""Dataset trees over columns whose names hold a backquote, a backslash, a newline, quotes, a dot or a
blank write, simplify and count their rules with the condition language's quoting: each rule reads back."""

import pytest
from support.dataset_trees import AWKWARD_KINDS, awkward_tree_reads_back

from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset


def dataset(frame):
    features = AWKWARD_KINDS["feature_names"]
    return SimplePandasDataset(x_train=frame[features], y_train=frame["t"], x_valid=frame[features],
                               y_valid=frame["t"], prediction_valid=frame["p"], prediction_name="p", **AWKWARD_KINDS)


@pytest.mark.parametrize("kind", ["metric", "drift"])
def test_rules_over_awkward_names_read_back(kind):
    awkward_tree_reads_back(kind, dataset)
