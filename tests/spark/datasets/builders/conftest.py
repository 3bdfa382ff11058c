"""Fixtures of the Spark builder tests."""

import pytest

from vexo_lanthor.spark.datasets.builders import simple_dataset_builder


@pytest.fixture
def published(monkeypatch):
    """What the builders' `dataset` and `datasets` publish, (event, arguments) each, kept from the store's handler."""
    events = []
    monkeypatch.setattr(simple_dataset_builder, "handle_event", lambda event, *args: events.append((event, args)))
    return events
