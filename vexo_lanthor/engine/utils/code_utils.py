"""Splices code fixes proposed by a language model into source text, and checks the result with pyflakes.

The code-fix agents, the fix reconciliation and the daemon's handlers call these functions; they keep no
state and log nothing.
"""

import ast
import tokenize
from dataclasses import dataclass, field
from io import StringIO
from typing import Any

from pyflakes.api import check
from pyflakes.reporter import Reporter


@dataclass(frozen=True)
class CodeFixRegion:
    """Where one fix goes: lines from 1 (inclusive), columns in characters from 0 (end exclusive).

    `code` (the region's text before the fix) takes part in equality but not in the hash. Nothing is
    validated here; the splice refuses regions it cannot place.
    """

    code: str = field(hash=False)
    start_line: int
    start_column: int
    end_line: int
    end_column: int


def column_from_byte_offset(line: str, byte_offset: int) -> int:
    """Character column of `byte_offset`, a UTF-8 byte offset into `line` as syntax trees report columns.

    An offset inside a multi-byte character gives that character's column; one past the end gives the
    line's length.
    """
    if byte_offset < 0:
        raise ValueError(f"Byte offset must not be negative: {byte_offset}")
    return len(line.encode("utf-8")[:byte_offset].decode("utf-8", errors="ignore"))


def whole_statement(node: Any) -> Any:
    """The statement of the source that `node` stands for.

    The scanner hands each element of a tuple assignment (``a, b = f(), g()``) its own made-up
    statement (``a = f()``) that is not in the file; its target still hangs in the real statement,
    which is what a fix must replace whole. A part of a statement (a loop's target, a function's
    parameters) stands for the statement holding it. Any other node is its own statement.
    """
    targets = getattr(node, "targets", None)
    if targets:
        enclosing = getattr(targets[0], "statement", None)
        if enclosing is not None:
            found = enclosing()
            if found is not None and found is not node and getattr(found, "lineno", None) is not None:
                return found
    if getattr(node, "is_statement", True) is False and callable(getattr(node, "statement", None)):
        try:
            return node.statement()
        except Exception:  # noqa: BLE001 - a detached part (no statement above it) stands for itself
            return node
    return node


def _source_lines(node: Any) -> list[str] | None:
    """The lines of the text the node's syntax tree was parsed from, when the tree still holds it."""
    root = getattr(node, "root", None)
    source = getattr(root(), "file_bytes", None) if root is not None else None
    if source is None:
        return None
    if isinstance(source, bytes):
        source = source.decode("utf-8", errors="replace")
    # The parser counts lines at line feeds only.
    return source.split("\n")


def _has_body(statement: Any) -> bool:
    return isinstance(getattr(statement, "body", None), list)


def _header_start(statement: Any) -> tuple[int, int]:
    """(line, byte column) where the statement's own text starts: a definition's ``def`` or ``class``
    keyword, after its decorators."""
    position = getattr(statement, "position", None)
    if getattr(statement, "decorators", None) is not None and position is not None:
        return position.lineno, position.col_offset
    return getattr(statement, "lineno", None) or 0, getattr(statement, "col_offset", None) or 0


def _header_end(lines: list[str], start_line: int, start_column: int, last_line: int) -> tuple[int, int] | None:
    """(line, character column) just after the colon that ends a header starting at the given place."""
    text = "\n".join([lines[start_line - 1][start_column:], *lines[start_line:last_line]])
    depth = 0
    try:
        for token in tokenize.generate_tokens(StringIO(text).readline):
            if token.type != tokenize.OP:
                continue
            if token.string in "([{":
                depth += 1
            elif token.string in ")]}":
                depth -= 1
            elif token.string == ":" and depth == 0:
                row, column = token.end
                return start_line + row - 1, column + (start_column if row == 1 else 0)
    except (tokenize.TokenError, SyntaxError):
        return None
    return None


def statement_region(node: Any) -> CodeFixRegion:
    """The region of the whole statement `node` stands for, from its first line and column to its last,
    in character columns, holding the statement's text as it stands in the scanned source.

    A statement with a body (a loop, a function, a ``with`` block) is its header, from its keyword (after
    any decorators) to the colon: a fix of a value made there changes the header, never the body.
    Syntax trees give columns as UTF-8 byte offsets. Without the scanned text (a tree built elsewhere)
    the code is the statement's rendering.
    """
    statement = whole_statement(node)
    compound = _has_body(statement)
    start_line, start_column = _header_start(statement) if compound else (
        getattr(statement, "lineno", None) or 0, getattr(statement, "col_offset", None) or 0)
    end_line = getattr(statement, "end_lineno", None) or 0
    end_column = getattr(statement, "end_col_offset", None) or 0
    lines = _source_lines(statement)
    if lines is None or not (1 <= start_line <= end_line <= len(lines)):
        code = statement.as_string()
        if compound:
            # The rendering's first line past its decorators holds the header (of one line there).
            code = next(line for line in code.split("\n") if not line.startswith("@"))
            end_line, end_column = start_line, start_column + len(code)
        return CodeFixRegion(code=code, start_line=start_line, start_column=start_column,
                             end_line=end_line, end_column=end_column)
    start_column = column_from_byte_offset(lines[start_line - 1], start_column)
    end_column = column_from_byte_offset(lines[end_line - 1], end_column)
    if compound:
        header_end = _header_end(lines, start_line, start_column, end_line)
        if header_end is not None:
            end_line, end_column = header_end
    return CodeFixRegion(code=region_text(lines, start_line, start_column, end_line, end_column),
                         start_line=start_line, start_column=start_column, end_line=end_line,
                         end_column=end_column)


def region_text(lines: list[str], start_line: int, start_column: int, end_line: int, end_column: int) -> str:
    """The text between two positions (lines from 1, character columns) of `lines` (without line ends)."""
    if start_line == end_line:
        return lines[start_line - 1][start_column:end_column]
    return "\n".join([lines[start_line - 1][start_column:], *lines[start_line:end_line - 1],
                      lines[end_line - 1][:end_column]])


def region_holds(region: CodeFixRegion, source: str) -> bool:
    """Whether `source` holds the region's code at the region's place: the statement a fix was asked for
    is still there (lines counted at line feeds, as the parser counts them)."""
    lines = source.split("\n")
    if not (1 <= region.start_line <= region.end_line <= len(lines)):
        return False
    return region_text(lines, region.start_line, region.start_column, region.end_line,
                       region.end_column) == region.code


def _is_blank(text: str) -> bool:
    # str.isspace is exactly "general category Zs or bidirectional class WS, B or S".
    return text == "" or text.isspace()


def _lines_starting_in_strings(text: str, fix_lines: list[str], shift: int) -> list[bool]:
    """For each line of the fix, whether it starts inside a string literal of `text` (the fix behind the
    region's leading text, `shift` characters long). Text the tokenizer cannot read holds no strings."""
    line_starts = [0]
    for line in text.split("\n")[:-1]:
        line_starts.append(line_starts[-1] + len(line) + 1)

    def offset_of(position: tuple[int, int]) -> int:
        # The end marker stands on a line after the last one.
        row, column = position
        return line_starts[row - 1] + column if row <= len(line_starts) else len(text)

    spans = []
    open_fstrings = []
    try:
        for token in tokenize.generate_tokens(StringIO(text).readline):
            if token.type == tokenize.STRING:
                spans.append((offset_of(token.start), offset_of(token.end)))
            elif token.type == tokenize.FSTRING_START:
                open_fstrings.append(offset_of(token.start))
            elif token.type == tokenize.FSTRING_END and open_fstrings:
                spans.append((open_fstrings.pop(), offset_of(token.end)))
    except (tokenize.TokenError, SyntaxError):
        pass
    flags = []
    offset = shift
    for line in fix_lines:
        flags.append(any(start < offset < end for start, end in spans))
        offset += len(line)
    return flags


def _carries_indentation(fix_lines: list[str], prefix: str, in_string: list[bool]) -> bool:
    """Whether the fix's later lines already stand at the region's indentation, as the region's own code
    does: each of them (strings' insides and blank lines aside) starts with `prefix`, and without it the
    fix still parses."""
    dedented = [fix_lines[0]]
    for index, line in enumerate(fix_lines[1:], start=1):
        if in_string[index] or _is_blank(line):
            dedented.append(line)
        elif line.startswith(prefix):
            dedented.append(line[len(prefix):])
        else:
            return False
    try:
        ast.parse("".join(dedented))
    except (SyntaxError, ValueError):
        return False
    return True


def _splice(text: str, fix: str, start_line: int, start_column: int, end_line: int, end_column: int) -> str:
    lines = text.splitlines(keepends=True)
    line_count = len(lines)
    if not (1 <= start_line <= line_count and 1 <= end_line <= line_count):
        raise ValueError(f"Line numbers out of bounds: {start_line}-{end_line}")
    if start_column < 0 or end_column < 0:
        raise ValueError(f"Region columns must not be negative: {start_column}, {end_column}")
    if (end_line, end_column) < (start_line, start_column):
        raise ValueError(
            f"Region ends before it starts: line {start_line} column {start_column} "
            f"to line {end_line} column {end_column}"
        )
    prefix = lines[start_line - 1][:start_column]
    suffix = lines[end_line - 1][end_column:]
    new_lines = fix.splitlines(keepends=True) or [""]
    replacement = [prefix + new_lines[0], *new_lines[1:]]
    if _is_blank(prefix) and len(new_lines) > 1:
        in_string = _lines_starting_in_strings(prefix + fix, new_lines, len(prefix))
        if not _carries_indentation(new_lines, prefix, in_string):
            # Written without the region's indentation: its lines get it, except those that continue a
            # string literal (their text is the string's).
            replacement[1:] = [line if in_string[index] or _is_blank(line) else prefix + line
                               for index, line in enumerate(new_lines[1:], start=1)]
    replacement[-1] += suffix
    return "".join(lines[: start_line - 1] + replacement + lines[end_line:])


def apply_code_fix(
    full_original_code: str,
    code_fix: str,
    start_line: int,
    start_column: int,
    end_line: int,
    end_column: int,
) -> str:
    """Return `full_original_code` with `code_fix` in place of the given region."""
    return _splice(full_original_code, code_fix, start_line, start_column, end_line, end_column)


def apply_multiline_code_fix(
    full_original_code: str,
    code_fixes: dict[int, str],
    code_fix_regions: dict[int, CodeFixRegion],
) -> str:
    """Apply multiple code fixes to specific regions in source code.

    Args:
        full_original_code: the source text.
        code_fixes: dict of fix texts by id.
        code_fix_regions: dict of regions to replace (1-indexed line numbers)

    Fixes are applied from the top down; each later region is moved by the number of lines the text has
    really gained or lost so far. Of ids with equal regions only the last one's fix is applied; ids found
    in one map only are skipped. A failing fix fails the whole call.
    """
    if len(code_fixes) != len(code_fix_regions):
        raise ValueError("code_fix_list and code_fix_regions must have same length")
    surviving_id_by_region: dict[CodeFixRegion, int] = {}
    for fix_id, region in code_fix_regions.items():
        surviving_id_by_region[region] = fix_id
    kept_ids = set(surviving_id_by_region.values())
    kept = [(fix_id, fix) for fix_id, fix in code_fixes.items() if fix_id in kept_ids]
    # Stable sort: equal keys keep the order of code_fixes.
    kept.sort(
        key=lambda item: (
            code_fix_regions[item[0]].start_line,
            code_fix_regions[item[0]].start_column,
            code_fix_regions[item[0]].end_line,
            code_fix_regions[item[0]].end_column,
        )
    )

    text = full_original_code
    offset = 0
    for fix_id, fix in kept:
        region = code_fix_regions[fix_id]
        lines_before = len(text.splitlines())
        text = _splice(
            text,
            fix,
            region.start_line + offset,
            region.start_column,
            region.end_line + offset,
            region.end_column,
        )
        # Count what the text really gained: a fix ending with a line break pushes the end line's
        # remainder onto a line of its own, which a count of the fix's lines alone would miss.
        offset += len(text.splitlines()) - lines_before
    return text


def verify_code(code_str: str) -> tuple[int, str, str]:
    """Verify the syntax of a given code string.

    Returns:
        The number of messages pyflakes reported, the error messages and the warning messages.
    """
    warnings, errors = StringIO(), StringIO()
    message_count = check(code_str, "<code string>", Reporter(warnings, errors))
    return message_count, errors.getvalue(), warnings.getvalue()
