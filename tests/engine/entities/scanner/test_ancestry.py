import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    UnstructuredState,
    get_redundant_ancestors,
)

from support.states import FrameState


def lineage(edges):
    """States named by letters; `edges` is "BA CB" for "B is a parent of A, C a parent of B"."""
    # Empty frames: every state is false by truth, so a walk that tests states by truth would show it.
    states = {}
    for pair in edges.split():
        for letter in pair:
            states.setdefault(letter, FrameState(line_no=1, value=pd.DataFrame(), names={letter}))
        parent, child = pair
        states[child].parent.add(states[parent])
        states[parent].children.add(states[child])
    return states


def names(states):
    return {next(iter(state.names)) for state in states}


def test_state_without_parents():
    s = lineage("AB")["A"]
    other = lineage("CD")["C"]
    assert s._get_ancestors() == {}
    assert not s.is_descendent(candidate_state=other)
    assert s.get_all_states_between(parent_state=other) == set()
    assert s.get_lowest_common_ancestor_states(comparison_state=other) == set()


def test_state_against_itself():
    s = lineage("YZ")
    z = s["Z"]
    assert not z.is_descendent(candidate_state=z)
    assert z.get_all_states_between(parent_state=z) == set()
    assert z.get_lowest_common_ancestor_states(comparison_state=z) == {z}


def test_chain():
    s = lineage("YZ XY")
    assert {next(iter(k.names)): v for k, v in s["Z"]._get_ancestors().items()} == {"Y": 1, "X": 2}
    assert s["Z"].is_descendent(candidate_state=s["X"]) and not s["X"].is_descendent(candidate_state=s["Z"])
    assert names(s["Z"].get_all_states_between(parent_state=s["X"])) == {"Y"}
    assert s["Z"].get_all_states_between(parent_state=s["Y"]) == set()
    assert s["X"].get_all_states_between(parent_state=s["Z"]) == set()


@pytest.mark.parametrize("repeat", range(4))
def test_shortest_depth_whichever_branch_comes_first(repeat):
    s = lineage("BD CD AB EC AE FA")
    depths = {next(iter(k.names)): v for k, v in s["D"]._get_ancestors().items()}
    assert depths == {"B": 1, "C": 1, "E": 2, "A": 2, "F": 3}


def test_shortcut_and_side_paths():
    s = lineage("AD BD AB")
    assert names(s["D"].get_all_states_between(parent_state=s["A"])) == {"B"}
    side = lineage("YZ WZ XY VW")
    assert names(side["Z"].get_all_states_between(parent_state=side["X"])) == {"Y"}
    stop = lineage("YZ XY RX")
    assert names(stop["Z"].get_all_states_between(parent_state=stop["X"])) == {"Y"}


def test_states_between_are_data_states():
    s = lineage("YZ XY")
    other = UnstructuredState(line_no=1, value=object(), names={"M"})
    s["Z"].parent.add(other)
    other.parent.add(s["X"])
    assert names(s["Z"].get_all_states_between(parent_state=s["X"])) == {"Y"}


def test_lowest_common_ancestors():
    diamond = lineage("BD CD AB AC")
    assert {next(iter(k.names)): v for k, v in diamond["D"]._get_ancestors().items()} == {"B": 1, "C": 1, "A": 2}
    assert names(diamond["B"].get_lowest_common_ancestor_states(comparison_state=diamond["C"])) == {"A"}
    higher = lineage("RA AB AC")
    assert names(higher["B"].get_lowest_common_ancestor_states(comparison_state=higher["C"])) == {"A"}
    above = lineage("CB AC")
    assert names(above["B"].get_lowest_common_ancestor_states(comparison_state=above["C"])) == {"A"}
    apart = lineage("AB CD")
    assert apart["B"].get_lowest_common_ancestor_states(comparison_state=apart["D"]) == set()


def test_redundant_ancestors():
    s = lineage("XY")
    assert names(get_redundant_ancestors(ancestors={s["X"], s["Y"]})) == {"X"}
    far = lineage("XM MY")
    assert names(get_redundant_ancestors(ancestors={far["X"], far["Y"]})) == {"X"}
    apart = lineage("AB CD")
    assert get_redundant_ancestors(ancestors={apart["A"], apart["C"]}) == set()
    assert get_redundant_ancestors(ancestors=set()) == set()


def test_cycles_end():
    s = lineage("AB BA")
    a, b = s["A"], s["B"]
    assert a._get_ancestors() == {b: 1}
    assert a.is_descendent(candidate_state=b) and b.is_descendent(candidate_state=a)
    assert not a.is_descendent(candidate_state=a)
    assert get_redundant_ancestors(ancestors={a, b}) == {a, b}
    a.get_all_states_between(parent_state=b)
    a.get_lowest_common_ancestor_states(comparison_state=b)


def test_non_state_candidate_is_never_an_ancestor():
    s = lineage("YZ XY")
    assert not s["Z"].is_descendent(candidate_state="X")
