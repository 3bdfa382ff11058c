"""Reader of clause-form condition texts and `query_eval`, which turns one into a row mask.

The bias pandas dataset and its prediction cache select rows with `query_eval`; whoever
writes a condition (the segment trees, the datasets) renders names and texts with
`quote_column` and `quote_text` so that they read back as exactly one name or value.

Grammar (whitespace between tokens is free)::

    condition := clause ("and" clause)*
    clause    := ["not"] column operator value
    column    := "`" name "`"        backslash escapes, a backquote written as \\`
    operator  := "==" | "!=" | "<" | "<=" | ">" | ">="
    value     := text | number
    text      := '...' | "..."         Python string-literal escapes
    number    := integer | decimal | exponent form (1e-05) | True | False | inf | -inf | nan

``and`` and ``not`` are lower-case whole words, so names and values that contain the
letters (a column `brand`, a value "Sandy") stay whole.
"""

from __future__ import annotations

import operator
import re
import unicodedata
from dataclasses import dataclass
from functools import lru_cache
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd

CLAUSE_SEPARATOR = "and"
NEGATION = "not"

OPERATORS: dict[str, Callable[[Any, Any], Any]] = {
    "==": operator.eq,
    "!=": operator.ne,
    "<": operator.lt,
    "<=": operator.le,
    ">": operator.gt,
    ">=": operator.ge,
}

_OPERATOR_CHARS = frozenset("=!<>")
_QUOTES = frozenset("'\"")
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?")
# Bare words that the default text form of a number produces (str(True), str(1e400), ...).
_NUMBER_WORDS: dict[str, Any] = {
    "True": True,
    "False": False,
    "inf": float("inf"),
    "+inf": float("inf"),
    "-inf": float("-inf"),
    "nan": float("nan"),
}
_SIMPLE_ESCAPES = {
    "\\": "\\",
    "'": "'",
    '"': '"',
    "`": "`",
    "a": "\a",
    "b": "\b",
    "f": "\f",
    "n": "\n",
    "r": "\r",
    "t": "\t",
    "v": "\v",
}
_HEX_ESCAPE_WIDTH = {"x": 2, "u": 4, "U": 8}
_OCTAL_DIGITS = frozenset("01234567")
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


class ConditionSyntaxError(ValueError):
    """A condition text that is not a well-formed clause-form condition."""


@dataclass(frozen=True)
class Clause:
    """One comparison of a condition: ``column operator value``, negated by a leading not."""

    column: str
    operator: str
    value: Any
    negated: bool = False


def quote_column(name: str) -> str:
    """``name`` between backquotes, escaped so that the reader gives back exactly ``name``."""
    return "`" + str(name).replace("\\", "\\\\").replace("`", "\\`") + "`"


def quote_text(value: str) -> str:
    """``value`` as a quoted text literal (Python's own string-literal form)."""
    return repr(str(value))


def query_eval(df: pd.DataFrame, aquery: str) -> Optional[np.ndarray]:
    """Boolean NumPy mask, one entry per row of ``df`` in row order, of the rows ``aquery`` selects.

    Each clause compares the column's positional values with its value element by
    element (NumPy rules: NaN is false under every operator but ``!=``); a leading
    ``not`` inverts the clause, and the clauses are combined with a logical and.
    A malformed text raises `ConditionSyntaxError`, an unknown operator
    ``ValueError('Unknown operator "="')``, a column that ``df`` lacks the frame's
    ``KeyError``.
    """
    result = None
    for clause in parse_condition(aquery):
        mask = _compare(_positional_values(df[clause.column]), clause.operator, clause.value, len(df))
        if clause.negated:
            mask = np.logical_not(mask)
        result = mask if result is None else np.logical_and(result, mask)
    return result


@lru_cache(maxsize=1024)
def parse_condition(text: str) -> tuple[Clause, ...]:
    """The clauses of a condition text, in order; see the module docstring for the grammar.

    Parsing is a pure function of the text, so it is memoised: segment searches ask the
    same few conditions many times.
    """
    if not isinstance(text, str):
        raise TypeError(f"A condition must be a text, not {type(text).__name__}.")
    return _Reader(text).condition()


def _positional_values(column: Any) -> Any:
    """The column's values by position, in a form that compares with a condition's value.

    Numbers and booleans keep NumPy's element-wise rules. Instants, time spans and
    objects go through pandas' own array: the segment trees write an instant as quoted
    text, which a NumPy datetime array never equals (and cannot order against), and
    ``.values`` of a column with a time zone drops the zone; an object column holding
    None fails NumPy's ordering comparisons, while pandas reads None as missing.
    """
    if not isinstance(column, pd.Series) or column.dtype.kind in "biufc":
        return column.values
    return column.array


def _compare(values: Any, op: str, value: Any, n_rows: int) -> np.ndarray:
    outcome = OPERATORS[op](values, value)
    if isinstance(outcome, np.ndarray) and outcome.dtype == np.bool_:
        return outcome
    if isinstance(outcome, pd.api.extensions.ExtensionArray):
        # Nullable columns answer NA for a missing entry; read it the way NumPy reads
        # NaN, so the mask does not depend on how the column stores its gaps.
        return outcome.to_numpy(dtype=bool, na_value=(op == "!="))
    mask = np.asarray(outcome, dtype=bool)
    if mask.ndim == 0:
        mask = np.full(n_rows, bool(mask))
    return mask


class _Reader:
    """Single-pass reader over one condition text; ``pos`` always points at the next unread char."""

    def __init__(self, text: str):
        self.text = text
        self.pos = 0

    # -- grammar -------------------------------------------------------------------------

    def condition(self) -> tuple[Clause, ...]:
        clauses = [self.clause()]
        while True:
            self.skip_blanks()
            if self.at_end():
                return tuple(clauses)
            word = self.peek_word()
            if word != CLAUSE_SEPARATOR:
                self.fail(f'expected "{CLAUSE_SEPARATOR}" between clauses')
            self.pos += len(word)
            clauses.append(self.clause())

    def clause(self) -> Clause:
        self.skip_blanks()
        if self.at_end():
            self.fail("expected a clause")
        negated = False
        if self.peek_word() == NEGATION:
            negated = True
            self.pos += len(NEGATION)
            self.skip_blanks()
        if self.at_end() or self.text[self.pos] != "`":
            self.fail("expected a column name between backquotes")
        column = self.quoted("`")
        self.skip_blanks()
        op = self.operator_token()
        self.skip_blanks()
        value = self.value()
        # The value is read before the operator is judged, so a bad value is reported first.
        if op not in OPERATORS:
            raise ValueError(f'Unknown operator "{op}"')
        return Clause(column, op, value, negated)

    def operator_token(self) -> str:
        if self.at_end():
            self.fail("expected an operator")
        start = self.pos
        if self.text[start] in _OPERATOR_CHARS:
            while not self.at_end() and self.text[self.pos] in _OPERATOR_CHARS:
                self.pos += 1
        else:
            # Anything else up to the next blank is an operator this language does not know.
            while not self.at_end() and not self.text[self.pos].isspace():
                self.pos += 1
        return self.text[start:self.pos]

    def value(self) -> Any:
        if self.at_end():
            self.fail("expected a value")
        if self.text[self.pos] in _QUOTES:
            return self.quoted(self.text[self.pos])
        start = self.pos
        while not self.at_end() and not self.text[self.pos].isspace():
            self.pos += 1
        token = self.text[start:self.pos]
        if token in _NUMBER_WORDS:
            return _NUMBER_WORDS[token]
        if _NUMBER.fullmatch(token):
            if any(mark in token for mark in ".eE"):
                return float(token)
            return int(token)
        self.fail(f"value {token!r} is neither a quoted text nor a number", at=start)

    # -- lexical pieces ------------------------------------------------------------------

    def quoted(self, quote: str) -> str:
        """The decoded body of the literal opening at ``pos`` with ``quote``."""
        start = self.pos
        i = start + 1
        text = self.text
        while i < len(text):
            char = text[i]
            if char == "\\":
                i += 2
            elif char == quote:
                self.pos = i + 1
                return self.decode(start + 1, i, quote)
            else:
                i += 1
        what = "column name" if quote == "`" else "text value"
        self.fail(f"unterminated {what}", at=start)

    def decode(self, start: int, end: int, quote: str) -> str:
        """Python string-literal escapes of ``text[start:end]``; the delimiter escapes itself."""
        text = self.text
        if "\\" not in text[start:end]:
            return text[start:end]
        out = []
        i = start
        while i < end:
            char = text[i]
            if char != "\\":
                out.append(char)
                i += 1
                continue
            escape = text[i + 1]
            if escape == "\n":
                i += 2
            elif escape in _SIMPLE_ESCAPES and (escape != "`" or quote == "`"):
                out.append(_SIMPLE_ESCAPES[escape])
                i += 2
            elif escape in _OCTAL_DIGITS:
                j = i + 1
                while j < end and j < i + 4 and text[j] in _OCTAL_DIGITS:
                    j += 1
                out.append(chr(int(text[i + 1:j], 8)))
                i = j
            elif escape in _HEX_ESCAPE_WIDTH:
                width = _HEX_ESCAPE_WIDTH[escape]
                digits = text[i + 2:i + 2 + width]
                if i + 2 + width > end or not set(digits) <= _HEX_DIGITS:
                    self.fail(f"truncated \\{escape} escape", at=i)
                code = int(digits, 16)
                if code > 0x10FFFF:
                    self.fail(f"\\{escape} escape beyond the Unicode range", at=i)
                out.append(chr(code))
                i += 2 + width
            elif escape == "N":
                close = text.find("}", i, end)
                if text[i + 2:i + 3] != "{" or close < 0:
                    self.fail("malformed \\N{...} escape", at=i)
                try:
                    out.append(unicodedata.lookup(text[i + 3:close]))
                except KeyError:
                    self.fail(f"unknown character name {text[i + 3:close]!r}", at=i)
                i = close + 1
            else:
                # As in Python, an unknown escape keeps its backslash.
                out.append("\\" + escape)
                i += 2
        return "".join(out)

    def skip_blanks(self) -> None:
        while not self.at_end() and self.text[self.pos].isspace():
            self.pos += 1

    def peek_word(self) -> str:
        """The run of word characters at ``pos`` (empty when none): ``and``/``not`` match only whole."""
        end = self.pos
        while end < len(self.text) and (self.text[end].isalnum() or self.text[end] == "_"):
            end += 1
        return self.text[self.pos:end]

    def at_end(self) -> bool:
        return self.pos >= len(self.text)

    def fail(self, problem: str, at: Optional[int] = None) -> None:
        where = self.pos if at is None else at
        raise ConditionSyntaxError(
            f"Malformed condition {self.text!r}: {problem} at position {where}."
        )
