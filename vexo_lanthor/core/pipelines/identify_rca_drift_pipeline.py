"""Drift root-cause search: the feature and target drift steps, which grow a drift tree per measure, side (and
feature) between a base and a comparison dataset, their two pipelines, and Scott's-rule common bin edges.
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset, VexoDriftDecisionTreePandas
from vexo_lanthor.core.algorithms.drift_dataset_decision_tree import driver_twins, search_together
from vexo_lanthor.core.algorithms._plain_values import plain_values
from vexo_lanthor.core.applicability import name_the_column
from vexo_lanthor.core.datasets import AbstractDataset
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.utils import (
    MAX_HISTOGRAM_BINS,
    combined_extreme,
    numeric_breakpoints,
    shared_halves,
    shared_tables,
    shared_target_categorical,
)
from vexo_lanthor.core.measures import DriftMeasure
from vexo_lanthor.core.measures.drift_measures import measure_column
from vexo_lanthor.core.pipelines import _rca_support as rca
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store

__all__ = [
    "calculate_breakpoints",
    "RCAFeatureDriftSegmentsStep",
    "RCATargetDriftSegmentsStep",
    "IdentifyFeatureDriftIssuesRCA",
    "IdentifyTargetDriftIssuesRCA",
]

# The kind of values a drift measure compares: the base values and the comparison values of one column.
S = TypeVar("S")


def calculate_breakpoints(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, name: str) -> np.ndarray:
    combined_count = base_dataset.number_of_samples + comparison_dataset.number_of_samples
    combined_std = base_dataset.feature_combined_std(comparison_dataset, name=name)
    # A side without values (NaN extreme) is left out: max and min would answer by argument order.
    combined_max = combined_extreme(max, base_dataset.feature_max(name), comparison_dataset.feature_max(name))
    combined_min = combined_extreme(min, base_dataset.feature_min(name), comparison_dataset.feature_min(name))

    if combined_std > 0.0:
        bin_width = 3.49 * combined_std / combined_count ** 0.3333333333333333
        number_of_bins = (combined_max - combined_min) / bin_width if bin_width > 0.0 else np.inf
        # One far outlier makes the width tiny (or 0, an infinite count that no range can hold): the count is
        # capped as the dataset histograms cap it. The negation also catches NaN.
        if not number_of_bins <= MAX_HISTOGRAM_BINS:
            number_of_bins = MAX_HISTOGRAM_BINS
    else:
        number_of_bins = 1

    # k = 0 .. ceil(number_of_bins): a fractional count puts the last edge beyond the maximum.
    steps = np.arange(number_of_bins + 1)
    return np.asarray(combined_min + steps * (combined_max - combined_min) / number_of_bins, dtype=float)


def _breakpoints_of(base: AbstractDataset, comparison: AbstractDataset, name: str,
                    is_categorical: bool, extremes: rca.Once) -> Optional[np.ndarray]:
    """Common bin edges of a continuous column over both datasets; a categorical one has none, nor one whose
    values are not numbers and have no spread (instants): each measure then says whether it takes them."""
    if is_categorical:
        return None
    return numeric_breakpoints(base, comparison, name, extremes().get(name))


def _extremes(base: AbstractDataset, comparison: AbstractDataset, names: List[str]) -> Dict[str, Any]:
    """What the bin edges of ``names`` read of both datasets, asked of a back end that pays a fixed cost per
    job (Spark) for all of them at once; nothing for the others, whose edges ask for their own."""
    together = getattr(base, "combined_extremes_of", None)
    return together(comparison, names) if together is not None and names else {}


def _on_the_driver(base: AbstractDataset, comparison: AbstractDataset, score_features: List[str],
                   extremes: rca.Once) -> Tuple[AbstractDataset, AbstractDataset]:
    """The datasets a step measures, bins and grows its trees over: for a back end that collects rows (Spark)
    and two datasets that fit the driver's budget, pandas twins of both, collected in one job (the trees are
    those its level search would grow on the driver from the root, and every measure and edge is the twins'
    value, which the back end's own gives); else the datasets themselves. The bin edges' ``extremes`` are
    asked of the back end while the rows are collected.
    """
    known = set(base.feature_names) | {base.target_name}
    present = [name for name in score_features if name in known]
    if base.data_backend == DataBackend.PANDAS or not present:
        return base, comparison
    twins = driver_twins(base, comparison, base.feature_names, present[0], alongside=extremes)
    return twins if twins is not None else (base, comparison)


def _run_tables(base: AbstractDataset, comparison: AbstractDataset,
                target_name: Optional[str]) -> Tuple[pd.DataFrame, pd.DataFrame, Dict[str, Any]]:
    """The in-memory trees' two tables and the base dataset's feature kinds, built once per run: every tree
    reads them and none changes them.
    """
    kinds = {
        "continuous": base.continuous_features,
        "categorical": rca.categorical_among(base.feature_names, base.categorical_features),
    }
    # A column whose halves are not one kind (numbers in one, text in the other) is text in both tables.
    return shared_tables(rca.feature_table(base, target_name), rca.feature_table(comparison, target_name), kinds)


def _check_features(base: AbstractDataset, comparison: Optional[AbstractDataset],
                    features: Optional[Sequence[str]]) -> None:
    """Refuse, by name and before any job, a searched feature that either dataset does not hold: a back end that
    reads a column lazily (Spark) would fail inside the search with an error of its own on a name the dataset
    left out or never had."""
    if features is None or base is None:
        return
    known = set(base.feature_names)
    if comparison is not None:
        known &= set(comparison.feature_names)
    for name in features:
        if name not in known:
            raise ValueError(f"Unknown feature {name}")


class RCAFeatureDriftSegmentsStep(Step):
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        drift_measures_list: List[Callable[[S, S], DriftMeasure]] = None,
        features: List[str] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        rca.check_datasets(self, base_dataset, comparison_dataset)
        rca.check_sides(ignore_upper, ignore_lower)
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.threshold_lookup = threshold_lookup
        self.ignore_upper = ignore_upper
        self.ignore_lower = ignore_lower
        self.encoders = encoders
        self.measures_list = drift_measures_list
        self.features = features if features is not None else base_dataset.feature_names
        _check_features(base_dataset, comparison_dataset, features)
        self.find_most_granular = find_most_granular
        self.kwargs = kwargs

    def execute(self, log: logging.Logger, pipeline: Pipeline) -> None:
        pipeline.add_tag("RCADriftSegmentsStep - find measures below or below a threshold")
        sides = rca.searched_sides(self.ignore_lower, self.ignore_upper)
        run = rca.RCARun(pipeline, datasets=[self.base_dataset, self.comparison_dataset])
        on_pandas = self.base_dataset.data_backend == DataBackend.PANDAS
        categorical_features = self.base_dataset.categorical_features
        # The edges are the datasets' own (a back end's estimators, not the twins'), their extremes asked once.
        extremes = rca.Once(_extremes, self.base_dataset, self.comparison_dataset,
                            [feature for feature in self.features if feature not in categorical_features])
        base, comparison = _on_the_driver(self.base_dataset, self.comparison_dataset,
                                          list(self.features) if self.measures_list else [], extremes)
        tables = rca.Once(_run_tables, base, comparison, None)
        pending = None if on_pandas else []

        for feature in self.features:
            log.info(f"RCA drift scan for feature {feature}")
            # A column whose halves are not one kind is read as text in both (and so in the trees' tables).
            base_values, comparison_values, is_categorical = shared_halves(
                feature, base.feature(feature), comparison.feature(feature), feature in categorical_features)
            # The edges depend on the feature alone: computed at its first search, logged at every search.
            breakpoints = rca.Once(_breakpoints_of, self.base_dataset, self.comparison_dataset, feature,
                                   is_categorical, extremes)
            for measure in self.measures_list:
                log.info("Measure = " + measure.__name__)
                if not _applies(measure, feature, base_values, comparison_values, is_categorical, breakpoints):
                    continue
                interval = rca.interval_for(measure.__name__, self.threshold_lookup, self.threshold_interval)
                for side in sides:
                    _search(self, log, run, on_pandas, tables, side, measure, interval, score_feature=feature,
                            breakpoints=breakpoints(), is_categorical=is_categorical,
                            issue_prefix="feature_drift_RCA_", datasets=(base, comparison), pending=pending)
            # Trees of other features never share a search (their rows are coded by their own score
            # feature): each feature's are recorded before the next feature's are made.
            if pending:
                _record_together(pending)


class RCATargetDriftSegmentsStep(Step):
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        min_segment_size: int = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        drift_measures_list: List[Callable[[S, S], DriftMeasure]] = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        rca.check_datasets(self, base_dataset, comparison_dataset)
        rca.check_sides(ignore_upper, ignore_lower)
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.group_threshold = min_segment_size
        self.max_tree_depth = max_tree_depth
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.threshold_lookup = threshold_lookup
        self.ignore_upper = ignore_upper
        self.ignore_lower = ignore_lower
        self.encoders = encoders
        self.measures_list = drift_measures_list
        self.find_most_granular = find_most_granular
        self.kwargs = kwargs

    def execute(self, log: logging.Logger, pipeline: Pipeline) -> None:
        pipeline.add_tag("RCATargetDriftSegmentsStep - segments with target drift above/below a threshold.")
        sides = rca.searched_sides(self.ignore_lower, self.ignore_upper)
        # A rule an earlier search recorded is not handed over again, so it raises no second issue.
        run = rca.RCARun(pipeline, skip_recorded=True, datasets=[self.base_dataset, self.comparison_dataset])
        log.info("RCA target drift scan.")
        on_pandas = self.base_dataset.data_backend == DataBackend.PANDAS
        target_name = self.base_dataset.target_name
        target_categorical = shared_target_categorical(self.base_dataset, self.comparison_dataset)
        # The edges are the datasets' own (a back end's estimators, not the twins').
        extremes = rca.Once(_extremes, self.base_dataset, self.comparison_dataset,
                            [target_name] if not target_categorical and target_name is not None else [])
        base, comparison = _on_the_driver(self.base_dataset, self.comparison_dataset,
                                          [target_name] if self.measures_list and target_name is not None else [],
                                          extremes)
        # Both tables name the target after the base dataset's: the trees read one score column in both.
        tables = rca.Once(_run_tables, base, comparison, target_name)
        breakpoints = rca.Once(_breakpoints_of, self.base_dataset, self.comparison_dataset, target_name,
                               target_categorical, extremes)
        pending = None if on_pandas else []
        base_target, comparison_target, text_target = shared_halves(target_name, base.target, comparison.target,
                                                                    target_categorical)
        if text_target != target_categorical:
            target_categorical = text_target
            breakpoints = rca.Once(_breakpoints_of, self.base_dataset, self.comparison_dataset, target_name,
                                   target_categorical, extremes)

        for measure in self.measures_list:
            log.info("Measure = " + measure.__name__)
            if not _applies(measure, target_name, base_target, comparison_target, target_categorical, breakpoints):
                continue
            interval = rca.interval_for(measure.__name__, self.threshold_lookup, self.threshold_interval)
            for side in sides:
                _search(self, log, run, on_pandas, tables, side, measure, interval, score_feature=target_name,
                        breakpoints=breakpoints(), is_categorical=target_categorical, issue_prefix="target_drift_RCA_",
                        aggregate_feature=target_name, datasets=(base, comparison), pending=pending)
        if pending:
            _record_together(pending)


def _applies(measure: Callable, feature: str, base_values: Any, comparison_values: Any,
             is_categorical: bool, breakpoints: rca.Once) -> bool:
    """Whether ``measure`` takes the column at all, tried once on its whole base and comparison values.

    A measure that cannot take the column's kind (Kolmogorov-Smirnov on text), or a column that
    holds no value, grows no tree for it: one warning names measure and feature, and the other
    searches run.
    """
    applies, _ = measure_column(measure, feature, _measure_input(base_values), _measure_input(comparison_values),
                                is_categorical=is_categorical, breakpoints=breakpoints())
    return applies


def _measure_input(values: Any) -> Any:
    """A column as the measure takes it: in-memory values read as plain arrays, any other column as it is.

    A Spark column must reach the measure as the frame it is, so that the measure's Spark
    handler runs; as an array it would be one unsized object that no handler takes.
    """
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray, np.ndarray, list, tuple)):
        return plain_values(values)
    return values


def _search(step: Any, log: logging.Logger, run: rca.RCARun, on_pandas: bool, tables: rca.Once, side: rca.Side,
            measure: Callable, interval: Tuple[float, float], score_feature: str, breakpoints: Optional[np.ndarray],
            is_categorical: bool, issue_prefix: str, datasets: Tuple[AbstractDataset, AbstractDataset],
            aggregate_feature: Optional[str] = None, pending: Optional[list] = None) -> None:
    """One drift search of a feature or target drift step: one tree over ``datasets``, recorded under the
    measure's aggregate; with ``pending``, the tree and how to record it are added to it instead
    (`_record_together`)."""
    if breakpoints is not None:
        rca.log_breakpoints(log, score_feature, breakpoints)
    config = {
        "score_feature": score_feature,
        "threshold": interval[side.bound],
        "min_samples": step.group_threshold,
        "measure": measure,
        "maximize": side.maximize,
        "find_most_granular": step.find_most_granular,
        "breakpoints": breakpoints,
        "is_categorical": is_categorical,
        "max_tree_depth": step.max_tree_depth,
        **rca.tree_options(step.encoders),
    }
    rca.log_search(log, side, config["threshold"])

    def record(tree: Any) -> None:
        try:
            run.search(tree, issue_name=issue_prefix + side.suffix, interval=interval,
                       aggregate_key=measure.__name__, feature=score_feature, measure=measure,
                       aggregate_feature=aggregate_feature)
        except Exception as error:
            raise name_the_column(error, f"Drift tree of measure '{measure.__name__}'", score_feature)

    try:
        tree = _drift_tree(on_pandas, *datasets, tables, config, step.kwargs)
    except Exception as error:
        raise name_the_column(error, f"Drift tree of measure '{measure.__name__}'", score_feature)
    if pending is None:
        record(tree)
    else:
        pending.append((tree, record))


def _record_together(pending: List[Tuple[Any, Callable[[Any], None]]]) -> None:
    """Records the dataset trees of ``pending``, in the order they were made, once their levels were searched
    side by side (on Spark the trees over the same coded rows count each level in the same jobs), and empties
    it: each tree is let go once it is recorded, so that only one built tree is held at a time."""
    search_together([tree for tree, _ in pending])
    pending.reverse()
    while pending:
        tree, record = pending.pop()
        record(tree)


def _drift_tree(on_pandas: bool, base: AbstractDataset, comparison: AbstractDataset, tables: rca.Once,
                config: Dict[str, Any], kwargs: Dict[str, Any]) -> Any:
    """The in-memory drift tree over the run's tables, or the tree on the dataset objects for other backends.

    The step's extra keywords follow its own: one of the same name fails as a repeated keyword. No tree gets a
    depth limit: ``max_tree_depth`` reaches it only as an extra keyword, its own ``max_depth`` stays unlimited.
    """
    if on_pandas:
        base_table, comparison_table, kinds = tables()
        return VexoDriftDecisionTreePandas(x=base_table, y=comparison_table, **config, **kinds, **kwargs)
    return VexoDriftDecisionTreeDataset(base_dataset=base, comparison_dataset=comparison, **config, **kwargs)


class IdentifyFeatureDriftIssuesRCA(Pipeline):
    """Pipeline automatically finds segments in the data where there is feature drift"""

    TYPE = "identify-feature-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        store: Store = None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[S, S], DriftMeasure]] = None,
        features: List[str] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        _check_features(base_dataset, comparison_dataset, features)
        self.min_segment_size = rca.min_segment_size_or_default(
            min_segment_size, lambda: base_dataset.number_of_samples)
        step = RCAFeatureDriftSegmentsStep(
            base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=self.min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            drift_measures_list=drift_measures, features=features, find_most_granular=find_most_granular, **kwargs,
        )
        super().__init__(steps=[step], store=rca.rca_store(pipeline, store), parent_pipeline=pipeline, **kwargs)


class IdentifyTargetDriftIssuesRCA(Pipeline):
    TYPE = "identify-target-drift"

    def __init__(
        self,
        pipeline: Pipeline = None,
        store: Store = None,
        base_dataset: AbstractDataset = None,
        comparison_dataset: AbstractDataset = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        drift_measures: List[Callable[[S, S], DriftMeasure]] = None,
        encoders: Dict = None,
        find_most_granular: bool = False,
        **kwargs,
    ):
        self.min_segment_size = rca.min_segment_size_or_default(
            min_segment_size, lambda: base_dataset.number_of_samples)
        step = RCATargetDriftSegmentsStep(
            base_dataset=base_dataset, comparison_dataset=comparison_dataset, min_segment_size=self.min_segment_size,
            threshold_lower=threshold_lower, threshold_upper=threshold_upper, threshold_lookup=threshold_lookup,
            ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold, encoders=encoders,
            drift_measures_list=drift_measures, find_most_granular=find_most_granular, **kwargs,
        )
        super().__init__(steps=[step], store=rca.rca_store(pipeline, store), parent_pipeline=pipeline, **kwargs)
