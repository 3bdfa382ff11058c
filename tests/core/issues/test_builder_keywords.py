"""Every `add_` operation of the three issue-model builders, called with its arguments by keyword, reaches the
record the builder builds."""

import pytest

from vexo_lanthor.core.issues import DataIssueBuilder, IssueBuilder, SegmentBuilder


def measure(a, b):
    return 0.0


def metric(*args):
    return 0.0


MASK = [True, False, True]
TAGS = {"tag"}
CAUSES = {"age": 0.5}

# (builder, operation, keyword arguments, fields of the built record)
CASES = [
    (IssueBuilder, "add_issue_name", {"issue_name": "n"}, {"name": "n"}),
    (IssueBuilder, "add_feature_name", {"issue_name": "age"}, {"feature": "age"}),
    (IssueBuilder, "add_measure", {"measure": measure, "value": 0.4}, {"measure": measure, "measure_value": 0.4}),
    (IssueBuilder, "add_metric", {"metric": metric, "value": 0.7}, {"metric": metric, "metric_value": 0.7}),
    (IssueBuilder, "add_segment", {"asegment_name": "all"}, {"segment": "all"}),
    (IssueBuilder, "add_threshold", {"athreshold": (0.2, 0.8)}, {"threshold": (0.2, 0.8)}),
    (IssueBuilder, "add_upper_threshold", {"athreshold_upper": 0.3}, {"threshold": (0.0, 0.3)}),
    (IssueBuilder, "add_lower_threshold", {"athreshold_lower": 0.1}, {"threshold": (0.1, 1.0)}),
    (IssueBuilder, "add_value", {"avalue": 3.5}, {"value": 3.5}),
    (IssueBuilder, "add_record", {"arecord": "row"}, {"record": "row"}),
    (IssueBuilder, "add_error_overview", {"aerror_overview": "e"}, {"error_overview": "e"}),
    (IssueBuilder, "add_impact_analysis", {"aimpact_analysis": "i"}, {"impact_analysis": "i"}),
    (IssueBuilder, "add_recommended_actions", {"arecommended_actions": "r"}, {"recommended_actions": "r"}),
    (IssueBuilder, "add_potential_causes", {"apotential_causes": CAUSES}, {"potential_causes": CAUSES}),
    (SegmentBuilder, "add_name", {"segment_name": "s"}, {"name": "s"}),
    (SegmentBuilder, "add_business_rule", {"business_rule": "`a` > 1"}, {"business_rule": "`a` > 1"}),
    (SegmentBuilder, "add_raw_business_rule", {"business_rule": "a > 1"}, {"raw_business_rule": "a > 1"}),
    (SegmentBuilder, "add_mask", {"mask": MASK}, {"mask": MASK, "number_of_samples": 2}),
    (SegmentBuilder, "add_parent_business_rule", {"business_rule": "p"}, {"parent_segment_business_rule": "p"}),
    (SegmentBuilder, "add_tag", {"tag": TAGS}, {"tags": TAGS}),
    (SegmentBuilder, "add_global_tag", {"global_tag": True}, {"is_global": True}),
    (SegmentBuilder, "add_number_of_samples", {"number_of_samples": 50}, {"number_of_samples": 50}),
    (SegmentBuilder, "add_total_number_of_samples", {"total_number_of_samples": 90},
     {"total_number_of_samples": 90}),
    (DataIssueBuilder, "add_issue_name", {"issue_name": "Missing feature"}, {"name": "Missing feature"}),
    (DataIssueBuilder, "add_feature_name", {"issue_name": "price"}, {"feature": "price"}),
    (DataIssueBuilder, "add_segment", {"asegment_name": "all"}, {"segment": "all"}),
    (DataIssueBuilder, "add_value", {"value": 3.5}, {"value": 3.5}),
]


@pytest.mark.parametrize(("builder_class", "operation", "kwargs", "expected"), CASES,
                         ids=[f"{case[0].__name__}.{case[1]}" for case in CASES])
def test_every_add_operation_takes_its_keywords(builder_class, operation, kwargs, expected):
    builder = builder_class()
    if builder_class is IssueBuilder:
        builder.add_issue_name("named")  # an issue record needs a name
    assert getattr(builder, operation)(**kwargs) is builder
    record = builder.build()
    for field, value in expected.items():
        assert getattr(record, field) == value, field


@pytest.mark.parametrize("builder_class", [IssueBuilder, SegmentBuilder, DataIssueBuilder])
def test_the_table_covers_every_add_operation(builder_class):
    listed = {operation for cls, operation, _kwargs, _expected in CASES if cls is builder_class}
    assert listed == {name for name in dir(builder_class) if name.startswith("add_")}


def test_a_data_issue_value_by_keyword_reaches_the_record():
    issue = DataIssueBuilder().add_issue_name("Max value above base").add_value(value=3.5).build()
    assert issue.value == 3.5
