"""The ready-made pipeline steps: segmenting, per-segment fitting and ranking, profiling, protected statistics,
leakage, neighbours, and the model, metric, binning, repair and KPI steps that the bias pipelines assemble.
"""

from __future__ import annotations

import logging
import warnings
from typing import Callable, List, Optional

import numpy as np
import pandas as pd
from sklearn.cluster import KMeans
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vexo_lanthor.core.algorithms._plain_values import plain_column
from vexo_lanthor.core.applicability import (NotApplicableWarning, apply_to_column, finite_number_columns, group_rows,
                                             values_reason, warn_not_applicable)
from vexo_lanthor.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column, quote_value
from vexo_lanthor.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
from vexo_lanthor.core.metrics.metrics import metric_diff, metric_protected, predictions_changed
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.pipelines import _leakage
from vexo_lanthor.core.pipelines import _model_step_helpers as helpers
from vexo_lanthor.core.pipelines._protected_stats import ProtectedStatsRun
from vexo_lanthor.core.pipelines._step_support import (
    coded_membership,
    as_code,
    divides,
    entropy_or_error,
    first_segment_label,
    fitted_bias_metrics,
    mapping_table,
    publish_segments,
    ranked_within_segment,
    record_thresholds,
    records_json,
    segment_index,
    split_json,
    uses_training_split,
    working_exact_offsets,
    working_feature_frame,
    working_features,
    working_protected,
    working_target,
)
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.utils import flag_biased_groups, split_dataset

class FitModelStep(Step):
    """Step for training the model"""

    def __init__(self, x, y, refit=True):
        self.x = x
        self.y = y
        self.refit = refit

    def execute(self, log, pipeline, **kwargs) -> None:
        model = pipeline.get_model()
        if model.model_fitted is not None and not self.refit:
            return
        log.info("Fitting model" if model.model_fitted is None else "Refitting model")
        model.fit(self.x, self.y)


class CalculateMetricsStep(Step):
    def __init__(self, x=None, pred=None, label=None, protected=None, bias_params=None, metrics: list | None = None):
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params
        self.metrics = [true_pos_rate] if metrics is None else metrics

    def execute(self, log, pipeline, **kwargs) -> None:
        if self.pred is None:
            # Kept on the step: a later run measures these very predictions again.
            self.pred = pipeline.model.predict(self.x)

        def arguments() -> dict:
            return dict(pred=self.pred, label=self.label, protected=self.protected, data=self.x,
                        positive_outcome_label=self.bias_params.positive_outcome_label,
                        negative_outcome_label=self.bias_params.negative_outcome_label,
                        privileged=self.bias_params.privileged, unprivileged=self.bias_params.unprivileged)

        overall, groups, differences = helpers.measure_metrics(self.metrics, arguments,
                                                               difference_before_groups=False)
        names = [metric.__name__ for metric in self.metrics if helpers.metric_results(metric).overall]
        name = pipeline.name
        pipeline.store.computed_metrics[name] = [{key: record.value} for key, record in zip(names, overall)]
        pipeline.store.protected_metrics[name] = groups
        pipeline.store.diff_metrics[name] = differences
        log.info("Computed metrics for the initial dataset")


class GetGroupLabelStep(Step):
    """Step for generating cluster labels"""

    def __init__(self, nr_groups=None, cluster_labels=None, group_def=None):
        self.nr_groups = nr_groups
        self.cluster_labels = cluster_labels
        self.group_def = group_def

    def execute(self, log, pipeline):
        group_def = self.group_def
        if "unsupervised" in group_def:
            pipeline.add_tag("IdentifyBiasSources - groups by unsupervised labels")
        if "feature_level" in group_def:
            pipeline.add_tag("IdentifyBiasSources - groups by feature levels")
        masks, labels, rules = {}, [], {}
        store = pipeline.store
        dataset = store.dataset
        next_label = first_segment_label(store)
        encoder = store.get("encoder", None)
        matrix = working_features(dataset)

        if "unsupervised" in group_def:
            if self.cluster_labels is not None:
                cluster = np.asarray(self.cluster_labels)
                # Checked before anything is written: masks of another length
                # would fail every later step, or select the wrong rows.
                if len(cluster) != matrix.shape[0]:
                    split = "training" if uses_training_split(dataset) else "validation"
                    raise ValueError(f"cluster_labels has {len(cluster)} entries but the {split} split has "
                                     f"{matrix.shape[0]} rows")
                store.segmentation_function = "user_provided"
            else:
                options = {} if self.nr_groups is None else {"nr_groups": self.nr_groups}
                if self.nr_groups == 1:
                    # One cluster holds every row, whatever the features hold.
                    cluster = np.zeros(matrix.shape[0], dtype=np.int32)
                else:
                    # Rows are clustered over the features of finite numbers; the others are left out.
                    # Clusters do not change when a column is moved by a constant: decimals float64 cannot
                    # hold are clustered by their exact offsets.
                    numbers = finite_number_columns(working_exact_offsets(dataset), "Clustering", "kmeans")
                    if numbers.shape[1] == 0:
                        # Nothing to cluster on (every feature text, say): every row is one group.
                        warnings.warn("Clustering 'kmeans' is not applicable to this dataset: no feature holds "
                                      "finite numbers only, so every row is one group", NotApplicableWarning,
                                      stacklevel=2)
                        cluster = np.zeros(matrix.shape[0], dtype=np.int32)
                    else:
                        groups = 10 if self.nr_groups is None else self.nr_groups
                        if isinstance(groups, (int, np.integer)) and groups > numbers.shape[0]:
                            split = "training" if uses_training_split(dataset) else "validation"
                            raise ValueError(
                                f"Clustering 'kmeans' cannot form {groups} groups (nr_groups) from the "
                                f"{numbers.shape[0]} rows of the {split} split: give nr_groups at most "
                                f"{numbers.shape[0]}, or a larger table.")
                        cluster = generate_cluster_labels(numbers, seed=_pipeline_seed(pipeline, type(self).__name__),
                                                          **options)
                store.segmentation_function = "kmeans"
            for value in np.unique(cluster):
                masks[next_label] = cluster == value
                rules[next_label] = f"{store.segmentation_function} segment {value}"
                labels.append(next_label)
                next_label += 1

        if "feature_level" in group_def:
            feature_names = list(dataset.feature_names)
            for name in dataset.categorical_features:
                column = matrix[:, feature_names.index(name)]
                if column.dtype == object:
                    # pandas' NA refuses to be compared: read as NaN, it equals no level.
                    missing = pd.isna(column)
                    if missing.any():
                        column = np.where(missing, np.nan, column)
                # Missing entries form no level.
                for level in _levels(column):
                    masks[next_label] = np.asarray(column == level, dtype=bool)
                    # Written as the condition language reads it back: a text level quoted, a number bare.
                    if encoder is None or name not in encoder:
                        rules[next_label] = f"{quote_column(name)} == {quote_value(level)}"
                    else:
                        decoded = encoder[name].inverse_transform([as_code(level)])[0]
                        rules[next_label] = f"{quote_column(name)} == {quote_value(decoded)}"
                    labels.append(next_label)
                    next_label += 1

        if not masks and store.get("segment_masks", None) is None:
            # No group is a result: the later steps measure no segment (an empty result), never a missing entry.
            warnings.warn(f"No segments: the group definition {list(group_def)} gives no group on this dataset "
                          f"(feature-level groups are made of categorical features, and it has none)", UserWarning,
                          stacklevel=2)
            store.segment_masks, store.segment_business_rules = {}, {}
            if store.get("all_segment_labels", None) is None:
                store.all_segment_labels = []
        publish_segments(store, masks, rules, labels)


def _levels(column: np.ndarray) -> list:
    """The distinct values of a column that are present, in sorted order (by kind, then value, when mixed)."""
    present = column[~pd.isna(column)] if column.dtype.kind in "fO" else column
    try:
        return list(np.unique(present))
    except TypeError:
        return sorted(pd.unique(present), key=lambda value: (type(value).__name__, value))


def _pipeline_seed(pipeline, step_name: str) -> int:
    """The seed of the random draws ``step_name`` makes: the pipeline's ``random_seed``.

    The identify, debias and repair pipelines have one; a plain pipeline of steps does not, and is told so.
    """
    try:
        return pipeline.random_seed
    except AttributeError:
        raise AttributeError(
            f"Step '{step_name}' draws random numbers with its pipeline's random_seed, and the pipeline "
            f"'{pipeline.name}' has none: set one (pipeline.random_seed = 4, the identify pipelines' default) "
            "before running it, or run the step in an identify pipeline.") from None


def generate_cluster_labels(data, seed=2, **kwargs) -> np.ndarray:
    nr_groups = kwargs.get("nr_groups")
    n_clusters = 10 if nr_groups is None else nr_groups
    clustering = KMeans(n_clusters=n_clusters, random_state=seed).fit(data)
    return np.asarray(clustering.labels_)


class FitSegmentStep(Step):
    """Fit a model to every segment in the training dataset

    :param model: the model fitted to every segment.
    :param fit_metrics: metrics computed for each segment to evaluate how well the model fits it.
    :param bias_metric: the metric that encodes a fairness definition; used to rank the segments by bias.
    :param train_model_segment: True trains the model on each segment; False trains it once on the whole
        training split and does not retrain it per segment.
    """

    def __init__(self, model: Model, fit_metrics: Optional[List[Callable]] = None, bias_metric=true_pos_rate,
                 train_model_segment: bool = False):
        self.model = model
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric
        self.train_model_segment = train_model_segment

    def execute(self, log, pipeline):
        store = pipeline.store
        dataset = store.dataset
        model = self.model
        # The features the model reads: all of them as they are, unless the step fits a model that takes numbers
        # only (the default forest), which then reads the columns it can take.
        positions = _fit_on_training(model, dataset) if not getattr(model, "model_fitted", None) else None
        features = working_features(dataset)
        target = working_target(dataset)
        protected = working_protected(dataset)
        model_features = features if positions is None else helpers.model_input(working_feature_frame(dataset),
                                                                                 positions)

        segment_data, segment_fit_metrics, segment_bias_metrics = {}, {}, {}
        segment_bias_metrics_segment, segment_bias_metrics_protected = {}, {}
        failed_fit_segment_labels = []
        first_failure = None
        segment_masks = store.segment_masks
        unfitted = positions == []
        if unfitted:
            # No feature the model can take: no segment is fitted, and the later steps read an empty result.
            failed_fit_segment_labels = list(segment_masks)
            segment_masks = {}

        def metric_arguments(pred, label, held_protected, data):
            # bias_params is read at every use, so a missing entry fails the statement that needs it.
            params = store.bias_params
            return dict(pred=pred, label=label, protected=held_protected, data=data,
                        positive_outcome_label=params.positive_outcome_label,
                        negative_outcome_label=params.negative_outcome_label,
                        privileged=params.privileged, unprivileged=params.unprivileged)

        for label in segment_masks:
            mask = np.asarray(segment_masks[label], dtype=bool)
            seg_features, seg_target, seg_protected = features[mask], target[mask], protected[mask]
            seg_model_features = model_features[mask]
            try:
                train_indx, valid_indx, _ = split_dataset(seg_features, [0.7, 0.3, 0.0], 4)
            except ValueError:
                failed_fit_segment_labels.append(label)
                continue
            train_rows, valid_rows = list(train_indx), list(valid_indx)
            x_train, y_train = seg_model_features[train_rows], seg_target[train_rows]
            x_valid, y_valid, protected_valid = seg_features[valid_rows], seg_target[valid_rows], seg_protected[
                valid_rows]
            x_model_valid = seg_model_features[valid_rows]
            if self.train_model_segment:
                try:
                    model.fit(x_train, y_train)
                except Exception:
                    # The segment is still evaluated, with the model as the failed fit left it.
                    failed_fit_segment_labels.append(label)
            try:
                pred_valid = model.predict(x_model_valid)
                segment_data[label] = (train_indx, valid_indx, pred_valid)
                segment_fit_metrics[label] = {}
                for metric in self.fit_metrics:
                    overall = metric(**metric_arguments(pred_valid, y_valid, protected_valid, x_valid)).value
                    groups = metric_protected(metric=metric, **metric_arguments(
                        pred_valid, y_valid, protected_valid, x_valid))[metric.__name__]
                    segment_fit_metrics[label][metric.__name__] = (overall, groups)
                bias_name = self.bias_metric.__name__
                segment_bias_metrics_segment[label] = self.bias_metric(
                    **metric_arguments(pred_valid, y_valid, protected_valid, x_valid)).value
                segment_bias_metrics[label] = metric_diff(metric=self.bias_metric, **metric_arguments(
                    pred_valid, y_valid, protected_valid, x_valid))[bias_name]
                segment_bias_metrics_protected[label] = metric_protected(metric=self.bias_metric, **metric_arguments(
                    pred_valid, y_valid, protected_valid, x_valid))[bias_name]
            except Exception as error:
                log.exception("Failed to calculate failed_fit_segment_labels")
                failed_fit_segment_labels.append(label)
                first_failure = first_failure or f"{type(error).__name__}: {error}"

        # Only results that exist are written: an earlier run's entries stay otherwise. Without any segment
        # the empty results are written where nothing is held yet: no segment is a result the later steps read.
        for key, value in (("segment_data", segment_data), ("segment_fit_metrics", segment_fit_metrics),
                           ("segment_bias_metrics", segment_bias_metrics),
                           ("failed_fit_segment_labels", failed_fit_segment_labels),
                           ("segment_bias_metrics_segment", segment_bias_metrics_segment),
                           ("segment_bias_metrics_protected", segment_bias_metrics_protected)):
            if value or (not segment_masks and store.get(key, None) is None):
                setattr(store, key, value)
        if first_failure is not None and not segment_bias_metrics:
            # What the later steps name when no segment has bias metrics to read.
            store.failed_fit_error = first_failure


def _fit_on_training(model, dataset) -> Optional[List[int]]:
    """Fit ``model`` on the whole training split. None when it took the features as they are; else the
    positions of the features it was fitted on (empty when it can take none), after a model that takes
    numbers only refused the table: the other features are not applicable, with one warning each."""
    target = np.asarray(dataset.target_training)
    try:
        model.fit(dataset.features_training.to_numpy(), target)
        return None
    except (TypeError, ValueError) as error:
        working = working_feature_frame(dataset)
        frames = [dataset.features_training] + ([] if working is dataset.features_training else [working])
        positions = helpers.model_input_positions(frames, "FitSegmentStep")
        if positions:
            # An error of this fit is the model's own: it propagates.
            model.fit(helpers.model_input(dataset.features_training, positions), target)
        else:
            warnings.warn(f"Step 'FitSegmentStep' is not applicable to this dataset: no feature holds numbers "
                          f"the model can take ({type(error).__name__}: {error}), so no segment is fitted",
                          NotApplicableWarning, stacklevel=3)
        return positions


class RankBiasedSegmentsStep(Step):
    def __init__(self, cutoff=0.4):
        self.cutoff = cutoff

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        record_thresholds(store, [("RankBiasedSegmentsStep", "cutoff", self.cutoff)])
        try:
            segment_bias_metrics = fitted_bias_metrics(store, "RankBiasedSegmentsStep")
        except AttributeError:
            log.exception("There is no segment_bias_metrics in pipeline.store during the execution of the "
                          "RankBiasedSegmentsStep")
            return
        store.biased_segment_labels = flag_biased_groups(segment_bias_metrics, self.cutoff)


class ResampleBiasedSegmentsStep(Step):
    """Equalize the rows with positive and negative outcome for the privileged and unprivileged groups
    of the segments named in feature_list, or else of the segments listed in the store's
    biased_segment_labels.

    ratio_resample (an integer) sets how many rows a resampled group gets, as a balance between
    the smaller and the larger of the privileged and unprivileged groups; 1 gives the larger
    group's size. feature_list is a list of segment names, each resampled with its mask from the
    store's segment_masks.
    """

    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        step_name = type(self).__name__
        bias = _begin_resampling(pipeline, step_name, self.ratio_resample, "Repair - Resample biased groups")
        if self.feature_list is None:
            try:
                # The store's own list object: later changes to it in place reach this step too.
                self.feature_list = pipeline.store.biased_segment_labels
            except AttributeError:
                log.exception("failed to retrieve a list of biased segments from "
                              "pipeline.store.biased_segment_labels during step ResampleBiasedSegmentsStep")
                return
        log.info(f"Biased Segments = {helpers.plain_list(self.feature_list)}")
        segments = _stored_segments(self.feature_list, pipeline.store, log, _BIASED_MISSING_MASK)
        if not _resample_segments(step_name, self.ratio_resample, bias, pipeline, segments):
            raise ValueError(f"No segment was resampled by {step_name}.")


class ResampleUnbiasedSegmentsStep(Step):
    """Equalize the rows with positive and negative outcome for the privileged and unprivileged groups
    of the segments named in feature_list, or else of the segments that are not in the store's
    biased_segment_labels, that is the groups not identified as biased.

    ratio_resample sets how many rows the resampled data gets, as a balance between the largest
    and the smallest row count of the privileged and unprivileged groups; 1 means the largest
    count. feature_list names segments, each resampled with its mask from the store's
    segment_masks.
    """

    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def execute(self, log, pipeline, **kwargs) -> None:
        step_name = type(self).__name__
        bias = _begin_resampling(pipeline, step_name, self.ratio_resample, "Repair - Resample unbiased groups")
        if self.feature_list is None:
            try:
                all_labels = pipeline.store.all_segment_labels
                biased = pipeline.store.biased_segment_labels
            except AttributeError:
                log.exception("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels "
                              "and a list of biased segments from pipeline.store.biased_segment_labels during step "
                              "ResampleUnbiasedSegmentsStep")
                return
            biased = set(biased)
            # In the order the segments were found, so that repeated runs build the same training split.
            self.feature_list = [label for label in dict.fromkeys(all_labels) if label not in biased]
        segments = _stored_segments(self.feature_list, pipeline.store, log, _UNBIASED_MISSING_MASK)
        if not _resample_segments(step_name, self.ratio_resample, bias, pipeline, segments):
            raise ValueError(f"No segment was resampled by {step_name}.")


def resample_group(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio,
                   random_seed):
    label = np.asarray(label)
    protected = np.asarray(protected)
    unprivileged_rows = group_rows(protected, unprivileged)
    privileged_rows = group_rows(protected, privileged)
    positive_rows = label == positive_outcome
    negative_rows = label == negative_outcome
    cells = (unprivileged_rows & positive_rows, privileged_rows & positive_rows,
             unprivileged_rows & negative_rows, privileged_rows & negative_rows)
    targets = []
    for first, second in ((cells[0], cells[1]), (cells[2], cells[3])):
        smaller, larger = sorted((int(np.count_nonzero(first)), int(np.count_nonzero(second))))
        targets.append(int(smaller * (1 - ratio) + larger * ratio))
    # One generator per call: every segment resampled with one seed starts from the same state.
    generator = np.random.default_rng(seed=random_seed)
    positions = [np.flatnonzero(cell).astype(np.int64, copy=False) for cell in cells]
    for first, target in ((0, targets[0]), (2, targets[1])):
        if target > 0 and len(positions[first]) and len(positions[first + 1]):
            # The larger cell is drawn too, even when it already has the target count.
            for cell in (first, first + 1):
                positions[cell] = generator.choice(positions[cell], size=target, replace=True)
    taken = np.concatenate(positions)
    return np.asarray(data)[taken], label[taken], protected[taken], tuple(positions)


def make_repaired_dataset(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                          protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name):
    history = parent_dataset.history
    protected_name = parent_dataset.protected_name
    return BiasPandasDataset(x_train=x_train_r, y_train=y_train_r, protected_train=protected_train_r,
                             x_valid=x_valid_r, y_valid=y_valid_r, protected_valid=protected_valid_r,
                             x_test=x_test_r, y_test=y_test_r, protected_test=protected_test_r, col=col,
                             history=history, protected_name=protected_name, name=name)


_BIASED_MISSING_MASK = ("Failed to resample segment during" + " " * 20 + "ResampleBiasedSegmentsStep because there "
                        "is no mask" + " " * 20 + "to define it in pipeline.store.segment_masks[seg]")
_UNBIASED_MISSING_MASK = ("Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask "
                          "to define it in pipeline.store.segment_masks[seg]")


def _begin_resampling(pipeline, step_name: str, ratio, tag: str) -> tuple:
    """Record the ratio and the tag of a resampling run; the four bias fields it resamples with."""
    record_thresholds(pipeline.store, [(step_name, "ratio_resample", ratio)])
    pipeline.add_tag(tag)
    bias_params = pipeline.store.bias_params
    return (bias_params.positive_outcome_label, bias_params.negative_outcome_label, bias_params.privileged,
            bias_params.unprivileged)


def _stored_segments(labels, store, log, missing_mask_message: str):
    """(label, mask) for each label with the masks of the store's segment_masks.

    Without segment_masks each label is reported and skipped; a label missing
    from the masks is an error.
    """
    def pairs(n_rows: int):
        # No length check here: a stored mask of another length fails at the row selection.
        for label in labels:
            try:
                masks = store.segment_masks
            except AttributeError:
                log.exception(missing_mask_message)
                continue
            yield label, masks[label]

    return pairs


def _resample_segments(step_name: str, ratio, bias: tuple, pipeline, segments) -> bool:
    """Resample every segment of ``segments`` and store the repaired dataset built of them.

    ``segments`` takes the working split's row count and yields (label, mask)
    pairs.  The working split is the training split, or the validation split
    when there are no training rows.  Returns whether any segment was
    resampled; nothing is stored otherwise.
    """
    store = pipeline.store
    dataset = store.dataset
    if uses_training_split(dataset):
        features, target, protected = dataset.features_training, dataset.target_training, dataset.protected_training
    else:
        features, target = dataset.features_validation, dataset.target_validation
        protected = dataset.protected_validation
    kinds = features.dtypes
    features = helpers.feature_array(features)
    target, protected = target.to_numpy(), protected.to_numpy()

    rep_x_train, rep_y_train, rep_protected_train, rep_indx = [], [], [], {}
    for label, mask in segments(len(features)):
        rows = np.asarray(mask, dtype=bool)
        new_x, new_y, new_protected, positions = resample_group(
            features[rows], target[rows], protected[rows], *bias, ratio, _pipeline_seed(pipeline, step_name))
        rep_x_train.append(new_x)
        rep_y_train.append(new_y)
        rep_protected_train.append(new_protected)
        rep_indx[label] = positions
    if not rep_x_train:
        return False

    x_train_r = pd.DataFrame(np.concatenate(rep_x_train, axis=0), columns=list(dataset.feature_names))
    if features.dtype == object:
        # The rows of a table of mixed kinds went through one object array: each column gets its type back.
        x_train_r = x_train_r.astype(dict(zip(x_train_r.columns, kinds)))
    repaired = make_repaired_dataset(
        parent_dataset=dataset,
        x_train_r=x_train_r,
        y_train_r=pd.Series(np.concatenate(rep_y_train), name=dataset.target_name),
        protected_train_r=pd.Series(np.concatenate(rep_protected_train), name=dataset.protected_name),
        x_valid_r=dataset.features_validation, y_valid_r=dataset.target_validation,
        protected_valid_r=dataset.protected_validation, x_test_r=dataset.features_testing,
        y_test_r=dataset.target_testing, protected_test_r=dataset.protected_testing, col=dataset.col,
        name=step_name)
    try:
        store.repaired_datasets
    except AttributeError:
        store.repaired_datasets = []
    # A parent store's list grows in place: in a debias run that is the data pipeline's list.
    store.repaired_datasets.append(repaired)
    store.resampling_indx = rep_indx
    return True


class ResampleCustomSegmentsStep(Step):
    """Equalize the rows with positive and negative outcome for the privileged and unprivileged groups
    given by the caller in segment_masks.

    ratio_resample sets how many rows the resampled data gets, as a balance between the largest
    and the smallest row count of the privileged and unprivileged groups; 1 means the largest
    count. segment_masks maps a mask name (any name) to a boolean array as long as the training
    split that marks the group's members.
    """

    def __init__(self, ratio_resample=1, segment_masks=None):
        self.ratio_resample = ratio_resample
        self.segment_masks = segment_masks

    def execute(self, log, pipeline, **kwargs) -> None:
        step_name = type(self).__name__
        bias = _begin_resampling(pipeline, step_name, self.ratio_resample, "Repair - Resample user-defined groups")
        masks = self.segment_masks

        def segments(n_rows: int):
            if masks is None:
                raise ValueError("ResampleCustomSegmentsStep needs segment_masks.")
            for label, mask in masks.items():
                if len(mask) != n_rows:
                    log.warning("Length of mask for segment is shorter than the length of the training dataset")
                    continue
                yield label, mask

        _resample_segments(step_name, self.ratio_resample, bias, pipeline, segments)


class FitRepairedModelStep(Step):
    """Fit the model to a repaired dataset in the pipeline store."""

    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True):
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.refit = refit

    def execute(self, log, pipeline, **kwargs) -> None:
        try:
            pipeline.store.repaired_datasets
        except AttributeError:
            log.exception("No repaired datasets are available in the" + " " * 16
                          + "pipeline store for the FitRepairedModelStep")
            return
        try:
            dataset = helpers.choose_repaired_dataset(pipeline.store.repaired_datasets,
                                                      self.repaired_dataset_index, self.repaired_dataset_id)
        except IndexError:
            log.exception("There were no repaired datasets available")
            return
        model = pipeline.get_model()
        if model.model_fitted is None:
            log.info("Fitting model")
        elif self.refit:
            log.info("Refitting model")
        else:
            return
        model.fit(dataset.features_training.to_numpy(), dataset.target_training.to_numpy())


class CalculateRepairedMetricsStep(Step):
    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None,
                 step_metrics: list | None = None):
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.pred = pred
        self.step_metrics = step_metrics

    def execute(self, log: logging.Logger, pipeline, **kwargs) -> None:
        message = " There is no repaired dataset available for CalculateRepairedMetricsStep"
        store = pipeline.store
        try:
            store.repaired_datasets
        except AttributeError:
            log.exception(message)
            return
        try:
            dataset = helpers.choose_repaired_dataset(store.repaired_datasets, self.repaired_dataset_index,
                                                      self.repaired_dataset_id)
        except IndexError:
            log.exception(message)
            return
        if self.pred is None:
            # Kept on the step: a later run measures these very predictions again.
            self.pred = pipeline.model.predict(dataset.features_validation)
        metrics = pipeline.metrics
        if self.step_metrics:
            # The pipeline's metrics first, then the step's new ones, each once.
            metrics = list(dict.fromkeys([*metrics, *self.step_metrics]))
        label, protected, data = dataset.target_validation, dataset.protected_validation, dataset.features_validation

        def arguments() -> dict:
            bias_params = store.bias_params
            return dict(pred=self.pred, label=label, protected=protected, data=data,
                        positive_outcome_label=bias_params.positive_outcome_label,
                        negative_outcome_label=bias_params.negative_outcome_label,
                        privileged=bias_params.privileged, unprivileged=bias_params.unprivileged)

        overall, groups, differences = helpers.measure_metrics(metrics, arguments, difference_before_groups=True)
        name = pipeline.name
        store.computed_metrics[name] = overall
        store.diff_metrics[name] = differences
        store.protected_metrics[name] = groups
        log.info("Computed metrics for the repaired dataset")


class CalculatePipelineChangeStatsStep(Step):
    """Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline with a repaired dataset."""  # noqa: E501

    def __init__(self, baseline_pipeline=None, metrics: list | None = None):
        self.metrics = metrics if metrics else [predictions_changed]
        self.baseline_pipeline = baseline_pipeline

    def execute(self, log, pipeline, **kwargs) -> None:
        try:
            dataset = pipeline.store.repaired_datasets[-1]
        except IndexError:
            log.exception("There are no repaired datasets to compare to the initial dataset")
            return
        try:
            model = pipeline.get_model()
            if model.model_fitted is None:
                log.info("Fitting model on the repaired dataset")
                model.fit(dataset.features_training.to_numpy(), dataset.target_training.to_numpy())
        except AttributeError:
            log.exception("The pipeline does not have an available model")
            return
        predictions = model.predict(dataset.features_validation)
        try:
            baseline_dataset = self.baseline_pipeline.store.dataset
        except AttributeError:
            log.exception("There is no dataset available for the baseline pipeline")
            return
        try:
            baseline_model = self.baseline_pipeline.get_model()
            if baseline_model.model_fitted is None:
                log.info("Fitting model on the baseline pipeline dataset")
                baseline_model.fit(baseline_dataset.features_training.to_numpy(),
                                   baseline_dataset.target_training.to_numpy())
        except AttributeError:
            log.exception("There is no model available for the baseline pipeline")
            return
        baseline_predictions = baseline_model.predict(baseline_dataset.features_validation)
        if len(baseline_predictions) != len(predictions):
            raise IndexError(
                "The length of the array with model predictions for the baseline pipeline validation dataset is "
                "different than the length of the array with model predictions for the pipeline validation "
                "dataset. The two arrays with predictions cannot be compared")
        for metric in self.metrics:
            bias_params = pipeline.store.bias_params
            pipeline.store.compared_pred_metrics = metric(
                predi=baseline_predictions, predf=predictions,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label)
            log.info("Compare pipeline predictions")


class BinningStep(Step):
    """Bin the dataset

    binning_quantiles specifies how the features are binned: at ten quantiles when not given.
    """

    def __init__(self, binning_quantiles=None):
        self.binning_quantiles = binning_quantiles if binning_quantiles else [
            0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]

    def execute(self, log, pipeline) -> None:
        dataset = pipeline.store.dataset
        n_features = len(dataset.feature_names)
        split_rows = (dataset.number_of_training_samples, dataset.number_of_validation_samples,
                      dataset.number_of_testing_samples)
        # Every column is overwritten below: no need to initialise.
        binned = [np.empty((n_rows, n_features), dtype=np.float64) for n_rows in split_rows]
        feature_names = dataset.feature_names
        continuous = dataset.continuous_features
        feature_thresholds = {}
        if continuous is None:
            log.info("Nothing to bin, all columns have categorical data")
            return
        columns = list(dataset.feature_names)
        frames = (dataset.features_training, dataset.features_validation, dataset.features_testing)
        continuous = set(continuous)
        for position, name in enumerate(feature_names):
            # Column by column: a whole-table conversion of mixed types goes through an object array.
            try:
                values = [helpers.float_column(frame, position, "bin") for frame in frames]
            except ValueError:
                # Text has no bins: the binned table holds the column as missing.
                reason = next(filter(None, (values_reason(frame.iloc[:, position]) for frame in frames)),
                              "it holds values that are not numbers")
                warn_not_applicable("Step", "BinningStep", name, reason)
                for table in binned:
                    table[:, position] = np.nan
                continue
            if name not in continuous:
                for table, column in zip(binned, values):
                    table[:, position] = column
                continue
            source = values[0] if split_rows[0] > 0 else values[1]
            # Missing values neither shape the thresholds nor get a bin: they stay NaN. Infinite values do not
            # shape them either, and land in the first or last bin.
            if not len(source):
                raise ValueError(f"Cannot bin feature {helpers.plain_list([name])[0]!r}: "
                                 f"no non-missing training or validation values.")
            finite = source[np.isfinite(source)]
            if not len(finite):
                # No value to place thresholds at (every cell missing or infinite): the column is left out as a
                # text column is, the binned table holding it as missing.
                reason = ("it holds no value" if np.isnan(source).all()
                          else "it holds no finite value") + " in the split the thresholds are taken from"
                warn_not_applicable("Step", "BinningStep", name, reason)
                for table in binned:
                    table[:, position] = np.nan
                continue
            thresholds = np.quantile(finite, self.binning_quantiles, axis=0)
            feature_thresholds[name] = thresholds
            for table, column in zip(binned, values):
                # With right=True a value's bin is the number of thresholds strictly below it.
                table[:, position] = np.digitize(column, thresholds, right=True)
                missing = np.isnan(column)
                if missing.any():
                    table[missing, position] = np.nan
        x_train_b, x_valid_b, x_test_b = (pd.DataFrame(table, columns=columns) for table in binned)
        col = {"features_col": list(dataset.feature_names), "cat_col": list(dataset.categorical_features),
               "cont_col": list(dataset.continuous_features)}
        binned_dataset = make_binned_dataset(
            dataset, x_train_b, dataset.target_training, dataset.protected_training, x_valid_b,
            dataset.target_validation, dataset.protected_validation, x_test_b, dataset.target_testing,
            dataset.protected_testing, col, None)
        pipeline.store.binned_dataset = binned_dataset
        pipeline.store.feature_thresholds = feature_thresholds


def make_binned_dataset(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b,
                        protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name):
    """create a binned dataset"""
    return BiasPandasDataset(x_train=x_train_b, y_train=y_train_b, protected_train=protected_train_b,
                             x_valid=x_valid_b, y_valid=y_valid_b, protected_valid=protected_valid_b,
                             x_test=x_test_b, y_test=y_test_b, protected_test=protected_test_b, col=col,
                             history=parent_dataset.history, name=name)


class NearestNeighborsStep(Step):
    """Calculate nearest neighbors for the pipeline dataset.

    Writes ``nearest_neighbors`` to the store: the neighbour positions "indxs" and their "distances", from
    scikit-learn's neighbour search.

    :param n_neighbors: number of neighbours identified per row (10 by default); the smallest number worth
        analysing, to be raised when optimising results.
    :param scale_data: standardise the data before the search (the default).
    """

    def __init__(self, n_neighbors=10, scale_data=True):
        self.nr_neighbors = n_neighbors
        self.scale_data = scale_data

    def execute(self, log, pipeline):
        store = pipeline.store
        try:
            store.thresholds
        except AttributeError:
            store.thresholds = []
        store.thresholds.extend([("NearestNeighborsStep", "scale_data", self.scale_data)])
        dataset = store.dataset
        try:
            data = dataset.features_training.to_numpy()
        except AttributeError:
            log.exception("No dataset available at pipeline.store.dataset                for NearestNeighborsStep")
            return
        if self.scale_data:
            data = StandardScaler().fit(data).transform(data)
        search = NearestNeighbors(n_neighbors=self.nr_neighbors, algorithm="ball_tree").fit(data)
        distances, positions = search.kneighbors(data)
        store.nearest_neighbors = {"indxs": positions, "distances": distances}


class ProfilerStep(Step):
    """Calculate entropy for every group * feature combination

    Also calculates the relative entropy (features are binned before this step; the training dataset is used),
    and a descriptive metric for every group and feature - average, index based on average.

    :param descriptive_metric: the metric used to describe the feature chosen for that respective group
        (the mean by default).
    :param index_threshold: the % difference in averages that is significant enough to note.
    :param limited_features_threshold: how big the difference in equal opportunity between demographic groups
        must be to matter.
    """

    def __init__(self, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                 group_threshold=1000):
        self.descriptive_metric = descriptive_metric
        self.index_threshold = index_threshold
        self.limited_features_threshold = limited_features_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        store = pipeline.store
        record_thresholds(store, [("ProfilerStep", "descriptive_metric", self.descriptive_metric),
                                  ("ProfilerStep", "index_threshold", self.index_threshold),
                                  ("ProfilerStep", "limited_features_threshold", self.limited_features_threshold),
                                  ("ProfilerStep", "group_threshold", self.group_threshold)])
        above_bound = 100 + self.index_threshold
        below_bound = 100 - self.index_threshold
        dataset = store.dataset
        frame = working_feature_frame(dataset)
        feature_names = list(dataset.feature_names)
        metric = self.descriptive_metric
        metric_name = getattr(metric, "__name__", repr(metric))
        # Each column keeps its own type: beside a text column the table's values are objects.
        columns = [np.ascontiguousarray(plain_column(frame.iloc[:, i])) for i in range(frame.shape[1])]
        # Column-wide values once per run: the overall metric and the entropy (or its error). A feature the
        # metric cannot take (the mean of text) is left out with one warning.
        overall = {}
        for i, feature_name in enumerate(feature_names):
            applies, value = apply_to_column("Descriptive metric", metric_name, feature_name, metric, columns[i])
            if applies:
                overall[i] = value
        overall_entropy = {}

        rows, entropy_failed, relative_failed = [], [], []
        segment_masks = store.segment_masks
        for label in segment_masks:
            mask = np.asarray(segment_masks[label], dtype=bool)
            group_volume = int(np.count_nonzero(mask))
            for i, feature_name in enumerate(feature_names):
                if i not in overall:
                    continue
                all_values = columns[i]
                segment_values = all_values[mask]
                segment_entropy = entropy_or_error(segment_values)
                if isinstance(segment_entropy, Exception):
                    entropy_failed.append((label, feature_name))
                if i not in overall_entropy:
                    overall_entropy[i] = entropy_or_error(all_values)
                if isinstance(segment_entropy, Exception) or not divides(segment_entropy, overall_entropy[i]):
                    relative_failed.append((label, feature_name))
                s = metric(segment_values)
                o = overall[i]
                index = segment_index(s, o)
                if index is None:
                    comparison = ranking = None
                else:
                    ranking = abs(index - 100)
                    if index > above_bound:
                        comparison = "above_average"
                    elif index < below_bound:
                        comparison = "below_average"
                    else:
                        comparison = "within_avg_interval"
                rows.append((label, feature_name, o, s, index, ranking, comparison, group_volume))

        profile = pd.DataFrame(rows, columns=["segment", "feature_name", "feature_all_statistic",
                                              "feature_segment_statistic", "feature_segment_index",
                                              "feature_index_ranking", "comparison_with_average", "group_volume"])
        # Nullable integers: an index that has no value (a NaN statistic) stays missing, the others integers.
        profile["feature_segment_index"] = profile["feature_segment_index"].astype("Int64")
        profile["feature_index_ranking"] = profile["feature_index_ranking"].astype("Int64")
        profile["rank_index"] = ranked_within_segment(profile, "feature_index_ranking").astype(float)
        bias = mapping_table(fitted_bias_metrics(store, "ProfilerStep"), "equal_opp_diff", profile["segment"])
        if profile.empty or bias.empty:
            # A side without rows joins nothing; the other side's rows stand alone with missing values.
            joined = pd.concat([profile, bias], ignore_index=True) if not bias.empty else profile.assign(
                equal_opp_diff=np.nan)
        else:
            joined = profile.merge(bias, on="segment", how="outer")
        joined["equal_opp_diff"] = joined["equal_opp_diff"].astype(float)
        joined["limited_features_issue"] = np.where(joined["equal_opp_diff"] > self.limited_features_threshold,
                                                    "limited_features_issue", "no_issue")
        ordered = joined.sort_values(["segment", "rank_index"], ascending=False, na_position="last")
        clean = ordered[ordered["group_volume"] >= self.group_threshold]
        top5 = (clean.sort_values(["segment", "rank_index"], na_position="last").groupby("segment", sort=False)
                .head(5)[["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                          "comparison_with_average", "group_volume"]])
        store.profiler_dataframe_clean = clean
        store.profiler_dataframe_top5 = top5
        store.profiler_json = split_json(clean)
        store.profiler_json_top5 = records_json(top5)
        if entropy_failed:
            store.entropy_segment_failed = entropy_failed
        if relative_failed:
            store.relative_entropy_segment_failed = relative_failed


class ProtectedStatsStep(Step):
    """Calculate stats for unprivileged vs. privileged groups

    Counts the samples per outcome and group, with the difference unprivileged minus privileged; correlates
    each feature with the prediction, split by privilege, and takes the difference; correlates the protected
    attribute with each feature of interest; leaves out groups with too few rows (``group_threshold``: the
    number of rows a group needs so as not to be dropped); applies the thresholds that make an issue; assigns
    ranks. Outputs three tables with their JSON forms (volumes per group and outcome with their difference and
    issue label; correlation per feature for privileged and unprivileged with difference, issue label and rank;
    correlation of feature and protected attribute with issue label and rank) and a list of issues (segment,
    issue, related features) of six kinds: low group volume, sample size, sample skew, limited features,
    correlation and proxy.
    """

    def __init__(self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2,
                 unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2,
                 proxy_threshold=0.5, group_threshold=1000, continuous_continuous_measure=pearsons,
                 categorical_categorical_measure=cramersv, binary_continuous_measure=pointbiserial,
                 categorical_continuous_measure=rankbiserial):
        self.low_priv_sample_threshold = low_priv_sample_threshold
        self.low_unpriv_sample_threshold = low_unpriv_sample_threshold
        self.priv_skew_threshold = priv_skew_threshold
        self.unpriv_skew_threshold = unpriv_skew_threshold
        self.limited_features_threshold = limited_features_threshold
        self.correlation_threshold = correlation_threshold
        self.proxy_threshold = proxy_threshold
        self.group_threshold = group_threshold
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def execute(self, log, pipeline):
        ProtectedStatsRun(self, pipeline).run()


class DataPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "data pipeline"

    def execute(self, log, pipeline) -> None:
        store = pipeline.store
        tags = store.tags
        store.set_default("kpis", {})
        kpis = store.kpis
        kpis["nr_pipelines_run"] = 1
        kpis["types_pipeline_run"] = helpers.distinct_tags(tags)
        try:
            dataset = store.dataset
        except AttributeError:
            log.exception("There is no dataset available for the baseline pipeline")
            return
        try:
            model = pipeline.get_model()
            if model.model_fitted is None:
                log.info("Fitting model on the baseline pipeline dataset")
                model.fit(dataset.features_training.to_numpy(), dataset.target_training.to_numpy())
        except AttributeError:
            log.exception("There is no model available for the baseline pipeline")
            return
        predictions = model.predict(dataset.features_validation)
        kpis.update(helpers.mislabelling_kpis(predictions, dataset.target_validation, dataset._protected_valid,
                                              store.bias_params, log))
        # Only a debias run measures an improvement over this baseline.
        for improvement, _ in helpers.IMPROVEMENTS:
            kpis[improvement] = 0


class DebiasPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "debias pipeline"

    def execute(self, log, pipeline) -> None:
        store = pipeline.store
        try:
            issues_summary = store.issues_summary
        except AttributeError:
            # No protected-attribute statistics ran on this store chain: nothing to sum up.
            return
        nr_issues_found = sum(len(segments) for segments in issues_summary["segments"])
        nr_issues_tested = store.nr_issues_tested * len(pipeline.get_identify_segment_all_labels())
        kpis = store.kpis
        kpis["nr_issues_found"] = nr_issues_found
        kpis["nr_issues_tested"] = nr_issues_tested
        tags = store.tags
        kpis["nr_pipelines_run"] = 0
        kpis["types_pipeline_run"] = helpers.distinct_tags(tags)
        try:
            dataset = store.repaired_datasets[-1]
        except IndexError:
            dataset = store.dataset
        try:
            model = pipeline.get_model()
            if model.model_fitted is None:
                log.info("Fitting model on the repaired dataset")
                model.fit(dataset.features_training.to_numpy(), dataset.target_training.to_numpy())
        except AttributeError:
            log.exception("The pipeline does not have an available model")
            return
        predictions = model.predict(dataset.features_validation)
        # Read before this step overwrites the entries of the same names (often in the same dictionary).
        baseline_kpis = pipeline.data_pipeline.store.kpis
        baselines = [baseline_kpis[name] for name in helpers.BASELINE_KPIS]
        figures = helpers.mislabelling_kpis(predictions, dataset.target_validation, dataset._protected_valid,
                                            store.bias_params, log)
        kpis.update(figures)
        improvements = {improvement: helpers.improvement(figures[figure], baseline)
                        for (improvement, figure), baseline in zip(helpers.IMPROVEMENTS, baselines)}
        kpis.update(improvements)


class TargetLeakageStep(Step):
    """Assess whether there is target data leakage: whether the features used by the model are highly correlated
    with the target. Outputs a table and its JSON form with the metric value and the issue.

    :param issue_metric: the measure, numpy's correlation coefficient by default.
    :param issue_threshold: the absolute measure value above which a feature leaks (0.9 by default).
    :param group_threshold: the number of rows a segment needs to raise an issue.
    """

    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        _leakage.run_leakage(self, pipeline, _leakage.TARGET)


class DemographicLeakageStep(Step):
    """Assess whether there is demographic data leakage: whether the features used by the model are highly
    correlated with the protected attribute. Outputs a table and its JSON form with the metric value and the issue.

    :param issue_metric: the measure, numpy's correlation coefficient by default.
    :param issue_threshold: the absolute measure value above which a feature leaks (0.9 by default).
    :param group_threshold: the number of rows a segment needs to raise an issue.
    """

    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        _leakage.run_leakage(self, pipeline, _leakage.DEMOGRAPHIC)


class GetTreeSegmentLabelStep(Step):
    """Step for generating cluster labels"""

    def __init__(self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, group_threshold=1000,
                 max_tree_depth=5, continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial):
        self.proxy_threshold = proxy_threshold
        self.skew_threshold = skew_threshold
        self.correlation_threshold = correlation_threshold
        self.group_threshold = group_threshold
        self.max_tree_depth = max_tree_depth
        self.continuous_continuous_measure = continuous_continuous_measure
        self.categorical_categorical_measure = categorical_categorical_measure
        self.binary_continuous_measure = binary_continuous_measure
        self.categorical_continuous_measure = categorical_continuous_measure

    def execute(self, log, pipeline):
        store = pipeline.store
        dataset = store.dataset
        params = store.bias_params
        protected_name = params.protected
        protected = np.asarray(dataset.protected_training)
        table = dataset.features_training
        table[protected_name] = protected
        pipeline.add_tag("IdentifyBiasSources - group by tree segmentation")

        continuous = dataset.continuous_features
        categorical = dataset.categorical_features
        segments: dict = {}
        measure_dict = {"proxy": {}, "correlation": {}}
        positive, negative = params.positive_outcome_label, params.negative_outcome_label
        # A store without an encoder holds its categories as they are, as the group-label step reads it.
        encoders = store.get("encoder", None)
        measures = dict(cont_cont_measure=self.continuous_continuous_measure,
                        binary_cont_measure=self.binary_continuous_measure,
                        cat_cat_measure=self.categorical_categorical_measure,
                        cat_cont_measure=self.categorical_continuous_measure)
        common = dict(categorical=categorical, continuous=continuous, protected=protected_name, encoders=encoders)
        # The proxy tree measures the feature against privileged membership coded 1/0: its groups and classes
        # are the caller's, never guessed from the values (a split holding one group has no other to guess).
        proxy_config = dict(common, threshold=self.proxy_threshold, **measures, privileged=params.privileged,
                            unprivileged=params.unprivileged, positive_class=[1.0], negative_class=0.0)
        # The trees measure the feature against privileged membership and the positive outcome, coded 1/0
        # from the caller's groups and label, so a text protected attribute or target is measured too.
        correlation_config = dict(common, threshold=self.correlation_threshold, **measures,
                                  privileged=params.privileged, unprivileged=params.unprivileged,
                                  positive_class=[1.0], negative_class=0.0)
        skew_config = dict(common, threshold=self.skew_threshold, privileged=params.privileged,
                           unprivileged=params.unprivileged, positive_class=[positive], negative_class=negative)
        target = np.asarray(dataset.target_training)
        privileged_flags = coded_membership(dataset.protected_training, params.privileged)
        positive_flags = coded_membership(dataset.target_training, [positive])

        for column in table.columns:
            if column == protected_name:
                continue
            proxy_config["score_feature"] = column
            correlation_config["score_feature"] = column
            # A tree whose measure cannot take the feature (text for a point-biserial correlation) is not
            # applicable to it: one warning, and the feature's other tree still grows.
            log.info("Checking proxy for feature " + str(column))
            applies, proxy_tree = apply_to_column(
                "Proxy tree", "ProxyIssueDecisionTree", column, ProxyIssueDecisionTree, table, privileged_flags,
                max_depth=self.max_tree_depth, min_samples=self.group_threshold, **proxy_config)
            if applies:
                log.info("Calculated proxy using " + proxy_tree.score_measure.__name__)
                measure_dict["proxy"][column] = proxy_tree.score_measure
            log.info("Checking correlation for feature " + str(column))
            correlation_applies, correlation_tree = apply_to_column(
                "Correlation tree", "CorrelationIssueDecisionTree", column, CorrelationIssueDecisionTree, table,
                positive_flags, max_depth=self.max_tree_depth, min_samples=self.group_threshold, **correlation_config)
            if correlation_applies:
                log.info("Calculated correlation using " + correlation_tree.score_measure.__name__)
                measure_dict["correlation"][column] = correlation_tree.score_measure
            # A name already reported keeps its place and takes the later mask.
            if applies:
                segments.update(proxy_tree.get_segments())
            if correlation_applies:
                segments.update(correlation_tree.get_segments())

        log.info("Checking Skew")
        skew_tree = SkewIssueDecisionTree(table, target, min_samples=self.group_threshold, **skew_config)
        segments.update(skew_tree.get_segments())

        store.segmentation_function = "tree_segmentation"
        store.measure_dict = measure_dict
        if not segments:
            segments["All"] = [True] * len(target)
        masks, rules, labels = {}, {}, []
        # Labels start at 0 on every run, whatever the store already holds.
        for label, (name, mask) in enumerate(segments.items()):
            labels.append(label)
            masks[label] = mask
            rules[label] = name
        publish_segments(store, masks, rules, labels)
