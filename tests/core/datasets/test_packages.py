"""The public names of the datasets and builders packages."""

import vexo_lanthor.core.datasets as datasets
import vexo_lanthor.core.datasets.builders as builders
from vexo_lanthor.core.datasets.builders import bias_dataset_builder, simple_dataset_builder


def test_datasets_package_publishes_twelve_names_in_order():
    assert datasets.__all__ == [
        "AbstractDataset",
        "AbstractEmbeddingsDataset",
        "AbstractRecommenderDataset",
        "SimpleDataset",
        "BiasDataset",
        "SimpleDatasetBuilder",
        "BiasDatasetBuilder",
        "calculate_conditional_probs",
        "DataBackend",
        "PredictionCache",
        "DatasetSegment",
        "AbstractTimeseriesDataset",
    ]
    assert builders.__all__ == ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
    assert datasets.__doc__ is None and builders.__doc__ is None


def test_published_builders_are_the_defining_modules_classes():
    namespace = {}
    exec("from vexo_lanthor.core.datasets import *", namespace)
    assert namespace["SimpleDatasetBuilder"] is builders.SimpleDatasetBuilder
    assert builders.SimpleDatasetBuilder is simple_dataset_builder.SimpleDatasetBuilder
    assert namespace["BiasDatasetBuilder"] is bias_dataset_builder.BiasDatasetBuilder
    assert "DatasetError" not in namespace
    assert "DatasetError" not in datasets.__all__ + builders.__all__
