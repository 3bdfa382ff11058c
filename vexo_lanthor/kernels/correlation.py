"""Safe Pearson correlation: native two-pass kernel with numpy's answers.

``safe_pearson`` is what ``abscorrcoef`` and ``safecorrcoef`` of
``vexo_lanthor.core.utils`` compute.  The native path takes one-dimensional
real vectors that convert to float64 exactly; everything else (object or
nullable data, complex numbers, 2-D input, integers beyond 2**53) goes to the
numpy reference, which is the contract itself.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from vexo_lanthor import _native

_kernel = _native.correlation
_EXACT_INT_LIMIT = 2**53


def safe_pearson_reference(x: Any, y: Any) -> float | np.floating:
    """Pearson coefficient of ``x`` and ``y``, or a plain 0.0 when degenerate.

    ``x`` is examined first: fewer than two distinct values (numpy's ``unique``)
    gives 0.0 without looking at ``y``; then ``y`` likewise.  A NaN coefficient
    gives 0.0 too.  Errors of ``numpy.corrcoef`` (such as different lengths)
    propagate.
    """
    if len(np.unique(x)) < 2:
        return 0.0
    if len(np.unique(y)) < 2:
        return 0.0
    coefficient = np.corrcoef(x, y)[0, 1]
    if np.isnan(coefficient):
        return 0.0
    return coefficient


def as_float_vector(values: Any) -> np.ndarray | None:
    """``values`` as a contiguous float64 vector, or None when only numpy can take it."""
    array = np.asarray(values)
    if array.ndim != 1:
        return None
    kind = array.dtype.kind
    if kind in "iu":
        # float64 holds integers exactly only up to 2**53; beyond that two
        # distinct integers could merge and change the distinct-value test.
        if array.size and max(abs(int(array.min())), abs(int(array.max()))) > _EXACT_INT_LIMIT:
            return None
    elif kind not in "fb":
        return None
    elif kind == "f" and array.dtype.itemsize > 8:
        return None
    return np.ascontiguousarray(array, dtype=np.float64)


def _may_overflow(values: np.ndarray) -> bool:
    """Whether a sum of ``len(values)`` squared deviations could pass the largest float.

    Deviations from the mean are at most twice the largest magnitude, so below
    this bound every partial sum stays finite in any order (infinities and NaN
    count as large).
    """
    bound = math.sqrt(1e307 / (4.0 * max(len(values), 1)))
    # Two reductions, no temporary array; a NaN fails both comparisons.
    return not (-bound <= float(values.min(initial=0.0)) and float(values.max(initial=0.0)) <= bound)


def safe_pearson(x: Any, y: Any) -> float | np.floating:
    """Same contract as :func:`safe_pearson_reference`, computed natively when possible."""
    xs = as_float_vector(x)
    if xs is None:
        return safe_pearson_reference(x, y)
    if not _kernel.has_two_distinct(xs):
        return 0.0
    ys = as_float_vector(y)
    if ys is None:
        return safe_pearson_reference(x, y)
    if not _kernel.has_two_distinct(ys):
        return 0.0
    if len(xs) != len(ys):
        # Let numpy raise its own error for vectors of different lengths.
        return safe_pearson_reference(x, y)
    if _may_overflow(xs) or _may_overflow(ys):
        # Near the top of the float range whether a sum overflows depends on the
        # order of its terms, which numpy leaves to its dot product: numpy decides.
        return safe_pearson_reference(x, y)
    coefficient = _kernel.pearson(xs, ys)
    if math.isnan(coefficient):
        return 0.0
    # numpy clips the coefficient matrix to [-1, 1].
    return np.float64(min(max(coefficient, -1.0), 1.0))
