"""What a scan keeps, and what it reads at each step, is bounded by what each statement does: never by how
many times it runs, how many calls a builtin or a library makes, or how many values the script keeps.

A generated table (shapes that call a Python function or hand out values x the ways a script keeps them x a
table built from them or not x both scanners): the states kept are the same at N and 4N values, and the
objects the scanner reads (the digests it takes of values) grow no faster than the values. Counts only.
And the floor: a scan past its bound of states ends as a failure naming the statement and the count."""

from __future__ import annotations

import pytest
from support import many_calls
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.implementations.scanner import profiler_scanner, scan_results
from vexo_lanthor.engine.implementations.scanner.helpers import in_place, reached_objects, value_release
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult

# Well above the bound of objects one statement keeps states of, so that the states kept have reached it at N
# (a shape handing out chunks of two rows hands out N / 2 values).
N = 4 * (CodeScannerResult.statement_objects + 8)


@pytest.fixture
def digests(monkeypatch):
    """How many values the scanner digests (each a read of a whole value), wherever it asks for a digest."""
    count = [0]
    plain = value_release.content_digest

    def counted(value, *args, **kwargs):
        count[0] += 1
        return plain(value, *args, **kwargs)

    plain_reached = reached_objects.content_digest

    def counted_reached(value):
        count[0] += 1
        return plain_reached(value)

    monkeypatch.setattr(scan_results, "content_digest", counted)
    monkeypatch.setattr(reached_objects, "value_content_digest", counted)
    monkeypatch.setattr(in_place, "content_digest", counted_reached)
    monkeypatch.setattr(profiler_scanner, "content_digest", counted_reached)
    return count


def scanned_counts(scanner, case, n, folder, digests):
    digests[0] = 0
    text = many_calls.script(*case, n, csv=str(folder / "many_calls.csv"))
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": str(folder / "many_calls.py")})
    assert result.scan_errors is None, result.scan_errors
    return len(result.values), digests[0]


CELLS = [pytest.param(scanner, case, id=f"{scanner}-{'-'.join(case)}")
         for case in many_calls.CASES for scanner in SCANNERS]


@pytest.mark.parametrize(("scanner", "case"), CELLS)
def test_the_states_kept_and_the_values_read_do_not_grow_with_the_calls(scanner, case, tmp_path, digests):
    states_small, reads_small = scanned_counts(scanner, case, N, tmp_path, digests)
    states_large, reads_large = scanned_counts(scanner, case, 4 * N, tmp_path, digests)
    # The same, but for the state standing for a statement's objects past its bound: whether it is kept to
    # the end depends on which object it stood for last.
    assert abs(states_large - states_small) <= 1, (states_small, states_large)
    # Per value no more than at N (a few reads of the scan's own, at its start and end, aside).
    assert reads_large <= 4 * reads_small + 16, (reads_small, reads_large)


FLOOR = """\
import pandas as pd
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
first = frame + 1
second = frame + 2
third = frame + 3
fourth = frame + 4
fifth = frame + 5
sixth = frame + 6
"""


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_scan_past_its_bound_of_states_ends_as_a_failure_naming_the_statement_and_the_count(scanner,
                                                                                              monkeypatch):
    monkeypatch.setattr(CodeScannerResult, "scan_states", 4)
    scan_globals = {"__name__": "__main__", "__file__": "floor.py"}
    result = scan_with(scanner, FLOOR + "seventh = frame + 7\n", scan_globals)
    error = result.scan_errors
    assert error is not None and error["type"] == "ScanPastBoundError"
    assert "5 states, past its bound of 4" in error["message"] and "line " in error["message"], error
    # The script ended there: the statements after it never ran.
    assert "seventh" not in scan_globals
    assert len(result.values) <= 5


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_script_catching_every_exception_does_not_catch_the_floor(scanner, monkeypatch):
    monkeypatch.setattr(CodeScannerResult, "scan_states", 4)
    text = "try:\n" + "".join(f"    {line}\n" for line in FLOOR.splitlines()) + "except Exception:\n    caught = True\n"
    scan_globals = {"__name__": "__main__", "__file__": "floor.py"}
    result = scan_with(scanner, text, scan_globals)
    assert result.scan_errors is not None and result.scan_errors["type"] == "ScanPastBoundError"
    assert "caught" not in scan_globals


# What a function's statements keep, in each way `many_calls` keeps values, then a table built of it; each
# value a marker the scan records no state of, so that only the script's container and frame hold it.
DROPPED = """\
import gc
import weakref
import pandas as pd
class Marker:
    pass
refs = []
def markers(n):
    for _ in range(n):
        marker = Marker()
        refs.append(weakref.ref(marker))
        yield marker
def shape():
{body}    return table
table = shape()
after = pd.DataFrame({{"n": [len(table)]}})
gc.collect()
alive = sum(ref() is not None for ref in refs)
"""


@pytest.mark.parametrize("keep", [keep for keep in many_calls.KEEPS if keep != "nothing"])
def test_a_container_the_script_dropped_is_not_held_by_its_state(keep):
    """The list a function filled lets its members go when the function returns, whatever its state holds:
    past the statement's bound, the state holding it holds an empty one in its place. On the daemon's
    scanner (the profile hook's steps hold the values handed to the list's method elsewhere)."""
    scanner = "monitoring"
    text = many_calls.KEEPS[keep].replace("VALUES", f"markers({2 * N})") + many_calls.CONSUMERS["a table"]
    source = DROPPED.format(body="".join(f"    {line}\n" for line in text.splitlines()))
    scan_globals = {"__name__": "__main__", "__file__": "dropped.py"}
    result = scan_with(scanner, source, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    # Alive only where a state holds one: the loop variable's last, the objects a statement took up to its
    # bound (the values a generator yields).
    held = sum(1 for state in result.values if type(state.value) is scan_globals["Marker"])
    assert len(scan_globals["refs"]) == 2 * N
    assert scan_globals["alive"] <= held <= CodeScannerResult.statement_objects + 2
    # The state stays, with the length it held.
    kept = [state for state in result.values if "keep" in state.names and not state.value_held]
    assert kept and all(state.release.shape == (2 * N,) for state in kept)
