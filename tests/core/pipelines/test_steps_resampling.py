"""Group resampling, repaired datasets and the three resampling repair steps."""

import logging

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.pipelines.steps import (
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)

GROUPS = dict(positive_outcome=1, negative_outcome=0, privileged=["m"], unprivileged=["f"])


def cells(unprivileged_pos, privileged_pos, unprivileged_neg=0, privileged_neg=0, stray=0):
    """Rows ordered cell by cell; ``stray`` rows are in neither group."""
    counts = (unprivileged_pos, privileged_pos, unprivileged_neg, privileged_neg)
    label = np.repeat([1, 1, 0, 0], counts)
    protected = np.repeat(np.array(["f", "m", "f", "m"], dtype=object), counts)
    label, protected = np.append(label, [1] * stray), np.append(protected, ["x"] * stray)
    data = np.arange(len(label) * 2, dtype=float).reshape(-1, 2)
    return data, label, protected


def resample(data, label, protected, ratio, seed=4, **groups):
    return resample_group(data, label, protected, *(groups or GROUPS).values(), ratio, seed)


@pytest.mark.parametrize(("ratio", "per_cell"), [(1, 10), (0, 3), (0.5, 6), (0.25, 4), (2, 17)])
def test_both_positive_cells_reach_the_common_count(ratio, per_cell):
    data, label, protected = cells(3, 10)
    new_data, new_label, new_protected, positions = resample(data, label, protected, ratio)
    assert [len(p) for p in positions] == [per_cell, per_cell, 0, 0]
    assert all(p.dtype == np.int64 for p in positions)
    assert len(new_data) == len(new_label) == len(new_protected) == 2 * per_cell
    # Cell order: unprivileged positives, then privileged positives.
    assert new_protected.tolist() == ["f"] * per_cell + ["m"] * per_cell
    assert set(positions[0]) <= {0, 1, 2} and set(positions[1]) <= set(range(3, 13))
    np.testing.assert_array_equal(new_data, data[np.concatenate(positions)])


def test_equal_seeds_give_equal_draws_and_outcomes_balance_independently():
    data, label, protected = cells(3, 10, 7, 2, stray=4)
    first = resample(data, label, protected, 1)
    second = resample(data, label, protected, 1)
    for a, b in zip(first[:3], second[:3]):
        np.testing.assert_array_equal(a, b)
    assert [len(p) for p in first[3]] == [10, 10, 7, 7]
    assert "x" not in first[2].tolist()
    other = resample(data, label, protected, 1, seed=5)
    assert any(not np.array_equal(a, b) for a, b in zip(first[3], other[3]))


def test_an_empty_cell_keeps_its_outcome_as_it_is_and_the_other_outcome_draws_first():
    data, label, protected = cells(3, 0, 2, 5)
    _, _, new_protected, positions = resample(data, label, protected, 1)
    assert positions[0].tolist() == [0, 1, 2] and positions[1].tolist() == []
    expected = np.random.default_rng(seed=4)
    np.testing.assert_array_equal(positions[2], expected.choice(np.array([3, 4]), size=5, replace=True))
    np.testing.assert_array_equal(positions[3], expected.choice(np.arange(5, 10), size=5, replace=True))
    assert new_protected.tolist() == ["f"] * 3 + ["f"] * 5 + ["m"] * 5


def test_negative_target_count_and_an_empty_segment_change_nothing():
    data, label, protected = cells(3, 10)
    _, _, _, positions = resample(data, label, protected, -1)
    assert positions[0].tolist() == [0, 1, 2] and positions[1].tolist() == list(range(3, 13))
    empty = resample(np.empty((0, 2)), np.array([], dtype=int), np.array([], dtype=object), 1)
    assert empty[0].shape == (0, 2) and [len(p) for p in empty[3]] == [0, 0, 0, 0]


def test_a_value_in_both_groups_belongs_to_both():
    data, label, protected = cells(0, 2)
    _, _, _, positions = resample(data, label, protected, 0, positive_outcome=1, negative_outcome=0,
                                  privileged=["m"], unprivileged=["m"])
    assert [len(p) for p in positions[:2]] == [2, 2]


def test_make_repaired_dataset_continues_the_history_and_keeps_the_protected_name(stand_ins):
    parent = stand_ins.bias_dataset(segment_frame(6), segment_frame(4))
    history = list(parent.history)
    x = pd.DataFrame({"a": [1.0, 2.0]})
    repaired = make_repaired_dataset(parent_dataset=parent, x_train_r=x, y_train_r=pd.Series([1, 0]),
                                     protected_train_r=pd.Series(["m", "f"]), x_valid_r=x,
                                     y_valid_r=pd.Series([0, 1]), protected_valid_r=pd.Series(["f", "m"]),
                                     x_test_r=None, protected_test_r=None, y_test_r=None, col=parent.col,
                                     name="repaired")
    assert repaired.protected_name == "gender" and repaired.name == "repaired"
    assert repaired.history[:-1] == history and len(repaired.history) == 2 and parent.history == history
    with pytest.raises(ValueError, match="col must not be None"):
        make_repaired_dataset(parent, x, None, None, None, None, None, None, None, None, None, "r")


# ---------------------------------------------------------------- the steps


def segment_frame(n, offset=0):
    """Rows with one numeric feature, alternating outcomes and a 1:2 female/male mix."""
    return pd.DataFrame({"a": np.arange(offset, offset + n, dtype=float),
                         "approved": [1, 0] * (n // 2) + [1] * (n % 2),
                         "gender": (["f", "m", "m"] * n)[:n]})


def repair_setup(stand_ins, gender_params, train_rows=12, valid_rows=6, masks=None, labels=None, biased=None):
    dataset = stand_ins.bias_dataset(segment_frame(train_rows), segment_frame(valid_rows, offset=100))
    data = stand_ins.DataPipeline(dataset=dataset, bias_params=gender_params,
                                  model=stand_ins.Model(model_architecture=stand_ins.CountingArchitecture()))
    debias = stand_ins.DebiasPipeline(data)
    if masks is not None:
        debias.store.segment_masks = masks
    if labels is not None:
        debias.store.all_segment_labels = labels
    if biased is not None:
        debias.store.biased_segment_labels = biased
    return data, debias


def halves(n=12):
    first = np.arange(n) < n // 2
    return {"A": first, "B": ~first}


def test_unbiased_step_resamples_only_the_segments_not_flagged(stand_ins, gender_params, step_log):
    data, debias = repair_setup(stand_ins, gender_params, masks=halves(), labels=["A", "B"], biased=["B"])
    step = ResampleUnbiasedSegmentsStep()
    step.execute(step_log, debias, unused=1)
    assert step.feature_list == ["A"]
    [repaired] = data.store.repaired_datasets
    assert repaired.name == "ResampleUnbiasedSegmentsStep"
    assert set(repaired.features_training["a"]) <= set(range(6))
    assert list(debias.store.resampling_indx) == ["A"]
    assert debias.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    assert data.store.tags[-1] == "Repair - Resample unbiased groups"
    # Validation and testing splits are the parent's own; the training index is fresh.
    dataset = data.store.dataset
    assert repaired.features_validation.equals(dataset.features_validation)
    assert list(repaired.features_training.index) == list(range(len(repaired.features_training)))
    assert repaired.target_training.name == "approved" and repaired.protected_name == "gender"
    # Both outcomes balanced between the groups: 1:2 female/male within A gives 2 and 2 per outcome.
    counts = pd.crosstab(repaired.protected_training, repaired.target_training)
    assert (counts.loc["f"] == counts.loc["m"]).all()


def test_unbiased_step_keeps_the_order_of_all_segment_labels(stand_ins, gender_params, step_log):
    masks = {"C": np.ones(12, bool), **halves()}
    data, debias = repair_setup(stand_ins, gender_params, masks=masks, labels=["B", "C", "A", "C"], biased=[])
    step = ResampleUnbiasedSegmentsStep(ratio_resample=0.5)
    step.execute(step_log, debias)
    step.execute(step_log, debias)
    assert step.feature_list == ["B", "C", "A"]
    assert list(debias.store.resampling_indx) == ["B", "C", "A"]
    assert len(data.store.repaired_datasets) == 2
    assert debias.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 0.5)] * 2


def test_unbiased_step_without_labels_logs_and_returns(stand_ins, gender_params, step_log, caplog):
    data, debias = repair_setup(stand_ins, gender_params, masks=halves(), labels=["A"])
    step = ResampleUnbiasedSegmentsStep()
    with caplog.at_level(logging.INFO, logger=step_log.name):
        step.execute(step_log, debias)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(
        logging.ERROR, "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a "
        "list of biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep")]
    assert step.feature_list is None and data.store.repaired_datasets == []
    assert len(debias.store.thresholds) == 1


@pytest.mark.parametrize(("step", "message"), [
    (ResampleUnbiasedSegmentsStep(feature_list=["A", "B"]),
     "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
     "pipeline.store.segment_masks[seg]"),
    (ResampleBiasedSegmentsStep(feature_list=["A", "B"]),
     "Failed to resample segment during" + " " * 20 + "ResampleBiasedSegmentsStep because there is no mask"
     + " " * 20 + "to define it in pipeline.store.segment_masks[seg]"),
])
def test_without_masks_every_segment_is_reported_and_the_run_fails(stand_ins, gender_params, step_log, caplog, step,
                                                                  message):
    data, debias = repair_setup(stand_ins, gender_params)
    with caplog.at_level(logging.ERROR, logger=step_log.name), pytest.raises(ValueError) as raised:
        step.execute(step_log, debias)
    assert str(raised.value) == f"No segment was resampled by {type(step).__name__}."
    assert [r.getMessage() for r in caplog.records] == [message, message]
    assert data.store.repaired_datasets == [] and debias.store.get("resampling_indx", None) is None


def test_unknown_label_and_wrong_length_mask_are_errors(stand_ins, gender_params, step_log):
    data, debias = repair_setup(stand_ins, gender_params, masks=halves())
    with pytest.raises(KeyError):
        ResampleUnbiasedSegmentsStep(feature_list=["A", "Z"]).execute(step_log, debias)
    debias.store.segment_masks = {"A": np.ones(11, bool)}
    with pytest.raises(IndexError):
        ResampleUnbiasedSegmentsStep(feature_list=["A"]).execute(step_log, debias)
    assert data.store.repaired_datasets == []


def test_without_training_rows_the_validation_split_is_resampled(stand_ins, gender_params, step_log):
    data, debias = repair_setup(stand_ins, gender_params, train_rows=0, valid_rows=6,
                                masks={"A": np.ones(6, bool)})
    ResampleUnbiasedSegmentsStep(feature_list=["A"]).execute(step_log, debias)
    [repaired] = data.store.repaired_datasets
    assert set(repaired.features_training["a"]) <= set(range(100, 106))
    assert repaired.number_of_validation_samples == 6


def test_a_segment_listed_twice_is_resampled_twice(stand_ins, gender_params, step_log):
    data, debias = repair_setup(stand_ins, gender_params, masks=halves())
    ResampleUnbiasedSegmentsStep(feature_list=["A", "A"]).execute(step_log, debias)
    [repaired] = data.store.repaired_datasets
    once = len(debias.store.resampling_indx["A"][0]) * 4
    assert len(repaired.features_training) == 2 * once
    # Every segment draws from the same seed: the two resamples are equal.
    first, second = np.split(repaired.features_training["a"].to_numpy(), 2)
    np.testing.assert_array_equal(first, second)


def test_biased_step_takes_the_store_list_and_shows_plain_values(stand_ins, gender_params, step_log, caplog):
    masks = {0: np.arange(12) < 6, 3: np.arange(12) >= 6}
    biased = [np.int64(0), np.int64(3)]
    data, debias = repair_setup(stand_ins, gender_params, masks=masks, biased=biased)
    step = ResampleBiasedSegmentsStep()
    with caplog.at_level(logging.INFO, logger=step_log.name):
        step.execute(step_log, debias)
    assert step.feature_list is biased
    assert [r.getMessage() for r in caplog.records] == ["Biased Segments = [0, 3]"]
    assert data.store.repaired_datasets[-1].name == "ResampleBiasedSegmentsStep"
    assert data.store.tags[-1] == "Repair - Resample biased groups"
    del debias.store.biased_segment_labels
    step.execute(step_log, debias)
    assert len(data.store.repaired_datasets) == 2


def test_biased_step_without_biased_labels_logs_and_returns(stand_ins, gender_params, step_log, caplog):
    data, debias = repair_setup(stand_ins, gender_params, masks=halves())
    with caplog.at_level(logging.INFO, logger=step_log.name):
        ResampleBiasedSegmentsStep().execute(step_log, debias)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(
        logging.ERROR, "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels "
        "during step ResampleBiasedSegmentsStep")]
    assert debias.store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1)]


def test_biased_step_with_an_empty_list_shows_it_and_fails(stand_ins, gender_params, step_log, caplog):
    _, debias = repair_setup(stand_ins, gender_params, masks=halves(), biased=[])
    with caplog.at_level(logging.INFO, logger=step_log.name), pytest.raises(ValueError):
        ResampleBiasedSegmentsStep().execute(step_log, debias)
    assert [r.getMessage() for r in caplog.records] == ["Biased Segments = []"]


@pytest.mark.parametrize("mask", [list(np.arange(12) < 6), pd.Series(np.arange(12) < 6), np.arange(12) < 6])
def test_custom_step_accepts_any_boolean_sequence(stand_ins, gender_params, step_log, mask):
    data, debias = repair_setup(stand_ins, gender_params)
    ResampleCustomSegmentsStep(segment_masks={"first half": mask}).execute(step_log, debias)
    [repaired] = data.store.repaired_datasets
    assert repaired.name == "ResampleCustomSegmentsStep"
    assert set(repaired.features_training["a"]) <= set(range(6))
    assert data.store.tags[-1] == "Repair - Resample user-defined groups"


def test_custom_step_skips_masks_of_the_wrong_length(stand_ins, gender_params, step_log, caplog):
    data, debias = repair_setup(stand_ins, gender_params)
    masks = {"short": np.ones(11, bool), "long": np.ones(13, bool), "good": np.ones(12, bool)}
    with caplog.at_level(logging.WARNING, logger=step_log.name):
        ResampleCustomSegmentsStep(segment_masks=masks).execute(step_log, debias)
    assert [r.getMessage() for r in caplog.records] == [
        "Length of mask for segment is shorter than the length of the training dataset"] * 2
    assert list(debias.store.resampling_indx) == ["good"]
    caplog.clear()
    ResampleCustomSegmentsStep(segment_masks={"short": np.ones(11, bool)}).execute(step_log, debias)
    assert len(data.store.repaired_datasets) == 1 and list(debias.store.resampling_indx) == ["good"]
    assert len(debias.store.thresholds) == 2


def test_custom_step_needs_masks(stand_ins, gender_params, step_log):
    data, debias = repair_setup(stand_ins, gender_params)
    with pytest.raises(ValueError, match=r"^ResampleCustomSegmentsStep needs segment_masks\.$"):
        ResampleCustomSegmentsStep().execute(step_log, debias)
    assert debias.store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]
    assert data.store.tags[-1] == "Repair - Resample user-defined groups"


def test_repaired_list_is_created_on_the_own_store_when_the_chain_has_none(stand_ins, gender_params, step_log):
    from vexo_lanthor.core.store import Store

    dataset = stand_ins.bias_dataset(segment_frame(12), segment_frame(6))
    store = Store()
    store.dataset, store.bias_params = dataset, gender_params
    pipeline = stand_ins.RepairPipeline(steps=[ResampleCustomSegmentsStep(segment_masks={"all": np.ones(12, bool)})],
                                        store=store)
    pipeline.run()
    assert len(store.repaired_datasets) == 1 and list(store.resampling_indx) == ["all"]


def test_mixed_numeric_features_become_one_float_array(stand_ins, gender_params, step_log):
    train = segment_frame(12).assign(flag=[True, False] * 6, count=np.arange(12))
    dataset = stand_ins.bias_dataset(train, segment_frame(6).assign(flag=True, count=1))
    data = stand_ins.DataPipeline(dataset=dataset, bias_params=gender_params)
    debias = stand_ins.DebiasPipeline(data)
    ResampleCustomSegmentsStep(segment_masks={"all": np.ones(12, bool)}).execute(step_log, debias)
    repaired = data.store.repaired_datasets[-1].features_training
    assert list(repaired.columns) == ["a", "flag", "count"]
    assert set(repaired.dtypes) == {np.dtype(np.float64)}


def test_steps_keep_their_arguments_unchanged():
    masks, labels = {"a": [True]}, ["a"]
    assert ResampleCustomSegmentsStep(0.5, masks).segment_masks is masks
    assert ResampleUnbiasedSegmentsStep(2, labels).feature_list is labels
    assert ResampleBiasedSegmentsStep(feature_list=labels).feature_list is labels
