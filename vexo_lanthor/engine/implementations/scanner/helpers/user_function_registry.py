"""`UserFunctionRegistry`: the names of the user functions entered during a scan.

The function stack builder adds every name it meets; the lineage linking tests
whether a call's name is one of them.
"""

from __future__ import annotations

import threading


class UserFunctionRegistry:
    """A locked set of function names, compared as exact strings."""

    def __init__(self) -> None:
        self._user_functions: set[str] = set()
        self._user_functions_lock = threading.Lock()

    def __contains__(self, item: object) -> bool:
        with self._user_functions_lock:
            return item in self._user_functions

    def add(self, function_name: str) -> None:
        # Most adds are of a name met before (a helper called per row): one membership test, no lock.
        if function_name in self._user_functions:
            return
        with self._user_functions_lock:
            self._user_functions.add(function_name)

    def clear(self) -> None:
        with self._user_functions_lock:
            self._user_functions.clear()

    def get_all(self) -> set[str]:
        """A copy of the names; changing it does not reach the registry."""
        with self._user_functions_lock:
            return set(self._user_functions)
