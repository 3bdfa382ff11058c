"""`FrameRegistry`: how often a user-code frame with each identity has started during a scan.

The count tells apart frames that reuse one address one after the other; the
frame keys and call-site digests of the function stack builder read it.
"""

from __future__ import annotations

import threading
from collections import defaultdict
from types import FrameType


class FrameRegistry:
    """Start counts per frame identity; only integers are kept, so no frame is kept alive."""

    def __init__(self) -> None:
        self._frames: defaultdict[int, int] = defaultdict(int)
        self._frames_lock = threading.Lock()

    def add(self, frame: FrameType) -> None:
        """Count one more start of a frame with this identity."""
        with self._frames_lock:
            self._frames[id(frame)] += 1

    def __getitem__(self, key: FrameType) -> int:
        # A plain get: reading an unseen frame must not grow the registry.
        with self._frames_lock:
            return self._frames.get(id(key), 0)

    def clear(self) -> None:
        with self._frames_lock:
            self._frames.clear()
