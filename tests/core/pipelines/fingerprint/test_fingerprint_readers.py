"""The fingerprint comparison of one table read back by the readers a user has: the same answers whichever unit
or back end the reader gave a column (instants, large unsigned integers with missing cells)."""

import itertools

import numpy as np
import pandas as pd
import pytest
import sqlalchemy

from vexo_lanthor.core.pipelines.fingerprint.fingerprint import compare_datasets

ROWS = 60


def _instants_table() -> pd.DataFrame:
    rng = np.random.default_rng(4)
    # Microseconds: every reader below keeps them (Parquet writes microseconds, SQLite text holds six places).
    ticks = rng.integers(0, 3 * 365 * 86_400 * 10**6, ROWS) + 1_500_000_000 * 10**6
    when = pd.Series(pd.to_datetime(ticks, unit="us"), name="when")
    when[::7] = pd.NaT
    return pd.DataFrame({"g": np.arange(ROWS) % 3, "when": when.astype("datetime64[ns]"),
                         "x": rng.normal(size=ROWS)})


def _read_instants(reader: str, table: pd.DataFrame, tmp_path) -> pd.DataFrame:
    if reader == "as made":
        return table
    if reader.startswith("parquet"):
        path = tmp_path / "t.parquet"
        table.astype({"when": "datetime64[us]"}).to_parquet(path)
        backend = {"parquet arrow": "pyarrow"}.get(reader)
        return pd.read_parquet(path, dtype_backend=backend) if backend else pd.read_parquet(path)
    if reader == "csv":
        path = tmp_path / "t.csv"
        table.to_csv(path, index=False)
        return pd.read_csv(path, parse_dates=["when"])
    if reader == "sqlite":
        engine = sqlalchemy.create_engine(f"sqlite:///{tmp_path / 't.db'}")
        try:
            table.to_sql("t", engine, index=False)
            return pd.read_sql("select * from t", engine, parse_dates=["when"])
        finally:
            engine.dispose()
    if reader == "seconds unit":
        return table.assign(when=table["when"].dt.floor("s").astype("datetime64[s]"))
    raise AssertionError(reader)


INSTANT_READERS = ["as made", "parquet", "parquet arrow", "csv", "sqlite", "seconds unit"]


def _round_half_even(numerator: int, denominator: int) -> int:
    quotient, remainder = divmod(numerator, denominator)
    if 2 * remainder > denominator or (2 * remainder == denominator and quotient % 2):
        quotient += 1
    return quotient


def _exact_places(when: pd.Series) -> dict[str, int]:
    """The places of the present instants in whole nanoseconds, from Python integers."""
    ns = sorted(int(v) for v in when.dropna().astype("datetime64[ns]").astype("int64"))
    n = len(ns)
    return {"min": ns[0], "max": ns[-1], "mean": _round_half_even(sum(ns), n),
            "median": _round_half_even(ns[(n - 1) // 2] + ns[n // 2], 2)}


def _instant_places(result) -> dict:
    return {(r.group, r.metric): r.metric_value for r in result.results
            if r.feature == "when" and r.metric in ("min", "max", "mean", "median")}


@pytest.mark.parametrize("reader,grouping", list(itertools.product(INSTANT_READERS, [None, "g"])))
def test_instants_fingerprint_the_same_whatever_unit_the_reader_gave(reader, grouping, tmp_path):
    table = _instants_table()
    read = _read_instants(reader, table, tmp_path)
    if reader == "seconds unit":
        # Whole seconds: the twin in nanoseconds holds the same instants.
        table = table.assign(when=table["when"].dt.floor("s"))
    result = compare_datasets(table, read, grouping=grouping)
    assert result.failed == 0, result.results_df[~result.results_df["Passed"]]
    places = _instant_places(result)
    groups = [(None, table)] if grouping is None else [(str(k), part) for k, part in table.groupby("g")]
    for group, part in groups:
        for name, exact in _exact_places(part["when"]).items():
            assert int(places[(group, name)]) == exact, (group, name)
    # Both sides of every result are the same number, not only within the margin.
    for r in result.results:
        if r.feature == "when" and r.metric in ("min", "max", "mean", "median"):
            assert int(r.metric_value) == int(r.metric_value_other)


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_instants_beyond_the_nanosecond_range_keep_their_exact_place(unit):
    when = pd.Series(np.array(["1500-01-01", "2600-06-30", "NaT"], dtype=f"datetime64[{unit}]"))
    twin = pd.Series(np.array(["1500-01-01", "2600-06-30", "NaT"], dtype="datetime64[s]"))
    result = compare_datasets(pd.DataFrame({"when": when}), pd.DataFrame({"when": twin}))
    assert result.failed == 0
    seconds = [int(v) for v in twin.dropna().astype("int64")]
    places = _instant_places(result)
    assert int(places[(None, "min")]) == seconds[0] * 10**9
    assert int(places[(None, "max")]) == seconds[1] * 10**9
    assert int(places[(None, "median")]) == sum(seconds) * 10**9 // 2


# Unsigned values past 2**63, some missing: a sum past 2**64.
BIG_UNSIGNED = [2**63 + 5, None, 2**64 - 1, 2**64 - 3, 2**63, None]


def _read_unsigned(reader: str, tmp_path) -> pd.DataFrame:
    table = pd.DataFrame({"g": [0, 0, 1, 1, 0, 1], "u": pd.array(BIG_UNSIGNED, dtype="UInt64")})
    if reader == "as made":
        return table
    path = tmp_path / "u.parquet"
    table.to_parquet(path)
    if reader == "parquet":
        return pd.read_parquet(path)
    return pd.read_parquet(path, dtype_backend={"parquet nullable": "numpy_nullable",
                                                "parquet arrow": "pyarrow"}[reader])


@pytest.mark.parametrize("reader,grouping",
                         list(itertools.product(["as made", "parquet", "parquet nullable", "parquet arrow"],
                                                [None, "g"])))
def test_large_unsigned_integers_with_missing_cells_fingerprint_exactly(reader, grouping, tmp_path):
    table = _read_unsigned(reader, tmp_path)
    result = compare_datasets(table, table.sample(frac=1.0, random_state=1), grouping=grouping)
    assert result.failed == 0, result.results_df[~result.results_df["Passed"]]
    found = {(r.group, r.metric): r.metric_value for r in result.results if r.feature == "u"}
    codes = [0, 0, 1, 1, 0, 1]
    groups = {None: range(len(BIG_UNSIGNED))} if grouping is None else {
        str(g): [i for i, c in enumerate(codes) if c == g] for g in (0, 1)}
    for group, rows in groups.items():
        present = [BIG_UNSIGNED[i] for i in rows if BIG_UNSIGNED[i] is not None]
        assert int(found[(group, "sum")]) == sum(present)
        assert int(found[(group, "min")]) == min(present)
        assert int(found[(group, "max")]) == max(present)
        # The median of the present values, as the numpy twin of the column gives it.
        assert float(found[(group, "median")]) == float(np.median(np.array(present, dtype=np.uint64)))
        assert int(found[(group, "missing")]) == len(rows) - len(present)


# Booleans with missing cells, some True: the readers hold them as nullable booleans, Arrow booleans or objects.
FLAGS = [True, None, False, True, True, None, False, True, False, True]


def _read_flags(reader: str, tmp_path) -> pd.DataFrame:
    table = pd.DataFrame({"g": np.arange(len(FLAGS)) % 2, "flag": pd.array(FLAGS, dtype="boolean")})
    if reader == "as made":
        return table
    if reader == "objects":
        # As a SQL reader or Spark's toPandas hands the column over.
        return table.astype({"flag": object}).replace({pd.NA: None})
    if reader == "csv":
        path = tmp_path / "flags.csv"
        table.to_csv(path, index=False)
        return pd.read_csv(path)
    path = tmp_path / "flags.parquet"
    table.to_parquet(path)
    return pd.read_parquet(path, dtype_backend="pyarrow")


@pytest.mark.parametrize("reader,grouping",
                         list(itertools.product(["as made", "objects", "csv", "parquet arrow"], [None, "g"])))
def test_booleans_with_missing_cells_fingerprint_as_the_nullable_booleans_whatever_the_reader(reader, grouping,
                                                                                            tmp_path):
    # Booleans held as objects were measured as text: another column's fingerprint (no mean, no sum).
    table, read = _read_flags("as made", tmp_path), _read_flags(reader, tmp_path)
    found = {}
    for name, frame in (("twin", table), ("read", read)):
        result = compare_datasets(frame, frame, grouping=grouping)
        assert result.failed == 0
        found[name] = sorted((str(r.group), r.metric, str(r.metric_value)) for r in result.results
                             if r.feature == "flag")
    assert found["read"] == found["twin"]
    assert {metric for _, metric, _ in found["twin"]} >= {"mean", "sum"}
