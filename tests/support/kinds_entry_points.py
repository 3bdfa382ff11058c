"""The public entry points, each run over the kinds table (`support.column_kinds`) on one back end.

``ENTRY_POINTS`` maps a name to ``(backends, run)``: ``run(case)`` grows the tree, runs the scan or the
pipeline, and returns a summary of what it found that a twin table must give equally (segment sizes,
measured values), or None where its answer has no such summary. ``KindsCase`` holds the rows, their
drifted copy and the datasets of one back end. A new entry point or a new kind joins here.
"""

from __future__ import annotations

import functools

import numpy as np
import pandas as pd
import pytest

from support import column_kinds as kinds
from vexo_lanthor.core.biasparams import BiasParams

SEGMENT = 40
PROTECTED = "sex"
PARAMS = BiasParams(PROTECTED, ["m"], ["f"], 1, 0)
CATEGORICAL = ["flag", "nflag", kinds.SPACED, "cat", kinds.DOTTED, kinds.TICKED, "gone_text", PROTECTED]


def with_protected(table: pd.DataFrame) -> pd.DataFrame:
    """The table with a text protected attribute ``sex`` (m/f)."""
    rng = np.random.default_rng(4)
    return table.assign(**{PROTECTED: rng.choice(["m", "f"], len(table)).astype(object)})


def drifted(table: pd.DataFrame) -> pd.DataFrame:
    """The rows whose score feature moved up by a third and whose text moved seven rows on (the same kinds,
    the same names)."""
    return table.assign(**{kinds.SCORE: table[kinds.SCORE] * 1.3,
                           kinds.SPACED: np.roll(table[kinds.SPACED].to_numpy(), 7)})


class ScoreModel:
    """Predicts 1 where the score feature is above 50: found by name in a frame, else by its position."""

    def __init__(self, columns):
        self.position = list(columns).index(kinds.SCORE)

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = x[kinds.SCORE] if isinstance(x, pd.DataFrame) else np.asarray(x, dtype=object)[:, self.position]
        return (pd.to_numeric(pd.Series(np.asarray(values, dtype=object)), errors="coerce").to_numpy(dtype=float)
                > 50).astype(int)


class KindsCase:
    """One table of kinds on one back end ("pandas" or "spark"), with its drifted copy."""

    def __init__(self, table: pd.DataFrame, backend: str, spark=None):
        self.table = with_protected(table)
        self.backend, self.spark = backend, spark
        if backend == "spark":
            # The "predictions" handler of Spark data, which the scans read a dataset's predictions through: loaded
            # here, so an entry's answer does not hang on which entries ran before it in the same process.
            import vexo_lanthor.spark.models  # noqa: F401
        self.features = self.table.drop(columns=[kinds.TARGET, kinds.PREDICTION])
        self.feature_names = [name for name in self.features.columns if name != PROTECTED]
        self.continuous = [name for name in self.feature_names if name not in CATEGORICAL]
        self.shifted = drifted(self.features)
        self.drifted = drifted(self.table)

    def dataset(self, frame: pd.DataFrame, name: str, predicted: bool = True):
        """A bias dataset of the rows on the case's back end, 70 % training and 30 % validation by position."""
        cut = len(frame) * 7 // 10
        training, validation = frame.iloc[:cut].reset_index(drop=True), frame.iloc[cut:].reset_index(drop=True)
        roles = dict(target_feature=kinds.TARGET, cat_features=[c for c in CATEGORICAL if c != PROTECTED],
                     cont_features=self.continuous, dataset_name=name, protected_feature=PROTECTED)
        if not predicted:
            training, validation = (part.drop(columns=[kinds.PREDICTION]) for part in (training, validation))
        if self.backend == "pandas":
            from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

            return BiasDatasetBuilder.from_split_dataframes(
                training=training, validation=validation, **roles,
                **({"prediction_feature": kinds.PREDICTION} if predicted else {})).build()
        from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

        return BiasSparkDatasetBuilder.from_split_spark_dataframes(
            training=kinds.spark_twin(self.spark, training), validation=kinds.spark_twin(self.spark, validation),
            **roles, **({"predicted_feature": kinds.PREDICTION} if predicted else {})).build()

    @functools.cached_property
    def base(self):
        return self.dataset(self.table, "kinds")

    @functools.cached_property
    def comparison(self):
        return self.dataset(self.drifted, "kinds drifted")


def _segments(tree) -> list:
    """Sorted sizes of a grown dataset or in-memory tree's segments (all of them, below the minimum too)."""
    if hasattr(tree, "build_decision_tree"):
        tree.build_decision_tree()
    return sorted(summary.number_of_samples
                  for summary in tree.get_all_segments(False, include_segments_below_min=True).values())


# ---------------------------------------------------------------------------------------------------------------
# In-memory trees (pandas only)
# ---------------------------------------------------------------------------------------------------------------

def metric_tree(case):
    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas

    return _segments(VexoMetricDecisionTreePandas(case.features[case.feature_names], case.table[kinds.TARGET],
                                                  predictions=case.table[kinds.PREDICTION].to_numpy(),
                                                  maximize=False, threshold=0.9, min_samples=SEGMENT,
                                                  find_most_granular=True))


def drift_tree(measure_name):
    def grow(case):
        from vexo_lanthor.core import measures
        from vexo_lanthor.core.algorithms import VexoDriftDecisionTreePandas

        return _segments(VexoDriftDecisionTreePandas(case.features[case.feature_names],
                                                     case.shifted[case.feature_names], score_feature=kinds.SCORE,
                                                     measure=getattr(measures, measure_name), min_samples=SEGMENT,
                                                     is_categorical=False, breakpoints=np.linspace(0, 150, 16)))
    return grow


def concept_drift_tree(case):
    from vexo_lanthor.core.algorithms import VexoConceptDriftDecisionTree

    columns = case.feature_names + [kinds.TARGET]
    return _segments(VexoConceptDriftDecisionTree(case.table[columns], case.drifted[columns],
                                                  score_feature=kinds.SCORE, target_feature=kinds.TARGET,
                                                  min_samples=SEGMENT))


def skew_tree(case):
    from vexo_lanthor.core.algorithms import VexoSkewDecisionTree

    return _segments(VexoSkewDecisionTree(case.features, case.table[[kinds.PREDICTION]], kinds.PREDICTION, PARAMS,
                                          threshold=0.1, min_samples=SEGMENT))


def proxy_tree(case):
    from vexo_lanthor.core.algorithms import VexoProxyDecisionTree

    return _segments(VexoProxyDecisionTree(case.features, case.table[[kinds.TARGET]], score_feature=kinds.SCORE,
                                           bias_params=PARAMS, min_samples=SEGMENT))


def correlation_tree(case):
    from vexo_lanthor.core.algorithms import VexoCorrelationDecisionTree

    return _segments(VexoCorrelationDecisionTree(case.features, case.table[[kinds.TARGET]],
                                                 score_feature=kinds.SCORE, bias_params=PARAMS,
                                                 min_samples=SEGMENT))


def eda_tree(case):
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    tree = VexoEDADecisionTree(case.features[case.feature_names], case.table[kinds.TARGET].to_numpy(),
                               min_samples=SEGMENT, max_depth=2)
    return sorted(int(np.asarray(mask).sum()) for mask, _, _ in tree.get_segments(False).values())


def skew_issue_tree(case):
    from vexo_lanthor.core.algorithms.decisiontree import SkewIssueDecisionTree

    tree = SkewIssueDecisionTree(case.features, case.table[kinds.TARGET].to_numpy(), min_samples=SEGMENT,
                                 max_depth=2, threshold=0.1, protected=PROTECTED, privileged="m",
                                 unprivileged="f", positive_class=[1], negative_class=0)
    return sorted(int(np.asarray(mask).sum()) for mask in tree.get_all_segments().values())


def proxy_issue_tree(case):
    from vexo_lanthor.core.algorithms.decisiontree import ProxyIssueDecisionTree

    tree = ProxyIssueDecisionTree(case.features, case.table[kinds.TARGET].to_numpy(), min_samples=SEGMENT,
                                  max_depth=2, threshold=0.1, score_feature=kinds.SCORE, protected=PROTECTED,
                                  privileged="m", unprivileged="f", positive_class=[1], negative_class=0)
    return sorted(int(np.asarray(mask).sum()) for mask in tree.get_all_segments().values())


def correlation_issue_tree(case):
    from vexo_lanthor.core.algorithms.decisiontree import CorrelationIssueDecisionTree

    tree = CorrelationIssueDecisionTree(case.features, case.table[kinds.TARGET].to_numpy(), min_samples=SEGMENT,
                                        max_depth=2, threshold=0.1, score_feature=kinds.SCORE,
                                        protected=PROTECTED, privileged="m", unprivileged="f",
                                        positive_class=[1], negative_class=0)
    return sorted(int(np.asarray(mask).sum()) for mask in tree.get_all_segments().values())


# ---------------------------------------------------------------------------------------------------------------
# Trees over datasets (both back ends)
# ---------------------------------------------------------------------------------------------------------------

def dataset_metric_tree(case):
    from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
    from vexo_lanthor.core.metrics.accuracy import accuracy

    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment

    if case.backend == "spark":
        import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler of Spark datasets)
    tree = VexoMetricDecisionTree(x=case.base, model=None, metric=accuracy, maximize=False, threshold=0.95,
                                  min_samples=SEGMENT, max_depth=3, find_most_granular=True)
    sizes = _segments(tree)
    # Every rule reads back to the rows its segment holds, whatever kinds its clauses compare.
    segments = tree.get_all_segments(False, include_segments_below_min=True)
    read = {rule: case.base.filter_count(rule, DatasetSegment.VALIDATION) for rule in segments if rule != "all"}
    assert read == {rule: segments[rule].number_of_samples for rule in read}
    return sizes


def dataset_drift_tree(case):
    from vexo_lanthor.core import measures
    from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset

    return _segments(VexoDriftDecisionTreeDataset(case.base, case.comparison, kinds.SCORE, measure=measures.psi,
                                                  min_samples=SEGMENT, max_depth=3, threshold=0.0,
                                                  find_most_granular=True, is_categorical=False))


def dataset_text_drift_tree(score, counted_on_spark=False):
    """The dataset drift tree of a text score; ``counted_on_spark``: every node counted by the back end,
    none finished on the driver (a small pair is otherwise grown on the driver as a whole)."""
    def grow(case):
        from vexo_lanthor.core import measures
        from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset, _counted_search

        with pytest.MonkeyPatch.context() as patch:
            if counted_on_spark:
                patch.setattr(_counted_search, "DRIVER_CELLS", 0)
            return _segments(VexoDriftDecisionTreeDataset(case.base, case.comparison, score,
                                                          measure=measures.jensen_shannon, min_samples=SEGMENT,
                                                          max_depth=3, threshold=0.0, find_most_granular=True,
                                                          is_categorical=True))
    return grow


def drift_causes_over_a_changed_kind(case):
    """The drift root causes where ``i64`` is text in the comparison rows (a column read as another type)."""
    from vexo_lanthor.core.projects import Project

    changed = case.drifted.assign(i64=case.drifted["i64"].astype(str).astype(object))
    made = Project("kinds").snapshots.create(name=f"kinds changed {case.backend}", dataset=case.base,
                                             comparison_dataset=case.dataset(changed, "kinds changed"),
                                             model=None, bias_params=PARAMS)
    made.scan_drift_metrics_rca(drift_measures=["psi"], minimum_segment_size=SEGMENT)


# ---------------------------------------------------------------------------------------------------------------
# The condition language (both back ends): a clause on every column with one of its values
# ---------------------------------------------------------------------------------------------------------------

def _probe_value(series: pd.Series):
    values = series[series.notna()]
    return None if values.empty else values.iloc[len(values) // 2]


def conditions(case):
    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
    from vexo_lanthor.core.datasets.pandas.condition_language import quote_column, quote_value

    counts = {}
    frame = case.table.iloc[len(case.table) * 7 // 10:]
    for name in case.feature_names:
        value = _probe_value(frame[name])
        if value is None or name in kinds.TIME_SPANS or name == "ts_tz":
            continue  # Spark holds these as other kinds (seconds, UTC): no clause reads alike on both
        column = quote_column(name)
        literal = quote_value(value)
        for condition in (f"{column} == {literal}", f"({column} == {literal}) or {column} != {literal}",
                          f"not ({column} == {literal})"):
            counts[condition] = case.base.filter_count(condition, DatasetSegment.VALIDATION)
    return None if case.backend == "spark" else sorted(counts.values())


# ---------------------------------------------------------------------------------------------------------------
# Snapshots and their scans (both back ends; Spark refuses some scans by name)
# ---------------------------------------------------------------------------------------------------------------

def snapshot(case, name=None, model=None):
    from vexo_lanthor.core.projects import Project

    return Project("kinds").snapshots.create(name=name or f"kinds {case.backend}", dataset=case.base,
                                             comparison_dataset=case.comparison, model=model, bias_params=PARAMS,
                                             generate_data_profiles=True)


def snapshot_creation(case):
    case.snapshot = snapshot(case)


def scan(name, **options):
    def run(case):
        made = case.snapshot if hasattr(case, "snapshot") else snapshot(case)
        case.snapshot = made
        if name == "scan_fingerprints":
            arguments = dict(other=made)
        elif name == "scan_data_changes":
            arguments = dict(snapshot=snapshot(case, name=f"kinds reference {case.backend}"))
        else:
            arguments = options
        getattr(made, name)(**arguments)
    return run


def significant_features(case):
    """The features ranked by permutation importance of a snapshot's fitted model."""
    if case.backend == "spark":
        made = snapshot(case, name="kinds ranked spark")
    else:
        made = snapshot(case, name="kinds ranked", model=_fitted(case, case.base))
    made.calculate_significant_features()


SCANS = {
    "scan_bias_sources": dict(minimum_segment_size=SEGMENT),
    "scan_accuracy_metrics": {},
    "scan_accuracy_metrics_rca": dict(metric_filter=["accuracy"], minimum_segment_size=SEGMENT),
    "scan_bias_metrics": dict(thresholds={"demographic_parity": (0.0, 0.05)}),
    "scan_bias_metrics_rca": dict(metric_filter=["demographic_parity"], minimum_segment_size=SEGMENT),
    "scan_drift_metrics": {},
    "scan_drift_metrics_rca": dict(drift_measures=["psi"], minimum_segment_size=SEGMENT),
    "scan_target_drift_metrics": {},
    "scan_target_drift_metrics_rca": dict(drift_measures=["psi"], minimum_segment_size=SEGMENT),
    "scan_concept_drift_metrics": {},
    "scan_concept_drift_metrics_rca": dict(minimum_segment_size=SEGMENT),
    "scan_leakage": {},
    "scan_target_leakage": {},
    "scan_demographic_leakage": {},
    "scan_data_issues": {},
    "scan_fingerprints": {},
    "scan_sparsity": {},
    "scan_outliers": {},
    "scan_missing_data": {},
    "scan_distribution_change": {},
    "scan_categorical_data_metrics": {},
    "scan_mixed_datatypes": {},
    "scan_duplicate_rows": {},
    "scan_target_leakage_comparison": dict(minimum_segment_size=SEGMENT),
    "scan_expectations": dict(json_suite=[{"expect_column_values_to_not_be_null": kinds.SCORE},
                                          {"expect_column_values_to_be_between": {
                                              "column": kinds.SCORE, "min_value": 0, "max_value": 100}}]),
    "scan_data_changes": {},
    "unknown_missing_categories_scan": {},
}


# ---------------------------------------------------------------------------------------------------------------
# Pipelines and the fingerprint comparison (a Spark dataset refused by the pipelines that read rows in memory)
# ---------------------------------------------------------------------------------------------------------------

def _fitted(case, dataset):
    from vexo_lanthor.core.models import Model

    model = Model(ScoreModel(dataset.feature_names))
    model.fit(dataset.features_training, dataset.target_training)
    return model


def _simple(frame, name):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder

    return SimpleDatasetBuilder.dataset(frame, label=kinds.TARGET, train_valid_test_splits=(0.7, 0.3, 0.0),
                                        name=name)


def bias_pipelines(case):
    from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
    from vexo_lanthor.core.metrics.bias import equal_opportunity
    from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
    from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyLeakagePipeline

    dataset = case.dataset(case.table, "kinds", predicted=False)
    data_side = DataPipeline(dataset, None, PARAMS, model=_fitted(case, dataset),
                             metrics=[accuracy, true_pos_rate, equal_opportunity], name="kinds data")
    data_side.run()
    IdentifyBiasSources(pipeline=data_side, group_def=["feature_level"], min_cluster_size=SEGMENT).run()
    IdentifyLeakagePipeline(pipeline=data_side, nr_groups=1, group_def=["unsupervised"], issue_threshold=0.5).run()


def drift_pipelines(case):
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
    from vexo_lanthor.core.pipelines.identify_drift_pipeline import (IdentifyFeatureDriftPipeline,
                                                                     IdentifyTargetDriftPipeline)

    def build(frame, name):
        return (SimpleDatasetBuilder.from_dataframe(x=frame, target_feature=kinds.TARGET, dataset_name=name,
                                                    train_valid_test_splits=(0.7, 0.3, 0.0))
                .set_categorical_target().build())

    columns = case.feature_names + [kinds.TARGET]
    pair = (build(case.table[columns], "training"), build(case.drifted[columns], "validation"))
    limits = dict(threshold_lower=0.0, threshold_upper=0.1, threshold_lookup={"kolmogorov_smirnov": (0.05, 1.0)})
    for pipeline in (IdentifyFeatureDriftPipeline(datasets=pair, **limits),
                     IdentifyTargetDriftPipeline(datasets=pair, **limits),
                     IdentifyConceptDriftPipeline(datasets=pair, threshold_upper=0.125)):
        pipeline.run()


def rca_pipelines(case):
    from vexo_lanthor.core.measures import psi
    from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA
    from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

    if case.backend == "spark":
        import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler of Spark data)

        # The dataset's own predictions (a model's would be predicted on the executors).
        IdentifyAccuracyMetricIssuesRCA(model=None, dataset=case.base, min_segment_size=SEGMENT,
                                        threshold_lookup={"accuracy": (0.8, 1.0)}).run()
        IdentifyFeatureDriftIssuesRCA(base_dataset=case.base, comparison_dataset=case.comparison,
                                      threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True,
                                      ignore_upper_threshold=False, drift_measures=[psi], min_segment_size=SEGMENT,
                                      features=[kinds.SCORE, "i64", "flag", kinds.SPACED]).run()
        return
    columns = case.feature_names + [kinds.TARGET]
    dataset = _simple(case.table[columns], "rca")
    IdentifyAccuracyMetricIssuesRCA(model=_fitted(case, dataset), dataset=dataset, min_segment_size=SEGMENT,
                                    threshold_lookup={"accuracy": (0.8, 1.0)}).run()
    IdentifyFeatureDriftIssuesRCA(base_dataset=dataset, comparison_dataset=_simple(case.drifted[columns], "shifted"),
                                  threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True,
                                  ignore_upper_threshold=False, drift_measures=[psi], min_segment_size=SEGMENT).run()


def data_checks(case):
    from vexo_lanthor.core.pipelines.data_issues_pipeline import (IdentifyDataIssuesPipeline,
                                                                  IdentifySoloDatasetIssuesPipeline)

    base = _simple(case.table, "kinds")
    IdentifyDataIssuesPipeline(datasets=[base, _simple(case.drifted, "drifted")]).run()
    repeated = pd.concat([case.table, case.table.iloc[:10]], ignore_index=True)
    IdentifySoloDatasetIssuesPipeline(_simple(repeated, "repeated"), orderings=[("i64", "f64")]).run()


def bias_eda(case):
    from vexo_lanthor.core.pipelines.eda_pipeline import BiasEDAPipeline

    eda = BiasEDAPipeline(dataset=_simple(case.table[case.feature_names + [kinds.TARGET]], "eda"),
                          min_samples=SEGMENT)
    eda.run()
    eda.get_EDA_summary()


def metric_issue_pipelines(case):
    """The accuracy and bias metric scans of a dataset (no segment search)."""
    from vexo_lanthor.core.pipelines.identify_metric_issues_pipeline import (AccuracyMetricsScanPipeline,
                                                                             BiasMetricsScanPipeline)

    if case.backend == "spark":
        import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler of Spark data)

        # The dataset's own predictions (a model's would be predicted on the executors).
        AccuracyMetricsScanPipeline(dataset=case.base, model=None, bias_params=PARAMS).run()
    else:
        dataset = case.dataset(case.table, "kinds", predicted=False)
        AccuracyMetricsScanPipeline(dataset=dataset, model=_fitted(case, dataset), bias_params=PARAMS).run()
    BiasMetricsScanPipeline(dataset=case.base, bias_params=PARAMS).run()


def debias_pipelines(case):
    """The bias sources found without a group definition, then repaired by resampling, refitted, and the
    repair evaluated."""
    from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
    from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
    from vexo_lanthor.core.pipelines.debias_pipeline import DebiasPipeline
    from vexo_lanthor.core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
    from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyBiasSources
    from vexo_lanthor.core.pipelines.identify_pipeline_auto import IdentifyBiasSourcesAuto
    from vexo_lanthor.core.pipelines.repair_pipeline import RepairResamplePipeline

    dataset = case.dataset(case.table, "kinds", predicted=False)

    def data_side():
        made = DataPipeline(dataset, None, PARAMS, model=_fitted(case, dataset), metrics=[accuracy, true_pos_rate],
                            name="kinds data")
        made.run()
        return made

    IdentifyBiasSourcesAuto(pipeline=data_side(), min_cluster_size=SEGMENT).run()
    data = data_side()
    identify = IdentifyBiasSources(pipeline=data, group_def=["feature_level"], min_cluster_size=SEGMENT)
    debias = DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=RepairResamplePipeline())
    debias.run()
    EvaluateDebiasPipeline(data_pipeline=data, debias_pipeline=debias,
                           identify_pipeline=IdentifyBiasSources(pipeline=data, group_def=["feature_level"],
                                                                 min_cluster_size=SEGMENT)).run()


def infer_protected(case):
    """The protected attribute inferred from a linked text column's likelihoods."""
    from vexo_lanthor.core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline

    lookup = {"Lima": (0.7, 0.3), "Oslo": (0.4, 0.6), "Quito": (0.5, 0.5)}  # likelihoods of classes 0 and 1
    InferProtectedDataPipeline(dataset=case.dataset(case.table, "kinds"), bias_params=PARAMS,
                               infer_feature=PROTECTED, linked_feature=kinds.SPACED,
                               feature_prob_lookup=lookup).run()


def fingerprints(case):
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets

    result = compare_datasets(case.table, case.table)
    assert result.failed == 0, result
    shuffled = case.table.sample(frac=1.0, random_state=1).reset_index(drop=True)
    assert compare_datasets(case.table, shuffled).failed == 0


# ---------------------------------------------------------------------------------------------------------------
# Time series, embeddings and recommender scans: each column of the kinds table in the one place such a
# dataset holds values (the series, a vector dimension, the recommendation score); on Spark one column of each
# Spark kind
# ---------------------------------------------------------------------------------------------------------------

# One column of each kind a Spark frame of the table holds (double, float, long, boolean, string, decimal,
# timestamp, date, a null column): every Spark job runs once per kind, not once per pandas kind.
SPARK_KINDS = [kinds.SCORE, "f32", "i64", "flag", kinds.SPACED, "amt", "ts_tz", "day", "gone"]


def _each_kind(case):
    """Every column of the kinds table, its own kind as the table holds it (on Spark, one of each Spark kind)."""
    if case.backend == "spark":
        return SPARK_KINDS
    return [name for name in case.table.columns if name != "ts"]


def timeseries_scan(case):
    """The time-series scan of each column as a series on the table's instants (the first half against the
    second), with a prediction of plain numbers."""
    from vexo_lanthor.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
    from vexo_lanthor.core.projects import Project
    from vexo_lanthor.core.snapshots.timeseries_snapshot import TimeseriesSnapshotManager

    index = pd.DatetimeIndex(case.table["ts"].sort_values().to_numpy())
    guess = pd.Series(np.sin(np.arange(len(index))) + 50.0, index=index)
    half = len(index) // 2
    if case.backend == "spark":
        from vexo_lanthor.spark.datasets.base_spark_timeseries_dataset import SparkTimeSeriesDataset

        frame = kinds.spark_twin(case.spark, case.table.assign(timestamp=case.table["ts"])[["timestamp", kinds.SCORE]])
        series = SparkTimeSeriesDataset(frame, value_col=kinds.SCORE)
        TimeseriesSnapshotManager(Project("kinds series")).create(
            name="series on Spark", dataset=series, comparison_dataset=series).scan_timeseries_metrics(period=7)
        return
    for name in _each_kind(case):
        series = case.table[name].set_axis(index)
        made = TimeseriesSnapshotManager(Project("kinds series")).create(
            name=f"series {name}", dataset=PandasTimeSeriesDataset(series.iloc[:half], "base", guess.iloc[:half]),
            comparison_dataset=PandasTimeSeriesDataset(series.iloc[half:], "comparison", guess.iloc[half:]))
        made.scan_timeseries_metrics(period=7)


def embeddings_scan(case):
    """The embeddings drift scan of vectors of two dimensions, a plain float and each column in turn (the
    first half of the rows against the drifted second half)."""
    from vexo_lanthor.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
    from vexo_lanthor.core.projects import Project
    from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager

    half = len(case.table) // 2
    for name in _each_kind(case):
        frame = pd.DataFrame({"item": np.arange(len(case.table)), "plain": np.linspace(0.0, 1.0, len(case.table))})
        frame[name] = case.table[name]
        base, comparison = frame.iloc[:half], drifted_rows(frame.iloc[half:])
        if case.backend == "spark":
            from vexo_lanthor.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

            made = [SparkEmbeddingsDataset(_spark_columns(case, rows), which, item_col="item")
                    for rows, which in ((base, "base"), (comparison, "comparison"))]
        else:
            made = [PandasEmbeddingsDataset(rows, which, item_col="item")
                    for rows, which in ((base, "base"), (comparison, "comparison"))]
        EmbeddingsSnapshotManager(Project("kinds vectors")).create(
            name=f"vectors {name}", dataset=made[0], comparison_dataset=made[1]).scan_drift_metrics()


def _spark_columns(case, frame):
    """The Spark twin of a frame of kinds-table columns beside plain ones (`column_kinds.spark_twin`)."""
    return kinds.spark_twin(case.spark, frame.reset_index(drop=True))


def drifted_rows(frame):
    return frame.assign(plain=frame["plain"] * 1.3)



def recommender_scan(case):
    """The recommender accuracy scan with each column as the recommendation score (the score feature as the
    engagement, 12 users of 20 items, a later period of plain numbers)."""
    from vexo_lanthor.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
    from vexo_lanthor.core.projects import Project
    from vexo_lanthor.core.snapshots.recommender_snapshots import RecommenderSnapshotManager

    rows = len(case.table)
    pairs = dict(user_id=np.arange(rows) % 12, item_id=np.arange(rows) // 12)
    items = pd.DataFrame({"item_id": np.arange(rows // 12 + 1), "genre": np.arange(rows // 12 + 1) % 2})
    engagement = np.nan_to_num(case.table[kinds.SCORE].to_numpy(), nan=50.0, posinf=99.0, neginf=0.0) / 20
    later = pd.DataFrame({**pairs, "score": engagement[::-1]})
    for name in _each_kind(case):
        frame = pd.DataFrame(pairs)
        frame[name] = case.table[name]
        frame["engagement_score"] = engagement
        if case.backend == "spark":
            from vexo_lanthor.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset

            dataset = SparkRecommenderDataset(_spark_columns(case, frame), _spark_columns(case, items),
                                              recommendation_score_col=name)
            period = _spark_columns(case, later)
        else:
            dataset = PandasRecommenderDataset(frame, items, recommendation_score_col=name)
            period = later
        # The metrics of two periods are given the later one among the scan's keywords (on Spark too: the scan
        # hands their Spark handlers both periods as windows of one frame).
        RecommenderSnapshotManager(Project("kinds recommendations")).create(
            name=f"recommending by {name}", dataset=dataset).scan_accuracy_metrics(pred_test=period,
                                                                                   label_test=period)


PANDAS, BOTH = ("pandas",), ("pandas", "spark")
# Snapshot scans a Spark dataset cannot take, each with its reason.
PANDAS_ONLY = {
    "scan_expectations": "the checks' library validates pandas frames; a Spark dataset is refused as such",
    "scan_data_changes": "runs scan_expectations over a profile of the reference",
}
# Entries registered on both back ends whose pipeline a Spark dataset cannot take: on Spark each must refuse it
# by the pipeline's name and the back end's, before any step runs. Entry -> (the refusing pipeline, why).
_IN_MEMORY = ("fits and predicts the model on the dataset's tables and segments and resamples their rows into "
              "pandas datasets in memory")
REFUSED_ON_SPARK = {
    "bias pipelines": ("DataPipeline", _IN_MEMORY),
    "debias, repair and evaluation pipelines": ("DataPipeline", _IN_MEMORY),
    "protected attribute inference": ("InferProtectedDataPipeline",
                                      "writes the inferred classes into the dataset's protected values in place, "
                                      "then runs the data pipeline over them"),
    "time-series scan": ("TimeseriesPipeline", "its profiles decompose and test one series in memory and none has "
                                               "a Spark counterpart"),
}
ENTRY_POINTS = {
    "metric tree": (PANDAS, metric_tree),
    "drift tree psi": (PANDAS, drift_tree("psi")),
    "drift tree jensen-shannon": (PANDAS, drift_tree("jensen_shannon")),
    "concept drift tree": (PANDAS, concept_drift_tree),
    "skew tree": (PANDAS, skew_tree),
    "proxy tree": (PANDAS, proxy_tree),
    "correlation tree": (PANDAS, correlation_tree),
    "exploratory tree": (PANDAS, eda_tree),
    "skew issue tree": (PANDAS, skew_issue_tree),
    "proxy issue tree": (PANDAS, proxy_issue_tree),
    "correlation issue tree": (PANDAS, correlation_issue_tree),
    "dataset metric tree": (BOTH, dataset_metric_tree),
    "dataset drift tree": (BOTH, dataset_drift_tree),
    "dataset drift tree, a text score": (BOTH, dataset_text_drift_tree(kinds.SPACED)),
    "dataset drift tree, a text score counted on Spark": (("spark",), dataset_text_drift_tree(kinds.SPACED, True)),
    "dataset drift tree, a text score without values": (BOTH, dataset_text_drift_tree("gone_text")),
    "dataset drift tree, a text score without values counted on Spark": (
        ("spark",), dataset_text_drift_tree("gone_text", True)),
    "drift root causes, a column of another kind in the comparison": (BOTH, drift_causes_over_a_changed_kind),
    "condition language": (BOTH, conditions),
    "snapshot creation": (BOTH, snapshot_creation),
    **{name: (PANDAS if name in PANDAS_ONLY else BOTH, scan(name, **options)) for name, options in SCANS.items()},
    "bias pipelines": (BOTH, bias_pipelines),
    "drift pipelines": (PANDAS, drift_pipelines),
    "root-cause pipelines": (BOTH, rca_pipelines),
    "data checks": (PANDAS, data_checks),
    "bias EDA": (PANDAS, bias_eda),
    "fingerprint comparison": (PANDAS, fingerprints),
    "calculate_significant_features": (BOTH, significant_features),
    "metric-issue pipelines": (BOTH, metric_issue_pipelines),
    "debias, repair and evaluation pipelines": (BOTH, debias_pipelines),
    "protected attribute inference": (BOTH, infer_protected),
    "time-series scan": (BOTH, timeseries_scan),
    "embeddings drift scan": (BOTH, embeddings_scan),
    "recommender accuracy scan": (BOTH, recommender_scan),
}

# What each entry runs, as "Class.method" of a snapshot or pipeline class (a scan entry runs the snapshot
# method of its name). The registry test holds every public method of those classes to this table or to
# its exclusions.
COVERS = {
    **{name: (f"Snapshot.{name}",) for name in SCANS},
    "snapshot creation": ("SnapshotManager.create",),
    "calculate_significant_features": ("Snapshot.calculate_significant_features",),
    "bias pipelines": ("DataPipeline.run", "IdentifyBiasSources.run", "IdentifyLeakagePipeline.run"),
    "drift pipelines": ("IdentifyFeatureDriftPipeline.run", "IdentifyTargetDriftPipeline.run",
                        "IdentifyConceptDriftPipeline.run"),
    "root-cause pipelines": ("IdentifyAccuracyMetricIssuesRCA.run", "IdentifyFeatureDriftIssuesRCA.run"),
    "data checks": ("IdentifyDataIssuesPipeline.run", "IdentifySoloDatasetIssuesPipeline.run"),
    "bias EDA": ("BiasEDAPipeline.run", "BiasEDAPipeline.get_EDA_summary"),
    "fingerprint comparison": ("FingerprintPipeline.run",),
    "metric-issue pipelines": ("AccuracyMetricsScanPipeline.run", "BiasMetricsScanPipeline.run"),
    "debias, repair and evaluation pipelines": ("IdentifyBiasSourcesAuto.run", "DebiasPipeline.run",
                                                "RepairResamplePipeline.run", "EvaluateDebiasPipeline.run"),
    "protected attribute inference": ("InferProtectedDataPipeline.run",),
    "time-series scan": ("TimeseriesSnapshotManager.create", "TimeseriesSnapshot.scan_timeseries_metrics",
                         "TimeseriesPipeline.run"),
    "embeddings drift scan": ("EmbeddingsSnapshotManager.create", "EmbeddingsSnapshot.scan_drift_metrics",
                              "EmbeddingsDriftScanPipeline.run"),
    "recommender accuracy scan": ("RecommenderSnapshotManager.create", "RecommenderSnapshot.scan_accuracy_metrics",
                                  "RecommenderAccuracyMetricsScanPipeline.run"),
    # A tree is named "module.Class": its search runs when it is built.
    "metric tree": ("metric_decision_tree.VexoMetricDecisionTreePandas",),
    "drift tree psi": ("drift_decision_tree.VexoDriftDecisionTree",),
    "drift tree jensen-shannon": ("drift_decision_tree.VexoDriftDecisionTree",),
    "concept drift tree": ("concept_drift_decision_tree.VexoConceptDriftDecisionTree",),
    "skew tree": ("bias_decision_trees.VexoSkewDecisionTree",),
    "proxy tree": ("bias_decision_trees.VexoProxyDecisionTree",),
    "correlation tree": ("bias_decision_trees.VexoCorrelationDecisionTree",),
    "exploratory tree": ("eda_decisiontree.VexoEDADecisionTree",),
    "skew issue tree": ("decisiontree.SkewIssueDecisionTree",),
    "proxy issue tree": ("decisiontree.ProxyIssueDecisionTree",),
    "correlation issue tree": ("decisiontree.CorrelationIssueDecisionTree",),
    "dataset metric tree": ("metric_dataset_decision_tree.VexoMetricDecisionTree",),
    "dataset drift tree": ("drift_dataset_decision_tree.VexoDriftDecisionTree",),
}
COVERS["scan_expectations"] += ("GEPipeline.run",)
COVERS["scan_target_leakage"] += ("IdentifyTargetLeakagePipeline.run",)
COVERS["scan_demographic_leakage"] += ("IdentifyDemographicLeakagePipeline.run",)
COVERS["scan_bias_metrics_rca"] += ("IdentifyBiasMetricIssuesRCA.run",)
COVERS["scan_target_drift_metrics_rca"] += ("IdentifyTargetDriftIssuesRCA.run",)
COVERS["scan_concept_drift_metrics_rca"] += ("IdentifyConceptDriftIssuesRCA.run",)
