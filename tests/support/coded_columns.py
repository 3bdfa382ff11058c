"""Columns made from integer codes: the codes of a seed, the rows where a column of them has a gap, and the
forms a list of values takes (gaps as None, an Arrow-backed series), shared by the tables of kinds."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa

LEVELS = 60


def codes_of(seed: int, rows: int, shift: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, LEVELS, rows) + shift


def gaps(codes: np.ndarray) -> np.ndarray:
    return codes % LEVELS == 5


def with_gaps(values: list, codes: np.ndarray) -> list:
    return [None if gone else value for value, gone in zip(values, gaps(codes))]


def arrow(values: list, kind) -> pd.Series:
    return pd.Series(pd.array(values, dtype=pd.ArrowDtype(kind)))


def _csv(folder, table, **options):
    table.to_csv(folder / "t.csv", index=False)
    return pd.read_csv(folder / "t.csv", **options)


def _parquet(folder, table, **options):
    table.to_parquet(folder / "t.parquet")
    return pd.read_parquet(folder / "t.parquet", **options)


def _sql(folder, table, column, numeric):
    import sqlalchemy

    engine = sqlalchemy.create_engine(f"sqlite:///{folder / 't.db'}")
    # Decimals go in as SQL's NUMERIC, the type a user's table declares for them.
    decimal = pd.api.types.infer_dtype(table[column], skipna=True) == "decimal"
    try:
        table.to_sql("t", engine, index=False, dtype={column: sqlalchemy.Numeric(*numeric)} if decimal else None)
        return pd.read_sql_table("t", engine)
    finally:
        engine.dispose()


def readers(column: str, numeric: tuple[int, int]) -> dict:
    """Each reader a user reads a table back with, by name: ``reader(folder, table)`` writes ``table`` into
    ``folder`` and reads it back (SQL through SQLAlchemy on SQLite, a ``column`` of decimals declared
    ``NUMERIC(*numeric)``)."""
    return {
        "csv": lambda folder, table: _csv(folder, table),
        "csv pyarrow": lambda folder, table: _csv(folder, table, dtype_backend="pyarrow"),
        "csv numpy_nullable": lambda folder, table: _csv(folder, table, dtype_backend="numpy_nullable"),
        "parquet": lambda folder, table: _parquet(folder, table),
        "parquet pyarrow": lambda folder, table: _parquet(folder, table, dtype_backend="pyarrow"),
        "parquet numpy_nullable": lambda folder, table: _parquet(folder, table, dtype_backend="numpy_nullable"),
        "sql": lambda folder, table: _sql(folder, table, column, numeric),
    }


def read_as_text(column: pd.Series) -> bool:
    """Whether a reader gave the column back as text (a CSV of instants, say): it is then a kind of labels."""
    dtype = column.dtype
    if isinstance(dtype, pd.StringDtype):
        return True
    if isinstance(dtype, pd.ArrowDtype):
        return pa.types.is_string(dtype.pyarrow_dtype) or pa.types.is_large_string(dtype.pyarrow_dtype)
    return dtype == object and pd.api.types.infer_dtype(column, skipna=True) == "string"
