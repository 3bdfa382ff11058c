"""The dataset contract: enumerations, abstractness, and the simple/bias family as types."""

import pytest

import vexo_lanthor.core.datasets as datasets
from vexo_lanthor.core.datasets import (
    AbstractDataset,
    BiasDataset,
    DataBackend,
    DatasetSegment,
    PredictionCache,
    SimpleDataset,
)


def _concrete(base, leave_out=()):
    """A subclass of ``base`` with every abstract member but ``leave_out`` filled in."""
    members = {name: None for name in base.__abstractmethods__ if name not in leave_out}
    return type(f"Concrete{base.__name__}", (base,), members)


def test_enumeration_values():
    assert [(m.name, m.value) for m in DatasetSegment] == [("ALL", 0), ("TRAINING", 1), ("VALIDATION", 2), ("TESTING", 3)]
    assert DatasetSegment(2) is DatasetSegment.VALIDATION
    assert (DataBackend.PANDAS.value, DataBackend.SPARK.value) == (0, 1)
    with pytest.raises(ValueError):
        DatasetSegment(4)


@pytest.mark.parametrize("cls", [AbstractDataset, SimpleDataset, BiasDataset, PredictionCache])
def test_interfaces_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


def test_complete_dataset_instantiates_and_has_no_cache_by_default():
    dataset = _concrete(AbstractDataset)()
    assert dataset.get_predictions_cache() is None
    assert "get_predictions_cache" not in AbstractDataset.__abstractmethods__


def test_bias_dataset_needs_its_own_members():
    with pytest.raises(TypeError, match="protected"):
        _concrete(BiasDataset, leave_out=("protected",))()
    bias = _concrete(BiasDataset)()
    assert isinstance(bias, SimpleDataset) and isinstance(bias, AbstractDataset)
    assert not isinstance(_concrete(SimpleDataset)(), BiasDataset)


def test_generic_bases_take_two_type_arguments():
    class Table:
        pass

    class Column:
        pass

    class Typed(SimpleDataset[Table, Column]):
        pass

    concrete = _concrete(Typed)
    assert isinstance(concrete(), SimpleDataset)


def test_package_exports_the_dataset_model():
    for name in datasets.__all__:
        assert getattr(datasets, name) is not None
    assert datasets.DatasetSegment is DatasetSegment
    assert datasets.__doc__ is None
