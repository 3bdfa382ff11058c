"""Feature and data profiles: the name check, identity by (feature, condition) and duplicate refusal."""

import dataclasses
import math

import pytest

from vexo_lanthor.core.datasets.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType


def test_feature_profile_defaults():
    profile = FeatureDataProfile("age")
    assert profile.type is FeatureType.Continuous
    assert (profile.distinct_values, profile.missing_values, profile.missing_values_percentage) == (0, 0, 0.0)
    assert math.isnan(profile.minimum) and math.isnan(profile.maximum)
    assert profile.condition is None
    assert [t.value for t in FeatureType] == [1, 2, 3, 4]
    assert FeatureType.Categorical != 1


@pytest.mark.parametrize("name", ["", "   ", "\t\n"])
def test_blank_feature_name_is_refused(name):
    with pytest.raises(ValueError, match="^The feature data profile must have a non-empty feature name$"):
        FeatureDataProfile(name)


def test_name_keeps_its_blanks_and_profile_is_frozen():
    profile = FeatureDataProfile(" age ")
    assert profile.feature == " age "
    with pytest.raises(dataclasses.FrozenInstanceError):
        profile.feature = "x"


def test_identity_is_feature_and_condition():
    a = FeatureDataProfile("x", FeatureType.Categorical, distinct_values=3)
    b = FeatureDataProfile("x", FeatureType.Continuous, minimum=1.0)
    c = FeatureDataProfile("x", condition='"g" = "a"')
    assert a == b and hash(a) == hash(b)
    assert a != c
    assert len({a, b, c}) == 2


def test_add_feature_profile_refuses_duplicates():
    profile = DataProfile("d")
    first = FeatureDataProfile("x", FeatureType.Categorical)
    profile.add_feature_profile(first)
    profile.add_feature_profile(FeatureDataProfile("x", condition='"g" = 1'))
    with pytest.raises(ValueError, match='^A profile for "x" already exists.$'):
        profile.add_feature_profile(FeatureDataProfile("x", FeatureType.Date))
    assert [p.condition for p in profile.feature_profiles] == [None, '"g" = 1']
    assert profile.feature_profiles[0] is first


def test_data_profiles_do_not_share_lists_and_are_unhashable():
    one, two = DataProfile("a"), DataProfile("b")
    one.add_feature_profile(FeatureDataProfile("x"))
    assert two.feature_profiles == []
    assert one.type is DatasetType.Base and one.hash == ""
    assert DataProfile("a", feature_profiles=[FeatureDataProfile("x")]) == one
    with pytest.raises(TypeError):
        hash(one)
