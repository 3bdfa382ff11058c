"""The algorithms package's public names: the suffixed drift and metric trees and the other root-cause trees."""

import vexo_lanthor.core.algorithms as algorithms
from vexo_lanthor.core.algorithms import bias_decision_trees, concept_drift_decision_tree, drift_dataset_decision_tree
from vexo_lanthor.core.algorithms import drift_decision_tree, metric_dataset_decision_tree, metric_decision_tree


def test_declared_names_in_order():
    assert algorithms.__all__ == [
        "VexoDriftDecisionTreeDataset",
        "VexoDriftDecisionTreePandas",
        "VexoMetricDecisionTreeDataset",
        "VexoMetricDecisionTreePandas",
        "VexoConceptDriftDecisionTree",
        "VexoCorrelationDecisionTree",
        "VexoProxyDecisionTree",
        "VexoSkewDecisionTree",
    ]


def test_names_are_the_defining_modules_classes():
    assert algorithms.VexoDriftDecisionTreeDataset is drift_dataset_decision_tree.VexoDriftDecisionTree
    assert algorithms.VexoDriftDecisionTreePandas is drift_decision_tree.VexoDriftDecisionTree
    assert algorithms.VexoMetricDecisionTreeDataset is metric_dataset_decision_tree.VexoMetricDecisionTree
    assert algorithms.VexoMetricDecisionTreePandas is metric_decision_tree.VexoMetricDecisionTreePandas
    assert algorithms.VexoConceptDriftDecisionTree is concept_drift_decision_tree.VexoConceptDriftDecisionTree
    for name in ("VexoCorrelationDecisionTree", "VexoProxyDecisionTree", "VexoSkewDecisionTree"):
        assert getattr(algorithms, name) is getattr(bias_decision_trees, name)
    assert algorithms.VexoDriftDecisionTreeDataset is not algorithms.VexoDriftDecisionTreePandas
    assert algorithms.VexoMetricDecisionTreeDataset is not algorithms.VexoMetricDecisionTreePandas
    assert not hasattr(algorithms, "VexoDriftDecisionTree") and not hasattr(algorithms, "VexoMetricDecisionTree")
