"""Coverage between mined rules: which rules of a list another rule covers.

``consolidate_broader_rules`` of the rule helpers asks :func:`dominated_rules`
for its answer on long lists.  The items of every rule are read once into
float64 tables laid out by feature name and the all-pairs test runs natively;
a list that is short, or whose items cannot be laid out so (bounds that cannot
be read or are not exact in float64, categories), gets None and is handled by
the helpers' plain-Python form, which is the contract itself.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from vexo_lanthor import _native

_kernel = getattr(getattr(_native, "rules", None), "dominated_mask", None)
NATIVE_AVAILABLE = _kernel is not None

# Shorter lists take the Python form well under a millisecond in all; reading
# their bounds into tables would not pay.
NATIVE_MIN_RULES = 64

_EXACT_INT_LIMIT = 2**53
_MISSING = object()


def _side_covers(lo, hi, bounded, length, a: int) -> tuple[np.ndarray, np.ndarray]:
    """For one side: does rule ``a`` cover every rule, and does every rule cover ``a``?"""
    width = lo.shape[1]
    paired = np.arange(width)[None, :] < np.minimum(length, length[a])[:, None]
    flags = bounded.astype(bool)
    tested = paired & flags & flags[a][None, :]
    # NaN compares false either way, so it never makes a pair fail.
    a_fails = tested & ((lo[a] > lo) | (hi[a] < hi))
    other_fails = tested & ((lo > lo[a]) | (hi < hi[a]))
    return ~a_fails.any(axis=1), ~other_fails.any(axis=1)


def dominated_mask_reference(ante_lo, ante_hi, ante_bounded, ante_len,
                             cons_lo, cons_hi, cons_bounded, cons_len) -> np.ndarray:
    """Numpy form of the kernel's contract (see native/rules/rule_cover.hpp).

    Rule i is dominated when some other rule j is broader than i (covers its
    antecedent and its consequent) while i is not broader than j.
    """
    n = len(ante_len)
    mask = np.zeros(n, dtype=bool)
    for i in range(n):
        ante_i_covers, ante_covers_i = _side_covers(ante_lo, ante_hi, ante_bounded, ante_len, i)
        cons_i_covers, cons_covers_i = _side_covers(cons_lo, cons_hi, cons_bounded, cons_len, i)
        i_broader = ante_i_covers & cons_i_covers
        other_broader = ante_covers_i & cons_covers_i
        dominating = other_broader & ~i_broader
        dominating[i] = False
        mask[i] = dominating.any()
    return mask


def _side_arrays(lo, hi, bounded, length) -> tuple[np.ndarray, ...]:
    length = np.ascontiguousarray(length, dtype=np.int64)
    n = length.shape[0]
    lo = np.ascontiguousarray(lo, dtype=np.float64)
    hi = np.ascontiguousarray(hi, dtype=np.float64)
    bounded = np.ascontiguousarray(bounded, dtype=np.uint8)
    for table in (lo, hi, bounded):
        if table.ndim != 2 or table.shape != lo.shape or table.shape[0] != n:
            raise ValueError("lo, hi and bounded must be [n, L] tables with one row per length")
    if n and (length.min() < 0 or length.max() > lo.shape[1]):
        raise ValueError("lengths must lie between 0 and the table width")
    return lo, hi, bounded, length


def dominated_mask(ante_lo, ante_hi, ante_bounded, ante_len,
                   cons_lo, cons_hi, cons_bounded, cons_len) -> np.ndarray:
    """Boolean mask of the rules that another rule covers without being covered back.

    Tables are ``[n, L]`` (float64 bounds, NaN allowed; uint8 ``bounded`` flags
    marking items with both bounds present), lengths int64 ``[n]``; each side
    may have its own width.  Computed natively when the extension has the
    kernel, else by :func:`dominated_mask_reference`.
    """
    ante = _side_arrays(ante_lo, ante_hi, ante_bounded, ante_len)
    cons = _side_arrays(cons_lo, cons_hi, cons_bounded, cons_len)
    if len(ante[3]) != len(cons[3]):
        raise ValueError("antecedent and consequent tables must describe the same rules")
    if _kernel is None:
        return dominated_mask_reference(*ante, *cons)
    out = np.zeros(len(ante[3]), dtype=np.uint8)
    _kernel(*ante, *cons, out)
    return out.astype(bool)


class _NotExact(Exception):
    """A bound whose comparisons float64 would not reproduce."""


def _exact_bound(value: Any) -> float:
    kind = type(value)
    # Exact types only: a subclass may compare differently, and numpy's
    # float32 compares with a Python float in float32.
    if kind is float or kind is np.float64:
        return float(value)
    if kind is int or kind is bool or isinstance(value, (np.integer, np.bool_)):
        number = int(value)
        if abs(number) > _EXACT_INT_LIMIT:
            raise _NotExact
        return float(number)
    raise _NotExact


class _NotTabular(Exception):
    """Items the by-name tables cannot stand for (categories, a feature named twice in one rule)."""


def _side_tables(sides: list[list[Any]]) -> tuple[np.ndarray, ...]:
    """The tables of one side, laid out by feature name so the kernel pairs items by feature.

    Each feature gets two columns. Its presence column (low 1 where the rule has the feature, else 0;
    high 0; always tested) fails exactly when the covering rule names the feature and the other does
    not. Its bound column holds the item's bounds, tested only where both rules bound the feature.
    Every rule spans the full width, so every column pairs.
    """
    names: dict[Any, int] = {}
    for items in sides:
        seen = set()
        for item in items:
            if getattr(item, "categories", None) is not None:
                raise _NotTabular
            name = getattr(item, "name", item)
            if name in seen:
                raise _NotTabular
            seen.add(name)
            names.setdefault(name, len(names))
    n, width = len(sides), 2 * len(names)
    lo = np.full((n, width), np.nan)
    hi = np.full((n, width), np.nan)
    bounded = np.zeros((n, width), dtype=np.uint8)
    presence = 2 * np.arange(len(names))
    lo[:, presence] = 0.0
    hi[:, presence] = 0.0
    bounded[:, presence] = 1
    for row, items in enumerate(sides):
        for item in items:
            column = 2 * names[getattr(item, "name", item)]
            lo[row, column] = 1.0
            # The same reads as the coverage test: both attributes, min then max, and an item is
            # compared only when neither bound is None.
            low = getattr(item, "min_val", _MISSING)
            high = getattr(item, "max_val", _MISSING)
            if low is _MISSING or high is _MISSING or low is None or high is None:
                continue
            lo[row, column + 1] = low if type(low) is float else _exact_bound(low)
            hi[row, column + 1] = high if type(high) is float else _exact_bound(high)
            bounded[row, column + 1] = 1
    lengths = np.full(n, width, dtype=np.int64)
    return lo, hi, bounded, lengths


def rule_bound_tables(rules: Sequence[Any]) -> tuple[np.ndarray, ...] | None:
    """The eight tables of :func:`dominated_mask` for ``rules``, or None when they cannot stand in.

    None when a rule or item cannot be read (whatever the error), an item has categories or a rule
    names a feature twice on one side, or a bound is not exactly a float64 (Decimal, text, an integer
    beyond 2**53, float32).
    """
    try:
        antecedents = [list(rule.antecedent) for rule in rules]
        consequents = [list(rule.consequent) for rule in rules]
        return (*_side_tables(antecedents), *_side_tables(consequents))
    except Exception:
        return None


def dominated_rules(rules: Sequence[Any]) -> np.ndarray | None:
    """Mask of the rules that consolidation drops, or None where the Python form must decide.

    None for lists under ``NATIVE_MIN_RULES`` rules and for lists whose bounds
    :func:`rule_bound_tables` cannot take.
    """
    if len(rules) < NATIVE_MIN_RULES:
        return None
    tables = rule_bound_tables(rules)
    if tables is None:
        return None
    return dominated_mask(*tables)
