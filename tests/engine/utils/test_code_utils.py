import dataclasses

import astroid
import pytest

from vexo_lanthor.engine.utils.code_utils import (
    CodeFixRegion,
    apply_code_fix,
    apply_multiline_code_fix,
    column_from_byte_offset,
    statement_region,
    verify_code,
)

SOURCE = "import pandas as pd\ndef load():\n    df = pd.read_csv('x')\n    return df\n"
FUNCTION = 'def f(frame):\n    out = frame.assign(note="""first\nsecond""")\n    return out\n'


def region(start_line, start_column, end_line, end_column, code="x"):
    return CodeFixRegion(
        code=code, start_line=start_line, start_column=start_column, end_line=end_line, end_column=end_column
    )


def test_region_is_frozen_and_hashes_without_code():
    a, b = region(1, 0, 1, 3, code="a"), region(1, 0, 1, 3, code="b")
    assert a != b and hash(a) == hash(b) and a == region(1, 0, 1, 3, code="a")
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.start_line = 2
    assert repr(a) == "CodeFixRegion(code='a', start_line=1, start_column=0, end_line=1, end_column=3)"
    # The record itself accepts anything; the splice is where bad regions are refused.
    region(5, -1, 2, 0)


@pytest.mark.parametrize(
    "text, fix, place, expected",
    [
        # Inside one line: the rest of the line and its break stay.
        ("a = f(x)\n", "g", (1, 4, 1, 5), "a = g(x)\n"),
        # A whole indented statement replaced by a one-line fix.
        (SOURCE, "df = pd.read_csv('y')", (3, 4, 3, 25),
         "import pandas as pd\ndef load():\n    df = pd.read_csv('y')\n    return df\n"),
        # A blank prefix re-indents every line of a multi-line fix.
        (SOURCE, "df = pd.read_csv('y')\ndf = df.dropna()", (3, 4, 3, 25),
         "import pandas as pd\ndef load():\n    df = pd.read_csv('y')\n    df = df.dropna()\n    return df\n"),
        # A fix written at the region's own indentation (a call continued inside a function) keeps its lines,
        # and a string literal over two lines keeps its text.
        (FUNCTION, 'out = frame.assign(note="""first\nsecond""")', (2, 4, 3, 10), FUNCTION),
        (FUNCTION, "out = show(\n        frame,\n    )", (2, 4, 3, 10),
         "def f(frame):\n    out = show(\n        frame,\n    )\n    return out\n"),
        (FUNCTION, "for row in frame:\n        out = row", (2, 4, 3, 10),
         "def f(frame):\n    for row in frame:\n        out = row\n    return out\n"),
        # A block written without it is indented, but never inside a string literal, f-strings included.
        (FUNCTION, "for row in frame:\n    out = row", (2, 4, 3, 10),
         "def f(frame):\n    for row in frame:\n        out = row\n    return out\n"),
        (FUNCTION, 'out = 1\nnote = f"""a\n{out}\nb"""\nlast = """c\nd"""', (2, 4, 3, 10),
         'def f(frame):\n    out = 1\n    note = f"""a\n{out}\nb"""\n    last = """c\nd"""\n    return out\n'),
        # A prefix holding code goes before the first line only.
        ("a = 1; b = 2\n", "b = 3\nc = 4", (1, 7, 1, 12), "a = 1; b = 3\nc = 4\n"),
        # An empty fix joins the start line's head and the end line's tail.
        ("x = (1,\n     2)\ny\n", "", (1, 4, 2, 7), "x = \ny\n"),
        # A region ending at the end of a text without a final break.
        ("a\nb", "c", (2, 0, 2, 1), "a\nc"),
        # A fix ending with a break: the end line's remainder (its terminator) forms a line of its own.
        ("a = 1\nb = 2\n", "a = 10\n", (1, 0, 1, 5), "a = 10\n\nb = 2\n"),
        # An end column past the visible text eats the terminator and joins the next line.
        ("a\nb\n", "c", (1, 0, 1, 5), "cb\n"),
        # Columns count characters, not bytes.
        ("s = 'é'; t = 1\n", "t = 2", (1, 9, 1, 14), "s = 'é'; t = 2\n"),
        # Every line boundary of the line model counts.
        ("a\rb\x0bc\u2028d", "X", (3, 0, 3, 1), "a\rb\x0bX\u2028d"),
    ],
)
def test_apply_code_fix(text, fix, place, expected):
    assert apply_code_fix(text, fix, *place) == expected


def test_apply_code_fix_by_name():
    assert apply_code_fix(
        full_original_code="a\n", code_fix="b", start_line=1, start_column=0, end_line=1, end_column=1
    ) == "b\n"


@pytest.mark.parametrize(
    "text, place, message",
    [
        ("", (0, 0, 0, 0), "Line numbers out of bounds: 0-0"),
        ("a\n", (1, 0, 2, 0), "Line numbers out of bounds: 1-2"),
        ("a\nb\n", (2, 0, 1, 0), "Region ends before it starts"),
        ("abc\n", (1, 2, 1, 1), "Region ends before it starts"),
        ("abc\n", (1, -1, 1, 1), "must not be negative"),
        ("abc\n", (1, 0, 1, -2), "must not be negative"),
    ],
)
def test_apply_code_fix_refuses_bad_regions(text, place, message):
    with pytest.raises(ValueError, match=message):
        apply_code_fix(text, "z", *place)


def test_bounds_are_checked_before_region_shape():
    with pytest.raises(ValueError, match="Line numbers out of bounds: 5-1"):
        apply_code_fix("a\n", "z", 5, -1, 1, 0)


def test_multiline_sizes_must_match():
    with pytest.raises(ValueError, match="^code_fix_list and code_fix_regions must have same length$"):
        apply_multiline_code_fix(full_original_code="a\n", code_fixes={1: "b"}, code_fix_regions={})


def test_multiline_applies_top_down_and_follows_line_changes():
    text = "a = 1\nb = 2\nc = 3\n"
    fixes = {2: "c = 30", 1: "a = 10\nz = 0"}
    regions = {2: region(3, 0, 3, 5), 1: region(1, 0, 1, 5)}
    assert apply_multiline_code_fix(text, fixes, regions) == "a = 10\nz = 0\nb = 2\nc = 30\n"


def test_fix_ending_with_line_break_keeps_later_fix_on_its_statement():
    text = "a = 1\nb = 2\nc = 3\n"
    fixes = {1: "a = 10\n", 2: "b = 20"}
    regions = {1: region(1, 0, 1, 5), 2: region(2, 0, 2, 5)}
    assert apply_multiline_code_fix(text, fixes, regions) == "a = 10\n\nb = 20\nc = 3\n"


def test_empty_fix_pulls_later_regions_up():
    text = "x = (1,\n     2)\ny = 1\n"
    fixes = {1: "", 2: "y = 2"}
    regions = {1: region(1, 0, 2, 7), 2: region(3, 0, 3, 5)}
    assert apply_multiline_code_fix(text, fixes, regions) == "\ny = 2\n"


def test_duplicate_regions_keep_the_last_id_and_code_makes_regions_differ():
    text = "a = 1\n"
    same = {1: region(1, 4, 1, 5), 2: region(1, 4, 1, 5)}
    assert apply_multiline_code_fix(text, {1: "7", 2: "8"}, same) == "a = 8\n"
    differ = {1: region(1, 4, 1, 5, code="p"), 2: region(1, 4, 1, 5, code="q")}
    # Both apply, the second at the same place in the already changed text.
    assert apply_multiline_code_fix(text, {1: "77", 2: "8"}, differ) == "a = 87\n"


def test_two_fixes_on_one_line_use_columns_of_the_changed_line():
    text = "f(a, b)\n"
    fixes = {1: "alpha", 2: "B"}
    regions = {1: region(1, 2, 1, 3), 2: region(1, 5, 1, 6)}
    assert apply_multiline_code_fix(text, fixes, regions) == "f(alpBa, b)\n"


@pytest.mark.parametrize("fixes, regions", [({1: "b"}, {2: region(1, 0, 1, 1)}), ({}, {})])
def test_unmatched_ids_change_nothing(fixes, regions):
    assert apply_multiline_code_fix("a\n", fixes, regions) == "a\n"


def test_failing_fix_fails_the_whole_call_with_adjusted_lines():
    text = "a\nb\n"
    fixes = {1: "x\ny\nz", 2: "q"}
    regions = {1: region(1, 0, 1, 1), 2: region(2, 0, 2, 1)}
    assert apply_multiline_code_fix(text, fixes, regions) == "x\ny\nz\nq\n"
    regions[2] = region(3, 0, 3, 1)
    with pytest.raises(ValueError, match="Line numbers out of bounds: 5-5"):
        apply_multiline_code_fix(text, fixes, regions)


@pytest.mark.parametrize(
    "line, byte_offset, column",
    [("df = 1", 3, 3), ("s = 'é'; t", 10, 9), ("€€x", 6, 2), ("€€x", 4, 1), ("ab", 99, 2), ("", 0, 0)],
)
def test_column_from_byte_offset(line, byte_offset, column):
    assert column_from_byte_offset(line, byte_offset) == column


def test_column_from_byte_offset_matches_syntax_tree_columns():
    import ast

    source = "s = 'héllo'; t = s.upper()\n"
    statement = ast.parse(source).body[1]
    start = column_from_byte_offset(source, statement.col_offset)
    end = column_from_byte_offset(source, statement.end_col_offset)
    assert source[start:end] == "t = s.upper()"
    with pytest.raises(ValueError):
        column_from_byte_offset("a", -1)


def test_verify_code():
    assert verify_code("x = 1\n") == (0, "", "")
    count, errors, warnings = verify_code("import os\n")
    assert count == 1 and errors == "" and "'os' imported but unused" in warnings
    count, errors, warnings = verify_code("def f(:\n")
    assert count > 0 and errors


HEADERS = """import functools
@functools.lru_cache(
    maxsize=2)
def fit(self, X,
        y=lambda v: {"a": v[1:]}) -> dict[str, int]:  # fits
    return X
for i, (clf, name) in enumerate([(1, "a:b")]): print(i)
class Wrapped:
    async def predict(self, X):
        with open(X) as handle:
            rows = handle.read()
"""


def _node(path):
    node = astroid.parse(HEADERS)
    for step in path:
        node = getattr(node, step) if isinstance(step, str) else node[step]
    return node


@pytest.mark.parametrize("path, span, code", [
    # A decorated function's header starts at "def", past its decorators, and ends at its colon; its
    # parameters stand for it.
    (["body", 1], (4, 0, 5, 52), 'def fit(self, X,\n        y=lambda v: {"a": v[1:]}) -> dict[str, int]:'),
    (["body", 1, "args"], (4, 0, 5, 52), 'def fit(self, X,\n        y=lambda v: {"a": v[1:]}) -> dict[str, int]:'),
    # A loop's target stands for the loop, whose header is the region (a colon in a text is no end).
    (["body", 2, "target"], (7, 0, 7, 46), 'for i, (clf, name) in enumerate([(1, "a:b")]):'),
    (["body", 2], (7, 0, 7, 46), 'for i, (clf, name) in enumerate([(1, "a:b")]):'),
    (["body", 3, "body", 0, "args"], (9, 4, 9, 31), "async def predict(self, X):"),
    (["body", 3, "body", 0, "body", 0], (10, 8, 10, 31), "with open(X) as handle:"),
    # A simple statement is its whole self.
    (["body", 3, "body", 0, "body", 0, "body", 0], (11, 12, 11, 32), "rows = handle.read()"),
])
def test_a_region_is_a_whole_statement_or_the_header_of_one_with_a_body(path, span, code):
    found = statement_region(_node(path))
    assert (found.start_line, found.start_column, found.end_line, found.end_column) == span
    assert found.code == code
    # The region splices back to the same text, and a fixed header keeps the body it heads.
    assert apply_code_fix(HEADERS, found.code, *span) == HEADERS
    if code.startswith("for "):
        fixed = apply_code_fix(HEADERS, "for i, (clf, name) in enumerate([]):", *span)
        assert "for i, (clf, name) in enumerate([]): print(i)\n" in fixed
