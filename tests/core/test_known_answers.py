"""Every public scan and root-cause search, called with its defaults as a user calls it, gives the answer it
exists for: a table with a planted fault of the kind it looks for raises an issue of that kind, and its clean
twin (base and comparison drawn from one distribution, no fault) raises none. Each pair is read back through
the readers of the tables of kinds and run on both back ends where the scan takes a Spark dataset."""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np
import pandas as pd
import pytest

from support.coded_columns import readers
from support.kinds_entry_points import PANDAS_ONLY, SCANS
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.projects import Project

ROWS = 600
PARAMS = BiasParams("sex", ["m"], ["f"], 1, 0)
READERS = readers("score", (12, 2))
RANGE_SUITE = [{"expect_column_values_to_be_between": {"column": "score", "min_value": 0, "max_value": 100}}]


# Defaults this table shows to answer wrongly, each with what it does: the case is expected to fail (strictly:
# once the default is sound the case passes, and its entry goes).
_KNOWN_FAULTS: dict = {}


def draw(seed: int, rows: int = ROWS) -> pd.DataFrame:
    """Rows of one distribution: a bounded score that drives the target, a count, two text columns, the
    protected attribute, and predictions equal to the target (a model without errors). Each sample holds its
    distribution's bounds in its first rows, so that a sample's range is the distribution's."""
    rng = np.random.default_rng(seed)
    score = rng.uniform(20, 80, rows).round(6)
    count = rng.integers(0, 20, rows)
    score[:2], count[:2] = (20.0, 80.0), (0, 19)
    target = (rng.random(rows) < 1 / (1 + np.exp(-(score - 50) / 5))).astype(int)
    return pd.DataFrame({"score": score, "count": count,
                         "colour": rng.choice(["red", "green", "blue"], rows).astype(object),
                         "flag": rng.choice(["yes", "no"], rows).astype(object),
                         "sex": rng.choice(["m", "f"], rows).astype(object),
                         "target": target, "prediction": target.copy()})


def _numbers_only(base, comparison):
    # The scans that fit a model of their own take the numeric features (the model takes numbers).
    return base.drop(columns=["colour", "flag"]), comparison.drop(columns=["colour", "flag"])


def _wrong_predictions(base, comparison):
    rows = np.arange(len(base)) % 10 < 7
    return base.assign(prediction=np.where(rows, 1 - base["target"], base["target"])), comparison


def _wrong_in_one_segment(base, comparison):
    red = (base["colour"] == "red").to_numpy()
    return base.assign(prediction=np.where(red, 1 - base["target"], base["target"])), comparison


def _total_gap(base, comparison):
    gap = (base["sex"] == "m").astype(int).to_numpy()
    return base.assign(prediction=gap), comparison


def _bias_sources(base, comparison):
    """Two sources of bias in the data: the unprivileged group missing where the score is high, and a feature
    that stands in for the protected attribute (a salutation code, 1 for the privileged, blurred a little)."""
    sex = np.where(base["score"] > 65, "m", base["sex"]).astype(object)
    salutation = (sex == "m").astype(float) + np.random.default_rng(11).normal(0, 0.05, len(base))
    return base.assign(sex=sex, salutation=salutation.round(6)), comparison


def _shifted(base, comparison):
    return base, comparison.assign(score=comparison["score"] + 40.0)


def _shifted_in_one_segment(base, comparison):
    red = (comparison["colour"] == "red").to_numpy()
    return base, comparison.assign(score=np.where(red, comparison["score"] + 60.0, comparison["score"]))


def _target_moved(base, comparison):
    return base, comparison.assign(target=np.where(np.arange(len(comparison)) % 50 == 0, 0, 1))


def _concept_reversed(base, comparison):
    reversed_target = 1 - comparison["target"]
    return base, comparison.assign(target=reversed_target, prediction=reversed_target)


def _leaking(base, comparison):
    target = base["target"].to_numpy()
    noise = np.random.default_rng(9).normal(0, 0.01, len(base))
    return base.assign(leak_number=target * 5.0 + noise, leak_text=np.where(target == 1, "yes", "no"),
                       leak_count=target * 3 + 1, leak_flag=target == 1), comparison


def _leaking_numbers(base, comparison):
    base, comparison = _leaking(base, comparison)
    return base.drop(columns=["leak_text"]), comparison


def _leaking_in_base_only(base, comparison):
    base, _ = _leaking(base, comparison)
    rng = np.random.default_rng(10)
    rows = len(comparison)
    return base, comparison.assign(leak_number=rng.normal(0, 1, rows), leak_text=rng.choice(["yes", "no"], rows),
                                   leak_count=rng.integers(1, 5, rows), leak_flag=rng.random(rows) < 0.5)


def _demographic_copy(base, comparison):
    male = (base["sex"] == "m").to_numpy()
    return base.assign(gender=np.where(male, "man", "woman"), male=male.astype(int)), comparison


def _out_of_range(base, comparison):
    return base.assign(score=np.where(np.arange(len(base)) == 7, 1.0e6, base["score"])), comparison


def _mostly_missing(base, comparison):
    gone = np.arange(len(base)) % 20 != 0
    return base.assign(remark=np.where(gone, None, "seen").astype(object),
                       reading=np.where(gone, np.nan, base["score"])), comparison


def _sparse(base, comparison):
    """Nearly every cell zero or missing: the numbers 0 and the text missing but in one row of twenty."""
    kept = np.arange(len(base)) % 20 == 0
    numbers = ["score", "count", "target", "prediction"]
    sparse = base.assign(**{name: np.where(kept, base[name], 0) for name in numbers},
                         **{name: np.where(kept, base[name], None) for name in ("colour", "flag")})
    return sparse, comparison


def _dates_in_three_forms(base, comparison):
    days = pd.date_range("2024-01-01", periods=len(base), freq="D")
    forms = ("%Y-%m-%d", "%d/%m/%Y", "%b %d %Y")
    written = [day.strftime(forms[i % 3]) for i, day in enumerate(days)]
    return base.assign(joined=written), comparison.assign(joined=[day.strftime(forms[0]) for day in days])


def _duplicated(base, comparison):
    return pd.concat([base, base.iloc[:60]], ignore_index=True), comparison


def _new_categories(base, comparison):
    rows = np.arange(len(comparison))
    colour = np.where(rows % 4 == 0, "purple", np.where(rows % 4 == 1, "orange", comparison["colour"]))
    return base, comparison.assign(colour=colour)


def _replica(base, comparison):
    # The fingerprint checks that the data is a replica of the other snapshot's: its clean twin holds the same
    # rows (two samples of one distribution differ by more than its margin of 1 %).
    return base, base.copy()


def _unrelated(base, comparison):
    # Other data altogether (other ranges, counts and categories): every check of a replica fails.
    return base, comparison.assign(score=comparison["score"] * 7 + 500, count=comparison["count"] * 9 + 100,
                                   colour=comparison["colour"].map({"red": "cyan", "green": "teal", "blue": "pink"}))


def _changed_data(base, comparison):
    """The reference (the comparison snapshot) keeps the distribution; the data moved and lost cells."""
    gone = np.arange(len(base)) % 3 == 0
    return base.assign(score=base["score"] + 40.0, colour=np.where(gone, None, base["colour"])), comparison


@dataclass(frozen=True)
class Answer:
    """The planted fault of a scan, and the issue names (a prefix each) its planted table must raise."""

    plant: Callable
    found: tuple
    # The arguments a scan cannot run without (an other snapshot, a suite), the rest left as they are.
    arguments: Callable = field(default=lambda made, reference: {})
    # The features the planted table's issues must name, each of them.
    features: tuple = ()
    # A table made for this scan before any fault is planted.
    shape: Optional[Callable] = None
    # Readers tried: all of them for a cheap scan, a sample for a slow one.
    readers: tuple = tuple(READERS)
    # The clean twin, where the scan's "nothing to find" is not two samples of one distribution.
    clean: Optional[Callable] = None


def _other(made, reference):
    return {"other": reference}


def _reference(made, reference):
    return {"snapshot": reference}


def _suite(made, reference):
    return {"json_suite": RANGE_SUITE}


_SAMPLE = ("parquet pyarrow", "csv numpy_nullable")
_LEAKS = ("leak_number", "leak_text", "leak_count", "leak_flag")
# A group under-sampled in a segment: missing altogether, or scarce.
_UNDER_SAMPLED = ("missing_sample", "low_unpriv_sample")
ANSWERS = {
    "scan_bias_sources": Answer(_bias_sources, _UNDER_SAMPLED + ("proxy_issue",), shape=_numbers_only,
                                readers=_SAMPLE, features=("salutation",)),
    "scan_accuracy_metrics": Answer(_wrong_predictions, ("accuracy_below_threshold",)),
    "scan_accuracy_metrics_rca": Answer(_wrong_in_one_segment, ("accuracy_RCA_below_threshold",), readers=_SAMPLE),
    # Its thresholds are a required argument: None leaves them to the defaults.
    "scan_bias_metrics": Answer(_total_gap, ("demographic_parity",), arguments=lambda made, reference: {
        "thresholds": None}),
    "scan_bias_metrics_rca": Answer(_total_gap, ("demographic_parity",), readers=_SAMPLE),
    "scan_drift_metrics": Answer(_shifted, ("feature_drift",), features=("score",)),
    "scan_drift_metrics_rca": Answer(_shifted_in_one_segment, ("feature_drift_RCA",), readers=_SAMPLE),
    "scan_target_drift_metrics": Answer(_target_moved, ("target_drift",)),
    "scan_target_drift_metrics_rca": Answer(_target_moved, ("target_drift_RCA",), readers=_SAMPLE),
    "scan_concept_drift_metrics": Answer(_concept_reversed, ("concept_drift",)),
    "scan_concept_drift_metrics_rca": Answer(_concept_reversed, ("concept_drift_RCA",), readers=_SAMPLE),
    "scan_leakage": Answer(_leaking_numbers, ("target_leakage_issue",), shape=_numbers_only, readers=_SAMPLE,
                           features=("leak_number", "leak_count", "leak_flag")),
    "scan_target_leakage": Answer(_leaking, ("target_leakage_issue",), features=_LEAKS),
    "scan_demographic_leakage": Answer(_demographic_copy, ("demographic_leakage_issue",),
                                       features=("gender", "male")),
    "scan_data_issues": Answer(_new_categories, ("",)),
    "scan_fingerprints": Answer(_unrelated, ("replica",), arguments=_other, clean=_replica),
    "scan_sparsity": Answer(_sparse, ("",)),
    "scan_outliers": Answer(_out_of_range, ("zscore_above_threshold",), features=("score",)),
    "scan_missing_data": Answer(_mostly_missing, ("",), features=("remark", "reading")),
    "scan_distribution_change": Answer(_shifted, ("kolmogorov_smirnov_below_threshold",), features=("score",)),
    "scan_categorical_data_metrics": Answer(_new_categories, ("",), features=("colour",)),
    "scan_mixed_datatypes": Answer(_dates_in_three_forms, ("count_date_string_formats",)),
    "scan_duplicate_rows": Answer(_duplicated, ("",)),
    "scan_target_leakage_comparison": Answer(_leaking_in_base_only, ("target_leakage",), readers=_SAMPLE,
                                             features=_LEAKS),
    "scan_expectations": Answer(_out_of_range, ("expect_column_values_to_be_between",), arguments=_suite),
    "scan_data_changes": Answer(_changed_data, ("",), arguments=_reference),
    "unknown_missing_categories_scan": Answer(_new_categories, ("",)),
}


def _read(reader: str, frame: pd.DataFrame, folder) -> pd.DataFrame:
    folder.mkdir(parents=True, exist_ok=True)
    return READERS[reader](folder, frame)


def _dataset(frame: pd.DataFrame, name: str, backend: str, spark=None):
    from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

    cut = len(frame) * 7 // 10
    training, validation = frame.iloc[:cut].reset_index(drop=True), frame.iloc[cut:].reset_index(drop=True)
    roles = dict(target_feature="target", protected_feature="sex", dataset_name=name)
    if backend == "pandas":
        return BiasDatasetBuilder.from_split_dataframes(training=training, validation=validation,
                                                        prediction_feature="prediction", **roles).build()
    from support.column_kinds import spark_frame
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    return BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training=spark.createDataFrame(spark_frame(training)), validation=spark.createDataFrame(spark_frame(validation)),
        predicted_feature="prediction", **roles).build()


def _run(scan: str, planted: bool, reader: str, backend: str, folder, spark=None, seed: int = 4) -> set:
    """The (issue name, feature) pairs of ``scan`` over the planted pair (or its clean twin) read back by ``reader``,
    base and comparison drawn with ``seed`` and ``seed + 2``."""
    answer = ANSWERS[scan]
    # Seeds fixed: a test of significance at 0.05 (the distribution change) fires on one clean pair in twenty by
    # construction, and these pairs are none of them.
    base, comparison = draw(seed), draw(seed + 2)
    if answer.shape is not None:
        base, comparison = answer.shape(base, comparison)
    if planted:
        base, comparison = answer.plant(base, comparison)
    elif answer.clean is not None:
        base, comparison = answer.clean(base, comparison)
    base, comparison = (_read(reader, frame, folder / side) for frame, side in ((base, "base"),
                                                                                 (comparison, "comparison")))
    if backend == "spark":
        import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler of Spark data)

    kind = "planted" if planted else "clean"
    name = f"{scan} {kind} {reader} {backend}"
    project = Project("known answers")
    made = project.snapshots.create(name=name, dataset=_dataset(base, name, backend, spark),
                                    comparison_dataset=_dataset(comparison, name + " comparison", backend, spark),
                                    model=None, bias_params=PARAMS)
    # The reference of the comparison scans: the comparison rows as a snapshot of their own.
    reference = project.snapshots.create(name=name + " reference", dataset=_dataset(comparison, name + " ref",
                                                                                   backend, spark),
                                         model=None, bias_params=PARAMS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, issues, _ = getattr(made, scan)(**answer.arguments(made, reference))
    return set(zip(issues["name"], issues["feature"])) if len(issues) else set()


def _cases(backend: str):
    for scan, answer in ANSWERS.items():
        if backend == "spark" and (scan in PANDAS_ONLY or scan in _REFUSED_ON_SPARK):
            continue
        for reader in (answer.readers if backend == "pandas" else answer.readers[:1]):
            for planted in (True, False):
                # A Spark root-cause search runs its jobs for each tree: longer than the default time-out.
                marks = [pytest.mark.spark, pytest.mark.slow, pytest.mark.timeout(1800)] if backend == "spark" else []
                known = _KNOWN_FAULTS.get((scan, "planted" if planted else "clean"))
                if known is not None:
                    marks.append(pytest.mark.xfail(strict=True, reason=known))
                yield pytest.param(scan, planted, reader, backend, marks=marks,
                                   id=f"{scan}-{'planted' if planted else 'clean'}-{reader}-{backend}")


# Scans a Spark dataset is refused by name (their measures read in-memory columns).
_REFUSED_ON_SPARK = {"scan_concept_drift_metrics", "scan_concept_drift_metrics_rca", "scan_distribution_change",
                     "scan_categorical_data_metrics", "scan_mixed_datatypes", "scan_bias_sources", "scan_leakage",
                     "scan_target_leakage", "scan_demographic_leakage", "scan_target_leakage_comparison",
                     "scan_missing_data", "scan_outliers", "scan_sparsity"}


def test_every_public_scan_has_a_known_answer():
    assert set(ANSWERS) == set(SCANS)


@pytest.mark.parametrize("scan, planted, reader, backend", [*_cases("pandas"), *_cases("spark")])
def test_a_planted_fault_is_found_and_its_clean_twin_raises_nothing(scan, planted, reader, backend, tmp_path,
                                                                    request):
    spark = request.getfixturevalue("spark") if backend == "spark" else None
    found = _run(scan, planted, reader, backend, tmp_path, spark)
    if planted:
        answer = ANSWERS[scan]
        of_its_kind = {(name, feature) for name, feature in found
                       if any(name.startswith(prefix) for prefix in answer.found)}
        assert of_its_kind, found
        assert set(answer.features) <= {feature for _, feature in of_its_kind}, found
    else:
        assert found == set()


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 5])
def test_bias_sources_find_the_planted_sources_and_nothing_on_other_clean_twins(seed, tmp_path):
    # The bias-source judgements allow chance one run in twenty: on other draws too, the clean twin raises
    # nothing, and the planted table both a proxy of the protected attribute and its under-sampled group.
    assert _run("scan_bias_sources", False, "parquet pyarrow", "pandas", tmp_path / "clean", seed=seed) == set()
    found = _run("scan_bias_sources", True, "parquet pyarrow", "pandas", tmp_path / "planted", seed=seed)
    assert ("proxy_issue", "salutation") in found, found
    assert {name for name, _ in found} & set(_UNDER_SAMPLED), found
