"""Spark dataset helpers for tests: a minimal concrete dataset over the mixin, and split sizes in one job."""

from __future__ import annotations

from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset
from vexo_lanthor.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin


class MinimalSparkDataset(BaseSparkDatasetMixin, SimpleDataset):
    """Every operation of the dataset interface from the mixin; filtering and prediction caches are not needed."""

    def filter(self, condition, dataset_segment=None):
        raise NotImplementedError

    def compare_feature(self, other_dataset, afeature):
        raise NotImplementedError

    def cache_predictions(self, predictions, prediction_name, condition):
        raise NotImplementedError

    def get_predictions_cache(self):
        return None


def split_sizes(dataset) -> tuple:
    """(training, validation, testing) row counts of a Spark dataset, in one Spark job."""
    from pyspark.sql.functions import lit

    tagged = None
    for tag, split in enumerate((dataset._training_data, dataset._validation_data, dataset._testing_data)):
        part = split.select(lit(tag).alias("split"))
        tagged = part if tagged is None else tagged.union(part)
    counts = dict(tagged.groupBy("split").count().collect())
    return tuple(counts.get(tag, 0) for tag in range(3))
