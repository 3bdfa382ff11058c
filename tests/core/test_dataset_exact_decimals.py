"""Decimals float64 cannot hold (money of 10**17 with cents) inside the scans a user runs on datasets built with
defaults: the drift scan's measures, bin edges and spread, the concept drift scan's bins, and the leakage
scans' correlations and ranks, answer as the
same scans over the exact offsets' float twin (each decimal minus the smallest of both datasets, rounded once),
which is what each measure gives called on the exact values; decimals float64 holds answer as they did. The
root-cause searches and the data-change checks, which read the floats, name the column in a warning."""

from __future__ import annotations

import itertools
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from support.analysis_store import sqlite_store

ROWS = 300
KIND = "k"
TARGET = "y"
# A base float64 cannot hold with cents, one past int64's unscaled integers, and one float64 holds.
BASES = {"10**17": 10**17, "10**30": 10**30, "fits": 10**3}


def _cents(seed: int, shift: int) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 800, ROWS) + shift


def _money(base: int, cents: int) -> Decimal:
    # Written out: a sum of decimals rounds to 28 digits.
    return Decimal(f"{base + cents // 100}.{cents % 100:02d}")


def _decimals(base: int, cents: np.ndarray, missing: bool) -> list:
    cells = [_money(base, int(c)) for c in cents]
    if missing:
        cells[7] = None
    return cells


def _table(base: int, seed: int, shift: int) -> tuple[pd.DataFrame, list]:
    cents = _cents(seed, shift)
    # A missing cell in the base only: its class would outweigh the others' concept drift in both.
    cells = _decimals(base, cents, missing=seed == 3)
    noise = np.random.default_rng(seed + 50).random(ROWS) < 0.1
    target = ((cents > 450) ^ noise).astype(np.int64)
    return pd.DataFrame({KIND: pd.Series(cells, dtype=object), TARGET: target}), cells


def _sql(path, table):
    import sqlalchemy

    engine = sqlalchemy.create_engine(f"sqlite:///{path / 't.db'}")
    try:
        table.to_sql("t", engine, index=False, dtype={KIND: sqlalchemy.Numeric(38, 2)})
        return pd.read_sql_table("t", engine)
    finally:
        engine.dispose()


def _read(form: str, table: pd.DataFrame, path) -> pd.DataFrame:
    if form == "Decimal objects":
        return table
    if form.startswith("decimal128"):
        precision = int(form.split("(")[1].split(",")[0])
        return table.assign(**{KIND: pd.Series(pd.array(table[KIND], dtype=pd.ArrowDtype(
            pa.decimal128(precision, 2))))})
    if form == "parquet pyarrow":
        pa_table = pa.table({KIND: pa.array(table[KIND], type=pa.decimal128(38, 2)), TARGET: table[TARGET]})
        import pyarrow.parquet as pq

        pq.write_table(pa_table, path / "t.parquet")
        return pd.read_parquet(path / "t.parquet", dtype_backend="pyarrow")
    assert form == "sql numeric"
    return _sql(path, table)


FORMS = ["Decimal objects", "decimal128(38, 2)", "decimal128(34, 2)", "parquet pyarrow", "sql numeric"]


def _pair(form: str, base: int, path) -> tuple[tuple[pd.DataFrame, pd.DataFrame], tuple[pd.DataFrame, pd.DataFrame]]:
    """((base table, comparison table) as the reader gives them, (their exact offsets' float twins)): the
    twin holds float(decimal - smallest of both) where a scan reads decimals float64 cannot hold as offsets,
    and the decimal's own float where float64 holds them."""
    (first, first_cells), (second, second_cells) = _table(base, 3, 0), _table(base, 4, 150)
    read = []
    for name, table in (("base", first), ("comparison", second)):
        folder = path / f"{form.replace(' ', '-')}-{name}"
        folder.mkdir()
        read.append(_read(form, table, folder))
    if form == "sql numeric" and read[0][KIND].dtype.kind == "f":
        # SQLite holds a NUMERIC of more digits than a double as a REAL: the digits are gone before the dataset.
        pytest.skip("SQLite gives NUMERIC back as float64: no decimals reach the dataset")
    low = min(cell for cell in first_cells + second_cells if cell is not None)
    past = base != BASES["fits"]

    def twin(cells):
        return pd.Series([np.nan if cell is None else float(cell - low) if past else float(cell) for cell in cells])

    return tuple(read), (first.assign(**{KIND: twin(first_cells)}), second.assign(**{KIND: twin(second_cells)}))


def _built(table: pd.DataFrame, name: str):
    from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    return SimpleDatasetBuilder.from_dataframe(table, target_feature=TARGET, dataset_name=name).build()


def _issues(frame: pd.DataFrame) -> list:
    if not len(frame):
        return []
    measure = frame["measure"] if "measure" in frame else [None] * len(frame)
    return sorted((str(name), str(feature), getattr(each, "__name__", str(each)), round(float(value), 9))
                  for name, feature, each, value in zip(frame["name"], frame["feature"], measure,
                                                        frame["measure_value"]))


def _scan(tables, scan: str, **options):
    from vexo_lanthor.core.projects import Project

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        base, comparison = _built(tables[0], "base"), _built(tables[1], "comparison")
        snapshot = Project("decimals").snapshots.create(name="decimals", dataset=base,
                                                        comparison_dataset=comparison, model=None)
        _, issues, _ = getattr(snapshot, scan)(**options)
    return _issues(issues), base, comparison, caught


SCANS = {
    "drift psi": ("scan_drift_metrics", {"drift_measures": ["psi"]}),
    "drift ks": ("scan_drift_metrics", {"drift_measures": ["kolmogorov_smirnov"], "ignore_lower_threshold": False}),
    # Every value above its small upper bound is an issue: the values themselves are compared.
    "concept drift": ("scan_concept_drift_metrics", {"concept_drift_measures": ["jensen_shannon_distance"],
                                                     "thresholds": {"jensen_shannon_distance": (0.0, 1e-9)}}),
    "target leakage": ("scan_target_leakage", {"leakage_threshold": 0.3}),
    "target leakage ranks": ("scan_target_leakage", {"leakage_threshold": 0.3,
                                                      "binary_continuous_measure": "rankbiserial"}),
    "leakage comparison": ("scan_target_leakage_comparison", {"leakage_threshold": 0.3}),
}


@pytest.mark.parametrize("form, base, scan", list(itertools.product(FORMS, BASES, SCANS)))
def test_a_scan_of_decimals_answers_as_its_exact_offsets(form, base, scan, tmp_path):
    tables, twins = _pair(form, BASES[base], tmp_path)
    name, options = SCANS[scan]
    with sqlite_store(tmp_path):
        found, dataset, comparison, _ = _scan(tables, name, **options)
        expected, twin, twin_comparison, _ = _scan(twins, name, **options)
    assert found == expected
    if name != "scan_target_leakage_comparison":
        # (The comparison scan reports a leak of one dataset only: both leak here.)
        assert found, "the scan found nothing to compare"
    # The spread behind the bin edges is the exact one.
    assert dataset.feature_combined_std(comparison, KIND) == twin.feature_combined_std(twin_comparison, KIND)
    assert set(dataset.decimals_past_float) == ({KIND} if base != "fits" else set())


@pytest.mark.parametrize("form, base", list(itertools.product(FORMS, BASES)))
def test_the_dataset_holds_the_floats_of_its_decimals_as_before(form, base, tmp_path):
    # What the scans, trees, profiles and stored files read is unchanged: each decimal's own float.
    tables, _ = _pair(form, BASES[base], tmp_path)
    _, cells = _table(BASES[base], 3, 0)
    floats = pd.Series([np.nan if cell is None else float(cell) for cell in cells], name=KIND)
    dataset = _built(tables[0], "base")
    twin = _built(tables[0].assign(**{KIND: floats}), "base")
    pd.testing.assert_frame_equal(dataset.to_dataframe(), twin.to_dataframe())
    assert dataset.continuous_features == twin.continuous_features


def test_the_spread_of_cents_on_a_large_base_is_exact():
    cells = [_money(10**17, cents) for cents in (0, 200)]
    table = pd.DataFrame({KIND: pd.Series(cells * 50, dtype=object), TARGET: np.arange(100) % 2})
    dataset = _built(table, "base")
    # Its float64 are one number: their spread is 0 where the exact one is 1.
    assert dataset.feature(KIND).std(ddof=0) == 0.0
    assert dataset.feature_combined_std(dataset, KIND) == 1.0


def test_a_write_to_the_callers_table_does_not_reach_the_kept_decimals():
    cells = [_money(10**17, cents) for cents in (0, 200)] * 50
    table = pd.DataFrame({KIND: pd.Series(cells, dtype=object), TARGET: np.arange(100) % 2})
    dataset = _built(table, "base")
    table.loc[0, KIND] = _money(10**17, 5000)
    table[KIND].to_numpy()[1] = Decimal(0)
    assert dataset.feature_combined_std(dataset, KIND) == 1.0
    assert sorted(dataset.exact_decimals(dataset.feature(KIND)).tolist()) == sorted(cells)


def test_a_column_written_in_the_dataset_is_read_as_written():
    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment

    cells = [_money(10**17, cents) for cents in range(0, 1000, 10)]
    dataset = _built(pd.DataFrame({KIND: pd.Series(cells, dtype=object), TARGET: np.arange(100) % 2}), "base")
    column = dataset.feature_training(KIND)
    exact = dataset.exact_decimals(column, DatasetSegment.TRAINING)
    # The training rows' own decimals, in the rows' order: each one's float is the row's float.
    assert [float(cell) for cell in exact] == column.tolist()
    assert set(exact) <= set(cells) and len(set(exact)) == len(exact)
    # A selection of rows keeps its rows' decimals.
    assert dataset.exact_decimals(column.iloc[[5, 2]], DatasetSegment.TRAINING).tolist() == [exact[5], exact[2]]
    # The floats are no longer those the decimals were stored as: the column is read as it is.
    written = column.copy()
    written.iloc[3] = 1.0
    assert dataset.exact_decimals(written, DatasetSegment.TRAINING) is written
    # The validation rows are the validation split's decimals, not the training split's.
    validation = dataset.feature_validation(KIND)
    if len(validation):
        assert [float(cell) for cell in dataset.exact_decimals(validation, DatasetSegment.VALIDATION)] == \
            validation.tolist()


@pytest.mark.parametrize("base", ["10**17", "10**30", "fits"])
@pytest.mark.parametrize("scan", ["scan_drift_metrics_rca", "scan_data_changes"])
def test_the_searches_that_read_floats_name_the_column(base, scan, tmp_path):
    # The root-cause search reads the floats, which may all be one number: each measure still runs on them (its
    # bin edges those of a column of one value), none said not to apply for want of a value.
    from vexo_lanthor.core.datasets.utils import LostDigitsWarning
    from vexo_lanthor.core.projects import Project

    tables, _ = _pair("Decimal objects", BASES[base], tmp_path)
    with sqlite_store(tmp_path), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        project = Project("decimals")
        snapshot = project.snapshots.create(name="a", dataset=_built(tables[0], "base"),
                                            comparison_dataset=_built(tables[1], "comparison"), model=None)
        if scan == "scan_data_changes":
            other = project.snapshots.create(name="b", dataset=_built(tables[1], "comparison"), model=None)
            snapshot.scan_data_changes(other)
        else:
            getattr(snapshot, scan)()
    lost = [str(w.message) for w in caught if issubclass(w.category, LostDigitsWarning)]
    assert not [str(w.message) for w in caught if "holds no value" in str(w.message)]
    if base == "fits":
        assert not lost
    else:
        assert len(lost) == 1 and f"'{KIND}'" in lost[0] and scan in lost[0]


@pytest.mark.parametrize("base", ["10**17", "fits"])
def test_the_bias_source_clusters_of_decimals_are_those_of_their_exact_offsets(base, tmp_path):
    from support.pipeline_fakes import pipeline_over
    from vexo_lanthor.core.biasparams import BiasParams
    from vexo_lanthor.core.datasets import BiasDatasetBuilder
    from vexo_lanthor.core.pipelines.steps import GetGroupLabelStep

    tables, twins = _pair("Decimal objects", BASES[base], tmp_path)
    params = BiasParams("g", [1], [0], 1, 0)

    def clusters(table):
        # Clusters take finite numbers only: the rows with a decimal.
        table = table.dropna().reset_index(drop=True)
        table = table.assign(g=np.random.default_rng(5).integers(0, 2, len(table)),
                             x=np.random.default_rng(6).random(len(table)))
        dataset = BiasDatasetBuilder.dataset(table, label=TARGET, bias_params=params,
                                             train_valid_test_splits=(0.7, 0.3, 0.0), name="b")
        pipeline = pipeline_over(dataset, params)
        pipeline.random_seed = 4
        GetGroupLabelStep(nr_groups=4, group_def=["unsupervised"]).execute(pipeline.log, pipeline)
        return [mask.tolist() for mask in pipeline.store.segment_masks.values()]

    found = clusters(tables[0])
    assert found == clusters(twins[0])
    assert len(found) == 4
