"""Define the Vexo Snapshot class

A snapshot is one analysis point of a project (datasets, model, bias
parameters, stage and status); a new one is stored through the snapshot-created
event, and ``SnapshotManager`` creates and finds a project's snapshots.  Its
scan operations run a scan class or their own pipelines inside the scan events.
"""

from __future__ import annotations

import dataclasses
import datetime
import warnings
from dataclasses import dataclass, field
from decimal import Decimal
from typing import TYPE_CHECKING, Any, Iterable, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vexo_lanthor._ordering import display_sorted
from vexo_lanthor.core.biasparams import BiasParams, params_as_held
from vexo_lanthor.core.config import get_pipeline_details, use_config_for_missing_args
from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.datasets.dataprofile import FeatureType
from vexo_lanthor.core.datasets.utils import warn_lost_digits
from vexo_lanthor.core.db.events import Events, handle_event
from vexo_lanthor.core.db.handlers import withdraw_created_snapshot
from vexo_lanthor.core.db.models import ScanRecord, SnapshotRecord, get_session
from vexo_lanthor.core.db.models.session import store_operation
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, IssueAggregate
from vexo_lanthor.core.measures import CONCEPT_DRIFT_MEASURES, CORRELATION_MEASURES, DRIFT_MEASURES
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.bias import equal_opportunity
from vexo_lanthor.core.scans import Scan
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vexo_lanthor.core.snapshots.scan_bracket import ScanBracket
from vexo_lanthor.core.snapshots.snapshot_scans import (
    AccuracyMetricScan,
    BiasMetricScan,
    CategoricalDataMetricsScan,
    ConceptDriftMetricScan,
    DatasetDuplicateRowScan,
    DemographicLeakageScan,
    DistributionChangeMetricScan,
    DriftMetricScan,
    MissingDataScan,
    MissingUnknownFeatureCategoryScan,
    MixedDatatypesMetricScan,
    OutlierScan,
    SparsityScan,
    TargetDriftMetricScan,
    TargetLeakageScan,
)
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import records_frame
from vexo_lanthor.core.snapshots.types import SnapshotScanType
from vexo_lanthor.core.store import Store

if TYPE_CHECKING:
    from vexo_lanthor.core.datasets import AbstractDataset
    from vexo_lanthor.core.models import BaseModel
    from vexo_lanthor.core.projects import Project

SegmentsType = pd.DataFrame
IssuesType = pd.DataFrame
AggregateIssuesType = pd.DataFrame
ScanResult = tuple[SegmentsType, IssuesType, AggregateIssuesType]
Thresholds = Mapping[str, Tuple[float, float]]

_COMPARISON_ISSUE = "target_leakage_comparison_issue"
_NO_DRIFT_MEASURE = "No appplicable drift measures available."
# Error prefixes of the four measure slots, in the order they are checked.
_MEASURE_SLOTS = ("categorical/categorical", "categorical/continuous", "binary/continuous")
_COMPARISON_PREFIXES = tuple(f"Unable to find {slot} correlation measure "
                             for slot in ("continuous/continuous",) + _MEASURE_SLOTS)
_BIAS_SOURCE_PREFIXES = ("Unable to find continuous/continuous correlation  measure ",) + _COMPARISON_PREFIXES[1:]


def output_to_dataframe(output: Sequence[Any]) -> ScanResult:
    """The segments, issues and aggregate issues (items 0 to 2 of ``output``) as three tables."""
    return records_frame(output[0]), records_frame(output[1]), records_frame(output[2])


def _stored_feature_names(text: Optional[str]) -> List[str]:
    # An empty or missing text gives one empty name, as splitting "" does.
    return ("" if text is None else text).split(",")


def _pipeline_tables(pipeline) -> ScanResult:
    # Read after scan-finished, in this order.
    return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_aggregate_issues()))


def _base_dataset(snapshot: Snapshot) -> AbstractDataset:
    # A snapshot rebuilt from the store carries no data to scan.
    if snapshot.dataset is None:
        raise ValueError("The snapshot has no base dataset.")
    return snapshot.dataset


def _require_pandas(dataset: AbstractDataset, operation: str, reason: str = "") -> None:
    if dataset.data_backend != DataBackend.PANDAS:
        raise NotImplementedError(f"{operation} not implemented for {dataset.data_backend} backend"
                                  f"{': ' + reason if reason else ''}.")


def _require_pandas_datasets(snapshot: Snapshot, operation: str) -> None:
    """Refuse a snapshot whose base or comparison dataset is not held in pandas (a missing one is the scan's to name)."""
    for dataset in (snapshot.dataset, snapshot.comparison_dataset):
        if dataset is not None:
            _require_pandas(dataset, operation)


def _not_a_bias_dataset(dataset: Any) -> str:
    return f"The snapshot (class {type(dataset)}) does  not contain an appropriate dataset for this scan."


def _require_bias_dataset(dataset: AbstractDataset) -> None:
    if not isinstance(dataset, BiasDataset):
        raise ValueError(_not_a_bias_dataset(dataset))


def _chosen_measures(prefixes: Sequence[str], *names: str) -> list:
    """The registered correlation measures named, in slot order; the first unknown name raises."""
    # Read on every call, so measures registered by the user count; of two
    # measures with one name the first registered wins.
    registered = list(CORRELATION_MEASURES)
    measure_names = [measure.__name__ for measure in registered]
    chosen = []
    for prefix, name in zip(prefixes, names):
        if name not in measure_names:
            raise ValueError(f'{prefix}"{name}"')
        chosen.append(registered[measure_names.index(name)])
    return chosen


def _chosen_drift_measures(registry: Sequence[Any], names: Optional[Sequence[str]], none_left: str) -> list:
    """The registry's measures (registry order) named in ``names``, all of them for none or an empty list."""
    if names:
        wanted = set(names)
        measures = [measure for measure in registry if measure.__name__ in wanted]
    else:
        measures = list(registry)
    if not measures:
        raise ValueError(none_left)
    return measures


def _minimum_segment_size(dataset: AbstractDataset, given: Optional[float]) -> float:
    """A given size, else 2 per cent of the training rows (of the validation rows without training rows)."""
    if given is not None:
        return given
    if dataset.number_of_training_samples > 0:
        return 0.02 * dataset.number_of_training_samples
    return 0.02 * dataset.number_of_validation_samples


# The scan operations of `Snapshot` that callers may run by name (the engine's test runner does, from
# test configurations); no other attribute of a snapshot is reachable that way.
SCAN_OPERATIONS = (
    "scan_bias_sources",
    "scan_accuracy_metrics",
    "scan_accuracy_metrics_rca",
    "scan_bias_metrics",
    "scan_bias_metrics_rca",
    "scan_drift_metrics",
    "scan_drift_metrics_rca",
    "scan_target_drift_metrics",
    "scan_target_drift_metrics_rca",
    "scan_concept_drift_metrics",
    "scan_concept_drift_metrics_rca",
    "scan_leakage",
    "scan_target_leakage",
    "scan_demographic_leakage",
    "scan_target_leakage_comparison",
    "scan_data_issues",
    "scan_data_changes",
    "scan_fingerprints",
    "scan_sparsity",
    "scan_outliers",
    "scan_missing_data",
    "unknown_missing_categories_scan",
    "scan_distribution_change",
    "scan_categorical_data_metrics",
    "scan_mixed_datatypes",
    "scan_duplicate_rows",
)


def _column_kinds(dataset: Any) -> dict:
    """Each column label of a pandas dataset's rows with its dtype (empty for other back ends)."""
    stored = getattr(dataset, "_all_data", None)
    if not isinstance(stored, pd.DataFrame):
        return {}
    return {label: dtype for label, dtype in zip(stored.columns, stored.dtypes)}


def _column_categories(dataset: Any, label: Any) -> Optional[List[Any]]:
    """The distinct present values of a pandas dataset's column ``label`` as Python values, in a fixed
    order; None for a column it does not hold or another back end."""
    stored = getattr(dataset, "_all_data", None)
    if not isinstance(stored, pd.DataFrame) or label not in stored.columns:
        return None
    column = stored[label]
    if not isinstance(column, pd.Series):
        return None  # a label held by two columns
    categories = display_sorted(column.dropna().unique())
    if isinstance(column.dtype, np.dtype) and column.dtype.kind == "m":
        # The checks read a span column as its seconds (`expectations._spans_as_seconds`): so are its categories.
        return [pd.Timedelta(category).total_seconds() for category in categories]
    unwritable = next((category for category in categories if not isinstance(category, _WRITTEN_CATEGORIES)), None)
    if unwritable is not None:
        from vexo_lanthor._ordering import plain
        from vexo_lanthor.core.applicability import warn_not_applicable

        warn_not_applicable("Check", "expect_column_values_to_be_in_set", plain(label),
                            f"its categories are {type(unwritable).__name__} values, which the checks cannot "
                            f"write")
        return None
    return categories


# The kinds of category the checks' library writes and compares with a column's values (an instant as its text).
_WRITTEN_CATEGORIES = (str, bytes, bool, int, float, np.bool_, np.integer, np.floating, Decimal, datetime.date)


@dataclass
class Snapshot:
    id: Optional[str]
    name: str
    dataset: AbstractDataset
    model: BaseModel
    project: Project
    comparison_dataset: Optional[AbstractDataset]
    bias_params: Optional[BiasParams] = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)
    significant_features: List[str] = field(default_factory=list)
    generate_data_profiles: bool = False
    enable_significance_calculation: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None

    def __post_init__(self) -> None:
        """Update and store *new* snapshots to the database"""
        # The labels are named as the dataset holds their columns ("1" of a text target read as 1).
        self.bias_params = params_as_held(self.bias_params, self.dataset)
        if self.id is not None:
            return
        # Before the event, so the stored row carries the ranking.
        if self.enable_significance_calculation:
            self.calculate_significant_features()
        # The store's handler sets `id` once the row is committed; a create that fails after (or while) the
        # row was stored removes it, so a retry stores one snapshot, not two.
        try:
            handle_event(Events.SNAPSHOT_CREATED, self)
        except BaseException:
            withdraw_created_snapshot(self)
            raise

    def __eq__(self, other: object) -> bool:
        """Snapshots are the same if they have a non-none matching ID"""
        if not isinstance(other, Snapshot) or self.id is None:
            return False
        return self.id == other.id

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def from_record(cls, record: SnapshotRecord, project: Project) -> Snapshot:
        """Create a snapshot from a db record"""
        return cls(
            id=record.id,
            name=record.name,
            dataset=None,
            model=None,
            project=project,
            comparison_dataset=None,
            bias_params=None,
            stage=record.stage,
            status=record.status,
            significant_features=_stored_feature_names(record.significant_features),
            pipeline_id=record.pipeline_id,
            run_id=record.run_id,
        )

    @classmethod
    def from_json(cls, record_json: Mapping[str, Any], project: Project) -> Snapshot:
        """Create a snapshot from json"""
        # Read in this order, so a missing key fails on the first one missing.
        snapshot_id = record_json["id"]
        name = record_json["name"]
        stage = record_json["stage"]
        status = record_json["status"]
        features = _stored_feature_names(record_json["significant_features"])
        pipeline_id = record_json["pipeline_id"]
        run_id = record_json["run_id"]
        return cls(
            id=snapshot_id,
            name=name,
            dataset=None,
            model=None,
            project=project,
            comparison_dataset=None,
            stage=stage,
            status=status,
            significant_features=features,
            pipeline_id=pipeline_id,
            run_id=run_id,
        )

    def calculate_significant_features(self) -> None:
        # Ranks by permutation importance on the validation split, the model
        # wrapper's own `score` being the scoring function.
        dataset = self.dataset
        if dataset is None or dataset.data_backend != DataBackend.PANDAS:
            return
        if not self.model:
            return
        fitted = self.model.model_fitted
        if fitted is None or fitted is False:
            self.model.fit(dataset.features_training, dataset.target_training)

        from sklearn.inspection import permutation_importance

        features = dataset.features_validation
        target = dataset.target_validation
        names = dataset.feature_names
        known = ~np.asarray(pd.isna(target), dtype=bool)
        if not known.all():
            # A row without a target has no right answer to score: it is left out of the importances.
            warnings.warn(f"{int((~known).sum())} validation rows have no value of the target "
                          f"'{dataset.target_name}': the feature importances leave them out", UserWarning)
            features, target = features[known], target[known]
            if isinstance(target.dtype, pd.api.extensions.ExtensionDtype) and target.dtype.kind in "iub":
                target = target.astype(target.dtype.numpy_dtype)
        importances = permutation_importance(self.model, features, target, n_repeats=30, random_state=0)
        # Ascending sort reversed as a whole: ties come out in reverse order.
        for position in importances.importances_mean.argsort()[::-1]:
            self.significant_features.append(names[position])
        # Twenty names in all, however often this runs: the cut applies to the
        # whole list, earlier names included.
        if len(self.significant_features) > 20:
            self.significant_features = self.significant_features[:20]

    def get_validator(self):
        """Get Great Expectations validator. Requires GE Python module to be installed"""
        from vexo_lanthor.core.expectations import get_validator

        return get_validator(self.dataset)

    @store_operation
    def get_all_scans(self) -> list[Scan]:
        """List scans we've done on this snapshot"""
        if not self.id:
            return []
        session = get_session()
        rows = (
            session.query(ScanRecord)
            .filter(ScanRecord.snapshot_id == self.id)
            .order_by(ScanRecord.created, ScanRecord.id)
            .all()
        )
        return [Scan.from_record(row) for row in rows]

    # -----------------------------------------------------------------------
    # Scans.  Pipelines are imported when a scan runs: importing the snapshot
    # module stays light, and a pipeline module is loaded only by its scan.
    # -----------------------------------------------------------------------

    @use_config_for_missing_args
    def scan_bias_sources(
        self,
        auto: bool = False,
        nr_groups: int = 20,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Run the internal pipelines"""
        from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
        from vexo_lanthor.core.pipelines.debias_pipeline import DebiasPipeline
        from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyBiasSources
        from vexo_lanthor.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto

        dataset = _base_dataset(self)
        _require_pandas(dataset, "scan_bias_sources")
        # The proxy trees split on the values the dataset holds: decimals float64 cannot hold as floats.
        warn_lost_digits("the bias-source trees (scan_bias_sources)", dataset)
        _require_bias_dataset(dataset)
        if len(dataset.features_training) == 0:
            raise ValueError("The snapshot contains no training data to scan for bias sources.")

        with ScanBracket(self, SnapshotScanType.BIAS_SOURCES) as bracket:
            scan_record = bracket.record
            metrics = [accuracy, equal_opportunity]
            pipeline_initial = DataPipeline(dataset=dataset, model=self.model, bias_params=self.bias_params,
                                            metrics=metrics, issue_storage_limit=issue_storage_limit)
            pipeline_initial.run()
            # Checked only now, after the data pipeline ran.
            cont_cont, cat_cat, cat_cont, binary_cont = _chosen_measures(
                _BIAS_SOURCE_PREFIXES, continuous_continuous_measure, categorical_categorical_measure,
                categorical_continuous_measure, binary_continuous_measure)
            segment_size = _minimum_segment_size(dataset, minimum_segment_size)
            common = dict(train_model_segment=False, fit_metrics=metrics, min_cluster_size=segment_size,
                          continuous_continuous_measure=cont_cont, categorical_continuous_measure=cat_cont,
                          categorical_categorical_measure=cat_cat, binary_continuous_measure=binary_cont,
                          issue_storage_limit=issue_storage_limit)
            if auto:
                identify_pipeline = IdentifyBiasSourcesAuto(**common)
            else:
                identify_pipeline = IdentifyBiasSources(nr_groups=nr_groups, group_def=["unsupervised"], **common)
            debias_pipeline = DebiasPipeline(data_pipeline=pipeline_initial, metrics=metrics,
                                             identify_pipeline=identify_pipeline,
                                             issue_storage_limit=issue_storage_limit)
            debias_pipeline.run()
            bracket.finish(scan_record, [pipeline_initial, identify_pipeline, debias_pipeline], "scan_bias_sources")
        return _pipeline_tables(identify_pipeline)

    @use_config_for_missing_args
    def scan_accuracy_metrics(
        self,
        thresholds: Optional[Thresholds] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        # Further keywords are accepted and not passed on.
        return AccuracyMetricScan.scan(
            snapshot=self, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter,
            positive_outcome_label=positive_outcome_label, negative_outcome_label=negative_outcome_label,
            issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_accuracy_metrics_rca(
        self,
        thresholds: Optional[Thresholds] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        positive_outcome_class: int = 1,
        negative_outcome_class: int = 0,
        encoders: Optional[Mapping[str, Any]] = None,
        find_most_granular: bool = False,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        # The root-cause trees split on the values the dataset holds: decimals float64 cannot hold as floats.
        warn_lost_digits("the root-cause search (scan_accuracy_metrics_rca)", self.dataset,
                         self.comparison_dataset)
        dataset = _base_dataset(self)
        if self.model is None and not dataset.has_predictions:
            raise ValueError("Unable to scan for accuracy issues on this snapshot as it has no model and the dataset "
                             "has no predictions.")
        with ScanBracket(self, SnapshotScanType.ACCURACY_METRICS_RCA) as bracket:
            scan_record = bracket.record
            bias_params = self.bias_params
            if bias_params is None:
                bias_params = params_as_held(BiasParams(protected=None, privileged=None, unprivileged=None,
                                                        positive_outcome_label=positive_outcome_class,
                                                        negative_outcome_label=negative_outcome_class), dataset)
            from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA

            pipeline = IdentifyAccuracyMetricIssuesRCA(
                model=self.model, dataset=dataset, bias_params=bias_params, threshold_lookup=thresholds,
                ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                metric_filter=metric_filter, min_segment_size=minimum_segment_size,
                find_most_granular=find_most_granular, encoders=encoders, issue_storage_limit=issue_storage_limit,
                split_on_features=rca_search_features)
            pipeline.run()
            bracket.finish(scan_record, [pipeline], "scan_accuracy_metrics_rca")
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_bias_metrics(
        self,
        thresholds: Thresholds,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        return BiasMetricScan.scan(
            snapshot=self, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter,
            issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_bias_metrics_rca(
        self,
        thresholds: Optional[Thresholds] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        encoders: Optional[Mapping[str, Any]] = None,
        find_most_granular: bool = False,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        # The root-cause trees split on the values the dataset holds: decimals float64 cannot hold as floats.
        warn_lost_digits("the root-cause search (scan_bias_metrics_rca)", self.dataset,
                         self.comparison_dataset)
        dataset = self.dataset
        if not isinstance(dataset, BiasDataset):
            raise ValueError(_not_a_bias_dataset(dataset))
        if self.model is None and not dataset.has_predictions:
            raise ValueError("Unable to scan for bias issues on this snapshot as it has no model and the dataset "
                             "has no predictions.")
        with ScanBracket(self, SnapshotScanType.BIAS_METRICS_RCA) as bracket:
            scan_record = bracket.record
            from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyBiasMetricIssuesRCA

            pipeline = IdentifyBiasMetricIssuesRCA(
                model=self.model, dataset=dataset, bias_params=self.bias_params, threshold_lookup=thresholds,
                ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                metric_filter=metric_filter, min_segment_size=minimum_segment_size, encoders=encoders,
                find_most_granular=find_most_granular, split_on_features=rca_search_features,
                issue_storage_limit=issue_storage_limit)
            pipeline.run()
            bracket.finish(scan_record, [pipeline], "scan_bias_metrics_rca")
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_drift_metrics(
        self,
        thresholds: Optional[Thresholds] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        return DriftMetricScan.scan(
            snapshot=self, thresholds=thresholds, drift_measures=drift_measures,
            ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
            features=features, issue_storage_limit=issue_storage_limit, **kwargs)

    @use_config_for_missing_args
    def scan_drift_metrics_rca(
        self,
        thresholds: Optional[Thresholds] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Mapping[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        # The root-cause trees split on the values the dataset holds: decimals float64 cannot hold as floats.
        warn_lost_digits("the root-cause search (scan_drift_metrics_rca)", self.dataset,
                         self.comparison_dataset)
        with ScanBracket(self, SnapshotScanType.DRIFT_METRICS_RCA) as bracket:
            scan_record = bracket.record
            measures = _chosen_drift_measures(DRIFT_MEASURES, drift_measures, _NO_DRIFT_MEASURE)
            if features is None and self.significant_features:
                features = self.significant_features
            from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

            pipeline = IdentifyFeatureDriftIssuesRCA(
                base_dataset=self.dataset, comparison_dataset=self.comparison_dataset, drift_measures=measures,
                features=features, ignore_lower_threshold=ignore_lower_threshold,
                ignore_upper_threshold=ignore_upper_threshold, threshold_lower=0.0, threshold_upper=0.2,
                threshold_lookup=thresholds, min_segment_size=minimum_segment_size,
                find_most_granular=find_most_granular, encoders=encoders, issue_storage_limit=issue_storage_limit,
                **kwargs)
            pipeline.run()
            bracket.finish(scan_record, [pipeline], "scan_drift_metrics_rca")
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_target_drift_metrics(
        self,
        thresholds: Optional[Thresholds] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        return TargetDriftMetricScan.scan(
            snapshot=self, thresholds=thresholds, drift_measures=drift_measures,
            ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
            issue_storage_limit=issue_storage_limit, **kwargs)

    @use_config_for_missing_args
    def scan_target_drift_metrics_rca(
        self,
        thresholds: Optional[Thresholds] = None,
        drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Mapping[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        # The root-cause trees split on the values the dataset holds: decimals float64 cannot hold as floats.
        warn_lost_digits("the root-cause search (scan_target_drift_metrics_rca)", self.dataset,
                         self.comparison_dataset)
        with ScanBracket(self, SnapshotScanType.DRIFT_METRICS_RCA) as bracket:
            scan_record = bracket.record
            measures = _chosen_drift_measures(DRIFT_MEASURES, drift_measures, _NO_DRIFT_MEASURE)
            from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyTargetDriftIssuesRCA

            pipeline = IdentifyTargetDriftIssuesRCA(
                base_dataset=self.dataset, comparison_dataset=self.comparison_dataset, drift_measures=measures,
                ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                threshold_lower=0.0, threshold_upper=0.2, threshold_lookup=thresholds,
                min_segment_size=minimum_segment_size, find_most_granular=find_most_granular, encoders=encoders,
                issue_storage_limit=issue_storage_limit)
            pipeline.run()
            bracket.finish(scan_record, [pipeline], "scan_target_drift_metrics_rca")
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_concept_drift_metrics(
        self,
        thresholds: Optional[Thresholds] = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        number_of_bins: int = 10,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        # Its conditional tables count in-memory columns only; another backend is refused before a scan is stored.
        _require_pandas_datasets(self, "scan_concept_drift_metrics")
        return ConceptDriftMetricScan.scan(
            snapshot=self, thresholds=thresholds, concept_drift_measures=concept_drift_measures,
            ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
            number_of_bins=number_of_bins, issue_storage_limit=issue_storage_limit, **kwargs)

    @use_config_for_missing_args
    def scan_concept_drift_metrics_rca(
        self,
        thresholds: Optional[Thresholds] = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = None,
        find_most_granular: bool = False,
        encoders: Optional[Mapping[str, Any]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        # The root-cause trees split on the values the dataset holds: decimals float64 cannot hold as floats.
        warn_lost_digits("the root-cause search (scan_concept_drift_metrics_rca)", self.dataset,
                         self.comparison_dataset)
        if self.dataset is not None:
            _require_pandas(self.dataset, "scan_concept_drift_metrics_rca")
        if self.dataset is None or self.comparison_dataset is None:
            raise ValueError("Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets")
        with ScanBracket(self, SnapshotScanType.CONCEPT_DRIFT_METRICS_RCA) as bracket:
            scan_record = bracket.record
            measures = _chosen_drift_measures(CONCEPT_DRIFT_MEASURES, concept_drift_measures,
                                              "No appplicable concept drift measures available.")
            if features is None and self.significant_features:
                features = self.significant_features
            from vexo_lanthor.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA

            pipeline = IdentifyConceptDriftIssuesRCA(
                base_dataset=self.dataset, comparison_dataset=self.comparison_dataset, drift_measures=measures,
                features=features, ignore_lower_threshold=ignore_lower_threshold,
                ignore_upper_threshold=ignore_upper_threshold, threshold_lower=0.0, threshold_upper=0.2,
                threshold_lookup=thresholds, min_segment_size=minimum_segment_size,
                find_most_granular=find_most_granular, encoders=encoders, issue_storage_limit=issue_storage_limit,
                **kwargs)
            pipeline.run()
            bracket.finish(scan_record, [pipeline], "scan_concept_drift_metrics_rca")
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_leakage(
        self, leakage_threshold: float = 0.9, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT
    ) -> ScanResult:
        from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
        from vexo_lanthor.core.pipelines.debias_pipeline import DebiasPipeline
        from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyLeakagePipeline

        dataset = _base_dataset(self)
        _require_pandas(dataset, "scan_leakage")
        _require_bias_dataset(dataset)
        with ScanBracket(self, SnapshotScanType.LEAKAGE_SOURCES) as bracket:
            scan_record = bracket.record
            metrics = [accuracy, equal_opportunity]
            data_pipeline = DataPipeline(dataset=dataset, model=self.model, bias_params=self.bias_params,
                                         metrics=metrics)
            data_pipeline.run()
            # One unsupervised group: the whole training data is one segment, judged whatever its size (the
            # pipeline's own default of 1,000 rows would leave every table under that size untested), as the
            # comparison scan judges its segments.
            identify_pipeline = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"],
                                                        issue_threshold=leakage_threshold,
                                                        group_threshold=_minimum_segment_size(dataset, None),
                                                        issue_storage_limit=issue_storage_limit)
            debias_pipeline = DebiasPipeline(data_pipeline, metrics=metrics, steps=[identify_pipeline],
                                             issue_storage_limit=issue_storage_limit)
            debias_pipeline.run()
            bracket.finish(scan_record, [data_pipeline, identify_pipeline, debias_pipeline], "scan_leakage")
        return _pipeline_tables(identify_pipeline)

    @use_config_for_missing_args
    def scan_target_leakage(
        self,
        leakage_threshold: float = 0.9,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        # The correlation measures take in-memory columns only.
        _require_pandas_datasets(self, "scan_target_leakage")
        return TargetLeakageScan.scan(
            snapshot=self, leakage_threshold=leakage_threshold,
            continuous_continuous_measure=continuous_continuous_measure,
            categorical_categorical_measure=categorical_categorical_measure,
            categorical_continuous_measure=categorical_continuous_measure,
            binary_continuous_measure=binary_continuous_measure, issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_demographic_leakage(
        self,
        leakage_threshold: float = 0.9,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        # The correlation measures take in-memory columns only.
        _require_pandas_datasets(self, "scan_demographic_leakage")
        return DemographicLeakageScan.scan(
            snapshot=self, leakage_threshold=leakage_threshold,
            continuous_continuous_measure=continuous_continuous_measure,
            categorical_categorical_measure=categorical_categorical_measure,
            categorical_continuous_measure=categorical_continuous_measure,
            binary_continuous_measure=binary_continuous_measure, issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_target_leakage_comparison(
        self,
        leakage_threshold: float = 0.9,
        minimum_segment_size: Optional[int] = None,
        continuous_continuous_measure: str = "pearsons",
        categorical_categorical_measure: str = "cramersv",
        categorical_continuous_measure: str = "rankbiserial",
        binary_continuous_measure: str = "pointbiserial",
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyTargetLeakagePipeline

        dataset = _base_dataset(self)
        # The message names the single-dataset leakage scan, as users know it.
        _require_pandas(dataset, "scan_target_leakage")
        cont_cont, cat_cat, cat_cont, binary_cont = _chosen_measures(
            _COMPARISON_PREFIXES, continuous_continuous_measure, categorical_categorical_measure,
            categorical_continuous_measure, binary_continuous_measure)
        if self.comparison_dataset is None:
            raise ValueError("The comparison leakage scan requires two datasets")

        with ScanBracket(self, SnapshotScanType.LEAKAGE_SOURCES) as bracket:
            scan_record = bracket.record
            segment_size = _minimum_segment_size(dataset, minimum_segment_size)
            pipelines = []
            for each in (dataset, self.comparison_dataset):
                pipeline = IdentifyTargetLeakagePipeline(
                    leak_threshold=leakage_threshold, nr_groups=1, group_def=["unsupervised"],
                    group_threshold=segment_size, cat_cat_measure=cat_cat, cont_cont_measure=cont_cont,
                    binary_cont_measure=binary_cont, cat_cont_measure=cat_cont,
                    issue_storage_limit=issue_storage_limit)
                pipeline.store.dataset = each
                if self.bias_params is not None:
                    # A text target is measured as the positive outcome, coded 1/0, as in the other leakage scans.
                    pipeline.store.bias_params = self.bias_params
                pipeline.run()
                pipelines.append(pipeline)
            # The event names the single-dataset scan; the stored configuration
            # is still this operation's own (the innermost configured call).
            bracket.finish(scan_record, pipelines, "scan_target_leakage")

        base_pipeline, comparison_pipeline = pipelines
        main_issues = base_pipeline.get_issues_output()
        comp_issues = comparison_pipeline.get_issues_output()
        diff_features = {issue.feature for issue in main_issues} - {issue.feature for issue in comp_issues}
        issues = [dataclasses.replace(issue, name=_COMPARISON_ISSUE)
                  for issue in main_issues if issue.feature in diff_features]
        issue_aggregate = IssueAggregate(name=_COMPARISON_ISSUE, threshold=(0.0, leakage_threshold))
        for issue in issues:
            issue_aggregate.add_issue_found(issue)
        issue_aggregate.total_issues_tested = len(main_issues)
        return output_to_dataframe((base_pipeline.get_segments(), issues, [issue_aggregate]))

    @use_config_for_missing_args
    def scan_data_issues(
        self,
        orderings: Optional[List[Tuple[str, str]]] = None,
        filter_ids: Optional[Sequence[str]] = None,
        search_for_missing_features: bool = True,
        search_for_unknown_features: bool = True,
        identical_feature_filter: Optional[Sequence[str]] = None,
        missing_category_feature_filter: Optional[Sequence[str]] = None,
        unknown_category_feature_filter: Optional[Sequence[str]] = None,
        range_feature_filter: Optional[Sequence[str]] = None,
        duplicate_features_subset: Optional[Sequence[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        from vexo_lanthor.core.pipelines.data_issues_pipeline.data_issues_pipeline import (
            IdentifyDataIssuesPipeline,
            IdentifySoloDatasetIssuesPipeline,
        )

        if self.dataset is not None and self.comparison_dataset is not None:
            pipeline = IdentifyDataIssuesPipeline(
                datasets=[self.dataset, self.comparison_dataset], identical_feature_filter=identical_feature_filter,
                search_for_missing_features=search_for_missing_features,
                search_for_unknown_features=search_for_unknown_features,
                missing_category_feature_filter=missing_category_feature_filter,
                unknown_category_feature_filter=unknown_category_feature_filter,
                range_feature_filter=range_feature_filter, issue_storage_limit=issue_storage_limit)
        elif self.dataset is not None:
            pipeline = IdentifySoloDatasetIssuesPipeline(
                adataset=self.dataset, orderings=orderings, filter_ids=filter_ids,
                duplicate_features_subset=duplicate_features_subset, issue_storage_limit=issue_storage_limit)
        else:
            raise ValueError("The data scan requires at least a base dataset.")

        with ScanBracket(self, SnapshotScanType.DATA_ISSUES) as bracket:
            scan_record = bracket.record
            pipeline.run()
            bracket.finish(scan_record, [pipeline], "scan_data_issues")
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_expectations(
        self,
        *,
        validator: Any = None,
        context: Any = None,
        suite_name: Optional[str] = None,
        results: Any = None,
        json_suite: Optional[List[Any]] = None,
    ) -> ScanResult:
        """Run each of the given expectations against the current data source

        Arguments:
            validator: GE validator object having an expectation suite.
            context: An existing GE context.
            suite_name: str, name of the suite to use from the existing context.
            results: An existing GE result object to create scan results from.
            json_suite: Takes a JSON defined suite as defined in an Vexo config file.
        """
        from vexo_lanthor.core.pipelines.ge_pipeline import GEPipeline

        with ScanBracket(self, SnapshotScanType.DATA_ISSUES) as bracket:
            pipeline = GEPipeline(dataset=self.dataset, validator=validator, context=context, suite_name=suite_name,
                                  results=results, json_suite=json_suite)
            pipeline.run()
            # Read only now: without a record the pipeline has still run.
            bracket.finish(bracket.record, [pipeline])
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_data_changes(
        self,
        snapshot: Snapshot,
        group_by: Optional[str] = None,
        margin: float = 0.1,
        margin_per_field: Optional[Mapping[str, float]] = None,
    ) -> ScanResult:
        """Create expectations based off a previous snapshot and compare to this snapshot.

        We'll create a data profile of the dataset associated with the snapshot
        and compare it against this one using Great Expectations. Great Expectations
        package `great-expectations` must be installed for this to work.

        Arguments:
            snapshot: Snapshot - The other snapshot to scan against.
            group_by: Str - Optional field to group the data by.
            margin: Float - (0.0 - 1.0 )Optional error margin to apply to the tests.
                (where 0.0 = no deviation allowed)
            margin_per_field: dict[str, float] - Optional dictionary of fieldname/margin
                pairs to specify margin differently for
                specific fields.

        Returns:
            ScanResult - Segments, Issues, AggregateIssue dataframes.
        """
        from vexo_lanthor.core import expectations as checks

        if self.dataset is not None:
            # Refused before the other snapshot is profiled: its checks run on this snapshot's rows only as a
            # pandas dataset (no scan is started).
            _require_pandas(self.dataset, "scan_data_changes", "it checks the rows of pandas datasets with Great "
                            "Expectations; build the dataset from pandas frames (a Spark frame's toPandas()) to run it")
        # The bounds are the profile's float64 extremes: decimals float64 cannot hold are bounded so.
        warn_lost_digits("the data-change checks (scan_data_changes)", self.dataset, snapshot.dataset)
        expectations: List[Any] = []
        profile = snapshot.dataset.generate_data_profile(group_by=group_by)
        margins = margin_per_field if margin_per_field else {}
        # The kinds of the checked columns: an instant or a span is bounded as one, never by its number.
        checked = self.dataset if self.dataset is not None else snapshot.dataset
        kinds = _column_kinds(checked)
        with_categories: set = set()
        for feature_profile in profile.feature_profiles:
            feature = feature_profile.feature
            feature_margin = margins.get(feature, margin)
            expectations.extend(checks.expectations_from_data_profile(feature_profile, margin=feature_margin))
            if feature_profile.type == FeatureType.Categorical and feature not in with_categories:
                # Once per feature, over all rows: its categories in the other snapshot.
                with_categories.add(feature)
                categories = _column_categories(snapshot.dataset, feature)
                if categories is not None:
                    expectations.append(checks.expectation_of_categories(feature, categories, feature_margin))
        expectations = checks.bounds_in_kinds(expectations, kinds)
        return self.scan_expectations(json_suite=expectations)

    @use_config_for_missing_args
    def scan_fingerprints(
        self,
        other: Snapshot,
        margin: float = 0.99,
        margin_per_field: Optional[Mapping[str, float]] = None,
        grouping: Any = None,
        metrics: Optional[Iterable[str]] = None,
    ) -> ScanResult:
        """Compare two data sources returning the scan result.

        Arguments:
            other: Snapshot - The snapshot whose data is the reference.
            margin: Default margin for tests
            margin_per_field: Per-field margins replacing `margin` for those fields.
            grouping: DataFrame.groupby style grouping argument
            metrics: Specfic set of metrics to run.
        """
        from vexo_lanthor.core.pipelines.fingerprint.fingerprint import FingerprintPipeline

        with ScanBracket(self, SnapshotScanType.DATA_ISSUES) as bracket:
            # Both conversions come before either check.
            other_dataset = other.dataset if isinstance(other, Snapshot) else None
            first = None if other_dataset is None else other_dataset.to_dataframe()
            second = None if self.dataset is None else self.dataset.to_dataframe()
            if type(first) is not pd.DataFrame:
                raise ValueError("Unable convert other snapshot dataset into a pandas dataframe.")
            if type(second) is not pd.DataFrame:
                raise ValueError("Unable convert base snapshot dataset into a pandas dataframe.")
            pipeline = FingerprintPipeline(df1=first, df2=second, margin=margin,
                                           margin_per_field={} if margin_per_field is None else margin_per_field,
                                           grouping=grouping, metrics=metrics)
            pipeline.run()
            bracket.finish(bracket.record, [pipeline])
        return _pipeline_tables(pipeline)

    @use_config_for_missing_args
    def scan_sparsity(self, threshold: float = 0.9) -> ScanResult:
        return SparsityScan.scan(snapshot=self, threshold=threshold)

    @use_config_for_missing_args
    def scan_outliers(self, threshold: float = 3.0, features: Optional[Sequence[str]] = None) -> ScanResult:
        return OutlierScan.scan(snapshot=self, threshold=threshold, features=features)

    @use_config_for_missing_args
    def scan_missing_data(self, threshold: float = 0.9, features: Optional[Sequence[str]] = None) -> ScanResult:
        return MissingDataScan.scan(snapshot=self, threshold=threshold, features=features)

    @use_config_for_missing_args
    def unknown_missing_categories_scan(self, features: Optional[Sequence[str]] = None) -> ScanResult:
        return MissingUnknownFeatureCategoryScan.scan(snapshot=self, features=features)

    @use_config_for_missing_args
    def scan_distribution_change(
        self,
        thresholds: Optional[Thresholds] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        metric_filter: Optional[List[str]] = None,
        features: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        # Its metrics compare in-memory columns only; another backend is refused before a scan is stored.
        _require_pandas_datasets(self, "scan_distribution_change")
        return DistributionChangeMetricScan.scan(
            snapshot=self, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter, features=features,
            positive_outcome_label=positive_outcome_label, negative_outcome_label=negative_outcome_label,
            issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_categorical_data_metrics(
        self,
        thresholds: Optional[Thresholds] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        features: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        _require_pandas_datasets(self, "scan_categorical_data_metrics")
        return CategoricalDataMetricsScan.scan(
            snapshot=self, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter, features=features,
            positive_outcome_label=positive_outcome_label, negative_outcome_label=negative_outcome_label,
            issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_mixed_datatypes(
        self,
        thresholds: Optional[Thresholds] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        features: Optional[List[str]] = None,
        positive_outcome_label: int = 1,
        negative_outcome_label: int = 0,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        # Its metrics read the values of in-memory columns only.
        _require_pandas_datasets(self, "scan_mixed_datatypes")
        return MixedDatatypesMetricScan.scan(
            snapshot=self, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter, features=features,
            positive_outcome_label=positive_outcome_label, negative_outcome_label=negative_outcome_label,
            issue_storage_limit=issue_storage_limit)

    @use_config_for_missing_args
    def scan_duplicate_rows(
        self, features: Optional[Sequence[str]] = None, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT
    ) -> ScanResult:
        return DatasetDuplicateRowScan.scan(snapshot=self, features=features, issue_storage_limit=issue_storage_limit)


def _snapshot_rows(session):
    # Creation time, then id: the same order on every backend.
    return session.query(SnapshotRecord).order_by(SnapshotRecord.created, SnapshotRecord.id)


def _refuse_a_model_without_predictions(name: str, dataset: AbstractDataset, model: Optional[BaseModel]) -> None:
    """Refuse a model that could only be handed a Spark frame whole (scikit-learn reads it as a scalar).

    A Spark dataset's rows are predicted in the executors by the "predictions" handler of Spark
    data, which ``vexo_lanthor.spark.models`` registers; a dataset holding its predictions needs none.
    """
    if model is None or dataset.data_backend != DataBackend.SPARK or dataset.has_predictions:
        return
    if get_calculation_handler("predictions", type(dataset.features_validation)) is None:
        raise ValueError(
            f"Snapshot '{name}': a model of Spark dataset '{dataset.name}' predicts its rows through the "
            "\"predictions\" handler of Spark data: import vexo_lanthor.spark.models first (or give the dataset "
            "its predictions).")


class SnapshotManager:
    def __init__(self, _project: Project):
        self._project = _project

    def create(
        self,
        *,
        name: str,
        dataset: AbstractDataset,
        model: BaseModel,
        comparison_dataset: Optional[AbstractDataset] = None,
        generate_data_profiles: bool = False,
        enable_significance_calculation: bool = False,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params: Any,
    ) -> Snapshot:
        """Create a snapshot instance"""
        run = get_pipeline_details()
        if run is not None:
            if pipeline_id is None:
                pipeline_id = run.name
            if pipeline_run_id is None:
                pipeline_run_id = run.run_id
        _refuse_a_model_without_predictions(name, dataset, model)
        # An unknown field, or one set here already, is refused by the call
        # itself, before anything is published or stored.
        return Snapshot(
            id=None,
            name=name,
            dataset=dataset,
            comparison_dataset=comparison_dataset,
            model=model,
            project=self._project,
            generate_data_profiles=generate_data_profiles,
            enable_significance_calculation=enable_significance_calculation,
            pipeline_id=pipeline_id,
            run_id=pipeline_run_id,
            **params,
        )

    @store_operation
    def get_by_id(self, snapshot_id: str) -> Optional[Snapshot]:
        """Get a snapshot by ID"""
        if snapshot_id is None:
            return None
        # The key is text; an integer bound against it would fail the whole
        # transaction on PostgreSQL.
        row = get_session().get(SnapshotRecord, str(snapshot_id))
        return None if row is None else Snapshot.from_record(row, self._project)

    @store_operation
    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by name"""
        # Names are stored as text; a number bound against the text column
        # would fail the whole transaction on PostgreSQL.
        wanted = None if name is None else str(name)
        row = _snapshot_rows(get_session()).filter(SnapshotRecord.name == wanted).first()
        return None if row is None else Snapshot.from_record(row, self._project)

    @store_operation
    def get_all(self) -> list[Snapshot]:
        """List all snapshots"""
        project_id = self._project.id
        if project_id is None:
            return []
        rows = _snapshot_rows(get_session()).filter(SnapshotRecord.project_id == project_id).all()
        # Snapshots are equal by id: each stored snapshot is listed once.
        return list(dict.fromkeys(Snapshot.from_record(row, self._project) for row in rows))
