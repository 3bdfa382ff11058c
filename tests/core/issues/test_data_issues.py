import pytest

from vexo_lanthor.core.issues import DataIssue, DataIssueBuilder


def test_new_builder_builds_all_none():
    assert DataIssueBuilder().build() == DataIssue(None, None, None, None)


def test_positional_order_is_value_then_segment():
    issue = DataIssue("Missing feature", None, "age", "all")
    assert (issue.value, issue.segment) == ("age", "all")


def test_chain_and_repeat_build():
    builder = (DataIssueBuilder().add_issue_name("Max value above base")
               .add_feature_name(issue_name="price").add_value(3.5).add_segment("all"))
    first, second = builder.build(), builder.build()
    assert first == second == DataIssue("Max value above base", "price", 3.5, "all")
    assert len({first, second}) == 1
    assert builder.add_value(None).build().value is None


def test_frozen():
    issue = DataIssue("n", "f", 1.0, "all")
    with pytest.raises(AttributeError):
        issue.segment = "other"
    assert issue.segment == "all"
