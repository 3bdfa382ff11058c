"""`GenericDatasetTestRecommender`: one-dataset general templates whose conditions a data state meets, bound."""

import pandas as pd
import pytest
from support.catalogue import pool_of, template
from support.scan_results import model_state
from support.states import FrameState

from vexo_lanthor.engine.implementations.test_recommenders import GenericDatasetTestRecommender
from vexo_lanthor.engine.test_pool import ConfigTestPool


def condition(features=0, ids=None):
    found = {"number_of_datasets_required": 1, "number_of_models_required": 0,
             "minimum_number_of_dataset_features": features}
    if ids is not None:
        found["minimum_number_of_dataset_id_features"] = ids
    return found


def state(columns=5, ids=0, line_no=3):
    """A table of `columns` columns, the first `ids` of them integer identifiers (by name), the rest floats."""
    frame = pd.DataFrame({(f"key{k}_id" if k < ids else f"x{k}"): ([1, 2, 2] if k < ids else [1.0, 2.0, 2.0])
                          for k in range(columns)})
    return FrameState(line_no=line_no, value=frame, names={"table", "df"})


def aliases(found):
    return [test.alias for test in found]


def recommend(target, *templates, **keywords):
    return GenericDatasetTestRecommender(pool_of(*templates)).recommend(target, **keywords)


@pytest.mark.parametrize("template_fields, columns, ids, recommended, features", [
    ({"datasets": 0}, 5, 0, False, None),
    ({"datasets": 2}, 5, 0, False, None),
    ({"models": 1}, 5, 0, False, None),
    ({"condition": condition(5)}, 5, 0, True, None),
    ({"condition": condition(5)}, 4, 0, False, None),
    ({"condition": condition(1, ids=0)}, 2, 0, True, None),
    ({"condition": condition(1, ids=1)}, 2, 0, False, None),
    ({"condition": condition(1, ids=3)}, 2, 1, True, ["key0_id"]),
    ({}, 0, 0, True, None),
], ids=["no dataset", "two datasets", "with a model", "5 features at 5", "5 features at 4", "no id minimum",
        "an id missing", "id minimum 3 met by one", "no condition, no columns"])
def test_conditions(template_fields, columns, ids, recommended, features):
    target = state(columns, ids)
    found = recommend(target, template("t", "general", **template_fields))
    assert aliases(found) == (["t"] if recommended else [])
    if recommended:
        [test] = found
        assert test.parameters["dataset"] == target.object_id
        assert test.parameters.get("features") == features
        if features:
            assert test.parameters["features"] is target.id_features
        assert test.metadata == {"parameters": {"dataset": {"names": ["df", "table"], "line_no": 3,
                                                            "state_id": str(target.state_id)}}}


def test_binding_keeps_the_template_and_what_it_does_not_bind():
    unbound = template("unbound", "general", parameters={"threshold": 0.2}, metadata={"note": 1},
                       condition=condition(1, ids=1))
    own = template("own", "general", parameters={"dataset": None, "threshold": 0.1},
                   metadata={"parameters": {"other": {"names": ["o"]}}, "note": "kept"})
    target = state(2, ids=1)
    found = {test.alias: test for test in recommend(target, unbound, own, target_state=state(1))}
    assert found["unbound"].parameters == {"threshold": 0.2} and found["unbound"].metadata == {"note": 1}
    assert list(found["own"].parameters) == ["dataset", "threshold"] and found["own"].parameters["threshold"] == 0.1
    assert found["own"].metadata["note"] == "kept"
    assert list(found["own"].metadata["parameters"]) == ["other", "dataset"]
    assert own.parameters == {"dataset": None, "threshold": 0.1} and "dataset" not in own.metadata["parameters"]


def test_duplicates_merge_and_first_occurrences_keep_their_order():
    first, second = template("first", "general"), template("second", "general")
    target = state()
    recommender = GenericDatasetTestRecommender(pool_of(first, second, first.model_copy(deep=True), second))
    found = recommender.recommend(target)
    assert aliases(found) == ["first", "second"]
    again = recommender.recommend(target)
    assert again == found and all(a is not b and a.parameters is not b.parameters for a, b in zip(again, found))


def test_states_it_does_not_take():
    pool = ConfigTestPool()
    assert GenericDatasetTestRecommender(pool).recommend(None) == [] and pool._lookup_dict == {}
    assert recommend(model_state("m"), template("t", "general")) == []
