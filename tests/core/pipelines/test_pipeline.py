"""The step contract, the pipeline run with its life states, identity and the result lists."""

import gc
import logging
import pickle

import numpy as np
import pytest

from vexo_lanthor.core.issues import IssueBuilder, SegmentBuilder
from vexo_lanthor.core.pipelines import pipeline as pipeline_module
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store


class Recorder(Step):
    def __init__(self, calls, fail=None):
        self.calls = calls
        self.fail = fail

    def execute(self, log, pipeline):
        self.calls.append((self, log, pipeline))
        if self.fail is not None:
            raise self.fail


def issue(name="x"):
    return IssueBuilder().reset().add_issue_name(name).build()


def segment(name, rule, tags):
    return SegmentBuilder().reset().add_name(name).add_business_rule(rule).add_tag(set(tags)).build()


def test_step_is_abstract_and_has_its_text_form():
    with pytest.raises(TypeError):
        Step()
    assert repr(Recorder([])) == "<Step: Recorder>"


def test_run_calls_steps_in_order_with_log_and_pipeline_every_run():
    calls = []
    first, second = Recorder(calls), Recorder(calls)
    pipe = Pipeline(steps=[first, second])
    pipe.run()
    pipe.run()
    assert [c[0] for c in calls] == [first, second, first, second]
    assert all(c[1] is pipe.log and c[2] is pipe for c in calls)
    assert pipe.state is PipelineState.COMPLETE
    assert pipe.start_date.tzinfo is not None


def test_failing_step_leaves_failed_state_and_the_same_error(caplog):
    boom = ValueError("boom")
    calls = []
    after = Recorder(calls)
    pipe = Pipeline(steps=[Recorder([], fail=boom), after])
    with caplog.at_level(logging.INFO, logger="vexo_lanthor.core.pipelines.pipeline"):
        with pytest.raises(ValueError) as raised:
            pipe.run()
    assert raised.value is boom
    assert pipe.state is PipelineState.FAILED
    assert pipe.start_date is not None
    assert calls == []
    messages = [r.getMessage() for r in caplog.records]
    assert "Starting pipeline" in messages and "Completed pipeline" not in messages


def test_item_without_execute_fails_the_run():
    pipe = Pipeline(steps=[object()])
    with pytest.raises(AttributeError):
        pipe.run()
    assert pipe.state is PipelineState.FAILED


@pytest.mark.parametrize("steps", [None, []])
def test_no_steps_raises_and_stays_idle(steps):
    pipe = Pipeline(steps=steps)
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        pipe.run()
    assert pipe.state is PipelineState.IDLE
    assert pipe.start_date is None


def test_step_that_changes_state_keeps_it_when_failing():
    class Cancel(Step):
        def execute(self, log, pipeline):
            pipeline.state = PipelineState.IDLE
            raise RuntimeError("stop")

    pipe = Pipeline(steps=[Cancel()])
    with pytest.raises(RuntimeError):
        pipe.run()
    assert pipe.state is PipelineState.IDLE


def test_names():
    assert Pipeline(name="mine").name == "mine"
    assert Pipeline(name="").name.startswith("BasePipeline")

    class Hyphen(Pipeline):
        TYPE = "identify-bias"

    name = Hyphen().name
    assert name.startswith("IdentifyBiasPipeline") and len(name) == len("IdentifyBiasPipeline") + 4
    assert 1 <= int(name[-4:]) <= 999


def test_default_name_draws_from_numpys_global_generator():
    np.random.seed(7)
    expected = np.random.randint(1, 1000)
    np.random.seed(7)
    pipe = Pipeline(name=f"not-a-default-{expected}")  # a name of another form takes no draw
    np.random.seed(7)
    assert Pipeline().name == f"BasePipeline{expected:04}"
    assert pipe.name != Pipeline().name


def test_default_name_is_drawn_again_while_a_live_pipeline_holds_it():
    np.random.seed(3)
    first = Pipeline()
    np.random.seed(3)
    second = Pipeline()
    assert first.name != second.name
    del first
    gc.collect()
    np.random.seed(3)
    third = Pipeline()
    # The first name is free again once its pipeline is gone.
    assert third.name not in {second.name}


def test_store_choices():
    given, parent = Store(), Store()
    assert Pipeline(store=given, inherit_store=parent).store is given

    parent.shared = 1
    pipe = Pipeline(name="Child", inherit_store=parent)
    assert pipe.store.shared == 1
    pipe.store.own = 2
    assert parent.get("own", None) is None
    assert pipe.store.child is pipe.store  # the store answers to its pipeline's name in lower case

    class Preset(Pipeline):
        def __init__(self):
            self.store = given
            self.model = "kept"
            super().__init__()

    preset = Preset()
    assert preset.store is given and preset.model == "kept"


def test_ids_are_distinct_positive_and_parent_is_the_real_parent():
    parent = Pipeline()
    other = Pipeline()
    child = Pipeline(parent_pipeline=parent)
    assert len({parent.id, other.id, child.id}) == 3 and min(parent.id, other.id, child.id) > 0
    assert child.parent_id == parent.id and child.parent is parent
    assert parent.parent is None
    parent_id = parent.id
    del parent
    gc.collect()
    assert child.parent_id == parent_id and child.parent is None


def test_child_pipeline_gets_parent_id_and_shared_store_on_run(caplog):
    calls = []
    child = Pipeline(name="Kid", steps=[Recorder(calls)])
    kept = Pipeline(name="Kept", steps=[Recorder(calls)])
    kept.parent_id = 7
    parent = Pipeline(name="Mom", steps=[child, kept])
    parent.model = type("Forest", (), {"NAME": "RandomForest"})()
    assert child.parent_id is None
    with caplog.at_level(logging.INFO):
        parent.run()
    assert child.parent_id == parent.id and kept.parent_id == 7
    assert child.store is parent.store and kept.store is parent.store
    assert calls[0][2] is child and calls[0][1] is child.log
    assert child.state is PipelineState.COMPLETE
    assert child.get_algorithm_class_name() == "RandomForest"
    messages = [r.getMessage() for r in caplog.records if r.name.endswith(".Mom")]
    assert messages == ["Starting pipeline", "Start Phase Kid", "Completed Phase Kid", "Start Phase Kept",
                        "Completed Phase Kept", "Completed pipeline"]


def test_child_failure_fails_both():
    child = Pipeline(steps=[Recorder([], fail=KeyError("k"))])
    parent = Pipeline(steps=[child])
    with pytest.raises(KeyError):
        parent.run()
    assert parent.state is PipelineState.FAILED and child.state is PipelineState.FAILED


def test_algorithm_class_name():
    pipe = Pipeline()
    assert pipe.get_algorithm_class_name() is None
    pipe.model = object()
    assert pipe.get_algorithm_class_name() == "Unknown"
    # A parent chain that loops back stops with none instead of recursing forever.
    a, b = Pipeline(), Pipeline()
    a.parent_id, b.parent_id = b.id, a.id
    assert a.get_algorithm_class_name() is None
    a.parent_id = a.id
    assert a.get_algorithm_class_name() is None


def test_metric_mappings_come_from_the_store_chain():
    parent = Store()
    parent.diff_metrics = {"p": [1]}
    pipe = Pipeline(inherit_store=parent)
    assert pipe.get_diff_metrics() is parent.diff_metrics
    first = pipe.get_metrics_for_pipeline()
    assert first == {} and first is not pipe.get_metrics_for_pipeline()
    assert pipe.get_protected_metrics() == {}


def test_issue_limit_and_lists_emptied_in_place_by_a_run():
    pipe = Pipeline(steps=[Recorder([])], issue_storage_limit=2)
    for name in "abc":
        pipe.add_issue(issue(name))
    assert [i.name for i in pipe.get_issues_output()] == ["a", "b"]
    held = pipe.get_issues_output()
    pipe.add_aggregate_issue("agg")
    pipe.add_dataissue("data")
    pipe.run()
    assert held == [] and held is pipe.issues
    assert pipe.get_aggregate_issues() == [] and pipe.get_dataissues_output() == []
    zero = Pipeline(issue_storage_limit=0)
    zero.add_issue(issue())
    assert zero.issues == []


def test_add_segment_merges_by_business_rule():
    pipe = Pipeline()
    assert pipe.add_segment(segment("a", "x > 1", {"t1"})) == "a"
    assert pipe.add_segment(segment("b", "x > 1", {"t2"})) == "a"
    assert pipe.add_segment(segment("c", "x <= 1", set())) == "c"
    assert [s.name for s in pipe.get_segments()] == ["a", "c"]
    assert pipe.get_segments()[0].tags == {"t1", "t2"}


def test_tags_land_in_the_first_list_up_the_chain():
    parent = Store()
    parent.tags = []
    pipe = Pipeline(inherit_store=parent)
    pipe.add_tag("t")
    pipe.add_tag("t")
    assert parent.tags == ["t", "t"] and "tags" not in pipe.store._db
    own = Pipeline()
    own.add_tag("u")
    assert own.store.tags == ["u"]


def test_get_issues_is_an_empty_table():
    table = Pipeline().get_issues()
    assert table.empty and list(table.columns) == []


def test_delete_and_undelete(caplog):
    parent = Pipeline(name="P")
    a, b = Pipeline(name="A"), Pipeline(name="B")
    grandchild = Pipeline(name="G")
    a.child_pipelines.append(grandchild)
    parent.child_pipelines.extend([a, b])
    with caplog.at_level(logging.WARNING):
        parent.delete()
    assert parent.deleted and a.deleted and b.deleted and grandchild.deleted
    messages = [r.getMessage() for r in caplog.records]
    assert "Also deleted child pipelines: A, B" in messages and "Also deleted child pipelines: G" in messages

    assert parent.undelete(grandchild.id) is grandchild and not grandchild.deleted
    assert a.deleted  # only the matching pipeline is undeleted
    assert parent.undelete(str(parent.id)) is None and parent.deleted
    assert parent.undelete(parent.id) is parent and not parent.deleted
    assert parent.undelete(-12345) is None

    lonely = Pipeline()
    with caplog.at_level(logging.WARNING):
        caplog.clear()
        lonely.delete()
    assert lonely.deleted and caplog.records == []


def test_text_form_and_serialised_form():
    pipe = Pipeline(name="Saved", steps=[Recorder([])])
    assert repr(pipe) == f"<Saved ({pipe.id})>"
    pipe.store.value = 3
    restored = pickle.loads(pickle.dumps(pipe))
    assert restored.log.name == "vexo_lanthor.core.pipelines.pipeline.Saved"
    assert restored.store.value == 3 and restored.id == pipe.id
    assert pipeline_module._pipelines_by_id.get(pipe.id) is pipe


def test_assign_final():
    pipe = Pipeline()
    pipe.assign_final()
    assert pipe.final is True
