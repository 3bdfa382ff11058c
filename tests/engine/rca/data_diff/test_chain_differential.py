"""`ChainDifferential` and `SingleChainDifferential`: steps, order of comparisons, target column, laziness."""

import pandas as pd
import pytest
from support.scan_results import frame_state, model_state

from vexo_lanthor.engine.rca.data_diff import chain_differential
from vexo_lanthor.engine.rca.data_diff.chain_differential import ChainDifferential, SingleChainDifferential
from vexo_lanthor.engine.rca.data_diff.data_differential import DataDifferential

METRIC_TABLE = [("moments", "diff_moments", "exclude_col"), ("mi", "diff_mi", "label_col"),
                ("corr", "diff_corr_matrix", "exclude_col"), ("corr_det", "diff_corr_det", "exclude_col"),
                ("corr_avg", "diff_corr_avg_distance", "exclude_col"), ("cv", "diff_cv", "exclude_col"),
                ("target_corr", "diff_target_corr_fisher", "target")]


class Lazy:
    """A lazy state: its frame must never be taken."""

    is_lazy = True

    @property
    def dataframe(self):
        raise AssertionError("the frame of a lazy state was taken")


class Counted:
    """A state that counts how often its frame is taken."""

    is_lazy = False

    def __init__(self, name, frame, reads):
        self.name, self.frame, self.reads = name, frame, reads

    @property
    def dataframe(self):
        self.reads.append(self.name)
        return self.frame

    def __repr__(self):
        return self.name


@pytest.fixture
def calls(monkeypatch):
    """Every `DataDifferential` operation replaced by a recorder answering its own name."""
    record = []
    for name in ["calc_moments", "calc_mi"] + [operation for _, operation, _ in METRIC_TABLE]:
        def fake(*args, _name=name, **kwargs):
            record.append((_name, [frame.attrs["name"] for frame in args], kwargs))
            return _name
        monkeypatch.setattr(DataDifferential, name, staticmethod(fake))
    return record


def named(name):
    """A frame that the recorders know by name."""
    frame = pd.DataFrame({"x": [1.0]})
    frame.attrs["name"] = name
    return frame


def states(names, reads):
    return [Counted(name, named(name), reads) for name in names]


def test_a_pair_keeps_raw_metrics_and_each_requested_difference(calls):
    child, parent = named("C"), named("P")
    result = SingleChainDifferential._compute_for_parent_child(
        child, parent, ["mi", "nope", "cv", "mi", "target_corr"], target_name="y")
    assert list(result) == ["raw_child_metrics", "raw_parent_metrics", "diffs"]
    assert result["raw_child_metrics"] == {"moments": "calc_moments", "mi": "calc_mi"}
    assert result["diffs"] == {"mi": "diff_mi", "nope": "Unknown metric 'nope'", "cv": "diff_cv",
                               "target_corr": "diff_target_corr_fisher"}
    assert calls == [
        ("calc_moments", ["C"], {"exclude_col": "y"}), ("calc_mi", ["C"], {"label_col": "y"}),
        ("calc_moments", ["P"], {"exclude_col": "y"}), ("calc_mi", ["P"], {"label_col": "y"}),
        ("diff_mi", ["C", "P"], {"label_col": "y"}), ("diff_cv", ["C", "P"], {"exclude_col": "y"}),
        ("diff_mi", ["C", "P"], {"label_col": "y"}), ("diff_target_corr_fisher", ["C", "P"], {"target": "y"})]


@pytest.mark.parametrize("metric, operation, keyword", METRIC_TABLE)
def test_every_metric_goes_to_its_operation_with_the_exclusion(calls, metric, operation, keyword):
    frames = named("C"), named("P")
    result = SingleChainDifferential._compute_for_parent_child(*frames, [metric], exclude_col="label",
                                                               target_name="ignored")
    assert result["diffs"] == {metric: operation}
    assert calls[-1] == (operation, ["C", "P"], {keyword: "label"})


def test_no_metric_still_computes_the_raw_metrics(calls):
    frames = named("C"), named("P")
    result = SingleChainDifferential._compute_for_parent_child(*frames, [], exclude_col="")
    assert result["diffs"] == {} and [name for name, *_ in calls] == ["calc_moments", "calc_mi"] * 2
    assert calls[0][2] == {"exclude_col": "target"}


def test_the_single_chain_walk_skips_lazy_states_and_takes_each_frame_and_raw_metric_once(calls):
    reads = []
    a, b, c = states("ABC", reads)
    result = SingleChainDifferential.run_full_chain_analysis([a, Lazy(), b, c])
    assert list(result) == [0, 1]
    assert [(e["child_state"], e["parent_state"]) for e in result.values()] == [(a, b), (b, c)]
    assert all(e["diffs"] == {"moments": "diff_moments"} for e in result.values())
    assert reads == ["A", "B", "C"]
    assert [(name, frames) for name, frames, _ in calls if name.startswith("calc")] == [
        ("calc_moments", ["A"]), ("calc_mi", ["A"]), ("calc_moments", ["B"]), ("calc_mi", ["B"]),
        ("calc_moments", ["C"]), ("calc_mi", ["C"])]
    assert result[1]["raw_child_metrics"] is result[0]["raw_parent_metrics"]
    assert calls[0][2] == {"exclude_col": "target"}
    for chain in ([], [a], [Lazy(), a]):
        assert SingleChainDifferential.run_full_chain_analysis(chain) == {}


def test_chains_of_three_one_none_and_two_compare_step_by_step(calls):
    reads = []
    first, second, fourth = states("ABC", reads), states("D", reads), states("EF", reads)
    differential = ChainDifferential(first, second, [], [Lazy()] + fourth)
    result = differential.run_full_chain_analysis(metrics=["corr_avg"])
    assert list(result) == ["validation_dataset_chain", "validation_labs_chain", "training_dataset_chain",
                            "training_labs_chain"]
    assert list(result["validation_dataset_chain"]) == [0, 1, 2]
    assert result["validation_dataset_chain"][2] == {"child_state": first[2], "info": "No parent above index 2"}
    assert result["validation_labs_chain"] == {0: {"child_state": second[0], "info": "No parent above index 0"}}
    assert result["training_dataset_chain"] == {}
    assert list(result["training_labs_chain"][0]) == ["child_state", "parent_state", "raw_child_metrics",
                                                      "raw_parent_metrics", "diffs"]
    assert result["training_labs_chain"][1]["info"] == "No parent above index 1"
    compared = [frames for name, frames, _ in calls if name == "diff_corr_avg_distance"]
    assert compared == [["A", "B"], ["E", "F"], ["B", "C"]]
    assert reads == ["A", "B", "E", "F", "C"]


def test_four_empty_chains_compare_nothing(calls):
    result = ChainDifferential([], [], [], []).run_full_chain_analysis()
    assert result == {name: {} for name in chain_differential.CHAIN_NAMES} and calls == []


@pytest.mark.parametrize(
    "labels, expected",
    [(None, "target"), (pd.Series([1, 0], name="approved"), "approved")],
    ids=["no training labels", "training labels"],
)
def test_the_target_name_comes_from_the_model_s_training_labels(calls, labels, expected):
    model = model_state("m", training_labels=None if labels is None else frame_state(labels))
    assert ChainDifferential([], [], [], [], model=model).target_name == expected
    assert ChainDifferential([], [], [], []).target_name == "target"
    reads = []
    differential = ChainDifferential(states("AB", reads), [], [], [], model=model)
    differential.run_full_chain_analysis(exclude_col="")
    assert calls[0][2] == {"exclude_col": expected}
    differential.run_full_chain_analysis(exclude_col="other")
    assert calls[-1][2] == {"exclude_col": "other"}


def test_labels_without_a_column_fail_construction():
    class NoFeatures:
        features = []

    with pytest.raises(StopIteration):
        ChainDifferential([], [], [], [], model=type("M", (), {"training_labels": NoFeatures()})())


def test_a_real_chain_reports_raw_results():
    parent = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6], "b": [2.0, 1, 4, 3, 6, 5], "target": [0, 1, 0, 1, 0, 1]})
    child = parent.assign(a=parent["a"] * 2)
    chain = [frame_state(child, "child"), frame_state(parent, "parent")]
    [entry] = SingleChainDifferential.run_full_chain_analysis(chain, ["moments", "cv", "corr_avg"]).values()
    moments = entry["diffs"]["moments"]
    assert moments.loc[("a", "mean"), "diff"] == pytest.approx(3.5)
    assert list(entry["raw_child_metrics"]["moments"].index) == ["a", "b"]
    assert entry["raw_child_metrics"]["mi"].index.tolist() == ["a", "b"]
    assert entry["diffs"]["cv"]["feature"].tolist() == ["a", "b"]
    assert entry["diffs"]["corr_avg"] == pytest.approx(0.0)
