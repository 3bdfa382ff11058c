"""Catalogue templates and pools made in a test, without reading the shipped catalogue files."""

from __future__ import annotations

from typing import Any

from vexo_lanthor.engine.entities.test_config import EntityTest
from vexo_lanthor.engine.test_pool import ConfigTestPool


def template(name: str, category: str, *, datasets: int = 1, models: int = 0, **fields: Any) -> EntityTest:
    """A valid template; `fields` overrides or adds any record key (parameters default to one "dataset")."""
    record = {
        "name": name,
        "category": category,
        "parameters": {"dataset": None},
        "number_of_datasets_required": datasets,
        "number_of_models_required": models,
        "description": f"{name} for tests",
        "feature_type": ["numerical"],
        "version": "2.0.0",
        "active": True,
        **fields,
    }
    return EntityTest.model_validate(record)


def pool_of(*templates: EntityTest) -> ConfigTestPool:
    """A pool already loaded with `templates`, in their order."""
    pool = ConfigTestPool()
    pool._lookup_dict = ConfigTestPool._create_lookup_dict(list(templates))
    return pool
