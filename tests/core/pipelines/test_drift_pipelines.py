"""Feature, target and concept drift: the measure steps, the shared threshold test and the three pipelines."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

import fakes_repair
from vexo_lanthor.core.datasets.utils import calculate_conditional_probs
from vexo_lanthor.core.measures.drift_measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    floored_pair,
    kolmogorov_smirnov,
    psi,
)
from vexo_lanthor.core.pipelines import identify_drift_pipeline as drift
from vexo_lanthor.core.pipelines import identify_concept_drift_pipeline as concept
from vexo_lanthor.core.pipelines.identify_concept_drift_pipeline import (
    CalculateConceptDriftMetricsStep,
    IdentifyConceptDriftPipeline,
)
from vexo_lanthor.core.pipelines.identify_drift_pipeline import (
    REGISTERED_DRIFT_MEASURES,
    CalculateDriftMetricsStep,
    CalculateTargetDriftMetricsStep,
    IdentifyFeatureDriftPipeline,
    IdentifyTargetDriftPipeline,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.store import Store

LOG = logging.getLogger("vexo_lanthor.tests.drift")


def dataset(columns, n=60, seed=0, categorical=(), shift=0.0, target_categorical=True):
    rng = np.random.default_rng(seed)
    data = {}
    for name in columns:
        if name in categorical:
            data[name] = rng.choice([0, 1, 2], n)
        else:
            data[name] = rng.normal(10 + shift, 2, n)
    data["gender"] = np.where(rng.random(n) < 0.5, "m", "f")
    data["approved"] = (rng.random(n) < 0.5).astype(int)
    frame = pd.DataFrame(data)
    continuous = [c for c in columns if c not in categorical]
    cut = n * 2 // 3
    return fakes_repair.bias_dataset(frame.iloc[:cut], frame.iloc[cut:], continuous=continuous,
                                     target_categorical=target_categorical)


def measure(name, value=None, calls=None):
    """A drift measure named ``name`` answering ``value`` (or a value per call from a list)."""
    answers = list(value) if isinstance(value, list) else None

    def fn(expected, new, **kwargs):
        if calls is not None:
            calls.append(kwargs)
        return DriftMeasure(name, answers.pop(0) if answers is not None else value)

    fn.__name__ = name
    return fn


def pipeline_with(**entries):
    store = Store()
    for key, value in entries.items():
        setattr(store, key, value)
    return Pipeline(steps=[], store=store)


def whole(store_size=100, **entries):
    return pipeline_with(segment_masks={"all": np.array([])}, segment_business_rules={"all": "all"},
                         global_segment_size=store_size, **entries)


# ---------------------------------------------------------------- measure steps


def test_feature_step_takes_the_common_features_in_base_order():
    base, comparison = dataset(["a", "b", "c"]), dataset(["d", "c", "b"])
    assert CalculateDriftMetricsStep((base, comparison), []).features == ["b", "c"]
    assert CalculateDriftMetricsStep((base, comparison), [], features=["c", "x"]).features == ["c"]
    with pytest.raises(ValueError, match="^Cannot run feature drift as the datasets  have no features in common.$"):
        CalculateDriftMetricsStep((base, dataset(["x"])), [])
    for features in ([], ["x"]):
        with pytest.raises(ValueError, match="^Cannot run feature drift as the datasets  have no features in common "
                                             "present in  specified feature list.$"):
            CalculateDriftMetricsStep((base, comparison), [], features=features)


def test_feature_step_values_breakpoints_and_segment_entries(caplog):
    base = dataset(["age", "city"], categorical=["city"], seed=1)
    comparison = dataset(["age", "city"], seed=2, shift=1.0)  # city is continuous here: the base decides
    calls = []
    step = CalculateDriftMetricsStep((base, comparison), [measure("m", 1.0, calls), measure("m", 2.0)],
                                     number_of_bins=7)
    pipeline = pipeline_with()
    with caplog.at_level(logging.DEBUG):
        step.execute(LOG, pipeline)
    store = pipeline.store
    assert store.drift_measures == {"age": {"m": 2.0}, "city": {"m": 2.0}}
    age, city = calls
    assert age["is_categorical"] is False and age["number_of_bins"] == 7 and age["breakpoints"] is not None
    assert city["is_categorical"] is True and city["breakpoints"] is None
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert len(debug) == 1 and debug[0].startswith("Calculated breakpoints for age - ")
    assert list(store.segment_masks) == ["all"] and store.segment_business_rules == {"all": "all"}
    assert store.global_segment_size == base.number_of_samples


def test_an_existing_all_segment_is_kept_and_a_failing_measure_keeps_the_old_values():
    base, comparison = dataset(["age"]), dataset(["age"], seed=3)
    mask = np.array([True])
    pipeline = pipeline_with(segment_masks={"all": mask}, segment_business_rules={"all": "rule"},
                             global_segment_size=5, drift_measures="old", target_drift_measure_values="old")

    def broken(expected, new, **kwargs):
        raise RuntimeError("measure failed")

    for step in (CalculateDriftMetricsStep((base, comparison), [broken]),
                 CalculateTargetDriftMetricsStep((base, comparison), [broken])):
        with pytest.raises(RuntimeError, match="measure failed"):
            step.execute(LOG, pipeline)
    store = pipeline.store
    assert store.segment_masks["all"] is mask and store.global_segment_size == 5
    assert store.drift_measures == "old" and store.target_drift_measure_values == "old"


def test_registered_measures_give_scipy_and_psi_values():
    base = dataset(["income", "city"], categorical=["city"], seed=4)
    comparison = dataset(["income", "city"], categorical=["city"], seed=5, shift=0.7)
    pipeline = pipeline_with()
    CalculateDriftMetricsStep((base, comparison), [psi, kolmogorov_smirnov]).execute(LOG, pipeline)
    values = pipeline.store.drift_measures
    expected_ks = ks_2samp(base.feature("income"), comparison.feature("income")).pvalue
    assert values["income"]["kolmogorov_smirnov"] == pytest.approx(expected_ks, abs=1e-12)
    shares = [side.feature("city").value_counts(normalize=True) for side in (base, comparison)]
    e, a = (np.array([s.get(c, 0.0) for c in (0, 1, 2)]) for s in shares)
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    assert values["city"]["psi"] == pytest.approx(float(np.sum((e - a) * np.log(e / a))), abs=1e-12)


def test_target_step_computes_breakpoints_once_and_passes_keywords():
    base, comparison = dataset(["x"], target_categorical=False), dataset(["x"], seed=6, target_categorical=False)
    calls = []
    pipeline = pipeline_with()
    CalculateTargetDriftMetricsStep((base, comparison), [measure("p", 0.1, calls), measure("q", 0.2, calls)],
                                    number_of_bins=20).execute(LOG, pipeline)
    assert pipeline.store.target_drift_measure_values == {"p": 0.1, "q": 0.2}
    assert calls[0]["breakpoints"] is calls[1]["breakpoints"] and calls[0]["number_of_bins"] == 20
    assert calls[0]["is_categorical"] is False
    empty = pipeline_with()
    CalculateTargetDriftMetricsStep((base, comparison), []).execute(LOG, empty)
    assert empty.store.target_drift_measure_values == {}


@pytest.mark.parametrize("as_pair", [True, False], ids=["plain pair", "DriftMeasure"])
def test_a_custom_measure_may_return_a_plain_name_value_pair(as_pair):
    def custom(expected, new, **kwargs):
        return ("gap", 0.25) if as_pair else DriftMeasure("gap", 0.25)

    base, comparison = dataset(["x"], target_categorical=False), dataset(["x"], seed=6, target_categorical=False)
    features, target = pipeline_with(), pipeline_with()
    CalculateDriftMetricsStep((base, comparison), [custom]).execute(LOG, features)
    CalculateTargetDriftMetricsStep((base, comparison), [custom]).execute(LOG, target)
    # The value goes under the name the measure returned, not the function's name.
    assert features.store.drift_measures == {"x": {"gap": 0.25}}
    assert target.store.target_drift_measure_values == {"gap": 0.25}


# ---------------------------------------------------------------- the threshold test, three kinds

KINDS = {
    "feature": (lambda **kw: drift.TestDriftMeasureIssue(drift_measures=kw.pop("measures"), **kw), "drift_measures",
                "feature_drift", True),
    "target": (lambda **kw: drift.TestTargetDriftMeasureIssue(drift_measures=kw.pop("measures"), **kw),
               "target_drift_measure_values", "target_drift", False),
    "concept": (lambda **kw: concept.TestConceptDriftMeasureIssue(concept_drift_measures=kw.pop("measures"), **kw),
                "concept_drift_measure_values", "concept_drift", True),
}


def run_test_step(kind, values, measures, store_size=100, extra_segments=None, **options):
    make, key, prefix, has_features = KINDS[kind]
    stored = values if has_features else values.get("age", {})
    pipeline = whole(store_size, **{key: stored})
    if extra_segments:
        pipeline.store.segment_masks.update(extra_segments)
        pipeline.store.segment_business_rules.update({label: f"rule {label}" for label in extra_segments})
    make(measures=measures, **options).execute(LOG, pipeline)
    return pipeline, prefix, has_features


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("value, side", [(0.3, "below"), (0.5, None), (1.0, None), (1.2, "above"),
                                         (math.nan, "above"), (None, "above")])
def test_values_are_classed_by_the_inclusive_interval(kind, value, side):
    m = measure("psi")
    pipeline, prefix, has_features = run_test_step(kind, {"age": {"psi": value}}, [m])
    below, above = pipeline.aggregate_issues
    assert (below.name, above.name) == (f"{prefix}_below_threshold", f"{prefix}_above_threshold")
    assert below.total_issues_tested == above.total_issues_tested == 1
    if side is None:
        assert pipeline.issues == [] and below.issues_found == above.issues_found == 0
        return
    (issue,) = pipeline.issues
    found = below if side == "below" else above
    assert issue.name == found.name and found.issues_found == 1 and found.segments == {"all"}
    assert issue.measure is m and issue.segment == "all" and issue.threshold == (0.5, 1.0)
    assert issue.feature == ("age" if has_features else None)
    assert issue.measure_value == value or (math.isnan(issue.measure_value) and (value is None or math.isnan(value)))


@pytest.mark.parametrize("kind", list(KINDS))
def test_ignored_sides_lookups_and_order(kind):
    measures = [measure("psi"), measure("js"), measure("ks")]
    values = {"age": {"psi": 0.3, "js": 1.5, "ks": 0.95}}
    pipeline, prefix, _ = run_test_step(kind, values, measures, threshold_lookup={"js": (0.0, 2.0)},
                                        ignore_lower_threshold=True)
    assert [(a.name, a.measure.__name__, a.threshold) for a in pipeline.aggregate_issues] == [
        (f"{prefix}_above_threshold", "psi", (0.5, 1.0)), (f"{prefix}_above_threshold", "js", (0.0, 2.0)),
        (f"{prefix}_above_threshold", "ks", (0.5, 1.0))]
    assert pipeline.issues == [] and [a.total_issues_tested for a in pipeline.aggregate_issues] == [1, 1, 1]
    everything, _, _ = run_test_step(kind, values, measures)
    assert [a.measure.__name__ for a in everything.aggregate_issues] == ["psi", "psi", "js", "js", "ks", "ks"]
    assert [i.measure.__name__ for i in everything.issues] == ["psi", "js"]


@pytest.mark.parametrize("kind", list(KINDS))
def test_segments_of_the_store(kind):
    pipeline, _, _ = run_test_step(kind, {}, [measure("psi"), measure("js")], store_size=42,
                                   extra_segments={"seg": np.array([True, False, True])})
    whole_segment, other = pipeline.segments
    assert (whole_segment.name, whole_segment.is_global, whole_segment.number_of_samples) == ("all", True, 42)
    assert whole_segment.tags == {"psi", "js"} and whole_segment.tags is not other.tags
    assert other.is_global is False
    # Concept drift keeps the mask's count on other segments; feature and target drift report 0.
    assert other.number_of_samples == (2 if kind == "concept" else 0)
    assert [a.total_issues_tested for a in pipeline.aggregate_issues] == [0, 0, 0, 0]


@pytest.mark.parametrize("kind", list(KINDS))
def test_findings_without_an_aggregate_are_warned_not_counted(kind, caplog):
    values = {"age": {"psi": math.nan, "ghost": 0.1}}
    with caplog.at_level(logging.WARNING):
        pipeline, _, _ = run_test_step(kind, values, [measure("psi")], ignore_upper_threshold=True)
    (below,) = pipeline.aggregate_issues
    assert pipeline.issues == [] and below.total_issues_tested == 0
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 2 and "'psi'" in warnings[0] and "nan" in warnings[0] and "'ghost'" in warnings[1]
    both = run_test_step(kind, {"age": {"psi": 9.0}}, [measure("psi")], ignore_upper_threshold=True,
                         ignore_lower_threshold=True)[0]
    assert both.issues == [] and both.aggregate_issues == []


def test_feature_test_logs_each_value_and_counts_across_features(caplog):
    m = measure("psi")
    pipeline = whole(drift_measures={"age": {"psi": 0.3}, "income": {"psi": 1.5}, "city": {"psi": 2.0}})
    pipeline.issue_storage_limit = 1
    with caplog.at_level(logging.INFO):
        drift.TestDriftMeasureIssue(drift_measures=[m]).execute(LOG, pipeline)
    messages = [r.getMessage() for r in caplog.records]
    assert messages[:3] == ["Identifying drift measure issues.", "psi for age = 0.3", "Threshold = (0.5, 1.0)"]
    below, above = pipeline.aggregate_issues
    assert (below.issues_found, below.total_issues_tested) == (1, 3)
    assert (above.issues_found, above.features, above.segments) == (2, {"income", "city"}, {"all"})
    assert len(pipeline.issues) == 1


def test_default_test_step_settings():
    for step in (drift.TestDriftMeasureIssue(), drift.TestTargetDriftMeasureIssue()):
        assert (step.threshold_interval, step.threshold_lookup, step.ignore_lower_threshold,
                step.ignore_upper_threshold, step.drift_measures) == ((0.5, 1.0), {}, False, False, None)
    with pytest.raises(TypeError):
        drift.TestDriftMeasureIssue().execute(LOG, whole(drift_measures={}))


# ---------------------------------------------------------------- drift pipelines


def test_pipeline_construction_errors_and_defaults():
    base, comparison = dataset(["a", "b"]), dataset(["b", "c"])
    with pytest.raises(ValueError, match="^An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects "
                                         "from which to read data.$"):
        IdentifyFeatureDriftPipeline(ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match="^An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  "
                                         "from which to read data.$"):
        IdentifyTargetDriftPipeline(datasets=())
    for cls in (IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline):
        with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
            cls(datasets=(base, comparison), ignore_lower=True, ignore_upper=True)
        with pytest.raises(ValueError):
            cls(datasets=(base, comparison, base))
    pipeline = IdentifyFeatureDriftPipeline(Pipeline(steps=[]), (base, comparison), drift_measures=[])
    assert pipeline.drift_measures is REGISTERED_DRIFT_MEASURES is DRIFT_MEASURES
    assert (pipeline.threshold_interval, pipeline.number_of_bins, pipeline.threshold_lookup) == ((0.5, 1.0), 10, None)
    assert pipeline.features == ["a", "b"] and pipeline.steps == [] and pipeline.store._parent_store is None
    assert pipeline.store.drift_measures == {} and pipeline.name.startswith("IdentifyFeatureDriftPipeline")
    store = Store()
    store.drift_measures = "kept"
    assert IdentifyTargetDriftPipeline(datasets=(base, comparison), store=store).store.drift_measures == "kept"
    with pytest.raises(TypeError):
        IdentifyFeatureDriftPipeline(datasets=(base, comparison), steps=[])


def test_feature_pipeline_runs_its_two_steps_once_built():
    base, comparison = dataset(["age", "income"]), dataset(["age", "income"], seed=7, shift=3.0)
    calls = []
    pipeline = IdentifyFeatureDriftPipeline(datasets=(base, comparison), drift_measures=[measure("psi", 0.3, calls)],
                                            name="features", threshold_lower=0.2, threshold_upper=0.8)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE and pipeline.name == "features"
    calculate, test = pipeline.steps
    assert calculate.kwargs == {"number_of_bins": 10} and test.threshold_interval == (0.2, 0.8)
    assert [i.feature for i in pipeline.issues] == [] and len(pipeline.aggregate_issues) == 2
    pipeline.threshold_interval = (0.9, 1.0)
    pipeline.run()
    assert pipeline.steps == [calculate, test] and pipeline.issues == []
    empty = IdentifyFeatureDriftPipeline(datasets=(base, comparison), features=[])
    with pytest.raises(ValueError, match="present in  specified feature list"):
        empty.run()


def test_target_pipeline_keywords_reach_the_base_and_the_measures():
    base, comparison = dataset(["x"]), dataset(["x"], seed=8)
    calls = []
    pipeline = IdentifyTargetDriftPipeline(datasets=[base, comparison], drift_measures=[measure("psi", 1.7, calls)],
                                           number_of_bins=20, name="target run")
    pipeline.run()
    assert pipeline.name == "target run" and pipeline.kwargs == {"number_of_bins": 20, "name": "target run"}
    assert calls[0]["number_of_bins"] == 20 and calls[0]["breakpoints"] is None
    (issue,) = pipeline.issues
    assert issue.name == "target_drift_above_threshold" and issue.feature is None
    assert pipeline.store.drift_measures == {}


def test_registered_measures_on_real_data_give_six_aggregates():
    base = dataset(["age", "city"], categorical=["city"], seed=9)
    comparison = dataset(["age", "city"], categorical=["city"], seed=10, shift=2.0)
    pipeline = IdentifyFeatureDriftPipeline(datasets=(base, comparison))
    pipeline.run()
    assert [a.measure.__name__ for a in pipeline.aggregate_issues] == [
        "psi", "psi", "jensen_shannon", "jensen_shannon", "kolmogorov_smirnov", "kolmogorov_smirnov"]
    assert all(a.total_issues_tested == 2 for a in pipeline.aggregate_issues)
    assert (pipeline.segments[0].name, pipeline.segments[0].number_of_samples) == ("all", base.number_of_samples)


# ---------------------------------------------------------------- concept drift


def concept_datasets():
    rows = [("a", 0), ("a", 1), ("b", 1), ("c", 0), ("c", 0), ("b", 0)]
    other = [("a", 1), ("a", 1), ("b", 0), ("c", 1), ("c", 0), ("b", 1), ("a", 0)]

    def build(pairs, seed):
        frame = pd.DataFrame(pairs, columns=["city", "approved"]).assign(gender="m")
        return fakes_repair.bias_dataset(frame, continuous=[], target_categorical=True)

    return build(rows, 0), build(other, 1)


def test_concept_values_are_running_maxima_of_the_scipy_measures():
    base, comparison = concept_datasets()
    pipeline = pipeline_with()
    CalculateConceptDriftMetricsStep((base, comparison), CONCEPT_DRIFT_MEASURES).execute(LOG, pipeline)
    tables = calculate_conditional_probs(base, comparison)["city"]
    assert tables[0].shape == (2, 3)
    expected = {}
    # The Kullback-Leibler divergence floors a class empty in one table, as psi does (it stays finite).
    for name, function in (("earth_mover_distance", wasserstein_distance),
                           ("jensen_shannon_distance", jensenshannon),
                           ("kl_divergence", lambda p, q: entropy(*floored_pair(p, q)))):
        running = function(tables[0][:, 0], tables[1][:, 0])
        for column in range(1, 3):
            value = function(tables[0][:, column], tables[1][:, column])
            running = running if running > value else value
        expected[name] = running
    got = pipeline.store.concept_drift_measure_values["city"]
    assert list(got) == list(expected)
    for name, value in expected.items():
        assert got[name] == pytest.approx(value, abs=1e-12)
    assert pipeline.store.global_segment_size == base.number_of_samples


@pytest.mark.parametrize("per_class, expected", [([5.0, math.nan, 3.0], 3.0), ([5.0, 3.0, math.nan], math.nan),
                                                 ([math.nan, 2.0, 0.5], 2.0)])
def test_concept_running_value_rule(per_class, expected):
    base, comparison = concept_datasets()
    pipeline = pipeline_with()
    step = CalculateConceptDriftMetricsStep((base, comparison), [measure("m", list(per_class))],
                                            threshold_on_significance=True)
    step.execute(LOG, pipeline)
    value = pipeline.store.concept_drift_measure_values["city"]["m"]
    assert value == expected or (math.isnan(value) and math.isnan(expected))
    assert step.threshold_on_siginificance is True


def test_concept_pipeline_defaults_errors_and_run():
    base, comparison = concept_datasets()
    with pytest.raises(ValueError, match="^An IdentifyConceptDriftPipeline object needs a pair of Dataset objects  "
                                         "from which to read data.$"):
        IdentifyConceptDriftPipeline(ignore_upper=True)
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        IdentifyConceptDriftPipeline(datasets=(base, comparison), ignore_upper=True)
    with pytest.raises(ValueError):
        IdentifyConceptDriftPipeline(datasets=(base, comparison, base))
    pipeline = IdentifyConceptDriftPipeline(Pipeline(steps=[]), (base, comparison), concept_drift_measures=[])
    assert (pipeline.threshold_interval, pipeline.ignore_lower, pipeline.ignore_upper, pipeline.number_of_bins) == \
        ((0.05, 1.0), True, False, 10)
    assert pipeline.concept_drift_measures is CONCEPT_DRIFT_MEASURES and pipeline.store._parent_store is None
    assert pipeline.store.concept_drift_measures == {}
    pipeline.threshold_interval = (0.0, 0.01)
    pipeline.run()
    calculate, test = pipeline.steps
    assert test.ignore_lower_threshold is True and test.concept_drift_measures is calculate.concept_drift_measures
    assert [a.name for a in pipeline.aggregate_issues] == ["concept_drift_above_threshold"] * 3
    assert {i.feature for i in pipeline.issues} == {"city"} and len(pipeline.issues) == 3
    pipeline.init_steps()
    assert pipeline.steps == [calculate, test]
