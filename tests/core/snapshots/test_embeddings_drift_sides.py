"""The embeddings drift scan as a user runs it: `encoding_drift` is a distance judged against its upper bound and
`hypercube_iou` a similarity judged against its lower one, so identical sets raise nothing and a large shift is
an issue, with the same defaults on pandas and Spark."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager

PROJECT = type("Project", (), {"id": None, "name": "embeddings"})()
DIMENSIONS = 4

# Each dimension (uniform on [0, 1], a spread of about 0.29) moved by this much: no shift, a small one inside
# both default bounds (a sixth of a spread, the boxes sharing nine tenths of each dimension), and the issue's 3.0,
# past both.
SHIFTS = {"identical": 0.0, "small shift": 0.05, "every dimension moved by 3.0": 3.0}

# The ignore flags a user may give: none, or literal ones. The other side of a single flag is tested.
FLAGS = {
    "defaults": {},
    "lower ignored": {"ignore_lower_threshold": True},
    "upper ignored": {"ignore_upper_threshold": True},
    "both tested": {"ignore_lower_threshold": False, "ignore_upper_threshold": False},
}


def _vectors(shift):
    rng = np.random.default_rng(7)
    frame = pd.DataFrame(rng.uniform(size=(40, DIMENSIONS)), columns=[f"e{i}" for i in range(DIMENSIONS)])
    frame += shift
    frame.insert(0, "item_id", range(len(frame)))
    return frame


def _dataset(frame, backend, request):
    if backend == "pandas":
        return PandasEmbeddingsDataset(frame, item_col="item_id")
    from vexo_lanthor.spark.datasets import SparkEmbeddingsDataset

    return SparkEmbeddingsDataset(request.getfixturevalue("spark").createDataFrame(frame), item_col="item_id")


def _expected(shift_name, flags):
    """The issue names the scan raises, from the sides tested and the metrics' values: the drift is the shift
    over the vectors' mean spread, the overlap the geometric mean over the dimensions of the boxes' common extent
    over their joint one."""
    shift = SHIFTS[shift_name]
    base = _vectors(0.0).drop(columns="item_id").to_numpy()
    extent = base.max(0) - base.min(0)
    drift = shift / float(np.mean(base.std(0)))
    with np.errstate(divide="ignore"):
        overlap = float(np.exp(np.mean(np.log(np.clip(extent - shift, 0, None) / (extent + shift)))))
    lower, upper = flags.get("ignore_lower_threshold"), flags.get("ignore_upper_threshold")
    if lower is None and upper is None:
        drift_sides, overlap_sides = {"upper"}, {"lower"}
    else:
        sides = {side for side, ignored in (("lower", lower), ("upper", upper)) if not ignored}
        drift_sides = overlap_sides = sides
    found = set()
    if "upper" in drift_sides and drift > 0.5:
        found.add("encoding_drift_above_threshold")
    if "lower" in overlap_sides and overlap < 0.5:
        found.add("hypercube_iou_below_threshold")
    return found


def _expected_drift(shift):
    return shift / float(np.mean(_vectors(0.0).drop(columns="item_id").to_numpy().std(0)))


BACKENDS = [pytest.param("pandas", id="pandas"),
            pytest.param("spark", id="spark", marks=[pytest.mark.spark, pytest.mark.slow])]


@pytest.mark.parametrize("flags_name", list(FLAGS))
@pytest.mark.parametrize("shift_name", list(SHIFTS))
@pytest.mark.parametrize("backend", BACKENDS)
def test_the_drift_scan_judges_a_distance_by_its_upper_bound_and_a_similarity_by_its_lower(
        backend, shift_name, flags_name, request):
    flags = FLAGS[flags_name]
    snapshot = EmbeddingsSnapshotManager(PROJECT).create(
        name="drift", dataset=_dataset(_vectors(0.0), backend, request),
        comparison_dataset=_dataset(_vectors(SHIFTS[shift_name]), backend, request))
    _, issues, aggregates = snapshot.scan_drift_metrics(**flags)
    found = set(issues["name"]) if len(issues) else set()
    assert found == _expected(shift_name, flags)
    thresholds = dict(zip(aggregates["name"], aggregates["threshold"]))
    for name, threshold in thresholds.items():
        assert threshold == ((0.0, 0.5) if name.startswith("encoding_drift") else (0.5, 1.0)), name
    if not flags:
        assert set(thresholds) == {"encoding_drift_above_threshold", "hypercube_iou_below_threshold"}
    values = {row.name: row.metric_value for row in issues.itertuples(index=False)} if len(issues) else {}
    if "encoding_drift_above_threshold" in values:
        assert values["encoding_drift_above_threshold"] == pytest.approx(_expected_drift(3.0))


@pytest.mark.parametrize("given, expected", [
    ({"threshold_interval": (0.0, 0.1)}, {"encoding_drift_above_threshold"}),
    ({"metric_thresholds": {"encoding_drift": (0.0, 0.1)}}, {"encoding_drift_above_threshold"}),
    ({"metric_thresholds": {"encoding_drift": (0.0, 0.25)}}, set()),
], ids=["interval for all", "interval of the drift", "wider interval of the drift"])
def test_a_given_interval_replaces_the_metrics_own(given, expected):
    snapshot = EmbeddingsSnapshotManager(PROJECT).create(
        name="drift", dataset=PandasEmbeddingsDataset(_vectors(0.0)),
        comparison_dataset=PandasEmbeddingsDataset(_vectors(0.05)))
    _, issues, aggregates = snapshot.scan_drift_metrics(metric_filter=["encoding_drift"], **given)
    assert (set(issues["name"]) if len(issues) else set()) == expected
    (interval,) = set(aggregates["threshold"])
    assert interval == given.get("threshold_interval", given.get("metric_thresholds", {}).get("encoding_drift"))


def test_both_sides_ignored_are_refused():
    snapshot = EmbeddingsSnapshotManager(PROJECT).create(name="drift", dataset=PandasEmbeddingsDataset(_vectors(0)),
                                                         comparison_dataset=PandasEmbeddingsDataset(_vectors(0)))
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be ignored.$"):
        snapshot.scan_drift_metrics(ignore_lower_threshold=True, ignore_upper_threshold=True)
