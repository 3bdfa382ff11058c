"""A pandas dataset and the caller's tables never reach each other: the caller's later writes in place leave the
dataset as built, and writes into the dataset's tables leave the caller's tables as given.

The tables hold several blocks, a nullable integer column, an arrow text column and object text columns, and
are written into through ``loc`` and through a column's own buffer.
"""

import warnings

import numpy as np
import pandas as pd
import pytest

from tests.support.messy_table import TARGET, messy_table
from vexo_lanthor.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

CATEGORICAL = ["ref", "branch", "age_group", "gender", "employment", "housing", "purpose", "credit_history"]


def _given_tables(case):
    """The caller's tables (and series) and a function that builds a dataset over them."""
    if case == "one split":
        frame = messy_table()
        features, target = frame.drop(columns=[TARGET]), frame[TARGET].copy()
        names = list(features.columns)
        return [features, target], lambda: SimplePandasDataset(
            x_valid=features, y_valid=target, feature_names=names, target_name=TARGET,
            categorical_features=CATEGORICAL, continuous_features=[n for n in names if n not in CATEGORICAL])
    if case in ("three splits", "three splits of other types"):
        tables = [messy_table(rows) for rows in (120, 50, 30)]
        if case == "three splits of other types":
            # The stack widens the validation split's integers to floats; the split keeps its own type.
            tables[1]["age"] = tables[1]["age"] + 0.5
        parts = []
        for table in tables:
            parts += [table.drop(columns=[TARGET]), table[TARGET].copy()]
        names = list(parts[0].columns)
        return parts, lambda: SimplePandasDataset(
            x_train=parts[0], y_train=parts[1], x_valid=parts[2], y_valid=parts[3], x_test=parts[4], y_test=parts[5],
            feature_names=names, target_name=TARGET, categorical_features=CATEGORICAL,
            continuous_features=[n for n in names if n not in CATEGORICAL])
    if case == "whole table":
        frame = messy_table()
        return [frame], lambda: SimpleDatasetBuilder.from_dataframe(frame, target_feature=TARGET).build()
    if case == "split tables":
        training, validation = messy_table(150), messy_table(60)
        return [training, validation], lambda: SimpleDatasetBuilder.from_split_dataframes(
            training, validation, target_feature=TARGET).build()
    frame = messy_table()
    return [frame], lambda: BiasDatasetBuilder.from_dataframe(
        frame, target_feature=TARGET, protected_feature="gender").build()


CASES = ["one split", "three splits", "three splits of other types", "whole table", "split tables",
         "bias, whole table"]


def _write_into_callers(given):
    for table in given:
        first = table.index[:3]
        if isinstance(table, pd.Series):
            table.loc[first] = 7
            table.to_numpy()[-1] = 9
            continue
        assert table._mgr.nblocks > 2
        table.loc[first[0], "income"] = -1.0
        table.loc[first, "loans"] = 99
        table.loc[first[1], "branch"] = "west"
        table.loc[first[2], "purpose"] = "zz"
        table["age"].to_numpy()[:] = -5
        if TARGET in table.columns:
            table.loc[first, TARGET] = 7


def _dataset_tables(ds):
    return [ds.all_features, ds.features_training, ds.features_validation, ds.features_testing, ds.target,
            ds.to_dataframe()]


def _copies(tables):
    return [table.copy(deep=True) for table in tables]


def _assert_same(tables, snapshots):
    for table, snapshot in zip(tables, snapshots):
        if isinstance(table, pd.Series):
            pd.testing.assert_series_equal(table, snapshot)
        else:
            pd.testing.assert_frame_equal(table, snapshot)


@pytest.mark.parametrize("case", CASES)
def test_later_writes_into_the_callers_tables_never_reach_the_dataset(case):
    given, build = _given_tables(case)
    ds = build()
    built = _copies(_dataset_tables(ds))
    if case == "three splits of other types":
        assert ds.all_features["age"].dtype == np.float64 and ds.features_training["age"].dtype == np.int64
    _write_into_callers(given)
    assert given[0]["age"].eq(-5).all()
    _assert_same(_dataset_tables(ds), built)


@pytest.mark.parametrize("case", CASES)
def test_writes_into_the_datasets_tables_never_reach_the_callers_tables(case):
    given, build = _given_tables(case)
    snapshots = _copies(given)
    ds = build()
    features = ds.all_features
    features.loc[0, "income"] = 1e9
    features.loc[:2, "loans"] = 42
    features.loc[1, "branch"] = "far"
    features.loc[2, "purpose"] = "qq"
    features["age"].to_numpy()[:] = 0
    for target in (ds.target, ds.target_training, ds.target_validation):
        if len(target):
            target.to_numpy()[:] = 3
    assert ds.all_features["age"].eq(0).all()
    _assert_same(given, snapshots)


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder])
def test_a_table_built_column_by_column_gives_tables_that_take_new_columns_quietly(builder):
    rng = np.random.default_rng(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        frame = pd.DataFrame({"g": rng.integers(0, 2, 80)})
        for i in range(110):
            frame[f"c{i}"] = rng.normal(size=80)
        frame["y"] = rng.integers(0, 2, 80)
    extra = {} if builder is SimpleDatasetBuilder else dict(protected_feature="g")
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        ds = builder.from_dataframe(frame, target_feature="y", **extra).build()
        direct = SimplePandasDataset(x_valid=frame.drop(columns=["y"]), y_valid=frame["y"],
                                     feature_names=list(frame.columns[:-1]), continuous_features=list(frame.columns[:-1]))
        for table in (ds.all_features, ds.features_training, direct.all_features, direct.features_validation):
            table = table.copy(deep=False)
            table["added"] = 1.0
