"""Dates read natively as midnights are the instants pandas reads them as, and a column pandas cannot read
(another object, a date beyond nanoseconds' range) is left to pandas, which says why."""

import datetime
import itertools

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.kernels.dates import date_days, date_days_reference, date_instants, date_instants_reference


class _Day(datetime.date):
    """A subclass: the kernel leaves its cells to Python, which reads them as dates."""


FORMS = {
    "plain": [datetime.date(2000, 1, 1), datetime.date(1999, 12, 31), datetime.date(2024, 2, 29)],
    "around the epoch": [datetime.date(1970, 1, 1), datetime.date(1969, 12, 31), datetime.date(1970, 3, 1)],
    "leap days of centuries": [datetime.date(1900, 2, 28), datetime.date(1900, 3, 1), datetime.date(2000, 2, 29),
                               datetime.date(2100, 3, 1)],
    "the ends of nanoseconds": [datetime.date(1677, 9, 22), datetime.date(2262, 4, 11)],
    "subclass": [_Day(2001, 5, 6), datetime.date(2001, 5, 7)],
}
GAPS = {"none": [], "None": [None], "NaN": [float("nan"), np.nan], "NA and NaT": [pd.NA, pd.NaT]}


@pytest.mark.parametrize(("form", "gaps"), list(itertools.product(FORMS, GAPS)))
def test_the_midnights_are_pandas_instants_of_the_dates(form, gaps):
    values = FORMS[form] * 3 + GAPS[gaps] * 2
    cells = np.array([values[i] for i in np.random.default_rng(len(form)).permutation(len(values))], dtype=object)
    got = date_instants(cells)
    want = pd.to_datetime(cells).to_numpy()
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))
    np.testing.assert_array_equal(date_instants_reference(cells).view(np.int64), want.view(np.int64))


@pytest.mark.parametrize("cell", [datetime.date(1677, 9, 21), datetime.date(2262, 4, 12), datetime.date(1, 1, 1),
                                  datetime.datetime(2000, 1, 1, 12), "2000-01-01"])
def test_a_column_pandas_reads_otherwise_is_left_to_pandas(cell):
    cells = np.array([datetime.date(2000, 1, 1), None, cell], dtype=object)
    assert date_instants(cells) is None
    assert date_instants_reference(cells) is None


@pytest.mark.parametrize(("form", "gaps"), list(itertools.product(
    {**FORMS, "the ends of the calendar": [datetime.date(1, 1, 1), datetime.date(9999, 12, 31),
                                           datetime.date(1677, 9, 21), datetime.date(2262, 4, 12)]}, GAPS)))
def test_the_days_are_the_dates_ordinals_beyond_nanoseconds_too(form, gaps):
    values = (FORMS.get(form) or [datetime.date(1, 1, 1), datetime.date(9999, 12, 31), datetime.date(1677, 9, 21),
                                  datetime.date(2262, 4, 12)]) * 3 + GAPS[gaps] * 2
    cells = np.array([values[i] for i in np.random.default_rng(len(form)).permutation(len(values))], dtype=object)
    missing = np.array([pd.isna(cell) for cell in cells])
    want = np.array([0 if gap else cell.toordinal() - datetime.date(1970, 1, 1).toordinal()
                     for cell, gap in zip(cells, missing)], dtype=np.int64)
    for got in (date_days(cells), date_days_reference(cells)):
        np.testing.assert_array_equal(got[0], want)
        np.testing.assert_array_equal(got[1], missing)


@pytest.mark.parametrize("cell", [datetime.datetime(2000, 1, 1, 12), "2000-01-01", 5])
def test_days_of_a_column_holding_another_object_are_refused(cell):
    cells = np.array([datetime.date(2000, 1, 1), None, cell], dtype=object)
    assert date_days(cells) is None
    assert date_days_reference(cells) is None
