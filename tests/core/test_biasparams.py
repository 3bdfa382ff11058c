import pytest

from vexo_lanthor.core.biasparams import BiasParams

FIELDS = ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]


def test_equality_by_fields_and_mutable():
    assert BiasParams(None, None, None, None, None) == BiasParams(None, None, None, None, None)
    a = BiasParams("gender", "male", "female", 1, 0)
    b = BiasParams(protected="gender", privileged="male", unprivileged="female",
                   positive_outcome_label=1, negative_outcome_label=0)
    assert a == b
    b.privileged = "female"
    assert a != b


def test_not_hashable():
    with pytest.raises(TypeError):
        {BiasParams("g", 1, 0, 1, 0)}


@pytest.mark.parametrize("left_out", FIELDS)
def test_every_field_required(left_out):
    values = {name: None for name in FIELDS if name != left_out}
    with pytest.raises(TypeError, match=left_out):
        BiasParams(**values)
