"""`BaseTest`: the kind of a test, checked once at construction; the interface is abstract."""

import pandas as pd
import pytest

from vexo_lanthor.engine.anomaly_detection.core.base_test import BaseTest


class Complete(BaseTest):
    def run_test(self, data):
        return {label: {} for label in self.get_relevant_columns(data)}

    def get_relevant_columns(self, data):
        return list(data.columns)


@pytest.mark.parametrize("kind", ["Anomaly", "ANOMALY", "", None, "regular"])
def test_only_the_two_kinds_are_accepted(kind):
    with pytest.raises(ValueError) as raised:
        Complete(kind)
    assert str(raised.value) == "test_type must be either 'anomaly' or 'regularity'"


@pytest.mark.parametrize("kind", ["anomaly", "regularity"])
def test_a_kind_is_stored_unchanged(kind):
    assert Complete(test_type=kind).test_type == kind


def test_the_interface_is_abstract():
    class WithoutColumns(BaseTest):
        def run_test(self, data):
            return {}

    for cls in (BaseTest, WithoutColumns):
        with pytest.raises(TypeError):
            cls("anomaly")
    assert Complete("anomaly").run_test(pd.DataFrame()) == {}
