"""Dataset checksums, the pandas JSON encoder, histogram index labels and the bounded cache."""

import json
from hashlib import md5

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.utils import Cache, PdEncoder, hash_columns, hash_pandas_df, str_index


def md5_number(text: str) -> int:
    return int(md5(text.encode("utf-8")).hexdigest(), 16)


def total(*texts: str) -> int:
    return sum(md5_number(t) for t in texts) % 2**128


MIXED = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, np.nan, 2.0], "c": ["x", None, "z"]})


def test_rows_hash_to_the_md5_of_their_texts():
    assert hash_pandas_df(MIXED) == total("1|0.5|x", "2|nan|None", "3|2.0|z")
    assert hash_columns(MIXED.iloc[0]) == md5_number("1|0.5|x")


def test_row_order_labels_and_names_do_not_matter_but_column_order_does():
    reordered = MIXED.iloc[::-1]
    relabelled = MIXED.set_axis(["p", "q", "r"], axis=1).set_axis([7, 8, 9])
    assert hash_pandas_df(reordered) == hash_pandas_df(MIXED) == hash_pandas_df(relabelled)
    assert hash_pandas_df(MIXED[["b", "a", "c"]]) != hash_pandas_df(MIXED)


def test_int_beside_float_renders_as_float_but_not_beside_text():
    numbers = pd.DataFrame({"i": [3], "f": [0.5]})
    assert hash_pandas_df(numbers) == md5_number("3.0|0.5")
    assert hash_pandas_df(numbers.assign(t=["x"])) == md5_number("3|0.5|x")


@pytest.mark.parametrize(
    "frame, text",
    [
        (pd.DataFrame({"f": np.array([0.1], dtype=np.float32)}), "0.10000000149011612"),
        (pd.DataFrame({"f": [-np.nan], "g": [np.inf]}), "nan|inf"),
        (pd.DataFrame({"t": [pd.Timestamp("2020-01-02")], "n": [1]}), "2020-01-02 00:00:00|1"),
        (pd.DataFrame({"t": pd.to_datetime([None]), "o": [None]}), "NaT|None"),
        (pd.DataFrame({"i": pd.array([None], dtype="Int64"), "f": [1.5]}), "<NA>|1.5"),
        (pd.DataFrame({"b": [True], "i": [1]}), "True|1"),
        (pd.DataFrame({"c": pd.Categorical([3]), "f": [1.5]}), "3.0|1.5"),
        # A missing category beside integers: no integer can hold it, each cell keeps its own text.
        (pd.DataFrame({"c": pd.Categorical([None], categories=[3]), "i": [5]}), "nan|5"),
    ],
)
def test_value_texts(frame, text):
    assert hash_pandas_df(frame) == md5_number(text)


def test_rows_without_columns_and_tables_without_rows():
    assert hash_pandas_df(pd.DataFrame(index=range(3))) == total("", "", "")
    assert hash_pandas_df(pd.DataFrame({"a": pd.Series([], dtype=float)})) == 0
    assert hash_pandas_df(pd.DataFrame()) == 0


def test_duplicates_add_up_and_joined_texts_collide():
    one = pd.DataFrame({"a": ["x"]})
    assert hash_pandas_df(pd.concat([one, one])) == 2 * hash_pandas_df(one) % 2**128
    assert hash_pandas_df(pd.DataFrame({"a": ["a|b"], "b": ["c"]})) == hash_pandas_df(
        pd.DataFrame({"a": ["a"], "b": ["b|c"]})
    )


def test_checksums_of_parts_add_up():
    frame = pd.DataFrame({"a": range(50), "b": np.linspace(0, 1, 50)})
    parts = hash_pandas_df(frame.iloc[:20]) + hash_pandas_df(frame.iloc[20:])
    assert hash_pandas_df(frame) == parts & (2**128 - 1)


def test_a_series_must_become_a_table_first():
    with pytest.raises(TypeError, match="to_frame"):
        hash_pandas_df(pd.Series([1, 2]))
    assert hash_pandas_df(pd.Series([1, 2], name="y").to_frame()) == total("1", "2")


def test_lone_surrogate_raises():
    with pytest.raises(UnicodeEncodeError):
        hash_pandas_df(pd.DataFrame({"t": ["ok", "\ud800"], "n": [1, 2]}))


def test_pd_encoder():
    text = json.dumps({"when": [pd.Timestamp("2020-01-02 03:04:05"), pd.NaT]}, cls=PdEncoder)
    assert json.loads(text) == {"when": ["2020-01-02 03:04:05", "NaT"]}
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=PdEncoder)


@pytest.mark.parametrize(
    "index, use_int_bins, label",
    [
        (pd.Interval(0.0, 5.0), False, "0.0"),
        (pd.Interval(0.0, 5.0), True, "2"),
        (pd.Interval(5.0, 10.0), False, "5.0"),
        (pd.Interval(5.0, 10.0), True, "8"),
        (pd.Interval(-1.234, 0.0), False, "-1.23"),
        (pd.Interval(3, 4), False, "3"),
        ("a", True, "a"),
        (7, False, "7"),
    ],
)
def test_str_index(index, use_int_bins, label):
    assert str_index(index, use_int_bins) == label


def test_cache_evicts_the_least_recently_used():
    cache = Cache(2)
    cache["a"], cache["b"] = 1, 2
    assert cache["a"] == 1
    cache["c"] = 3
    assert list(cache) == ["a", "c"]
    cache["a"] = 10  # overwriting a full cache evicts nothing
    assert list(cache) == ["c", "a"] and cache.maxlen == 2


def test_cache_reads_and_membership():
    cache = Cache(3, [(1, "x"), (2, "y")])
    assert "missing" not in cache
    with pytest.raises(KeyError, match="missing"):
        cache["missing"]
    assert list(cache) == [1, 2]
    assert 1 in cache
    assert list(cache) == [2, 1]
    assert cache.popitem() == (2, "y")
    assert dict(cache.items()) == {1: "x"}


def test_cache_construction_respects_capacity():
    assert list(Cache(2, [(1, "x"), (2, "y"), (3, "z")])) == [2, 3]
    assert len(Cache(items=[])) == 0 and Cache().maxlen == 32
    with pytest.raises(KeyError):
        Cache().popitem()
    with pytest.raises(KeyError):
        Cache(0)["a"] = 1
