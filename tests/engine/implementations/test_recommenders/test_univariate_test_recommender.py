"""`UnivariateTestRecommender`: every one-dataset univariate template, for a table with a numeric column."""

import pandas as pd
import pytest
from support.catalogue import pool_of, template
from support.scan_results import frame_state

from vexo_lanthor.engine.implementations.test_recommenders import UnivariateTestRecommender
from vexo_lanthor.engine.test_pool import ConfigTestPool

Z = template("z_score", "univariate", parameters={"dataset": None, "threshold": 3.0})
IQR = template("iqr", "univariate", parameters={"dataset": 7},
               metadata={"parameters": {"model": {"names": ["m"]}}, "note": "kept"})
TWO = template("pair", "univariate", datasets=2)
OTHER = template("outliers", "general")


def recommend(state, *templates, target_state=None):
    return UnivariateTestRecommender(pool_of(*templates)).recommend(state=state, target_state=target_state)


def test_an_int_column_among_texts_gets_each_one_dataset_template_bound():
    state = frame_state(pd.DataFrame({"name": ["a", "b"], "count": [1, 2], "city": ["x", "y"]}), "df", "frame",
                        line_no=4)
    tests = recommend(state, Z, TWO, IQR, OTHER, target_state=frame_state(pd.DataFrame({"n": [1]})))
    assert sorted(t.alias for t in tests) == ["iqr", "z_score"]
    reference = {"names": ["df", "frame"], "line_no": 4, "state_id": str(state.state_id)}
    for test in tests:
        assert test.parameters["dataset"] == state.object_id
        assert test.metadata["parameters"]["dataset"] == reference
    iqr = next(t for t in tests if t.alias == "iqr")
    assert iqr.metadata == {"parameters": {"model": {"names": ["m"]}, "dataset": reference}, "note": "kept"}
    assert next(t for t in tests if t.alias == "z_score").parameters["threshold"] == 3.0


@pytest.mark.parametrize(
    "frame, qualifies",
    [
        (pd.DataFrame({"t": ["a", "b"], "u": ["c", "d"]}), False),
        (pd.DataFrame({"flag": [True, False]}), True),
        (pd.DataFrame({"n": pd.array([1, None], dtype="Int64")}), True),
        (pd.DataFrame({"when": pd.to_datetime(["2024-01-01", "2024-01-02"])}), False),
        (pd.DataFrame({"kind": pd.Categorical(["a", "b"])}), False),
        (pd.DataFrame(), False),
    ],
    ids=["texts only", "boolean", "nullable integers", "datetime", "categorical", "no features"],
)
def test_only_a_numeric_column_makes_a_state_qualify(frame, qualifies):
    assert [t.alias for t in recommend(frame_state(frame), Z)] == (["z_score"] if qualifies else [])


def test_a_series_state_qualifies_by_its_values():
    assert len(recommend(frame_state(pd.Series([1.5, 2.5])), Z)) == 1


def test_no_state_returns_nothing_without_loading_the_catalogue():
    pool = ConfigTestPool()
    assert UnivariateTestRecommender(pool).recommend(None) == []
    assert pool._lookup_dict == {}


def test_identical_templates_give_one_test_and_the_catalogue_stays_as_loaded():
    pool = pool_of(Z.model_copy(deep=True), Z.model_copy(deep=True))
    state = frame_state(pd.DataFrame({"a": [1, 2]}))
    recommender = UnivariateTestRecommender(pool)
    first, second = recommender.recommend(state), recommender.recommend(state)
    assert len(first) == 1 and first == second
    assert first[0].parameters is not second[0].parameters
    assert first[0].metadata["parameters"] is not second[0].metadata["parameters"]
    assert [(t.parameters, t.metadata) for t in pool.list_all_configs] == [(Z.parameters, {})]


def test_the_table_is_read_once_per_call():
    reads = []

    class Counting(type(frame_state(pd.DataFrame()))):
        @property
        def dataframe(self):
            reads.append(1)
            return super().dataframe

    state = Counting(line_no=1, value=pd.DataFrame({"a": [1], "b": ["x"]}), names={"c"})
    assert len(recommend(state, Z, IQR)) == 2
    assert len(reads) == 1
    reads.clear()
    assert recommend(state, TWO) == [] and reads == []
