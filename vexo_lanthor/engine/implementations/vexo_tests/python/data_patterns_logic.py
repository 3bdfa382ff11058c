"""`PandasLogicTest`: the built-in data-pattern test, registered as "pandas_logic_test".

It reports every row of a scanned table for which one rule, written in pandas' query language, is
not true.
"""

import logging
import tokenize
from typing import Any

import pandas as pd
from pandas.core.computation.parsing import BACKTICK_QUOTED_STRING, tokenize_string

from vexo_lanthor.core.issues import Issue, IssueAggregate, SegmentBuilder
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.interfaces.vexo_tests.base_test import VexoV2Test

ISSUE_NAME = "Data Pattern Violation"
ISSUE_THRESHOLD = (1.0, 1.0)

# The only attributes a rule may name. The python engine follows any attribute chain a rule names and
# calls what it finds, and pandas objects lead to writers of files, nested evaluation of texts, callers of
# functions given by name and the interpreter itself; a deny-list of such names can never be complete. A
# condition on columns needs no more than the tests of values and the text and date accessors below.
_STRING_METHODS = frozenset(
    {
        "capitalize", "casefold", "cat", "center", "contains", "count", "decode", "encode", "endswith",
        "extract", "extractall", "find", "findall", "fullmatch", "get", "get_dummies", "index", "isalnum",
        "isalpha", "isdecimal", "isdigit", "islower", "isnumeric", "isspace", "istitle", "isupper", "join",
        "len", "ljust", "lower", "lstrip", "match", "normalize", "pad", "partition", "removeprefix",
        "removesuffix", "repeat", "replace", "rfind", "rindex", "rjust", "rpartition", "rsplit", "rstrip",
        "slice", "slice_replace", "split", "startswith", "strip", "swapcase", "title", "translate", "upper",
        "wrap", "zfill",
    }
)
_DATETIME_PROPERTIES = frozenset(
    {
        "ceil", "date", "day", "day_name", "day_of_week", "day_of_year", "dayofweek", "dayofyear",
        "days_in_month", "daysinmonth", "floor", "hour", "is_leap_year", "is_month_end", "is_month_start",
        "is_quarter_end", "is_quarter_start", "is_year_end", "is_year_start", "microsecond", "minute",
        "month", "month_name", "nanosecond", "normalize", "quarter", "round", "second", "strftime", "time",
        "weekday", "year", "days", "seconds", "microseconds", "nanoseconds", "total_seconds",
    }
)
_ALLOWED_ATTRIBUTES = (
    frozenset(
        {
            "str", "dt", "isin", "between", "isna", "isnull", "notna", "notnull", "abs", "round",
            "eq", "ne", "lt", "le", "gt", "ge",
        }
    )
    | _STRING_METHODS
    | _DATETIME_PROPERTIES
)
# Tokens that carry no meaning between an attribute dot and the name after it.
_LAYOUT_TOKENS = frozenset({tokenize.NL, tokenize.NEWLINE, tokenize.COMMENT, tokenize.INDENT, tokenize.DEDENT})


def _refuse_escaping_names(query_text: str) -> None:
    """Refuse a rule naming a dunder (outside literals and backquoted names) or an attribute not allowed.

    A backquoted name after a dot is an attribute too: pandas turns it into a plain name before parsing.
    Text pandas cannot tokenise or parse is left to the query, which raises its own error for it.
    """
    try:
        tokens = list(tokenize_string(query_text))
    except (SyntaxError, tokenize.TokenError):
        return
    after_dot = False
    for kind, text in tokens:
        if kind in _LAYOUT_TOKENS:
            continue
        if kind == tokenize.NAME and text.startswith("__") and text.endswith("__") and len(text) > 4:
            raise ValueError(f"The rule names the dunder attribute '{text}', which is not allowed.")
        attribute = kind == BACKTICK_QUOTED_STRING or (kind == tokenize.NAME and text not in _ALLOWED_ATTRIBUTES)
        if after_dot and attribute:
            raise ValueError(f"The rule names the attribute '{text}', which is not allowed.")
        after_dot = kind == tokenize.OP and text == "."


class PandasLogicTest(VexoV2Test):
    """PandasLogicTest is a test class for validating logical data patterns."""

    name = "pandas_logic_test"

    def __call__(
        self, dataset: AbstractDataState, rule_logic: str, **kwargs: Any
    ) -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]:
        logger = logging.getLogger(__name__)
        data = dataset.dataframe
        num_data_rows = len(data)
        query_text = "".join(["not (", str(rule_logic), ")"])
        _refuse_escaping_names(query_text)
        # Empty variable scopes: the rule reaches the table's columns and index, never "@name" variables
        # of this module or its callers.
        failed_rows = data.query(query_text, local_dict={}, global_dict={})
        segment = (
            SegmentBuilder()
            .reset()
            .add_name("global")
            .add_business_rule(rule_logic)
            .add_global_tag(global_tag=True)
            .add_number_of_samples(num_data_rows)
            .build()
        )
        logger.info("Found %d rows which violate data pattern.", len(failed_rows))
        issues = [
            Issue(
                name=ISSUE_NAME,
                feature="all",
                segment="global",
                # The (label, row) pair as the interpreter prints a tuple: repr of both.
                record=str(pair),
                threshold=ISSUE_THRESHOLD,
            )
            for pair in failed_rows.iterrows()
        ]
        aggregate = IssueAggregate(
            name=ISSUE_NAME,
            total_issues_tested=num_data_rows,
            issues_found=len(issues),
            threshold=ISSUE_THRESHOLD,
        )
        return pd.DataFrame([segment]), pd.DataFrame(issues), pd.DataFrame([aggregate])
