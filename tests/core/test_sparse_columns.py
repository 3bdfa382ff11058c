"""A sparse column is read as the dense column it stands for: the metric tree grows the segments of its dense
twin, whatever the sparse column holds."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor._ordered_view import ordered_view
from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas

ROWS = 400
RNG = np.random.default_rng(8)
CODES = np.where(RNG.random(ROWS) < 0.7, 0, RNG.integers(1, 5, ROWS))
# Each kind a sparse column holds, from the codes (mostly the fill value).
KINDS = {
    "int64": CODES,
    "float64": CODES * 1.5,
    "float64 with NaN fill": np.where(CODES == 0, np.nan, CODES * 1.0),
    "booleans": CODES > 0,
    "uint8": CODES.astype(np.uint8),
}


def _segments(table, target, predictions):
    tree = VexoMetricDecisionTreePandas(table, target, predictions=predictions, maximize=False, threshold=0.9,
                                        min_samples=40, find_most_granular=True)
    tree.build_decision_tree()
    return sorted((str(rule), summary.number_of_samples)
                  for rule, summary in tree.get_all_segments(False, include_segments_below_min=True).items())


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_sparse_column_grows_the_segments_of_its_dense_twin(kind):
    dense = pd.Series(KINDS[kind])
    target = pd.Series(RNG.integers(0, 2, ROWS))
    # The predictions are wrong where the column holds its large codes: a segment worth finding.
    predictions = np.where(CODES >= 3, 1 - target, target)
    plain = pd.DataFrame({"noise": np.random.default_rng(2).normal(size=ROWS), "codes": dense})
    sparse = plain.assign(codes=pd.arrays.SparseArray(dense.to_numpy()))
    assert isinstance(sparse["codes"].dtype, pd.SparseDtype)
    assert _segments(sparse, target, predictions) == _segments(plain, target, predictions)


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_ordered_view_of_a_sparse_column_is_its_dense_twins(kind):
    dense = pd.Series(KINDS[kind])
    sparse, plain = ordered_view(pd.Series(pd.arrays.SparseArray(dense.to_numpy()))), ordered_view(dense)
    np.testing.assert_array_equal(sparse.order, plain.order)
    np.testing.assert_array_equal(sparse.present, plain.present)
