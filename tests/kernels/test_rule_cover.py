"""Rule-list consolidation gives the plain-Python answers on the native path and on every fallback."""

from decimal import Decimal

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support.rules import Bare, Item, Rule, cat, num
from vexo_lanthor import _native
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine import rules_helpers
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_helpers import consolidate_broader_rules
from vexo_lanthor.kernels import rule_cover
from vexo_lanthor.kernels.rule_cover import dominated_mask, dominated_mask_reference, rule_bound_tables

needs_native = pytest.mark.skipif(not rule_cover.NATIVE_AVAILABLE,
                                  reason="the extension was built before the rules area existed")


def names_twice(items):
    names = [getattr(item, "name", item) for item in items]
    return len(names) != len(set(names))


def python_consolidation(rules):
    return [rule for i, rule in enumerate(rules) if not rules_helpers._is_dominated(rules, i)]


def python_mask(rules):
    return np.array([rules_helpers._is_dominated(rules, i) for i in range(len(rules))], dtype=bool)


@pytest.fixture
def always_tables(monkeypatch):
    """Send even the shortest lists through the bound tables."""
    monkeypatch.setattr(rule_cover, "NATIVE_MIN_RULES", 0)


# Few distinct bounds make ties, equal intervals and mutual cover likely.
bounds = st.sampled_from([0, 1, 2.5, 3, -1.0, 10, float("nan"), float("inf"), np.float64(2.5), np.int64(3), True])
items = st.one_of(
    st.builds(Item, st.sampled_from("ABC"), bounds, bounds),
    st.builds(Item, st.sampled_from("ABC"), st.one_of(st.none(), bounds), st.one_of(st.none(), bounds)),
    st.builds(cat, st.sampled_from("AB"), st.sampled_from(["red", "blue"])),
    st.builds(Bare, st.sampled_from("XY")),
)
rule_pool = st.lists(st.builds(Rule, st.lists(items, max_size=6), st.lists(items, max_size=6)), min_size=1, max_size=8)
# Positions drawn from a pool: duplicates and the very same object twice are common.
rule_lists = rule_pool.flatmap(lambda pool: st.lists(st.sampled_from(pool), max_size=12).map(list))


@pytest.mark.slow
@settings(max_examples=400, deadline=None)
@given(rule_lists)
def test_table_path_matches_python_form(rules):
    tables = rule_bound_tables(rules)
    if tables is None:
        # Tables pair items by feature and hold one item per feature and rule side.
        assert any(names_twice(rule.antecedent) or names_twice(rule.consequent) for rule in rules)
        return
    expected = python_mask(rules)
    np.testing.assert_array_equal(dominated_mask_reference(*tables), expected)
    np.testing.assert_array_equal(dominated_mask(*tables), expected)


@settings(max_examples=200, deadline=None)
@given(rule_lists)
def test_consolidation_through_tables_keeps_the_same_objects(rules):
    expected = python_consolidation(rules)
    rule_cover.NATIVE_MIN_RULES, saved = 0, rule_cover.NATIVE_MIN_RULES
    try:
        result = consolidate_broader_rules(rules)
    finally:
        rule_cover.NATIVE_MIN_RULES = saved
    assert [id(r) for r in result] == [id(r) for r in expected]


def random_rules(n, seed, attributes=8, categorical=0.2):
    rng = np.random.default_rng(seed)

    def item(name):
        if rng.random() < categorical:
            return cat(name, "v")
        low = float(rng.integers(0, 6))
        return num(name, low, low + float(rng.integers(0, 6)))

    def side():
        # A mined rule names each feature at most once per side.
        return [item(name) for name in rng.choice(list("abcdefgh"[:attributes]), rng.integers(1, 5), replace=False)]

    return [Rule(side(), side()) for _ in range(n)]


@needs_native
@pytest.mark.parametrize("n, seed", [(0, 0), (1, 1), (70, 2), (700, 3)])
def test_native_kernel_matches_reference(n, seed):
    # 700 rules run on several threads; the answer must not depend on that.
    tables = rule_bound_tables(random_rules(n, seed))
    out = np.zeros(n, dtype=np.uint8)
    _native.rules.dominated_mask(*tables, out)
    np.testing.assert_array_equal(out.astype(bool), dominated_mask_reference(*tables))


def test_long_list_uses_tables_and_agrees():
    rules = random_rules(150, 7)
    assert rule_cover.dominated_rules(rules) is not None
    assert consolidate_broader_rules(rules) == python_consolidation(rules)


def test_short_list_is_left_to_python():
    assert rule_cover.dominated_rules(random_rules(rule_cover.NATIVE_MIN_RULES - 1, 8)) is None


class Exploding:
    """An item whose bounds cannot be read."""

    @property
    def min_val(self):
        raise RuntimeError("unreadable bound")

    max_val = 1


@pytest.mark.parametrize("odd", [
    num("A", Decimal("0.1"), 5),
    num("A", 2**53 + 1, 2**60),
    num("A", np.float32(0.1), 5),
])
def test_inexact_bounds_fall_back(always_tables, odd):
    rules = [Rule([odd], []), Rule([num("A", 0.1, 5)], []), Rule([num("A", 0, 6)], [])]
    assert rule_bound_tables(rules) is None
    assert consolidate_broader_rules(rules) == python_consolidation(rules)


def test_text_bound_falls_back_and_is_named_by_the_python_form(always_tables):
    rules = [Rule([num("A", "1", "5")], []), Rule([num("A", 0.1, 5)], [])]
    assert rule_bound_tables(rules) is None
    with pytest.raises(ValueError, match=r"^Rule 0 of the list has antecedent\[0\]\.min_val = '1': expected a "
                                         r"number or None\.$"):
        consolidate_broader_rules(rules)


def test_float32_bound_is_compared_as_python_compares_it(always_tables):
    # numpy compares float32 with a Python float in float32: 0.1 then equals
    # float32(0.1), which a float64 kernel would call larger.
    wide, narrow = Rule([num("A", np.float32(0.1), 5)], []), Rule([num("A", 0.1, 5)], [])
    assert consolidate_broader_rules([wide, narrow]) == [wide, narrow]


def test_unreadable_surplus_item_falls_back_and_is_never_read(always_tables):
    # Items pair by feature: the Python form never reads the bounds of an
    # item no other rule names, and that item breaks the tables.
    short = Rule([num("A", 0, 10)], [])
    long = Rule([num("A", 2, 3), Exploding()], [])
    assert rule_bound_tables([short, long]) is None
    assert consolidate_broader_rules([long, short]) == [short]


class ExplodingA(Exploding):
    """An unreadable item on feature "A"."""

    name = "A"


def test_error_in_a_paired_item_reaches_the_caller(always_tables):
    with pytest.raises(RuntimeError, match="unreadable bound"):
        consolidate_broader_rules([Rule([ExplodingA()], []), Rule([num("A", 0, 1)], [])])


def test_rule_without_antecedent_is_named(always_tables):
    with pytest.raises(ValueError, match="^Rule 1 of the list \\(object\\) has no antecedent"):
        consolidate_broader_rules([Rule([num("A", 0, 1)], []), object()])


@pytest.mark.parametrize("change, message", [
    (lambda t: (t[0], t[1][:1], *t[2:]), "one row per length"),
    (lambda t: (*t[:3], t[3] + 5, *t[4:]), "lengths must lie"),
    (lambda t: (*t[:4], t[4][:1], t[5][:1], t[6][:1], t[7][:1]), "same rules"),
])
def test_table_shapes_are_checked(change, message):
    tables = rule_bound_tables(random_rules(3, 9))
    with pytest.raises(ValueError, match=message):
        dominated_mask(*change(tables))


@needs_native
def test_native_binding_checks_lengths():
    tables = list(rule_bound_tables(random_rules(3, 10)))
    tables[3] = tables[3] + 5
    with pytest.raises(ValueError, match="lengths must lie"):
        _native.rules.dominated_mask(*tables, np.zeros(3, dtype=np.uint8))


@needs_native
@pytest.mark.parametrize("out", [np.zeros(3, dtype=np.int32), np.zeros(6, dtype=np.uint8)[::2]])
def test_native_binding_refuses_an_out_array_it_could_only_fill_a_copy_of(out):
    # Converting the output would fill a temporary and leave `out` untouched.
    with pytest.raises(TypeError):
        _native.rules.dominated_mask(*rule_bound_tables(random_rules(3, 11)), out)
