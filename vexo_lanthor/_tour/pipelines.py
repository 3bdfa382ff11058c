"""The pipelines' sections: data checks, root-cause, bias, identify, debias, drift and metric-scan pipelines, and
the dataset fingerprints."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from vexo_lanthor._tour.common import SAMPLE, TARGET, encode_credit
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.models import DefaultRandomForestClassifier
from vexo_lanthor.core.utils import split_dataset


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
    # The 96 unemployed test rows: a shift the search tells from chance among the segments it weighs.
    shifted.loc[shifted["employment"] == "unemployed", "income"] *= 2.0
    show("Feature drift RCA (test rows, income x 2 where unemployed; psi above 0.2)",
         IdentifyFeatureDriftIssuesRCA(base_dataset=wrap(data.iloc[list(train_rows)]), comparison_dataset=wrap(shifted),
                                       threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True,
                                       ignore_upper_threshold=False, drift_measures=[psi], features=["income"]))
