"""The kinds table as users' readers give it: written to Parquet and read back each way pandas reads it
(numpy default, the Arrow back end, the nullable back end, ``convert_dtypes()``). Every pandas entry point
of the registry runs over each reading (or refuses by name), and where the numpy reading's answer is
summarised the other readings give the same. A new reader mode or entry point joins a table here.
"""

from __future__ import annotations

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
