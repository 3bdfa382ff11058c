"""`MixedDatatypesTestRecommender`: one sample per call, seven column checks, the templates naming each metric."""

import uuid

import numpy as np
import pandas as pd
import pytest
from support.catalogue import pool_of, template
from support.states import FrameState

from vexo_lanthor.engine.implementations.test_recommenders import MixedDatatypesTestRecommender
from vexo_lanthor.engine.test_pool import ConfigTestPool

METRICS = ["check_valid_uuid", "check_mixed_numbers_characters", "check_unique_integers",
           "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding", "check_unique_emails"]


def mixed(name, *metrics, feature_type=("categorical",), **fields):
    parameters = fields.pop("parameters", {"dataset": None, "metric_filter": list(metrics), "thresholds": [1]})
    return template(name, "mixed_datatypes", parameters=parameters, feature_type=list(feature_type), **fields)


DATES = mixed("dates", "count_date_formats", feature_type=("datetime",), metadata={"note": "dropped"})
PER_METRIC = [mixed(metric, metric) for metric in METRICS]
UUIDS = [str(uuid.UUID(int=k * 7919 + 1)) for k in range(6)]


def state(frame, line_no=2):
    return FrameState(line_no=line_no, value=frame, names={"df"})


def found(frame, *templates):
    return [(test.alias, test.parameters.get("features"))
            for test in MixedDatatypesTestRecommender(pool_of(*templates)).recommend(state(frame))]


def test_the_checks_in_order_each_bound_to_its_columns():
    frame = pd.DataFrame({
        "when": ["2024-01-31", "soon", "later", None, "x", "y"], "id": UUIDS, "amount": ["1", "2.5", "3", "4", "5", "6"],
        "code": ["AB", "CD", "AB", None, "EF", "GH"], "path": ["A/b", "c d", "e-f", "g_h", "i.j", "k;l"],
        "mail": [f"User{k}@example.com" for k in range(6)], "n": [1, 2, 3, 4, 5, 5],
        "stamp": pd.to_datetime(["2024-01-01"] * 6)})
    target = state(frame)
    tests = MixedDatatypesTestRecommender(pool_of(DATES, *PER_METRIC)).recommend(target, target_state=target)
    assert [(test.alias, test.parameters["features"]) for test in tests] == [
        ("dates", ["when"]),
        ("check_valid_uuid", ["id"]),
        ("check_mixed_numbers_characters", ["amount"]),
        ("check_unique_integers", ["when", "id", "amount", "path", "mail"]),
        ("check_mixed_capitalisation", ["code"]),
        ("different_separators_count", ["id", "path", "mail"]),
        ("check_utf_8_encoding", ["when", "id", "amount", "code", "path", "mail"]),
        ("check_unique_emails", ["mail"]),
    ]
    assert tests[0].metadata == {"parameters": {"dataset": {"names": ["df"], "line_no": 2,
                                                            "state_id": str(target.state_id)}}}
    assert all(test.parameters["dataset"] == target.object_id for test in tests)
    assert DATES.metadata == {"note": "dropped"} and "features" not in DATES.parameters


@pytest.mark.parametrize("values, metric, matches", [
    (UUIDS, "check_valid_uuid", True),
    (UUIDS[:-1] + [None], "check_valid_uuid", False),
    (UUIDS[:-1] + [np.nan], "check_valid_uuid", False),
    ([uuid.UUID(u) for u in UUIDS], "check_valid_uuid", True),
    (["{%s}" % u.upper() for u in UUIDS], "check_valid_uuid", True),
    (["12", "3.5", "-4"], "check_mixed_numbers_characters", True),
    (["12", "3.5", None], "check_mixed_numbers_characters", False),
    (["12", "x"], "check_mixed_numbers_characters", False),
    (["ABC", "DE", None, 7], "check_mixed_capitalisation", True),
    (["abc", "de"], "check_mixed_capitalisation", True),
    (["ABC", "de"], "check_mixed_capitalisation", False),
    (["ABC", "123"], "check_mixed_capitalisation", False),
    ([1, 2, 3], "check_mixed_capitalisation", False),
    (["two words", "a,b"], "different_separators_count", True),
    (["word", "a,b"], "different_separators_count", False),
    (["a@b.cd", "e@f.gh\n"], "check_unique_emails", True),
    (["a@b.cd", ""], "check_unique_emails", False),
    (["a@b.cd", None], "check_unique_emails", False),
    (["a@b.cd", 5], "check_unique_emails", False),
], ids=repr)
def test_column_rules(values, metric, matches):
    aliases = [alias for alias, _ in found(pd.DataFrame({"c": pd.Series(values, dtype=object)}), *PER_METRIC)]
    assert (metric in aliases) == matches


def test_dates_numbers_and_distinct_values():
    frame = pd.DataFrame({"texts": ["no", "2024-01-31", "never"], "missing": [None, None, None],
                          "stamps": pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"]), "ints": [3, 1, 2],
                          "lists": [[1], [2], [3]], "after": [1.5, 2.5, 2.0]})
    # Lists cannot be told apart (the column after them still is); the text checks skip missing and
    # non-text values, so a column of them has every text value in one case.
    assert found(frame, DATES, *PER_METRIC) == [
        ("dates", ["texts"]), ("check_unique_integers", ["texts", "stamps", "ints", "after"]),
        ("check_mixed_capitalisation", ["missing", "lists"]), ("different_separators_count", ["missing", "lists"]),
        ("check_utf_8_encoding", ["texts", "missing", "lists"])]
    # No rows: no dates, but every object column reads as numbers and every column as distinct.
    assert found(frame.iloc[:0], DATES, *PER_METRIC) == [
        ("check_valid_uuid", ["texts", "missing", "lists"]),
        ("check_mixed_numbers_characters", ["texts", "missing", "lists"]),
        ("check_unique_integers", list(frame.columns)),
        ("check_mixed_capitalisation", ["texts", "missing", "lists"]),
        ("different_separators_count", ["texts", "missing", "lists"]),
        ("check_utf_8_encoding", ["texts", "missing", "lists"]),
        ("check_unique_emails", ["texts", "missing", "lists"])]


def test_template_choice():
    frame = pd.DataFrame({"code": ["AB", "CD"], "n": [1.0, 2.0]})
    several = mixed("several", "check_mixed_capitalisation", "check_unique_integers", "check_utf_8_encoding")
    later = mixed("later", "check_mixed_capitalisation", "check_unique_integers")
    assert found(frame, several, later) == [("several", ["code", "n"]), ("later", ["code", "n"]),
                                             ("several", ["code"]), ("several", ["code"])]
    unbound = mixed("unbound", "check_utf_8_encoding", parameters={"metric_filter": ["check_utf_8_encoding"]},
                    metadata={"note": 1})
    [test] = MixedDatatypesTestRecommender(pool_of(unbound)).recommend(state(frame))
    assert test.parameters == {"metric_filter": ["check_utf_8_encoding"]} and test.metadata == {"note": 1}
    with pytest.raises(KeyError):
        found(frame, mixed("bare", parameters={"dataset": None}), *PER_METRIC)
    assert found(pd.DataFrame({"n": [1.0, 1.0]}), mixed("bare", parameters={"dataset": None})) == []


def test_the_sample():
    recommender = MixedDatatypesTestRecommender(pool_of())
    small = pd.DataFrame({"n": range(999)})
    assert recommender._get_sample(state(small)) is small
    exact = pd.DataFrame({"n": range(1000)})
    shuffled = recommender._get_sample(state(exact))
    assert sorted(shuffled["n"]) == list(range(1000)) and list(shuffled["n"]) != list(range(1000))
    large = state(pd.DataFrame({"n": np.arange(5000)}))
    first, second = recommender._get_sample(large), recommender._get_sample(large)
    assert len(first) == 1000 and first.index.tolist() == second.index.tolist()
    assert recommender._get_sample(large, seed=7).index.tolist() != first.index.tolist()


def test_the_shipped_catalogue_names_every_metric():
    frame = pd.DataFrame({"id": UUIDS, "when": ["2024-01-31"] * 6})
    aliases = [test.alias for test in MixedDatatypesTestRecommender(ConfigTestPool()).recommend(state(frame))]
    assert aliases == ["date_formats", "check_valid_uuid", "check_unique_integers", "different_separators_count",
                       "check_utf_8_encoding"]
