"""The engine's small shared utilities: version type, full lineage graph, LRU cache and code-fix splicing."""

from typing import Any

from vexo_lanthor.engine.utils.cache_utils import LRUCache
from vexo_lanthor.engine.utils.code_utils import apply_code_fix, verify_code
from vexo_lanthor.engine.utils.semver_pydantic import VexoSemanticVersion

__all__ = ["VexoSemanticVersion", "create_lineage_graph_from_nodes", "LRUCache", "apply_code_fix", "verify_code"]


def __getattr__(name: str) -> Any:
    # The lineage graph is loaded on first use: its module loads the scanner entities package, whose data
    # kinds import this package's data_utils, so loading it here would close an import cycle (and pull in
    # pydot and astroid for every user of the cache).
    if name == "create_lineage_graph_from_nodes":
        from vexo_lanthor.engine.utils.lineage_utils import create_lineage_graph_from_nodes

        return create_lineage_graph_from_nodes
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
