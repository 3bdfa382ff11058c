"""The test catalogue: `ConfigTestPool` over the JSON test templates shipped in `config/`."""

from vexo_lanthor.engine.test_pool.config_test_pool import ConfigTestPool

__all__ = ["ConfigTestPool"]
