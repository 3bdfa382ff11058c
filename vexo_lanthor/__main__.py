"""The main job: a short tour of the analysis library on the bundled sample data.

``python -m vexo_lanthor`` loads the "credit" sample, splits it, wraps and
trains a model, scores it, and reports approval-rate gaps between protected
groups as segments (selected with the condition language), issues and an
issue aggregate; then it runs the engine's built-in tests and four anomaly
tests on the table, shows the rule-list tools of the anomaly detector and
the data firewall's configured run, recommendation and threshold guardian.
"""

from __future__ import annotations

import contextlib
import tempfile
import warnings
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace
from uuid import uuid4

import numpy as np
import pandas as pd

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_column, quote_text
from vexo_lanthor.core.datasets.utils import hash_pandas_df
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.models import DefaultRandomForestClassifier
from vexo_lanthor.core.store import Store
from vexo_lanthor.core.utils import flag_biased_groups, load_sample, safecorrcoef, split_dataset

SAMPLE = "credit"
TARGET = "approved"
PROTECTED = ("gender", "age_group")
# Flag a group when the privileged group's approval rate exceeds its own by
# more than this many percentage points.
GAP_LIMIT = 5.0


def main() -> None:
    # The daemon child and the Spark session take their time starting; both start now, beside the rest.
    daemon = start_daemon()
    spark_starting = start_spark_session()
    data = load_sample(SAMPLE)
    print(f"Sample data {SAMPLE!r}: {len(data):,} rows, {data.shape[1]} columns, target {TARGET!r}")
    # The checksum is a sum of per-row digests: the same for any order of the rows.
    print(f"Content checksum: {hash_pandas_df(data):032x}")

    show_dataset(data)
    show_bias_dataset(data)

    train_rows, _, test_rows = split_dataset(data, (0.7, 0.0, 0.3), 42)
    features = pd.get_dummies(data.drop(columns=[TARGET]), dtype=float)
    target = data[TARGET]
    x_train, y_train = features.iloc[list(train_rows)], target.iloc[list(train_rows)]
    x_test, y_test = features.iloc[list(test_rows)], target.iloc[list(test_rows)]

    store = Store()
    store.model = DefaultRandomForestClassifier()
    store.model.fit(x_train, y_train)
    score = store.model.score(x_test, y_test)
    print(f"Model {store.model.model_label}: trained on {len(train_rows):,} rows, "
          f"accuracy {score:.3f} on {len(test_rows):,} test rows")

    predicted = pd.Series(np.asarray(store.model.predict(x_test)), index=x_test.index)
    print("Strongest linear links between numeric features and the target:")
    numeric = data.select_dtypes("number").drop(columns=[TARGET])
    links = {column: safecorrcoef(numeric[column].to_numpy(), target.to_numpy()) for column in numeric}
    for column, value in sorted(links.items(), key=lambda item: -abs(item[1]))[:3]:
        print(f"  {column:<22} {value:+.3f}")

    tested = data.loc[x_test.index]
    aggregate = IssueAggregate(name="approval_rate_gap", threshold=(0.0, GAP_LIMIT))
    issues = []
    for protected in PROTECTED:
        rates = predicted.groupby(tested[protected]).mean()
        privileged = rates.idxmax()
        params = BiasParams(protected=protected, privileged=[privileged],
                            unprivileged=[g for g in rates.index if g != privileged],
                            positive_outcome_label=1, negative_outcome_label=0)
        gaps = {group: 100.0 * (rates[privileged] - rates[group]) for group in params.unprivileged}
        flagged = flag_biased_groups(gaps, 1.0)
        for group, gap in gaps.items():
            rule = f"{quote_column(protected)} == {quote_text(group)}"
            mask = query_eval(tested, rule)
            segment = (SegmentBuilder().reset().add_name(f"{protected} == {group}")
                       .add_business_rule(rule).add_mask(mask)
                       .add_total_number_of_samples(len(mask)).build())
            if group in flagged and gap > GAP_LIMIT:
                issue = (IssueBuilder().reset().add_issue_name(aggregate.name).add_feature_name(protected)
                         .add_segment(segment.name).add_threshold((0.0, GAP_LIMIT)).add_value(round(gap, 2))
                         .build())
                aggregate.add_issue_found(issue)
                issues.append((issue, segment))
            else:
                aggregate.add_issue_tested()

    print(f"Approval-rate gaps: {aggregate.issues_found} of {aggregate.total_issues_tested} "
          f"protected groups above {GAP_LIMIT} points")
    for issue, segment in issues:
        print(f"  {segment.name:<22} gap {issue.value:6.2f} points, "
              f"{segment.volume} rows ({segment.volume_percent_total:.1%} of the test split)")

    show_model_metrics(tested, predicted)
    snapshot = show_project(data)
    store_bias_scan(snapshot)
    run_snapshot_scans(snapshot)
    show_drift_and_threshold_scans(data, predicted, tested)
    show_drift_leakage_scans(data, train_rows, test_rows)
    show_data_quality(data)
    show_data_quality_scans(data)
    show_error_tree(tested.drop(columns=[TARGET]).reset_index(drop=True),
                    (predicted.to_numpy() != y_test.to_numpy()).astype(float))
    show_segment_trees(x_test, y_test, predicted.to_numpy(), tested["gender"])
    show_dataset_metric_tree(x_train, y_train, x_test, y_test, store.model)
    show_rca_pipelines(data, train_rows, test_rows, x_test, y_test, store.model)
    scan = scan_example_pipeline()
    show_profile_scan(scan)
    show_test_runner(scan)
    show_rca(scan)
    show_recommendations(scan)
    show_builtin_tests(data)
    show_anomaly_tests(data)
    show_rule_tools(data)
    show_data_firewall(data)
    show_data_checks(data)
    show_issue_trees(data)
    show_bias_pipelines(data)
    show_identify_pipelines(data)
    show_debias_pipelines(data)
    show_drift_pipelines(data)
    show_metric_scan_pipelines(data)
    show_fingerprints(data)
    show_code_fixes(scan)
    show_code_assessment(scan)
    show_spark(data, spark_starting)
    show_daemon(daemon)


def encode_credit(data: pd.DataFrame):
    """The sample with its text columns label-encoded (codes in sorted order), and the encoders."""
    from sklearn.preprocessing import LabelEncoder

    encoder = {column: LabelEncoder().fit(data[column]) for column in data.columns if data[column].dtype == object}
    return data.assign(**{column: e.transform(data[column]) for column, e in encoder.items()}), encoder


def show_issue_trees(data: pd.DataFrame) -> None:
    """The exploratory segment tree on the label-encoded sample, and the skew issue tree's segments for gender."""
    from vexo_lanthor.core.algorithms.decisiontree import SkewIssueDecisionTree
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    encoded, encoders = encode_credit(data.drop(columns=[TARGET]))
    text_columns = list(encoders)
    continuous = [c for c in encoded.columns if c not in text_columns]
    target = data[TARGET].to_numpy()
    eda = VexoEDADecisionTree(encoded, target, min_samples=100, max_depth=3, categorical=text_columns,
                              continuous=continuous, encoders=encoders)
    summary = eda.get_demographic_summary()
    print(f"EDA segment tree on {TARGET!r}: {len(summary)} segments, the most distant first:")
    for row in summary.head(5).itertuples():
        print(f"  {row.segment:<58} {row.sample_size:>5} rows  distance {row.distance:.3f}  p {row.pvalue:.1e}")
    male, female = encoders["gender"].transform(["male", "female"])
    skew = SkewIssueDecisionTree(encoded, target, min_samples=100, threshold=0.1, protected="gender",
                                 privileged=male, unprivileged=female, positive_class=[1], negative_class=0,
                                 categorical=text_columns, continuous=continuous, encoders=encoders)
    segments = skew.get_segments()
    print(f"Skew tree for gender (approval-rate gap above 0.1): {len(segments)} segments, e.g.:")
    for name, mask in sorted(segments.items(), key=lambda kv: -skew.score_segment(0, kv[1]))[:3]:
        print(f"  {int(mask.sum()):>5} rows  skew {skew.score_segment(0, mask):.3f}  {name}")


def show_bias_pipelines(data: pd.DataFrame) -> None:
    """Search the gender-bias dataset for biased segments with issue trees, then for leaking features per level."""
    from vexo_lanthor.core.datasets import BiasDatasetBuilder
    from vexo_lanthor.core.models import DefaultLogisticRegression
    from vexo_lanthor.core.pipelines.pipeline import Pipeline
    from vexo_lanthor.core.pipelines.steps import (DemographicLeakageStep, FitSegmentStep, GetGroupLabelStep,
                                                   GetTreeSegmentLabelStep, ProfilerStep, ProtectedStatsStep,
                                                   RankBiasedSegmentsStep, TargetLeakageStep)

    # The encoders turn codes back into values in the segment rules.
    encoded, encoder = encode_credit(data)
    male, female = (int(code) for code in encoder["gender"].transform(["male", "female"]))
    params = BiasParams("gender", [male], [female], 1, 0)
    dataset = BiasDatasetBuilder.dataset(encoded, label=TARGET, bias_params=params,
                                         cat_col=[c for c in encoder if c != "gender"],
                                         cont_col=[c for c in data.columns if c not in encoder and c != TARGET],
                                         train_valid_test_splits=(0.7, 0.3, 0.0), name=SAMPLE)
    pipeline = Pipeline(name="BiasSources", steps=[
        GetTreeSegmentLabelStep(group_threshold=150, max_tree_depth=2), FitSegmentStep(DefaultLogisticRegression()),
        RankBiasedSegmentsStep(), ProfilerStep(group_threshold=150), ProtectedStatsStep(group_threshold=150)])
    pipeline.store.dataset, pipeline.store.bias_params, pipeline.store.encoder = dataset, params, encoder
    pipeline.run()
    segments = pipeline.get_segments()
    print(f"Bias-source pipeline: {pipeline.state.name.lower()}, {len(segments)} tree segments, "
          f"{len(pipeline.get_issues_output())} issues; first segments:")
    for segment in segments[:4]:
        print(f"  {segment.number_of_samples:>4} rows  {segment.business_rule}")
    print(f"  biased segments, largest gap first: {pipeline.store.biased_segment_labels}")
    for issue, feature, labels in pipeline.store.issues_summary.itertuples(index=False):
        print(f"  {issue:<22} {feature if isinstance(feature, str) else '':<21} segments {labels}")

    leakage = Pipeline(name="FeatureLeakage", steps=[
        GetGroupLabelStep(group_def=["feature_level"]), TargetLeakageStep(issue_threshold=0.3, group_threshold=150),
        DemographicLeakageStep(issue_threshold=0.3, group_threshold=150)])
    leakage.store.dataset, leakage.store.encoder = dataset, encoder
    leakage.run()
    rules = leakage.store.segment_business_rules
    print("Leaking features (|correlation| > 0.3) per feature level:")
    for label, feature, value, kind, volume, _ in leakage.store.issues_summary[:6]:
        print(f"  {kind:<25} {feature:<12} {value:+.3f} in {rules[label]} ({volume} rows)")


def show_identify_pipelines(data: pd.DataFrame) -> None:
    """The bias-source, leakage and bias-EDA pipelines over a data-side pipeline on the encoded sample."""
    from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
    from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
    from vexo_lanthor.core.models import DefaultRandomForestClassifier
    from vexo_lanthor.core.pipelines.eda_pipeline import BiasEDAPipeline
    from vexo_lanthor.core.pipelines.identify_pipeline import (IdentifyBiasSources, IdentifyLeakagePipeline,
                                                               IdentifyTargetLeakagePipeline)
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

    encoded, encoder = encode_credit(data)
    categorical = [c for c in encoder if c != "gender"]
    features = [c for c in data.columns if c not in (TARGET, "gender")]
    train_rows, _, test_rows = split_dataset(data, (0.7, 0.0, 0.3), 42)
    train = encoded.iloc[list(train_rows)].reset_index(drop=True)
    test = encoded.iloc[list(test_rows)].reset_index(drop=True)
    col = {"features_col": features, "cat_col": categorical, "cont_col": [c for c in features if c not in categorical]}
    dataset = BiasPandasDataset(x_train=train[features], y_train=train[TARGET], protected_train=train["gender"],
                                x_valid=test[features], y_valid=test[TARGET], protected_valid=test["gender"],
                                col=col, target_name=TARGET, protected_name="gender", name=SAMPLE)
    params = BiasParams("gender", [1], [0], 1, 0)  # codes: female 0, male 1
    model = DefaultRandomForestClassifier()
    model.fit(train[features], train[TARGET])
    data_side = Pipeline(name="credit data")
    data_side.model = model
    for key, value in dict(dataset=dataset, bias_params=params, encoder=encoder, model=model).items():
        setattr(data_side.store, key, value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        identify = IdentifyBiasSources(pipeline=data_side, group_def=["feature_level"], min_cluster_size=150)
        identify.run()
        print("Bias sources by feature level (groups of at least 150 rows), first issues:")
        for row in identify.get_issues().head().itertuples(index=False):
            print("  " + "  ".join(str(value) for value in row))
        print("  biased segments:", [identify.store.segment_business_rules[label]
                                     for label in identify.store.biased_segment_labels][:4])
        leak = IdentifyLeakagePipeline(pipeline=data_side, nr_groups=1, group_def=["unsupervised"],
                                       issue_threshold=0.5)
        leak.run()
        print("Leaking features (corrcoef above 0.5):", sorted({row[1] for row in leak.get_issues()}) or "none")
        target_leak = IdentifyTargetLeakagePipeline(leak_threshold=0.5, nr_groups=1, group_def=["unsupervised"])
        target_leak.store.dataset = dataset
        target_leak.run()
        print("Target leakage (custom measures above 0.5):",
              sorted({issue.feature for issue in target_leak.get_issues_output()}) or "none")
    eda_features = ["gender", "age_group", "employment", "housing"]
    eda_data = SimplePandasDataset(x_train=encoded[eda_features], y_train=encoded[TARGET], target_name=TARGET,
                                   feature_names=eda_features, categorical_features=eda_features,
                                   continuous_features=[])
    eda = BiasEDAPipeline(dataset=eda_data, min_samples=100)
    eda.run()
    summary = eda.get_EDA_summary()
    print(f"Bias EDA pipeline: {len(summary)} segments; the top five:")
    for row in summary.drop(columns="segment_mask").head().itertuples(index=False):
        print("  " + "  ".join(str(value) for value in row))


def show_debias_pipelines(data: pd.DataFrame) -> None:
    """Data, debias, evaluation and protected-inference pipelines on the label-encoded sample, protected on gender."""
    from sklearn.preprocessing import LabelEncoder

    from vexo_lanthor.core.datasets import BiasDatasetBuilder
    from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
    from vexo_lanthor.core.metrics.bias import equal_opportunity
    from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
    from vexo_lanthor.core.pipelines.debias_pipeline import DebiasPipeline
    from vexo_lanthor.core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
    from vexo_lanthor.core.pipelines.identify_pipeline import IdentifyBiasSources
    from vexo_lanthor.core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline
    from vexo_lanthor.core.pipelines.repair_pipeline import RepairResamplePipeline

    encoded, encoder = data.copy(), {}
    for column in encoded.columns[encoded.dtypes == object]:
        encoder[column] = LabelEncoder().fit(encoded[column])
        encoded[column] = encoder[column].transform(encoded[column])
    male, female = (int(code) for code in encoder["gender"].transform(["male", "female"]))
    params = BiasParams("gender", [male], [female], 1, 0)

    def bias_dataset():
        return BiasDatasetBuilder.dataset(encoded, label=TARGET, bias_params=params,
                                          train_valid_test_splits=(0.7, 0.3, 0.0), name=SAMPLE)

    metrics = [accuracy, true_pos_rate, equal_opportunity]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the forest is fitted on a frame and asked on arrays
        data_pipeline = DataPipeline(bias_dataset(), encoder, params, metrics=metrics, name="credit data")
        data_pipeline.run()
        overall = {k: v for record in data_pipeline.store.computed_metrics["credit data"] for k, v in record.items()}
        gap = data_pipeline.store.diff_metrics["credit data"][0]["equal_opportunity"]
        kpis = data_pipeline.store.kpis
        print(f"DataPipeline: accuracy {overall['accuracy']:.3f}, true positive rate {overall['true_pos_rate']:.3f}, "
              f"equal opportunity gap {gap:+.3f}; false negatives male {kpis['percentage_fn_privileged']:.1f}%, "
              f"female {kpis['percentage_fn_unprivileged']:.1f}%")
        debias = DebiasPipeline(data_pipeline, identify_pipeline=IdentifyBiasSources(min_cluster_size=150),
                                repair_pipeline=RepairResamplePipeline(), name="credit debias")
        debias.run()
        labels = debias.get_identify_segment_all_labels()
        print(f"DebiasPipeline: {len(labels)} segments, biased {sorted(debias.store.biased_segment_labels)}, "
              f"{len(debias.get_thresholds())} threshold rows, repaired training rows "
              f"{debias.get_repaired_dataset().number_of_training_samples:,}")
        improvements = {k: kpis[k] for k in ("decrease_in_diff_priv_unpriv_due_mislabel",
                                              "percentage_capture_additional_good_customers")}
        print(f"  improvements: " + ", ".join(f"{k} {v:.1f}" for k, v in improvements.items()))
        evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
        evaluation.run()
        for when, summary in (("before", evaluation.get_issues_summary_before_repair()),
                              ("after", evaluation.get_issues_summary_after_repair())):
            counts = summary.groupby("issue")["segments"].apply(lambda rows: sum(map(len, rows)))
            print(f"  issues {when} repair: " + ", ".join(f"{issue} {n}" for issue, n in counts.items()))

        inferred = bias_dataset()
        lookup = {"18-25": (0.95, 0.05), "26-40": (0.8, 0.2), "41-60": (0.2, 0.8), "61+": (0.05, 0.95)}
        infer = InferProtectedDataPipeline(inferred, encoder, params, metrics=[true_pos_rate],
                                           infer_feature="age_40_plus", linked_feature="age_group",
                                           feature_prob_lookup=lookup, name="credit age")
        infer.run()
    shares = inferred.protected.value_counts(normalize=True).sort_index()
    print(f"Inferred 'age_40_plus' from age_group: class shares " + ", ".join(f"{k}: {v:.1%}" for k, v in shares.items())
          + f"; bias parameters now {infer.store.bias_params}")


def show_drift_pipelines(data: pd.DataFrame) -> None:
    """Feature, target and concept drift between the training rows and the validation rows with income x 1.3."""
    from vexo_lanthor.core.datasets.builders import SimpleDatasetBuilder
    from vexo_lanthor.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
    from vexo_lanthor.core.pipelines.identify_drift_pipeline import (IdentifyFeatureDriftPipeline,
                                                                     IdentifyTargetDriftPipeline)

    coded = data.copy()
    for column in coded.columns[coded.dtypes == object]:
        coded[column] = coded[column].astype("category").cat.codes
    train_rows, valid_rows, _ = split_dataset(coded, (0.7, 0.3, 0.0), 42)
    validation = coded.iloc[list(valid_rows)].reset_index(drop=True)
    validation["income"] *= 1.3

    def build(frame, name):
        return (SimpleDatasetBuilder.from_dataframe(x=frame, target_feature=TARGET, dataset_name=name,
                                                    train_valid_test_splits=(0.7, 0.3, 0.0))
                .set_categorical_target().build())

    pair = (build(coded.iloc[list(train_rows)].reset_index(drop=True), "training"), build(validation, "validation"))
    # psi and Jensen-Shannon grow with drift; the Kolmogorov-Smirnov p-value falls.
    limits = dict(threshold_lower=0.0, threshold_upper=0.1, threshold_lookup={"kolmogorov_smirnov": (0.05, 1.0)})
    for title, pipeline in (("Feature drift", IdentifyFeatureDriftPipeline(datasets=pair, **limits)),
                            ("Target drift", IdentifyTargetDriftPipeline(datasets=pair, **limits)),
                            ("Concept drift", IdentifyConceptDriftPipeline(datasets=pair, threshold_upper=0.125))):
        with np.errstate(invalid="ignore"):  # an empty class divides 0 by 0 in Jensen-Shannon
            pipeline.run()
        found = [f"{issue.feature or 'target'} {issue.measure.__name__} {issue.measure_value:.3f}"
                 for issue in pipeline.issues]
        print(f"{title}: {len(found)} issues" + (": " + ", ".join(found) if found else ""))


def show_metric_scan_pipelines(data: pd.DataFrame) -> None:
    """The accuracy and bias scan pipelines on the credit bias dataset, each training a fresh default forest."""
    from vexo_lanthor.core.datasets import BiasDatasetBuilder
    from vexo_lanthor.core.pipelines.identify_metric_issues_pipeline import (AccuracyMetricsScanPipeline,
                                                                             BiasMetricsScanPipeline)

    encoded = data.copy()  # the default forest takes numbers only: text columns coded, gender kept
    for column in encoded.columns[encoded.dtypes == object]:
        if column != "gender":
            encoded[column] = encoded[column].astype("category").cat.codes
    params = BiasParams("gender", ["male"], ["female"], 1, 0)
    credit = BiasDatasetBuilder.dataset(encoded, label=TARGET, bias_params=params,
                                        train_valid_test_splits=(0.7, 0.3, 0.0), name=SAMPLE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        accuracy_scan = AccuracyMetricsScanPipeline(dataset=credit, model=DefaultRandomForestClassifier(),
                                                    bias_params=params, threshold_lower=0.8,
                                                    ignore_lower_threshold=False, ignore_upper_threshold=True)
        accuracy_scan.run()
        bias_scan = BiasMetricsScanPipeline(dataset=credit, model=DefaultRandomForestClassifier(), bias_params=params,
                                            threshold_lower=0.0, threshold_upper=0.05, ignore_lower_threshold=True,
                                            ignore_upper_threshold=False,
                                            metric_filter=["demographic_parity", "equal_opportunity",
                                                           "equal_odds_tpr"])
        bias_scan.run()
    for title, scan in (("Accuracy scan (lower bound 0.8)", accuracy_scan), ("Bias scan (gap above 0.05)", bias_scan)):
        values = ", ".join(f"{name} {value:.3f}" for name, value in scan.store.metrics.items())
        print(f"{title}: {values}")
        for row in scan.get_issues_summary().itertuples(index=False):
            print(f"  {row.issue:<34} {row.metric:<20} segment {row.segment}")


def show_fingerprints(data: pd.DataFrame) -> None:
    """How the validation split relates to the training split, and which columns a pivot of the sample groups by."""
    from vexo_lanthor.core.pipelines.fingerprint import compare_datasets, guess_table_relations

    train_rows, valid_rows, _ = split_dataset(data, (0.7, 0.3, 0.0), 42)
    result = compare_datasets(data.iloc[list(train_rows)], data.iloc[list(valid_rows)])
    print(f"Validation split against the training split: a {result.type.value} of it; "
          f"{result.passed} checks passed, {result.failed} failed")
    pivot = data.groupby(["gender", "age_group"], as_index=False)[["income", "loan_amount", TARGET]].mean()
    matches = guess_table_relations(data, pivot)
    print(f"Pivot of the sample by gender and age group ({len(pivot)} rows), candidate groupings: "
          + ", ".join(f"{m.grouping} ({m.similarity:.2f})" for m in matches))


def start_spark_session():
    """Start the job's Spark session on a thread of its own, beside the pandas sections (the JVM is slow to
    start); None without Java.  `show_spark` waits for it."""
    import threading

    from vexo_lanthor.spark._session import get_session, java_missing

    if java_missing() is not None:
        return None
    import pyspark.sql  # noqa: F401 - loaded here, so that the two threads never import it at once

    started: dict = {}

    def start() -> None:
        try:
            started["session"] = get_session("vexo_lanthor main job")
        except BaseException as error:  # noqa: BLE001 - handed to show_spark, which raises it
            started["error"] = error

    thread = threading.Thread(target=start, name="spark-session-start", daemon=True)
    thread.start()
    return thread, started


def show_spark(data: pd.DataFrame, starting) -> None:
    """The Spark sections, all on the session `start_spark_session` started (made from ``VEXO_SPARK_MASTER``);
    one line without Java."""
    from vexo_lanthor.spark._session import java_missing

    missing = java_missing()
    if missing is not None:
        print(f"Spark sections skipped: {missing}")
        return
    thread, started = starting
    thread.join()
    if "error" in started:
        raise started["error"]
    spark = started["session"]
    try:
        show_spark_core(spark, data)
        show_spark_datasets(spark, data)
        show_spark_metrics(data, *show_spark_handlers(spark, data))
    finally:
        spark.stop()


def show_spark_core(spark, data: pd.DataFrame) -> None:
    """The sample as a Spark frame: its content hash, its columns' kinds and an income histogram."""
    from vexo_lanthor.spark.datasets.utils import computeNumericHistogram, guess_cont_cat_col, hash_df

    frame = spark.createDataFrame(data)
    # The hash is a sum over rows: the same for any order or partitioning of the rows.
    digits = [f"{hash_df(rows) & (2**64 - 1):016x}" for rows in (frame, frame.repartition(3))]
    print(f"Spark frame of {SAMPLE!r}: content hash {digits[0]}, after a reshuffle {digits[1]}")
    categorical, _ = guess_cont_cat_col(frame)
    print(f"  categorical columns by their share of distinct values: {', '.join(categorical)}")
    edges, counts = computeNumericHistogram(frame, "income", 5)
    print("  income histogram: " + ", ".join(f"{low:.1f}-{high:.1f}: {n}"
                                               for low, high, n in zip(edges, edges[1:], counts)))


def show_spark_datasets(spark, data: pd.DataFrame) -> None:
    """The sample as Spark simple and bias datasets: split sizes, checksums, approval rates, a row count."""
    from vexo_lanthor.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    frame = spark.createDataFrame(data)
    dataset = SimpleSparkDatasetBuilder.dataset(frame, label=TARGET, train_valid_test_splits=(0.7, 0.3, 0.0),
                                                register_creation=False)
    print(f"Spark dataset: {dataset.number_of_training_samples:,} training, "
          f"{dataset.number_of_validation_samples:,} validation, {dataset.number_of_testing_samples:,} testing rows; "
          f"checksums {', '.join(dataset.checksum.values())}, overall {dataset.overall_checksum}")
    biased = BiasSparkDatasetBuilder.dataset(frame, label=TARGET, register_creation=False,
                                             bias_params=BiasParams("gender", ["male"], ["female"], 1, 0))
    rates = []
    for group in ("male", "female"):
        members = f"{quote_column('gender')} == {quote_text(group)}"
        approved = biased.filter_count(f"{members} and {quote_column(TARGET)} == 1")
        rates.append(f"{group} {approved / biased.filter_count(members):.3f}")
    print(f"  Spark bias dataset (protected {biased.protected_name!r}): approval rate {', '.join(rates)}")
    condition = f"{quote_column('income')} > 50 and not {quote_column('housing')} == {quote_text('rent')}"
    print(f"  rows where {condition}: {dataset.filter_count(condition):,} in Spark, "
          f"{int(query_eval(data, condition).sum()):,} in pandas")


def show_spark_handlers(spark, data: pd.DataFrame):
    """The core drift measures on Spark halves of income beside pandas, and forest predictions in the executors."""
    from scipy.stats import ks_2samp

    from vexo_lanthor.core.measures import psi
    from vexo_lanthor.core.models import DefaultRandomForestClassifier
    # Loading the Spark package registers the handlers that the core measures dispatch to.
    from vexo_lanthor.spark.calculation_handlers import spark_ks_2samp
    from vexo_lanthor.spark.models import predictions_from_sklearn

    half = len(data) // 2
    halves = data["income"].iloc[:half], data["income"].iloc[half:]
    frames = [spark.createDataFrame(part.to_frame()) for part in halves]
    print(f"Spark drift of income between the sample's halves: KS statistic {spark_ks_2samp(*frames)[0]:.4f} "
          f"(pandas {ks_2samp(*halves).statistic:.4f}), psi {psi(*frames).value:.4f} (pandas {psi(*halves).value:.4f})")
    features = pd.get_dummies(data.drop(columns=[TARGET]), dtype=float)
    forest = DefaultRandomForestClassifier().fit(features, data[TARGET])
    rows = spark.createDataFrame(features.assign(**{TARGET: data[TARGET]}))
    # The scikit-learn forest is broadcast to the executors, which predict batch by batch.
    predicted, label = predictions_from_sklearn(forest.model_fitted, rows, target_label=TARGET)
    approvals = predicted.filter(predicted[label] == 1).count()
    print(f"  random forest predictions in the Spark executors: {approvals:,} approvals of {len(data):,} rows "
          f"(pandas {int(forest.predict(features).sum()):,})")
    return predicted, label, forest.predict(features)


def show_spark_metrics(data: pd.DataFrame, predicted, label: str, pandas_predicted) -> None:
    """The forest's accuracy and its demographic-parity gap between genders on the Spark predictions, beside pandas."""
    from vexo_lanthor.core.metrics.accuracy import accuracy
    from vexo_lanthor.core.metrics.bias import demographic_parity
    from vexo_lanthor.core.metrics.metrics import metric_diff

    groups = dict(privileged=[1.0], unprivileged=[0.0], positive_outcome_label=1, negative_outcome_label=0)
    spark_gap = metric_diff(demographic_parity, pred=label, label=TARGET, protected="gender_male", data=predicted,
                            **groups)["demographic_parity"]
    pandas_gap = metric_diff(demographic_parity, pred=np.asarray(pandas_predicted), label=data[TARGET].to_numpy(),
                             protected=(data["gender"] == "male").astype(float).to_numpy(), **groups)
    print(f"  Spark metrics of the forest: accuracy {accuracy(data=predicted, pred=label, label=TARGET).value:.4f} "
          f"(pandas {accuracy(pred=pandas_predicted, label=data[TARGET].to_numpy()).value:.4f}), "
          f"demographic-parity gap male - female {spark_gap:+.4f} (pandas {pandas_gap['demographic_parity']:+.4f})")


def run_snapshot_scans(snapshot) -> None:
    """The snapshot's data, bias, drift and leakage scans, each stored with its results; then where the store is."""
    from vexo_lanthor._sqlstore import shown_location
    from vexo_lanthor.core.db.models.session import get_dsn

    runs = [("scan_missing_data", snapshot.scan_missing_data), ("scan_data_issues", snapshot.scan_data_issues),
            ("scan_bias_metrics_rca",
             lambda: snapshot.scan_bias_metrics_rca(metric_filter=["demographic_parity", "equal_opportunity"])),
            # The planted drift is in income.
            ("scan_drift_metrics_rca",
             lambda: snapshot.scan_drift_metrics_rca(drift_measures=["psi"], features=["income"])),
            ("scan_leakage", snapshot.scan_leakage),
            ("scan_accuracy_metrics_rca", snapshot.scan_accuracy_metrics_rca)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, run in runs:
            segments, issues, _ = run()
            scan = snapshot.get_all_scans()[-1]
            print(f"  {name:<26} {scan.name} ({scan.type}): {scan.status.name}, {len(segments)} segments, "
                  f"{len(issues)} issues")
    print(f"Analysis store: {shown_location(get_dsn())}")


def show_dataset(data: pd.DataFrame) -> None:
    """Wrap the table into a checksummed dataset with the builder (missing arguments come from the configuration)."""
    from vexo_lanthor.core.datasets.builders import SimpleDatasetBuilder

    dataset = SimpleDatasetBuilder.dataset(data, label=TARGET, name=SAMPLE, train_valid_test_splits=(0.7, 0.3, 0.0))
    print(f"Dataset {dataset.name!r}: {dataset.number_of_training_samples:,} training, "
          f"{dataset.number_of_validation_samples:,} validation, {dataset.number_of_testing_samples:,} testing rows; "
          f"checksum {dataset.overall_checksum}")
    return dataset


def show_bias_dataset(data: pd.DataFrame) -> None:
    """Wrap the table into a bias dataset with `gender` as the protected attribute."""
    from vexo_lanthor.core.datasets import BiasDatasetBuilder

    params = BiasParams("gender", ["male"], ["female"], 1, 0)
    credit = BiasDatasetBuilder.dataset(data, label=TARGET, bias_params=params, remove_protected_from_features=False,
                                        train_valid_test_splits=(0.7, 0.3, 0.0), name=SAMPLE)
    _, _, approved, _ = credit.get_metric_calculation_params()
    gender = credit.get_protected_metric_calculation_params()
    print(f"Bias dataset {credit.name!r}: protected attribute {credit.protected_name!r}, "
          f"{credit.number_of_training_samples:,} training / {credit.number_of_validation_samples:,} validation rows")
    for group, rows in approved.groupby(gender):
        print(f"  {group:<8} {len(rows):>5,} validation rows, approval rate {rows.mean():.3f}")


def _gender_groups(tested: pd.DataFrame, predicted: pd.Series) -> dict:
    return dict(pred=predicted.to_numpy(), label=tested[TARGET].to_numpy(), protected=tested["gender"].to_numpy(),
                privileged=["male"], unprivileged=["female"], positive_outcome_label=1, negative_outcome_label=0)


def show_model_metrics(tested: pd.DataFrame, predicted: pd.Series) -> None:
    """Model metrics on the held-out rows and their gaps between genders, from the metric registries."""
    from vexo_lanthor.core.metrics.accuracy import accuracy, true_pos_rate
    from vexo_lanthor.core.metrics.bias import demographic_parity, equal_opportunity
    from vexo_lanthor.core.metrics.metrics import metric_diff, metric_protected

    groups = _gender_groups(tested, predicted)
    pred, label = groups["pred"], groups["label"]
    print(f"Model metrics on {len(label):,} held-out rows: accuracy {accuracy(pred=pred, label=label).value:.3f}, "
          f"true positive rate {true_pos_rate(pred=pred, label=label, positive_outcome_label=1).value:.3f}")
    for metric in (demographic_parity, equal_opportunity):
        _, male, _, female = metric_protected(metric, **groups)[metric.__name__]
        gap = metric_diff(metric=metric, **groups)[metric.__name__]
        print(f"  {metric.__name__:<19} male {male:.3f}  female {female:.3f}  gap {gap:+.3f}")


def show_project(data: pd.DataFrame):
    """A stored project: the latest snapshot and its scans from an earlier run, then a new snapshot ranked by importance."""
    from sklearn.ensemble import RandomForestClassifier

    from vexo_lanthor.core import projects
    from vexo_lanthor.core.charting import generate_summary_histograms
    from vexo_lanthor.core.datasets import BiasDatasetBuilder
    from vexo_lanthor.core.models import Model

    # Text columns as category codes (in sorted order: gender female 0, male 1), so every scan's model and
    # measures take them.
    params = BiasParams("gender", [1], [0], 1, 0)
    coded = data.copy()
    for column in coded.columns[coded.dtypes == object]:
        coded[column] = coded[column].astype("category").cat.codes

    def bias_dataset(frame, name):
        return BiasDatasetBuilder.dataset(frame, label=TARGET, bias_params=params, remove_protected_from_features=True,
                                          train_valid_test_splits=(0.7, 0.3, 0.0), name=name)

    credit = bias_dataset(coded, SAMPLE)
    drifted = coded.copy()
    drifted.loc[data["age_group"] == "61+", "income"] *= 1.5   # a planted drift
    comparison = bias_dataset(drifted, f"{SAMPLE} drifted")
    model = Model(RandomForestClassifier(n_estimators=20, min_samples_leaf=3, random_state=4))
    model.fit(credit.features_training, credit.target_training)
    project = projects.open("credit-demo")
    earlier = project.snapshots.get_all()
    print(f"Project {project.name!r}: {len(earlier)} stored snapshot(s)")
    if earlier:
        latest = earlier[-1]
        print(f"  latest {latest.name!r} ({latest.id})")
        for scan in latest.get_all_scans():
            print(f"    {scan.name}: {scan.type}, {scan.status.name}, {len(scan.issues)} issues")
    snapshot = project.snapshots.create(name=f"credit run {len(earlier) + 1}", dataset=credit,
                                        comparison_dataset=comparison, model=model, bias_params=params,
                                        enable_significance_calculation=True)
    print(f"Snapshot {snapshot.name!r} stored; most significant features: "
          + ", ".join(snapshot.significant_features[:5]))
    print(f"Charted columns of the base dataset: {len(generate_summary_histograms(credit))}")
    return snapshot


def store_bias_scan(snapshot) -> None:
    """Scan the snapshot's gender gaps on its validation rows and read the stored scan back."""
    from vexo_lanthor.core.snapshots.snapshot_scans.group_metric_gap_scan import GroupMetricGapScan

    dataset = snapshot.dataset
    pred = np.asarray(snapshot.model.predict(dataset.features_validation))
    GroupMetricGapScan.scan(snapshot=snapshot, feature="gender", threshold=0.05, pred=pred,
                            label=np.asarray(dataset.target_validation),
                            protected=np.asarray(dataset.protected_validation),
                            privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
    scan = snapshot.get_all_scans()[-1]
    print(f"Stored {scan.name} ({scan.type}) of snapshot {snapshot.name!r}: {scan.status.name.lower()}, "
          f"{len(scan.segments)} segments, {len(scan.issues)} issues, {len(scan.aggregates)} issue aggregate")


def show_data_checks(data: pd.DataFrame) -> None:
    """Great Expectations and data-issue checks on the credit data and on altered copies of it."""
    from vexo_lanthor.core.datasets.builders import SimpleDatasetBuilder
    from vexo_lanthor.core.pipelines.data_issues_pipeline import (IdentifyDataIssuesPipeline,
                                                                  IdentifySoloDatasetIssuesPipeline)
    from vexo_lanthor.core.pipelines.ge_pipeline import GEPipeline

    def build(frame, name):
        return SimpleDatasetBuilder.dataset(frame, label=TARGET, name=name, train_valid_test_splits=(0.7, 0.3, 0.0))

    def show(title, pipeline):
        pipeline.run()
        print(f"{title}: {len(pipeline.issues):,} issues kept")
        for aggregate in pipeline.aggregate_issues:
            if aggregate.total_issues_tested or aggregate.issues_found:
                print(f"  {aggregate.name:<36} {aggregate.issues_found:>5,} of {aggregate.total_issues_tested:>6,} tested"
                      f"  features {sorted(map(str, aggregate.features))}")

    base = build(data, SAMPLE)
    suite = [{"expect_column_values_to_be_between": {"column": "age", "min_value": 18, "max_value": 70}},
             {"expect_column_values_to_not_be_null": "income"}]
    show("Expectations on the credit data", GEPipeline(dataset=base, json_suite=suite))
    altered = data.drop(columns=["savings"])
    altered.loc[altered.index[:25], "purpose"] = "crypto"
    show("Data issues of an altered copy", IdentifyDataIssuesPipeline(datasets=[base, build(altered, "altered")]))
    repeated = pd.concat([data, data.iloc[:10]], ignore_index=True)
    show("Repeated rows", IdentifySoloDatasetIssuesPipeline(build(repeated, "repeated"),
                                                           orderings=[("num_dependents", "age")]))


_SHOWN_NOT_APPLICABLE: set = set()


@contextlib.contextmanager
def not_applicable_shown():
    """Print each "not applicable" warning of the block once (over the whole job), after the block."""
    from vexo_lanthor.core.applicability import NotApplicableWarning

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", NotApplicableWarning)
        yield
    for message in dict.fromkeys(str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)):
        if message not in _SHOWN_NOT_APPLICABLE:
            _SHOWN_NOT_APPLICABLE.add(message)
            print(f"  not applicable: {message}")


def show_drift_and_threshold_scans(data: pd.DataFrame, predicted: pd.Series, tested: pd.DataFrame) -> None:
    """Drift of income between the sample's halves, correlations with the target, the accuracy and bias scans."""
    from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
    from vexo_lanthor.core.measures import (
        cramersv,
        jensen_shannon,
        kolmogorov_smirnov,
        pearsons,
        pointbiserial,
        psi,
        rankbiserial,
    )
    from vexo_lanthor.core.snapshots.snapshot_scans import AccuracyMetricScan, BiasMetricScan

    half = len(data) // 2
    first, second = data["income"].iloc[:half], data["income"].iloc[half:]
    drift = [measure(first, second) for measure in (psi, jensen_shannon, kolmogorov_smirnov)]
    print("Drift of income between the two halves of the sample: "
          + ", ".join(f"{record.name} {record.value:.4f}" for record in drift))
    approved = data[TARGET]
    correlations = [pearsons(data["income"], approved), cramersv(data["gender"], approved),
                    rankbiserial(approved, data["income"]), pointbiserial(approved, data["loan_amount"])]
    print("Correlations with approved (income, gender, income, loan_amount): "
          + ", ".join(f"{record.name} {record.value:+.3f}" for record in correlations))

    # The raw rows, text columns as they are: a metric that cannot take a column leaves it out and says so.
    features = [c for c in tested.columns if c not in (TARGET, "gender")]
    text = [c for c in features if tested[c].dtype == object]
    rows = tested.reset_index(drop=True)
    dataset = BiasPandasDataset(
        x_valid=rows[features], y_valid=rows[TARGET], protected_valid=rows["gender"],
        prediction_valid=pd.Series(np.asarray(predicted), name="prediction"),
        col={"features_col": features, "cat_col": text, "cont_col": [c for c in features if c not in text]},
        target_name=TARGET, protected_name="gender", prediction_name="prediction", name=SAMPLE)
    params = BiasParams(protected="gender", privileged=["male"], unprivileged=["female"],
                        positive_outcome_label=1, negative_outcome_label=0)
    snapshot = SimpleNamespace(id=None, dataset=dataset, model=None, bias_params=params, comparison_dataset=None)
    for scan, options in ((AccuracyMetricScan, {"thresholds": {"accuracy": (0.9, 1.0)}}),
                          (BiasMetricScan, {"thresholds": {name: (0.0, 0.05) for name in
                                                           ("demographic_parity", "equal_opportunity")},
                                            "ignore_lower_threshold": True, "ignore_upper_threshold": False})):
        with not_applicable_shown():
            result = scan.execute(snapshot=snapshot, **options)
            values = ", ".join(f"{name} {value:.3f}" for name, value in result.metrics.items() if value == value)
            print(f"{scan.get_scan_name()}: {values}")
            for issue in result.issues:
                low, high = issue.threshold
                print(f"  issue {issue.name}: {issue.metric_value:.3f} outside [{low}, {high}]")


def show_drift_leakage_scans(data: pd.DataFrame, train_rows, test_rows) -> None:
    """Feature, target and concept drift (test rows with income x 1.3), leakage and mixed-datatype scans."""
    from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
    from vexo_lanthor.core.snapshots.snapshot_scans.concept_drift_metrics_scan import ConceptDriftMetricScan
    from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan, TargetDriftMetricScan
    from vexo_lanthor.core.snapshots.snapshot_scans.leakage_scans import DemographicLeakageScan, TargetLeakageScan
    from vexo_lanthor.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan

    features = [c for c in data.columns if c not in (TARGET, "gender")]
    categorical = [c for c in features if data[c].dtype.kind not in "if"]

    def wrap(rows: pd.DataFrame) -> BiasPandasDataset:
        rows = rows.reset_index(drop=True)
        return BiasPandasDataset(
            x_train=rows[features], y_train=rows[TARGET], protected_train=rows["gender"],
            col={"features_col": features, "cat_col": categorical,
                 "cont_col": [c for c in features if c not in categorical]},
            target_name=TARGET, protected_name="gender", name=SAMPLE)

    base = data.iloc[list(train_rows)]
    shifted = data.iloc[list(test_rows)].assign(income=lambda rows: rows["income"] * 1.3)
    snapshot = SimpleNamespace(name="drift", dataset=wrap(base), comparison_dataset=wrap(shifted),
                               significant_features=[])
    # Every drift measure on the text columns as they are: Kolmogorov-Smirnov leaves them out and says so.
    scans = ((DriftMetricScan, {"thresholds": {"psi": (0.0, 0.1)}}),
             (TargetDriftMetricScan, {"drift_measures": ["psi", "jensen_shannon"]}),
             (ConceptDriftMetricScan, {}), (TargetLeakageScan, {}), (DemographicLeakageScan, {}),
             (MixedDatatypesMetricScan, {"features": categorical}))
    print("Drift, leakage and mixed-datatype scans (comparison: test rows with income x 1.3):")
    for scan, options in scans:
        with not_applicable_shown():
            with warnings.catch_warnings():
                # A class empty on both sides makes SciPy's Jensen-Shannon divide 0 by 0 (a NaN value, no issue).
                warnings.simplefilter("ignore", RuntimeWarning)
                result = scan.execute(snapshot=snapshot, **options)
            flagged = sorted({issue.feature for issue in result.issues})
            print(f"  {scan.get_scan_name()}: {len(result.issues)} issues"
                  + (f" ({', '.join(flagged)})" if flagged else ""))


def show_data_quality(data: pd.DataFrame) -> None:
    """Data-quality metrics: per-value text checks of a column, category and distribution changes between halves."""
    from vexo_lanthor.core.metrics.categorical_data.metrics import missing_categories
    from vexo_lanthor.core.metrics.distribution_change.metrics import DISTRIBUTION_CHANGE_METRICS_REGISTRY
    from vexo_lanthor.core.metrics.mixed_datatypes.metrics import MIXED_DATATYPES_METRICS_REGISTRY

    print("Mixed-datatype checks on 'purpose':")
    for check in MIXED_DATATYPES_METRICS_REGISTRY:
        print(f"  {check.__name__:<36} {check(data['purpose']).value:.4g}")
    first, second = data.iloc[: len(data) // 2], data.iloc[len(data) // 2:]
    print(f"Categories of 'purpose' missing from the second half: "
          f"{missing_categories(first['purpose'], second['purpose']).value}")
    print("Same distribution of 'income' in both halves? p-values:")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # SciPy caps the Anderson-Darling p-value and says so
        for test in DISTRIBUTION_CHANGE_METRICS_REGISTRY:
            print(f"  {test.__name__:<20} {test(first['income'], second['income']).value:.4f}")


def show_data_quality_scans(data: pd.DataFrame) -> None:
    """The five data-quality scans on the table, compared where a scan needs it with its rows under 60."""
    from vexo_lanthor.core.datasets.builders import SimpleDatasetBuilder
    from vexo_lanthor.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan
    from vexo_lanthor.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan
    from vexo_lanthor.core.snapshots.snapshot_scans.missing_unknown_feature_scan import (
        MissingUnknownFeatureCategoryScan,
    )
    from vexo_lanthor.core.snapshots.snapshot_scans.outlier_scans import OutlierScan
    from vexo_lanthor.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan

    splits = (0.7, 0.3, 0.0)
    base = SimpleDatasetBuilder.dataset(data, label=TARGET, name=SAMPLE, train_valid_test_splits=splits)
    comparison = SimpleDatasetBuilder.dataset(data[data["age"] < 60], label=TARGET, name=f"{SAMPLE} under 60",
                                              train_valid_test_splits=splits)
    snapshot = SimpleNamespace(name=SAMPLE, dataset=base, comparison_dataset=comparison)
    print("Data-quality scans:")
    for scan, kwargs in ((MissingDataScan, {"threshold": 0.3}), (MissingUnknownFeatureCategoryScan, {}),
                         (OutlierScan, {}), (SparsityScan, {}), (DatasetDuplicateRowScan, {})):
        result = scan.execute(snapshot=snapshot, **kwargs)
        found = ", ".join(f"{a.name} {a.issues_found}/{a.total_issues_tested}" for a in result.aggregate_issues)
        detail = sorted({str(i.feature if i.feature is not None else i.value) for i in result.issues})[:4]
        print(f"  {scan.get_scan_name():<38} {found}" + (f"  ({', '.join(detail)})" if detail else ""))


def show_error_tree(features: pd.DataFrame, errors: np.ndarray) -> None:
    """Grow a depth-3 segment tree over the test rows that looks for segments where the model errs most."""
    from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree

    class ErrorRateTree(VexoBaseDecisionTree):
        """Error rate per node; a split scores its worse side (none when a side has fewer than 2 rows)."""

        def calculate_score(self, anode):
            return float(errors[anode.x_int_mask].mean()) if anode.number_of_samples else None

        def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
            values = self.get_x_masked_feature(anode=anode, afeature=split_feature)
            left = np.asarray(split_function(values, split_value), dtype=bool)
            node_errors = errors[anode.x_int_mask]
            if left.sum() < 2 or (~left).sum() < 2:
                return None
            return max(node_errors[left].mean(), node_errors[~left].mean())

    tree = ErrorRateTree(features, features, max_depth=3, find_most_granular=True,
                         threshold=1.25 * float(errors.mean()), min_samples=30)
    tree.build_decision_tree()
    segments = tree.get_segments()
    print(f"Error-rate tree on {len(features):,} test rows (overall {errors.mean():.3f}): {len(tree.nodes)} nodes, "
          f"{len(segments)} segments at least 25% above it")
    for rule, summary in sorted(segments.items(), key=lambda item: -item[1].score)[:4]:
        print(f"  {rule:<60} error rate {summary.score:.3f} on {summary.number_of_samples} rows")


def scan_example_pipeline():
    """Run the bundled example script under the code scanner, show the lineage it recorded, return the scan."""
    from importlib.resources import files

    from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner

    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    # Fresh globals: this module's own __spec__ would send the script's frames to another file.
    result = DebuggerCodeScanner().scan_code(script.read_text(encoding="utf-8"),
                                             scan_globals={"__file__": str(script)})
    frames = sorted(result.get_dataframes(), key=lambda state: (state.line_no, state.state_name or ""))
    print(f"Code scan of {script.name}: {len(frames)} named data states, "
          f"scan error: {result.scan_errors['message'] if result.scan_errors else 'none'}")
    for state in frames:
        parents = ", ".join(sorted(parent.state_name or "?" for parent in state.parent)) or "-"
        where = state.func_stack[-1].split(",")[0] if state.func_stack else "main"
        print(f"  line {state.line_no:>3}  {state.state_name:<12} in {where:<5} {len(state):>5} rows  "
              f"parents: {parents}")
    for model in result.get_models():
        trained = [s.state_name for s in (model.training_dataset, model.training_labels) if s is not None]
        validated = [s.state_name for s in model.validation_dataset + model.validation_labels]
        print(f"  model {model.state_name} (line {model.line_no}): trained on {' / '.join(trained)}, "
              f"validated on {' / '.join(validated)}")
    print("  candidate test states:", ", ".join(sorted(state.state_name for state in result.candidate_test_states)))
    return result


def _lineage_outline(result) -> tuple:
    """The lineage graph by labels: each element with its enclosing clusters, each edge by its two ends."""
    import json

    document = json.loads(result.create_full_lineage_graph("json"))
    by_gvid = {record["_gvid"]: record for record in document["objects"]}
    outer = {child: record["_gvid"] for record in document["objects"] for child in record.get("nodes", [])}

    def place(gvid):
        path = []
        while gvid is not None:
            path.append(str(by_gvid[gvid].get("label", by_gvid[gvid].get("shape", ""))))
            gvid = outer.get(gvid)
        return tuple(reversed(path))

    return sorted(map(place, by_gvid)), sorted((place(edge["tail"]), place(edge["head"])) for edge in document["edges"])


def show_profile_scan(scan) -> None:
    """The example scanned again on the interpreter's profile hook, its lineage set beside the code scanner's."""
    from importlib.resources import files

    from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
    from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    skipped = DebuggerCodeScanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=skipped.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(skipped.user_code_cache))
    result = profiler.scan(script.read_text(encoding="utf-8"),
                           scan_globals={"__name__": "__main__", "__file__": str(script)})
    profiler.remove_nameless_states()
    same = _lineage_outline(result) == _lineage_outline(scan)
    print(f"Profile-hook scan of {script.name}: {len(result.values)} states ({len(result.get_dataframes())} named "
          f"data states, {len(result.get_models())} model), lineage {'the same as' if same else 'differs from'} "
          "the code scanner's")


def show_test_runner(result) -> None:
    """Run the first univariate and model recommendations on the scan, logged; compare the training
    features' lineage step by step."""
    from vexo_lanthor.engine.entities.scanner import AbstractDataState
    from vexo_lanthor.engine.entities.scanner.base_state_objects import _visit_key
    from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
    from vexo_lanthor.engine.implementations.test_recommenders import (
        ModelTestRecommender,
        RecommenderRepository,
        UnivariateTestRecommender,
    )
    from vexo_lanthor.engine.rca.data_diff.chain_differential import SingleChainDifferential
    from vexo_lanthor.engine.test_pool import ConfigTestPool

    model = result.get_models()[0]
    repository = RecommenderRepository([ModelTestRecommender, UnivariateTestRecommender], ConfigTestPool())
    tests = [repository.recommend(model.training_dataset)[0], repository.recommend(model)[0]]
    logs, runner = SQLiteStorageTestLogs(), VexoV1ContextAwareRunner(result)
    print("Test runner on the scan (runs logged to the engine store):")
    runs = []
    for test in tests:
        runs.append(runner.run(test, logs_storage=logs))
        bound = test.metadata["parameters"]
        on = ", ".join(bound[key]["names"][0] for key in ("dataset", "dataset_label", "model") if key in bound)
        print(f"  {test.alias:<17} on {on:<22} test_ran {runs[-1].test_ran}, {runs[-1].number_of_issues()} issues")
    rows = logs.get(run_id_in=[run.run_id.bytes for run in runs])
    print("  log rows of this run: " + ", ".join(
        sorted(f"{row.test_name} ({len(row.result['issues'])} issues)" for row in rows)))

    # The training features back to the loaded table: each state's first data parent.
    chain, state = [], model.training_dataset
    while state is not None and state not in chain:
        chain.append(state)
        parents = sorted((p for p in state.parent if isinstance(p, AbstractDataState)), key=_visit_key)
        state = parents[0] if parents else None
    print(f"Lineage of the training features ({', '.join(s.state_name for s in chain)}), child against parent:")
    steps = SingleChainDifferential.run_full_chain_analysis(chain, metrics=["moments", "cv", "corr_avg"])
    for step, entry in steps.items():
        means = entry["diffs"]["moments"].xs("mean", level="moment")["diff"].abs().dropna()
        cv = entry["diffs"]["cv"]
        flagged = int(cv["significant_10"].sum()) if len(cv) else 0
        shift = f"largest mean change {means.idxmax()} {means.max():.4f}" if len(means) else "no shared column"
        print(f"  step {step} {entry['child_state'].state_name:<9} <- {entry['parent_state'].state_name:<9} {shift}; "
              f"CV changed in {flagged} of {len(cv)} columns; correlation distance {entry['diffs']['corr_avg']:.4f}")


def show_rca(scan) -> None:
    """Run "z_score" on the model's training table with the RCA recommender, walk the recommended RCA up
    the lineage, then compare each model input with its parent and decide which metrics changed."""
    from vexo_lanthor.engine.entities.rca_config import VexoTestContext
    from vexo_lanthor.engine.implementations.rca import VexoLineageRCARunner, VexoRCARecommender
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
    from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository, UnivariateTestRecommender
    from vexo_lanthor.engine.rca.data_diff.chain_differential import ChainDifferential
    from vexo_lanthor.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic
    from vexo_lanthor.engine.rca.data_diff.helpers_differential import get_model_chains
    from vexo_lanthor.engine.test_pool import ConfigTestPool

    model = scan.get_models()[0]
    repository = RecommenderRepository([UnivariateTestRecommender], ConfigTestPool())
    test = next(test for test in repository.recommend(model.training_dataset) if test.alias == "z_score")
    run = VexoV1ContextAwareRunner(scan, rca_recommender=VexoRCARecommender()).run(test)
    config = run.rca_config
    print(f"RCA of z_score on {model.training_dataset.state_name} ({run.number_of_issues()} issues): recommended "
          f"graph {[edge[:2] for edge in config.rca.graph]}, threshold {config.tests.config['A']['z_score']['threshold']}")
    rca = VexoLineageRCARunner.run(rca_config=config, test_context=VexoTestContext.from_test(test, scan),
                                   code_scanner_result=scan)
    for (node, context), result in rca.results.items():
        print(f"  node {node} on {context.dataset.name:<9} {result.number_of_issues()} issues: "
              + ", ".join(sorted(result.get_results_features())))
    print("  root causes: " + "; ".join(f"{context.dataset.name} ({', '.join(sorted(features))})"
                                        for context, _, features in rca.get_terminal_node_context()))

    # Each model input against its parent: the first step of each of the four chains.
    model, *chains = get_model_chains(scan)
    print(f"Lineage chains of {model.state_name} (validation data and labels, training data and labels): "
          f"{', '.join(str(len(chain)) for chain in chains)} states; training data "
          + " <- ".join(state.state_name for state in chains[2]))
    print("  decisions on each input against its parent:")
    compared = ChainDifferential(*(chain[:2] for chain in chains), model=model).run_full_chain_analysis(
        metrics=["moments", "mi", "corr", "corr_avg", "cv", "target_corr"])
    for chain_name, steps in DetailedComparisonLogic(compared).make_decisions().items():
        for step, decision in steps.items():
            if "info" in decision:
                continue
            entry = compared[chain_name][step]
            triggered = [f"{metric} ({len(found['triggered_features'])})"
                         for metric, found in decision["decisions"].items() if found["triggered"]]
            print(f"    {chain_name:<24} step {step} {entry['child_state'].state_name:<7} <- "
                  f"{entry['parent_state'].state_name}: {', '.join(triggered) or 'no change'}")


def show_recommendations(result) -> None:
    """The recommendations of every candidate state of the scan, from a repository built as the daemon builds
    it: the recommender package's classes less the repository, one fresh catalogue."""
    from collections import Counter

    from vexo_lanthor.engine.daemons.utils import default_test_recommender_repo_factory, get_all_recommenders

    repository = default_test_recommender_repo_factory()
    print(f"Recommendations for the scanned pipeline ({len(get_all_recommenders())} recommenders, one catalogue):")
    for state in sorted(result.candidate_test_states, key=lambda state: (state.line_no, sorted(state.names))):
        categories = Counter(test.category.value for test in repository.recommend(state))
        counts = ", ".join(f"{category} {count}" for category, count in categories.items())
        print(f"  {', '.join(sorted(state.names)):<12} line {state.line_no:>3}: {sum(categories.values()):>2} tests "
              f"({counts})")


def show_anomaly_tests(data: pd.DataFrame) -> None:
    """Four statistical anomaly tests, found by class name in the detectors package as the data firewall finds
    them, run on the sample."""
    from vexo_lanthor.engine.anomaly_detection import detectors

    def test(name, **parameters):
        return getattr(detectors, name)(**parameters).run_test(data)

    print("Anomaly tests on the sample, found by name in the detectors package:")
    fences = test("IQRTest")
    counts = {column: found["outlier_count"] for column, found in fences.items() if found["outlier_count"]}
    print(f"  IQRTest: outliers in {len(counts)} of {len(fences)} numeric columns ("
          + ", ".join(f"{column} {count}" for column, count in counts.items()) + ")")
    types = test("DominantTypeTest")
    patterns = [column for column, found in types.items() if found["pattern_detected"]]
    print(f"  DominantTypeTest: one type in at least 80% of the values of {len(patterns)} of {len(types)} columns; "
          f"'purpose' holds {types['purpose']['dominant_type']}")
    pairs = test("CorrelationTest", corr_threshold=0.5)["correlations"]
    strongest = max(pairs, key=lambda pair: abs(pair["correlation_value"]))
    print(f"  CorrelationTest (spearman): {sum(bool(pair['warning']) for pair in pairs)} of {len(pairs)} pairs above "
          f"0.5; strongest {' / '.join(strongest['columns'])} {strongest['correlation_value']:.3f}")
    flagged = next(iter(test("MahalanobisFeatureDetector", threshold=4.5).values()))
    print(f"  MahalanobisFeatureDetector (distance above 4.5): {flagged['outlier_count']} rows, first positions "
          f"{flagged['outlier_indices'][:5]}")


def show_segment_trees(features: pd.DataFrame, labels: pd.Series, predictions, gender: pd.Series) -> None:
    """Segments of the test split where the model is least accurate, and where approvals differ most by gender."""
    from vexo_lanthor.core.algorithms.bias_decision_trees import VexoSkewDecisionTree
    from vexo_lanthor.core.algorithms.metric_decision_tree import VexoMetricDecisionTreePandas

    x = features.reset_index(drop=True)
    predictions = np.asarray(predictions)
    metric_tree = VexoMetricDecisionTreePandas(x, labels.reset_index(drop=True).to_frame(), predictions=predictions,
                                               maximize=False,
                                               threshold=float(np.mean(predictions == labels.to_numpy())),
                                               min_samples=100, find_most_granular=True)
    metric_tree.build_decision_tree()
    params = BiasParams(protected="gender", privileged=["male"], unprivileged=["female"],
                        positive_outcome_label=1, negative_outcome_label=0)
    skew_tree = VexoSkewDecisionTree(x.assign(gender=gender.to_numpy()), pd.DataFrame({TARGET: predictions}), TARGET,
                                     params, categorical=["gender"], threshold=0.1, min_samples=100,
                                     split_on_features=[c for c in x.columns if not c.startswith("gender")])
    skew_tree.build_decision_tree()
    for tree, lowest in ((metric_tree, True), (skew_tree, False)):
        segments = tree.get_all_segments()
        top = sorted(segments.items(), key=lambda item: item[1].score if lowest else -item[1].score)[:3]
        print(f"{tree.get_title()}: top {len(top)} segments")
        for rule, segment in top:
            print(f"  {segment.score:.3f}  {segment.number_of_samples:>5} rows  {rule}")


def show_dataset_metric_tree(x_train, y_train, x_test, y_test, model) -> None:
    """Where the model is least accurate on the test rows, by the metric tree over a pandas dataset of its inputs."""
    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreeDataset
    from vexo_lanthor.core.datasets.pandas import SimplePandasDataset

    names = list(x_train.columns)
    # One-hot columns are categories; the rest are measured values.
    categorical = [name for name in names if set(x_train[name].unique()) <= {0.0, 1.0}]
    dataset = SimplePandasDataset(x_train=x_train, y_train=y_train, x_valid=x_test, y_valid=y_test,
                                  feature_names=names, categorical_features=categorical,
                                  continuous_features=[name for name in names if name not in categorical],
                                  target_name=TARGET, name="credit model inputs")
    tree = VexoMetricDecisionTreeDataset(dataset, model, maximize=False, threshold=0.65, min_samples=150,
                                         max_depth=2, find_most_granular=True)
    tree.build_decision_tree()
    segments = tree.get_all_segments()
    print(f"{tree.get_title()} over the dataset's {dataset.number_of_validation_samples:,} validation rows: "
          f"{len(tree.nodes)} nodes, {len(tree.get_segments())} segments below 0.65")
    for rule, segment in sorted(segments.items(), key=lambda item: item[1].score)[:4]:
        print(f"  {segment.score:.3f}  {segment.number_of_samples:>4} rows  {rule}")


def show_rca_pipelines(data, train_rows, test_rows, x_test, y_test, model) -> None:
    """Root-cause pipelines: where the model's accuracy is low on the test split, and where income drifts."""
    from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
    from vexo_lanthor.core.measures import psi
    from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA
    from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

    def show(title, pipeline):
        pipeline.run()
        print(f"{title}: {len(pipeline.get_segments())} segments, {len(pipeline.get_issues_output())} issues")
        for aggregate in pipeline.get_aggregate_issues():
            print(f"  {aggregate.name:<34} tested {aggregate.total_issues_tested:>4}, found {aggregate.issues_found:>3}")
        segments = {segment.name: segment for segment in pipeline.get_segments()}
        for issue in pipeline.get_issues_output()[:3]:
            value = issue.metric_value if issue.metric is not None else issue.measure_value
            segment = segments[issue.segment]
            print(f"  {value:6.3f}  {segment.number_of_samples:>4} rows  {segment.business_rule}")

    names = list(x_test.columns)
    validation = SimplePandasDataset(x_valid=x_test.reset_index(drop=True), y_valid=y_test.reset_index(drop=True),
                                     feature_names=names, categorical_features=[], continuous_features=names,
                                     target_name=TARGET, name=SAMPLE)
    show("Accuracy RCA (test split, accuracy below 0.8)",
         IdentifyAccuracyMetricIssuesRCA(model=model, dataset=validation, threshold_lookup={"accuracy": (0.8, 1.0)}))
    columns = [c for c in data.columns if c != TARGET]
    categorical = [c for c in columns if data[c].dtype.kind not in "if"]

    def wrap(rows):
        rows = rows.reset_index(drop=True)
        return SimplePandasDataset(x_train=rows[columns], y_train=rows[TARGET], feature_names=columns,
                                   categorical_features=categorical,
                                   continuous_features=[c for c in columns if c not in categorical],
                                   target_name=TARGET, name=SAMPLE)

    shifted = data.iloc[list(test_rows)].copy()
    shifted.loc[shifted["employment"] == "unemployed", "income"] *= 1.3
    show("Feature drift RCA (test rows, income x 1.3 where unemployed; psi above 0.2)",
         IdentifyFeatureDriftIssuesRCA(base_dataset=wrap(data.iloc[list(train_rows)]), comparison_dataset=wrap(shifted),
                                       threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True,
                                       ignore_upper_threshold=False, drift_measures=[psi], features=["income"]))


def show_builtin_tests(data: pd.DataFrame) -> None:
    """Run the engine's two built-in tests on the table, as the daemon runs a recommended test."""
    from vexo_lanthor.engine.entities.results import EntityTestResult
    from vexo_lanthor.engine.entities.scanner import DataframeState
    from vexo_lanthor.engine.entities.test_config import EntityTest

    state = DataframeState(line_no=1, value=data, names={"data"})
    common = {"number_of_datasets_required": 1, "number_of_models_required": 0, "feature_type": ["numerical"],
              "version": "2.0.0", "active": True}
    catalogue = [
        {"name": "z_score", "category": "univariate", "description": "Univariate outliers by z-score",
         "parameters": {"dataset": state.object_id, "threshold": 3.0}, **common},
        {"name": "pandas_logic_test", "category": "data_patterns", "description": "Loans within four years of income",
         "parameters": {"dataset": state.object_id, "rule_logic": "loan_amount <= 4 * income"}, **common},
    ]
    print("Built-in tests on the sample:")
    for entry in catalogue:
        test = EntityTest.model_validate(entry)
        parameters = {k: v for k, v in test.parameters.items() if k != "dataset"}
        run = EntityTestResult(uuid4(), test.alias, test.parameters, datetime.now(timezone.utc), test=test)
        run.result = test.test(dataset=state, **parameters)
        run.test_ran, run.test_finished = True, datetime.now(timezone.utc)
        print(f"  {test.alias:<18} v{test.version}  {run.number_of_issues():>4} issues"
              f"  features {sorted(run.get_results_features())}")


def show_rule_tools(data: pd.DataFrame) -> None:
    """The anomaly detector's rule tools: parameter advice, rule-list clean-up, rule validation."""
    from vexo_lanthor.engine.anomaly_detection.detectors import (
        clean_rules,
        consolidate_broader_rules,
        prune_redundant_rules,
    )
    from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler
    from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
        RulesEngineParamOptimizer,
    )

    with tempfile.TemporaryDirectory() as folder:
        # A synthetic history of 50 past mining runs stands in for a real one.
        rng = np.random.default_rng(0)
        runs = pd.DataFrame({"lam": rng.integers(25, 76, 50), "mu": rng.integers(15, 46, 50),
                             "k": rng.uniform(5, 15, 50), "c_r": rng.uniform(0.425, 1.275, 50),
                             "c_a": rng.uniform(0.6, 1.8, 50), "max_iters": rng.integers(1, 21, 50),
                             "num_samples": rng.integers(100, 5000, 50), "num_features": rng.integers(3, 20, 50)})
        runs["execution_time"] = 2e-7 * runs.lam * runs.max_iters * runs.num_samples * runs.num_features
        runs["num_expectations"] = 0.5 * runs.num_features + 0.1 * runs.max_iters
        runs.to_csv(Path(folder, "history.csv"), index=False)
        optimizer = RulesEngineParamOptimizer(data_path=str(Path(folder, "history.csv")), model_output_dir=folder)
        optimizer.fit_all_models()
        best = optimizer.recommend_parameters(data=data)
    if best:
        print(f"Rule-mining parameters for a {data.shape[0]:,} x {data.shape[1]} table: lam={best['lam']}, "
              f"mu={best['mu']}, max_iters={best['max_iters']:.1f}, rows {best['frac_rows']:.0%}, "
              f"columns {best['frac_columns']:.0%}, predicted time {best['_predicted_time']:.2f}")
    else:
        print("Rule-mining parameters: no candidate is predicted to finish in time")

    def item(name, lo=None, hi=None):
        return SimpleNamespace(name=name, min_val=lo, max_val=hi)

    def rule(antecedent, consequent, confidence):
        return SimpleNamespace(antecedent=antecedent, consequent=consequent, confidence=confidence)

    approved = [item("approved=1")]
    rules = [rule([item("income", 20, 90)], approved, .91), rule([item("income", 30, 60)], approved, .90),
             rule([item("income", 20, 90)], approved, .91),
             rule([item("income", 20, 90), item("age", 25, 60)], approved, .90),
             rule([item("income", 20, 90), item("age", 25, 60)], approved, .97),
             rule([item("savings", 5, 50)], approved, .93), rule([item("savings", 1, 80)], approved, .92),
             rule([item("loan_amount", 1, 9)], [item("loan_duration_months", 6, 24)], .95),
             rule([item("loan_amount", 2, 8)], [item("loan_duration_months", 6, 24)], .94),
             rule([item("housing=own")], approved, .90), rule([item("housing=rent")], approved, .90),
             rule([item("age", 18, 25)], [item("income", 0, 30)], .88)]
    print(f"Rule clean-up of {len(rules)} rules: {len(clean_rules(rules))} without repeats, "
          f"{len(consolidate_broader_rules(rules))} after consolidation, "
          f"{len(prune_redundant_rules(rules))} after pruning")

    profiler = DataProfiler(data)
    print("Dataset summary for rule validation (head):")
    for line in profiler.generate_dataset_summary().splitlines()[:4]:
        print(f"  {line}")
    profiler.llm = None  # no language model here: every rule stays unvalidated
    expectations = [{"name": "expect_column_values_to_be_between", "description": "income to satisfy the condition",
                     "parameters": {"min_value": 0, "max_value": 200}, "metadata": {}},
                    {"name": "data_pattern", "description": "approved when savings are high", "parameters": {},
                     "metadata": {}}]
    for flagged in DataProfiler.filter_expectations(expectations=expectations, profiler=profiler):
        print(f"  {flagged['description']!r}: LLM Validated = {flagged['metadata']['LLM Validated']}")
    show_rule_engine(data)


def show_rule_engine(data: pd.DataFrame) -> None:
    """The association-rule engine as the anomaly-detection recommender calls it, and its feature reduction."""
    import contextlib
    import io

    from vexo_lanthor.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
        RulesEngineParamOptimizer,
    )

    engine = RuleEngine(dataframe=data, optimizer=RulesEngineParamOptimizer())
    with contextlib.redirect_stdout(io.StringIO()):  # the miner prints its progress
        tests = engine.generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    print(f"Rule engine on {len(data):,} rows (confidence >= 0.9, support >= 0.05): {len(tests)} data-pattern "
          f"tests; integer columns mined as categories: {', '.join(engine.cat_col_mappings) or 'none'}")
    if tests:
        print(f"  first: {tests[0].description}")
        print(f"  rule_logic: {tests[0].parameters['rule_logic']}")
    reducer = RuleEngine(data)
    reducer.reduce_features()
    print(f"Feature reduction: {data.shape[1]} columns before, {reducer.dataframe.shape[1]} after "
          f"({', '.join(reducer.dataframe.columns)})")


def show_code_fixes(scan=None) -> None:
    """Two failed tests on the example's feature table: code fixes, their reconciliation and the fixed script.

    The agents' models are scripted offline stand-ins (pydantic-ai's FunctionModel): nothing goes to a vendor.
    """
    import asyncio
    import difflib
    from importlib.resources import files

    from pydantic_ai.messages import ModelResponse, ToolCallPart
    from pydantic_ai.models.function import FunctionModel

    from vexo_lanthor.agent.agent_utils import (
        apply_reconciled_fixes,
        run_agent_code_fix,
        run_agent_code_fix_reconciliations,
    )
    from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent
    from vexo_lanthor.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vexo_lanthor.engine.entities.rca_config import VexoDataset, VexoTestContext
    from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
    from vexo_lanthor.engine.entities.test_config import EntityTest

    configured = PydanticCodeFixAgentProvider.get_instance()
    print("Code-fix agent from the settings: " + (f"{type(configured).__name__} ({configured.get_provider_name()})"
          if configured else "none (LLM use is off or no API key is set)"))
    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    source = script.read_text(encoding="utf-8")
    if scan is None:
        from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner

        scan = DebuggerCodeScanner().scan_code(source, scan_globals={"__file__": str(script)})
    table = next(state for state in scan.get_dataframes() if "features" in state.names)
    rules = [("Loans within four years of income", "loan_amount <= 4 * income",
              'features["loan_amount"] = features["loan_amount"].clip(upper=4 * features["income"])'),
             ("Loan terms of at most four years", "loan_duration_months <= 48",
              'features["loan_duration_months"] = features["loan_duration_months"].clip(upper=48)')]
    issues = {}
    for description, rule, _ in rules:
        test = EntityTest.model_validate({
            "name": "pandas_logic_test", "category": "data_patterns", "description": description,
            "parameters": {"dataset": table.object_id, "rule_logic": rule}, "number_of_datasets_required": 1,
            "number_of_models_required": 0, "feature_type": ["numerical"], "version": "2.0.0", "active": True})
        run = EntityTestResult(uuid4(), test.alias, test.parameters, datetime.now(timezone.utc), test=test,
                               result=test.test(dataset=table, rule_logic=rule), test_ran=True)
        # A root-cause result that blames the table itself.
        issues[run] = (table, RCAResults(results={("rule", VexoTestContext(
            dataset=VexoDataset.from_scanned_state(table))): run}))
    keep = 'features = prepared.drop(columns=["approved"])'

    def answer(info, arguments):
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, arguments)])

    def propose(messages, info):  # one clip for the rule the query's test summary names
        wanted = next(clip for description, _, clip in rules if description in info.instructions)
        return answer(info, {"code_fixes": [{"object_id": table.object_id, "code_fix": f"{keep}\n{wanted}",
                                             "code_fix_description": "Clip the values that break the rule."}]})

    def merge(messages, info):
        return answer(info, {"object_id": table.object_id, "code_fix": "\n".join([keep, *(c for *_, c in rules)]),
                             "code_fix_description": "Clip loan amounts and terms.",
                             "reconciliation_description": "Both clips kept, one after the other."})

    def offline(base, respond):
        class Scripted(base):
            def get_model(self, api_key, model_name, settings):
                return FunctionModel(respond, model_name=model_name)

            def get_default_model_name(self):
                return "scripted"

        return Scripted(api_key="offline")

    async def fix_and_merge():
        fixes = await run_agent_code_fix(scan, source, issues, agent=offline(AbstractCodeFixAgent, propose))
        merged = await run_agent_code_fix_reconciliations(
            scan, source, fixes, agent=offline(AbstractCodeFixReconciliationAgent, merge))
        return fixes, merged

    fixes, merged = asyncio.run(fix_and_merge())
    print("Code fixes from scripted offline models (FunctionModel; nothing goes to a vendor):")
    for run in issues:
        print(f"  failed test {run.test.description!r} on 'features' (line {table.line_no}): "
              f"{run.number_of_issues()} rows")
    print(f"  {sum(map(len, fixes.values()))} fixes proposed, {len(merged)} after reconciliation: "
          f"{next(iter(merged.values())).reconciliation_description}")
    fixed = apply_reconciled_fixes(source, scan, merged)
    for line in difflib.unified_diff(source.splitlines(), fixed.splitlines(), script.name,
                                     f"{script.name} (fixed)", lineterm=""):
        print(f"  {line}")


def show_code_assessment(scan) -> None:
    """The example's code batches, the states the documentation agent describes, a code assessment with an
    offline stand-in model (pydantic-ai's TestModel: nothing goes to a vendor), and the LLM status reply."""
    import json
    import os
    from importlib.resources import files

    from pydantic_ai.models.test import TestModel

    from vexo_lanthor.agent.documentation_base_agent import selected_states
    from vexo_lanthor.agent.implementations.code_assessment_agents import AbstractBaseCodeLoopingAgent
    from vexo_lanthor.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
    from vexo_lanthor.agent.implementations.code_assessment_agents.utils import batch_code
    from vexo_lanthor.engine.daemons.utils import publish_llm_info

    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    source = script.read_text(encoding="utf-8")
    batches, starts = batch_code(source, 50)
    print(f"Code batches of {script.name} at 50 lines: "
          + ", ".join(f"{first}-{first + batch.count(chr(10))}" for batch, first in zip(batches, starts)))
    print(f"Documentation metadata: {len(selected_states(scan))} of {len(scan.values)} recorded states "
          "(models, source and terminal data)")
    requests = []

    class CountingTestModel(TestModel):
        async def request(self, *args, **kwargs):
            requests.append(1)
            return await super().request(*args, **kwargs)

    report = AbstractBaseCodeLoopingAgent(CountingTestModel()).query(source, scan, batch_size=50).output
    print(f"Code assessment with an offline stand-in (TestModel): {len(requests)} request(s) for {len(batches)} "
          f"batch(es); sections: {', '.join(CodeReportOutput.model_fields[name].description for name in dict(report))}")

    class Replies:
        def send_json(self, obj, flags=0, **kwargs):
            print(f"LLM status reply (LLM off): {json.dumps(obj)}")

    switch = os.environ.get("VEXO_LLM_ENABLED")
    os.environ["VEXO_LLM_ENABLED"] = "0"
    try:
        publish_llm_info(Replies())
    finally:
        if switch is None:
            del os.environ["VEXO_LLM_ENABLED"]
        else:
            os.environ["VEXO_LLM_ENABLED"] = switch


def start_daemon():
    """Start the editor daemon as a child process and send it the example's scan, on a thread of its own:
    its start-up and scan run beside the other sections, and `show_daemon` reads the replies."""
    import atexit
    import threading
    import time

    from vexo_lanthor.engine.daemons._extension_stand_in import EXAMPLE, DaemonChild, scan_request

    folder = tempfile.TemporaryDirectory(prefix="vexo-daemon-")
    child = DaemonChild(Path(folder.name))
    run = SimpleNamespace(folder=folder, child=child, error=None, started=time.perf_counter())

    def begin() -> None:
        try:
            child.start()
            child.send(scan_request(EXAMPLE))
        except BaseException as error:  # noqa: BLE001 - handed to show_daemon, which raises it
            run.error = error

    def close() -> None:
        # Also when the job fails before its daemon section: no child is left running.
        run.thread.join(60)
        child.close()
        folder.cleanup()

    run.thread = threading.Thread(target=begin, name="daemon-child-start", daemon=True)
    run.thread.start()
    atexit.register(close)
    run.close = close
    return run


def show_daemon(run) -> None:
    """The editor daemon as a child process, driven as the extension drives it over ZeroMQ: its first reply,
    a scan of the example with its top recommendations, the best one run as a test, and "exit"."""
    import atexit
    import json
    import time

    from vexo_lanthor.engine.daemons._extension_stand_in import DAEMON_MODULE, EXAMPLE

    child = run.child
    waited = time.perf_counter()
    try:
        run.thread.join()
        if run.error is not None:
            raise run.error
        print(f"Daemon child (python -P -m {DAEMON_MODULE}): first reply {json.dumps(child.first_reply)}")
        lineage = child.reply("df_lineage", 600)
        graph = json.loads(lineage["result"])
        best = child.reply("recommendations", 600)["result"]
        print(f"  scan of {EXAMPLE.name}: {len(graph['objects'])} objects, {len(graph['edges'])} edges, "
              f"scan error {json.dumps(lineage['scan_error'])}; top recommendations: "
              + ", ".join(f"{r['alias']} (line {r['line_no']}, rank {r['rank']})" for r in best[:3]))
        test = best[0]
        result = child.ask({"action": "test", "test_id": test["test_id"], "path": str(EXAMPLE),
                            "line_no": test["line_no"], "test_config": test["content"]}, "test_result", 600)
        outcome = result["result"]
        print(f"  test {outcome['test_name']}: test_ran {outcome['test_ran']}, "
              f"{len((outcome['result'] or {}).get('issues', []))} issues, reply ends with test_id "
              f"{list(outcome)[-1] == 'test_id' and outcome['test_id'] == test['test_id']}")
        status = child.exit()
        last = child.stdout.splitlines()[-1]
    finally:
        run.close()
        atexit.unregister(run.close)
    print(f"  exit: {last!r}, status {status}; daemon section {time.perf_counter() - waited:.1f} s "
          f"(started {waited - run.started:.1f} s earlier, beside the other sections)")


def show_data_firewall(data: pd.DataFrame) -> None:
    """The data firewall run from a YAML configuration in a temporary folder: an IQR test read by the univariate
    interpreter and its outlier recommendations; then loan_amount's expectation and the threshold guardian's
    verdict on the sample."""
    from vexo_lanthor.engine.anomaly_detection.data_firewall import DataFirewall
    from vexo_lanthor.engine.anomaly_detection.data_firewall.data_guardian import (
        DataValidationError,
        ThresholdGuardian,
    )
    from vexo_lanthor.engine.anomaly_detection.interpreters import UnivariateThresholdInterpreter

    configuration = """\
tests:
  - name: IQRTest
interpreters:
  - name: UnivariateThresholdInterpreter
    test: IQRTest
recommendations:
  analyze_numerical_outlier_recommendations:
    interpreters: [UnivariateThresholdInterpreter]
"""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "firewall.yaml")
        path.write_text(configuration, encoding="utf-8")
        firewall = DataFirewall(data, target_variable=TARGET, config_path=str(path))
        result = firewall.run_all_from_config()
    print(f"Data firewall run from {path.name}: {', '.join(result)}")
    column = "loan_amount"
    found = result["IQRTest"]["results"][column]
    [text] = [text for _, text in result["IQRTest"]["interpretations"] if f"column '{column}'" in text]
    print(f"Data firewall: {text}")
    [expectation] = UnivariateThresholdInterpreter(data).interpret({column: found}, return_expectations_only=True)
    print(f"  {expectation['name']} mostly {expectation['parameters']['mostly']:.3f}: {expectation['description']}")
    recommendations = result["analyze_numerical_outlier_recommendations"]
    print(f"  {recommendations[column]}")
    try:
        firewall.create_data_guardian(ThresholdGuardian, {column: recommendations[column]})
        print("  Threshold guardian: the sample keeps every threshold")
    except DataValidationError as error:
        print("  Threshold guardian: " + "\n    ".join(str(error).splitlines()))


if __name__ == "__main__":
    main()
