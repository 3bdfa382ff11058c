"""The native per-value text checks give the Python references' answers, value by value and per column."""

import gc
import math
import re
import threading
import warnings
from collections import Counter
from datetime import date
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vexo_lanthor import _native
from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import (
    DominantTypeTest,
    TypeCheckTest,
    dominant_type_reference,
    type_check_reference,
)
from vexo_lanthor.kernels import text

native = getattr(_native, "text", None)
pytestmark = pytest.mark.skipif(native is None, reason="the extension was built without the text kernels")

UTF8, UUID_CHECK, INTEGER, EMAIL = 0, 1, 2, 3
PER_VALUE = {UTF8: text.is_utf8_encodable, UUID_CHECK: text.is_uuid, INTEGER: text.is_integer,
             EMAIL: text.email_matches}
LABELS = [*text.DATE_FORMATS, "NaT", "None"]

MONTHS = ["January", "february", "MARCH", "aPRil", "May", "june", "July", "AUGUST", "September", "october",
          "November", "december", "Jan", "feb", "MAR", "Sep", "Sept", "dec", "Ma"]
TOKENS = st.one_of(
    st.sampled_from(list("0123456789")),
    st.sampled_from(["-", "/", ".", ",", " ", "\t", "\x1c", "\n", ":", "{", "}", "@", "_", "+", "e", "E", "g",
                     "a", "f", "A", "F", "x", "0x", "urn:", "uuid:", "inf", "nan", "é", "ſ", "٣", "\ud800",
                     "00", "12", "31", "29", "2024", "1999", "0000", "1e-400", "1e400", ".com"]),
    st.sampled_from(MONTHS),
)
texts = st.lists(TOKENS, max_size=12).map("".join)


def decorated_dates():
    def render(day, layout, unpad, upper, spaces):
        value = day.strftime(layout)
        if unpad:
            value = re.sub(r"(?<![0-9])0([1-9])", r"\1", value)
        if upper:
            value = value.upper()
        return value.replace(" ", spaces)

    return st.builds(render, st.dates(date(1, 1, 1), date(9999, 12, 31)), st.sampled_from(text.DATE_FORMATS),
                     st.booleans(), st.booleans(), st.sampled_from([" ", "  ", "\t", " \x1c"]))


def decorated_uuids():
    def render(value, form, upper):
        rendered = {"plain": str(value), "hex": value.hex, "braces": "{%s}" % value, "urn": value.urn,
                    "spaced": " %s " % value.hex, "prefixed": "0x" + value.hex[2:],
                    "underscored": value.hex[:10] + "_" + value.hex[11:]}[form]
        return rendered.upper() if upper else rendered

    return st.builds(render, st.uuids(), st.sampled_from(["plain", "hex", "braces", "urn", "spaced", "prefixed",
                                                          "underscored"]), st.booleans())


numbers_as_text = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True).map(repr),
    st.integers(-(10**30), 10**30).map(str),
    st.builds(lambda m, e, s: f"{s}{m}e{e}", st.integers(0, 10**6), st.integers(-400, 400), st.sampled_from(["", "+", "-", " "])),
    st.decimals(allow_nan=False, allow_infinity=False, places=3).map(str),
)
emails = st.from_regex(re.compile(text.EMAIL_PATTERN), fullmatch=False)
any_text = st.one_of(texts, decorated_dates(), decorated_uuids(), numbers_as_text, emails)


def decide_date(value):
    (code,) = np.frombuffer(native.date_formats([value]), dtype=np.int8)
    return None if code < 0 else LABELS[code]


def decide_flag(check, value):
    first_failure, undecided = native.flag_scan(check, [value])
    if undecided:
        return None
    return first_failure == 1


@pytest.mark.slow
@settings(max_examples=3000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(any_text)
def test_each_value_gets_the_reference_answer(value):
    label = decide_date(value)
    if label is not None:
        assert label == text.infer_format(value)
    elif value.isascii():
        pytest.fail(f"ASCII text left undecided by the date kernel: {value!r}")
    for check, reference in PER_VALUE.items():
        answer = decide_flag(check, value)
        if answer is not None:
            assert answer == reference(value), (check, value)
    not_upper, not_lower, undecided = native.case_scan([value])
    if not undecided:
        assert (not_upper == 0) == (not value.isupper()) and (not_lower == 0) == (not value.islower())
    rows, undecided = native.separator_rows([value])
    assert not undecided
    assert {chr(c): n for c, n in rows.items()} == Counter(set(re.findall(text.SEPARATOR_PATTERN, value)))


class Subclass(str):
    pass


other_values = st.sampled_from([None, math.nan, np.nan, pd.NA, pd.NaT, 5, 2.5, 1.0, True, b"bytes",
                                Subclass("ABC"), Subclass("a-b"), Subclass("2024-01-31")])


def outcome(function, series):
    try:
        return "ok", function(series)
    except Exception as error:  # the exception class and message must agree too
        return type(error).__name__, str(error)


CHECKS = [
    (text.count_date_formats, text.count_date_formats_reference),
    (text.mixed_capitalisation, text.mixed_capitalisation_reference),
    (text.separator_rows, text.separator_rows_reference),
    (text.utf_8_encoding, text.utf_8_encoding_reference),
    (text.valid_uuid, text.valid_uuid_reference),
    (text.unique_integers, text.unique_integers_reference),
    (text.unique_emails, text.unique_emails_reference),
]


@pytest.mark.slow
@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.one_of(any_text, other_values), max_size=12), st.sampled_from([object, "string"]))
def test_columns_get_the_reference_answer_or_error(values, dtype):
    if dtype == "string":
        values = [v for v in values if isinstance(v, str) or v is None]
    series = pd.Series(values, dtype=dtype)
    for kernel_path, reference in CHECKS:
        assert outcome(kernel_path, series) == outcome(reference, series), kernel_path.__name__


@pytest.mark.parametrize("values", [
    [], ["x"], [None], [math.nan], ["2024-01-31"], ["1/1/2024"], [" 5/1/2024"], ["2024\x1c-01-31"],
    ["January\x1c31, 2024"], ["0000-01-01"], ["01/01/69", "01/01/68"], ["2024-02-29", "2023-02-29"],
    ["202412"], ["2024131"], ["2024230"], ["31 Sept 2024"], ["1e-400", "-0", "+5", "1_000", "inf", "0x10"],
    ["4e-320"], ["  12  "], ["+-5"], ["a@b.c\n\n"], ["a@b.c\n"],
    ["urn:uuid:" + "a" * 32, "uurn:uid:" + "a" * 32, "{{" + "a" * 32 + "}", "+" + "a" * 31, "0x_" + "a" * 29],
])
def test_edge_cases(values):
    series = pd.Series(values, dtype=object)
    for kernel_path, reference in CHECKS:
        assert outcome(kernel_path, series) == outcome(reference, series), kernel_path.__name__


@pytest.mark.parametrize("dtype, values", [
    ("int64", [1, 2, 3]), ("float64", [1.0, math.nan]), ("bool", [True, False]), ("float32", [1.5, 2.0]),
    ("datetime64[ns]", ["2024-01-01"]), ("category", ["a-b", "C"]), ("Int64", [1, None]),
])
def test_non_text_dtypes_take_the_reference_errors(dtype, values):
    series = pd.Series(values, dtype=dtype)
    for kernel_path, reference in CHECKS:
        assert outcome(kernel_path, series) == outcome(reference, series), (dtype, kernel_path.__name__)


def test_large_columns_split_across_threads_match_per_distinct_value():
    rng = np.random.default_rng(7)
    pool = np.array(["2024-01-31", "31/01/2024", "word", "January 5, 2024", "12345678-1234-5678-1234-567812345678",
                     "a@b.cd", "ABC", "a-b c", "12", "café"], dtype=object)
    values = pool[rng.integers(0, len(pool), size=600_000)].tolist()
    values[450_000] = None
    values[123_457] = Subclass("zz")
    codes = np.frombuffer(native.date_formats(values), dtype=np.int8)
    expected = {v: text.infer_format(v) for v in pool}
    labels = [LABELS[c] if c >= 0 else None for c in codes[:1000]]
    assert labels == [expected.get(v) if isinstance(v, str) and v.isascii() else None for v in values[:1000]]
    assert LABELS[codes[450_000]] == "None" and codes[123_457] == -1
    rows, undecided = native.separator_rows(values)
    assert undecided == [123_457, 450_000]
    counts = Counter(values)
    assert rows[ord("-")] == counts["2024-01-31"] + counts["a-b c"] + counts["12345678-1234-5678-1234-567812345678"]
    # The first failing row is found even when several threads see failures.
    uuids = ["12345678-1234-5678-1234-567812345678"] * 600_000
    uuids[590_000] = "no"
    uuids[300_001] = Subclass("x")
    uuids[400_000] = "bad"
    assert native.flag_scan(UUID_CHECK, uuids) == (400_000, [300_001])
    assert native.case_scan(["ABC"] * 500_000 + ["abc", "Abc"])[:2] == (500_000, 0)


@pytest.mark.slow
@pytest.mark.parametrize("container", [list, lambda values: np.array(values, dtype=object)])
def test_values_dropped_by_the_caller_meanwhile_stay_readable(container):
    # Texts made at run time live only in the container; another thread empties
    # it while the kernel runs without the GIL.
    values = container(["ab" * 40 + "-" + str(i) for i in range(2_000_000)])
    release = threading.Event()

    def empty_it():
        release.wait()
        values[:] = [None] * len(values) if isinstance(values, list) else None
        gc.collect()

    worker = threading.Thread(target=empty_it)
    worker.start()
    release.set()
    rows, undecided = native.separator_rows(values)
    worker.join()
    assert rows == {ord("-"): 2_000_000} and undecided == []


def test_any_iterable_is_read():
    assert native.separator_rows(iter(["a-b", "c d"]))[0] == {ord("-"): 1, ord(" "): 1}
    assert native.flag_scan(EMAIL, np.array(["a@b.cd", "x"], dtype=object)[::-1]) == (0, [])
    with pytest.raises(ValueError):
        native.flag_scan(9, [])


# --- per-cell type counts ------------------------------------------------------

CELLS = [1, 2, True, False, 1.5, math.nan, np.float64(2.0), np.int64(3), None, pd.NaT, pd.NA, "a", "b",
         Subclass("s"), Decimal("1.5"), Decimal("NaN"), pd.Timestamp("2024-01-01"), (1, 2)]
cells = st.lists(st.sampled_from(CELLS), max_size=14)


def counted(values, missing, kernel):
    array = np.array(values + [None], dtype=object)[:-1]
    found = kernel(array, None if missing is None else np.asarray(missing, dtype=bool))
    return found.types, found.first.tolist(), found.counts.tolist(), found.differing


@settings(max_examples=500, deadline=None)
@given(cells, st.randoms(use_true_random=False))
def test_type_counts_give_the_reference_answer(values, random):
    # The mask is the caller's: the column's isna, or any other choice of cells to leave out.
    isna = pd.Series(values, dtype=object).isna().tolist()
    missing = isna if random.random() < 0.5 else [random.random() < 0.3 for _ in values]
    assert counted(values, missing, text.type_counts) == counted(values, missing, text.type_counts_reference)
    # Without a mask, missing cells are the ones isna finds.
    assert counted(values, None, text.type_counts) == counted(values, isna, text.type_counts_reference)


@pytest.mark.parametrize("values, judged", [
    ([None, 1.5, math.nan, "a", 3, True, float("inf")], True),
    ([1, Decimal("NaN")], False), ([np.float64("nan")], False), (["a", pd.NaT], False), ([Subclass("s")], False),
])
def test_without_a_mask_the_binding_judges_only_the_plain_types(values, judged, monkeypatch):
    array = np.array(values + [None], dtype=object)[:-1]
    assert (native.type_counts(array, None) is not None) == judged
    expected = counted(values, pd.isna(array), text.type_counts_reference)
    assert counted(values, None, text.type_counts) == expected
    monkeypatch.setattr(text, "_text", None)
    assert counted(values, None, text.type_counts) == expected


def test_type_counts_of_a_large_column_keep_the_order_of_first_appearance():
    rng = np.random.default_rng(3)
    pool = np.array([1, "a", 2.5, None, Subclass("s"), Decimal(1)], dtype=object)
    values = pool[rng.integers(0, 3, size=700_000)]
    values[650_000] = Decimal(1)  # a type first met in a late block
    values[300_000] = Subclass("s")
    values[0] = None
    missing = pd.isna(values)
    kernel, reference = text.type_counts(values, missing), text.type_counts_reference(values, missing)
    assert kernel.types == reference.types and kernel.types[-2:] == [Subclass, Decimal]
    assert kernel.first.tolist() == reference.first.tolist() and kernel.counts.tolist() == reference.counts.tolist()
    assert kernel.differing == reference.differing > 0
    # Many distinct types in one column.
    classes = [type(f"Kind{k}", (), {}) for k in range(40)]
    values = np.array([classes[k % 40]() for k in range(200)], dtype=object)
    assert text.type_counts(values, np.zeros(200, bool)).types == classes


def test_type_counts_take_object_arrays_and_a_mask_of_their_length():
    with pytest.raises(TypeError):
        native.type_counts([1, 2], np.zeros(2, bool))
    with pytest.raises(ValueError, match="same length"):
        text.type_counts(np.array([1, 2], dtype=object), np.zeros(3, bool))
    strided = np.array([1, "a", 2, "b"], dtype=object)[::2]
    assert text.type_counts(strided, np.zeros(2, bool)).types == [int]


# The type tests' findings: the native count against the cell-by-cell steps, key by key.

def findings(function, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = function(*args)
        except Exception as error:
            return type(error).__name__, str(error)
    # Values with their types (a numpy scalar is not a plain number here); NaN equals NaN.
    normal = {key: (type(value), "nan" if isinstance(value, float) and value != value else value)
              for key, value in result.items()}
    return normal, [str(w.message) for w in caught]


def dominant_native(column, threshold=0.8):
    return DominantTypeTest(mostly_threshold=threshold).run_test(pd.DataFrame({"c": column}))["c"]


def type_check_native(column):
    return TypeCheckTest().run_test(pd.DataFrame({"c": column}))["c"]


@pytest.mark.slow
@settings(max_examples=400, deadline=None)
@given(cells, st.sampled_from([0.5, 0.8, 1.0]))
def test_type_tests_give_the_cell_by_cell_findings(values, threshold):
    column = pd.Series(values, dtype=object)
    assert findings(dominant_native, column, threshold) == findings(dominant_type_reference, column, threshold)
    assert findings(type_check_native, column) == findings(type_check_reference, column)


@pytest.mark.parametrize("column", [
    pd.Series([3, 1, 2], dtype="int64"), pd.Series([1, 2], dtype="uint8"), pd.Series([1.5, math.nan, 2.0]),
    pd.Series([1.5, 2.0], dtype="float32"), pd.Series([True, False]), pd.Series([], dtype="float64"),
    pd.Series([math.nan, math.nan]), pd.to_datetime(pd.Series(["2024-01-01", None])),
    pd.to_timedelta(pd.Series([1, None]), unit="s"), pd.Series([], dtype=object), pd.Series([None, math.nan]),
    pd.Series([1, None], dtype="Int64"), pd.Series(["a", 1, "b"], dtype="category"),
], ids=["int64", "uint8", "float64", "float32", "bool", "empty", "all NaN", "datetime", "timedelta", "empty object",
        "all missing", "Int64", "category"])
def test_type_tests_by_dtype(column):
    assert findings(dominant_native, column) == findings(dominant_type_reference, column, 0.8)
    if column.dtype == object or isinstance(column.dtype, pd.CategoricalDtype):
        assert findings(type_check_native, column) == findings(type_check_reference, column)


def test_ties_keep_the_order_pandas_gives_them():
    column = pd.Series(["a", 1, 2.5, "b", 2, 3.5], dtype=object)
    dominant = dominant_native(column)
    assert dominant["dominant_type"] == column.apply(type).value_counts().idxmax().__name__
    with pytest.warns(UserWarning, match="Unable to sort modes"):
        assert type_check_native(column)["primary_type"] == "str"
