"""Embeddings snapshots: the per-project manager that a project owns."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vexo_lanthor.core.projects import Project


class EmbeddingsSnapshotManager:
    def __init__(self, aproject: Project):
        self._project = aproject
