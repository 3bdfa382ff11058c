"""`PandasLogicTest`: the built-in data-pattern test, registered as "pandas_logic_test".

It reports every row of a scanned table for which one rule, written in pandas' query language, is
not true.
"""

import logging
import tokenize
from typing import Any

import pandas as pd
from pandas.core.computation.parsing import tokenize_string

from vexo_lanthor.core.issues import Issue, IssueAggregate, SegmentBuilder
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.interfaces.vexo_tests.base_test import VexoV2Test

ISSUE_NAME = "Data Pattern Violation"
ISSUE_THRESHOLD = (1.0, 1.0)

# Attributes through which a rule could leave the table. The python engine follows any attribute chain
# a rule names and calls what it finds: private names (``a.values.ctypes._ctypes`` is the ctypes module),
# nested rule evaluation and callers of functions given by name (whose texts escape any check here),
# plotting and every writer of files, the clipboard or a database. A condition needs none of them.
_REFUSED_ATTRIBUTES = frozenset(
    {
        "eval", "query", "apply", "applymap", "map", "agg", "aggregate", "transform", "pipe", "ctypes",
        "style", "plot", "hist", "boxplot",
        "to_clipboard", "to_csv", "to_excel", "to_feather", "to_gbq", "to_hdf", "to_html", "to_json",
        "to_latex", "to_markdown", "to_orc", "to_parquet", "to_pickle", "to_sql", "to_stata", "to_string",
        "to_xml", "tofile", "dump",
    }
)


def _refuse_escaping_names(query_text: str) -> None:
    """Refuse a rule that names a dunder, a private or a refused attribute outside literals and backquoted names.

    Text pandas cannot tokenise is left to the query, which raises its own error for it.
    """
    try:
        tokens = list(tokenize_string(query_text))
    except (SyntaxError, tokenize.TokenError):
        return
    previous = None
    for kind, text in tokens:
        if kind == tokenize.NAME:
            if text.startswith("__") and text.endswith("__") and len(text) > 4:
                raise ValueError(f"The rule names the dunder attribute '{text}', which is not allowed.")
            if previous == (tokenize.OP, ".") and (text.startswith("_") or text in _REFUSED_ATTRIBUTES):
                raise ValueError(f"The rule names the attribute '{text}', which is not allowed.")
        previous = (kind, text)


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
