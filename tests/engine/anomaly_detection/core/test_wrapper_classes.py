"""The association-rule expectation engine: construction, column preparation, time prediction,
coverage and simplification, feature reduction, generation and the multi-fraction runs.

Real mining runs stay small (at most a few hundred rows, 3 iterations); the
selection steps are driven by a stand-in algorithm that plants prepared rules.
"""

import contextlib
import io
import logging
import warnings
from types import SimpleNamespace

import niapy.algorithms.basic
import numpy as np
import pandas as pd
import pytest
from niaarm import Dataset, Feature, Rule

from support.rules import synthetic_history
from vexo_lanthor.engine.anomaly_detection.core import wrapper_classes
from vexo_lanthor.engine.anomaly_detection.core.wrapper_classes import (
    MultiFractionRuleEngine,
    RuleEngine,
    _estimate_coverage,
    algorithm_mapping,
    filter_complete_coverage_attributes,
    simplify_rule,
)
from vexo_lanthor.engine.anomaly_detection.detectors import consolidate_broader_rules
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import RulesEngineParamOptimizer

LOGGER = wrapper_classes.__name__
CUSTOM = {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129, "comprehensibility": 0.51613}
TIME_EXCEEDED = "Time threshold exceeded; returning empty."


def cat(name, *categories):
    return Feature(name, "cat", categories=list(categories))


def num(name, low, high):
    return Feature(name, "float", low, high)


def quiet(call, *args, **kwargs):
    """Run ``call`` with NiaARM's progress prints swallowed."""
    with contextlib.redirect_stdout(io.StringIO()):
        return call(*args, **kwargs)


def linked_frame(rows=300, seed=0):
    """``b`` is twice ``a``; ``c`` is a category that follows ``a``; ``noise`` is independent."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(0, 10, rows).round(2)
    return pd.DataFrame({"a": a, "b": 2 * a, "c": np.where(a < 5, "low", "high"),
                         "noise": rng.normal(size=rows)})


# ---------------------------------------------------------------------- construction


def test_an_engine_built_from_a_frame_alone():
    frame = pd.DataFrame({"a": [1.0]})
    engine = RuleEngine(frame)
    assert engine.dataframe is frame
    assert engine.metrics == CUSTOM and list(engine.metrics) == list(CUSTOM)
    assert engine.algorithm_params == {"population_size": 40, "differential_weight": 0.5,
                                       "crossover_probability": 0.9, "max_iters": 15, "lam": 40, "mu": 30, "k": 10,
                                       "c_r": 0.85, "c_a": 1.2}
    assert (engine.population, engine.max_iters, engine.random_seed, engine.estimated_time) == (40, 15, 42, None)
    assert engine.min_support == 0 and isinstance(engine.min_support, int)
    assert (engine.rules, engine.expectations, engine.exception_rules, engine.cat_col_mappings) == (None, None, [], {})
    assert engine.logger.name == LOGGER
    assert not hasattr(engine, "metrics_mode")


@pytest.mark.parametrize("mode, weights, expected", [
    ("custom", {"support": 1.0}, CUSTOM),  # a preset ignores the given weights
    ("balanced", None, {"support": 0.25, "confidence": 0.25, "amplitude": 0.25, "comprehensibility": 0.25}),
    (None, {"support": 2, "confidence": 2}, {"support": 0.5, "confidence": 0.5}),
    ("", {"support": 2, "confidence": 2}, {"support": 0.5, "confidence": 0.5}),
    (None, None, {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}),
    (None, {}, {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}),
    (None, {"support": 0, "confidence": 0}, {"support": 0, "confidence": 0}),  # nothing to normalise by
])
def test_metric_weights(mode, weights, expected):
    given = None if weights is None else dict(weights)
    engine = RuleEngine(pd.DataFrame(), metrics=given, metrics_mode=mode)
    assert engine.metrics == expected and list(engine.metrics) == list(expected)
    assert given == weights  # the caller's mapping is untouched


def test_an_unknown_metrics_mode_is_refused():
    with pytest.raises(ValueError) as caught:
        RuleEngine(pd.DataFrame(), metrics_mode="Balanced")
    assert str(caught.value) == "Unknown metrics_mode 'Balanced'"


def test_algorithm_parameters_and_presets_are_the_engine_s_own():
    given = {"population_size": 10}
    engine = RuleEngine(pd.DataFrame(), algorithm_params=given, population_size=25)
    assert engine.algorithm_params == {"population_size": 10} and engine.algorithm_params is not given
    assert engine.population == 25
    sized = RuleEngine(pd.DataFrame(), algorithm_params={}, population_size=25).algorithm_params
    assert (sized["population_size"], sized["lam"], len(sized)) == (25, 25, 9)
    first, second = RuleEngine(pd.DataFrame()), RuleEngine(pd.DataFrame())
    first.metrics["support"] = 1.0
    assert second.metrics == CUSTOM and RuleEngine.METRIC_PRESETS["custom"] == CUSTOM


ALGORITHMS = """
ArtificialBeeColonyAlgorithm BatAlgorithm BeesAlgorithm BacterialForagingOptimization CamelAlgorithm
CoralReefsOptimization CuckooSearch CatSwarmOptimization DifferentialEvolution MultiStrategyDifferentialEvolution
DynNpDifferentialEvolution AgingNpDifferentialEvolution DynNpMultiStrategyDifferentialEvolution EvolutionStrategy1p1
EvolutionStrategyMp1 EvolutionStrategyMpL EvolutionStrategyML FireflyAlgorithm ForestOptimizationAlgorithm
FlowerPollinationAlgorithm FishSchoolSearch FireworksAlgorithm EnhancedFireworksAlgorithm DynamicFireworksAlgorithm
DynamicFireworksAlgorithmGauss BareBonesFireworksAlgorithm GeneticAlgorithm GravitationalSearchAlgorithm
GlowwormSwarmOptimization GlowwormSwarmOptimizationV1 GlowwormSwarmOptimizationV2 GlowwormSwarmOptimizationV3
GreyWolfOptimizer HarrisHawksOptimization HarmonySearch HarmonySearchV1 KrillHerd LionOptimizationAlgorithm
MonarchButterflyOptimization MothFlameOptimizer MonkeyKingEvolutionV1 MonkeyKingEvolutionV2 MonkeyKingEvolutionV3
ParticleSwarmAlgorithm ParticleSwarmOptimization CenterParticleSwarmOptimization
ComprehensiveLearningParticleSwarmOptimizer OppositionVelocityClampingParticleSwarmOptimization
MutatedCenterParticleSwarmOptimization MutatedCenterUnifiedParticleSwarmOptimization MutatedParticleSwarmOptimization
SineCosineAlgorithm ClonalSelectionAlgorithm
""".split()


def test_the_algorithm_table_names_53_niapy_classes_in_order():
    assert len(ALGORITHMS) == 53 and list(algorithm_mapping) == ALGORITHMS
    assert all(cls is getattr(niapy.algorithms.basic, name) for name, cls in algorithm_mapping.items())
    assert RuleEngine(pd.DataFrame(), algorithm_name="NoSuchAlgorithm").algorithm_name == "NoSuchAlgorithm"


# ---------------------------------------------------------------------- running-time prediction


DEFAULT_SET = RuleEngine(pd.DataFrame()).algorithm_params


@pytest.mark.parametrize("params, seconds", [
    ({}, 0.1),
    (DEFAULT_SET, 0.1),
    ({**DEFAULT_SET, "num_samples": 100_000, "num_features": 20}, pytest.approx(1.7569, abs=1e-4)),
])
def test_predicted_running_time(params, seconds):
    engine = RuleEngine(pd.DataFrame())
    assert engine.predict_execution_time(params) == seconds
    assert engine.intercept == -4.591155824247615 and engine.max_iters_coefficient == 0.0817230249541186


def test_prediction_moves_with_each_parameter_and_keeps_nan():
    engine = RuleEngine(pd.DataFrame())
    base = {"num_samples": 200_000, "num_features": 30, "max_iters": 20, "mu": 30, "lam": 40, "k": 10, "c_r": 1,
            "c_a": 1}
    t0 = engine.predict_execution_time(base)
    assert engine.predict_execution_time({**base, "mu": 60}) < t0
    assert all(engine.predict_execution_time({**base, key: base[key] + 5}) > t0
               for key in base if key != "mu")
    assert np.isnan(engine.predict_execution_time({"mu": float("nan")}))


# ---------------------------------------------------------------------- column preparation


def test_low_cardinality_integer_columns_become_text_with_their_mappings():
    rows = 20_000
    frame = pd.DataFrame({
        "five": np.resize(np.array([3, 1, 2, 5, 4], dtype=np.int64), rows),
        "twenty": np.resize(np.arange(20, dtype=np.int64), rows),
        "small": np.resize(np.array([3, 1], dtype=np.int8), rows),
        "nullable": pd.array(np.resize([3, 1], rows), dtype="Int64"),
        "text": "x",
    })
    engine = RuleEngine(frame)
    engine.cat_col_mappings["stale"] = {}
    prepared = engine.remap_categorical_columns(frame)
    assert engine.cat_col_mappings == {"five": {"3": 3, "1": 1, "2": 2, "5": 5, "4": 4}}
    assert list(engine.cat_col_mappings["five"]) == ["3", "1", "2", "5", "4"]
    assert all(type(v) is int for v in engine.cat_col_mappings["five"].values())
    assert prepared["five"].dtype == "string" and prepared["five"].iloc[0] == "3"
    assert prepared.drop(columns="five").equals(frame.drop(columns="five"))
    assert frame["five"].dtype == np.int64


def test_mined_categories_map_back_to_integers():
    engine = RuleEngine(pd.DataFrame())
    engine.cat_col_mappings = {"d": {"3": 3, "1": 1}}
    rule = Rule([cat("d", "3", "1"), num("d", 1.0, 2.0)], [cat("other", "3")])
    engine.remap_rules([rule])
    assert rule.antecedent[0].categories == [3, 1]
    assert (rule.antecedent[1].min_val, rule.antecedent[1].max_val) == (1.0, 2.0)
    assert rule.consequent[0].categories == ["3"]
    with pytest.raises(KeyError):
        engine.remap_rules([rule])


def test_auto_categorize_marks_text_and_two_valued_numeric_columns_in_place():
    frame = pd.DataFrame({"t": ["a", "b", "a"], "flag": [0.0, 1.0, 0.0], "gaps": [0.0, 1.0, np.nan],
                          "one": [1.0, 1.0, 1.0], "half": [2.0, np.nan, 2.0]})
    result = RuleEngine(frame).auto_categorize(frame)
    assert result is frame
    assert {c: str(t) for c, t in frame.dtypes.items()} == {"t": "category", "flag": "category", "gaps": "float64",
                                                             "one": "float64", "half": "category"}


# ---------------------------------------------------------------------- coverage filter and simplification


@pytest.fixture(scope="module")
def small_dataset():
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "gap": [1.0, np.nan, 3.0], "t": ["p", "q", "p"],
                          "tn": ["p", None, "q"], "d": ["1", "2", "1"]})
    return Dataset(frame.copy())


@pytest.mark.parametrize("side, kept", [
    ([], []),
    ([num("x", 1.0, 3.0)], ["x"]),  # a single feature stays even when it holds everywhere
    ([num("x", 1.0, 3.0), num("x", 1.0, 2.0)], ["x"]),
    ([num("x", 1.0, 3.0), cat("t", "p", "q")], []),
    ([num("gap", 1.0, 3.0), cat("tn", "p", "q")], ["gap", "tn"]),  # a missing value is never covered
    ([cat("t", "p", "q"), cat("d", 1, 2)], ["d"]),  # integers against texts match no row
])
def test_features_holding_on_every_row_leave_a_side_of_two_or_more(small_dataset, side, kept):
    result = filter_complete_coverage_attributes(feature_list=side, dataset=small_dataset)
    assert [f.name for f in result] == kept
    assert not any(r is f for r in result for f in side)


def test_a_simplified_rule_keeps_the_fitness_and_leaves_its_source_alone(small_dataset):
    source = Rule([num("x", 1.0, 3.0), cat("t", "p")], [cat("tn", "q"), cat("t", "p", "q")], fitness=0.123456789,
                  transactions=small_dataset.transactions)
    simplified = simplify_rule(arule=source, dataset=small_dataset)
    assert simplified.fitness == source.fitness
    assert [f.name for f in simplified.antecedent] == ["t"] and [f.name for f in simplified.consequent] == ["tn"]
    simplified.antecedent[0].categories.append("q")
    assert source.antecedent[1].categories == ["p"] and len(source.antecedent) == 2
    assert (simplified.support, simplified.confidence) == (source.support, source.confidence)


@pytest.mark.parametrize("frame, share", [
    (pd.DataFrame({"a": [1.0, np.nan, np.nan, 4.0], "b": ["x", None, "y", None]}), 0.75),
    (pd.DataFrame({"a": [1.0, 2.0]}), 1.0),
    (pd.DataFrame({"a": pd.array([None, None], dtype="Int64")}), 0.0),
    (pd.DataFrame(), 0.0),
    (pd.DataFrame(index=[0, 1]), 0.0),
])
def test_coverage_is_the_share_of_rows_holding_some_value(frame, share):
    assert _estimate_coverage(frame) == share


# ---------------------------------------------------------------------- feature reduction


def independent_columns(count, rows=200, seed=1):
    rng = np.random.default_rng(seed)
    return {f"n{i}": rng.normal(size=rows) for i in range(count)}


def test_nothing_passing_keeps_up_to_20_columns(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    frame = pd.DataFrame(independent_columns(20))
    engine = RuleEngine(frame)
    engine.reduce_features()
    assert list(engine.dataframe.columns) == list(frame.columns)
    assert "Reduced features from 20 to 20." in caplog.messages


def test_nothing_passing_in_21_columns_restores_the_categorised_copy(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({**independent_columns(19), "t1": rng.choice(list("ab"), 200),
                          "t2": rng.choice(list("xyz"), 200)})
    engine = RuleEngine(frame)
    engine.reduce_features()
    assert caplog.messages == ["No features met reduction criteria; restoring original."]
    assert engine.dataframe is not frame and list(engine.dataframe.columns) == list(frame.columns)
    assert engine.dataframe["t1"].dtype == "category" and frame["t1"].dtype == object


def test_a_numeric_column_with_a_missing_value_is_screened_on_its_present_values():
    rng = np.random.default_rng(3)
    group = rng.choice(["a", "b"], 120)
    x = np.where(group == "a", rng.normal(0, 1, 120), rng.normal(5, 1, 120))
    x[7] = np.nan
    frame = pd.DataFrame({"x": x, "unrelated": rng.normal(size=120), "group": group})
    engine = RuleEngine(frame)
    engine.reduce_features(use_spearman_corr=False)
    assert list(engine.dataframe.columns) == ["x", "group"]
    assert engine.dataframe["x"].isna().sum() == 1


def test_the_kruskal_screen_draws_and_groups_as_written(monkeypatch):
    """Each (numeric, categorical) pair draws afresh from one generator; missing numbers leave the groups."""
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"x": rng.normal(size=60), "y": rng.normal(size=60),
                          "g": rng.choice(["p", "q", None], 60), "h": rng.choice([True, False], 60)})
    frame.loc[[3, 9], "y"] = np.nan
    seen = []
    monkeypatch.setattr(wrapper_classes, "_kruskal_wallis_test", lambda groups: seen.append(groups) or (1.0, 1.0))
    engine = RuleEngine(frame, random_seed=9)
    engine.reduce_features(use_spearman_corr=False, sample_size=40, max_dataframe_sample_size=50)

    sampled = frame.sample(n=50, random_state=9)
    draws = np.random.default_rng(9)
    expected = []
    for num_col in ["x", "y"]:
        vals = sampled[num_col].to_numpy()
        for cat_col in ["g", "h"]:
            codes = sampled[cat_col].astype("category").cat.codes.to_numpy()
            idxs = draws.choice(50, size=40, replace=False)
            idxs = idxs[~np.isnan(vals[idxs])]
            expected.append([vals[idxs][codes[idxs] == code] for code in np.unique(codes[idxs])])
    assert len(seen) == len(expected) == 4
    for got, want in zip(seen, expected):
        assert [g.tolist() for g in got] == [w.tolist() for w in want]


def test_cross_tables_are_pandas_crosstabs():
    rng = np.random.default_rng(5)
    rows = 80
    frame = pd.DataFrame({
        "obj": rng.choice(np.array(["x", "y", None], dtype=object), rows),
        "cat": pd.Categorical(rng.choice(["k", "j"], rows), categories=["k", "unused", "j"]),
        "flag": rng.choice([True, False], rows),
        "mixed": rng.choice(np.array([1, 2.5, "a"], dtype=object), rows),
    })
    tables = wrapper_classes._ContingencyTables(frame, 50, 7)
    for c1 in frame.columns:
        for c2 in frame.columns:
            if c1 != c2:
                samp = frame[[c1, c2]].sample(n=50, random_state=7)
                try:
                    expected = pd.crosstab(samp[c1], samp[c2]).to_numpy()
                except TypeError:
                    # pandas cannot tabulate a categorical against mixed texts and
                    # numbers; the codes can.
                    assert tables.table(c1, c2).sum() == samp.notna().all(axis=1).sum()
                    continue
                np.testing.assert_array_equal(tables.table(c1, c2), expected)


def test_a_wide_frame_keeps_the_numeric_columns_with_most_partners():
    rng = np.random.default_rng(6)
    base = rng.normal(size=200)
    linked = {f"l{i}": base + rng.normal(scale=0.3, size=200) for i in range(12)}
    frame = pd.DataFrame({**independent_columns(18, seed=7), **linked})
    engine = RuleEngine(frame)
    engine.reduce_features()
    # 30 columns: 10 per class; the 12 linked columns tie, so column order decides.
    assert list(engine.dataframe.columns) == [f"l{i}" for i in range(10)]


def test_the_categorical_cap_counts_associated_partners():
    rng = np.random.default_rng(8)
    key = rng.choice(list("abc"), 150)
    frame = pd.DataFrame({**{f"c{i}": key for i in range(22)}, "odd": rng.choice(list("xy"), 150)})
    engine = RuleEngine(frame)
    engine.reduce_features()
    assert list(engine.dataframe.columns) == [f"c{i}" for i in range(10)]


def test_a_coverage_drop_re_adds_the_columns_of_highest_variance(monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    rng = np.random.default_rng(9)
    a = rng.normal(size=100)
    frame = pd.DataFrame({"a": a, "b": a + rng.normal(scale=0.1, size=100), **{
        f"v{i}": rng.normal(scale=i + 1, size=100) for i in range(7)}})
    figures = iter([1.0, 0.875])
    monkeypatch.setattr(wrapper_classes, "_estimate_coverage", lambda df: next(figures))
    engine = RuleEngine(frame)
    engine.reduce_features()
    assert "Coverage dropped by 12.50%; re-adding top variance features." in caplog.messages
    assert list(engine.dataframe.columns) == ["a", "b", "v6", "v5", "v4", "v3", "v2"]


def test_a_drop_of_exactly_a_tenth_re_adds_nothing(monkeypatch):
    rng = np.random.default_rng(10)
    a = rng.normal(size=100)
    frame = pd.DataFrame({"a": a, "b": a, "c": rng.normal(size=100)})
    figures = iter([0.5, 0.4])
    monkeypatch.setattr(wrapper_classes, "_estimate_coverage", lambda df: next(figures))
    engine = RuleEngine(frame)
    engine.reduce_features()
    assert list(engine.dataframe.columns) == ["a", "b"]


# ---------------------------------------------------------------------- generation with real mining


@pytest.fixture(scope="module")
def mined():
    """One real mining run (3 iterations) on 300 rows, shared by the generation tests."""
    frame = linked_frame()
    before = frame.copy()
    engine = RuleEngine(frame, max_iters=3)
    result = quiet(engine.generate_expectations, debugging=True)
    return frame, before, engine, result


def test_a_mining_run_yields_at_most_nine_data_pattern_tests(mined):
    frame, before, engine, (expectations, cleaned, pruned) = mined
    assert expectations is engine.expectations and 0 < len(expectations) <= 9
    assert all(t.name == "pandas_logic_test" and t.parameters["rule_logic"].startswith("not (")
               for t in expectations)
    assert engine.estimated_time == 0.1 and engine.exception_rules == []
    fitness = [rule.fitness for rule in engine.rules]
    assert fitness == sorted(fitness, reverse=True)
    assert all(rule in cleaned for rule in pruned) and set(map(id, pruned)) <= set(map(id, cleaned))
    # The rule texts read the caller's data: every test's expression evaluates on it.
    assert all(len(frame.eval(t.parameters["rule_logic"])) == len(frame) for t in expectations)


def test_mining_leaves_the_caller_s_frame_and_dtypes_alone(mined):
    frame, before, engine, _ = mined
    assert engine.dataframe is frame
    pd.testing.assert_frame_equal(frame, before)


def test_the_same_seed_mines_the_same_rules(mined):
    frame, _, engine, _ = mined
    again = RuleEngine(frame, max_iters=3)
    quiet(again.generate_expectations)
    assert [repr(r) for r in again.rules] == [repr(r) for r in engine.rules]


def test_tables_as_users_have_them():
    """Nullable columns holding NA, text columns, infinities and dates mine and reduce like any other."""
    rng = np.random.default_rng(11)
    rows = 200
    x = rng.normal(size=rows)
    frame = pd.DataFrame({
        "count": pd.array(np.where(rng.random(rows) < 0.1, None, rng.integers(0, 40, rows)), dtype="Int64"),
        "x": pd.array(np.where(rng.random(rows) < 0.1, None, x), dtype="Float64"),
        "y": np.where(rng.random(rows) < 0.05, np.inf, 2 * x),
        "label": pd.array(rng.choice(["a", "b", None], rows), dtype="string"),
        "flag": pd.array(np.where(rng.random(rows) < 0.1, None, x > 0), dtype="boolean"),
        "day": pd.date_range("2024-01-01", periods=rows, freq="D"),
    })
    before = frame.copy()
    engine = RuleEngine(frame, max_iters=3)
    tests = quiet(engine.generate_expectations, smart_adjustment=True)
    assert isinstance(tests, list) and engine.rules is not None
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("estimate, mines", [(300.0, True), (300.01, False)])
def test_the_time_budget_is_checked_before_mining(estimate, mines):
    engine = RuleEngine(linked_frame(120), max_iters=2, estimated_time=estimate)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = quiet(engine.generate_expectations, debugging=True)
    declined = [w for w in caught if w.category is RuntimeWarning and str(w.message) == TIME_EXCEEDED]
    if mines:
        assert isinstance(result, tuple) and not declined
    else:
        assert result == [] and len(declined) == 1 and engine.rules is None and engine.expectations is None


def test_an_unknown_algorithm_is_refused_after_preparation():
    engine = RuleEngine(linked_frame(50), algorithm_name="NoSuchAlgorithm")
    with pytest.raises(ValueError) as caught:
        engine.generate_expectations()
    assert str(caught.value) == "Algorithm 'NoSuchAlgorithm' not supported."
    assert engine.estimated_time is None


# ---------------------------------------------------------------------- generation with planted rules


class Planted:
    """Stands in for a NiaPy algorithm: its run adds prepared rules, measured on the problem's transactions."""

    make_rules = staticmethod(lambda transactions: [])
    received: dict = {}

    def __init__(self, lam=None, mu=None, seed=None):
        type(self).received = {"lam": lam, "mu": mu, "seed": seed}

    def run(self, task):
        type(self).received.update(max_iters=task.max_iters, rows=len(task.problem.transactions),
                                   columns=list(task.problem.transactions.columns))
        task.problem.rules.extend(self.make_rules(task.problem.transactions))


@pytest.fixture
def planted(monkeypatch):
    """Registers a fresh stand-in algorithm "Planted"; call the fixture with a rule factory."""
    algorithm = type("Planted", (Planted,), {"received": {}})
    monkeypatch.setitem(algorithm_mapping, "Planted", algorithm)

    def plant(make_rules):
        algorithm.make_rules = staticmethod(make_rules)
        return algorithm

    return plant


# Ten rows: k groups them, y1 to y4 and nine are flags, n counts.
TEN = pd.DataFrame({
    "k": list("abbbbbcccc"),
    "y1": list("ynnnnnnnnn"),
    "y2": list("nyyyyynnnn"),
    "y3": list("nyyyyynnnn"),
    "y4": list("nyyyyynnnn"),
    "nine": list("yyyyyyyyyn"),
    "n": np.arange(10, dtype=float),
})


def mined_rule(antecedent, consequent, fitness, transactions):
    return Rule(antecedent, consequent, fitness=fitness, transactions=transactions)


def test_the_fitness_cutoff_keeps_the_top_percentiles(planted):
    planted(lambda t: [mined_rule([num("n", i, i + 0.5)], [cat("k", "b")], float(i + 1), t) for i in range(10)])
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted")
    _, cleaned, _ = engine.generate_expectations(debugging=True)
    assert [rule.fitness for rule in cleaned] == [10.0, 9.0, 8.0]
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted")
    assert len(engine.generate_expectations(debugging=True, cutoff_percentage=0)[1]) == 10
    # The accepted parameters only, and the engine's seed.
    assert {k: algorithm_mapping["Planted"].received[k] for k in ("lam", "mu", "seed", "max_iters")} == {
        "lam": 40, "mu": 30, "seed": 42, "max_iters": 15}


def exception_rules(t):
    return [mined_rule([cat("k", "a")], [cat("y1", "y")], 0.9, t),
            mined_rule([cat("k", "b")], [cat("y2", "y")], 0.8, t),
            mined_rule([cat("k", "b")], [cat("y3", "y")], 0.7, t),
            mined_rule([cat("k", "b")], [cat("y4", "y")], 0.6, t)]


@pytest.mark.parametrize("allow, conf_floor, exceptions", [(True, 0.9, 1), (True, 1.01, 0), (False, 0.9, 0)])
def test_rare_confident_rules_become_exceptions(planted, allow, conf_floor, exceptions):
    planted(exception_rules)
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted", allow_exceptions=allow,
                        exception_conf_threshold=conf_floor)
    engine.generate_expectations(cutoff_percentage=0)
    # Supports 0.1, 0.5, 0.5, 0.5: bound 0.4 - 1.5 * 0.1732 = 0.1402.
    assert [r.consequent[0].name for r in engine.exception_rules] == ["y1"][:exceptions]
    assert len(engine.rules) == 4 - exceptions


def test_a_single_rule_is_never_an_exception(planted):
    planted(lambda t: exception_rules(t)[:1])
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted", allow_exceptions=True)
    engine.generate_expectations()
    assert engine.exception_rules == [] and len(engine.rules) == 1


def test_the_final_filter_size_and_shares(planted):
    def rules(t):
        three = [cat("k", "b"), cat("y2", "y"), cat("y3", "y")]
        return [mined_rule([num("n", 0.0, 8.0)], [cat("y2", "y")], 0.9, t),  # coverage exactly 0.9
                mined_rule([cat("k", "b")], [cat("nine", "y")], 0.8, t),  # rhs_support exactly 0.9
                mined_rule(three, [cat("y4", "y")], 0.7, t),  # four features
                mined_rule(three, [cat("y4", "y"), cat("y1", "n")], 0.6, t)]  # five features

    planted(rules)
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted")
    engine.generate_expectations(cutoff_percentage=0)
    assert [rule.fitness for rule in engine.rules] == [0.7]
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted", min_fitness=0.0)
    assert engine.generate_expectations(cutoff_percentage=0, top_k=0) == [] and engine.rules == []


def test_converted_integer_items_keep_the_mined_measures(planted):
    rows = 2_100
    frame = pd.DataFrame({"n": np.arange(rows, dtype=float), "d": np.resize(np.array([1, 2], dtype=np.int64), rows)})
    planted(lambda t: [mined_rule([num("n", 0.0, 999.0)], [cat("d", "1")], 0.5, t)])
    engine = RuleEngine(frame, algorithm_name="Planted")
    [test] = engine.generate_expectations(min_support_threshold=0.05)
    [rule] = engine.rules
    assert rule.consequent[0].categories == [1]
    assert (rule.support, rule.confidence, rule.coverage, rule.rhs_support) == (500 / rows, 0.5, 1000 / rows, 0.5)
    assert test.description == f"When (n >= 0.0 & n <= 999.0), expect (d in [1]). Confidence: 0.5, Support: {500 / rows}."
    assert test.parameters["rule_logic"] == "not ((0.0 <= `n` <= 999.0)) or ((`d` == 1))"
    assert frame["d"].dtype == np.int64


def test_a_pruning_loss_rolls_back_to_the_consolidated_rules(planted, monkeypatch, caplog):
    def rules(t):
        # Consolidation keeps both (neither condition on k covers the other's), pruning drops the longer.
        return [mined_rule([cat("k", "b")], [cat("y4", "y")], 0.9, t),
                mined_rule([cat("k", "b"), cat("k", "c")], [cat("y4", "y")], 0.8, t)]

    planted(rules)
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted")
    _, cleaned, pruned = engine.generate_expectations(debugging=True, cutoff_percentage=0)
    assert len(pruned) == 1
    figures = iter([1.0, 0.9266])
    monkeypatch.setattr(wrapper_classes, "_estimate_coverage", lambda df: next(figures))
    _, cleaned, pruned = engine.generate_expectations(debugging=True, cutoff_percentage=0)
    assert "Pruning lost 7.34% coverage; rolling back." in caplog.messages
    assert pruned == consolidate_broader_rules(cleaned) and len(pruned) == 2


def test_reporting_lines(planted, monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    planted(exception_rules)
    clock = iter([100.0, 103.5, 200.0, 200.0])
    monkeypatch.setattr(wrapper_classes, "time", SimpleNamespace(time=lambda: next(clock)))
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted", metrics_mode="balanced")
    engine.generate_expectations(cutoff_percentage=0)
    assert caplog.messages == ["Execution time: 3.50s"]
    caplog.clear()
    engine.metrics_mode = "balanced"
    engine.generate_expectations(cutoff_percentage=0)
    [line] = [m for m in caplog.messages if m.startswith("Preset")]
    averages = {m: np.mean([getattr(r, m) for r in engine.rules]) for m in engine.metrics}
    worst = max(averages, key=lambda m: abs(averages[m] - 0.25) / 0.25)
    assert line == f"Preset 'balanced' skewed: avg_{worst}={averages[worst]:.2f}, target=0.25"


def test_smart_adjustment_replaces_the_engine_s_frame(planted, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    planted(lambda t: [])
    frame = linked_frame(120)
    before = frame.copy()
    engine = RuleEngine(frame, algorithm_name="Planted")
    engine.generate_expectations(smart_adjustment=True)
    assert caplog.messages[0] == "Using smart adjustment"
    assert list(engine.dataframe.columns) == ["a", "b", "c"]
    assert algorithm_mapping["Planted"].received["columns"] == ["a", "b", "c"]
    pd.testing.assert_frame_equal(frame, before)


# ---------------------------------------------------------------------- the optimiser path


class Advisor:
    """A duck-typed parameter optimizer returning one fixed recommendation."""

    def __init__(self, recommendation):
        self.recommendation = recommendation
        self.time_threshold = 300.0
        self.asked = []

    def recommend_parameters(self, data):
        self.asked.append(data.shape)
        return self.recommendation


def test_an_empty_recommendation_declines(planted):
    planted(lambda t: [])
    advisor = Advisor({})
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted", optimizer=advisor)
    params = dict(engine.algorithm_params)
    with pytest.warns(RuntimeWarning, match=TIME_EXCEEDED):
        assert engine.generate_expectations(optimize=True, time_threshold=12.5, debugging=True) == []
    assert advisor.time_threshold == 12.5 and engine.algorithm_params == params and engine.rules is None


def test_a_recommendation_sets_parameters_and_samples_rows(planted):
    algorithm = planted(lambda t: [])
    best = {"lam": 7, "mu": 3, "max_iters": 2, "frac_rows": 0.5, "frac_columns": 1.0, "_predicted_time": 1.5}
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted", optimizer=Advisor(best))
    engine.generate_expectations(optimize=True)
    assert engine.algorithm_params is best and engine.estimated_time == 1.5
    assert {k: algorithm.received[k] for k in ("lam", "mu", "max_iters", "rows")} == {
        "lam": 7, "mu": 3, "max_iters": 2, "rows": 5}
    # Without a predicted time the engine predicts from the recommended set.
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted", optimizer=Advisor({"lam": 7, "frac_columns": 0.5}))
    engine.generate_expectations(optimize=True)
    assert engine.estimated_time == 0.1 and len(algorithm.received["columns"]) == 4
    # Optimising without an optimizer is an ordinary run.
    engine = RuleEngine(TEN.copy(), algorithm_name="Planted")
    engine.generate_expectations(optimize=True)
    assert algorithm.received["rows"] == 10


@pytest.fixture(scope="module")
def fitted_optimizer(tmp_path_factory):
    folder = tmp_path_factory.mktemp("optimizer")
    synthetic_history().to_csv(folder / "history.csv", index=False)
    optimizer = RulesEngineParamOptimizer(data_path=str(folder / "history.csv"), model_output_dir=str(folder))
    optimizer.fit_all_models()
    return optimizer


def test_mining_with_a_fitted_optimizer(fitted_optimizer):
    frame = linked_frame(200)
    engine = RuleEngine(frame, optimizer=fitted_optimizer)
    result = quiet(engine.generate_expectations, optimize=True, time_threshold=100.0)
    assert fitted_optimizer.time_threshold == 100.0
    assert {"lam", "mu", "frac_rows", "frac_columns", "_predicted_time"} <= set(engine.algorithm_params)
    assert engine.estimated_time == engine.algorithm_params["_predicted_time"] < 3.0
    assert isinstance(result, list) and result is engine.expectations


# ---------------------------------------------------------------------- multi-fraction runs


def test_multi_fraction_construction():
    extra = {"max_iters": 4, "lam": 9}
    multi = MultiFractionRuleEngine(pd.DataFrame(), extra_algorithm_params=extra)
    assert multi.algorithm_params == {"population_size": 10, "max_iters": 4, "lam": 9}
    assert (multi.max_iters, multi.metrics, multi.metrics_mode, multi.n_runs) == (15, None, None, 3)
    assert extra == {"max_iters": 4, "lam": 9}
    with pytest.raises(TypeError):
        MultiFractionRuleEngine(pd.DataFrame(), 0.5)


@pytest.mark.parametrize("rows, frac, drawn", [(7, 0.5, 3), (100, 0.29, 28), (50, 0.01, 1), (5, 1.0, 5)])
def test_row_shares(rows, frac, drawn):
    frame = pd.DataFrame({"a": np.arange(rows), "b": np.arange(rows)})
    sample = MultiFractionRuleEngine(frame, frac_rows=frac)._sample_dataframe(np.random.default_rng(0))
    assert len(sample) == drawn and list(sample.columns) == ["a", "b"]
    assert sample.index.tolist() == np.random.default_rng(0).choice(rows, size=drawn, replace=False).tolist()


def test_column_shares():
    frame = pd.DataFrame({c: [1, 2, 3, 4] for c in "abcdef"})
    rng = np.random.default_rng(1)
    sample = MultiFractionRuleEngine(frame, frac_columns=0.5)._sample_dataframe(rng)
    replay = np.random.default_rng(1)
    replay.choice(4, size=4, replace=False)
    assert list(sample.columns) == [frame.columns[p] for p in replay.choice(6, size=3, replace=False)]
    state = rng.bit_generator.state
    whole = MultiFractionRuleEngine(frame, frac_rows=0.5, frac_columns=1.0)._sample_dataframe(rng)
    assert list(whole.columns) == list("abcdef")
    replay = np.random.default_rng(1)
    replay.bit_generator.state = state
    replay.choice(4, size=2, replace=False)
    assert rng.bit_generator.state == replay.bit_generator.state  # nothing drawn for the columns


class InProcessPool:
    """Stands in for the process pool: runs the tasks here, in order."""

    workers = []

    def __init__(self, max_workers):
        InProcessPool.workers.append(max_workers)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def map(self, fn, items):
        return [fn(item) for item in items]


def test_the_whole_frame_run_needs_no_pool(planted, monkeypatch):
    planted(exception_rules)
    monkeypatch.setattr(wrapper_classes, "ProcessPoolExecutor", None)
    multi = MultiFractionRuleEngine(TEN.copy(), algorithm_name="Planted", n_runs=0, min_fitness=0.0)
    expectations, cleaned, pruned = multi.generate_aggregated_expectations(
        min_support_threshold=0.0, min_confidence_threshold=0.0, cutoff_percentage=0)
    assert len(expectations) == 4 and len(cleaned) == 4


def test_runs_pool_filter_rank_and_interpret(planted, monkeypatch):
    def rules(t):
        # No interval holds another, so consolidation keeps all three; the last matches no row.
        return [mined_rule([num("n", 0.0, 4.0)], [cat("k", "b")], 0.9, t),
                mined_rule([num("n", 4.5, 5.5)], [cat("k", "a")], 0.7, t),
                mined_rule([num("n", 5.0, 9.0)], [cat("k", "c")], 0.8, t)]

    planted(rules)
    InProcessPool.workers = []
    monkeypatch.setattr(wrapper_classes, "ProcessPoolExecutor", InProcessPool)
    multi = MultiFractionRuleEngine(TEN.copy(), algorithm_name="Planted", frac_rows=0.99, n_runs=2, min_fitness=0.0)
    expectations, all_rules, filtered = multi.generate_aggregated_expectations(
        smart_adjustment=False, min_support_threshold=0.05, min_confidence_threshold=0.5, cutoff_percentage=0)
    assert InProcessPool.workers == [min(2, __import__("os").process_cpu_count())]
    assert [r.fitness for r in all_rules] == [0.9, 0.8, 0.7] * 2  # run 0's rules, then run 1's
    # Ranked by fitness; equal rules of the two runs cover each other and stay in run order.
    assert [(r.fitness, r.consequent[0].categories) for r in filtered] == [
        (0.9, ["b"]), (0.9, ["b"]), (0.8, ["c"]), (0.8, ["c"])]
    assert [r is a for r, a in zip(filtered, [all_rules[0], all_rules[3], all_rules[1], all_rules[4]])] == [True] * 4
    assert len(expectations) == 4
    only = multi.generate_aggregated_expectations(smart_adjustment=False, min_support_threshold=0.05,
                                                  min_confidence_threshold=0.5, top_k=0, debugging=False,
                                                  cutoff_percentage=0)
    assert only == []


def test_a_declined_run_adds_no_rules(planted):
    planted(exception_rules)
    multi = MultiFractionRuleEngine(TEN.copy(), algorithm_name="Planted", frac_rows=0.5)
    with pytest.warns(RuntimeWarning, match=TIME_EXCEEDED):
        assert multi._run_single(0, False, 0.0, 0.0, None, time_threshold=0.05) == []


def test_no_runs_is_refused():
    with pytest.raises(ValueError):
        MultiFractionRuleEngine(TEN.copy(), frac_rows=0.5, n_runs=0).generate_aggregated_expectations(
            min_support_threshold=0.0, min_confidence_threshold=0.0)


# Workers start the interpreter's default way (fork here), which warns in a threaded process.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_two_worker_processes_pool_the_same_rules_as_runs_in_this_process():
    frame = linked_frame(150)
    multi = MultiFractionRuleEngine(frame, frac_rows=0.5, n_runs=2, max_iters=3)
    expectations, all_rules, filtered = quiet(multi.generate_aggregated_expectations, min_support_threshold=0.0,
                                              min_confidence_threshold=0.0, smart_adjustment=False)
    here = [rule for run in range(2) for rule in quiet(multi._run_single, run, False, 0.0, 0.0, None)]
    assert [(repr(r), r.fitness, r.support) for r in all_rules] == [(repr(r), r.fitness, r.support) for r in here]
    assert len(all_rules) > 0 and len(expectations) <= 9


@pytest.mark.parametrize("extra_columns", [0, 25])
def test_an_identifier_column_is_no_grouping_and_never_kept_alone(extra_columns):
    # One patient code per row splits the rows into groups of one: no screen may take it for a grouping.
    rng = np.random.default_rng(5)
    group = rng.choice(["a", "b"], 300)
    frame = pd.DataFrame({
        "patient": [f"P{i:04d}" for i in range(300)],
        "x": np.where(group == "a", rng.normal(0, 1, 300), rng.normal(5, 1, 300)),
        "group": group,
        **independent_columns(extra_columns, rows=300),
    })
    frame["x2"] = frame["x"] * 2 + rng.normal(0, 0.1, 300)
    engine = RuleEngine(frame)
    engine.reduce_features()
    kept = list(engine.dataframe.columns)
    assert "patient" not in kept
    assert {"x", "x2", "group"} <= set(kept)
