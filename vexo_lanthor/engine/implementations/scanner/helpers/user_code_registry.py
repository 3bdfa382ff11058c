"""`UserCodeRegistry`: decides whether a frame or a file is the user's code, caching each decision by file name.

The monitoring callbacks ask it about the frame of every event, the return
capture about the returning frame, and the scan error about traceback frames.
"""

from __future__ import annotations

import threading
from collections.abc import Iterable, Mapping, Set
from types import FrameType

from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils


def is_library_file(frame_file: str, skip_module_paths: Iterable[str]) -> bool:
    """Whether the canonical file name ``frame_file`` is not user code: frozen modules, files
    under "/tmp" and files under one of ``skip_module_paths``.

    Plain string prefixes on purpose: /tmpdata is as much not user code as /tmp.
    """
    if frame_file.startswith((FrameConstants.FROZEN_PREFIX, FrameConstants.TMP_PREFIX)):
        return True
    return any(frame_file.startswith(path) for path in skip_module_paths)


class UserCodeRegistry:
    """File-name prefix rules over a cache of decisions; without skip paths everything is user code."""

    def __init__(
        self,
        initial_user_code_cache: Mapping[str, bool] | None = None,
        skip_module_paths: Set[str] | None = None,
    ) -> None:
        # Copies: later changes of the caller's containers must not reach the registry.
        self._user_code_cache: dict[str, bool] = dict(initial_user_code_cache or {})
        self._skip_module_paths: frozenset[str] | None = (
            None if skip_module_paths is None else frozenset(skip_module_paths)
        )
        self._lock = threading.RLock()

    def is_user_code(self, frame: FrameType) -> bool:
        """Whether the frame's file is user code."""
        if self._skip_module_paths is None:
            return True
        frame_file = FrameUtils.get_filename_from_frame(frame)
        with self._lock:
            return self._decide(frame_file)

    def is_user_code_file(self, frame_file: str) -> bool:
        """Whether the named file is user code; relative and absolute names share one decision."""
        if self._skip_module_paths is None:
            return True
        with self._lock:
            return self._decide(FrameUtils.canonic(frame_file))

    def _decide(self, frame_file: str) -> bool:
        # Called under the lock: the lookup, the rules and the store form one step.
        cached = self._user_code_cache.get(frame_file)
        if cached is not None:
            return cached
        decision = not is_library_file(frame_file, self._skip_module_paths or ())
        self._user_code_cache[frame_file] = decision
        return decision

    def clear(self) -> None:
        """Forget every decision, the initial ones included."""
        with self._lock:
            self._user_code_cache.clear()
