"""Fixtures of the anomaly-detection tests."""

import pytest

from support.anomaly_tests import install_stand_ins


@pytest.fixture
def anomaly_tests(monkeypatch):
    """The detectors' test modules as stand-ins, for one test (see ``support.anomaly_tests``)."""
    return install_stand_ins(monkeypatch)
