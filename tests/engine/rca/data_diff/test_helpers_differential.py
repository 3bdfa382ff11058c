"""Model lineage chains and the reports over chain comparison results."""

import logging

import numpy as np
import pandas as pd
import pytest
from support.scan_results import ScanResultStandIn, frame_state, model_state

from vexo_lanthor.engine.entities.scanner import ModelState
from vexo_lanthor.engine.rca.data_diff.helpers_differential import (
    extract_cv_significance,
    extract_target_corr_info,
    gather_parent_chain,
    get_model_chains,
    print_moments_significance,
)


class Scan(ScanResultStandIn):
    """The stand-in with the look-up of a model by one of its names."""

    def get_model_state(self, name, line_number=None):
        return next((s for s in self.states if isinstance(s, ModelState) and name in s.names
                     and (line_number is None or s.line_no == line_number)), None)


def state(name, line, *parents):
    made = frame_state(pd.DataFrame({"a": [1.0, 2.0]}), name, line_no=line)
    for parent in parents:
        made.parent.add(parent)
        parent.children.add(made)
    made.state_name = name
    return made


@pytest.fixture
def lineage():
    raw = state("raw", 1)
    cleaned = state("cleaned", 2, raw)
    features = state("features", 3, cleaned)
    labels = state("labels", 4, raw)
    return raw, cleaned, features, labels


def names(chain):
    return [s.state_name for s in chain]


def test_gather_parent_chain(lineage):
    raw, cleaned, features, _ = lineage
    assert gather_parent_chain(None) == []
    assert gather_parent_chain(raw) == [raw]
    assert names(gather_parent_chain(features)) == ["features", "cleaned", "raw"]
    # The first parent is the one of the smallest line; another data parent is never tried.
    joined = state("joined", 9, features, raw)
    assert names(gather_parent_chain(joined)) == ["joined", "raw"]
    model_first = state("predictions", 10, features)
    model_first.parent.add(model_state("clf", line_no=0))
    assert names(gather_parent_chain(model_first)) == ["predictions"]


def test_a_cyclic_lineage_ends_when_a_state_recurs():
    first, second = state("first", 1), state("second", 2)
    first.parent.add(second)
    second.parent.add(first)
    assert names(gather_parent_chain(first)) == ["first", "second"]
    alone = state("self", 3)
    alone.parent.add(alone)
    assert names(gather_parent_chain(alone)) == ["self"]


def test_model_chains(lineage):
    raw, cleaned, features, labels = lineage
    other_features, other_labels = state("other", 5, raw), state("other_labels", 6, raw)
    model = model_state("model", "clf", line_no=7, training_dataset=features, training_labels=labels,
                        validation_dataset=[cleaned, other_features], validation_labels=[labels, other_labels])
    model.state_name = "clf"
    earlier = model_state("earlier", line_no=6)
    found, validation, validation_labels, training, training_labels = get_model_chains(Scan(earlier, model))
    assert found is model
    assert names(validation) == ["cleaned", "raw"] and names(validation_labels) == ["labels", "raw"]
    assert names(training) == ["features", "cleaned", "raw"] and names(training_labels) == ["labels", "raw"]
    fitted_only = model_state("fitted", training_dataset=features, training_labels=labels)
    _, validation, validation_labels, training, _ = get_model_chains(Scan(fitted_only))
    assert validation == validation_labels == [] and names(training)[0] == "features"


def test_model_chains_of_a_model_the_lookup_misses():
    class Missing(Scan):
        def get_model_state(self, name, line_number=None):
            assert (name, line_number) == ("a", None)  # the smallest name, without a line
            return None

    result = get_model_chains(Missing(model_state("b", "a")))
    assert result == (None, [], [], [], []) and len({id(chain) for chain in result[1:]}) == 4


@pytest.mark.parametrize("scan", [Scan(), Scan(model_state())], ids=["no model", "nameless model"])
def test_model_chains_without_a_named_model_raise(scan):
    with pytest.raises(IndexError):
        get_model_chains(scan)


@pytest.fixture
def raw_results():
    cv = pd.DataFrame({"feature": ["a", "b"], "cv_parent": [1.0, 2.0], "cv_child": [1.5, 2.0],
                       "cv_diff": [0.5, 0.0], "z_stat": [2.0, 0.0], "p_value": [0.04, 1.0], "significant_10": [1, 0]})
    corr = pd.DataFrame({"child_corr": [0.6], "parent_corr": [0.2], "z_diff": [0.49], "z_stat": [2.19],
                         "p_value": [0.028], "n_child": [28]}, index=pd.Index(["x"], name="feature"))
    return {
        "validation_dataset_chain": {0: {"diffs": {"cv": cv, "target_corr": corr}}, 1: {"info": "No parent above index 1"}},
        "training_dataset_chain": {
            0: {"diffs": {"cv": cv[["p_value"]], "target_corr": "Unknown metric 'x'"}},
            1: {"diffs": {"cv": pd.DataFrame(), "target_corr": pd.DataFrame()}},
            2: {"info": "No parent above index 2"},
        },
        "training_labs_chain": {},
    }


def test_cv_report(raw_results):
    report = extract_cv_significance(raw_results)
    assert list(report.columns) == ["chain", "step", "feature", "p_value", "significant_10"]
    assert report.to_dict(orient="records") == [
        {"chain": "validation_dataset_chain", "step": 0, "feature": "a", "p_value": 0.04, "significant_10": 1},
        {"chain": "validation_dataset_chain", "step": 0, "feature": "b", "p_value": 1.0, "significant_10": 0},
        {"chain": "training_dataset_chain", "step": 0, "feature": "?", "p_value": 0.04, "significant_10": 0},
        {"chain": "training_dataset_chain", "step": 0, "feature": "?", "p_value": 1.0, "significant_10": 0},
    ]
    assert list(report.index) == [0, 1, 2, 3]


def test_target_correlation_report(raw_results):
    report = extract_target_corr_info(raw_results)
    assert list(report.columns) == ["chain", "step", "feature", "child_corr", "parent_corr", "z_diff", "z_stat",
                                    "p_value", "n_child", "n_parent"]
    assert len(report) == 1 and report.loc[0, "feature"] == "x" and report.loc[0, "n_child"] == 28
    assert np.isnan(report.loc[0, "n_parent"])


def test_reports_of_chains_without_steps():
    raw = {"validation_dataset_chain": {0: {"child_state": None, "info": "No parent above index 0"}},
           "training_dataset_chain": {}}
    for report in (extract_cv_significance(raw), extract_target_corr_info(raw)):
        assert report.empty and list(report.columns) == []
    with pytest.raises(AttributeError):
        extract_cv_significance({"chain": {0: "not a mapping"}})


def test_moments_significance_log(caplog):
    table = pd.DataFrame({"feature": ["a"], "mean_p_value": [0.01]})
    caplog.set_level(logging.INFO, logger="vexo_lanthor.engine.rca.data_diff.helpers_differential")
    print_moments_significance({"training_dataset_chain": {0: table, 1: pd.DataFrame(index=[0, 1])}, "other": {}})
    assert [record.getMessage() for record in caplog.records] == [
        "\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===",
        "\nChain: training_dataset_chain, Step: 0",
        f"\n{table}",
        "Chain: training_dataset_chain, Step: 1 -> No data or no parent above this step",
    ]
    with pytest.raises(AttributeError):
        print_moments_significance({"chain": {0: None}})
