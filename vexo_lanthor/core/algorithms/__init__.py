"""Segment trees: the greedy binary trees that search tables or datasets for segments whose score stands out.

The drift and metric trees exist over in-memory tables and over dataset objects; the
package tells them apart by the suffixes ``Pandas`` and ``Dataset``.
"""

from vexo_lanthor.core.algorithms.concept_drift_decision_tree import VexoConceptDriftDecisionTree
from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree as VexoDriftDecisionTreePandas
from vexo_lanthor.core.algorithms.drift_dataset_decision_tree import (
    VexoDriftDecisionTree as VexoDriftDecisionTreeDataset,
)
from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import (
    VexoMetricDecisionTree as VexoMetricDecisionTreeDataset,
)
from vexo_lanthor.core.algorithms.metric_decision_tree import VexoMetricDecisionTreePandas
from vexo_lanthor.core.algorithms.bias_decision_trees import (
    VexoCorrelationDecisionTree,
    VexoProxyDecisionTree,
    VexoSkewDecisionTree,
)

__all__ = [
    "VexoDriftDecisionTreeDataset",
    "VexoDriftDecisionTreePandas",
    "VexoMetricDecisionTreeDataset",
    "VexoMetricDecisionTreePandas",
    "VexoConceptDriftDecisionTree",
    "VexoCorrelationDecisionTree",
    "VexoProxyDecisionTree",
    "VexoSkewDecisionTree",
]
