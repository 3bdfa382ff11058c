"""A minimal concrete Spark dataset for tests: the mixin plus the four members the concrete datasets add."""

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
