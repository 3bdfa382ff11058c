"""The embeddings drift scan called with its defaults, on vectors of the dimensions and lengths embeddings have.

A generated table: dimension x length (unit and unscaled) x back end, each with two samples of one distribution
(which raise nothing) and two distributions apart (which raise both metrics' issues); and real images of digits,
one digit against another.
"""

from __future__ import annotations

import itertools

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager

PROJECT = type("Project", (), {"id": None, "name": "embeddings"})()
BOTH = {"encoding_drift_above_threshold", "hypercube_iou_below_threshold"}


def cluster(rng, center, rows):
    return center + rng.normal(size=(rows, len(center)))


def samples(dimensions: int, length: str, shape: str):
    """Base and comparison vectors: 120 and 80 rows of one Gaussian cluster ("same") or of two clusters whose
    centres lie apart ("apart"); "unit" vectors are scaled to length 1, "unscaled" ones are left as drawn, far
    from the origin."""
    rng = np.random.default_rng(dimensions)
    center = rng.normal(scale=3.0, size=dimensions) + 5.0
    other = center if shape == "same" else center + rng.normal(scale=3.0, size=dimensions)
    base, comparison = cluster(rng, center, 120), cluster(rng, other, 80)
    if length == "unit":
        base, comparison = (vectors / np.linalg.norm(vectors, axis=1, keepdims=True) for vectors in (base, comparison))
    return base, comparison


def frame(vectors: np.ndarray) -> pd.DataFrame:
    return pd.DataFrame({"item_id": range(len(vectors)), "embedding": list(vectors)})


def table(vectors: np.ndarray) -> pd.DataFrame:
    """The vectors as a user's embeddings table: an identifier and one column per dimension."""
    columns = pd.DataFrame(vectors, columns=[f"e{i}" for i in range(vectors.shape[1])])
    columns.insert(0, "item_id", range(len(columns)))
    return columns


def dataset(vectors: np.ndarray, backend: str, spark=None):
    if backend == "pandas":
        return PandasEmbeddingsDataset(table(vectors), item_col="item_id")
    from vexo_lanthor.spark.datasets import SparkEmbeddingsDataset

    return SparkEmbeddingsDataset(spark.createDataFrame(table(vectors)), item_col="item_id")


def found(base, comparison, backend, spark=None, **options) -> set:
    snapshot = EmbeddingsSnapshotManager(PROJECT).create(name="drift", dataset=dataset(base, backend, spark),
                                                         comparison_dataset=dataset(comparison, backend, spark))
    _, issues, _ = snapshot.scan_drift_metrics(**options)
    return set(issues["name"]) if len(issues) else set()


CASES = list(itertools.product((13, 40, 128, 384, 768), ("unit", "unscaled"), ("same", "apart")))


@pytest.mark.parametrize("dimensions, length, shape", CASES)
def test_default_embeddings_judgements_on_pandas(dimensions, length, shape):
    assert found(*samples(dimensions, length, shape), "pandas") == (set() if shape == "same" else BOTH)


@pytest.mark.slow
@pytest.mark.parametrize("dimensions, length, shape", [case for case in CASES if case[0] in (13, 384)])
def test_default_embeddings_judgements_on_spark(spark, dimensions, length, shape):
    assert found(*samples(dimensions, length, shape), "spark", spark) == (set() if shape == "same" else BOTH)


def digits(digit=None):
    from sklearn.datasets import load_digits

    images = load_digits()
    vectors = images.data if digit is None else images.data[images.target == digit]
    return vectors / np.linalg.norm(vectors, axis=1, keepdims=True)


def test_one_digit_against_another_is_a_drift_of_the_mean_and_random_halves_are_none():
    """Images of 8 by 8 pixels scaled to length 1 (64 dimensions): the mean of a 0 is far from that of a 1 in
    spreads of the images, while two random halves of all digits share their mean."""
    assert found(digits(0), digits(1), "pandas", metric_filter=["encoding_drift"]) == {
        "encoding_drift_above_threshold"}
    every = digits()
    order = np.random.default_rng(0).permutation(len(every))
    half = len(every) // 2
    assert found(every[order[:half]], every[order[half:]], "pandas", metric_filter=["encoding_drift"]) == set()


@pytest.mark.parametrize("dimensions", [13, 384])
def test_the_metrics_read_alike_for_unit_and_unscaled_vectors(dimensions):
    """Scaling every vector of both sets by one factor changes neither metric."""
    from vexo_lanthor.core.metrics.encodings import encoding_drift, hypercube_iou

    base, comparison = samples(dimensions, "unscaled", "apart")
    for metric in (encoding_drift, hypercube_iou):
        values = [metric(base_embedding=frame(base * scale), comparison_embedding=frame(comparison * scale),
                         index_feature="item_id").value for scale in (1.0, 1e-3)]
        assert values[0] == pytest.approx(values[1], rel=1e-9)
