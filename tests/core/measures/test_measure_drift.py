"""Drift measures on columns of every kind: a measure that cannot take text is left out for that column only,
in the drift scans, the drift pipelines and the drift root-cause searches alike."""

import re
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures import DRIFT_MEASURES, psi
from vexo_lanthor.core.measures.drift_measures import measure_drift
from vexo_lanthor.core.pipelines.identify_drift_pipeline import (IdentifyFeatureDriftPipeline,
                                                                 IdentifyTargetDriftPipeline)
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import (IdentifyFeatureDriftIssuesRCA,
                                                                     IdentifyTargetDriftIssuesRCA)
from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan, TargetDriftMetricScan

KS = "kolmogorov_smirnov"


def frame(seed, shift=0.0, rows=120):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(shift, 1.0, rows), "city": rng.choice(["rome", "oslo", "lima"], rows),
                         "label": rng.choice(["yes", "no"], rows)})


def dataset(data):
    return SimplePandasDataset(x_train=data[["a", "city"]], y_train=data["label"], feature_names=["a", "city"],
                               categorical_features=["city"], continuous_features=["a"], target_name="label",
                               target_categorical=True)


BASE, COMPARISON = dataset(frame(0)), dataset(frame(1, shift=3.0))
SNAPSHOT = SimpleNamespace(name="s", dataset=BASE, comparison_dataset=COMPARISON, significant_features=[])


def feature_scan():
    result = DriftMetricScan.execute(snapshot=SNAPSHOT)
    return {(i.feature, i.measure.__name__) for i in result.issues}, measured_by(result.aggregate_issues)


def target_scan():
    result = TargetDriftMetricScan.execute(snapshot=SNAPSHOT)
    return {(i.feature, i.measure.__name__) for i in result.issues}, measured_by(result.aggregate_issues)


def pipeline(cls):
    def run():
        found = cls(datasets=(BASE, COMPARISON), threshold_lower=0.0, threshold_upper=0.1)
        found.run()
        return {(i.feature, i.measure.__name__) for i in found.issues}, measured_by(found.aggregate_issues)
    return run


def root_cause(cls, **options):
    def run():
        found = cls(base_dataset=BASE, comparison_dataset=COMPARISON, min_segment_size=40, threshold_lower=0.0,
                    threshold_upper=0.1, ignore_lower_threshold=True, ignore_upper_threshold=False, **options)
        found.run()
        # A search's aggregate is made when its measure's tree is grown.
        return {(i.feature, i.measure.__name__) for i in found.get_issues_output()}, {
            a.measure.__name__ for a in found.get_aggregate_issues()}
    return run


def measured_by(aggregates):
    """The measures that tested a value."""
    return {a.measure.__name__ for a in aggregates if a.total_issues_tested}


@pytest.mark.parametrize("run, not_applicable", [
    (feature_scan, {"city"}), (target_scan, {"label"}),
    (pipeline(IdentifyFeatureDriftPipeline), {"city"}), (pipeline(IdentifyTargetDriftPipeline), {"label"}),
    (root_cause(IdentifyFeatureDriftIssuesRCA, drift_measures=DRIFT_MEASURES), {"city"}),
    (root_cause(IdentifyTargetDriftIssuesRCA, drift_measures=DRIFT_MEASURES), {"label"}),
], ids=["scan", "target scan", "pipeline", "target pipeline", "root cause", "target root cause"])
def test_kolmogorov_smirnov_is_left_out_for_text_and_the_rest_runs(run, not_applicable):
    with pytest.warns(NotApplicableWarning) as caught:
        issues, measured = run()
    warned = {str(w.message) for w in caught if w.category is NotApplicableWarning}
    assert {re.match(rf"^Drift measure '{KS}' is not applicable to feature '(\w+)': it holds text$", m).group(1)
            for m in warned} == not_applicable
    # One warning per measure and feature; the text column gets no Kolmogorov-Smirnov record or issue.
    assert len([w for w in caught if w.category is NotApplicableWarning]) == len(not_applicable)
    assert not {(feature, name) for feature, name in issues if name == KS} & {(f, KS) for f in not_applicable}
    # The other measures run; Kolmogorov-Smirnov still measures the numeric feature.
    assert {"psi", "jensen_shannon"} <= measured
    assert (KS in measured) is (not_applicable == {"city"})


def test_measure_drift_keeps_the_applicable_records_in_order():
    with pytest.warns(NotApplicableWarning, match="^Drift measure 'kolmogorov_smirnov' is not applicable to "
                                                  "feature 'city': it holds text$"):
        measured = measure_drift(DRIFT_MEASURES, "city", frame(0)["city"], frame(1)["city"], is_categorical=True)
    assert list(measured) == ["psi", "jensen_shannon"] and measured["psi"].value >= 0


def test_a_measure_failing_for_another_reason_ends_the_scan_naming_measure_and_feature(monkeypatch):
    def exploding(expected_dist, new_dist, **kwargs):
        raise ZeroDivisionError("no shares")

    exploding.__name__ = "psi"
    with pytest.raises(ZeroDivisionError, match=r"^Drift measure 'psi' on feature 'a': no shares$"):
        measure_drift([exploding], "a", frame(0)["a"], frame(1)["a"])
    monkeypatch.setattr("vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan.DRIFT_MEASURES",
                        [exploding, psi])
    with pytest.raises(ZeroDivisionError, match=r"^Drift measure 'psi' on feature 'a': no shares$"):
        DriftMetricScan.execute(snapshot=SNAPSHOT)


@pytest.mark.parametrize("values, reason", [
    (pd.Series(["a", None, "b"]), "it holds text"),
    (pd.array(["a", pd.NA], dtype="string"), "it holds text"),
    (pd.Series(["a", 2.5, None]), "it holds values that are not numbers"),
    (pd.Series(pd.to_datetime(["2024-01-01", None])), "it holds values that are not numbers"),
    (pd.Series(pd.Categorical(["x", "y"])), "it holds text"),
    (pd.array([1, None], dtype="Int64"), None),
    (pd.Series([1.0, np.inf, np.nan]), None),
    (pd.Series([True, False]), None),
    (pd.Series([1, 2.5, None], dtype=object), None),
], ids=["text", "string NA", "mixed", "dates", "categorical text", "Int64 NA", "inf", "bool", "object numbers"])
def test_what_a_column_holds(values, reason):
    from vexo_lanthor.core.applicability import values_reason

    assert values_reason(values) == reason


@pytest.mark.parametrize("error", [TypeError, AttributeError])
def test_a_type_error_on_numbers_is_a_fault_of_the_measure_not_a_warning(error):
    def faulty(expected, new, **kwargs):
        raise error("a bug in the measure")

    faulty.__name__ = "faulty"
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotApplicableWarning)
        with pytest.raises(error, match=r"^Drift measure 'faulty' on feature 'a': a bug in the measure$"):
            measure_drift([faulty], "a", frame(0)["a"], frame(1)["a"])


class _Sample(list):
    """A sample class of its own, so that a histogram handler can be registered for it alone."""


def test_the_measures_that_bin_a_column_share_one_binning_and_get_their_own_shares(monkeypatch):
    from vexo_lanthor.core import calculation_handlers as ch
    from vexo_lanthor.core.measures import jensen_shannon
    from vexo_lanthor.core.measures.drift_measures import drift_measure

    calls = []

    def handler(expected, new, **options):
        calls.append(options)
        return ch.default_histogram_handler(list(expected), list(new), **options)

    @drift_measure(autobin=True)
    def spoiling(expected_dist, new_dist):
        # A measure that changes the shares it is handed must not change another measure's.
        expected_dist[:] = [0.0] * len(expected_dist)
        return 0.0

    monkeypatch.setitem(ch.HISTOGRAM_CALCULATION_HANDLERS, _Sample, handler)
    try:
        base, comparison = _Sample([1.0, 2.0, 2.0, 3.0]), _Sample([2.0, 3.0, 3.0, 4.0])
        measured = measure_drift([spoiling, psi, jensen_shannon], "f", base, comparison, number_of_bins=3)
        alone = {m.__name__: measure_drift([m], "f", base, comparison, number_of_bins=3)[m.__name__].value
                 for m in (psi, jensen_shannon)}
    finally:
        DRIFT_MEASURES.remove(spoiling)
    assert len(calls) == 1 + 2  # one binning for the three measures, then one for each measure alone
    assert {name: measured[name].value for name in alone} == alone
