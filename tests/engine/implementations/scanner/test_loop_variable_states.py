"""A loop's own variable is one state on both scanners, holding the same iteration's value (the first the
scan records, as the README says), whether the loop runs in the script's body or inside a function: the
profile hook, which sees no loop header, gives the same states, names and lines as the monitoring scanner."""

import pytest
from support.code_scanner import SCANNERS, scan_with

HEAD = """import numpy as np
import pandas as pd
frame = pd.DataFrame({"a": np.arange(6.0), "g": [1, 1, 2, 2, 3, 3]})
"""
# The loop's header (its variable is `part`) and what its body does with it.
LOOPS = {
    "groups": "for key, part in TABLE.groupby(\"g\"):",
    "pieces of a split": "for part in np.array_split(TABLE, 3):",
    "rows": "for index, part in TABLE.iterrows():",
    "tables made in the header": "for part in [TABLE.head(2), TABLE.tail(3)]:",
    # The generator expression's own variable names nothing of the loop's.
    "rows through a generator expression": "for part in (row for _at, row in TABLE.iterrows()):",
}
BODY = "    total = float(part[\"a\"].sum())"
# The loop's place: the script's body, or a function that returns ``returned``.
PLACES = {
    "script": lambda header, body=BODY, returned="total": f"{header.replace('TABLE', 'frame')}\n{body}\n",
    "function": lambda header, body=BODY, returned="total": (
        f"def total_of(table):\n    {header.replace('TABLE', 'table')}\n"
        + "".join(f"    {line}\n" for line in body.split("\n")) + f"    return {returned}\nresult = total_of(frame)\n"),
}


def loop_states(scanner, text):
    """The states of `part` at its loop's header."""
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "loops.py"})
    assert result.scan_errors is None
    header = next(number for number, line in enumerate(text.split("\n"), 1)
                  if line.strip().startswith("for ") and "part" in line.split(" in ")[0])
    return [state for state in result.values if state.state_name == "part" and state.line_no == header]


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("loop", list(LOOPS))
def test_a_loop_variable_is_one_state_holding_the_same_value_on_both_scanners(loop, place):
    text = HEAD + PLACES[place](LOOPS[loop])
    found = {scanner: loop_states(scanner, text) for scanner in SCANNERS}
    for scanner, states in found.items():
        assert len(states) == 1, (scanner, [state.value for state in states])
        assert states[0].value_held and "part" in states[0].names
    monitoring, profile = (found[scanner][0] for scanner in SCANNERS)
    assert monitoring.value.equals(profile.value), (monitoring.value, profile.value)


# Headers whose iterator hands out values made of the table (`part` again), and bodies that read what the
# values are not made of: a recorded table of weights, and the list the loop keeps its results in.
ITERATORS = {
    **LOOPS,
    "columns": "for name, part in TABLE.items():",
    "a generator expression": "for part in (TABLE.iloc[[at]] for at in range(3)):",
    "a generator of the script's": "for part in pieces(TABLE):",
}
READS = "weights = pd.DataFrame({\"w\": [0.5, 2.0]})\nkept = []\n"
PIECES = "def pieces(table):\n    for at in range(3):\n        yield table.iloc[[at]]\n"
BODIES = {
    "a table the body reads": "    kept.append(part * float(weights[\"w\"].sum()))",
    "the values kept": "    kept.append(part)\n    kept.append(weights)",
}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("body", list(BODIES))
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("loop", list(ITERATORS))
def test_a_loop_variable_descends_from_its_header_never_from_what_its_body_reads(loop, place, body, scanner):
    text = HEAD + READS + PIECES + PLACES[place](ITERATORS[loop], BODIES[body], "kept")
    states = loop_states(scanner, text)
    assert states, text
    for state in states:
        seen, pending = set(), list(state.parent)
        while pending:
            parent = pending.pop()
            if id(parent) in seen:
                continue
            seen.add(id(parent))
            assert not {"weights", "kept"} & (parent.names | {parent.state_name}), (
                parent.state_name, parent.line_no, text)
            pending.extend(parent.parent)
