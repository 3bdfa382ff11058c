"""The main job runs end to end on the bundled sample data, started the way the README starts it."""

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent


def demo_command() -> list[str]:
    """The interpreter line that ``./bootstrap.sh demo`` runs after its set-up."""
    script = (REPO / "bootstrap.sh").read_text(encoding="utf-8")
    found = re.search(r'^\s*demo\)\s*setup;\s*exec\s+(.+?)\s+"\$@"\s*;;', script, re.MULTILINE)
    assert found, "bootstrap.sh has no demo command"
    return shlex.split(found.group(1))


def test_main_job_trains_scores_and_reports_gaps(tmp_path):
    command = demo_command()
    if not (REPO / command[0]).exists():
        if os.environ.get("CI"):
            pytest.fail(f"{command[0]} is missing: the set-up did not run")
        pytest.skip(f"{command[0]} is missing: run ./bootstrap.sh setup first")
    # Exactly as the README runs it: from the repository root, where the
    # source tree sits beside the installed package, and without the test
    # run's import-path settings.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONSAFEPATH", "PYTHONPATH")}
    # Both runs on stores of their own, shared by no other test (or worker).
    env["VEXO_LANTHOR_DSN"] = f"sqlite:///{tmp_path / 'vexo_lanthor_core.db'}"
    env["VEXO_DSN"] = f"sqlite:///{tmp_path / 'vexo_lanthor_engine.db'}"
    result = subprocess.run(command, cwd=REPO, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    # A second run on the same store finds the first run's snapshot and its scans.
    again = subprocess.run(command, cwd=REPO, env=env, capture_output=True, text=True, timeout=600)
    assert again.returncode == 0, again.stderr
    assert "Project 'credit-demo': 1 stored snapshot(s)\n  latest 'credit run 1'" in again.stdout
    assert len(re.findall(r"\n    Scan \d+: [A-Z ]+, COMPLETED, \d+ issues", again.stdout)) == 7
    assert "Snapshot 'credit run 2' stored" in again.stdout
    assert "Sample data 'credit': 3,000 rows" in out
    assert re.search(r"Content checksum: [0-9a-f]{32}\n", out)
    assert "Dataset 'credit': 2,100 training, 900 validation, 0 testing rows; checksum " in out
    accuracy = float(re.search(r"accuracy (\d\.\d+) on 900 test rows", out).group(1))
    assert 0.6 < accuracy <= 1.0
    # The sample data is generated with a deliberate disadvantage for these groups.
    assert "age_group == 18-25" in out
    assert "Bias dataset 'credit': protected attribute 'gender', 2,100 training / 900 validation rows" in out
    assert re.search(r"demographic_parity +male \d\.\d{3} +female \d\.\d{3} +gap [+-]\d\.\d{3}", out)
    assert "Project 'credit-demo': 0 stored snapshot(s)" in out
    assert re.search(r"Snapshot 'credit run 1' stored; most significant features: \w+(, \w+){4}\n", out)
    assert re.search(r"Charted columns of the base dataset: \d+", out)
    assert re.search(r"Stored Scan \d+ \(BIAS METRICS\) of snapshot 'credit run 1': completed, 2 segments", out)
    assert re.search(r"Drift of income between the two halves of the sample: psi \d\.\d{4}", out)
    assert "issue accuracy_below_threshold" in out
    assert "scan_drift_metrics: 1 issues (income)" in out
    assert re.search(r"check_valid_uuid +0\n", out)
    assert re.search(r"kolmogorov_smirnov +\d\.\d{4}", out)
    assert re.search(r"scan_missing_data +missing_data_above_threshold \d+/13", out)
    assert re.search(r"Error-rate tree on 900 test rows \(overall \d\.\d{3}\): \d+ nodes", out)
    assert "Code scan of credit_pipeline.py: 12 named data states, scan error: none" in out
    assert "model model (line 24): trained on X_train / y_train, validated on X_test / y_test" in out
    assert "accuracy metric RCA Decision Tree: top 3 segments" in out
    assert re.search(r"Skew RCA Decision Tree approved: top \d segments", out)
    assert re.search(r"accuracy metric RCA Decision Tree over the dataset's 900 validation rows: \d+ nodes", out)
    assert re.search(r"z_score +v2\.0\.0 +\d+ issues", out)
    assert re.search(r"pandas_logic_test +v2\.0\.0 +\d+ issues", out)
    assert "Rule clean-up of 12 rules: 10 without repeats" in out
    assert "LLM Validated = False" in out
    assert re.search(r"expect_column_values_to_be_between +\d+ of +3,000 tested +features \['age'\]", out)
    assert re.search(r"unrecognized_category +1 of +\d+ tested +features \['purpose'\]", out)
    assert re.search(r"duplicate_record +20 of +3,010 tested", out)
    for scan in ("MISSING DATA", "DATA ISSUES", "BIAS METRICS RCA", "DRIFT METRICS RCA", "LEAKAGE SOURCES",
                 "ACCURACY METRICS RCA"):
        assert re.search(rf"Scan \d+ \({scan}\): COMPLETED, \d+ segments, \d+ issues", out), scan
    assert f"Analysis store: {tmp_path / 'vexo_lanthor_core.db'}\n" in out
    assert re.search(r"Accuracy RCA \(test split, accuracy below 0\.8\): \d+ segments, \d+ issues", out)
    assert re.search(r"accuracy_RCA_below_threshold +tested +\d+, found +\d+", out)
    assert re.search(r"feature_drift_RCA_above_threshold +tested +\d+, found +\d+", out)
    assert re.search(r"EDA segment tree on 'approved': \d+ segments", out)
    assert re.search(r"Skew tree for gender \(approval-rate gap above 0\.1\): \d+ segments", out)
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
