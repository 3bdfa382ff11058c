"""Two helper modules binding one name at one line of one function are two statements: each module's state
stays a candidate for tests (the scan reply recommends for both), as two statements of one file would."""

import pytest
from support.code_scanner import EVERY_SCAN

HELPER = """\
import pandas as pd


def load(count):
    table = pd.DataFrame({{"{column}": range(count)}})
    return table
"""
MAIN = "import first_helpers\nimport second_helpers\nleft = first_helpers.load(10)\nright = second_helpers.load(20)\n"


@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_two_helper_modules_binding_one_name_at_one_line_keep_a_candidate_each(scan, tmp_path, monkeypatch):
    (tmp_path / "first_helpers.py").write_text(HELPER.format(column="a"), encoding="utf-8")
    (tmp_path / "second_helpers.py").write_text(HELPER.format(column="b"), encoding="utf-8")
    (tmp_path / "main.py").write_text(MAIN, encoding="utf-8")
    with monkeypatch.context() as patched:
        patched.syspath_prepend(str(tmp_path))
        scan_globals = {"__name__": "__main__", "__file__": str(tmp_path / "main.py")}
        result = scan(MAIN, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    in_helpers = {(state.file.rsplit("/", 1)[-1], state.line_no) for state in result.candidate_test_states
                  if state.file is not None and state.file.endswith("_helpers.py")}
    columns = {tuple(state.value.columns) for state in result.candidate_test_states
               if state.file is not None and state.file.endswith("_helpers.py") and hasattr(state.value, "columns")}
    assert {name for name, _ in in_helpers} == {"first_helpers.py", "second_helpers.py"}
    assert columns == {("a",), ("b",)}
