"""The main job runs end to end on the bundled sample data, started the way the README starts it.

The job runs once for the module; each test reads the lines of one area's sections.  What a second run on
the same stores shows is checked by running the store sections again in this process, on the first run's
stores.
"""

import os
import re
import shlex
import subprocess
from pathlib import Path
from types import SimpleNamespace

import pytest

from vexo_lanthor.spark._session import java_missing

REPO = Path(__file__).resolve().parent.parent

# The job starts a JVM and a daemon child and runs every section: longer than the default time-out.
pytestmark = [pytest.mark.slow, pytest.mark.timeout(1200)]


def demo_command() -> list[str]:
    """The interpreter line that ``./bootstrap.sh demo`` runs after its set-up."""
    script = (REPO / "bootstrap.sh").read_text(encoding="utf-8")
    found = re.search(r'^\s*demo\)\s*setup;\s*exec\s+(.+?)\s+"\$@"\s*;;', script, re.MULTILINE)
    assert found, "bootstrap.sh has no demo command"
    return shlex.split(found.group(1))


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    command = demo_command()
    if not (REPO / command[0]).exists():
        if os.environ.get("CI"):
            pytest.fail(f"{command[0]} is missing: the set-up did not run")
        pytest.skip(f"{command[0]} is missing: run ./bootstrap.sh setup first")
    stores = tmp_path_factory.mktemp("main-job")
    # Exactly as the README runs it: from the repository root, where the
    # source tree sits beside the installed package, and without the test
    # run's import-path settings.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONSAFEPATH", "PYTHONPATH")}
    # Stores of its own, shared by no other test (or worker).
    env["VEXO_LANTHOR_DSN"] = f"sqlite:///{stores / 'vexo_lanthor_core.db'}"
    env["VEXO_DSN"] = f"sqlite:///{stores / 'vexo_lanthor_engine.db'}"
    result = subprocess.run(command, cwd=REPO, env=env, capture_output=True, text=True, timeout=1100)
    assert result.returncode == 0, result.stderr
    return SimpleNamespace(out=result.stdout, stores=stores, env=env)


def test_sample_dataset_model_and_gaps(job):
    out = job.out
    assert "Sample data 'credit': 3,000 rows" in out
    assert re.search(r"Content checksum: [0-9a-f]{32}\n", out)
    assert "Dataset 'credit': 2,100 training, 900 validation, 0 testing rows; checksum " in out
    accuracy = float(re.search(r"accuracy (\d\.\d+) on 900 test rows", out).group(1))
    assert 0.6 < accuracy <= 1.0
    # The sample data is generated with a deliberate disadvantage for these groups.
    assert "age_group == 18-25" in out
    assert "Bias dataset 'credit': protected attribute 'gender', 2,100 training / 900 validation rows" in out
    assert re.search(r"demographic_parity +male \d\.\d{3} +female \d\.\d{3} +gap [+-]\d\.\d{3}", out)


def test_stored_project_snapshot_and_scans(job):
    out = job.out
    assert "Project 'credit-demo': 0 stored snapshot(s)" in out
    assert re.search(r"Snapshot 'credit run 1' stored; most significant features: \w+(, \w+){4}\n", out)
    assert re.search(r"Charted columns of the base dataset: \d+", out)
    assert re.search(r"Stored Scan \d+ \(BIAS METRICS\) of snapshot 'credit run 1': completed, 2 segments", out)
    for scan in ("MISSING DATA", "DATA ISSUES", "BIAS METRICS RCA", "DRIFT METRICS RCA", "LEAKAGE SOURCES",
                 "ACCURACY METRICS RCA"):
        assert re.search(rf"Scan \d+ \({scan}\): COMPLETED, \d+ segments, \d+ issues", out), scan
    assert f"Analysis store: {job.stores / 'vexo_lanthor_core.db'}\n" in out


def test_measures_scans_and_data_quality(job):
    out = job.out
    assert re.search(r"Drift of income between the two halves of the sample: psi \d\.\d{4}", out)
    assert "issue accuracy_below_threshold" in out
    assert "scan_drift_metrics: 1 issues (income)" in out
    # The drift, bias and leakage scans take the raw sample: what a measure cannot take is said once.
    not_applicable = re.findall(r"\n  not applicable: (.+)", out)
    assert len(not_applicable) == len(set(not_applicable)) > 0
    assert any(line.startswith("Drift measure 'kolmogorov_smirnov' is not applicable to feature 'purpose': ")
               for line in not_applicable)
    assert "Metric 'individual_fairness' is not applicable to feature 'purpose': it holds values that are not " \
           "numbers" in not_applicable
    assert re.search(r"check_valid_uuid +0\n", out)
    assert re.search(r"kolmogorov_smirnov +\d\.\d{4}", out)
    assert re.search(r"scan_missing_data +missing_data_above_threshold \d+/13", out)


def test_segment_trees(job):
    out = job.out
    assert re.search(r"Error-rate tree on 900 test rows \(overall \d\.\d{3}\): \d+ nodes", out)
    assert "accuracy metric RCA Decision Tree: top 3 segments" in out
    assert re.search(r"Skew RCA Decision Tree approved: top \d segments", out)
    assert re.search(r"accuracy metric RCA Decision Tree over the dataset's 900 validation rows: \d+ nodes", out)
    assert re.search(r"EDA segment tree on 'approved': \d+ segments", out)
    assert re.search(r"Skew tree for gender \(approval-rate gap above 0\.1\): \d+ segments", out)


def test_code_scan_test_runner_and_root_causes(job):
    out = job.out
    assert "Code scan of credit_pipeline.py: 12 named data states, scan error: none" in out
    assert ("Profile-hook scan of credit_pipeline.py: 13 states (12 named data states, 1 model), "
            "lineage the same as the code scanner's") in out
    assert "model model (line 24): trained on X_train / y_train, validated on X_test / y_test" in out
    assert re.search(r"z_score +on X_train +test_ran True, \d+ issues", out)
    assert re.search(r"accuracy_metrics +on X_test, y_test, model +test_ran True, \d+ issues", out)
    assert re.search(r"log rows of this run: accuracy_metrics \(\d+ issues\), z_score \(\d+ issues\)\n", out)
    assert "Lineage of the training features (X_train, features, prepared, encoded, complete, frame, credit)" in out
    assert re.search(r"step 0 X_train +<- features +largest mean change \w+ \d\.\d{4}; CV changed in \d+ of 26 columns; "
                     r"correlation distance \d\.\d{4}\n", out)
    assert len(re.findall(r"\n  step \d ", out)) == 6
    assert re.search(r"RCA of z_score on X_train \(\d+ issues\): recommended graph \[\('A', 'A'\)\], threshold 3\.0\n", out)
    assert re.findall(r"\n  node A on (\w+) +\d+ issues: \w+", out) == [
        "X_train", "features", "prepared", "encoded", "complete", "frame", "credit"]
    assert re.search(r"\n  root causes: .*credit \(income, loan_amount, savings\)", out)
    assert "7, 7, 7, 7 states; training data X_train <- features <- prepared <- encoded <- complete <- frame <- credit" in out
    assert re.search(r"\n    training_dataset_chain +step 0 X_train +<- features: moments \(\d+\)", out)
    assert len(re.findall(r"\n    \w+_chain +step 0 ", out)) == 4


def test_recommendations_anomaly_tests_rules_and_firewall(job):
    out = job.out
    assert "Recommendations for the scanned pipeline (6 recommenders, one catalogue):" in out
    assert re.search(r"\n  credit +line  19: +\d+ tests \(general \d, mixed_datatypes \d, univariate \d\)\n", out)
    assert re.search(r"\n  X_train +line  23: +\d+ tests \(distribution_differences \d, general \d, univariate \d, "
                     r"categorical_data \d\)\n", out)
    assert "\n  model        line  24:  2 tests (model 2)\n" in out
    assert re.search(r"\n  IQRTest: outliers in \d+ of 7 numeric columns \(.*loan_amount \d+\)\n", out)
    assert "'purpose' holds str\n" in out
    assert re.search(r"\n  CorrelationTest \(spearman\): \d+ of 21 pairs above 0\.5; strongest \w+ / \w+ 0\.\d{3}\n", out)
    assert re.search(r"\n  MahalanobisFeatureDetector \(distance above 4\.5\): \d+ rows, first positions \[", out)
    assert re.search(r"z_score +v2\.0\.0 +\d+ issues", out)
    assert re.search(r"pandas_logic_test +v2\.0\.0 +\d+ issues", out)
    assert "Rule clean-up of 12 rules: 10 without repeats" in out
    assert "LLM Validated = False" in out
    found = re.search(r"Rule engine on 3,000 rows \(confidence >= 0\.9, support >= 0\.05\): (\d+) data-pattern tests; "
                      r"integer columns mined as categories: approved\n", out)
    assert found and int(found.group(1)) <= 9
    if int(found.group(1)):
        assert re.search(r"\n  first: When .+ Confidence: .+, Support: .+\.\n  rule_logic: not \(", out)
    assert re.search(r"Feature reduction: 13 columns before, \d+ after \(\w+", out)
    assert "Data firewall run from firewall.yaml: IQRTest, analyze_numerical_outlier_recommendations\n" in out
    assert re.search(r"Data firewall: \d+ outliers detected in column 'loan_amount' using IQR Test\. This represents "
                     r"\d+\.\d\d% of the total data points\.\n  expect_column_values_to_be_between mostly 0\.\d{3}: ", out)
    # The thresholds are the IQR test's bounds: only the rows it flagged fall outside them.
    assert re.search(r"\n  For feature 'loan_amount': Minimum threshold for outliers: -?[\d.]+, Maximum threshold for "
                     r"outliers: [\d.]+\.\n  Threshold guardian: the sample without its \d+ flagged rows keeps every "
                     r"threshold\n  Threshold guardian on the whole sample: Data validation failed:\n    Feature "
                     r"'loan_amount' has values above the maximum threshold of [\d.]+\.\n", out)


def test_pipelines(job):
    out = job.out
    assert re.search(r"expect_column_values_to_be_between +\d+ of +3,000 tested +features \['age'\]", out)
    assert re.search(r"unrecognized_category +1 of +\d+ tested +features \['purpose'\]", out)
    assert re.search(r"duplicate_record +20 of +3,010 tested", out)
    assert re.search(r"Accuracy RCA \(test split, accuracy below 0\.8\): \d+ segments, \d+ issues", out)
    assert re.search(r"accuracy_RCA_below_threshold +tested +\d+, found +\d+", out)
    assert re.search(r"feature_drift_RCA_above_threshold +tested +\d+, found +[1-9]\d*", out)
    # The planted shift is the segment found: the unemployed rows.
    assert re.search(r"Feature drift RCA \(test rows, income x 2 where unemployed; psi above 0\.2\).*\n(.*\n)?"
                     r" +\d+\.\d+ +\d+ rows +`employment` +== \"unemployed\"\n", out)
    assert re.search(r"Bias-source pipeline: complete, \d+ tree segments", out)
    assert "Leaking features (|correlation| > 0.3) per feature level:" in out
    assert "Bias sources by feature level (groups of at least 150 rows), first issues:" in out
    assert re.search(r"Bias EDA pipeline: \d+ segments", out)
    assert re.search(r"DataPipeline: accuracy \d\.\d{3}", out)
    assert re.search(r"DebiasPipeline: \d+ segments, biased \[", out)
    assert "Inferred 'age_40_plus' from age_group: class shares 0: " in out
    assert re.search(r"Feature drift: \d+ issues: income psi", out)
    assert re.search(r"Concept drift: \d+ issues", out)
    assert re.search(r"Accuracy scan \(lower bound 0\.8\): accuracy \d\.\d{3}", out)
    assert "accuracy_below_threshold" in out
    assert re.search(r"Bias scan \(gap above 0\.05\): demographic_parity \d\.\d{3}", out)
    assert re.search(r"Validation split against the training split: a \w+ of it; \d+ checks passed, 0 failed", out)
    assert "candidate groupings: age_group, gender (1.00)" in out


def test_agents_on_offline_models(job):
    out = job.out
    # Code fixes from scripted offline models: two failed tests on one table, two fixes, one reconciled.
    assert "Code-fix agent from the settings: " in out
    assert "Code fixes from scripted offline models (FunctionModel; nothing goes to a vendor):" in out
    assert "failed test 'Loan terms of at most four years' on 'features' (line 21): 445 rows" in out
    assert "2 fixes proposed, 1 after reconciliation: Both clips kept, one after the other." in out
    assert ("   features = prepared.drop(columns=[\"approved\"])\n"
            "  +features[\"loan_amount\"] = features[\"loan_amount\"].clip(upper=4 * features[\"income\"])\n"
            "  +features[\"loan_duration_months\"] = features[\"loan_duration_months\"].clip(upper=48)\n"
            "   target = prepared[\"approved\"]") in out
    # Code assessment on the example's scan: its batches, the documented states, an offline run, the LLM status.
    assert "Code batches of credit_pipeline.py at 50 lines: 1-27\n" in out
    assert re.search(r"Documentation metadata: \d+ of 13 recorded states \(models, source and terminal data\)", out)
    assert ("Code assessment with an offline stand-in (TestModel): 1 request(s) for 1 batch(es); sections: Summary, "
            "Immediate Fixes, Analysis of Lineage, Code Quality and Maintainability, Assessment of Models, "
            "Analysis of Performance and Optimization Opportunities\n") in out
    assert ('LLM status reply (LLM off): {"type": "llm_enabled", "llm_enabled": false, "llm_provider": false, '
            '"llm_key": false}\n') in out


def test_daemon_child(job):
    out = job.out
    # Its pong, the example's scan and top recommendations, the best one as a test, and exit.
    assert ('Daemon child (python -P -m vexo_lanthor.engine.daemons.full.daemon): first reply '
            '{"type": "pong", "result": null}\n') in out
    assert re.search(r"\n  scan of credit_pipeline\.py: \d+ objects, \d+ edges, scan error null; top recommendations: "
                     r"\w+ \(line \d+, rank \d+\)(, \w+ \(line \d+, rank \d+\)){2}\n", out)
    assert re.search(r"\n  test \w+: test_ran True, \d+ issues, reply ends with test_id True\n", out)
    assert re.search(r"\n  exit: 'BYE!', status 0; daemon section \d+\.\d s \(started \d+\.\d s earlier, "
                     r"beside the other sections\)\n", out)


def test_spark_sections(job):
    out = job.out
    if java_missing() is not None:
        assert out.count("Spark sections skipped: no Java runtime") == 1
        return
    assert re.search(r"Spark frame of 'credit': content hash ([0-9a-f]{16}), after a reshuffle \1\n", out)
    assert "  categorical columns by their share of distinct values: age_group, approved, credit_history," in out
    assert re.search(r"  income histogram: (\d+\.\d-\d+\.\d: \d+, ){4}\d+\.\d-\d+\.\d: \d+\n", out)
    # The split checksums add up to the content hash of the whole frame.
    content = re.search(r"Spark frame of 'credit': content hash ([0-9a-f]{16})", out).group(1)
    sizes = re.search(r"Spark dataset: ([\d,]+) training, ([\d,]+) validation, 0 testing rows; "
                      r"checksums [0-9a-f]{16}, [0-9a-f]{16}, 0{16}, overall ([0-9a-f]{16})\n", out)
    assert sum(int(n.replace(",", "")) for n in sizes.group(1, 2)) == 3000 and sizes.group(3) == content
    assert re.search(r"  Spark bias dataset \(protected 'gender'\): "
                     r"approval rate male 0\.\d{3}, female 0\.\d{3}\n", out)
    assert re.search(r"  rows where .+: ([\d,]+) in Spark, \1 in pandas\n", out)
    assert re.search(r"Spark drift of income between the sample's halves: KS statistic (\d\.\d{4}) \(pandas \1\), "
                     r"psi (\d\.\d{4}) \(pandas \2\)\n", out)
    assert re.search(r"  random forest predictions in the Spark executors: ([\d,]+) approvals of 3,000 rows "
                     r"\(pandas \1\)\n", out)
    assert re.search(r"  Spark metrics of the forest: accuracy (\d\.\d{4}) \(pandas \1\), "
                     r"demographic-parity gap male - female ([+-]\d\.\d{4}) \(pandas \2\)\n", out)


@pytest.fixture
def job_stores(job, monkeypatch):
    """This process's analysis and engine stores switched to the job's two stores, for one test."""
    from vexo_lanthor.core.db.models import session as analysis_session
    from vexo_lanthor.engine.db import db as engine_store

    for name in ("VEXO_LANTHOR_DSN", "VEXO_DSN"):
        monkeypatch.setenv(name, job.env[name])
    for module, registry in ((analysis_session, "_Session"), (engine_store, "_scoped_session")):
        for attribute, value in (("_dsn", None), ("_engine", None), (registry, None), ("__migrated", False)):
            monkeypatch.setattr(module, attribute, value)
    yield
    for module, registry in ((analysis_session, "_Session"), (engine_store, "_scoped_session")):
        if getattr(module, registry) is not None:
            getattr(module, registry).remove()
        if module._engine is not None:
            module._engine.dispose()


def test_a_second_run_finds_the_first_runs_snapshot_scans_and_logs(job, job_stores, capsys):
    from vexo_lanthor._tour import engine, library
    from vexo_lanthor._tour.common import SAMPLE
    from vexo_lanthor.core.utils import load_sample

    library.show_project(load_sample(SAMPLE))
    engine.show_test_runner(engine.scan_example_pipeline())
    again = capsys.readouterr().out
    assert "Project 'credit-demo': 1 stored snapshot(s)\n  latest 'credit run 1'" in again
    assert len(re.findall(r"\n    Scan \d+: [A-Z ]+, COMPLETED, \d+ issues", again)) == 7
    assert "Snapshot 'credit run 2' stored" in again
    # Only this run's test runs are listed, not the first run's logged ones.
    assert re.search(r"log rows of this run: accuracy_metrics \(\d+ issues\), z_score \(\d+ issues\)\n", again)
