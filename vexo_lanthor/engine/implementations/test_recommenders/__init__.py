"""The test recommenders; the daemon builds its repository from this package's export list.

The anomaly-detection recommender is not among them: it is reached through its own module.
"""

from vexo_lanthor.engine.implementations.test_recommenders.distribution_difference_recommender import (
    DistributionChangesTestRecommender,
)
from vexo_lanthor.engine.implementations.test_recommenders.generic_dataset_test_recommender import (
    GenericDatasetTestRecommender,
)
from vexo_lanthor.engine.implementations.test_recommenders.mixed_datatype_test_recommender import (
    MixedDatatypesTestRecommender,
)
from vexo_lanthor.engine.implementations.test_recommenders.model_test_recomender import ModelTestRecommender
from vexo_lanthor.engine.implementations.test_recommenders.recommender_repository import RecommenderRepository
from vexo_lanthor.engine.implementations.test_recommenders.univariate_test_recommender import (
    UnivariateTestRecommender,
)
# Imported last: the package lists its recommenders in the order the daemon runs them.
from vexo_lanthor.engine.implementations.test_recommenders.categorical_data_test_recommender import (
    CategoricalDataTestRecommender,
)

__all__ = [
    "DistributionChangesTestRecommender",
    "GenericDatasetTestRecommender",
    "MixedDatatypesTestRecommender",
    "ModelTestRecommender",
    "RecommenderRepository",
    "UnivariateTestRecommender",
    "CategoricalDataTestRecommender",
]
