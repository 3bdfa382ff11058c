"""The lineage export tool, started as the main program of `dot_to_json` in a child interpreter."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vexo_lanthor

MODULE = "vexo_lanthor.engine.utils.dot_to_json"
NAMES = ("dot_to_json.dot", "dot_to_json.json")


@pytest.fixture
def temporary(tmp_path):
    """The tool's temporary folder (``TMPDIR``), the test's own: no two tests share its outputs."""
    folder = tmp_path / "temporary"
    folder.mkdir()
    return folder


def run_tool(*arguments, cwd, temporary):
    return subprocess.run(
        [sys.executable, "-m", MODULE, *arguments], cwd=cwd, capture_output=True, text=True, timeout=600,
        env={**os.environ, "TMPDIR": str(temporary)},
    )


def test_the_outputs_are_in_tmp_or_in_the_folder_tmpdir_names(monkeypatch, tmp_path):
    from vexo_lanthor.engine.utils import dot_to_json

    monkeypatch.delenv("TMPDIR", raising=False)
    assert [dot_to_json._output_path(path) for path in (dot_to_json.DOT_OUTPUT, dot_to_json.JSON_OUTPUT)] == [
        f"/tmp/{name}" for name in NAMES]
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    assert [dot_to_json._output_path(path) for path in (dot_to_json.DOT_OUTPUT, dot_to_json.JSON_OUTPUT)] == [
        str(tmp_path / name) for name in NAMES]


def test_without_an_argument_it_prints_the_usage_line_and_writes_nothing(tmp_path, temporary):
    completed = run_tool(cwd=tmp_path, temporary=temporary)
    assert completed.returncode == 1
    tool_path = Path(vexo_lanthor.__file__).parent / "engine" / "utils" / "dot_to_json.py"
    assert completed.stderr.splitlines() == [f"Usage: {tool_path} script.py"]
    assert list(temporary.iterdir()) == []


def test_the_usage_path_neither_loads_the_scanner_nor_warns(tmp_path):
    program = textwrap.dedent(
        f"""
        import runpy, sys
        sys.argv = ["tool"]
        try:
            runpy.run_module("{MODULE}", run_name="__main__", alter_sys=True)
        except SystemExit as finished:
            print(finished.code, "vexo_lanthor.engine.implementations.scanner.code_scanner" in sys.modules)
        """
    )
    completed = subprocess.run(
        [sys.executable, "-W", "error::RuntimeWarning", "-c", program],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["1", "False"]


@pytest.mark.slow
def test_a_script_in_a_subfolder_is_scanned_there_and_both_files_are_written(tmp_path, temporary):
    # A planted link at an output path is replaced, never written through.
    outputs = [temporary / name for name in NAMES]
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    outputs[0].symlink_to(victim)
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "pipeline.py").write_text(
        textwrap.dedent(
            """
            import os
            import pandas as pd
            df = pd.DataFrame({'a': [1, 2]})
            df2 = df[df.a > 1]
            with open("ran_here.txt", "w") as marker:
                marker.write(__file__)
            raise RuntimeError("half-way")
            """
        )
    )
    completed = run_tool("./project//pipeline.py", "ignored", cwd=tmp_path, temporary=temporary)
    assert completed.returncode == 0, completed.stderr
    assert victim.read_text() == "keep"
    assert not outputs[0].is_symlink()
    assert (folder / "ran_here.txt").read_text() == "project/pipeline.py"
    dot_text = outputs[0].read_text()
    assert dot_text.startswith('digraph "full-lineage"')
    document = json.loads(outputs[1].read_text())
    labels = {record.get("label") for record in document["objects"]}
    assert {"df", "df2"} <= labels
    # Read back from DOT text: every attribute is text.
    assert all(isinstance(record["fontsize"], str) for record in document["objects"] if "fontsize" in record)
    assert os.stat(outputs[1]).st_size > 0
