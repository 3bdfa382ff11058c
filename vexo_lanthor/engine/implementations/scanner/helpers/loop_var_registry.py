"""`LoopVarRegistry`: the (variable name, line) pairs of the loop headers met during a scan.

The line capture adds to it; at the end of a scan the store's loop-variable
clean-up receives its contents.
"""

from __future__ import annotations

import threading
from collections.abc import Iterable


class LoopVarRegistry:
    """A locked set of loop-variable pairs."""

    def __init__(self) -> None:
        self._loop_vars: set[tuple[str, int]] = set()
        self._loop_vars_lock = threading.Lock()
        # Counts the changes: an answer of ``in`` kept by a caller holds while it is unchanged.
        self.updates = 0

    def clear(self) -> None:
        with self._loop_vars_lock:
            self._loop_vars.clear()
            self.updates += 1

    def update(self, val: Iterable[tuple[str, int]]) -> None:
        with self._loop_vars_lock:
            self._loop_vars.update(val)
            self.updates += 1

    def __contains__(self, pair: tuple[str, int]) -> bool:
        return pair in self._loop_vars

    def get_all(self) -> set[tuple[str, int]]:
        """A copy of the pairs; changing it does not reach the registry."""
        with self._loop_vars_lock:
            return set(self._loop_vars)
