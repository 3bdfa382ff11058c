"""A state holding a value the interpreter shares between unrelated bindings (``True``, ``None``, a small
int, an interned text) takes only the name its own statement binds: never a user function's local, another
scope's loop variable or a library call's result that happens to be the same object. Both scanners give the
same states, names and lines."""

import pytest
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils

VALUES = {"true": "True", "none": "None", "small int": "3", "interned text": '"ab"'}
# Where the other binding of the same object lies: a user function's local, a loop variable there, and a
# library call in between (its result, and its own locals, hold the same object).
OTHERS = {
    "function local": "def helper():\n    other = {v}\n    return 0\n_ = helper()\n",
    "function loop variable": "def helper():\n    for other in [{v}]:\n        pass\n    return 0\n_ = helper()\n",
    "library call": "import copy\nother = copy.copy({v})\n",
    "library call in a function": ("import copy\ndef helper():\n    other = copy.copy({v})\n    return 0\n"
                                   "_ = helper()\n"),
}


@pytest.fixture(autouse=True)
def plain_values_captured(monkeypatch, user_dirs):
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: frozenset(
        {"builtins.bool", "builtins.NoneType", "builtins.int", "builtins.str"}))


def named_states(scanner, text):
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "shared.py"})
    assert result.scan_errors is None, result.scan_errors
    return {(state.line_no, state.state_name, frozenset(state.names)) for state in result.values
            if state.state_name == "value" or "value" in state.names}


@pytest.mark.parametrize("other", list(OTHERS))
@pytest.mark.parametrize("value", list(VALUES))
def test_a_shared_value_takes_only_the_name_its_statement_binds(value, other):
    text = f"value = {VALUES[value]}\n" + OTHERS[other].format(v=VALUES[value]) + "total = 1\n"
    found = {scanner: named_states(scanner, text) for scanner in SCANNERS}
    for scanner, states in found.items():
        for line, name, names in states:
            assert (line, name, names) == (1, "value", {"value"}), (scanner, line, name, sorted(names))
    assert found["monitoring"] == found["profile hook"], found
