"""A table as users have it through every snapshot scan, in-memory tree and pipeline the main job runs.

The table (`support.messy_table`) keeps the credit sample's text columns as they are and adds nullable columns
holding NA, an infinite cell and an id column of unique text; its variants add NA in the protected attribute, a
text target ("yes"/"no") or a nullable target holding NA. Each operation must complete (warnings allowed)
or raise an error whose message names a column of the table.
"""

import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sqlalchemy.orm import scoped_session

from support.messy_table import (TARGET, RuleModel, all_missing_table, all_na_nullable_table, messy_table,
                                 nullable_target_table, numeric_table, object_na_table, protected_with_na_table,
                                 text_table, text_target_table)
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from vexo_lanthor.core.db.models import session as store_session
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.projects import Project

PARAMS = BiasParams("gender", ["male"], ["female"], 1, 0)
TABLE = messy_table()


class TextRuleModel(RuleModel):
    """`RuleModel` for a text target: "yes" where it approves, else "no"."""

    def predict(self, x):
        return np.where(super().predict(x) == 1, "yes", "no").astype(object)


class PurposeModel:
    """Approves business loans: a model for a table without a column of numbers."""

    def __init__(self, columns):
        self.position = list(columns).index("purpose")

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = x["purpose"] if isinstance(x, pd.DataFrame) else np.asarray(x, dtype=object)[:, self.position]
        return (np.asarray(values, dtype=object) == "business").astype(int)


class Case:
    """A messy table with the bias parameters and the model that go with its target."""

    def __init__(self, table, params=PARAMS, model=RuleModel):
        self.table, self.params, self.model = table, params, model
        self.features = table.drop(columns=[TARGET])
        self.shifted = self.features.assign(income=self.features["income"] * 1.3) \
            if "income" in self.features else self.features.assign(purpose=np.roll(self.features["purpose"], 7))
        self.drifted = self.shifted.assign(**{TARGET: table[TARGET]})
        # The column the drift, proxy and correlation trees score: a number where the table has one.
        self.score = "income" if "income" in self.features else "purpose"
        self.predictions = model(self.features.columns).predict(self.features)


# The messy table and its variants with one more trait each (their columns are the messy table's), and the
# shapes that leave a kind out: features all numbers, all text, or one column without any value.
CASES = {"messy": Case(TABLE), "protected NA": Case(protected_with_na_table()),
         "text target": Case(text_target_table(), BiasParams("gender", ["male"], ["female"], "yes", "no"),
                             TextRuleModel),
         "nullable target": Case(nullable_target_table()),
         "all numbers": Case(numeric_table(), BiasParams("gender", [1], [0], 1, 0)),
         "all text": Case(text_table(), model=PurposeModel),
         "all missing": Case(all_missing_table()),
         "all-NA nullable": Case(all_na_nullable_table()), "NA among objects": Case(object_na_table())}
# Tables whose every operation completes: a column there that a check cannot take (one holding no value, pd.NA
# among objects) is "not applicable" to it, with a warning naming the column, and the rest runs.
COMPLETING = {"all-NA nullable", "NA among objects"}
COLUMNS = sorted({str(label) for case in CASES.values() for label in case.table.columns})
# A small minimum segment keeps the trees shallow enough for a test (and deep enough to split).
SEGMENT = 40


def completes_or_names_a_column(run, case=None):
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = run()
        # A column without any value is named only as "not applicable" to a check.
        assert all(issubclass(w.category, NotApplicableWarning) for w in caught
                   if re.search(r"'gone_[fi]'", str(w.message))), [str(w.message) for w in caught]
        return result
    except Exception as error:
        text = " ".join([str(error), *getattr(error, "__notes__", [])])
        named = [c for c in COLUMNS if re.search(rf"""['"`]{re.escape(c)}['"`]""", text)]
        assert named, f"{type(error).__name__} names no column: {error}"
        # What stops the messy table may stop its variants; their own columns stop nothing.
        assert case not in COMPLETING or not re.search(r"'gone_[fi]'|NAType|value of NA", text), text
        return None


def bias_dataset(case, frame, name):
    return BiasDatasetBuilder.dataset(frame, label=TARGET, bias_params=case.params,
                                      train_valid_test_splits=(0.7, 0.3, 0.0), name=name)


def fitted_model(case, dataset):
    model = Model(case.model(dataset.feature_names))
    model.fit(dataset.features_training, dataset.target_training)
    return model


@pytest.fixture(scope="module", params=list(CASES))
def snapshot(request, tmp_path_factory):
    """A stored snapshot of each table and a drifted copy, in an analysis store of this module's own."""
    case = CASES[request.param]
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VEXO_LANTHOR_DSN", f"sqlite:///{tmp_path_factory.mktemp('messy') / 'core.db'}")
        for attribute, value in (("_dsn", None), ("_engine", None), ("_Session", None), ("__migrated", False)):
            patch.setattr(store_session, attribute, value)
        base = bias_dataset(case, case.table, "messy")
        comparison = bias_dataset(case, case.drifted, "messy drifted")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield Project("messy").snapshots.create(name="messy", dataset=base, comparison_dataset=comparison,
                                                    model=fitted_model(case, base), bias_params=case.params,
                                                    enable_significance_calculation=True,
                                                    generate_data_profiles=True)
        if isinstance(store_session._Session, scoped_session):
            store_session._Session.remove()
        if store_session._engine is not None:
            store_session._engine.dispose()


def test_the_table_is_as_users_have_it():
    kinds = TABLE.dtypes.astype(str).to_dict()
    assert kinds["loans"] == "Int64" and TABLE["loans"].isna().any()
    assert kinds["branch"] == "string" and TABLE["branch"].isna().any()
    assert np.isinf(TABLE["savings"]).sum() == 1 and TABLE["ref"].is_unique
    assert set(TABLE[TARGET]) == {0, 1} and {"gender", "purpose", "age_group"} <= set(TABLE.select_dtypes(object))
    assert len(TABLE) < 500


# Every scan of the snapshot; the root-cause scans with the options the main job gives them.
SCANS = [
    ("scan_bias_sources", dict(minimum_segment_size=SEGMENT)),
    ("scan_accuracy_metrics", {}),
    ("scan_accuracy_metrics_rca", dict(minimum_segment_size=SEGMENT)),
    ("scan_bias_metrics", dict(thresholds={"demographic_parity": (0.0, 0.05)})),
    ("scan_bias_metrics_rca", dict(metric_filter=["demographic_parity", "equal_opportunity"],
                                   minimum_segment_size=SEGMENT)),
    ("scan_drift_metrics", {}),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], minimum_segment_size=SEGMENT)),
    ("scan_target_drift_metrics", {}),
    ("scan_target_drift_metrics_rca", dict(drift_measures=["psi"], minimum_segment_size=SEGMENT)),
    ("scan_concept_drift_metrics", {}),
    ("scan_concept_drift_metrics_rca", dict(features=["income", "purpose", "loans", "savings"],
                                            minimum_segment_size=SEGMENT)),
    ("scan_leakage", {}),
    ("scan_target_leakage", {}),
    ("scan_demographic_leakage", {}),
    ("scan_target_leakage_comparison", dict(minimum_segment_size=SEGMENT)),
    ("scan_data_issues", {}),
    ("scan_expectations", dict(json_suite=[{"expect_column_values_to_not_be_null": "income"},
                                           {"expect_column_values_to_be_between": {"column": "savings",
                                                                                   "min_value": 0}}])),
    ("scan_fingerprints", {}),
    ("scan_sparsity", {}),
    ("scan_outliers", {}),
    ("scan_missing_data", {}),
    ("unknown_missing_categories_scan", {}),
    ("scan_distribution_change", {}),
    ("scan_categorical_data_metrics", {}),
    ("scan_mixed_datatypes", {}),
    ("scan_duplicate_rows", {}),
]


@pytest.mark.slow
@pytest.mark.parametrize("name, options", SCANS, ids=[name for name, _ in SCANS])
def test_every_snapshot_scan_completes_or_names_the_column(snapshot, name, options, request):
    if name == "scan_fingerprints":
        options = dict(other=snapshot)
    completes_or_names_a_column(lambda: getattr(snapshot, name)(**options), request.node.callspec.params["snapshot"])


def test_the_concept_drift_root_cause_scan_refuses_the_protected_attribute_by_name(snapshot):
    with pytest.raises(ValueError, match="^The concept drift root-cause scan cannot search feature 'gender': it is "
                                         "not a feature of the dataset \\(it is the protected attribute"):
        snapshot.scan_concept_drift_metrics_rca(features=["gender"], minimum_segment_size=SEGMENT)


# ---------------------------------------------------------------------------------------------------------------
# In-memory trees
# ---------------------------------------------------------------------------------------------------------------

def metric_tree(case):
    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas

    return VexoMetricDecisionTreePandas(case.features, case.table[TARGET], predictions=case.predictions,
                                        maximize=False, threshold=0.9, min_samples=SEGMENT, find_most_granular=True)


def skew_tree(case):
    from vexo_lanthor.core.algorithms import VexoSkewDecisionTree

    return VexoSkewDecisionTree(case.features, pd.DataFrame({TARGET: case.predictions}), TARGET, case.params,
                                threshold=0.1, min_samples=SEGMENT)


def drift_tree(measure_name):
    def grow(case):
        from vexo_lanthor.core import measures
        from vexo_lanthor.core.algorithms import VexoDriftDecisionTreePandas

        numeric = case.score == "income"
        return VexoDriftDecisionTreePandas(case.features, case.shifted, score_feature=case.score,
                                           measure=getattr(measures, measure_name),
                                           min_samples=SEGMENT, is_categorical=not numeric,
                                           breakpoints=np.linspace(0, 400, 21) if numeric else None)
    return grow


def concept_drift_tree(case):
    from vexo_lanthor.core.algorithms import VexoConceptDriftDecisionTree

    base, comparison = case.table, case.drifted
    return VexoConceptDriftDecisionTree(base, comparison, score_feature=case.score, target_feature=TARGET,
                                        min_samples=SEGMENT)


def proxy_tree(case):
    from vexo_lanthor.core.algorithms import VexoProxyDecisionTree

    return VexoProxyDecisionTree(case.features, case.table[[TARGET]], score_feature=case.score,
                                 bias_params=case.params, min_samples=SEGMENT)


def correlation_tree(case):
    from vexo_lanthor.core.algorithms import VexoCorrelationDecisionTree

    return VexoCorrelationDecisionTree(case.features, case.table[[TARGET]], score_feature=case.score,
                                       bias_params=case.params, min_samples=SEGMENT)


def dataset_metric_tree(case):
    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreeDataset

    dataset = bias_dataset(case, case.table, "messy")
    return VexoMetricDecisionTreeDataset(dataset, fitted_model(case, dataset), maximize=False, threshold=0.9,
                                         min_samples=SEGMENT, max_depth=2, find_most_granular=True)


def eda_tree(case):
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    return VexoEDADecisionTree(case.features, case.table[TARGET].to_numpy(), min_samples=SEGMENT, max_depth=2)


def skew_issue_tree(case):
    from vexo_lanthor.core.algorithms.decisiontree import SkewIssueDecisionTree

    return SkewIssueDecisionTree(case.features, case.table[TARGET].to_numpy(), min_samples=SEGMENT, max_depth=2,
                                 threshold=0.1, protected="gender", privileged="male", unprivileged="female",
                                 positive_class=[1], negative_class=0)


def grown(make):
    def run(case):
        tree = make(case)
        if hasattr(tree, "build_decision_tree"):
            tree.build_decision_tree()
        return tree
    return run


TREES = {"metric": metric_tree, "skew": skew_tree, "drift psi": drift_tree("psi"),
         "drift jensen-shannon": drift_tree("jensen_shannon"), "concept drift": concept_drift_tree,
         "proxy": proxy_tree, "correlation": correlation_tree, "metric over a dataset": dataset_metric_tree,
         "exploratory": eda_tree, "skew issues": skew_issue_tree}


@pytest.mark.slow
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("make", list(TREES.values()), ids=list(TREES))
def test_every_tree_completes_or_names_the_column(make, case):
    completes_or_names_a_column(lambda: grown(make)(CASES[case]), case)


# ---------------------------------------------------------------------------------------------------------------
# Pipelines
# ---------------------------------------------------------------------------------------------------------------

METRICS_NAMES = ("accuracy", "true_pos_rate", "equal_opportunity")


def data_pipeline(case):
    from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
    from vexo_lanthor.core.metrics.bias import equal_opportunity
    from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline

    dataset = bias_dataset(case, case.table, "messy")
    pipeline = DataPipeline(dataset, None, case.params, model=fitted_model(case, dataset),
                            metrics=[accuracy, true_pos_rate, equal_opportunity], name="messy data")
    pipeline.run()
    return pipeline


def debias_pipelines(case):
    from vexo_lanthor.core.pipelines.debias_pipeline import DebiasPipeline
    from vexo_lanthor.core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
    from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyBiasSources
    from vexo_lanthor.core.pipelines.repair_pipeline import RepairResamplePipeline

    debias = DebiasPipeline(data_pipeline(case), identify_pipeline=IdentifyBiasSources(min_cluster_size=SEGMENT),
                            repair_pipeline=RepairResamplePipeline(), name="messy debias")
    debias.run()
    EvaluateDebiasPipeline(debias_pipeline=debias).run()


def infer_protected(case):
    from vexo_lanthor.core.metrics.accuracy import true_pos_rate
    from vexo_lanthor.core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline

    if "age_group" not in case.table:
        return  # the inference reads a linked text feature, which a table of numbers does not have
    lookup = {"18-25": (0.95, 0.05), "26-40": (0.8, 0.2), "41-60": (0.2, 0.8), "61+": (0.05, 0.95)}
    InferProtectedDataPipeline(bias_dataset(case, case.table, "messy"), None, case.params, metrics=[true_pos_rate],
                               infer_feature="age_40_plus", linked_feature="age_group", feature_prob_lookup=lookup,
                               name="messy age").run()


def bias_source_steps(case):
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import (FitSegmentStep, GetTreeSegmentLabelStep, ProfilerStep,
                                                   ProtectedStatsStep, RankBiasedSegmentsStep)

    dataset = bias_dataset(case, case.table, "messy")
    pipeline = Pipeline(name="BiasSources", steps=[
        GetTreeSegmentLabelStep(group_threshold=SEGMENT, max_tree_depth=2),
        FitSegmentStep(fitted_model(case, dataset)), RankBiasedSegmentsStep(), ProfilerStep(group_threshold=SEGMENT),
        ProtectedStatsStep(group_threshold=SEGMENT)])
    pipeline.store.dataset, pipeline.store.bias_params, pipeline.store.encoder = dataset, case.params, {}
    pipeline.run()


def leakage_steps(case):
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import DemographicLeakageStep, GetGroupLabelStep, TargetLeakageStep

    pipeline = Pipeline(name="FeatureLeakage", steps=[
        GetGroupLabelStep(group_def=["feature_level"]), TargetLeakageStep(issue_threshold=0.3, group_threshold=SEGMENT),
        DemographicLeakageStep(issue_threshold=0.3, group_threshold=SEGMENT)])
    pipeline.store.dataset = bias_dataset(case, case.table, "messy")
    pipeline.run()


def identify_pipelines(case):
    from vexo_lanthor.core.pipelines.identify_pipeline import (IdentifyBiasSources, IdentifyLeakagePipeline,
                                                               IdentifyTargetLeakagePipeline)

    data_side = data_pipeline(case)
    IdentifyBiasSources(pipeline=data_side, group_def=["feature_level"], min_cluster_size=SEGMENT).run()
    IdentifyLeakagePipeline(pipeline=data_side, nr_groups=1, group_def=["unsupervised"], issue_threshold=0.5).run()
    target_leak = IdentifyTargetLeakagePipeline(leak_threshold=0.5, nr_groups=1, group_def=["unsupervised"])
    target_leak.store.dataset = data_side.store.dataset
    target_leak.run()


def bias_eda(case):
    from vexo_lanthor.core.pipelines.eda_pipeline import BiasEDAPipeline

    dataset = SimpleDatasetBuilder.dataset(case.table, label=TARGET, train_valid_test_splits=(0.7, 0.3, 0.0),
                                           name="eda")
    eda = BiasEDAPipeline(dataset=dataset, min_samples=SEGMENT)
    eda.run()
    eda.get_EDA_summary()


def drift_pipelines(case):
    from vexo_lanthor.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
    from vexo_lanthor.core.pipelines.identify_drift_pipeline import (IdentifyFeatureDriftPipeline,
                                                                     IdentifyTargetDriftPipeline)

    def build(frame, name):
        return (SimpleDatasetBuilder.from_dataframe(x=frame, target_feature=TARGET, dataset_name=name,
                                                    train_valid_test_splits=(0.7, 0.3, 0.0))
                .set_categorical_target().build())

    pair = (build(case.table, "training"),
            build(case.drifted, "validation"))
    limits = dict(threshold_lower=0.0, threshold_upper=0.1, threshold_lookup={"kolmogorov_smirnov": (0.05, 1.0)})
    for pipeline in (IdentifyFeatureDriftPipeline(datasets=pair, **limits),
                     IdentifyTargetDriftPipeline(datasets=pair, **limits),
                     IdentifyConceptDriftPipeline(datasets=pair, threshold_upper=0.125)):
        pipeline.run()


def metric_scan_pipelines(case):
    from vexo_lanthor.core.pipelines.identify_metric_issues_pipeline import (AccuracyMetricsScanPipeline,
                                                                             BiasMetricsScanPipeline)

    dataset = bias_dataset(case, case.table, "messy")
    AccuracyMetricsScanPipeline(dataset=dataset, model=fitted_model(case, dataset), bias_params=case.params,
                                threshold_lower=0.8, ignore_lower_threshold=False, ignore_upper_threshold=True).run()
    BiasMetricsScanPipeline(dataset=dataset, model=fitted_model(case, dataset), bias_params=case.params,
                            threshold_lower=0.0, threshold_upper=0.05, ignore_lower_threshold=True,
                            ignore_upper_threshold=False,
                            metric_filter=["demographic_parity", "equal_opportunity", "equal_odds_tpr"]).run()


def rca_pipelines(case):
    from vexo_lanthor.core.measures import psi
    from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA
    from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

    dataset = SimpleDatasetBuilder.dataset(case.table, label=TARGET, train_valid_test_splits=(0.7, 0.3, 0.0),
                                           name="rca")
    IdentifyAccuracyMetricIssuesRCA(model=fitted_model(case, dataset), dataset=dataset, min_segment_size=SEGMENT,
                                    threshold_lookup={"accuracy": (0.8, 1.0)}).run()
    shifted = SimpleDatasetBuilder.dataset(case.drifted, label=TARGET,
                                           train_valid_test_splits=(0.7, 0.3, 0.0), name="rca shifted")
    IdentifyFeatureDriftIssuesRCA(base_dataset=dataset, comparison_dataset=shifted, threshold_lower=0.0,
                                  threshold_upper=0.2, ignore_lower_threshold=True, ignore_upper_threshold=False,
                                  drift_measures=[psi], min_segment_size=SEGMENT).run()


def data_checks(case):
    from vexo_lanthor.core.pipelines.data_issues_pipeline import (IdentifyDataIssuesPipeline,
                                                                  IdentifySoloDatasetIssuesPipeline)
    from vexo_lanthor.core.pipelines.ge_pipeline import GEPipeline

    def build(frame, name):
        return SimpleDatasetBuilder.dataset(frame, label=TARGET, name=name, train_valid_test_splits=(0.7, 0.3, 0.0))

    base = build(case.table, "messy")
    GEPipeline(dataset=base, json_suite=[{"expect_column_values_to_be_between": {"column": "age", "min_value": 18,
                                                                                 "max_value": 70}},
                                         {"expect_column_values_to_not_be_null": "loans"}]).run()
    altered = case.table.drop(columns=[case.features.columns[-1]])
    if "purpose" in altered:
        altered.loc[altered.index[:25], "purpose"] = "crypto"
    IdentifyDataIssuesPipeline(datasets=[base, build(altered, "altered")]).run()
    repeated = pd.concat([case.table, case.table.iloc[:10]], ignore_index=True)
    orderings = [("num_dependents", "age")] if "age" in case.table else []
    IdentifySoloDatasetIssuesPipeline(build(repeated, "repeated"), orderings=orderings).run()


def fingerprints(case):
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets, guess_table_relations

    result = compare_datasets(case.table, case.table)
    assert result.failed == 0
    averaged = [c for c in ("income", "loan_amount", TARGET)
                if c in case.table and pd.api.types.is_numeric_dtype(case.table[c])]
    keys = [c for c in ("gender", "age_group") if c in case.table]
    pivot = case.table.groupby(keys, as_index=False)[averaged].mean()
    guess_table_relations(case.table, pivot)


PIPELINES = {"data": data_pipeline, "debias and its evaluation": debias_pipelines,
             "protected inference": infer_protected, "bias-source steps": bias_source_steps,
             "leakage steps": leakage_steps, "bias sources and leakage": identify_pipelines, "bias EDA": bias_eda,
             "drift": drift_pipelines, "metric scans": metric_scan_pipelines, "root causes": rca_pipelines,
             "data checks": data_checks, "fingerprints": fingerprints}


@pytest.mark.slow
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("run", list(PIPELINES.values()), ids=list(PIPELINES))
def test_every_pipeline_completes_or_names_the_column(run, case):
    completes_or_names_a_column(lambda: run(CASES[case]), case)
