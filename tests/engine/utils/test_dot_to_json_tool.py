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
OUTPUTS = (Path("/tmp/dot_to_json.dot"), Path("/tmp/dot_to_json.json"))


def run_tool(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", MODULE, *arguments], cwd=cwd, capture_output=True, text=True, timeout=600
    )


def stamps():
    return [(path.stat().st_ino, path.stat().st_mtime_ns) if path.exists() else None for path in OUTPUTS]


def test_without_an_argument_it_prints_the_usage_line_and_writes_nothing(tmp_path):
    before = stamps()
    completed = run_tool(cwd=tmp_path)
    assert completed.returncode == 1
    tool_path = Path(vexo_lanthor.__file__).parent / "engine" / "utils" / "dot_to_json.py"
    assert completed.stderr.splitlines() == [f"Usage: {tool_path} script.py"]
    assert stamps() == before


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
def test_a_script_in_a_subfolder_is_scanned_there_and_both_files_are_written(tmp_path):
    # A planted link at an output path is replaced, never written through.
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    for path in OUTPUTS:
        path.unlink(missing_ok=True)
    OUTPUTS[0].symlink_to(victim)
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
    completed = run_tool("./project//pipeline.py", "ignored", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert victim.read_text() == "keep"
    assert not OUTPUTS[0].is_symlink()
    assert (folder / "ran_here.txt").read_text() == "project/pipeline.py"
    dot_text = OUTPUTS[0].read_text()
    assert dot_text.startswith('digraph "full-lineage"')
    document = json.loads(OUTPUTS[1].read_text())
    labels = {record.get("label") for record in document["objects"]}
    assert {"df", "df2"} <= labels
    # Read back from DOT text: every attribute is text.
    assert all(isinstance(record["fontsize"], str) for record in document["objects"] if "fontsize" in record)
    assert os.stat(OUTPUTS[1]).st_size > 0
