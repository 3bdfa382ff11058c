"""The kinds table as users' readers give it: written to Parquet and read back each way pandas reads it
(numpy default, the Arrow back end, the nullable back end, ``convert_dtypes()``). Every pandas entry point
of the registry runs over each reading (or refuses by name), and where the numpy reading's answer is
summarised the other readings give the same. A new reader mode or entry point joins a table here.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from support import column_kinds as kinds
from support.analysis_store import sqlite_store
from support.kinds_entry_points import ENTRY_POINTS, KindsCase

READERS = {
    "numpy": lambda path: pd.read_parquet(path),
    "pyarrow": lambda path: pd.read_parquet(path, dtype_backend="pyarrow"),
    "numpy_nullable": lambda path: pd.read_parquet(path, dtype_backend="numpy_nullable"),
    "convert_dtypes": lambda path: pd.read_parquet(path).convert_dtypes(),
}
PANDAS_ENTRIES = [name for name, (backends, _) in ENTRY_POINTS.items() if "pandas" in backends]


@pytest.fixture(scope="module")
def parquet_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("readers") / "kinds.parquet"
    kinds.kinds_table().to_parquet(path)
    return path


def _judge():
    """The registry's judge of one run (`test_column_kinds.runs_or_refuses_by_name`)."""
    import importlib.util
    from pathlib import Path

    spec = importlib.util.spec_from_file_location("column_kinds_judge", Path(__file__).with_name("test_column_kinds.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.runs_or_refuses_by_name


def _answer(name, table, folder):
    runs_or_refuses_by_name = _judge()
    with sqlite_store(folder):
        return runs_or_refuses_by_name(name, KindsCase(table, "pandas"))


CASES = [pytest.param(name, reader, id=f"{name}-{reader}")
         for name in PANDAS_ENTRIES for reader in READERS if reader != "numpy"]


@pytest.mark.slow
@pytest.mark.parametrize("name, reader", CASES)
def test_every_entry_point_answers_each_reading_as_the_numpy_reading(name, reader, parquet_file, tmp_path):
    for folder in ("numpy", reader):
        (tmp_path / folder).mkdir()
    plain = _answer(name, READERS["numpy"](parquet_file), tmp_path / "numpy")
    found = _answer(name, READERS[reader](parquet_file), tmp_path / reader)
    assert found == plain


# -- the real-shaped tables of the support package, in every reader mode ---------------------------------------
#
# Each table is written to Parquet and read back each way; what the condition language selects on every column
# (a probe value under "==", "!=", "not (...)" and "<=") and the in-memory metric and correlation trees' segment
# sizes over each reading equal the numpy reading's, or the reading refuses by the same error. A new table joins
# REAL_TABLES.

from support import messy_table as tables  # noqa: E402

# table -> (its maker, the target, a numeric score feature, a text protected attribute with two of its values)
REAL_TABLES = {
    "messy": (tables.messy_table, tables.TARGET, "income", "gender", "male", "female"),
    "nullable text": (tables.nullable_text_table, "label", "age", "region", "north", "south"),
    "time spans": (tables.timedelta_table, "label", "age", None, None, None),
    "protected NA": (tables.protected_with_na_table, tables.TARGET, "income", "gender", "male", "female"),
    "nullable target": (tables.nullable_target_table, tables.TARGET, "income", "gender", "male", "female"),
    "double quotes": (tables.quoted_text_table, "label", "age", "city", None, None),
    "None cells": (tables.none_text_table, "label", "age", "home", "own", "rent"),
    "all missing": (tables.all_missing_table, tables.TARGET, "income", "gender", "male", "female"),
    "near-unique text": (tables.near_unique_text_table, "label", "age", "country", "PE", "NO"),
    "64-bit ids": (tables.wide_id_table, "label", "age", "region", "north", "south"),
    "NA among objects": (tables.object_na_table, tables.TARGET, "income", "branch", "north", "south"),
    "participation": (tables.participation_table, "lfp", None, None, None, None),
    "diagnosis": (tables.diagnosis_table, "diagnosis", None, None, None, None),
    "penguins": (tables.penguins_table, "species", None, None, None, None),
}


def _refusal(run):
    """``run()``, or the type of the error it ends with (a refusal the other readings must give alike)."""
    try:
        return run()
    except Exception as error:  # noqa: BLE001 - the refusal itself is what is compared
        return ("refused", type(error).__name__)


def _condition_counts(table):
    from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import condition_mask
    from vexo_lanthor.core.datasets.pandas.condition_language import quote_column, quote_value

    counts = {}
    for name in table.columns:
        present = table[name][table[name].notna()]
        if present.empty:
            continue
        value = quote_value(present.iloc[len(present) // 2])
        column = quote_column(name)
        # Keyed by the form, not the text: a reading may write the same value otherwise (207 for 207.0).
        for form in ("{c} == {v}", "{c} != {v}", "not ({c} == {v})", "{c} <= {v}", "not {c} <= {v} or {c} == {v}"):
            condition = form.format(c=column, v=value)
            counts[(name, form)] = _refusal(
                lambda: int(np.asarray(condition_mask(table, condition), dtype=bool).sum()))
    return counts


def _tree_sizes(tree):
    tree.build_decision_tree()
    return sorted(summary.number_of_samples
                  for summary in tree.get_all_segments(False, include_segments_below_min=True).values())


def _real_answer(name, table):
    from vexo_lanthor.core.algorithms import VexoCorrelationDecisionTree, VexoMetricDecisionTreePandas
    from vexo_lanthor.core.biasparams import BiasParams

    _, target, score, protected, privileged, unprivileged = REAL_TABLES[name]
    x = table.drop(columns=[target])
    y = table[target]
    answer = {"conditions": _condition_counts(table)}
    predictions = np.where(np.random.default_rng(0).integers(0, 2, len(x)) == 1, *_outcomes(y))
    answer["metric tree"] = _refusal(lambda: _tree_sizes(VexoMetricDecisionTreePandas(
        x, y, predictions=predictions, maximize=False, threshold=0.9, min_samples=20, max_depth=3,
        find_most_granular=True)))
    if protected is not None:
        positive, negative = _outcomes(y)
        params = BiasParams(protected, [privileged], [unprivileged], positive, negative)
        answer["correlation tree"] = _refusal(lambda: _tree_sizes(VexoCorrelationDecisionTree(
            x, table[[target]], score_feature=score, bias_params=params, threshold=0.0, min_samples=20,
            max_depth=3)))
    return answer


def _outcomes(y):
    """The target's two outcomes, the positive first, as the reading holds them."""
    values = sorted({v for v in y.dropna().tolist()}, key=str)
    return values[-1], values[0]


@pytest.fixture(scope="module")
def real_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("real readers")
    paths = {}
    for name, (make, *_) in REAL_TABLES.items():
        paths[name] = folder / f"{len(paths)}.parquet"
        make().to_parquet(paths[name])
    return paths


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("reader", [reader for reader in READERS if reader != "numpy"])
@pytest.mark.parametrize("name", list(REAL_TABLES))
def test_every_real_shaped_table_answers_each_reading_as_the_numpy_reading(name, reader, real_files):
    plain = _real_answer(name, READERS["numpy"](real_files[name]))
    assert plain["conditions"], "the table gives conditions to compare"
    assert _real_answer(name, READERS[reader](real_files[name])) == plain
