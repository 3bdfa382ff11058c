"""The engine's root-cause analysis: the RCA configuration pool, and the data differential of lineage
chains (`data_diff`, whose classes are imported from their own modules)."""

from vexo_lanthor.engine.rca.rca_config_pool import RCAConfigTestPool

__all__ = ["RCAConfigTestPool"]
