"""Model tests of a classifier and a regressor fitted on arrays, lists and tables, through a daemon child's
scan and test requests as the editor sends them: every model test recommended runs."""

import pytest
from support import scripts

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1200)]


@pytest.mark.parametrize("pairing", ["arrays", "lists", "frame and arrays", "array and series"])
def test_every_model_test_runs_in_a_daemon_child(daemon, tmp_path, pairing):
    path = tmp_path / "orders_model_inputs.py"
    path.write_text(scripts.model_inputs_variant(pairing), encoding="utf-8")
    records = daemon.ask(scan_request(str(path), workspace=tmp_path), "recommendations", 600,
                         filename=str(path))["result"]
    model_tests = [record for record in records if record["alias"] in ("accuracy_metrics", "feature_drift")]
    assert sorted(record["alias"] for record in model_tests) == ["accuracy_metrics", "feature_drift", "feature_drift"]
    for record in model_tests:
        result = daemon.ask({"action": "test", "test_id": record["test_id"], "path": str(path),
                             "line_no": record["line_no"], "test_config": record["content"]}, "test_result", 600)
        assert result["result"]["test_ran"] is True, (pairing, record["alias"], result["result"])
