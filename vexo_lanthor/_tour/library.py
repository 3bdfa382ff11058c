"""The analysis library's sections: datasets, models and metrics, the stored project and its scans, data-quality
checks and the segment trees."""

from __future__ import annotations

import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd

from vexo_lanthor._tour.common import GAP_LIMIT, PROTECTED, SAMPLE, TARGET, encode_credit, not_applicable_shown
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_column, quote_text
from vexo_lanthor.core.datasets.utils import hash_pandas_df
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.models import DefaultRandomForestClassifier
from vexo_lanthor.core.store import Store
from vexo_lanthor.core.utils import flag_biased_groups, load_sample, safecorrcoef, split_dataset


def show_sample() -> pd.DataFrame:
    """Load the bundled sample and show its size and content checksum."""
    data = load_sample(SAMPLE)
    print(f"Sample data {SAMPLE!r}: {len(data):,} rows, {data.shape[1]} columns, target {TARGET!r}")
    # The checksum is a sum of per-row digests: the same for any order of the rows.
    print(f"Content checksum: {hash_pandas_df(data):032x}")
    return data


def show_model_and_gaps(data: pd.DataFrame) -> SimpleNamespace:
    """Split the sample, train and score a model, and report approval-rate gaps between protected groups as
    segments (selected with the condition language), issues and an issue aggregate.  Returns the splits, the model
    and its predictions on the test rows, for the sections that follow."""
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
    return SimpleNamespace(train_rows=train_rows, test_rows=test_rows, x_train=x_train, y_train=y_train,
                           x_test=x_test, y_test=y_test, model=store.model, predicted=predicted, tested=tested)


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
