"""`DistributionChangesTestRecommender`: the state against the oldest ancestors carrying its numerical columns."""

import pandas as pd
from support.catalogue import pool_of, template
from support.scan_results import model_state
from support.states import FrameState

from vexo_lanthor.engine.implementations.test_recommenders import DistributionChangesTestRecommender

T1 = template("t1", "distribution_differences", parameters={"dataset": None, "comparison_dataset": None,
                                                              "metric_filter": ["psi"]}, metadata={"note": 1})
T2 = template("t2", "distribution_differences", parameters={"threshold": 0.5, "dataset": None})
UNBOUND = template("unbound", "distribution_differences", parameters={"threshold": 2}, metadata={"note": "kept"})


class Counted(FrameState):
    """Counts the reads of its pandas view."""

    reads: int = 0

    @property
    def dataframe(self):
        self.reads += 1
        return self.value


def table(line_no, *numbers, parents=(), rows=3):
    frame = pd.DataFrame({name: [float(k) for k in range(rows)] for name in numbers}).assign(text=["t"] * rows)
    state = Counted(line_no=line_no, value=frame, names={f"t{line_no}"})
    state.parent.update(parents)
    return state


def reference(state):
    return {"names": sorted(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


def recommend(state, *templates):
    return DistributionChangesTestRecommender(pool_of(*templates)).recommend(state)


def groups(found):
    return [(test.alias, test.parameters.get("comparison_dataset"), test.parameters.get("features")) for test in found]


def test_the_oldest_ancestor_along_a_chain():
    a = table(1, "x")
    b = table(2, "x", parents=[a])
    c = table(3, "x", "new", parents=[b, model_state("model", line_no=1)])
    [test] = recommend(c, T1)
    assert test.parameters == {"dataset": c.object_id, "comparison_dataset": a.object_id, "metric_filter": ["psi"],
                               "features": ["x"]}
    assert test.metadata == {"parameters": {"dataset": reference(c), "comparison_dataset": reference(a)}}
    assert T1.metadata == {"note": 1} and "features" not in T1.parameters
    # Each state's columns are read once in the call.
    assert (a.reads, b.reads, c.reads) == (1, 1, 1)


def test_ancestors_one_after_another_and_templates_within_each():
    p1, p2 = table(1, "a"), table(2, "b")
    state = table(3, "a", "b", parents=[p2, p1])
    assert groups(recommend(state, T1, T2, UNBOUND)) == [
        ("t1", p1.object_id, ["a"]), ("t2", p1.object_id, ["a"]), ("unbound", None, None),
        ("t1", p2.object_id, ["b"]), ("t2", p2.object_id, ["b"]), ("unbound", None, None)]
    # An ancestor found for the names left lists every name it shares.
    both = table(2, "a", "b")
    assert groups(recommend(table(3, "a", "b", parents=[table(1, "a"), both]), T1))[1] == ("t1", both.object_id,
                                                                                              ["a", "b"])


def test_the_first_sharing_parent_is_followed_without_backtracking():
    older = table(1, "x")
    first = table(2, "x")
    second = table(3, "x", parents=[older])
    [test] = recommend(table(4, "x", parents=[second, first]), T1)
    assert test.parameters["comparison_dataset"] == first.object_id


def test_loops_in_the_lineage_end_the_path():
    a = table(1, "x")
    b = table(2, "x", parents=[a])
    a.parent.add(b)
    c = table(3, "x", parents=[b])
    c.parent.add(c)
    assert groups(recommend(c, T1)) == [("t1", a.object_id, ["x"])]
    lonely = table(4, "x")
    lonely.parent.add(lonely)
    assert recommend(lonely, T1) == []


def test_what_yields_nothing():
    assert recommend(table(2, parents=[table(1, "x")]), T1) == []  # no numerical column
    assert recommend(table(2, "x", parents=[table(1, "y")]), T1) == []
    assert recommend(table(2, "x"), T1) == []
    assert recommend(table(2, "x", parents=[table(1, "x")])) == []
    empty = table(1, "x", rows=0)
    assert recommend(table(3, "x", "y", parents=[empty, table(2, "y")]), T1) == []
    found = recommend(table(3, "x", "y", parents=[table(1, "x"), table(2, "y", rows=0)]), T1)
    assert [test.parameters["features"] for test in found] == [["x"]]
