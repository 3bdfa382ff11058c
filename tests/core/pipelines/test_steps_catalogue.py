"""The steps module's catalogue: every member in definition order, with its parameters, defaults and help text."""

import inspect

import numpy as np
import pytest

from vexo_lanthor.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.metrics.metrics import predictions_changed
from vexo_lanthor.core.pipelines import steps
from vexo_lanthor.core.pipelines.step import Step

REQUIRED = inspect.Parameter.empty

# (catalogue position, member, parameters in order with their defaults, start of the help text or None).
# Rows are in definition order; add a row for each member you add to the module.
CATALOGUE = [
    (1, "FitModelStep", [("x", REQUIRED), ("y", REQUIRED), ("refit", True)], "Step for training the model"),
    (2, "CalculateMetricsStep", [("x", None), ("pred", None), ("label", None), ("protected", None),
                                 ("bias_params", None), ("metrics", None)], None),
    (3, "GetGroupLabelStep", [("nr_groups", None), ("cluster_labels", None), ("group_def", None)],
     "Step for generating cluster labels"),
    (4, "generate_cluster_labels", [("data", REQUIRED), ("seed", 2)], None),
    (5, "FitSegmentStep", [("model", REQUIRED), ("fit_metrics", None), ("bias_metric", true_pos_rate),
                           ("train_model_segment", False)],
     "Fit a model to every segment in the training dataset"),
    (6, "RankBiasedSegmentsStep", [("cutoff", 0.4)], None),
    (7, "ResampleBiasedSegmentsStep", [("ratio_resample", 1), ("feature_list", None)],
     "Equalize the rows with positive and negative outcome for the privileged and unprivileged groups"),
    (8, "ResampleUnbiasedSegmentsStep", [("ratio_resample", 1), ("feature_list", None)],
     "Equalize the rows with positive and negative outcome for the privileged and unprivileged groups"),
    (9, "resample_group", [("data", REQUIRED), ("label", REQUIRED), ("protected", REQUIRED),
                           ("positive_outcome", REQUIRED), ("negative_outcome", REQUIRED), ("privileged", REQUIRED),
                           ("unprivileged", REQUIRED), ("ratio", REQUIRED), ("random_seed", REQUIRED)], None),
    (10, "make_repaired_dataset", [(name, REQUIRED) for name in (
        "parent_dataset", "x_train_r", "y_train_r", "protected_train_r", "x_valid_r", "y_valid_r",
        "protected_valid_r", "x_test_r", "protected_test_r", "y_test_r", "col", "name")], None),
    (11, "ResampleCustomSegmentsStep", [("ratio_resample", 1), ("segment_masks", None)],
     "Equalize the rows with positive and negative outcome for the privileged and unprivileged groups"),
    (12, "FitRepairedModelStep", [("repaired_dataset_index", None), ("repaired_dataset_id", None), ("refit", True)],
     "Fit the model to a repaired dataset in the pipeline store."),
    (13, "CalculateRepairedMetricsStep", [("repaired_dataset_index", None), ("repaired_dataset_id", None),
                                          ("pred", None), ("step_metrics", None)], None),
    (14, "CalculatePipelineChangeStatsStep", [("baseline_pipeline", None), ("metrics", None)],
     "Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline "
     "with a repaired dataset."),
    (15, "BinningStep", [("binning_quantiles", None)], "Bin the dataset"),
    (16, "make_binned_dataset", [(name, REQUIRED) for name in (
        "parent_dataset", "x_train_b", "y_train_b", "protected_train_b", "x_valid_b", "y_valid_b",
        "protected_valid_b", "x_test_b", "y_test_b", "protected_test_b", "col", "name")], "create a binned dataset"),
    (17, "NearestNeighborsStep", [("n_neighbors", 10), ("scale_data", True)],
     "Calculate nearest neighbors for the pipeline dataset."),
    (18, "ProfilerStep", [("descriptive_metric", np.mean), ("index_threshold", 20),
                          ("limited_features_threshold", 0.2), ("group_threshold", 1000)],
     "Calculate entropy for every group * feature combination"),
    (19, "ProtectedStatsStep", [("low_priv_sample_threshold", 0.8), ("low_unpriv_sample_threshold", 0.8),
                                ("priv_skew_threshold", 0.2), ("unpriv_skew_threshold", 0.2),
                                ("limited_features_threshold", 0.2), ("correlation_threshold", 0.2),
                                ("proxy_threshold", 0.5), ("group_threshold", 1000),
                                ("continuous_continuous_measure", pearsons),
                                ("categorical_categorical_measure", cramersv),
                                ("binary_continuous_measure", pointbiserial),
                                ("categorical_continuous_measure", rankbiserial)],
     "Calculate stats for unprivileged vs. privileged groups"),
    (20, "DataPipelineKPIsStep", [], None),
    (21, "DebiasPipelineKPIsStep", [], None),
    (22, "TargetLeakageStep", [("issue_metric", np.corrcoef), ("issue_threshold", 0.9), ("group_threshold", 1000)],
     "Assess whether there is target data leakage"),
    (23, "DemographicLeakageStep", [("issue_metric", np.corrcoef), ("issue_threshold", 0.9),
                                    ("group_threshold", 1000)],
     "Assess whether there is demographic data leakage"),
    (24, "GetTreeSegmentLabelStep", [("proxy_threshold", 0.5), ("skew_threshold", 0.2),
                                     ("correlation_threshold", 0.2), ("group_threshold", 1000),
                                     ("max_tree_depth", 5), ("continuous_continuous_measure", pearsons),
                                     ("categorical_categorical_measure", cramersv),
                                     ("binary_continuous_measure", pointbiserial),
                                     ("categorical_continuous_measure", rankbiserial)],
     "Step for generating cluster labels"),
]

# Constructor parameters kept under another attribute name.
ATTRIBUTE_NAMES = {("NearestNeighborsStep", "n_neighbors"): "nr_neighbors"}
# Constructors that replace a default on the way in.
REPLACED_DEFAULTS = {("FitSegmentStep", "fit_metrics"): [accuracy],
                     # Each step object gets a fresh list of its own.
                     ("CalculateMetricsStep", "metrics"): [true_pos_rate],
                     ("CalculatePipelineChangeStatsStep", "metrics"): [predictions_changed],
                     ("BinningStep", "binning_quantiles"): [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]}


def _row_id(row):
    return row[1]


def test_members_are_defined_in_catalogue_order():
    lines = [inspect.getsourcelines(getattr(steps, name))[1] for _, name, _, _ in CATALOGUE]
    assert lines == sorted(lines)
    assert [position for position, *_ in CATALOGUE] == sorted(position for position, *_ in CATALOGUE)


@pytest.mark.parametrize("row", CATALOGUE, ids=_row_id)
def test_member_parameters_defaults_and_help_text(row):
    _, name, parameters, help_text = row
    member = getattr(steps, name)
    assert member.__module__ == steps.__name__
    signature = inspect.signature(member)
    declared = [(p.name, p.default) for p in signature.parameters.values()
                if p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
    assert [n for n, _ in declared] == [n for n, _ in parameters]
    for (_, default), (_, expected) in zip(declared, parameters):
        assert default is expected or (type(default) is type(expected) and default == expected)
    if help_text is None:
        assert member.__doc__ is None
    else:
        assert member.__doc__.startswith(help_text)


@pytest.mark.parametrize("row", [r for r in CATALOGUE if isinstance(getattr(steps, r[1]), type)], ids=_row_id)
def test_step_classes_keep_their_parameters_as_attributes(row):
    _, name, parameters, _ = row
    cls = getattr(steps, name)
    assert cls.__bases__ == (Step,)
    assert set(vars(cls)) - {"__module__", "__doc__", "__qualname__", "__firstlineno__", "__static_attributes__",
                             "__dict__", "__weakref__", "__abstractmethods__", "_abc_impl"} == {"__init__", "execute"}
    required = {n: object() for n, default in parameters if default is REQUIRED}
    step = cls(**required)
    assert repr(step) == f"<Step: {name}>"
    for parameter, default in parameters:
        attribute = ATTRIBUTE_NAMES.get((name, parameter), parameter)
        expected = required.get(parameter, REPLACED_DEFAULTS.get((name, parameter), default))
        assert getattr(step, attribute) is expected or getattr(step, attribute) == expected
        if attribute != parameter:
            assert not hasattr(step, parameter)


def test_arguments_are_kept_unchanged():
    metrics = [true_pos_rate]
    assert steps.FitSegmentStep(object(), metrics).fit_metrics is metrics
    empty = steps.FitSegmentStep(object(), [])
    assert empty.fit_metrics == [accuracy]
    labels = ["a", "b"]
    assert steps.GetGroupLabelStep(None, labels).cluster_labels is labels
    assert steps.NearestNeighborsStep(7).nr_neighbors == 7
