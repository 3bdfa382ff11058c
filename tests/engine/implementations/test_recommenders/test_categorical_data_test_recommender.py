"""`CategoricalDataTestRecommender`: each template against each direct data parent sharing a categorical column."""

import pandas as pd
from support.catalogue import pool_of, template
from support.scan_results import model_state
from support.states import FrameState

from vexo_lanthor.engine.implementations.test_recommenders import CategoricalDataTestRecommender

ROWS = 60  # two values in 60 rows: few enough distinct values to be categorical


def table(line_no, *categorical, numbers=("n",), parents=()):
    frame = pd.DataFrame({**{name: ["a", "b"] * (ROWS // 2) for name in categorical},
                          **{name: [float(k) for k in range(ROWS)] for name in numbers}})
    state = FrameState(line_no=line_no, value=frame, names={f"t{line_no}"})
    state.parent.update(parents)
    return state


def reference(state):
    return {"names": sorted(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


def recommend(state, *templates, **keywords):
    return CategoricalDataTestRecommender(pool_of(*templates)).recommend(state, **keywords)


T1 = template("t1", "categorical_data", parameters={"dataset": None, "comparison_dataset": None, "metric_filter": ["m"]},
              metadata={"note": "dropped when bound"})
T2 = template("t2", "categorical_data", parameters={"dataset": None}, condition={
    "number_of_datasets_required": 3, "number_of_models_required": 2, "minimum_number_of_dataset_features": 99})
UNBOUND = template("unbound", "categorical_data", parameters={"threshold": 1}, metadata={"note": "kept"})


def test_each_template_against_each_sharing_parent_in_line_order():
    grandparent = table(1, "city")
    far, near = table(3, "city", "kind", parents=[grandparent]), table(2, "city")
    other = table(4, "colour")
    state = table(5, "city", "kind", parents=[other, far, near, model_state("model", line_no=1)])
    found = recommend(state, T1, T2, UNBOUND, target_state=near)
    assert [(test.alias, test.parameters.get("comparison_dataset")) for test in found] == [
        ("t1", near.object_id), ("t1", far.object_id), ("t2", near.object_id), ("t2", far.object_id),
        ("unbound", None), ("unbound", None)]
    first = found[0]
    assert first.parameters == {"dataset": state.object_id, "comparison_dataset": near.object_id, "metric_filter": ["m"]}
    assert "features" not in first.parameters
    assert first.metadata == {"parameters": {"dataset": reference(state), "comparison_dataset": reference(near)}}
    assert list(found[2].parameters) == ["dataset", "comparison_dataset"]
    assert found[4].parameters == {"threshold": 1} and found[4].metadata == {"note": "kept"}
    assert T1.metadata == {"note": "dropped when bound"} and T1.parameters["dataset"] is None


def test_nothing_without_a_sharing_parent_or_a_template():
    text_free = table(1, numbers=("n", "m"))
    assert recommend(table(2, "city"), T1) == []
    assert recommend(table(2, "city", parents=[text_free, table(3, "colour", parents=[table(4, "city")])]), T1) == []
    assert recommend(table(2, "city", parents=[table(1, "city")])) == []
