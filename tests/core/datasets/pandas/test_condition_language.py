"""The clause-form condition reader `query_eval`: grammar, values, masks and refusals."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import query_eval
from vexo_lanthor.core.datasets.pandas.condition_language import (
    Clause,
    ConditionSyntaxError,
    parse_condition,
    quote_column,
    quote_text,
)


@pytest.fixture
def people():
    return pd.DataFrame(
        {
            "age": [25, 35, 40],
            "sex": ["M", "F", "M"],
            "brand": ["Sandy", "New York", "it's"],
            "score": [0.5, np.nan, 1e-05],
        },
        index=[10, 20, 30],  # the index plays no part in the mask
    )


@pytest.mark.parametrize(
    "condition, expected",
    [
        ("`age` > 30", [False, True, True]),
        ("not `age` > 30", [True, False, False]),
        ("`age` >= 30 and `sex` == \"M\"", [False, False, True]),
        ("`age` == 35", [False, True, False]),
        ("`age` != 35", [True, False, True]),
        ("`age` < 35", [True, False, False]),
        ("`age` <= 35", [True, True, False]),
        ("`age` > -3", [True, True, True]),
        ("`score` > 0.4", [True, False, False]),
        # NaN is false under every operator but != ...
        ("`score` == 0.5", [True, False, False]),
        ("`score` != 0.5", [False, True, True]),
        # ... and a negated clause flips it.
        ("not `score` < 1", [False, True, False]),
        ("`score` == 1e-05", [False, False, True]),
        ("`sex` == 'M'", [True, False, True]),
        # Names and values that hold the letters "and", a value with a blank, escapes.
        ("`brand` == \"Sandy\"", [True, False, False]),
        ("`brand` == 'New York'", [False, True, False]),
        ("`brand` == 'it\\'s' and `age` > 1", [False, False, True]),
        ("`brand` == \"it's\"", [False, False, True]),
        # Blanks are free between tokens; "and"/"not" need only stand as whole words.
        ("`age`>30", [False, True, True]),
        ("not`age`>30 and`sex`=='M'", [True, False, False]),
        ("  `age`   >   30  ", [False, True, True]),
    ],
)
def test_masks(people, condition, expected):
    mask = query_eval(people, condition)
    assert isinstance(mask, np.ndarray) and mask.dtype == np.bool_
    assert mask.tolist() == expected


def test_column_named_brand_and_clauses_combined():
    frame = pd.DataFrame({"brand": ["a", "b"], "band": [1, 2], "x and y": [3, 4]})
    mask = query_eval(frame, "`brand` == 'b' and `band` >= 2 and `x and y` == 4")
    assert mask.tolist() == [False, True]


def test_escaped_backquote_in_a_name_round_trips():
    name = "odd`name\\here"
    frame = pd.DataFrame({name: [1, 2]})
    assert query_eval(frame, f"{quote_column(name)} == 2").tolist() == [False, True]


@pytest.mark.parametrize("value", ["plain", "it's", 'say "hi"', "back\\slash", "tab\tnew\nline", "é ünï", "`tick`"])
def test_quoted_text_round_trips(value):
    (clause,) = parse_condition(f"`c` == {quote_text(value)}")
    assert clause == Clause("c", "==", value, False)


@pytest.mark.parametrize(
    "token, value",
    [("5", 5), ("-3", -3), ("+7", 7), ("0.5", 0.5), ("1e-05", 1e-05), ("2E3", 2000.0), (".5", 0.5),
     ("True", True), ("False", False), ("inf", float("inf")), ("-inf", float("-inf"))],
)
def test_number_values(token, value):
    (clause,) = parse_condition(f"`c` < {token}")
    assert clause.value == value and type(clause.value) is type(value)


def test_integer_value_keeps_integer_comparison():
    frame = pd.DataFrame({"big": [2**62 + 1, 2**62]})
    assert query_eval(frame, f"`big` == {2**62 + 1}").tolist() == [True, False]


def test_unknown_operator_message(people):
    with pytest.raises(ValueError) as error:
        query_eval(people, "`age` = 30")
    assert str(error.value) == 'Unknown operator "="'
    assert not isinstance(error.value, ConditionSyntaxError)


def test_bad_value_reported_before_unknown_operator(people):
    with pytest.raises(ConditionSyntaxError, match="neither a quoted text nor a number"):
        query_eval(people, "`age` = thirty")


def test_missing_column_is_the_frames_key_error(people):
    with pytest.raises(KeyError):
        query_eval(people, "`height` > 3")


@pytest.mark.parametrize(
    "condition, problem",
    [
        ("", "expected a clause"),
        ("`age` > 30 and", "expected a clause"),
        ("`age` > 30 and and `age` < 50", "expected a column name"),
        ("`age` > 30 AND `age` < 50", 'expected "and"'),
        ("`age` > 3 andnot `age` < 1", 'expected "and"'),
        ("foo `age` > 30", "expected a column name"),
        ("age > 30", "expected a column name"),
        ("`age` >", "expected a value"),
        ("`age`", "expected an operator"),
        ("`age > 30", "unterminated column name"),
        ("`sex` == 'M", "unterminated text value"),
        ("`sex` == M", "neither a quoted text nor a number"),
        ("`age` > 30and `age` < 50", "neither a quoted text nor a number"),
        ("`sex` == '\\x4'", "truncated"),
    ],
)
def test_malformed_conditions(people, condition, problem):
    with pytest.raises(ConditionSyntaxError, match=problem):
        query_eval(people, condition)


def test_malformed_condition_is_a_value_error(people):
    with pytest.raises(ValueError):
        query_eval(people, "`age` >")


def test_frame_without_rows_gives_empty_mask():
    mask = query_eval(pd.DataFrame({"age": pd.Series([], dtype="int64")}), "`age` > 3")
    assert mask.dtype == np.bool_ and mask.shape == (0,)


def test_nullable_column_reads_missing_like_nan():
    frame = pd.DataFrame({"n": pd.array([1, None, 3], dtype="Int64"), "s": pd.array(["a", None, "b"], dtype="string")})
    assert query_eval(frame, "`n` > 1").tolist() == [False, False, True]
    assert query_eval(frame, "`n` != 1").tolist() == [False, True, True]
    assert query_eval(frame, "`s` == 'a'").tolist() == [True, False, False]


def test_agrees_with_pandas_eval_on_tree_conditions():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x": rng.normal(size=200), "k": rng.choice(["a", "b", "c"], 200), "n": rng.integers(0, 5, 200)})
    for condition in [
        "`x` <= 0.25 and `k` == 'b'",
        "not `x` <= 0.25 and `n` > 2",
        "`k` != 'a' and not `n` == 3",
        "`x` > 1e-05",
    ]:
        assert query_eval(frame, condition).tolist() == frame.eval(condition).tolist()


@pytest.mark.parametrize(
    "condition, expected",
    [
        # Instants are written as quoted text; the column with a time zone keeps its zone.
        ("`day` == '2020-01-02 00:00:00'", [False, True, False]),
        ("`day` > '2020-01-01'", [False, True, False]),
        ("not `day` <= '2020-01-01'", [False, True, True]),
        ("`zoned` == '2020-01-02 00:00:00+01:00'", [False, True, False]),
        ("`zoned` <= '2020-01-01 12:00:00+01:00'", [True, False, False]),
        ("`span` > '2 days'", [False, True, False]),
        # An object column with None orders like the other missing values.
        ("`label` <= 'b'", [True, False, False]),
        ("`label` != 'a'", [False, True, True]),
    ],
)
# pandas warns about its own parsing of the texts (eval's == on instants, "2 days").
@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::DeprecationWarning")
def test_instants_and_object_columns_read_like_pandas_eval(condition, expected):
    days = pd.to_datetime(["2020-01-01", "2020-01-02", None])
    frame = pd.DataFrame(
        {
            "day": days,
            "zoned": days.tz_localize("Europe/Paris"),
            "span": pd.to_timedelta(["1D", "3D", None]),
            "label": np.array(["a", "c", None], dtype=object),
        },
        index=[5, 5, 1],
    )
    assert query_eval(frame, condition).tolist() == expected
    assert frame.eval(condition).tolist() == expected
