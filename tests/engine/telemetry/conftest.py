"""A fresh engine store per telemetry test (real migrations), on a new SQLite file and on PostgreSQL."""

import pytest


@pytest.fixture
def engine_store(engine_store_on_each_backend):
    yield
