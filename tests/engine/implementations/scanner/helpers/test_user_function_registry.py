"""UserFunctionRegistry: exact names of the user functions entered."""

from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry


def test_membership_is_exact_and_copies_are_independent():
    registry = UserFunctionRegistry()
    registry.add("load")
    assert "load" in registry and "Load" not in registry and "loa" not in registry
    names = registry.get_all()
    names.add("other")
    assert registry.get_all() == {"load"}
    registry.clear()
    assert "load" not in registry
