"""The main job runs end to end on the bundled sample data."""

import re
import subprocess
import sys
from pathlib import Path

import vexo_lanthor


def test_main_job_trains_scores_and_reports_gaps():
    result = subprocess.run([sys.executable, "-m", "vexo_lanthor"], cwd=Path(vexo_lanthor.__file__).parent.parent,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "Sample data 'credit': 3,000 rows" in out
    assert re.search(r"Content checksum: [0-9a-f]{32}\n", out)
    accuracy = float(re.search(r"accuracy (\d\.\d+) on 900 test rows", out).group(1))
    assert 0.6 < accuracy <= 1.0
    # The sample data is generated with a deliberate disadvantage for these groups.
    assert "age_group == 18-25" in out
