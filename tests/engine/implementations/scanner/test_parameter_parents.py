"""A parameter's state comes from the caller's own argument expression for it: a shared value (a small int,
a text, True, None) handed in as a literal is no copy of a caller's variable that happens to hold the same
object, while one handed in by name is that variable's copy. The function's own plain values are recorded
either way."""

import pytest
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils

VALUES = {"true": "True", "none": "None", "small int": "3", "interned text": '"ab"'}
# How the call hands the value over, and whether the expression names the caller's variable.
CALLS = {
    "literal": ("f({v})", False),
    "keyword literal": ("f(k={v})", False),
    "literal after a name": ("g(limit, {v})", False),
    "method literal": ("Box().m({v})", False),
    "name": ("f(limit)", True),
    "keyword name": ("f(k=limit)", True),
    "method name": ("Box().m(limit)", True),
}
HEAD = """import pandas as pd
limit = {v}
def f(k):
    label = str(k) + "!"
    return label
def g(first, k):
    label = str(k) + "!"
    return label
class Box:
    def m(self, k):
        label = str(k) + "!"
        return label
"""


@pytest.fixture(autouse=True)
def plain_values_captured(monkeypatch, user_dirs):
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: frozenset(
        {"builtins.bool", "builtins.NoneType", "builtins.int", "builtins.str"}))


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("value", list(VALUES))
def test_a_parameter_copies_only_the_variable_its_argument_names(scanner, call, value):
    expression, by_name = CALLS[call]
    v = VALUES[value]
    text = HEAD.format(v=v) + f"out = {expression.format(v=v)}\n"
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "params.py"})
    assert result.scan_errors is None, result.scan_errors
    parameters = [state for state in result.values if state.state_name == "k"]
    copied = [state for state in parameters if any("limit" in parent.names for parent in state.parent)]
    if by_name and scanner == "monitoring":
        # The monitoring scanner carries a plain value in by the name that hands it over.
        assert copied, [(state.line_no, sorted(state.names)) for state in result.values]
    else:
        assert not copied, [(state.line_no, sorted(parent.names)) for state in copied for parent in state.parent]
    if scanner == "monitoring":
        # The function's own plain value is recorded, in the function's stack, whichever way `k` came.
        labels = [state for state in result.values if state.state_name == "label"]
        assert labels and all(len(state.func_stack) == 2 for state in labels), \
            [(state.line_no, state.state_name, tuple(state.func_stack)) for state in result.values]
