"""The nine mixed-datatype checks on their edge cases."""

import math
import warnings
from uuid import UUID

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.metrics.mixed_datatypes import metrics as mix

nan = math.nan
U = "12345678-1234-5678-1234-567812345678"


def col(*values, dtype=object):
    return pd.Series(list(values), dtype=dtype)


@pytest.mark.parametrize("check, column, expected", [
    (mix.check_mixed_numbers_characters, None, 0),
    (mix.check_mixed_numbers_characters, col(), 0),
    (mix.check_mixed_numbers_characters, col(1, 2, 3), 0.0),
    (mix.check_mixed_numbers_characters, col("1", "2", "3"), 0.0),
    (mix.check_mixed_numbers_characters, col("1", "a"), 0.5),
    (mix.check_mixed_numbers_characters, col(1, None), 0.5),
    (mix.check_mixed_numbers_characters, col(None, None), 1.0),
    (mix.check_mixed_capitalisation, col("ABC", "DEF"), 0),
    (mix.check_mixed_capitalisation, col("abc", "def"), 0),
    (mix.check_mixed_capitalisation, col("ABC", "def"), 1),
    (mix.check_mixed_capitalisation, col("Hello"), 1),
    (mix.check_mixed_capitalisation, col("123"), 1),
    (mix.check_mixed_capitalisation, col("ABC", None), 0),
    (mix.check_mixed_capitalisation, col("ABC1", "X-2"), 0),
    (mix.check_mixed_capitalisation, col(dtype=str), 0),
    (mix.check_mixed_capitalisation, col("ÉTÉ", "ABC"), 0),
    (mix.check_utf_8_encoding, col("plain", "ünïcödé", "日本"), 1),
    (mix.check_utf_8_encoding, col("a", None), 0),
    (mix.check_utf_8_encoding, col(1.5, 2.5, dtype=float), 0),
    (mix.check_utf_8_encoding, col("a", "b\ud800"), 0),
    (mix.check_utf_8_encoding, col(), 1),
    (mix.check_valid_uuid, col(U, U.upper()), 1),
    (mix.check_valid_uuid, col(U.replace("-", ""), "{" + U + "}", "urn:uuid:" + U), 1),
    (mix.check_valid_uuid, col("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), 1),
    (mix.check_valid_uuid, col(U.replace("-", "")[:31]), 0),
    (mix.check_valid_uuid, col(U[:-1] + "g"), 0),
    (mix.check_valid_uuid, col(U, None), 0),
    (mix.check_valid_uuid, col(UUID(U)), 0),
    (mix.check_valid_uuid, col(), 1),
    (mix.check_unique_integers, col(1, 2, 3, dtype=int), 1),
    (mix.check_unique_integers, col(1, 1, dtype=int), 0),
    (mix.check_unique_integers, col(1.0, 2.0, dtype=float), 1),
    (mix.check_unique_integers, col(1.5, dtype=float), 0),
    (mix.check_unique_integers, col("1", "2"), 1),
    (mix.check_unique_integers, col("1", "1.0"), 1),
    (mix.check_unique_integers, col(1, None), 0),
    (mix.check_unique_integers, col(True, False, dtype=bool), 1),
    (mix.check_unique_integers, col("abc", "1"), 0),
    (mix.check_unique_integers, col(10**400), 0),
    (mix.check_unique_integers, col(), 1),
    (mix.check_unique_emails, col("a.b@example.com", "c+d@mail.example.org"), 1),
    (mix.check_unique_emails, col("a@b.com", "a@b.com"), 0),
    (mix.check_unique_emails, col("ab.com"), 0),
    (mix.check_unique_emails, col("a@bcom"), 0),
    (mix.check_unique_emails, col("a@b.c.d", "x@y..z"), 1),
    (mix.check_unique_emails, col("a b@c.de"), 0),
    (mix.check_unique_emails, col("a@b.cd\n"), 1),
    (mix.check_unique_emails, col("a@b.cd", None), 0),
    (mix.check_unique_emails, col(dtype=str), 1),
    (mix.proportion_of_invalid_dates, col("2024-01-31", "2024-02-29", None), 1 / 3),
    (mix.proportion_of_invalid_dates, col(None, None), 1.0),
    (mix.count_date_string_formats, col(), 0),
    (mix.count_date_string_formats, col(None, nan), 1),
    (mix.count_date_string_formats, col("2024-01-31", "31/01/2024", "January 31, 2024"), 3),
    (mix.count_date_string_formats, col("2024-01-31", "2024-02-29", None), 2),
    (mix.count_date_string_formats, col("2024-02-30"), 1),
    (mix.count_date_string_formats, col("2024-01-31 10:00", "2024-01-31"), 2),
    (mix.count_date_string_formats, col("03/04/2024", "12/25/2024"), 2),
    (mix.different_separators_count, None, 0),
    (mix.different_separators_count, col(), 0),
    (mix.different_separators_count, col("a-b", "c-d", "e f"), 2),
    (mix.different_separators_count, col("a--b"), 1),
    (mix.different_separators_count, col("café", "plain"), 1),
])
def test_checks(check, column, expected):
    result = check(column)
    assert result.name == check.__name__
    assert result.value == pytest.approx(expected, nan_ok=True)
    assert type(result.value) is not bool


def test_empty_column_proportion_is_nan():
    with np.errstate(all="ignore"):
        assert math.isnan(mix.proportion_of_invalid_dates(col()).value)


@pytest.mark.parametrize("rows, expected", [(5, 0), (6, 1)])
def test_separator_share_must_exceed_five_percent(rows, expected):
    values = ["a-b"] * rows + ["ab"] * (100 - rows)
    assert mix.different_separators_count(col(*values)).value == expected


@pytest.mark.parametrize("check, column, error", [
    (mix.check_mixed_capitalisation, col(1, 2, dtype=int), AttributeError),
    (mix.check_unique_emails, col(1.5, dtype=float), AttributeError),
    (mix.different_separators_count, col(1, 2, dtype=int), AttributeError),
    (mix.different_separators_count, col("a-b", None), TypeError),
    (mix.different_separators_count, col(None, None), TypeError),
    (mix.count_date_string_formats, col("2024-01-31", 5), TypeError),
    (mix.check_valid_uuid, None, AttributeError),
    (mix.count_date_string_formats, None, AttributeError),
    (mix.proportion_of_invalid_dates, None, AttributeError),
])
def test_errors_reach_the_caller(check, column, error):
    with pytest.raises(error):
        check(column)


texts_and_gaps = st.lists(st.one_of(st.sampled_from(["1", "1.0", "-2", " 3 ", "1e3", "0x10", "abc", "", "nan", "inf",
                                                     "18446744073709551616", "-9223372036854775809",
                                                     "2024-01-31", "31/01/2024", "Jan 5 2024", "10:00",
                                                     "2024-01-31T10:00:00+02:00", "9999-12-31"]),
                                    st.text(max_size=6), st.sampled_from([None, nan])), min_size=2, max_size=20)


@pytest.mark.slow
@settings(max_examples=300, deadline=None)
@given(texts_and_gaps)
def test_distinct_text_conversions_give_the_whole_column_answer(values):
    column = col(*values)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with np.errstate(all="ignore"):
            numbers = pd.to_numeric(column, errors="coerce").isna().sum() / len(column)
            try:
                dates = pd.to_datetime(column, errors="coerce", format="mixed").isna().sum() / len(column)
            except Exception as error:
                dates = type(error)
            assert mix.check_mixed_numbers_characters(column).value == numbers
            try:
                assert mix.proportion_of_invalid_dates(column).value == dates
            except Exception as error:
                assert type(error) is dates


def test_invalid_date_share_parses_distinct_texts_once_with_the_same_answer():
    values = ["2024-01-31", "31/01/2024", "not a date", None, "January 31, 2024", "2024-02-30"] * 50
    column = col(*values)
    with np.errstate(all="ignore"):
        expected = pd.to_datetime(column, errors="coerce", format="mixed").isna().sum() / len(column)
    assert mix.proportion_of_invalid_dates(column).value == expected


def test_a_handler_answers_only_for_the_dataset_keyword_and_its_calculation_name():
    mix.proxy_mixed_datatypes_metric("count_date_formats", pd.Series)(lambda dataset: 42)
    try:
        assert mix.count_date_string_formats(dataset=col("2024-01-31")).value == 42
        assert mix.count_date_string_formats(col("2024-01-31")).value == 1
    finally:
        del mix._family.handlers["count_date_formats"][pd.Series]


def test_a_changed_layout_list_is_read_at_run_time():
    mix.DATE_FORMATS.append("%H:%M")
    try:
        assert mix.count_date_string_formats(col("10:00", "x")).value == 2
    finally:
        mix.DATE_FORMATS.pop()
    assert mix.count_date_string_formats(col("10:00", "x")).value == 1
