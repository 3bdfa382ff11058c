"""Recognising the built-in association measures by identity, for the callers that hand their
columns to the native association kernels (which know the measures only by name)."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from vexo_lanthor.core.measures import measures

__all__ = ["builtin_measure_name"]


def builtin_measure_name(measure: Any) -> Optional[str]:
    """The name of a built-in measure (or "corrcoef" for ``numpy.corrcoef``) by identity, else None.

    A user measure that merely shares a name keeps its own computation.
    """
    if measure is np.corrcoef:
        return "corrcoef"
    for name in ("pearsons", "pointbiserial", "cramersv", "rankbiserial"):
        if measure is getattr(measures, name):
            return name
    return None
