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

`parse_expression` reads the wider form that pandas ``eval`` also reads, clauses nested
with parentheses, ``or`` and ``not`` (Python's precedence: ``not`` before ``and`` before
``or``), as a tree of `Clause`, `Junction` and `Negation`; a back end that evaluates
conditions itself (Spark) reads both forms with it::

    expression := conjunction ("or" conjunction)*
    conjunction := negation ("and" negation)*
    negation   := "not" negation | "(" expression ")" | clause

Missing values: a missing cell reads alike in every dtype (NaN, NaT, None or pandas' NA in an
object column, pandas' NA of a nullable or Arrow column), as NumPy compares NaN: it satisfies no
operator but ``!=``, under which it is selected, and ``not`` negates that answer at any depth
(parentheses, ``or``, ``and``). So a column selects the same rows whichever way pandas read it, and
on its Spark twin. (pandas' ``eval`` reads a nullable column's NA as unknown instead.)

Integers and floats compare exactly: an integer column is never read through float64 on a float
value's account (``9007199254740996.0`` selects the one id 2**53 + 4, not the three float64 merges
into it), nor a float column compared with an integer float64 cannot hold.

Errors `query_eval` raises, and nothing else for a text condition:

- `ConditionSyntaxError` (a ``ValueError``) for a malformed text, with the position of the
  fault: a broken clause, an unterminated name or text, a bad escape (``\\x``, ``\\N{...}``),
  an integer with more digits than Python reads, or a number out of range for the column's
  type (an integer beyond a boolean or Arrow column, one beyond the float range);
- ``ValueError('Unknown operator "="')`` for an operator outside the six;
- the frame's own ``KeyError`` for a column the frame lacks (a name is first looked up as
  it stands, then as the text of a label that is not a text, such as the ``1`` of a table
  read without a header, when exactly one label has that text);
- ``TypeError`` naming the column and the value for a comparison the column cannot make
  (text ordered against a numeric column, an ordering of an unordered categorical).
"""

from __future__ import annotations

import numbers
from decimal import Decimal
import operator
import re
import sys
import unicodedata
from dataclasses import dataclass, field, replace
from functools import lru_cache, wraps
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd

from vexo_lanthor._kinds import needs_plain_kind, plain_kind
from vexo_lanthor._integers import integer_operand

CLAUSE_SEPARATOR = "and"
DISJUNCTION = "or"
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
# No two adjacent parts can take the same digits: an ambiguous pattern backtracks
# quadratically on a long run of digits that ends in a letter.
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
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

# Parsed conditions are memoised only up to this length: the memo holds 1,024 entries, and
# long texts (rare, and costly to keep) are cheap to parse again next to their mask.
MEMO_TEXT_LIMIT = 4096
# Characters of the condition an error message quotes around the fault, and of a token in it.
_QUOTED_CONTEXT = 200
_QUOTED_TOKEN = 60


# Comparison results that answer pandas' NA where the column holds a missing cell.
_NA_RESULTS = (pd.BooleanDtype, pd.ArrowDtype)


class ConditionSyntaxError(ValueError):
    """A condition text that is not a well-formed clause-form condition."""


@dataclass(frozen=True)
class Clause:
    """One comparison of a condition: ``column operator value``, negated by a leading not."""

    column: str
    operator: str
    value: Any
    negated: bool = False
    # Where the value stands in the condition text, for errors found only against a column.
    value_position: int = field(default=-1, compare=False, repr=False)


@dataclass(frozen=True)
class Junction:
    """Parts joined by one ``operator``, "and" or "or"; each part a `Clause`, `Junction` or `Negation`."""

    operator: str
    parts: tuple


@dataclass(frozen=True)
class Negation:
    """"not" before a part that is no single clause (a parenthesised expression, a second "not")."""

    part: Any


def quote_column(name: str) -> str:
    """``name`` between backquotes, escaped so that the reader gives back exactly ``name``."""
    return "`" + str(name).replace("\\", "\\\\").replace("`", "\\`") + "`"


def quote_text(value: str, quote: Optional[str] = None) -> str:
    """``value`` as a quoted text literal that the reader gives back exactly.

    Without ``quote`` this is Python's own string-literal form (``repr``, which picks its
    delimiter itself). With ``quote`` (``'"'`` or ``"'"``) that character delimits the
    literal: it and the backslash are escaped, and so is every non-printable character.
    """
    text = str(value)
    if quote is None:
        return repr(text)
    if quote not in _QUOTES:
        raise ValueError(f"A text literal is delimited by ' or \", not {quote!r}.")
    if text.isprintable() and "\\" not in text and quote not in text:
        return quote + text + quote
    out = [quote]
    for char in text:
        if char == "\\" or char == quote:
            out.append("\\" + char)
        elif char.isprintable():
            out.append(char)
        else:
            # repr's own escape of the character (\n, \x00, \u2028 ...), which the reader decodes.
            out.append(repr(char)[1:-1])
    out.append(quote)
    return "".join(out)


def quote_value(value: Any, quote: Optional[str] = '"') -> str:
    """``value`` as the literal a condition compares a column with, so that it reads back equal.

    Numbers and booleans stand bare in their default text form (2.5, 7, 1e-05, inf, True);
    everything else is quoted text (`quote_text` with ``quote``): a string as itself, an
    instant or a time span as its pandas text ("3 days 00:00:00"), which the pandas arrays
    of such columns parse back.
    """
    if isinstance(value, np.generic):
        if isinstance(value, np.timedelta64):
            value = pd.Timedelta(value)
        elif isinstance(value, np.datetime64):
            value = pd.Timestamp(value)
        else:
            value = value.item()
    if isinstance(value, (bool, int)):
        return str(value)
    if isinstance(value, Decimal) and value.is_finite():
        # The number it is, read back as the float a decimal column is compared as.
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, numbers.Real):
        return str(value)
    return quote_text(str(value), quote=quote)


def query_eval(df: pd.DataFrame, aquery: str) -> Optional[np.ndarray]:
    """Boolean NumPy mask, one entry per row of ``df`` in row order, of the rows ``aquery`` selects.

    Each clause compares the column's positional values with its value element by
    element (NumPy rules: a missing cell of any dtype, NaN, None or pandas' NA, is false
    under every operator but ``!=``); a leading ``not`` inverts the clause, and the
    clauses are combined with a logical and.
    The errors are those the module docstring lists: `ConditionSyntaxError`,
    ``ValueError('Unknown operator "="')``, the frame's ``KeyError`` and ``TypeError``.
    """
    result = None
    for clause in parse_condition(aquery):
        mask = _clause_mask(df, clause, aquery)
        result = mask if result is None else np.logical_and(result, mask)
    return result


def expression_mask(df: pd.DataFrame, text: str) -> np.ndarray:
    """Boolean NumPy mask of the rows of ``df`` that a condition with clauses nested by parentheses, ``or``
    and ``not`` (`parse_expression`) selects: each clause as `query_eval` reads it (a missing cell true
    only under ``!=``), joined in two-valued logic, so ``not`` negates at any depth (as Spark reads the
    same text). A clause-form text selects what `query_eval` selects; errors as it raises them."""
    return _truth(df, parse_expression(text), text)


def _truth(df: pd.DataFrame, tree: Any, text: str) -> np.ndarray:
    """The rows a condition tree selects."""
    if isinstance(tree, Clause):
        return _clause_mask(df, tree, text)
    if isinstance(tree, Negation):
        return np.logical_not(_truth(df, tree.part, text))
    parts = [_truth(df, part, text) for part in tree.parts]
    if tree.operator == DISJUNCTION:
        return np.logical_or.reduce(parts)
    return np.logical_and.reduce(parts)


def clause_mask(df: pd.DataFrame, clause: Clause) -> np.ndarray:
    """Boolean NumPy mask of the rows of ``df`` that the one ``clause`` selects, as `query_eval` reads it
    (with its errors, which quote the clause's own text)."""
    head = ("not " if clause.negated else "") + f"{quote_column(clause.column)} {clause.operator} "
    text = head + quote_value(clause.value, quote=None)
    return _clause_mask(df, replace(clause, value_position=len(head)), text)


def _parse(text: str) -> tuple[Clause, ...]:
    """The clauses of a condition text, in order; see the module docstring for the grammar."""
    if not isinstance(text, str):
        raise TypeError(f"A condition must be a text, not {type(text).__name__}.")
    return _Reader(text).condition()


_parse_memoised = lru_cache(maxsize=1024)(_parse)


@wraps(_parse)
def parse_condition(text: str) -> tuple[Clause, ...]:
    # Parsing is a pure function of the text, so short texts are memoised: segment searches
    # ask the same few conditions many times.
    if isinstance(text, str) and len(text) > MEMO_TEXT_LIMIT:
        return _parse(text)
    return _parse_memoised(text)


def _parse_expression(text: str) -> Any:
    if not isinstance(text, str):
        raise TypeError(f"A condition must be a text, not {type(text).__name__}.")
    reader = _Reader(text, nested=True)
    found = reader.expression()
    reader.skip_blanks()
    if not reader.at_end():
        reader.fail('expected "and", "or" or the end of the condition')
    return found


_parse_expression_memoised = lru_cache(maxsize=1024)(_parse_expression)


def parse_expression(text: str) -> Any:
    """The tree of a condition with clauses nested by parentheses, ``or`` and ``not`` (see the module
    docstring): a `Clause`, or a `Junction` or `Negation` of such trees. A clause-form text gives its
    one clause, or the junction "and" of its clauses. Errors as `parse_condition` raises them."""
    if isinstance(text, str) and len(text) > MEMO_TEXT_LIMIT:
        return _parse_expression(text)
    return _parse_expression_memoised(text)


def leading_clauses(text: str) -> tuple[Clause, ...]:
    """The whole clauses ``text`` begins with, up to its first fault: all of them for a well-formed condition,
    those before the cut for a rule cut short (`` `b` == "x" and `a` <= `` gives the first clause)."""
    try:
        return parse_condition(text)
    except (ValueError, TypeError):
        pass
    if not isinstance(text, str):
        return ()
    reader = _Reader(text)
    clauses: list[Clause] = []
    try:
        clauses.append(reader.clause())
        while True:
            reader.skip_blanks()
            if reader.at_end() or reader.peek_word() != CLAUSE_SEPARATOR:
                break
            reader.pos += len(CLAUSE_SEPARATOR)
            clauses.append(reader.clause())
    except ValueError:
        pass
    return tuple(clauses)


def _column(df: pd.DataFrame, name: str) -> Any:
    """The column called ``name``: the label itself, else the one label whose text is ``name``.

    Rules name every column by its text, so a column labelled by the integer 1 is written
    `1`; a text label equal to the name still wins over such a label.
    """
    try:
        return df[name]
    except KeyError:
        matches = [label for label in df.columns if not isinstance(label, str) and str(label) == name]
        if len(matches) != 1:
            raise
        return df[matches[0]]


def clause_and_negation(column: pd.Series, clause: Clause) -> tuple[np.ndarray, np.ndarray]:
    """The rows of ``column`` that the one clause ``clause`` (not negated) selects, and those that "not"
    the clause selects: what `query_eval` gives for both texts, from one comparison (errors as it raises
    them for the clause)."""
    head = f"{quote_column(clause.column)} {clause.operator} "
    values = _positional_values(column)
    outcome = _outcome(values, replace(clause, value_position=len(head)), head + quote_value(clause.value, quote=None))
    selected = _selected(outcome, values, clause.operator, len(column))
    return selected, np.logical_not(selected)


def _clause_mask(df: pd.DataFrame, clause: Clause, text: str) -> np.ndarray:
    values = _positional_values(_column(df, clause.column))
    selected = _selected(_outcome(values, clause, text), values, clause.operator, len(df))
    return np.logical_not(selected) if clause.negated else selected


def _outcome(values: Any, clause: Clause, text: str) -> Any:
    """The element-wise comparison of a column's positional values with the clause's value."""
    try:
        outcome = _compare(values, clause.operator, clause.value)
    except OverflowError as error:
        # Only a number overflows: an integer beyond a boolean or Arrow column's type, or
        # beyond the float range of a float column. Against a non-numeric column the number
        # was never comparable in the first place.
        if not pd.api.types.is_numeric_dtype(values.dtype):
            raise _not_comparable(clause) from error
        raise _syntax_error(
            text, clause.value_position,
            f"number out of range for the {values.dtype} column {_shorten(clause.column)!r}",
        ) from error
    except (TypeError, ValueError) as error:
        # ValueError covers texts the column cannot hold (a lone surrogate in an Arrow column).
        raise _not_comparable(clause) from error
    return outcome


def _compare(values: Any, operator_text: str, value: Any) -> Any:
    """The element-wise comparison, exact between integers and floats: neither is read through float64 on
    the other's account, so a 64-bit id is compared as the integer it is."""
    if operator_text in ("==", "!=") and isinstance(value, str):
        texts = interval_texts(values)
        if texts is not None:
            return OPERATORS[operator_text](texts, value)
    exact_operator, exact_value = integer_operand(values, operator_text, value)
    try:
        return OPERATORS[exact_operator](values, exact_value)
    except OverflowError:
        if isinstance(values, pd.arrays.ArrowExtensionArray) and values.dtype.kind in "iu" \
                and isinstance(exact_value, int) \
                and np.iinfo(values.dtype.numpy_dtype).min <= exact_value <= np.iinfo(values.dtype.numpy_dtype).max:
            # Arrow reads a Python integer as an int64, so one the column's type holds beyond it (an id of a
            # uint64 column) overflows there: the column's numbers compare as NumPy compares them, its missing
            # cells left missing. A number beyond the column's type stays refused.
            missing = np.asarray(values.isna(), dtype=bool)
            data = values.to_numpy(dtype=values.dtype.numpy_dtype, na_value=values.dtype.numpy_dtype.type(0))
            return pd.arrays.BooleanArray(np.asarray(OPERATORS[exact_operator](data, exact_value), dtype=bool),
                                          missing)
        if exact_value is value:
            raise
        # A whole float beyond what the column's type holds (an Arrow integer column): the float itself.
        return OPERATORS[operator_text](values, value)


def interval_texts(values: Any) -> Optional[np.ndarray]:
    """The text of each interval of a column's values when they are intervals (`pd.cut`, `pd.qcut`, an
    `IntervalArray`, interval objects), None where a cell is missing; None for any other values.

    The trees write a category by its text ("(0.5, 1.0]"), which no interval equals: a rule must select the
    rows it describes when read back. The texts are made once per distinct interval, never per row."""
    if isinstance(values, pd.Categorical):
        if not isinstance(values.categories.dtype, pd.IntervalDtype):
            return None
        codes, distinct = values.codes, values.categories
    elif isinstance(values, pd.arrays.IntervalArray) or _holds_interval_objects(values):
        codes, distinct = pd.factorize(values, use_na_sentinel=True)
    else:
        return None
    texts = np.array([str(interval) for interval in distinct] + [None], dtype=object)
    # A missing cell's code is -1: the None after the texts.
    return texts[np.asarray(codes)]


def _holds_interval_objects(values: Any) -> bool:
    """Objects whose first present one is an interval, and every present one too."""
    if not pd.api.types.is_object_dtype(getattr(values, "dtype", None)):
        return False
    cells = np.asarray(values)
    present = np.flatnonzero(~pd.isna(cells[:_INTERVAL_PROBE]))
    if not len(present) or not isinstance(cells[present[0]], pd.Interval):
        return False
    return pd.api.types.infer_dtype(cells, skipna=True) == "interval"


# Cells looked at for a first interval before the whole column is: a text column is told apart at once.
_INTERVAL_PROBE = 64


def _not_comparable(clause: Clause) -> TypeError:
    return TypeError(
        f"Column {_shorten(clause.column)!r} cannot be compared with "
        f"{_shorten(repr(clause.value))} by \"{clause.operator}\"."
    )


def _positional_values(column: Any) -> Any:
    """The column's values by position, in a form that compares with a condition's value.

    Numbers and booleans keep NumPy's element-wise rules. Instants, time spans and
    objects go through pandas' own array: the segment trees write an instant as quoted
    text, which a NumPy datetime array never equals (and cannot order against), and
    ``.values`` of a column with a time zone drops the zone; an object column holding
    None fails NumPy's ordering comparisons, while pandas reads None as missing.
    """
    if isinstance(column, pd.Series) and needs_plain_kind(column.dtype) and not (
            column.dtype.kind in "iufb" and isinstance(column.dtype, pd.api.extensions.ExtensionDtype)
            and not isinstance(column.dtype, pd.SparseDtype)):
        # Decimals compare as the numbers they are (Decimal('48.48') == 48.48 is false in Python), dates
        # as the instants they name, Arrow instants, spans and dictionaries as their numpy twins (never
        # as their text), sparse values as dense ones, float16 as float32: as the datasets hold them. Arrow
        # and nullable numbers already compare as the numbers they are.
        twin = plain_kind(column)
        if twin is not None:
            column = twin
    if not isinstance(column, pd.Series) or column.dtype.kind in "biufc":
        return column.values
    return column.array


def _selected(outcome: Any, values: Any, operator_text: str, n_rows: int) -> np.ndarray:
    """The rows a (not negated) clause selects, given the comparison's element-wise outcome: a missing
    cell of the column, whatever its dtype, reads as NumPy reads NaN (true only under "!="), so a
    nullable or Arrow column selects what its object or float64 twin selects.

    NumPy, and pandas over objects, categories and instants, answer so for NaN, NaT, None and an object
    column's NA already; a nullable or Arrow comparison answers NA there instead, which is read so here
    (a comparison that answers a missing cell at all, text against a number column, answers as NaN would)."""
    if isinstance(outcome, np.ndarray) and outcome.dtype == np.bool_:
        return outcome
    if isinstance(outcome, pd.api.extensions.ExtensionArray):
        mask = outcome.to_numpy(dtype=bool, na_value=False)
        if isinstance(outcome.dtype, _NA_RESULTS):
            unknown = np.asarray(outcome.isna(), dtype=bool)
            if operator_text == "!=" and unknown.any():
                # Not in place: the outcome may lend its own (even read-only) buffer.
                mask = mask | unknown
        return mask
    mask = np.asarray(outcome, dtype=bool)
    if mask.ndim == 0:
        mask = np.full(n_rows, bool(mask))
    return mask


def _shorten(token: str, limit: int = _QUOTED_TOKEN) -> str:
    """``token`` itself, or its two ends around an ellipsis when longer than ``limit``."""
    if len(token) <= limit:
        return token
    half = limit // 2
    return f"{token[:half]}...{token[-half:]}"


def _syntax_error(text: str, position: int, problem: str) -> ConditionSyntaxError:
    """The error for ``problem`` at ``position``, quoting at most a window of the text around it."""
    if len(text) <= _QUOTED_CONTEXT:
        quoted = repr(text)
    else:
        start = max(0, min(position - _QUOTED_CONTEXT // 2, len(text) - _QUOTED_CONTEXT))
        end = start + _QUOTED_CONTEXT
        quoted = (
            ("..." if start else "") + repr(text[start:end]) + ("..." if end < len(text) else "")
            + f" (characters {start} to {end} of {len(text)})"
        )
    return ConditionSyntaxError(f"Malformed condition {quoted}: {problem} at position {position}.")


class _Reader:
    """Single-pass reader over one condition text; ``pos`` always points at the next unread char."""

    def __init__(self, text: str, nested: bool = False):
        self.text = text
        self.pos = 0
        # Reading nested expressions, a bare value also ends at a closing parenthesis.
        self.nested = nested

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

    def expression(self) -> Any:
        return self._joined(DISJUNCTION, self.conjunction)

    def conjunction(self) -> Any:
        return self._joined(CLAUSE_SEPARATOR, self.negation)

    def _joined(self, word: str, part: Callable[[], Any]) -> Any:
        parts = [part()]
        while True:
            self.skip_blanks()
            if self.at_end() or self.peek_word() != word:
                return parts[0] if len(parts) == 1 else Junction(word, tuple(parts))
            self.pos += len(word)
            parts.append(part())

    def negation(self) -> Any:
        self.skip_blanks()
        if self.peek_word() == NEGATION:
            self.pos += len(NEGATION)
            inner = self.negation()
            if isinstance(inner, Clause) and not inner.negated:
                return replace(inner, negated=True)
            return Negation(inner)
        if not self.at_end() and self.text[self.pos] == "(":
            self.pos += 1
            inner = self.expression()
            self.skip_blanks()
            if self.at_end() or self.text[self.pos] != ")":
                self.fail('expected ")"')
            self.pos += 1
            return inner
        return self.clause()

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
        value_start = self.pos
        value = self.value()
        # The value is read before the operator is judged, so a bad value is reported first.
        if op not in OPERATORS:
            raise ValueError(f'Unknown operator "{_shorten(op)}"')
        return Clause(column, op, value, negated, value_start)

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
        while not self.at_end() and not self.text[self.pos].isspace() and not (
                self.nested and self.text[self.pos] == ")"):
            self.pos += 1
        token = self.text[start:self.pos]
        if token in _NUMBER_WORDS:
            return _NUMBER_WORDS[token]
        if _NUMBER.fullmatch(token):
            if any(mark in token for mark in ".eE"):
                return float(token)
            try:
                return int(token)
            except ValueError:
                self.fail(f"integer with more than {sys.get_int_max_str_digits()} digits", at=start)
        self.fail(f"value {_shorten(token)!r} is neither a quoted text nor a number", at=start)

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
                except (KeyError, ValueError):
                    # ValueError: a name the lookup cannot even encode (a lone surrogate).
                    self.fail(f"unknown character name {_shorten(text[i + 3:close])!r}", at=i)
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
        raise _syntax_error(self.text, self.pos if at is None else at, problem)
