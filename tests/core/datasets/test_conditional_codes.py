"""Conditional target tables from class codes equal, bit for bit, the Counter-based
counting they replaced: random data, missing values, both target kinds.
"""

import numpy as np
import pandas as pd
import pytest

from support.conditional_reference import reference_conditional_probs
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.utils import MISSING_CLASS, calculate_conditional_probs, conditional_class_codes


def frame(seed, rows, missing):
    rng = np.random.default_rng(seed)
    values = {
        "num": rng.normal(0.0, 1.0, rows),
        "ties": rng.integers(0, 4, rows).astype(float),
        "text": rng.choice(["x", "y", "z"], rows).astype(object),
        "mixed": rng.choice([1, 2, 3], rows).astype(object),
        "cont_target": rng.normal(0.0, 1.0, rows),
        "t": rng.integers(0, 3, rows),
    }
    data = pd.DataFrame(values)
    if missing and rows:
        for column in ("num", "text", "mixed"):
            data.loc[rng.random(rows) < 0.2, column] = None
    return data


def dataset(data, target, target_categorical):
    names = ["num", "ties", "text", "mixed"]
    return SimplePandasDataset(x_train=data[names], y_train=data[target], feature_names=names,
                               categorical_features=["text", "mixed"], continuous_features=["num", "ties"],
                               target_name=target, target_categorical=target_categorical)


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("missing", [False, True])
@pytest.mark.parametrize("target, categorical", [("t", True), ("cont_target", False)])
@pytest.mark.parametrize("sizes", [(60, 45), (7, 1), (1, 30)])
def test_tables_equal_the_counting_form(seed, missing, target, categorical, sizes):
    base = dataset(frame(seed, sizes[0], missing), target, categorical)
    comparison = dataset(frame(seed + 100, sizes[1], missing), target, categorical)
    for bins in (1, 3, 10):
        got = calculate_conditional_probs(base, comparison, number_of_bins=bins)
        expected = reference_conditional_probs(base, comparison, number_of_bins=bins)
        assert list(got) == list(expected)
        for name in expected:
            assert len(got[name]) == len(expected[name]) > 0
            for table, wanted in zip(got[name], expected[name]):
                assert table.shape == wanted.shape
                assert table.tobytes() == wanted.tobytes()


def test_class_codes_put_missing_last_and_sort_categories():
    codes, categories = conditional_class_codes(["b", None, "a", float("nan"), "b"], True)
    assert categories[:2] == ["a", "b"] and categories[2] is MISSING_CLASS
    assert codes.tolist() == [1, 2, 0, 2, 1]
    codes, categories = conditional_class_codes([3.0, None, 1.0, 2.0], False, number_of_bins=2)
    assert categories[:2] == [1, 2] and categories[2] is MISSING_CLASS
    assert codes.tolist() == [1, 2, 0, 1]


def test_infinite_values_class_in_the_edge_bins_and_leave_the_edges_to_the_finite_ones():
    finite = np.arange(20, dtype=float)
    plain, _ = conditional_class_codes(finite, False, 4)
    with_infinity = np.concatenate([finite, [np.inf, -np.inf, np.nan]])
    codes, classes = conditional_class_codes(with_infinity, False, 4)
    assert codes[:20].tolist() == plain.tolist()
    assert codes[20:].tolist() == [3, 0, 4] and classes[-1] is MISSING_CLASS
