"""`UserCodeRegistry`: decides whether a frame or a file is the user's code, caching each decision by file name.

The monitoring callbacks ask it about the frame of every event, the return
capture about the returning frame, and the scan error about traceback frames.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterable, Mapping, Set
from types import FrameType

from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils


def is_library_file(frame_file: str, skip_module_paths: Iterable[str]) -> bool:
    """Whether the canonical file name ``frame_file`` is not user code: frozen modules and files inside one of
    the folders ``skip_module_paths`` (the interpreter's and the installed packages' folders, this package's),
    and text that is not the running script's (`FrameConstants.FOREIGN_STRING`).

    A file's place alone decides: the user's project is the user's wherever it lies, in a temporary folder
    too (a repository cloned under /tmp for a quick look). A folder holds the files below it, not those of a
    sibling whose name merely starts the same (/opt/lib holds /opt/lib/x.py, not /opt/library/x.py).
    """
    if frame_file.startswith(FrameConstants.FROZEN_PREFIX) or frame_file == FrameConstants.FOREIGN_STRING:
        return True
    return any(_inside(frame_file, path) for path in skip_module_paths)


def _inside(frame_file: str, folder: str) -> bool:
    if not folder:
        return False
    if not frame_file.startswith(folder):
        return False
    if len(frame_file) == len(folder) or folder.endswith(os.sep):
        return True
    return frame_file[len(folder)] == os.sep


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
        frame_file = FrameUtils.canonic(frame_file)
        # A decision, once stored, stays until `clear`: read without the lock (one dictionary probe).
        cached = self._user_code_cache.get(frame_file)
        if cached is not None:
            return cached
        with self._lock:
            return self._decide(frame_file)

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
