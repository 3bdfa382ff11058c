"""The bias judgements called with their defaults: a group gap is a distance, judged against the parity band.

A table of planted gaps and clean twins, for every kind a protected attribute is held in, through every bias
entry point (the snapshot's scan and root-cause search, the scan and root-cause pipelines), on pandas and Spark:
a total gap is found whichever group has the higher rate (the privileged group with no positive prediction
too), and rows where both groups are alike in every segment raise nothing.
"""

from __future__ import annotations

import itertools

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.projects import Project

ROWS = 200
# Each kind a protected attribute arrives in: its privileged and unprivileged values.
GROUPS = {
    "text": ("m", "f"),
    "integer": (1, 0),
    "boolean": (True, False),
    "category": ("m", "f"),
}


def table(kind: str, shape: str, seed: int = 0) -> pd.DataFrame:
    """``ROWS`` rows: two features, a target, a prediction and the group ``g`` held as ``kind``.

    gap: every privileged row predicted positive, no unprivileged one; reversed: the other way round (the
    privileged group has no positive prediction); clean: each row twice, once per group, so every segment the
    features can describe holds both groups alike (a gap of 0 everywhere).
    """
    rng = np.random.default_rng(seed)
    half = ROWS // 2
    frame = pd.DataFrame({"a": rng.normal(size=half).round(3), "b": rng.choice(["u", "v", "w"], half),
                          "y": rng.integers(0, 2, half)})
    frame["p"] = ((frame["a"] > 0) ^ (rng.random(half) < 0.2)).astype(int)
    privileged, unprivileged = GROUPS[kind]
    both = pd.concat([frame.assign(g=privileged), frame.assign(g=unprivileged)], ignore_index=True)
    both = both.iloc[rng.permutation(ROWS)].reset_index(drop=True)
    is_privileged = both["g"] == privileged
    if shape == "gap":
        both["p"] = is_privileged.astype(int)
    elif shape == "reversed":
        both["p"] = (~is_privileged).astype(int)
    if kind == "category":
        both["g"] = both["g"].astype("category")
    else:
        both["g"] = both["g"].astype(object if kind == "text" else type(privileged))
    return both


def params(kind: str) -> BiasParams:
    privileged, unprivileged = GROUPS[kind]
    return BiasParams("g", [privileged], [unprivileged], 1, 0)


def dataset(frame: pd.DataFrame, backend: str, spark=None):
    """A bias dataset whose training and validation splits both hold the rows, with their predictions."""
    roles = dict(target_feature="y", cat_features=["b"], cont_features=["a"], protected_feature="g",
                 dataset_name="groups")
    if backend == "pandas":
        from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

        return BiasDatasetBuilder.from_split_dataframes(training=frame, validation=frame, prediction_feature="p",
                                                        **roles).build()
    import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler the root-cause search reads)
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    rows = spark.createDataFrame(frame.assign(g=frame["g"].astype(object)))
    return BiasSparkDatasetBuilder.from_split_spark_dataframes(training=rows, validation=rows,
                                                               predicted_feature="p", **roles).build()


def snapshot_scan(made, data, bias):
    """The names and values of the issues of the snapshot's bias scan, with no interval of the user's."""
    _, issues, _ = made.scan_bias_metrics(thresholds=None)
    return list(zip(issues["name"], issues["metric_value"])) if len(issues) else []


def snapshot_search(made, data, bias):
    _, issues, _ = made.scan_bias_metrics_rca(metric_filter=["demographic_parity"])
    return list(zip(issues["name"], issues["metric_value"])) if len(issues) else []


def scan_pipeline(made, data, bias):
    from vexo_lanthor.core.pipelines import BiasMetricsScanPipeline

    pipeline = BiasMetricsScanPipeline(dataset=data, bias_params=bias)
    pipeline.run()
    return [(issue.name, issue.metric_value) for issue in pipeline.issues]


def search_pipeline(made, data, bias):
    from vexo_lanthor.core.pipelines import IdentifyBiasMetricIssuesRCA

    pipeline = IdentifyBiasMetricIssuesRCA(dataset=data, bias_params=bias, metric_filter=["demographic_parity"])
    pipeline.run()
    return [(issue.name, issue.metric_value) for issue in pipeline.issues]


ENTRY_POINTS = {"snapshot scan": snapshot_scan, "snapshot root-cause search": snapshot_search,
                "scan pipeline": scan_pipeline, "root-cause pipeline": search_pipeline}
# What a total gap raises at each entry point: the demographic parity issue of the whole rows, a gap of 1.
TOTAL_GAP = {"snapshot scan": "demographic_parity_above_threshold",
             "snapshot root-cause search": "demographic_parity_RCA_above_threshold",
             "scan pipeline": "demographic_parity_above_threshold",
             "root-cause pipeline": "demographic_parity_RCA_above_threshold"}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield Project("bias defaults")


def found(project, kind, shape, entry, backend, spark=None):
    data = dataset(table(kind, shape), backend, spark)
    made = project.snapshots.create(name=f"{kind} {shape} {entry} {backend}", dataset=data, model=None,
                                    bias_params=params(kind))
    return ENTRY_POINTS[entry](made, data, params(kind))


def check(issues, shape, entry):
    if shape == "clean":
        assert issues == []
        return
    values = dict((name, value) for name, value in issues)
    assert TOTAL_GAP[entry] in values, issues
    assert values[TOTAL_GAP[entry]] == pytest.approx(1.0)
    # A gap is reported as the distance it is, whichever group has the higher rate.
    assert all(value > 0.1 for _, value in issues)


@pytest.mark.parametrize("kind, shape, entry", list(itertools.product(GROUPS, ("gap", "reversed", "clean"),
                                                                      ENTRY_POINTS)))
def test_default_bias_judgements_on_pandas(project, kind, shape, entry):
    check(found(project, kind, shape, entry, "pandas"), shape, entry)


@pytest.mark.slow
@pytest.mark.parametrize("shape, entry", list(itertools.product(("gap", "reversed", "clean"), ENTRY_POINTS)))
def test_default_bias_judgements_on_spark(project, spark, shape, entry):
    check(found(project, "text", shape, entry, "spark", spark), shape, entry)


def test_a_users_band_is_a_distance_too(project):
    """With an interval of the user's, the search and the scan agree on a privileged group with no positive
    prediction: one total gap, the same value."""
    data = dataset(table("text", "reversed"), "pandas")
    made = project.snapshots.create(name="user band", dataset=data, model=None, bias_params=params("text"))
    band = {"demographic_parity": (0.0, 0.3)}
    _, scanned, _ = made.scan_bias_metrics(thresholds=band, metric_filter=["demographic_parity"])
    _, searched, _ = made.scan_bias_metrics_rca(thresholds=band, metric_filter=["demographic_parity"])
    assert list(scanned["metric_value"]) == [1.0]
    assert 1.0 in list(searched["metric_value"])


def test_a_gap_inside_the_band_raises_nothing_and_one_beyond_it_is_found(project):
    """The band's edge: a gap of 0.06 passes, 0.2 is found (a fair coin's small gap is never an issue)."""
    results = {}
    for gap in (0.06, 0.2):
        frame = table("text", "clean")
        privileged = np.flatnonzero(frame["g"].to_numpy() == "m")
        # The privileged rows' rate raised by ``gap`` over the unprivileged rows', the same everywhere.
        frame["p"] = 0
        frame.loc[privileged[:int(round(gap * len(privileged)))], "p"] = 1
        made = project.snapshots.create(name=f"gap {gap}", dataset=dataset(frame, "pandas"), model=None,
                                        bias_params=params("text"))
        _, issues, _ = made.scan_bias_metrics(thresholds=None, metric_filter=["demographic_parity"])
        results[gap] = list(issues["name"]) if len(issues) else []
    assert results == {0.06: [], 0.2: ["demographic_parity_above_threshold"]}


@pytest.mark.parametrize("shape, below", [("clean", True), ("gap", False), ("reversed", False)])
def test_a_lower_bound_of_the_users_reads_the_gap_as_a_distance_too(project, shape, below):
    """Asked for segments inside a band (the lower side), the search finds the groups alike and never a total
    gap, whichever group has the higher rate."""
    data = dataset(table("text", shape), "pandas")
    made = project.snapshots.create(name=f"inside {shape}", dataset=data, model=None, bias_params=params("text"))
    _, issues, _ = made.scan_bias_metrics_rca(thresholds={"demographic_parity": (0.05, 1.0)},
                                              ignore_lower_threshold=False, ignore_upper_threshold=True,
                                              metric_filter=["demographic_parity"])
    values = list(issues["metric_value"]) if len(issues) else []
    assert bool(values) is below
    assert all(0.0 <= value < 0.05 for value in values)
