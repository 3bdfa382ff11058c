"""Test configurations of the engine's test catalogue: `EntityTest`, its categories and feature kinds."""

from vexo_lanthor.engine.entities.test_config.entity_test import Category, EntityTest, TestFeatureType

__all__ = ["Category", "EntityTest", "TestFeatureType"]
