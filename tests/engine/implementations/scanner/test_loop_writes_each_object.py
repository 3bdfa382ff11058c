"""A statement run again on another object (a loop writing each member of a list in turn): every object it
wrote that the script still holds keeps a state at the write, linked to that object's own state before it;
an object only the scan held (a row copied out at one turn) is let go, and the write stays one state,
linked to the state before of the object it holds now.

Generated tables: kinds of value x loop forms x writes, scanned as a user's script is."""

from __future__ import annotations

import itertools

import numpy as np
import pytest
from support.code_scanner import SCANNERS, scan_with

HEAD = "import numpy as np\nimport pandas as pd\n"
# Three values of a kind, each bound on its own line, that the loops write in turn.
KINDS = {
    "ndarray": "np.arange(8.0).reshape(4, 2) + {k}",
    "DataFrame": 'pd.DataFrame({{"a": np.arange(4.0) + {k}, "b": np.ones(4)}})',
    "Series": "pd.Series(np.arange(4.0) + {k})",
}
MEMBERS = ("first", "second", "third")
# How the loop reaches each member of ``items``: (the statements that bind it to ``item``, the indent of
# the write under them, what runs after the write).
LOOPS = {
    "over the list": ("for item in items:", "    ", ""),
    "over enumerate": ("for k, item in enumerate(items):", "    ", ""),
    "over the list reversed": ("for item in items[::-1]:", "    ", ""),
    "over zip": ("for item, label in zip(items, MEMBERS):", "    ", ""),
    "over indexes": ("for k in range(len(items)):\n    item = items[k]", "    ", ""),
    "a while loop": ("k = 0\nwhile k < len(items):\n    item = items[k]\n    k += 1", "    ", ""),
    "in a function": ("def bump(items):\n    for item in items:", "        ", "bump(items)\n"),
}
WRITES = {
    "augmented": "item[:2] *= 1000",
    "assignment": "item[:2] = -1",
}
USE = "total = sum(float(np.asarray(item).sum()) for item in items)\n"


def kept_script(kind: str, loop: str, write: str) -> tuple[str, int, dict[str, int]]:
    """(the text, the write's line, the line binding each member)."""
    statements, indent, after = LOOPS[loop]
    made = "".join(f"{name} = {KINDS[kind].format(k=k)}\n" for k, name in enumerate(MEMBERS))
    text = (HEAD + f"MEMBERS = {MEMBERS!r}\n" + made + f"items = [{', '.join(MEMBERS)}]\n" + statements + "\n"
            + indent + WRITES[write] + "\n" + after + USE)
    lines = text.splitlines()
    written = lines.index(indent + WRITES[write]) + 1
    return text, written, {name: lines.index(f"{name} = {KINDS[kind].format(k=k)}") + 1
                           for k, name in enumerate(MEMBERS)}


KEPT = list(itertools.product(KINDS, LOOPS, WRITES))
# On the monitoring scanner, which sees every turn. The profile hook sees no event between the turns of a
# loop that calls nothing (an array's write): there the guard stands for the turns it cannot see, as the
# later write's table below shows on both scanners.


@pytest.mark.parametrize(("kind", "loop", "write"), KEPT, ids=["-".join(cell) for cell in KEPT])
def test_each_object_a_loop_wrote_keeps_its_state_at_the_write(fresh_engine_store, kind, loop, write):
    text, written, made_at = kept_script(kind, loop, write)
    scan_globals = {"__name__": "__main__", "__file__": "loop_writes.py"}
    result = scan_with("monitoring", text, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    at_write = [state for state in result.values if state.line_no == written]
    for name in MEMBERS:
        member = scan_globals[name]
        [state] = [state for state in at_write if state.value is member]
        # Linked to the member's own state before the write, not to another member's.
        assert [parent.line_no for parent in state.parent] == [made_at[name]], (text, name)
        # Found by its object, under its stack, as the state it is.
        assert result.get_state_by_id_and_func_stack(id(member), state.func_stack) is state, (text, name)
    assert len(at_write) == len(MEMBERS), text


LATER = 5e6


LATER_CELLS = [pytest.param(kind, loop, scanner, id=f"{kind}-{loop}-{scanner}")
               for kind, loop, scanner in itertools.product(KINDS, LOOPS, SCANNERS)]


@pytest.mark.parametrize(("kind", "loop", "scanner"), LATER_CELLS)
def test_a_later_write_into_a_written_member_leaves_no_earlier_state_holding_it(fresh_engine_store, scanner,
                                                                                kind, loop):
    text, _written, _made_at = kept_script(kind, loop, "augmented")
    text = text.replace(USE, f"items[0][:1] = {LATER}\n" + USE)
    later = text.splitlines().index(f"items[0][:1] = {LATER}") + 1
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "loop_writes.py"})
    assert result.scan_errors is None, result.scan_errors
    result.check_line_digests()
    for state in result.values:
        if state.line_no < later and state.release is None and hasattr(state.value, "shape"):
            assert not (np.asarray(state.value) == LATER).any(), (text, state.line_no, sorted(state.names))


# A value copied out of a source at every turn and written: only the scan holds an earlier turn's copy.
ROWS = {
    "ndarray": ("np.arange(40.0).reshape(10, 4)", "source[k].copy()"),
    "DataFrame": ('pd.DataFrame({"a": np.arange(10.0), "b": np.ones(10)})', "source.iloc[[k]].copy()"),
    "Series": ("pd.Series(np.arange(10.0))", "source.iloc[k:k + 2].copy()"),
}
ROW_WRITES = {
    "augmented": "row[:1] *= 1000",
    "assignment": "row[:1] = -1",
}
PER_ROW = list(itertools.product(SCANNERS, ROWS, ROW_WRITES))


@pytest.mark.parametrize(("scanner", "kind", "write"), PER_ROW, ids=["-".join(cell) for cell in PER_ROW])
def test_a_write_per_turn_into_a_fresh_copy_is_one_state_linked_to_the_last_copy(fresh_engine_store, scanner,
                                                                                 kind, write):
    source, taken = ROWS[kind]
    text = (HEAD + f"source = {source}\nfor k in range(5):\n    row = {taken}\n    {ROW_WRITES[write]}\n"
            "total = float(np.asarray(row).sum())\n")
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "row_writes.py"})
    assert result.scan_errors is None, result.scan_errors
    [state] = [state for state in result.values if state.line_no == 6]
    copies = [each for each in result.values if each.line_no == 5]
    # Its parent is the state of the copy it holds, the last turn's.
    assert state.parent == {copies[-1]}, text
