"""The embeddings drift metric scan pipeline."""

from vexo_lanthor.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline import (
    EmbeddingsDriftScanPipeline,
)

__all__ = ["EmbeddingsDriftScanPipeline"]
