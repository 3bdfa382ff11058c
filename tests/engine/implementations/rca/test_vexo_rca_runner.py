"""`VexoLineageRCARunner`: the walk over the RCA graph and up hand-made lineages, with the built-in tests."""

import json
import logging

import numpy as np
import pandas as pd
import pytest
from support.catalogue import pool_of, template
from support.rca_scan import scan_pipeline
from support.scan_results import ScanResultStandIn, frame_state

from vexo_lanthor.engine.entities.rca_config import RCAConfig, VexoDataset, VexoTestContext
from vexo_lanthor.engine.implementations import rca
from vexo_lanthor.engine.implementations.rca import VexoLineageRCARunner, VexoRCARecommender, vexo_rca_runner
from vexo_lanthor.engine.implementations.rca.vexo_rca_runner import (
    InvalidRCAContextError,
    UnknownRCAEntryPointError,
    UnknownTestError,
)
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.implementations.test_recommenders import UnivariateTestRecommender
from vexo_lanthor.engine.implementations.vexo_tests.vexo_test_mappings import VEXO_TEST_MAPPING
from vexo_lanthor.engine.interfaces.db import StorageTestLogs
from vexo_lanthor.engine.test_pool import ConfigTestPool

RUNNER_LOGGER = "vexo_lanthor.engine.implementations.rca.vexo_rca_runner"
SELF_LOOP = ["A", "A", {"condition": "failure", "switch_to_parent_context": True, "feature_filter": True}]


def outlying(*columns, rows=21):
    """A frame whose columns each hold one value far from the others (a z-score above 3); the others take two
    values, as a column of two values only is not z-scored."""
    return pd.DataFrame({column: ([0.0, 1.0] * rows)[:rows - 1] + [100.0] for column in columns})


def state(name, line, frame=None, parents=()):
    made = frame_state(outlying("a") if frame is None else frame, name, line_no=line)
    made.state_name = name
    for parent in parents:
        made.parent.add(parent)
        parent.children.add(made)
    return made


def configuration(nodes, graph, config=None, entry="A"):
    return RCAConfig.model_validate({
        "tests": {"nodes": nodes, "config": config if config is not None else {node: {} for node in nodes}},
        "rca": {"graph": graph, "default_entrypoint": entry},
    })


def start(astate, **fields):
    return VexoTestContext(dataset=VexoDataset.from_scanned_state(astate), **fields)


def walk(config, context, *states, **kwargs):
    return VexoLineageRCARunner.run(rca_config=config, test_context=context,
                                    code_scanner_result=ScanResultStandIn(*states), **kwargs)


def visited(results):
    return [(node, context.dataset.name) for node, context in results.results]


def test_package_exports():
    assert rca.__all__ == ["VexoLineageRCARunner", "VexoRCARecommender"]


@pytest.mark.parametrize(
    "error, value, message",
    [
        (UnknownRCAEntryPointError, "Z", 'The entry point "Z" provided in the contextis not present in the RCA graph.'),
        (InvalidRCAContextError, "B", "No valid context for node B."),
        (UnknownTestError, "nope", "Unable to find test 'nope'"),
    ],
)
def test_error_messages(error, value, message):
    raised = error(value)
    assert str(raised) == message and raised.args == (message,) and error.__bases__ == (Exception,)


def test_an_unknown_entry_point_runs_no_test(monkeypatch):
    monkeypatch.setattr(vexo_rca_runner, "run_test_with_context", pytest.fail)
    df = state("df", 1)
    with pytest.raises(UnknownRCAEntryPointError, match='"Z"'):
        walk(configuration({"A": ["z_score"]}, [["A", "T"]]), start(df, entrypoint="Z"), df)


def test_a_single_node_to_the_terminal(caplog):
    df = state("df", 1, pd.DataFrame({"x": [1, 2, 3]}))
    config = configuration({"A": ["pandas_logic_test"]}, [["A", "T"]],
                           {"A": {"pandas_logic_test": {"rule_logic": "x > 1"}}})
    context = start(df)
    logging.getLogger(RUNNER_LOGGER).setLevel(logging.DEBUG)
    results = walk(config, context, df)
    assert logging.getLogger(RUNNER_LOGGER).level == logging.INFO
    [((node, key), result)] = results.results.items()
    assert node == "A" and key is context and context.parent_contexts == set()
    assert result.test_name == "pandas_logic_test" and result.test_params["rule_logic"] == "x > 1"
    assert result.number_of_issues() == 1
    assert [r.getMessage() for r in caplog.records if r.name == RUNNER_LOGGER] == [
        'Running test at test node "A" for features set() for dataset "{\'df\'}"',
        'Found 1 issues at test node "A" for features {\'all\'} for dataset "{\'df\'}"',
    ]


def test_an_unknown_test_fails_when_its_turn_comes(monkeypatch):
    ran = []
    real = vexo_rca_runner.run_test_with_context
    monkeypatch.setattr(vexo_rca_runner, "run_test_with_context", lambda **kw: ran.append(kw["current_node"]) or real(**kw))
    df = state("df", 1)
    config = configuration({"A": ["z_score"], "B": ["z_score"], "C": ["z_score", "nope"]}, [["A", "B"], ["B", "C"]])
    with pytest.raises(UnknownTestError, match="^Unable to find test 'nope'$"):
        walk(config, start(df), df)
    assert ran == ["A", "B", "C"]


def test_the_last_candidate_runs_first_with_its_subtree():
    parent = state("parent", 1)
    child = state("child", 2, parents=[parent])
    config = configuration(
        {"E": ["z_score"], "A": ["z_score"], "B": ["z_score"], "C": ["z_score"]},
        [["E", "A"], ["E", "B", {"switch_to_parent_context": True}], ["B", "C"]], entry="E")
    context = start(child)
    results = walk(config, context, child, parent)
    assert visited(results) == [("E", "child"), ("B", "parent"), ("C", "parent"), ("A", "child")]
    assert [c.dataset.name for c in context.parent_contexts] == ["parent"]


def test_a_node_with_two_tests():
    """Only the first test finds issues: the pair keeps the second result, yet the node failed, with the
    first test's features; a node's parameters replace those bound from the context."""
    parent = state("parent", 1, outlying("a", "b"))
    child = state("child", 2, outlying("a"), parents=[parent])
    config = configuration(
        {"A": ["z_score", "pandas_logic_test"], "B": ["z_score"]},
        [["A", "B", {"condition": "failure", "switch_to_parent_context": True, "feature_filter": True}]],
        {"A": {"pandas_logic_test": {"rule_logic": "a >= 0"}}, "B": {"z_score": {"dataset": child.object_id}}})
    results = walk(config, start(child), child, parent)
    assert visited(results) == [("A", "child"), ("B", "parent")]
    (_, moved), = list(results.results)[1:]
    first, second = results.results.values()
    assert first.test_name == "pandas_logic_test" and first.number_of_issues() == 0
    assert moved.dataset.columns == ["a"]  # the features of the first test's issues
    # The context binds the parent; the node's own "dataset" parameter wins.
    assert second.test_params["dataset"] == child.object_id and second.number_of_issues() == 1


@pytest.mark.parametrize(
    "answer, found, features",
    [
        (None, False, set()),
        ((None, pd.DataFrame({"feature": [None, None], "name": ["x", "x"]}), None), True, {"b", "c"}),
        ((None, pd.DataFrame({"feature": [np.nan, "f"]}), None), True, None),
        ((None, pd.DataFrame(), None), False, set()),
    ],
    ids=["no result", "nameless issues", "NaN kept", "no issues"],
)
def test_issue_features(monkeypatch, answer, found, features):
    monkeypatch.setitem(VEXO_TEST_MAPPING, "pandas_logic_test", lambda **kwargs: answer)
    df = state("df", 1)
    test = pool_of(template("pandas_logic_test", "data_patterns")).list_all_configs[0]
    result, has_issues, blamed = vexo_rca_runner.run_test_with_context(
        test_name="pandas_logic_test", test_config=test, rca_config=configuration({"A": ["x"]}, [["A", "T"]]),
        current_context=start(df, base_features=["c", "b"]), current_node="A",
        test_runner=VexoV1ContextAwareRunner(ScanResultStandIn(df)),
        logger=logging.getLogger("test"), logs_storage=None)
    assert result.result == answer if answer is None else result.result is answer
    assert has_issues is found
    if features is None:
        assert "f" in blamed and any(isinstance(f, float) and np.isnan(f) for f in blamed)
    else:
        assert blamed == features


def test_the_later_of_two_aliases_runs_and_logs_are_stored(monkeypatch):
    df = state("df", 1, pd.DataFrame({"x": [1, 2, 3]}))
    monkeypatch.setattr(vexo_rca_runner, "ConfigTestPool", lambda: pool_of(
        template("first", "data_patterns", alias="rule", parameters={"dataset": None, "rule_logic": "x > 0"}),
        template("second", "data_patterns", alias="rule", parameters={"dataset": None, "rule_logic": "x > 2"}),
    ))
    monkeypatch.setitem(VEXO_TEST_MAPPING, "rule", VEXO_TEST_MAPPING["pandas_logic_test"])

    class Logs(StorageTestLogs):
        stored = []

        def store(self, test_results):
            self.stored.append(test_results)

        def get(self, *args, **kwargs):
            return []

    logs = Logs()
    results = walk(configuration({"A": ["rule"]}, [["A", "T"]]), start(df), df, logs_storage=logs)
    [result] = results.results.values()
    assert result.test_params["rule_logic"] == "x > 2" and result.number_of_issues() == 2 and logs.stored == [result]


def test_a_lineage_walk_links_each_context_to_its_parent():
    raw = state("raw", 1, outlying("a", "b"))
    cleaned = state("cleaned", 2, outlying("a", "b"), [raw])
    other = state("other", 3, pd.DataFrame({"c": [1.0, 2.0]}), [raw])
    features = state("features", 4, outlying("a"), [cleaned, other])
    context = start(features)
    results = walk(configuration({"A": ["z_score"]}, [SELF_LOOP]), context, raw, cleaned, other, features)
    assert visited(results) == [("A", "features"), ("A", "cleaned"), ("A", "raw")]
    contexts = [c for _, c in results.results]
    assert contexts[0] is context and context.parent_contexts == {contexts[1]}
    assert contexts[1].parent_contexts == {contexts[2]} and contexts[2].parent_contexts == set()
    assert contexts[2].child_context is contexts[1] and contexts[2].dataset.columns == ["a", "b"]
    # Only the tested table's own feature is rooted: "b", which it does not hold, is no issue of its test.
    assert [(c.dataset.name, features) for c, _, features in results.get_terminal_node_context()] == [("raw", {"a"})]


def test_a_diamond_lineage_runs_each_pair_once(monkeypatch):
    ran = []
    real = vexo_rca_runner.run_test_with_context
    monkeypatch.setattr(vexo_rca_runner, "run_test_with_context",
                        lambda **kw: ran.append(kw["current_context"].dataset.name) or real(**kw))
    top = state("top", 1)
    left, right = state("left", 2, parents=[top]), state("right", 3, parents=[top])
    bottom = state("bottom", 4, parents=[left, right])
    results = walk(configuration({"A": ["z_score"]}, [SELF_LOOP]), start(bottom), top, left, right, bottom)
    assert visited(results) == [("A", "bottom"), ("A", "right"), ("A", "top"), ("A", "left")]
    assert ran == ["bottom", "right", "top", "left"]
    contexts = {c.dataset.name: c for _, c in results.results}
    assert contexts["left"].parent_contexts == contexts["right"].parent_contexts == {contexts["top"]}
    assert [c.dataset.name for c, _, _ in results.get_terminal_node_context()] == ["top"]
    subgraph = json.loads(results.get_rca_data_lineage_subgraph("json"))
    assert sorted(o["label"] for o in subgraph["objects"]) == ["bottom", "left", "right", "top"]
    assert 'Root cause of issue {\'z score outlier\'} for feature "a" is at Dataset with variable names "top"' \
        in results.interpret()


@pytest.mark.parametrize("shape", ["self-parent", "two-state cycle"])
def test_a_cyclic_lineage_ends(shape):
    first = state("first", 1)
    if shape == "self-parent":
        first.parent.add(first)
        states, expected = [first], [("A", "first")]
    else:
        second = state("second", 2, parents=[first])
        first.parent.add(second)
        states, expected = [first, second], [("A", "first"), ("A", "second")]
    context = start(first)
    results = walk(configuration({"A": ["z_score"]}, [SELF_LOOP]), context, *states)
    assert visited(results) == expected
    assert len(results.get_terminal_node_context()) == 1 and results.interpret()


def test_the_recommended_rca_on_a_real_scan():
    scan = scan_pipeline()
    model = scan.get_models()[0]
    [test] = [t for t in UnivariateTestRecommender(ConfigTestPool()).recommend(model.training_dataset)
              if t.alias == "z_score"]
    test.parameters["threshold"] = 2.5
    config = VexoV1ContextAwareRunner(scan, rca_recommender=VexoRCARecommender()).run(test).rca_config
    context = VexoTestContext.from_test(test, scan)
    results = VexoLineageRCARunner.run(rca_config=config, test_context=context, code_scanner_result=scan)
    assert visited(results) == [("A", "train"), ("A", "features"), ("A", "cleaned"), ("A", "raw")]
    assert all(result.test_params["threshold"] == 2.5 for result in results.results.values())
    assert [c.dataset.name for c in context.parent_contexts] == ["features"]
    assert [(c.dataset.name, features) for c, _, features in results.get_terminal_node_context()] == [("raw", {"x"})]
