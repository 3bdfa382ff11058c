"""`quote_text`: today's form by default, and a chosen delimiter whose literal reads back exactly."""

import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition, query_eval, quote_text

AWKWARD = ['a"b\\', "it's", 'both \' and "', "tab\tnew\nline", "nul\x00", "\u2028sep", "é ü 😀", "", "\\"]


@pytest.mark.parametrize("value", AWKWARD + ["plain", 12])
def test_default_form_is_unchanged(value):
    assert quote_text(value) == repr(str(value))


@pytest.mark.parametrize("quote", ['"', "'"])
@pytest.mark.parametrize("value", AWKWARD)
def test_chosen_delimiter_reads_back_exactly(quote, value):
    literal = quote_text(value, quote=quote)
    assert literal[0] == literal[-1] == quote
    (clause,) = parse_condition(f"`c` == {literal}")
    assert clause.value == value
    frame = pd.DataFrame({"c": [value, "other", value + "x"]})
    assert query_eval(frame, f"`c` == {literal} and `c` != 'other'").tolist() == [True, False, False]


def test_double_quoted_form():
    assert quote_text('a"b\\', quote='"') == '"a\\"b\\\\"'
    assert quote_text("it's", quote='"') == '"it\'s"'
    assert quote_text("x\ny", quote='"') == '"x\\ny"'


def test_other_delimiters_are_refused():
    with pytest.raises(ValueError):
        quote_text("a", quote="`")
