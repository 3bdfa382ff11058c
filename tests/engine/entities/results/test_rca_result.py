"""RCA results: terminal contexts, the lineage sub-graph and the text interpretation."""

import json
from uuid import uuid4

import pandas as pd
import pytest
from support.scan_results import frame_state, model_state

from vexo_lanthor.engine.entities.rca_config import VexoDataset, VexoModel, VexoTestContext
from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
from vexo_lanthor.engine.entities.results.rca_result import feature_in_result, interpret_context


def dataset(name, line, rows=2):
    return VexoDataset.from_scanned_state(frame_state(pd.DataFrame({"a": range(rows)}), name, line_no=line))


def context(name, line, base_features=(), parents=(), **members):
    made = VexoTestContext(dataset=dataset(name, line), base_features=list(base_features), **members)
    for parent in parents:
        parent.child_context = made
        made.parent_contexts.add(parent)
    return made


def outcome(*issues, table=True):
    """A result whose issues table has one row per (name, feature) pair; None for no triple at all."""
    if not table:
        return EntityTestResult(uuid4(), "t", {}, None, result=None)
    frame = pd.DataFrame(list(issues), columns=["name", "feature"])
    return EntityTestResult(uuid4(), "t", {}, None, result=(None, frame, None))


def link(child, parent):
    """Draw a lineage link between the two contexts' data states."""
    child.dataset.state.parent.add(parent.dataset.state)
    parent.dataset.state.children.add(child.dataset.state)


def test_empty_results():
    empty = RCAResults()
    assert empty.get_terminal_node_context() == []
    assert json.loads(empty.get_rca_data_lineage_subgraph("json")) == {"objects": [], "edges": []}
    assert empty.interpret() == " \n\n" and empty.interpret_features() == "" and empty.interpret_base_feature_set() == ""
    assert RCAResults(results={("A", context("df", 1)): outcome(table=False)}).interpret() == " \n\n"


def test_root_context_features_or_base_features():
    root = context("df", 1, base_features=["x", "y"])
    found = outcome(("drift", "a"), ("drift", "b"))
    assert RCAResults(results={("A", root): found}).get_terminal_node_context() == [(root, found, {"a", "b"})]
    nameless = outcome(("drift", None))
    assert RCAResults(results={("A", root): nameless}).get_terminal_node_context() == [(root, nameless, {"x", "y"})]
    assert RCAResults(results={("A", root): outcome()}).get_terminal_node_context() == []


def test_child_keeps_the_features_its_parent_lacks():
    parent = context("raw", 1)
    child = context("df", 2, parents=[parent])
    parent_result = outcome(("drift", "a"))
    results = RCAResults(results={("A", child): outcome(("drift", "a"), ("drift", "b")), ("A", parent): parent_result})
    terminal = results.get_terminal_node_context()
    assert [(c, f) for c, _, f in terminal] == [(child, {"b"}), (parent, {"a"})]
    only_a = RCAResults(results={("A", child): outcome(("drift", "a")), ("A", parent): parent_result})
    assert [c for c, _, _ in only_a.get_terminal_node_context()] == [parent]
    clean_parent = RCAResults(results={("A", child): outcome(("drift", "a")), ("A", parent): outcome()})
    assert [(c, f) for c, _, f in clean_parent.get_terminal_node_context()] == [(child, {"a"})]


@pytest.mark.parametrize(("child_rows", "returned"), [(3, True), (2, False)])
def test_featureless_child_needs_more_issues_than_every_parent(child_rows, returned):
    parent = context("raw", 1)
    child = context("df", 2, base_features=["x"], parents=[parent])
    results = RCAResults(results={("A", child): outcome(*[("drift", None)] * child_rows),
                                  ("A", parent): outcome(("drift", "a"), ("drift", "a"))})
    assert (child in [c for c, _, _ in results.get_terminal_node_context()]) is returned


def test_later_entry_replaces_result_not_position():
    root, other = context("df", 1), context("other", 2)
    later = outcome(("drift", "b"))
    results = RCAResults(results={("A", root): outcome(("drift", "a")), ("B", other): outcome(("drift", "c")),
                                  ("C", root): later})
    assert [(c, r) for c, r, _ in results.get_terminal_node_context()][0] == (root, later)


def test_missing_parent_entry_raises():
    parent = context("raw", 1)
    child = context("df", 2, parents=[parent])
    results = RCAResults(results={("A", child): outcome(("drift", "a"))})
    with pytest.raises(KeyError):
        results.get_terminal_node_context()
    with pytest.raises(StopIteration):
        results.get_rca_data_lineage_subgraph()


def object_count(results):
    return len(json.loads(results.get_rca_data_lineage_subgraph("json"))["objects"])


def test_subgraph_climbs_only_through_contexts_with_issues():
    grandparent = context("source", 1)
    parent = context("raw", 2, parents=[grandparent])
    child = context("df", 3, parents=[parent],
                    comparison_dataset=dataset("test", 4), dataset_labels=dataset("labels", 5))
    link(child, parent)
    link(parent, grandparent)
    issues = outcome(("drift", "a"))
    all_issues = RCAResults(results={("A", child): issues, ("A", parent): issues, ("A", grandparent): issues})
    assert object_count(all_issues) == 3
    assert all_issues.get_rca_data_lineage_subgraph().startswith("digraph")
    # The parent's first recorded result has no issues: the path ends at the child.
    stopped = RCAResults(results={("A", child): issues, ("A", parent): outcome(), ("B", parent): issues,
                                  ("A", grandparent): issues})
    assert object_count(stopped) == 1
    with pytest.raises(ValueError, match="Invalid format: svg"):
        all_issues.get_rca_data_lineage_subgraph("svg")


def test_feature_in_result():
    assert feature_in_result(afeature="a", testresult=(None, pd.DataFrame({"feature": ["a"]}), None))
    assert not feature_in_result(afeature="a", testresult=(None, pd.DataFrame({"name": ["a"]}), None))
    assert not feature_in_result(afeature="b", testresult=(None, pd.DataFrame({"feature": ["a"]}), None))


def test_interpret_context_forms():
    model = VexoModel.from_scanned_state(model_state("clf", line_no=12))
    full = context("train", 3, model=model, comparison_dataset=dataset("test", 4))
    assert interpret_context(full, prefix="> ") == (
        '> Model with variable names "{\'clf\'}" (created on line 12)\n'
        'Dataset with variable names "train" (created on line 3) compared with Dataset with variable names '
        '"test" (created on line 4).')
    assert interpret_context(context("df", 7), prefix="> ") == '> Dataset with variable names "df" (created on line 7)'
    empty_base = VexoTestContext(dataset=dataset("df", 1, rows=0), comparison_dataset=dataset("test", 4))
    assert interpret_context(empty_base, prefix="> ") == ""
    model_only = VexoTestContext(dataset=dataset("df", 1, rows=0), model=model)
    assert interpret_context(model_only) == "Model with variable names \"{'clf'}\" (created on line 12)"


def test_interpret_walks_to_the_root_cause():
    parent = context("raw", 1, base_features=["a"])
    child = context("df", 2, base_features=["a"], parents=[parent])
    results = RCAResults(results={
        ("A", child): outcome(("drift", "a"), ("skew", "b")),
        ("A", parent): outcome(("drift", "a")),
        ("B", child): outcome(table=False),
    })
    assert results.interpret_features() == "\n".join([
        "Root cause of issue {'drift', 'skew'} for feature \"a\" is at "
        "Dataset with variable names \"raw\" (created on line 1)",
        "Root cause of issue {'drift', 'skew'} for feature \"b\" is at "
        "Dataset with variable names \"df\" (created on line 2)",
    ])
    # The parent reports other issue kinds, so the base-feature walk stays at the child.
    assert results.interpret_base_feature_set() == (
        "Root cause(s) of issues {'drift', 'skew'} for feature set {'a'} found at: "
        "Dataset with variable names \"df\" (created on line 2)")
    assert results.interpret() == (
        'Tested : Dataset with variable names "df" (created on line 2)\n'
        'Tested : Dataset with variable names "raw" (created on line 1) \n\n'
        + results.interpret_features() + "\n" + results.interpret_base_feature_set())


def test_base_feature_sets():
    clean = context("df", 1, base_features=["a", "b"])
    swapped = context("other", 2, base_features=["b", "a"])
    results = RCAResults(results={("A", clean): outcome(), ("A", swapped): outcome(), ("B", context("x", 3)): outcome()})
    line = "Root cause(s) of issues set() for feature set {'a', 'b'} found at: Dataset with variable names \"df\" (created on line 1)"
    assert results.interpret_base_feature_set() == line + "\n" + line


def valued_context(name, line, prices, parents=()):
    made = VexoTestContext(dataset=VexoDataset.from_scanned_state(
        frame_state(pd.DataFrame({"price": prices}), name, line_no=line)), base_features=[])
    for parent in parents:
        parent.child_context = made
        made.parent_contexts.add(parent)
    return made


def flagged(*values, feature="price"):
    frame = pd.DataFrame([{"name": "z score outlier", "feature": feature, "value": list(values)}])
    return EntityTestResult(uuid4(), "z_score", {}, None, result=(None, frame, None))


def beyond(metric, threshold=(0.0, 0.2), feature="price"):
    frame = pd.DataFrame([{"name": "psi", "feature": feature, "metric_value": metric, "threshold": threshold}])
    return EntityTestResult(uuid4(), "drift", {}, None, result=(None, frame, None))


NATURAL = [41.0, 44.0, 39.0, 46.0, 42.0, 40.0]


@pytest.mark.parametrize("child_prices, child_result, parent_result, held", [
    # The same outliers, repeated by a join: the parent holds them.
    (NATURAL * 2, flagged(*NATURAL * 2), flagged(*NATURAL), True),
    # Five prices written 1000 times larger: other values than the parent's natural six, whatever the counts.
    ([20.1, 22000.0, 19000.0], flagged(22000.0, 19000.0, 21000.0, 20500.0, 18000.0), flagged(*NATURAL), False),
    # A split flags some of the same values a test over all rows did not: they are the parent's own values.
    ([30.0, 31.0], flagged(30.0, 31.0), flagged(*NATURAL), True),
    # A metric is held where the parent's lies as far beyond its threshold, not where it lies closer.
    ([1.0], beyond(0.5), beyond(0.5), True),
    ([1.0], beyond(0.9), beyond(0.3), False),
    # Results that say neither: the parent reporting the column holds it.
    ([1.0], outcome(("drift", "price")), outcome(("drift", "price")), True),
])
def test_a_parent_holds_an_issue_by_its_values(child_prices, child_result, parent_result, held):
    parent = valued_context("sales", 1, NATURAL + [20.0, 30.0, 31.0])
    child = valued_context("X_test", 2, child_prices, parents=[parent])
    results = RCAResults(results={("A", child): child_result, ("A", parent): parent_result})
    terminal = {c.dataset.state.line_no: f for c, _, f in results.get_terminal_node_context()}
    assert (2 not in terminal) is held
    assert f'for feature "price" is at Dataset with variable names "{"sales" if held else "X_test"}"' in (
        results.interpret_features())


def two_column_context(name, line, prices, ads, parents=()):
    made = VexoTestContext(dataset=VexoDataset.from_scanned_state(
        frame_state(pd.DataFrame({"price": prices, "ads": ads}), name, line_no=line)), base_features=[])
    for parent in parents:
        parent.child_context = made
        made.parent_contexts.add(parent)
    return made


def flagged_in(**values):
    frame = pd.DataFrame([{"name": "z score outlier", "feature": feature, "value": list(flagged)}
                          for feature, flagged in values.items()])
    return EntityTestResult(uuid4(), "z_score", {}, None, result=(None, frame, None))


def test_the_terminal_contexts_of_a_feature_are_the_roots_the_walk_names_for_it():
    ads = [1.0, 2.0, 90.0, 3.0]
    load = two_column_context("sales", 1, NATURAL + [20.0, 30.0], ads * 2)
    split = two_column_context("X_test", 2, [20.0, 22000.0, 19000.0], [1.0, 90.0, 2.0], parents=[load])
    # The load line's natural price outliers are its own issue, not the one the split's prices show.
    results = RCAResults(results={("A", split): flagged_in(price=[22000.0, 19000.0], ads=[90.0]),
                                  ("A", load): flagged_in(price=NATURAL, ads=[90.0, 90.0])})
    terminal = [(c.dataset.state.line_no, features) for c, _, features in results.get_terminal_node_context()]
    assert terminal == [(2, {"price"}), (1, {"ads"})]
    interpretation = results.interpret_features()
    assert 'for feature "price" is at Dataset with variable names "X_test" (created on line 2)' in interpretation
    assert 'for feature "ads" is at Dataset with variable names "sales" (created on line 1)' in interpretation
    # A load whose only issue is its natural prices is no root at all, though it has no parents.
    only_price = RCAResults(results={("A", split): flagged_in(price=[22000.0, 19000.0]),
                                     ("A", load): flagged_in(price=NATURAL)})
    assert [(c.dataset.state.line_no, f) for c, _, f in only_price.get_terminal_node_context()] == [(2, {"price"})]


def test_only_the_features_of_the_test_s_issues_are_rooted():
    load = context("adult", 1)
    tested = context("X_test", 2, parents=[load])
    # The load's own column, which the tested table does not hold, is no issue of the test.
    results = RCAResults(results={("A", tested): outcome(("drift", "a")),
                                  ("A", load): outcome(("drift", "a"), ("drift", "fnlwgt"))})
    assert [(c.dataset.state.line_no, f) for c, _, f in results.get_terminal_node_context()] == [(1, {"a"})]
    assert "fnlwgt" not in results.interpret()


def test_a_stop_rule_keeps_the_walk_from_naming_a_root_and_says_where_and_why(monkeypatch):
    from vexo_lanthor.engine.entities.results import rca_result

    load = context("raw", 1)
    tested = context("df", 2, parents=[load])
    results = RCAResults(results={("A", tested): outcome(("drift", "a")), ("A", load): outcome(("drift", "a"))})
    assert [c for c, _, _ in results.get_terminal_node_context()] == [load] and not results.walk_stops()
    monkeypatch.setattr(rca_result, "STOP_RULES", [
        *rca_result.STOP_RULES,
        lambda context, feature: "it changed after its line" if context.dataset.state.line_no == 1 else None])
    assert results.get_terminal_node_context() == []
    [stop] = results.walk_stops()
    assert (stop.context, stop.feature, stop.reason) == (load, "a", "it changed after its line")
    assert ('The walk stopped at Dataset with variable names "raw" (created on line 1) for feature "a": '
            "it changed after its line.") in results.interpret()
    assert "Root cause" not in results.interpret_features()
