"""LoopVarRegistry: the loop-variable pairs of a scan."""

from vexo_lanthor.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry


def test_pairs_are_held_once_and_copies_are_independent():
    registry = LoopVarRegistry()
    registry.update([])
    assert registry.get_all() == set()
    registry.update([("i", 3), ("i", 3), ("row", 7)])
    copy = registry.get_all()
    copy.add(("x", 1))
    registry.update({("j", 4)})
    assert copy == {("i", 3), ("row", 7), ("x", 1)}
    assert registry.get_all() == {("i", 3), ("row", 7), ("j", 4)}
    registry.clear()
    assert registry.get_all() == set()
