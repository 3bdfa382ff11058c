"""The association-rule expectation engine.

``RuleEngine`` prepares a DataFrame's columns, can narrow them to mutually
dependent features, refuses to mine when the predicted running time exceeds a
budget, mines numerical association rules with a NiaARM problem solved by a
NiaPy metaheuristic, keeps and cleans the fittest rules and has the rule
interpreter turn them into data-pattern ``EntityTest`` configurations.
``MultiFractionRuleEngine`` runs the same mining on several row and column
samples in worker processes and pools the rules.  The anomaly-detection test
recommender builds a ``RuleEngine`` for a data state's frame.
"""

from __future__ import annotations

import copy
import inspect
import logging
import os
import time
import warnings
from collections import Counter
from concurrent.futures import ProcessPoolExecutor
from functools import partial
from typing import TYPE_CHECKING, Any, Optional

import numpy as np
import pandas as pd
from niaarm import Dataset, Feature, NiaARM, Rule
from niapy.algorithms import basic as basic_algorithms
from niapy.algorithms.algorithm import Algorithm
from niapy.task import OptimizationType, Task

from vexo_lanthor.core.applicability import refuse_unusable_table, warn_not_applicable
from vexo_lanthor.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _cramers_v,
    _kruskal_wallis_test,
    _spearman_corr_matrix,
)
from vexo_lanthor.engine.anomaly_detection.detectors import (
    clean_rules,
    consolidate_broader_rules,
    prune_redundant_rules,
)
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import RuleInterpreter

if TYPE_CHECKING:
    from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
        RulesEngineParamOptimizer,
    )
    from vexo_lanthor.engine.entities.test_config.entity_test import EntityTest

logger = logging.getLogger(__name__)

TIME_EXCEEDED = "Time threshold exceeded; returning empty."

_ALGORITHM_NAMES = (
    "ArtificialBeeColonyAlgorithm", "BatAlgorithm", "BeesAlgorithm", "BacterialForagingOptimization",
    "CamelAlgorithm", "CoralReefsOptimization", "CuckooSearch", "CatSwarmOptimization", "DifferentialEvolution",
    "MultiStrategyDifferentialEvolution", "DynNpDifferentialEvolution", "AgingNpDifferentialEvolution",
    "DynNpMultiStrategyDifferentialEvolution", "EvolutionStrategy1p1", "EvolutionStrategyMp1",
    "EvolutionStrategyMpL", "EvolutionStrategyML", "FireflyAlgorithm", "ForestOptimizationAlgorithm",
    "FlowerPollinationAlgorithm", "FishSchoolSearch", "FireworksAlgorithm", "EnhancedFireworksAlgorithm",
    "DynamicFireworksAlgorithm", "DynamicFireworksAlgorithmGauss", "BareBonesFireworksAlgorithm",
    "GeneticAlgorithm", "GravitationalSearchAlgorithm", "GlowwormSwarmOptimization",
    "GlowwormSwarmOptimizationV1", "GlowwormSwarmOptimizationV2", "GlowwormSwarmOptimizationV3",
    "GreyWolfOptimizer", "HarrisHawksOptimization", "HarmonySearch", "HarmonySearchV1", "KrillHerd",
    "LionOptimizationAlgorithm", "MonarchButterflyOptimization", "MothFlameOptimizer", "MonkeyKingEvolutionV1",
    "MonkeyKingEvolutionV2", "MonkeyKingEvolutionV3", "ParticleSwarmAlgorithm", "ParticleSwarmOptimization",
    "CenterParticleSwarmOptimization", "ComprehensiveLearningParticleSwarmOptimizer",
    "OppositionVelocityClampingParticleSwarmOptimization", "MutatedCenterParticleSwarmOptimization",
    "MutatedCenterUnifiedParticleSwarmOptimization", "MutatedParticleSwarmOptimization", "SineCosineAlgorithm",
    "ClonalSelectionAlgorithm",
)

algorithm_mapping: dict[str, type[Algorithm]] = {name: getattr(basic_algorithms, name) for name in _ALGORITHM_NAMES}

# A column with distinct values on at least this share of its rows is an identifier, not a grouping; on
# fewer rows than the minimum, distinct values say nothing.
_IDENTIFIER_DISTINCT_SHARE = 0.9
_IDENTIFIER_MIN_ROWS = 20
# Weights used when neither a metrics mode nor weights are given.
_FALLBACK_METRICS = {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}

# Rule counts that NiaARM measures on its transactions; support, confidence,
# coverage, rhs_support and the other measures are computed from them.
_RULE_COUNTS = ("num_transactions", "full_count", "antecedent_count", "consequent_count", "ant_not_con",
                "con_not_ant", "not_ant_not_con")

def _filter_params(algorithm_class: type, params: dict[str, Any]) -> dict[str, Any]:
    """The entries of ``params`` that the class's constructor or its first base's constructor names."""
    valid = set(inspect.signature(algorithm_class.__init__).parameters)
    valid |= set(inspect.signature(algorithm_class.__bases__[0].__init__).parameters)
    return {key: value for key, value in params.items() if key in valid}


class RuleEngine:
    """Mines numerical association rules from one DataFrame and turns the fittest into data-pattern tests.

    The engine holds the caller's frame itself; every run mines a copy of it.
    """

    METRIC_PRESETS = {
        "high_support_high_amplitude": {"support": 0.5, "confidence": 0.1, "amplitude": 0.4,
                                        "comprehensibility": 0.0},
        "high_confidence_comprehensibility": {"support": 0.1, "confidence": 0.6, "amplitude": 0.0,
                                              "comprehensibility": 0.3},
        "balanced": {"support": 0.25, "confidence": 0.25, "amplitude": 0.25, "comprehensibility": 0.25},
        "custom": {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129, "comprehensibility": 0.51613},
    }

    def __init__(
        self,
        dataframe: pd.DataFrame,
        algorithm_name: str = "EvolutionStrategyMpL",
        metrics: Optional[dict[str, float]] = None,
        metrics_mode: Optional[str] = "custom",
        allow_exceptions: bool = False,
        exception_support_threshold: float = 0.01,
        exception_conf_threshold: float = 0.9,
        algorithm_params: Optional[dict[str, Any]] = None,
        min_support: float = 0,
        min_fitness: float = 0.25,
        decimal_places: int = 2,
        population_size: int = 40,
        max_iters: int = 15,
        random_seed: int = 42,
        estimated_time: Optional[float] = None,
        optimizer: Optional[RulesEngineParamOptimizer] = None,
    ) -> None:
        # The caller's frame itself: generation and reduction work on copies of it.
        self.dataframe = dataframe
        self.algorithm_name = algorithm_name
        self.min_support = min_support
        self.min_fitness = min_fitness
        self.decimal_places = decimal_places
        self.random_seed = random_seed
        self.population = population_size
        self.max_iters = max_iters
        self.estimated_time = estimated_time
        self.optimizer = optimizer
        self.logger = logger
        self.allow_exceptions = allow_exceptions
        self.exception_support_threshold = exception_support_threshold
        self.exception_conf_threshold = exception_conf_threshold
        self.exception_rules: list[Rule] = []

        # A preset wins over given weights; given weights count only without a mode.
        if metrics_mode:
            if metrics_mode not in self.METRIC_PRESETS:
                raise ValueError(f"Unknown metrics_mode '{metrics_mode}'")
            chosen = dict(self.METRIC_PRESETS[metrics_mode])
        elif metrics:
            chosen = dict(metrics)
        else:
            chosen = dict(_FALLBACK_METRICS)
        total_w = sum(chosen.values())
        if total_w > 0:
            chosen = {name: weight / total_w for name, weight in chosen.items()}
        self.metrics = chosen

        # Given parameters replace the defaults whole.
        if algorithm_params:
            self.algorithm_params = dict(algorithm_params)
        else:
            self.algorithm_params = {
                "population_size": population_size,
                "differential_weight": 0.5,
                "crossover_probability": 0.9,
                "max_iters": max_iters,
                "lam": population_size,
                "mu": 30,
                "k": 10,
                "c_r": 0.85,
                "c_a": 1.2,
            }
        self.rules: Optional[list[Rule]] = None
        self.expectations: Optional[list[EntityTest]] = None
        self.cat_col_mappings: dict[Any, dict[str, Any]] = {}

    # ------------------------------------------------------------------ column preparation

    def remap_categorical_columns(self, df: pd.DataFrame) -> pd.DataFrame:
        df_copy = df.copy()
        self.cat_col_mappings.clear()
        selected = []
        for col in df.columns:
            if df[col].dtype not in ("int16", "int32", "int64"):
                continue
            # Very few distinct values: mined as categories, not as intervals.
            if len(df[col].unique()) / len(df) < 0.001:
                selected.append(col)
        for col in selected:
            keys = list(Counter(df[col]).keys())
            self.cat_col_mappings[col] = {str(value): value for value in keys}
            df_copy[col] = df_copy[col].astype("string")
        return df_copy

    def remap_rules(self, rules: list[Rule]) -> None:
        for rule in rules:
            for feature in [*rule.antecedent, *rule.consequent]:
                if isinstance(feature, Feature) and feature.dtype == "cat" and feature.name in self.cat_col_mappings:
                    mapping = self.cat_col_mappings[feature.name]
                    feature.categories = [mapping[category] for category in feature.categories]

    def auto_categorize(self, df: pd.DataFrame) -> pd.DataFrame:
        obj_cols = df.select_dtypes(include="object")
        if len(obj_cols.columns):
            df[obj_cols.columns] = obj_cols.apply(lambda column: column.astype("category"))
        numeric = df.select_dtypes(include=np.number)
        binary_num_cols = [col for col in numeric.columns if numeric[col].nunique(dropna=False) == 2]
        if binary_num_cols:
            df[binary_num_cols] = df[binary_num_cols].apply(lambda column: column.astype("category"))
        return df

    # ------------------------------------------------------------------ feature reduction

    def reduce_features(
        self,
        *,
        spearman_corr_threshold: float = 0.3,
        kruskal_pvalue_threshold: float = 0.05,
        cramers_v_threshold: float = 0.3,
        sample_size: int = 5000,
        max_dataframe_sample_size: int = 10000,
        use_spearman_corr: bool = True,
        use_kruskal: bool = True,
        use_cramers_v: bool = True,
    ):
        """Reduces features by Spearman, Kruskal-Wallis, and Cramer's V, with a coverage‐fallback."""
        frame = self.dataframe
        original_df = self.auto_categorize(frame.copy())
        df_sampled = frame.sample(n=min(len(frame), max_dataframe_sample_size), random_state=self.random_seed)

        numerical_cols = list(df_sampled.select_dtypes(include=["number"]).select_dtypes(exclude=["bool"]).columns)
        bool_cols = list(df_sampled.select_dtypes(include=["bool"]).columns)
        # An identifier (a distinct value on nearly every row) splits the rows into groups of one: every
        # screen would find it "associated", and it would crowd out the columns worth mining.
        categorical_cols = [
            col for col in list(df_sampled.select_dtypes(include=["object", "category"]).columns) + bool_cols
            if not _is_identifier(df_sampled[col])
        ]
        numerical_to_keep = set(numerical_cols)
        categorical_to_keep = set(categorical_cols)
        rng = np.random.default_rng(self.random_seed)
        num_corr_matrix = None
        tables = _ContingencyTables(df_sampled, sample_size, self.random_seed)

        if use_spearman_corr and len(numerical_cols) > 1:
            arr = df_sampled[numerical_cols].to_numpy(dtype="float64", na_value=np.nan)
            num_corr_matrix = np.abs(_spearman_corr_matrix(arr))
            ut = np.triu_indices_from(num_corr_matrix, k=1)
            high = np.where(num_corr_matrix[ut] >= spearman_corr_threshold)
            corr_nums = set()
            for idx in high[0]:
                corr_nums.add(numerical_cols[ut[0][idx]])
                corr_nums.add(numerical_cols[ut[1][idx]])
            numerical_to_keep &= corr_nums

        if use_kruskal and numerical_to_keep and categorical_cols:
            numerical_to_keep = _kruskal_screen(df_sampled, numerical_cols, numerical_to_keep, categorical_cols,
                                                tables, rng, sample_size, kruskal_pvalue_threshold)

        if use_cramers_v and len(categorical_cols) > 1:
            cat_pairs = set()
            for pos, c1 in enumerate(categorical_cols):
                for c2 in categorical_cols[pos + 1 :]:
                    if tables.associated(c1, c2, cramers_v_threshold):
                        cat_pairs.update((c1, c2))
            categorical_to_keep &= cat_pairs

        total = numerical_to_keep | categorical_to_keep
        if not total and frame.shape[1] <= 20:
            features_to_keep = list(frame.columns)
        else:
            max_feat = max(20, int(0.5 * frame.shape[1]))
            budget = max_feat // 2
            if len(numerical_to_keep) > budget and num_corr_matrix is not None:
                counts = np.sum(num_corr_matrix >= spearman_corr_threshold, axis=1) - 1
                scores = dict(zip(numerical_cols, counts))
                numerical_to_keep = set(sorted(scores, key=scores.get, reverse=True)[:budget])
            if len(categorical_to_keep) > budget:
                scores_cat = {}
                for col in _in_column_order(categorical_to_keep, categorical_cols):
                    scores_cat[col] = sum(1 for other in categorical_cols
                                          if other != col and tables.associated(col, other, cramers_v_threshold))
                categorical_to_keep = set(sorted(scores_cat, key=scores_cat.get, reverse=True)[:budget])
            features_to_keep = _in_column_order(numerical_to_keep | categorical_to_keep, list(frame.columns))

        if not features_to_keep:
            self.logger.info("No features met reduction criteria; restoring original.")
            self.dataframe = original_df
            return None
        self.logger.info(f"Reduced features from {original_df.shape[1]} to {len(features_to_keep)}.")
        cov_before = _estimate_coverage(original_df)
        candidate = original_df[features_to_keep]
        cov_after = _estimate_coverage(candidate)
        drop = cov_before - cov_after
        if drop > 0.1:
            self.logger.warning(f"Coverage dropped by {drop:.2%}; re-adding top variance features.")
            variances = original_df.select_dtypes(include=["number", "bool"]).var().sort_values(ascending=False)
            to_readd = [col for col in variances.index if col not in features_to_keep][:5]
            features_to_keep.extend(to_readd)
        self.dataframe = frame[features_to_keep]
        return None

    # ------------------------------------------------------------------ generation

    def generate_expectations(
        self,
        *,
        smart_adjustment: bool = False,
        spearman_corr_threshold: float = 0.5,
        kruskal_pvalue_threshold: float = 0.025,
        cramers_v_threshold: float = 0.5,
        sample_size: int = 5000,
        max_dataframe_sample_size: int = 20000,
        use_spearman_corr: bool = True,
        use_kruskal: bool = True,
        use_cramers_v: bool = True,
        debugging: bool = False,
        time_threshold: float = 300.0,
        optimize: bool = False,
        min_support_threshold: float = 0.0,
        min_confidence_threshold: float = 0.0,
        top_k: Optional[int] = None,
        cutoff_percentage: int = 70,
    ) -> list[EntityTest] | tuple[list[EntityTest, list[Rule], list[Rule]]]:
        """Generate expectations, apply dynamic cutoff, coverage‐rollback,
        adaptive exceptions, and final support/confidence + top-K filtering.
        """
        start_time = time.time()
        refuse_unusable_table(self.dataframe, "The rule engine")
        if smart_adjustment:
            self.logger.info("Using smart adjustment")
            self.reduce_features(
                spearman_corr_threshold=spearman_corr_threshold,
                kruskal_pvalue_threshold=kruskal_pvalue_threshold,
                cramers_v_threshold=cramers_v_threshold,
                sample_size=sample_size,
                max_dataframe_sample_size=max_dataframe_sample_size,
                use_spearman_corr=use_spearman_corr,
                use_kruskal=use_kruskal,
                use_cramers_v=use_cramers_v,
            )
        df = self.remap_categorical_columns(self.dataframe.reset_index(drop=True))

        if optimize and self.optimizer:
            self.optimizer.time_threshold = time_threshold
            best = self.optimizer.recommend_parameters(data=df)
            if not best:
                warnings.warn(TIME_EXCEEDED, RuntimeWarning, stacklevel=2)
                return []
            self.algorithm_params = best
            if "_predicted_time" in best:
                self.estimated_time = best["_predicted_time"]
            if self.algorithm_params.get("frac_rows", 1) < 1:
                df = df.sample(frac=self.algorithm_params["frac_rows"], random_state=self.random_seed)
            if self.algorithm_params.get("frac_columns", 1) < 1:
                df = df.sample(frac=self.algorithm_params["frac_columns"], axis=1, random_state=self.random_seed)

        # NiaARM's dataset converts the columns of the frame it is given in
        # place: ``df`` is always the run's own copy.
        dataset = Dataset(_minable_columns(_for_the_miner(df), self.algorithm_name))
        problem = NiaARM(dimension=dataset.dimension, features=dataset.features, transactions=dataset.transactions,
                         metrics=self.metrics, logging=True)
        algorithm_class = algorithm_mapping.get(self.algorithm_name)
        if algorithm_class is None:
            raise ValueError(f"Algorithm '{self.algorithm_name}' not supported.")
        alg_params = dict(self.algorithm_params)
        max_iters = alg_params.pop("max_iters", self.max_iters)
        if self.estimated_time is None:
            self.estimated_time = self.predict_execution_time(self.algorithm_params)
        if self.estimated_time > time_threshold:
            warnings.warn(TIME_EXCEEDED, RuntimeWarning, stacklevel=2)
            return []
        algorithm = algorithm_class(**_filter_params(algorithm_class, alg_params), seed=self.random_seed)
        task = Task(problem=problem, max_iters=max_iters, optimization_type=OptimizationType.MAXIMIZATION,
                    cutoff_value=None)
        algorithm.run(task)

        fitnesses = np.array([rule.fitness for rule in problem.rules])
        if fitnesses.size:
            cutoff = np.percentile(fitnesses, cutoff_percentage)
            problem.rules = [rule for rule in problem.rules if rule.fitness >= cutoff]
        # Stable: rules of equal fitness keep their mined order.
        problem.rules = sorted(problem.rules, key=lambda rule: rule.fitness, reverse=True)
        cleaned = clean_rules(problem.rules)
        self.remap_rules(cleaned)
        consolidated = consolidate_broader_rules(cleaned)
        cov_before = _estimate_coverage(self.dataframe)
        pruned = prune_redundant_rules(consolidated)
        cov_after = _estimate_coverage(self.dataframe)
        if cov_before - cov_after > 0.05:
            self.logger.warning(f"Pruning lost {cov_before - cov_after:.2%} coverage; rolling back.")
            pruned = consolidated

        supports = np.array([rule.support for rule in pruned])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mean_s = np.mean(supports)
            std_s = np.std(supports)
        adapt_thr = mean_s - 1.5 * std_s
        self.exception_rules = []
        core_rules = []
        for rule in pruned:
            if (self.allow_exceptions and rule.support < adapt_thr
                    and rule.confidence >= self.exception_conf_threshold):
                self.exception_rules.append(rule)
            else:
                core_rules.append(rule)

        filtered_rules = []
        for rule in core_rules:
            if not (rule.support >= min_support_threshold and rule.confidence >= min_confidence_threshold
                    and len(rule.antecedent) + len(rule.consequent) <= 4
                    and rule.rhs_support < 0.9 and rule.coverage < 0.9):
                continue
            simplified = simplify_rule(arule=rule, dataset=dataset)
            # The copy is measured on the mining transactions, whose converted
            # integer columns hold texts while its categories are integers
            # again: it takes the mined rule's counts (dropping features that
            # hold on every row changes none of them).
            _carry_counts(simplified, rule)
            filtered_rules.append(simplified)
        filtered_rules.sort(key=lambda rule: rule.fitness, reverse=True)
        if top_k is not None:
            filtered_rules = filtered_rules[:top_k]

        self.rules = filtered_rules
        interpreter = RuleInterpreter()
        self.expectations = interpreter.interpret(filtered_rules, min_support=self.min_support,
                                                  min_fitness=self.min_fitness)

        metrics_mode = getattr(self, "metrics_mode", None)
        if metrics_mode:
            _report_preset_skew(self, metrics_mode, filtered_rules)
        elapsed = time.time() - start_time
        self.logger.info(f"Execution time: {elapsed:.2f}s")
        if debugging:
            return self.expectations, cleaned, pruned
        return self.expectations

    def predict_execution_time(self, params: dict[str, float]) -> float:
        n = params.get("num_samples", 0)
        pop = params.get("mu", 0)
        iters = params.get("max_iters", 0)
        feats = params.get("num_features", 0)
        lam = params.get("lam", 0)
        k = params.get("k", 0)
        cr = params.get("c_r", 0)
        ca = params.get("c_a", 0)
        self.n_samples_coefficient = 8.964049515011809e-06
        self.population_size_coefficient = -0.006306010596848766
        self.max_iters_coefficient = 0.0817230249541186
        self.num_features_coefficient = 0.20892530833716727
        self.lam_coefficient = 0.005
        self.k_coefficient = 0.003
        self.c_r_coefficient = 0.002
        self.c_a_coefficient = 0.004
        self.intercept = -4.591155824247615
        t = (self.n_samples_coefficient * n + self.population_size_coefficient * pop
             + self.max_iters_coefficient * iters + self.num_features_coefficient * feats
             + self.lam_coefficient * lam + self.k_coefficient * k + self.c_r_coefficient * cr
             + self.c_a_coefficient * ca + self.intercept)
        return max(t, 0.1)


class MultiFractionRuleEngine:
    """A wrapper that orchestrates multiple runs of RuleEngine in parallel."""

    def __init__(
        self,
        dataframe: pd.DataFrame,
        *,
        algorithm_name: str = "EvolutionStrategyMpL",
        min_fitness: float = 0.25,
        population_size: int = 10,
        max_iters: int = 15,
        random_seed: int = 42,
        frac_rows: float = 1.0,
        frac_columns: float = 1.0,
        n_runs: int = 3,
        debug_decimal_places: int = 2,
        extra_algorithm_params: Optional[dict[str, Any]] = None,
        metrics: Optional[dict[str, float]] = None,
        metrics_mode: Optional[str] = None,
    ) -> None:
        self.dataframe = dataframe
        self.algorithm_name = algorithm_name
        self.min_fitness = min_fitness
        self.population_size = population_size
        self.max_iters = max_iters
        self.random_seed = random_seed
        self.frac_rows = frac_rows
        self.frac_columns = frac_columns
        self.n_runs = n_runs
        self.debug_decimal_places = debug_decimal_places
        self.algorithm_params = {"population_size": population_size, "max_iters": max_iters}
        if extra_algorithm_params:
            self.algorithm_params.update(extra_algorithm_params)
        self.metrics = metrics
        self.metrics_mode = metrics_mode
        self.logger = logger

    def _sample_dataframe(self, rng: np.random.Generator) -> pd.DataFrame:
        """Helper to sample rows and columns once per run."""
        nrows = len(self.dataframe)
        row_count = max(1, int(self.frac_rows * nrows))
        positions = rng.choice(nrows, size=row_count, replace=False)
        sample = self.dataframe.iloc[positions].copy()
        ncols = sample.shape[1]
        col_count = max(1, int(self.frac_columns * ncols))
        if col_count < ncols:
            sample = sample.iloc[:, rng.choice(ncols, size=col_count, replace=False)]
        return sample

    def _run_single(self, run_idx: int, smart_adjustment: bool, min_support_threshold: float,
                    min_confidence_threshold: float, top_k: Optional[int], **kwargs: Any) -> list[Rule]:
        """One independent sampling + RuleEngine call; returns raw rules."""
        seed = self.random_seed + run_idx
        engine = _run_engine(self, self._sample_dataframe(np.random.default_rng(seed)), seed)
        result = engine.generate_expectations(smart_adjustment=smart_adjustment, debugging=True,
                                              min_support_threshold=min_support_threshold,
                                              min_confidence_threshold=min_confidence_threshold, top_k=top_k,
                                              **kwargs)
        # A run over its time budget declines with an empty list instead of the triple: it adds no rules.
        if not isinstance(result, tuple):
            return []
        return result[2]

    def generate_aggregated_expectations(
        self,
        *,
        smart_adjustment: bool = True,
        debugging: bool = True,
        min_support_threshold: float,
        min_confidence_threshold: float,
        top_k: Optional[int] = None,
        **kwargs: Any,
    ) -> list[EntityTest]:
        """Multi-run aggregation with parallel dynamic cutoff, pruning,
        and final filtering of consolidated rules.
        Returns (expectations, all_rules, final_rules) if debugging.
        """
        # Before any sampling: a sample of an empty table has no row to draw.
        refuse_unusable_table(self.dataframe, "The multi-fraction rule engine")
        if self.frac_rows >= 1.0 and self.frac_columns >= 1.0:
            engine = _run_engine(self, self.dataframe, self.random_seed)
            return engine.generate_expectations(smart_adjustment=smart_adjustment, debugging=debugging,
                                                min_support_threshold=min_support_threshold,
                                                min_confidence_threshold=min_confidence_threshold, top_k=top_k,
                                                **kwargs)
        max_workers = min(self.n_runs, os.process_cpu_count() or 1)
        task = partial(self._run_single, smart_adjustment=smart_adjustment,
                       min_support_threshold=min_support_threshold,
                       min_confidence_threshold=min_confidence_threshold, top_k=top_k, **kwargs)
        with ProcessPoolExecutor(max_workers=max_workers) as pool:
            results = pool.map(task, range(self.n_runs))
        # Read after every run has ended, in run order: the lowest failing run's error wins.
        all_rules = [rule for run_rules in results for rule in run_rules]
        consolidated = consolidate_broader_rules(all_rules)
        filtered = [rule for rule in consolidated
                    if rule.support >= min_support_threshold and rule.confidence >= min_confidence_threshold]
        filtered.sort(key=lambda rule: rule.fitness, reverse=True)
        if top_k is not None:
            filtered = filtered[:top_k]
        expectations = RuleInterpreter().interpret(filtered, min_support=min_support_threshold,
                                                   min_fitness=self.min_fitness)
        if debugging:
            return expectations, all_rules, filtered
        return expectations


def _report_preset_skew(engine: RuleEngine, metrics_mode: str, rules: list[Rule]) -> None:
    """Log the metric whose average over ``rules`` strays furthest (more than 20 %) from its preset target."""
    avg = {name: np.mean([getattr(rule, name) for rule in rules]) for name in engine.metrics}
    tgt = engine.METRIC_PRESETS[metrics_mode]
    diffs = {key: abs(avg[key] - tgt[key]) / (tgt[key] if tgt[key] != 0 else 1) for key in tgt}
    skewed = [key for key in tgt if diffs[key] > 0.2]
    if skewed:
        worst = max(skewed, key=diffs.get)  # the first in preset order on a tie
        engine.logger.info(f"Preset '{metrics_mode}' skewed: avg_{worst}={avg[worst]:.2f}, target={tgt[worst]:.2f}")


def _run_engine(multi: MultiFractionRuleEngine, dataframe: pd.DataFrame, random_seed: int) -> RuleEngine:
    """The engine of one multi-fraction run (or of the single whole-frame run)."""
    return RuleEngine(
        dataframe=dataframe,
        algorithm_name=multi.algorithm_name,
        metrics=multi.metrics,
        metrics_mode=multi.metrics_mode,
        allow_exceptions=False,
        algorithm_params=multi.algorithm_params,
        min_support=0.0,
        min_fitness=multi.min_fitness,
        decimal_places=multi.debug_decimal_places,
        population_size=multi.population_size,
        max_iters=multi.max_iters,
        random_seed=random_seed,
    )


# ---------------------------------------------------------------------- coverage and simplification


def filter_complete_coverage_attributes(feature_list: list[Feature], dataset: Dataset) -> list[Feature]:
    """Copies of the features of one rule side that do not hold on every row of the mining data.

    A side of fewer than two features comes back whole.  A missing value lies
    in no interval and matches no category, so a column holding one keeps its
    feature.
    """
    if len(feature_list) < 2:
        return copy.deepcopy(feature_list)
    transactions = dataset.transactions
    n_rows = len(transactions)
    new_feature_list = []
    for feature in feature_list:
        if feature.dtype == "cat" and isinstance(feature.categories, list):
            covered = np.sum(np.isin(transactions[feature.name], feature.categories))
        else:
            x = pd.Series(transactions[feature.name]).to_numpy()
            covered = np.sum((x >= feature.min_val) & (x <= feature.max_val))
        if covered != n_rows:
            new_feature_list.append(copy.deepcopy(feature))
    return new_feature_list


def simplify_rule(dataset: Dataset, arule: Rule) -> Rule:
    """A new rule without the features that hold on every row, with ``arule``'s fitness, measured on ``dataset``."""
    new_antecedent = filter_complete_coverage_attributes(feature_list=arule.antecedent, dataset=dataset)
    new_consequent = filter_complete_coverage_attributes(feature_list=arule.consequent, dataset=dataset)
    return Rule(antecedent=new_antecedent, consequent=new_consequent, fitness=arule.fitness,
                transactions=dataset.transactions)


def _for_the_miner(df: pd.DataFrame) -> pd.DataFrame:
    """``df`` (the run's own copy) with its columns in forms NiaARM can measure, changed in place.

    NiaARM compares and tests membership with numpy, which fails on pandas'
    NA, and draws intervals between a column's extremes, which fails on
    infinite ones.  Nullable columns become numpy columns (NaN where a value
    is missing) and infinite numbers become NaN: neither is covered by any
    item, so every rule measures the same.
    """
    for position in range(df.shape[1]):
        column = df.iloc[:, position]
        dtype = column.dtype
        if isinstance(dtype, pd.StringDtype):
            values = column.astype(object).where(column.notna(), np.nan).to_numpy()
        elif isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.kind in "iufb":
            if column.isna().any():
                values = column.to_numpy(dtype="float64", na_value=np.nan)
            else:
                values = column.to_numpy(dtype=dtype.numpy_dtype)
        elif dtype.kind == "f" and np.isinf(column.to_numpy()).any():
            values = column.to_numpy()
        else:
            continue
        if values.dtype.kind == "f":
            values = np.where(np.isinf(values), np.nan, values)
        df.isetitem(position, values)
    return df


def _minable_columns(df: pd.DataFrame, miner: str) -> pd.DataFrame:
    """``df`` without the columns the miner cannot take, each left out with one warning.

    A column without any value (all missing once infinities are NaN) gives NiaARM no
    category or interval to draw; numbers whose range exceeds the largest float (-1e308
    to 1e308) give it no interval either.  Refused when no column is left.
    """
    kept, reasons = [], {}
    for position in range(df.shape[1]):
        column = df.iloc[:, position]
        present = column.notna().to_numpy()
        if not present.any():
            reasons[position] = "the column holds no value"
            continue
        if column.dtype.kind in "iuf":
            numbers = column.to_numpy(dtype=np.float64)[present]
            with np.errstate(over="ignore"):
                span = numbers.max() - numbers.min()
            if not np.isfinite(span):
                reasons[position] = "its range exceeds the largest float"
                continue
        kept.append(position)
    for position, reason in reasons.items():
        warn_not_applicable("Rule mining", miner, df.columns[position], reason)
    if not kept:
        raise ValueError("The rule engine has no column to mine: "
                         + ", ".join(f"'{df.columns[position]}'" for position in reasons) + " left out")
    return df.iloc[:, kept].copy() if reasons else df


def _carry_counts(target: Rule, source: Rule) -> None:
    for name in _RULE_COUNTS:
        setattr(target, name, getattr(source, name))


def _estimate_coverage(df: pd.DataFrame) -> float:
    """Rough proxy: sum supports of all single‐item rules on df."""
    # The figure is the share of rows that some single-column item can cover:
    # rows in which at least one column holds a value (0.0 for a frame without
    # rows or columns).  Dropping columns lowers it only by the rows whose
    # values all lay in the dropped columns.
    if df.shape[0] == 0 or df.shape[1] == 0:
        return 0.0
    return float(df.notna().any(axis=1).mean())


# ---------------------------------------------------------------------- feature-reduction helpers


def _is_identifier(column: pd.Series) -> bool:
    """Whether the column holds a distinct value on (nearly) every row that has one."""
    present = column.dropna()
    if len(present) < _IDENTIFIER_MIN_ROWS:
        return False
    return present.nunique() >= _IDENTIFIER_DISTINCT_SHARE * len(present)


def _in_column_order(members: set, columns: list) -> list:
    """The members of a set of labels in the order of ``columns`` (the sets' walking order)."""
    return [col for col in columns if col in members]


def _numeric_values(column: pd.Series) -> tuple[np.ndarray, np.ndarray]:
    """A numeric column's values and where they are present (nullable columns read as float64)."""
    if isinstance(column.dtype, np.dtype):
        values = column.to_numpy()
    else:
        values = column.to_numpy(dtype="float64", na_value=np.nan)
    return values, ~pd.isna(values)


def _groups_by_code(values: np.ndarray, codes: np.ndarray) -> list[np.ndarray]:
    """The values of each code present, in ascending code order, each group in drawn order."""
    if not len(codes):
        return []
    order = np.argsort(codes, kind="stable")
    ordered = codes[order]
    return np.split(values[order], np.flatnonzero(ordered[1:] != ordered[:-1]) + 1)


def _kruskal_screen(df_sampled: pd.DataFrame, numerical_cols: list, numerical_to_keep: set,
                    categorical_cols: list, tables: _ContingencyTables, rng: np.random.Generator,
                    sample_size: int, threshold: float) -> set:
    """The numeric columns whose values differ across the groups of some categorical column.

    Every (numeric, categorical) pair draws its rows afresh from ``rng``;
    drawn rows whose numeric value is missing leave the groups (a missing
    value would make every rank NaN), while missing categories keep their
    own group (code -1).
    """
    n_rows = len(df_sampled)
    draw = min(n_rows, sample_size)
    keep_from_cat = set()
    for num_col in _in_column_order(numerical_to_keep, numerical_cols):
        vals, present = _numeric_values(df_sampled[num_col])
        for cat_col in categorical_cols:
            idxs = rng.choice(n_rows, size=draw, replace=False)
            idxs = idxs[present[idxs]]
            groups = _groups_by_code(vals[idxs], tables.codes(cat_col)[idxs])
            if len(groups) > 1:
                p = _kruskal_wallis_test(groups)[1]
                if not np.isnan(p) and p < threshold:
                    keep_from_cat.add(num_col)
                    break
    return keep_from_cat


class _ContingencyTables:
    """Cross-tabulations of the categorical columns on one row sample, as ``pandas.crosstab`` gives them.

    Every pair is tabulated on the same rows (the sample of ``sample_size``
    rows that pandas draws with the engine's seed), so the rows are drawn once
    and each column is coded once: category codes in the order of its
    categories, -1 for a missing value.  A table holds the values observed in
    rows where both values are present.
    """

    def __init__(self, df_sampled: pd.DataFrame, sample_size: int, seed: int) -> None:
        self._frame = df_sampled
        self._sample_size = sample_size
        self._seed = seed
        self._codes: dict[Any, np.ndarray] = {}
        self._sampled: dict[Any, np.ndarray] = {}
        self._positions: Optional[np.ndarray] = None
        self._verdicts: dict[tuple, float] = {}

    def codes(self, column: Any) -> np.ndarray:
        """Category codes of ``column`` over all rows of the sampled frame."""
        if column not in self._codes:
            self._codes[column] = self._frame[column].astype("category").cat.codes.to_numpy()
        return self._codes[column]

    def _sampled_codes(self, column: Any) -> np.ndarray:
        if self._positions is None:
            rows = len(self._frame)
            self._positions = pd.Series(np.arange(rows)).sample(
                n=min(rows, self._sample_size), random_state=self._seed).to_numpy()
        if column not in self._sampled:
            self._sampled[column] = self.codes(column)[self._positions]
        return self._sampled[column]

    def table(self, rows_column: Any, cols_column: Any) -> np.ndarray:
        """Counts of each observed pair of values: rows for ``rows_column``, columns for ``cols_column``."""
        rows, cols = self._sampled_codes(rows_column), self._sampled_codes(cols_column)
        complete = (rows >= 0) & (cols >= 0)
        row_values, row_index = np.unique(rows[complete], return_inverse=True)
        col_values, col_index = np.unique(cols[complete], return_inverse=True)
        shape = (len(row_values), len(col_values))
        return np.bincount(row_index * shape[1] + col_index, minlength=shape[0] * shape[1]).reshape(shape)

    def associated(self, c1: Any, c2: Any, threshold: float) -> bool:
        """Whether the table of ``c1`` against ``c2`` has cells and a Cramér's V of at least ``threshold``."""
        key = (c1, c2)
        if key not in self._verdicts:
            cm = self.table(c1, c2)
            self._verdicts[key] = _cramers_v(cm) if cm.size else np.nan
        value = self._verdicts[key]
        return not np.isnan(value) and value >= threshold
