"""The engine's sections: the code scan of the bundled example and its lineage, the test runner, root-cause walks,
recommendations, built-in and anomaly tests, the rule tools and the data firewall."""

from __future__ import annotations

import tempfile
from datetime import datetime, timezone
from pathlib import Path
from types import SimpleNamespace
from uuid import uuid4

import numpy as np
import pandas as pd

from vexo_lanthor._tour.common import TARGET


def scan_example_pipeline():
    """Run the bundled example script under the code scanner, show the lineage it recorded, return the scan."""
    from importlib.resources import files

    from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner

    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    # Fresh globals: this module's own __spec__ would send the script's frames to another file.
    result = DebuggerCodeScanner().scan_code(script.read_text(encoding="utf-8"),
                                             scan_globals={"__file__": str(script)})
    frames = sorted(result.get_dataframes(), key=lambda state: (state.line_no, state.state_name or ""))
    print(f"Code scan of {script.name}: {len(frames)} named data states, "
          f"scan error: {result.scan_errors['message'] if result.scan_errors else 'none'}")
    for state in frames:
        parents = ", ".join(sorted(parent.state_name or "?" for parent in state.parent)) or "-"
        where = state.func_stack[-1].split(",")[0] if state.func_stack else "main"
        print(f"  line {state.line_no:>3}  {state.state_name:<12} in {where:<5} {len(state):>5} rows  "
              f"parents: {parents}")
    for model in result.get_models():
        trained = [s.state_name for s in (model.training_dataset, model.training_labels) if s is not None]
        validated = [s.state_name for s in model.validation_dataset + model.validation_labels if s is not None]
        print(f"  model {model.state_name} (line {model.line_no}): trained on {' / '.join(trained)}, "
              f"validated on {' / '.join(validated)}")
    print("  candidate test states:", ", ".join(sorted(state.state_name for state in result.candidate_test_states)))
    return result


def _lineage_outline(result) -> tuple:
    """The lineage graph by labels: each element with its enclosing clusters, each edge by its two ends."""
    import json

    document = json.loads(result.create_full_lineage_graph("json"))
    by_gvid = {record["_gvid"]: record for record in document["objects"]}
    outer = {child: record["_gvid"] for record in document["objects"] for child in record.get("nodes", [])}

    def place(gvid):
        path = []
        while gvid is not None:
            path.append(str(by_gvid[gvid].get("label", by_gvid[gvid].get("shape", ""))))
            gvid = outer.get(gvid)
        return tuple(reversed(path))

    return sorted(map(place, by_gvid)), sorted((place(edge["tail"]), place(edge["head"])) for edge in document["edges"])


def show_profile_scan(scan) -> None:
    """The example scanned again on the interpreter's profile hook, its lineage set beside the code scanner's."""
    from importlib.resources import files

    from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
    from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    skipped = DebuggerCodeScanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=skipped.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(skipped.user_code_cache))
    result = profiler.scan(script.read_text(encoding="utf-8"),
                           scan_globals={"__name__": "__main__", "__file__": str(script)})
    profiler.remove_nameless_states()
    same = _lineage_outline(result) == _lineage_outline(scan)
    print(f"Profile-hook scan of {script.name}: {len(result.values)} states ({len(result.get_dataframes())} named "
          f"data states, {len(result.get_models())} model), lineage {'the same as' if same else 'differs from'} "
          "the code scanner's")


def show_test_runner(result) -> None:
    """Run the first univariate and model recommendations on the scan, logged; compare the training
    features' lineage step by step."""
    from vexo_lanthor.engine.entities.scanner import AbstractDataState
    from vexo_lanthor.engine.entities.scanner.base_state_objects import visit_key
    from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
    from vexo_lanthor.engine.implementations.test_recommenders import (
        ModelTestRecommender,
        RecommenderRepository,
        UnivariateTestRecommender,
    )
    from vexo_lanthor.engine.rca.data_diff.chain_differential import SingleChainDifferential
    from vexo_lanthor.engine.test_pool import ConfigTestPool

    model = result.get_models()[0]
    repository = RecommenderRepository([ModelTestRecommender, UnivariateTestRecommender], ConfigTestPool())
    tests = [repository.recommend(model.training_dataset)[0], repository.recommend(model)[0]]
    logs, runner = SQLiteStorageTestLogs(), VexoV1ContextAwareRunner(result)
    print("Test runner on the scan (runs logged to the engine store):")
    runs = []
    for test in tests:
        runs.append(runner.run(test, logs_storage=logs))
        bound = test.metadata["parameters"]
        on = ", ".join(bound[key]["names"][0] for key in ("dataset", "dataset_label", "model") if key in bound)
        print(f"  {test.alias:<17} on {on:<22} test_ran {runs[-1].test_ran}, {runs[-1].number_of_issues()} issues")
    rows = logs.get(run_id_in=[run.run_id.bytes for run in runs])
    print("  log rows of this run: " + ", ".join(
        sorted(f"{row.test_name} ({len(row.result['issues'])} issues)" for row in rows)))

    # The training features back to the loaded table: each state's first data parent.
    chain, state = [], model.training_dataset
    while state is not None and state not in chain:
        chain.append(state)
        parents = sorted((p for p in state.parent if isinstance(p, AbstractDataState)), key=visit_key)
        state = parents[0] if parents else None
    print(f"Lineage of the training features ({', '.join(s.state_name for s in chain)}), child against parent:")
    steps = SingleChainDifferential.run_full_chain_analysis(chain, metrics=["moments", "cv", "corr_avg"])
    for step, entry in steps.items():
        means = entry["diffs"]["moments"].xs("mean", level="moment")["diff"].abs().dropna()
        cv = entry["diffs"]["cv"]
        flagged = int(cv["significant_10"].sum()) if len(cv) else 0
        shift = f"largest mean change {means.idxmax()} {means.max():.4f}" if len(means) else "no shared column"
        print(f"  step {step} {entry['child_state'].state_name:<9} <- {entry['parent_state'].state_name:<9} {shift}; "
              f"CV changed in {flagged} of {len(cv)} columns; correlation distance {entry['diffs']['corr_avg']:.4f}")


def show_rca(scan) -> None:
    """Run "z_score" on the model's training table with the RCA recommender, walk the recommended RCA up
    the lineage, then compare each model input with its parent and decide which metrics changed."""
    from vexo_lanthor.engine.entities.rca_config import VexoTestContext
    from vexo_lanthor.engine.implementations.rca import VexoLineageRCARunner, VexoRCARecommender
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
    from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository, UnivariateTestRecommender
    from vexo_lanthor.engine.rca.data_diff.chain_differential import ChainDifferential
    from vexo_lanthor.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic
    from vexo_lanthor.engine.rca.data_diff.helpers_differential import get_model_chains
    from vexo_lanthor.engine.test_pool import ConfigTestPool

    model = scan.get_models()[0]
    repository = RecommenderRepository([UnivariateTestRecommender], ConfigTestPool())
    test = next(test for test in repository.recommend(model.training_dataset) if test.alias == "z_score")
    run = VexoV1ContextAwareRunner(scan, rca_recommender=VexoRCARecommender()).run(test)
    config = run.rca_config
    print(f"RCA of z_score on {model.training_dataset.state_name} ({run.number_of_issues()} issues): recommended "
          f"graph {[edge[:2] for edge in config.rca.graph]}, threshold {config.tests.config['A']['z_score']['threshold']}")
    rca = VexoLineageRCARunner.run(rca_config=config, test_context=VexoTestContext.from_test(test, scan),
                                   code_scanner_result=scan)
    for (node, context), result in rca.results.items():
        print(f"  node {node} on {context.dataset.name:<9} {result.number_of_issues()} issues: "
              + ", ".join(sorted(result.get_results_features())))
    print("  root causes: " + "; ".join(f"{context.dataset.name} ({', '.join(sorted(features))})"
                                        for context, _, features in rca.get_terminal_node_context()))

    # Each model input against its parent: the first step of each of the four chains.
    model, *chains = get_model_chains(scan)
    print(f"Lineage chains of {model.state_name} (validation data and labels, training data and labels): "
          f"{', '.join(str(len(chain)) for chain in chains)} states; training data "
          + " <- ".join(state.state_name for state in chains[2]))
    print("  decisions on each input against its parent:")
    compared = ChainDifferential(*(chain[:2] for chain in chains), model=model).run_full_chain_analysis(
        metrics=["moments", "mi", "corr", "corr_avg", "cv", "target_corr"])
    for chain_name, steps in DetailedComparisonLogic(compared).make_decisions().items():
        for step, decision in steps.items():
            if "info" in decision:
                continue
            entry = compared[chain_name][step]
            triggered = [f"{metric} ({len(found['triggered_features'])})"
                         for metric, found in decision["decisions"].items() if found["triggered"]]
            print(f"    {chain_name:<24} step {step} {entry['child_state'].state_name:<7} <- "
                  f"{entry['parent_state'].state_name}: {', '.join(triggered) or 'no change'}")


def show_recommendations(result) -> None:
    """The recommendations of every candidate state of the scan, from a repository built as the daemon builds
    it: the recommender package's classes less the repository, one fresh catalogue."""
    from collections import Counter

    from vexo_lanthor.engine.daemons.utils import default_test_recommender_repo_factory, get_all_recommenders

    repository = default_test_recommender_repo_factory()
    print(f"Recommendations for the scanned pipeline ({len(get_all_recommenders())} recommenders, one catalogue):")
    for state in sorted(result.candidate_test_states, key=lambda state: (state.line_no, sorted(state.names))):
        categories = Counter(test.category.value for test in repository.recommend(state))
        counts = ", ".join(f"{category} {count}" for category, count in categories.items())
        print(f"  {', '.join(sorted(state.names)):<12} line {state.line_no:>3}: {sum(categories.values()):>2} tests "
              f"({counts})")


def show_anomaly_tests(data: pd.DataFrame) -> None:
    """Four statistical anomaly tests, found by class name in the detectors package as the data firewall finds
    them, run on the sample."""
    from vexo_lanthor.engine.anomaly_detection import detectors

    def test(name, **parameters):
        return getattr(detectors, name)(**parameters).run_test(data)

    print("Anomaly tests on the sample, found by name in the detectors package:")
    fences = test("IQRTest")
    counts = {column: found["outlier_count"] for column, found in fences.items() if found.get("outlier_count")}
    print(f"  IQRTest: outliers in {len(counts)} of {len(fences)} numeric columns ("
          + ", ".join(f"{column} {count}" for column, count in counts.items()) + ")")
    left_out = [column for column, found in fences.items() if "left_out" in found]
    if left_out:
        print(f"    left out as two-valued or complex: {', '.join(map(str, left_out))}")
    types = test("DominantTypeTest")
    patterns = [column for column, found in types.items() if found["pattern_detected"]]
    print(f"  DominantTypeTest: one type in at least 80% of the values of {len(patterns)} of {len(types)} columns; "
          f"'purpose' holds {types['purpose']['dominant_type']}")
    pairs = test("CorrelationTest", corr_threshold=0.5)["correlations"]
    strongest = max(pairs, key=lambda pair: abs(pair["correlation_value"]))
    print(f"  CorrelationTest (spearman): {sum(bool(pair['warning']) for pair in pairs)} of {len(pairs)} pairs above "
          f"0.5; strongest {' / '.join(strongest['columns'])} {strongest['correlation_value']:.3f}")
    flagged = next(iter(test("MahalanobisFeatureDetector", threshold=4.5).values()))
    print(f"  MahalanobisFeatureDetector (distance above 4.5): {flagged['outlier_count']} rows, first positions "
          f"{flagged['outlier_indices'][:5]}")


def show_builtin_tests(data: pd.DataFrame) -> None:
    """Run the engine's two built-in tests on the table, as the daemon runs a recommended test."""
    from vexo_lanthor.engine.entities.results import EntityTestResult
    from vexo_lanthor.engine.entities.scanner import DataframeState
    from vexo_lanthor.engine.entities.test_config import EntityTest

    state = DataframeState(line_no=1, value=data, names={"data"})
    common = {"number_of_datasets_required": 1, "number_of_models_required": 0, "feature_type": ["numerical"],
              "version": "2.0.0", "active": True}
    catalogue = [
        {"name": "z_score", "category": "univariate", "description": "Univariate outliers by z-score",
         "parameters": {"dataset": state.object_id, "threshold": 3.0}, **common},
        {"name": "pandas_logic_test", "category": "data_patterns", "description": "Loans within four years of income",
         "parameters": {"dataset": state.object_id, "rule_logic": "loan_amount <= 4 * income"}, **common},
    ]
    print("Built-in tests on the sample:")
    for entry in catalogue:
        test = EntityTest.model_validate(entry)
        parameters = {k: v for k, v in test.parameters.items() if k != "dataset"}
        run = EntityTestResult(uuid4(), test.alias, test.parameters, datetime.now(timezone.utc), test=test)
        run.result = test.test(dataset=state, **parameters)
        run.test_ran, run.test_finished = True, datetime.now(timezone.utc)
        print(f"  {test.alias:<18} v{test.version}  {run.number_of_issues():>4} issues"
              f"  features {sorted(run.get_results_features())}")


def show_rule_tools(data: pd.DataFrame) -> None:
    """The anomaly detector's rule tools: parameter advice, rule-list clean-up, rule validation."""
    from vexo_lanthor.engine.anomaly_detection.detectors import (
        clean_rules,
        consolidate_broader_rules,
        prune_redundant_rules,
    )
    from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler
    from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
        RulesEngineParamOptimizer,
    )

    with tempfile.TemporaryDirectory() as folder:
        # A synthetic history of 50 past mining runs stands in for a real one.
        rng = np.random.default_rng(0)
        runs = pd.DataFrame({"lam": rng.integers(25, 76, 50), "mu": rng.integers(15, 46, 50),
                             "k": rng.uniform(5, 15, 50), "c_r": rng.uniform(0.425, 1.275, 50),
                             "c_a": rng.uniform(0.6, 1.8, 50), "max_iters": rng.integers(1, 21, 50),
                             "num_samples": rng.integers(100, 5000, 50), "num_features": rng.integers(3, 20, 50)})
        runs["execution_time"] = 2e-7 * runs.lam * runs.max_iters * runs.num_samples * runs.num_features
        runs["num_expectations"] = 0.5 * runs.num_features + 0.1 * runs.max_iters
        runs.to_csv(Path(folder, "history.csv"), index=False)
        optimizer = RulesEngineParamOptimizer(data_path=str(Path(folder, "history.csv")), model_output_dir=folder)
        optimizer.fit_all_models()
        best = optimizer.recommend_parameters(data=data)
    if best:
        print(f"Rule-mining parameters for a {data.shape[0]:,} x {data.shape[1]} table: lam={best['lam']}, "
              f"mu={best['mu']}, max_iters={best['max_iters']:.1f}, rows {best['frac_rows']:.0%}, "
              f"columns {best['frac_columns']:.0%}, predicted time {best['_predicted_time']:.2f}")
    else:
        print("Rule-mining parameters: no candidate is predicted to finish in time")

    def item(name, lo=None, hi=None):
        return SimpleNamespace(name=name, min_val=lo, max_val=hi)

    def rule(antecedent, consequent, confidence):
        return SimpleNamespace(antecedent=antecedent, consequent=consequent, confidence=confidence)

    approved = [item("approved=1")]
    rules = [rule([item("income", 20, 90)], approved, .91), rule([item("income", 30, 60)], approved, .90),
             rule([item("income", 20, 90)], approved, .91),
             rule([item("income", 20, 90), item("age", 25, 60)], approved, .90),
             rule([item("income", 20, 90), item("age", 25, 60)], approved, .97),
             rule([item("savings", 5, 50)], approved, .93), rule([item("savings", 1, 80)], approved, .92),
             rule([item("loan_amount", 1, 9)], [item("loan_duration_months", 6, 24)], .95),
             rule([item("loan_amount", 2, 8)], [item("loan_duration_months", 6, 24)], .94),
             rule([item("housing=own")], approved, .90), rule([item("housing=rent")], approved, .90),
             rule([item("age", 18, 25)], [item("income", 0, 30)], .88)]
    print(f"Rule clean-up of {len(rules)} rules: {len(clean_rules(rules))} without repeats, "
          f"{len(consolidate_broader_rules(rules))} after consolidation, "
          f"{len(prune_redundant_rules(rules))} after pruning")

    profiler = DataProfiler(data)
    print("Dataset summary for rule validation (head):")
    for line in profiler.generate_dataset_summary().splitlines()[:4]:
        print(f"  {line}")
    profiler.llm = None  # no language model here: every rule stays unvalidated
    expectations = [{"name": "expect_column_values_to_be_between", "description": "income to satisfy the condition",
                     "parameters": {"min_value": 0, "max_value": 200}, "metadata": {}},
                    {"name": "data_pattern", "description": "approved when savings are high", "parameters": {},
                     "metadata": {}}]
    for flagged in DataProfiler.filter_expectations(expectations=expectations, profiler=profiler):
        print(f"  {flagged['description']!r}: LLM Validated = {flagged['metadata']['LLM Validated']}")
    show_rule_engine(data)


def show_rule_engine(data: pd.DataFrame) -> None:
    """The association-rule engine as the anomaly-detection recommender calls it, and its feature reduction."""
    import contextlib
    import io

    from vexo_lanthor.engine.anomaly_detection.core.wrapper_classes import RuleEngine
    from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
        RulesEngineParamOptimizer,
    )

    engine = RuleEngine(dataframe=data, optimizer=RulesEngineParamOptimizer())
    with contextlib.redirect_stdout(io.StringIO()):  # the miner prints its progress
        tests = engine.generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    print(f"Rule engine on {len(data):,} rows (confidence >= 0.9, support >= 0.05): {len(tests)} data-pattern "
          f"tests; integer columns mined as categories: {', '.join(engine.cat_col_mappings) or 'none'}")
    if tests:
        print(f"  first: {tests[0].description}")
        print(f"  rule_logic: {tests[0].parameters['rule_logic']}")
    reducer = RuleEngine(data)
    reducer.reduce_features()
    print(f"Feature reduction: {data.shape[1]} columns before, {reducer.dataframe.shape[1]} after "
          f"({', '.join(reducer.dataframe.columns)})")


def show_data_firewall(data: pd.DataFrame) -> None:
    """The data firewall run from a YAML configuration in a temporary folder: an IQR test read by the univariate
    interpreter and its outlier recommendations; then loan_amount's expectation and the threshold guardian's
    verdict on the sample."""
    from vexo_lanthor.engine.anomaly_detection.data_firewall import DataFirewall
    from vexo_lanthor.engine.anomaly_detection.data_firewall.data_guardian import (
        DataValidationError,
        ThresholdGuardian,
    )
    from vexo_lanthor.engine.anomaly_detection.interpreters import UnivariateThresholdInterpreter

    configuration = """\
tests:
  - name: IQRTest
interpreters:
  - name: UnivariateThresholdInterpreter
    test: IQRTest
recommendations:
  analyze_numerical_outlier_recommendations:
    interpreters: [UnivariateThresholdInterpreter]
"""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "firewall.yaml")
        path.write_text(configuration, encoding="utf-8")
        firewall = DataFirewall(data, target_variable=TARGET, config_path=str(path))
        result = firewall.run_all_from_config()
    print(f"Data firewall run from {path.name}: {', '.join(result)}")
    column = "loan_amount"
    found = result["IQRTest"]["results"][column]
    [text] = [text for _, text in result["IQRTest"]["interpretations"] if f"column '{column}'" in text]
    print(f"Data firewall: {text}")
    [expectation] = UnivariateThresholdInterpreter(data).interpret({column: found}, return_expectations_only=True)
    print(f"  {expectation['name']} mostly {expectation['parameters']['mostly']:.3f}: {expectation['description']}")
    recommendations = result["analyze_numerical_outlier_recommendations"]
    print(f"  {recommendations[column]}")
    # The thresholds are the test's own bounds: the rows it did not flag keep them, the flagged ones do not.
    flagged = set(found["outlier_indices"])
    ThresholdGuardian(data[~data.index.isin(flagged)]).apply_recommendations({column: recommendations[column]})
    print(f"  Threshold guardian: the sample without its {len(flagged)} flagged rows keeps every threshold")
    try:
        firewall.create_data_guardian(ThresholdGuardian, {column: recommendations[column]})
        print("  Threshold guardian: the whole sample keeps every threshold")
    except DataValidationError as error:
        print("  Threshold guardian on the whole sample: " + "\n    ".join(str(error).splitlines()))
