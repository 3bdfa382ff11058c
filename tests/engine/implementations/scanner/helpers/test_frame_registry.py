"""FrameRegistry: start counts per frame identity."""

import sys

from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry


def test_counts_per_identity_and_reading_adds_nothing():
    registry = FrameRegistry()
    frame = sys._getframe()
    assert registry[frame] == 0 and registry._frames == {}
    registry.add(frame)
    registry.add(frame)
    assert registry[frame] == 2 and registry._frames == {id(frame): 2}
    registry.clear()
    assert registry[frame] == 0
