"""The clause-form condition reader `query_eval`: grammar, values, masks and refusals."""

import operator
import random
import re
import sys

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import condition_mask, query_eval
from vexo_lanthor.core.datasets.pandas.condition_language import (
    Clause,
    ConditionSyntaxError,
    parse_condition,
    quote_column,
    quote_text,
)

OPERATORS_FOR_TEST = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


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


# -- one reading of a missing cell, whatever the dtype ---------------------------------------
#
# A missing cell (NaN, NaT, None or pandas' NA in an object column, the NA of a nullable or Arrow column)
# reads as NumPy reads NaN: false under every operator but "!=", and "not" negates that answer at every
# depth. So each form of a column below selects what its plain twin (float64 with NaN, object with None,
# datetime64 with NaT) selects, for every operator and nesting.

_NUMBERS = [1, None, 3, 2, None, 5, 2, 4]
_FLAGS = [True, None, False, True, None, False, True, False]
_TEXTS = ["a", None, "b", "c", None, "a", "b", "c"]
_INSTANTS = ["2020-01-01", None, "2020-01-03", "2020-01-02", None, "2020-01-05", "2020-01-02", "2020-01-04"]


def _objects(values, missing):
    return pd.Series(np.array([missing if v is None else v for v in values], dtype=object))


# form -> (the column, its plain twin, the value compared with)
MISSING_FORMS = {
    "float64 NaN": (lambda: pd.Series(_NUMBERS, dtype="float64"), "float64 NaN", 2),
    "object None numbers": (lambda: _objects(_NUMBERS, None), "float64 NaN", 2),
    "object NA numbers": (lambda: _objects(_NUMBERS, pd.NA), "float64 NaN", 2),
    "Int64": (lambda: pd.Series(_NUMBERS, dtype="Int64"), "float64 NaN", 2),
    "UInt8": (lambda: pd.Series(_NUMBERS, dtype="UInt8"), "float64 NaN", 2),
    "Float64": (lambda: pd.Series(_NUMBERS, dtype="Float64"), "float64 NaN", 2.0),
    "int64[pyarrow]": (lambda: pd.Series(_NUMBERS, dtype="int64[pyarrow]"), "float64 NaN", 2),
    "double[pyarrow]": (lambda: pd.Series(_NUMBERS, dtype="double[pyarrow]"), "float64 NaN", 2.0),
    "object None flags": (lambda: _objects(_FLAGS, None), "object None flags", True),
    "object NA flags": (lambda: _objects(_FLAGS, pd.NA), "object None flags", True),
    "boolean": (lambda: pd.Series(_FLAGS, dtype="boolean"), "object None flags", True),
    "bool[pyarrow]": (lambda: pd.Series(_FLAGS, dtype="bool[pyarrow]"), "object None flags", True),
    "object None texts": (lambda: _objects(_TEXTS, None), "object None texts", "b"),
    "object NA texts": (lambda: _objects(_TEXTS, pd.NA), "object None texts", "b"),
    "string": (lambda: pd.Series(_TEXTS, dtype="string"), "object None texts", "b"),
    "string[pyarrow]": (lambda: pd.Series(_TEXTS, dtype="string[pyarrow]"), "object None texts", "b"),
    "large_string[pyarrow]": (lambda: pd.Series(_TEXTS, dtype="large_string[pyarrow]"), "object None texts", "b"),
    "category": (lambda: pd.Series(_TEXTS, dtype="category"), "object None texts", "b"),
    "datetime NaT": (lambda: pd.Series(pd.to_datetime(_INSTANTS)), "datetime NaT", "2020-01-02 00:00:00"),
    "timestamp[us][pyarrow]": (lambda: pd.Series(pd.to_datetime(_INSTANTS)).astype("timestamp[us][pyarrow]"),
                               "datetime NaT", "2020-01-02 00:00:00"),
}
# Orderings of an unordered categorical are refused; every other form takes each operator.
_UNORDERED = {"category"}
# The depth at which the clause stands: {} is the clause `c` op value.
MISSING_DEPTHS = [
    "{}",
    "not {}",
    "not ({})",
    "not (not {})",
    "{} or `k` == 1",
    "not ({} or `k` == 1)",
    "{} and `k` == 0",
    "not {} and `k` == 0",
    "not ({} and `k` == 0)",
    "(`k` == 1 or not ({})) and `k` >= 0",
]
MISSING_ROWS = [1, 4]


def missing_frame(form: str) -> pd.DataFrame:
    column = MISSING_FORMS[form][0]()
    return pd.DataFrame({"c": column, "k": np.arange(len(column)) % 2})


def missing_condition(form: str, op: str, depth: str) -> str:
    value = MISSING_FORMS[form][2]
    literal = quote_text(value) if isinstance(value, str) else repr(value)
    return depth.format(f"`c` {op} {literal}")


@pytest.mark.parametrize("depth", MISSING_DEPTHS)
@pytest.mark.parametrize("op", list(OPERATORS_FOR_TEST))
@pytest.mark.parametrize("form", list(MISSING_FORMS))
def test_a_missing_cell_reads_alike_in_every_dtype(form, op, depth):
    if form in _UNORDERED and op not in ("==", "!="):
        pytest.skip("an unordered categorical takes no ordering")
    twin = MISSING_FORMS[form][1]
    condition = missing_condition(form, op, depth)
    got = condition_mask(missing_frame(form), condition)
    expected = condition_mask(missing_frame(twin), condition)
    assert np.asarray(got, dtype=bool).tolist() == np.asarray(expected, dtype=bool).tolist(), condition
    if depth.count("(") == 0 and "or" not in depth:
        # The clause form is read alike by query_eval, the reader of the trees' rules.
        assert query_eval(missing_frame(form), condition).tolist() == np.asarray(got, dtype=bool).tolist()


@pytest.mark.parametrize("op", list(OPERATORS_FOR_TEST))
@pytest.mark.parametrize("depth, negations", [("{}", 0), ("not {}", 1), ("not ({})", 1), ("not (not {})", 2)])
def test_a_missing_cell_meets_only_not_equal_and_not_negates_that(op, depth, negations):
    for form in ("float64 NaN", "object None texts", "string", "Int64", "boolean", "datetime NaT"):
        mask = np.asarray(condition_mask(missing_frame(form), missing_condition(form, op, depth)), dtype=bool)
        assert mask[MISSING_ROWS].tolist() == [(op == "!=") != bool(negations % 2)] * 2, (form, op, depth)


def test_text_meeting_a_numeric_nullable_column_reads_its_missing_value_as_nan():
    # Equality of a number column with a text answers false for every entry, the missing one too,
    # so "not" selects every row, as on the float64 twin.
    frame = pd.DataFrame({"n": pd.array([1, None], dtype="Int64")})
    assert query_eval(frame, "not `n` == 'a'").tolist() == [True, True]
    assert query_eval(frame.astype("float64"), "not `n` == 'a'").tolist() == [True, True]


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


# -- agreement with pandas eval on random tree-style conditions -----------------------------

_TREE_VALUES = {
    "i": [0, 1, 2, 5, -1, 1.5],
    "x": [-1.5, 0.0, 0.25, 1, 3.5],
    "b": [True, False],
    "s": ["a", "b", "c d", "z"],
    "f": [-1.5, 0.0, 0.25, 1, 3.5],
    "o": ["a", "b", "c d", "z"],
    "d": ["2020-01-01 00:00:00", "2020-01-02 12:00:00", "2020-01-05"],
    "n": [0, 1, 2, 7, 0.5],
}


def _tree_frame(rng: random.Random, n_rows: int = 24) -> pd.DataFrame:
    def pick(pool):
        return [rng.choice(pool) for _ in range(n_rows)]

    return pd.DataFrame(
        {
            "i": pd.array(pick([None, 0, 1, 2, 3]), dtype="Int64"),
            "x": pd.array(pick([None, -1.5, 0.0, 0.25, 2.0]), dtype="Float64"),
            "b": pd.array(pick([None, True, False]), dtype="boolean"),
            "s": pd.array(pick([None, "a", "b", "c d"]), dtype="string"),
            "f": pick([np.nan, -1.5, 0.0, 0.25, 2.0]),
            "o": np.array(pick([None, "a", "b", "c d"]), dtype=object),
            "d": pd.to_datetime(pick([None, "2020-01-01", "2020-01-02 12:00:00", "2020-01-03"]), format="ISO8601"),
            "n": pick([0, 1, 2, 3]),
        }
    )


def _plain_twin(frame: pd.DataFrame) -> pd.DataFrame:
    """The frame as the numpy reader gives it: numbers as float64 with NaN, flags and texts as objects with None."""
    twin = frame.copy()
    for name in ("i", "x"):
        twin[name] = frame[name].astype("float64")
    for name in ("b", "s"):
        twin[name] = pd.Series(frame[name].to_numpy(dtype=object, na_value=None), index=frame.index)
    return twin


def _tree_condition(rng: random.Random) -> str:
    clauses = []
    for _ in range(rng.randint(1, 3)):
        column = rng.choice(list(_TREE_VALUES))
        value = rng.choice(_TREE_VALUES[column])
        rendered = quote_text(value) if isinstance(value, str) else repr(value)
        negation = "not " if rng.random() < 0.4 else ""
        clauses.append(f"{negation}{quote_column(column)} {rng.choice(list(OPERATORS_FOR_TEST))} {rendered}")
    return " and ".join(clauses)


@pytest.mark.parametrize("n_conditions", [400, pytest.param(4000, marks=pytest.mark.slow)])
@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::DeprecationWarning")
def test_agrees_with_pandas_eval_on_random_conditions_with_missing_values(n_conditions):
    rng = random.Random(20261217)
    frame = _tree_frame(rng)
    twin = _plain_twin(frame)
    for _ in range(n_conditions):
        condition = _tree_condition(rng)
        got = query_eval(frame, condition)
        # pandas' eval reads a nullable column's NA as unknown; the condition language reads every missing
        # cell as NumPy reads NaN, so it answers as eval does on the plain twin (NaN, None).
        expected = np.asarray(twin.eval(condition), dtype=bool)
        assert got.tolist() == expected.tolist(), condition


# -- the documented errors, and nothing else -----------------------------------------------


@pytest.fixture
def typed():
    return pd.DataFrame(
        {
            "flag": [True, False, True],
            "f": [1.0, np.nan, 3.0],
            "f32": np.array([1.0, 2.0, 3.0], dtype=np.float32),
            "i8": np.array([1, 2, 3], dtype=np.int8),
            "arrow": pd.array([1, None, 3], dtype="int64[pyarrow]"),
            "atext": pd.array(["a", None, "c"], dtype="string[pyarrow]"),
            "cat": pd.Categorical(["a", None, "c"]),
            "n": [1, 2, 3],
        }
    )


@pytest.mark.parametrize(
    "condition, problem",
    [
        (f"`flag` == {2**63}", "out of range for the bool column 'flag'"),
        (f"`arrow` < {-(2**64)}", "out of range for the int64[pyarrow] column 'arrow'"),
        (f"`f` > {'9' * 400}", "out of range for the float64 column 'f'"),
        (f"`f32` != {'9' * 400}", "out of range for the float32 column 'f32'"),
    ],
)
def test_number_out_of_range_for_the_column_is_a_syntax_error_at_the_value(typed, condition, problem):
    with pytest.raises(ConditionSyntaxError, match=re.escape(problem)) as error:
        query_eval(typed, "`n` > 0 and " + condition)
    assert str(error.value).endswith(f"at position {len('`n` > 0 and ') + condition.index(' ', condition.index(' ') + 1) + 1}.")


def test_integer_columns_compare_with_any_integer(typed):
    # NumPy compares a fixed-width integer column with an integer beyond its range exactly.
    assert query_eval(typed, "`i8` < 300").tolist() == [True, True, True]
    assert query_eval(typed, f"`n` == {2**70}").tolist() == [False, False, False]


@pytest.mark.parametrize(
    "condition, problem, position",
    [
        (f"`n` > {'1' * (sys.get_int_max_str_digits() + 1)}", "integer with more than", 6),
        ("`n` > 1 and `atext` == '\\N{\ud800}'", "unknown character name", 24),
        ("`atext` == 'x\\N{NO SUCH CHARACTER}'", "unknown character name 'NO SUCH CHARACTER'", 13),
        ("`atext` == '\\N{LATIN SMALL LETTER A'", "malformed", 12),
        ("`atext` == '\\N'", "malformed", 12),
        # A long digit run that ends in a letter is refused at once, not after backtracking.
        ("`n` > " + "1" * 100_000 + "x", "neither a quoted text nor a number", 6),
    ],
)
def test_unreadable_values_are_syntax_errors_with_position(typed, condition, problem, position):
    with pytest.raises(ConditionSyntaxError, match=problem) as error:
        query_eval(typed, condition)
    assert str(error.value).endswith(f"at position {position}.")


@pytest.mark.parametrize(
    "condition, column, value",
    [
        ("`n` < 'a'", "n", "'a'"),
        ("`f` >= 'a'", "f", "'a'"),
        ("`flag` < 'x'", "flag", "'x'"),
        ("`cat` < 'b'", "cat", "'b'"),  # an unordered categorical has no order
        ("not `atext` > 1", "atext", "1"),
        ("`atext` == '\\ud800'", "atext", "'\\ud800'"),  # a text Arrow cannot hold
        (f"`atext` == {2**63}", "atext", str(2**63)),  # a number Arrow cannot even convert
    ],
)
def test_comparison_the_column_cannot_make_is_a_type_error(typed, condition, column, value):
    with pytest.raises(TypeError) as error:
        query_eval(typed, condition)
    message = str(error.value)
    assert f"Column '{column}'" in message and value in message


_SOUP_TOKENS = [
    # names
    "`n`", "`f`", "`flag`", "`i8`", "`arrow`", "`atext`", "`cat`", "`nope`", "`n", "`a\\`b`", "``",
    # operators, known and not
    "==", "!=", "<", "<=", ">", ">=", "=", "<>", "===", "!", "=<", "in", "is",
    # numbers
    "0", "1", "-1", "+7", "1.5", ".5", "1.", "1e-05", "1e400", "-1e400", str(2**63), str(-(2**64)), "9" * 400,
    "1" * 5000, "0" * 4400 + "1", "1e", "-", "+", ".", "True", "False", "nan", "inf", "-inf", "None",
    # texts, with good and bad escapes
    "'a'", '"b"', "''", "'c d'", "'2020-01-02'", "'it\\'s'", "'\\N{LATIN SMALL LETTER A}'", "'\\N{bogus}'",
    "'\\N{'", "'\\N{\ud800}'", "'\\x4'", "'\\x41'", "'\\u12'", "'\\U00110000'", "'\\777'", "'\\ud800'", "'\\",
    "'open", '"\\"q\\""', "'" + "long " * 300 + "'",
    # joints and noise
    "and", "not", "AND", "or", "(", ")", "&", "andnot", "nota", "\x00", "é", "\t",
]


def _soup(rng: random.Random) -> str:
    if rng.random() < 0.6:
        # Clause-shaped: mostly known names and operators, blanks between tokens, then
        # perhaps a token changed.
        tokens = []
        for k in range(rng.randint(1, 3)):
            if k:
                tokens.append("and")
            if rng.random() < 0.3:
                tokens.append("not")
            operators = _SOUP_TOKENS[11:17] if rng.random() < 0.85 else _SOUP_TOKENS[17:24]
            tokens += [rng.choice(_SOUP_TOKENS[:8]), rng.choice(operators), rng.choice(_SOUP_TOKENS[24:])]
        if rng.random() < 0.3:
            tokens[rng.randrange(len(tokens))] = rng.choice(_SOUP_TOKENS)
        return " ".join(tokens)
    tokens = [rng.choice(_SOUP_TOKENS) for _ in range(rng.randint(0, 10))]
    return "".join(token + rng.choice([" ", " ", "", "  \n"]) for token in tokens)


@pytest.mark.filterwarnings("ignore::FutureWarning", "ignore::DeprecationWarning", "ignore::RuntimeWarning")
def test_random_token_soups_raise_only_documented_errors(typed):
    rng = random.Random(10)
    outcomes = set()
    for _ in range(3000):
        condition = _soup(rng)
        try:
            mask = query_eval(typed, condition)
        except ConditionSyntaxError as error:
            assert len(str(error)) < 600, condition
            outcomes.add("syntax")
        except KeyError:
            outcomes.add("key")
        except TypeError as error:
            assert str(error).startswith("Column "), (condition, error)
            outcomes.add("type")
        except ValueError as error:
            assert str(error).startswith('Unknown operator "'), (condition, error)
            outcomes.add("operator")
        except Exception as error:  # noqa: BLE001 - the point of the test
            pytest.fail(f"{condition!r} raised {type(error).__name__}: {error}")
        else:
            assert isinstance(mask, np.ndarray) and mask.dtype == np.bool_ and mask.shape == (len(typed),), condition
            outcomes.add("mask")
    # The soups reach every outcome, so the test says something about each.
    assert outcomes == {"syntax", "key", "type", "operator", "mask"}


# -- memo and message size -------------------------------------------------------------------


def test_only_short_conditions_are_memoised():
    short = "`n` > 1 and `s` == 'x'"
    long = "`n` > 1 and `s` == '" + "x" * 5000 + "'"
    assert parse_condition(short) is parse_condition(short)
    assert parse_condition(long) == parse_condition(long)
    assert parse_condition(long) is not parse_condition(long)


@pytest.mark.parametrize(
    "condition, position",
    [
        ("`n` > 1 and " * 5000 + "`n` >", 5000 * 12 + 5),  # the fault at the end
        ("`n` > 1 and " * 2500 + "`n` > bad and " + "`n` > 1 and " * 2500, 2500 * 12 + 6),  # in the middle
        ("`s` == 'never closed " + "x" * 100_000, 7),  # near the start
        ("`n` > " + "7" * 50_000 + "q and `n` > 1", 6),  # a long token
    ],
)
def test_messages_quote_a_window_around_the_fault(condition, position):
    with pytest.raises(ConditionSyntaxError) as error:
        parse_condition(condition)
    message = str(error.value)
    assert len(message) < 500
    assert message.endswith(f"at position {position}.")
    assert f"of {len(condition)})" in message


def test_long_unknown_operator_is_shortened(people):
    with pytest.raises(ValueError, match=r'^Unknown operator "=+\.\.\.=+"$') as error:
        query_eval(people, "`age` " + "=" * 10_000 + " 3")
    assert len(str(error.value)) < 100
