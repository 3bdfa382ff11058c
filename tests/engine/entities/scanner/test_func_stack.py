"""`FuncStack`: a function stack grown one element at a time reads, compares and hashes as the tuple of its
elements, and equal stacks grown from one root are one object."""

import copy
import pickle

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from vexo_lanthor.engine.entities.scanner.datastate_objects import NumpyArrayState
from vexo_lanthor.engine.entities.scanner.func_stack import FuncStack

texts = st.text(alphabet=st.characters(max_codepoint=0x2FF), max_size=12)


@given(st.lists(texts, max_size=30))
def test_a_grown_stack_equals_and_hashes_as_its_tuple(elements):
    stack = FuncStack.root().extended(elements)
    plain = tuple(elements)
    assert stack == plain and plain == stack and not stack != plain
    assert hash(stack) == hash(plain)
    assert len(stack) == len(plain) and list(stack) == elements and repr(stack) == repr(plain)
    assert {plain: "found"}[stack] == "found" and {stack: "found"}[plain] == "found"
    for length in range(len(plain) + 1):
        assert stack.prefix(length) == plain[:length]
        assert stack[:length] == plain[:length] and type(stack[:length]) is tuple


def test_stacks_grown_from_one_root_are_interned_and_their_prefixes_are_their_parents():
    root = FuncStack.root()
    deep = root.extended(["main", "f,1", "for i in x:,#3"])
    assert root.child("main").child("f,1").child("for i in x:,#3") is deep
    assert deep.prefix(2) is deep.parent is root.extended(["main", "f,1"])
    assert deep.prefix(0) is root and not root and root == ()
    # Another root's stack of the same elements is equal, not the same object.
    other = FuncStack.root().extended(deep)
    assert other == deep and other is not deep and hash(other) == hash(deep)
    assert deep != root.extended(["main", "f,2"]) and deep != ("main", "f,1")


def test_a_stack_reads_as_a_tuple():
    stack = FuncStack.root().extended(["main", "g,7"])
    assert (stack[0], stack[-1], stack[-2], "g,7" in stack, stack.index("g,7"), stack.count("main")) == (
        "main", "g,7", "main", True, 1, 1)
    assert stack + ("x",) == ("main", "g,7", "x") and ("x",) + stack == ("x", "main", "g,7")
    assert "-".join(stack) == "main-g,7" and (*stack, "z") == ("main", "g,7", "z")
    assert sorted([stack, ("main",), ("a",)]) == [("a",), ("main",), ("main", "g,7")]
    assert stack < ("main", "h") and stack >= ("main",)
    assert copy.deepcopy(stack) is stack and pickle.loads(pickle.dumps(stack)) == stack
    with pytest.raises(IndexError):
        stack[5]


def test_a_state_keeps_the_stack_it_is_given_and_dumps_it_as_a_tuple():
    stack = FuncStack.root().extended(["main", "f,1"])
    state = NumpyArrayState(value=np.arange(2), line_no=1, func_stack=stack)
    assert state.func_stack is stack
    assert state.model_dump(exclude={"value"})["func_stack"] == ("main", "f,1")
    assert '"func_stack":["main","f,1"]' in state.model_dump_json(exclude={"value"})
    # A tuple given is validated as texts and read back equal.
    from_tuple = NumpyArrayState(value=state.value, line_no=1, func_stack=("main", "f,1"))
    assert from_tuple.func_stack == ("main", "f,1") and from_tuple == state and hash(from_tuple) == hash(state)
    with pytest.raises(ValueError):
        NumpyArrayState(value=state.value, line_no=1, func_stack=("main", 3))


@pytest.mark.parametrize("depth", [1, 2, 40, 3000])
@pytest.mark.parametrize("order", ["deepest first", "shallowest first"])
def test_a_stack_mapped_by_node_equals_its_texts_mapped(depth, order):
    # The user function stack of a scan's stacks is grown with them; the texts' own map is its reference.
    from vexo_lanthor.engine.implementations.scanner import scan_results

    root = FuncStack.root()
    stacks = [root]
    for level in range(depth):
        element = f"for k in range({level}):,#{level}" if level % 3 == 2 else f"down,{level:016x}"
        stacks.append(stacks[-1].child(element))
    # A sibling branch shares the mapped prefix of its parent.
    stacks.append(stacks[depth // 2].child("side,00000000000000ff"))
    asked = stacks[::-1] if order == "deepest first" else stacks
    mapped = {id(stack): scan_results.user_function_stack(stack) for stack in asked}
    for stack in stacks:
        expected = scan_results._user_function_stack.__wrapped__(stack.elements)
        assert mapped[id(stack)] == expected and hash(mapped[id(stack)]) == hash(expected)
        # Asked again: the very stack kept.
        assert scan_results.user_function_stack(stack) is mapped[id(stack)]
    assert mapped[id(stacks[1])] == ("down",)


@pytest.mark.parametrize("depth", [1, 2, 40, 3000])
@pytest.mark.parametrize("order", ["deepest first", "shallowest first"])
@pytest.mark.parametrize("loop_at", [None, 0, 1, "last"])
def test_whether_a_state_runs_in_a_loop_is_kept_per_stack_and_equals_its_texts_read(depth, order, loop_at):
    # The guard asks it of every state a recursion records: kept by each stack from its parent's answer;
    # the user function stack's texts, read one by one, are its reference.
    from vexo_lanthor.engine.implementations.scanner import scan_results

    at = depth - 1 if loop_at == "last" else loop_at
    root = FuncStack.root()
    stacks = [root]
    for level in range(depth):
        element = f"for k in range({level}):,#{level}" if level == at else f"down,{level:016x}"
        stacks.append(stacks[-1].child(element))
    # Branches off the middle, with and without a loop of their own.
    stacks.append(stacks[depth // 2].child("side,00000000000000ff"))
    stacks.append(stacks[depth // 2].child("while True:,#7"))
    asked = stacks[::-1] if order == "deepest first" else stacks
    states = {id(stack): NumpyArrayState(value=np.arange(2), line_no=1, func_stack=stack) for stack in stacks}
    found = {id(stack): scan_results._in_a_loop(states[id(stack)]) for stack in asked}
    scan_results.map_stacks_by_node = False
    try:
        for stack in stacks:
            assert found[id(stack)] == scan_results._in_a_loop(states[id(stack)]), stack.elements[-3:]
    finally:
        scan_results.map_stacks_by_node = True
    placed = at is not None and at < depth
    assert found[id(stacks[-1])] and found[id(stacks[-2])] == (placed and at < depth // 2)
    assert found[id(stacks[depth])] == placed


@given(st.integers(min_value=0, max_value=600), st.data())
def test_the_stack_above_at_a_depth_is_the_one_its_parents_reach(length, data):
    stacks = [FuncStack.root()]
    for k in range(length):
        stacks.append(stacks[-1].child(f"walk,{k}"))
    depth = data.draw(st.integers(min_value=0, max_value=length))
    walked = stacks[-1]
    while len(walked) > depth:
        walked = walked.parent
    assert stacks[-1].above(depth) is walked is stacks[depth]
