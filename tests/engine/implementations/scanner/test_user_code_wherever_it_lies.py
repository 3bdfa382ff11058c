"""User code is decided by where a file lies against the library folders alone: a project under the temporary
folder (a repository cloned there) is the user's, its helper modules are read again at each scan, and another
project's module of the same name is that project's own. Library code is what lies under the interpreter's and
the installed packages' folders."""

import json
import os
import sysconfig

import pandas
import pytest
from support.code_scanner import EVERY_SCAN, shared_scanner

from vexo_lanthor.engine.implementations.scanner.code_scanner import library_folders
from vexo_lanthor.engine.implementations.scanner.helpers.user_code_registry import is_library_file

HELPER = """\
import pandas as pd

ROWS = {rows}


def load(count):
    table = pd.DataFrame({{"{column}": range(count)}})
    return table
"""
MAIN = "import helpers\nframe = helpers.load(helpers.ROWS)\n"


def project(folder, rows, column="a"):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "helpers.py").write_text(HELPER.format(rows=rows, column=column), encoding="utf-8")
    (folder / "main.py").write_text(MAIN, encoding="utf-8")
    return folder


def scan_project(scan, folder, monkeypatch):
    """(rows of the script's frame, the labels its lineage records) of a scan of the project's main script,
    with the project's folder on the import path as the daemon puts it."""
    with monkeypatch.context() as patched:
        patched.syspath_prepend(str(folder))
        scan_globals = {"__name__": "__main__", "__file__": str(folder / "main.py")}
        result = scan(MAIN, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    labels = {record.get("label") for record in json.loads(result.create_full_lineage_graph("json"))["objects"]}
    return len(scan_globals["frame"]), labels


# Under the temporary folder as pytest makes it, and under a folder that merely starts like it.
PLACES = ["tmp", "tmp-named"]


@pytest.fixture(params=PLACES)
def place(request, tmp_path):
    return tmp_path if request.param == "tmp" else tmp_path / "tmpdata" / "clone"


@pytest.mark.parametrize("scan", [EVERY_SCAN[0], EVERY_SCAN[2]], ids=lambda scan: scan.__name__)
def test_an_edited_helper_is_read_again_and_another_projects_module_is_its_own(scan, place, monkeypatch):
    assert str(place).startswith("/tmp")
    first = project(place / "first", rows=4)
    rows, labels = scan_project(scan, first, monkeypatch)
    # The helper's own statements are the user's: its table is recorded.
    assert rows == 4 and "table" in labels
    project(first, rows=2)
    assert scan_project(scan, first, monkeypatch)[0] == 2
    second = project(place / "second", rows=1, column="b")
    assert scan_project(scan, second, monkeypatch)[0] == 1


def test_library_folders_are_the_interpreters_and_the_installed_packages():
    folders = library_folders()
    assert sysconfig.get_path("stdlib") in folders
    # The folder the running pandas was installed in, however it came onto the import path.
    assert any(is_library_file(pandas.__file__, [folder]) for folder in folders)
    assert not any(folder.rstrip(os.sep) in ("", "/tmp") for folder in folders)
    scanner = shared_scanner()
    assert not scanner.tracer_scanner.user_code_registry.is_user_code_file(pandas.__file__)
    assert scanner.tracer_scanner.user_code_registry.is_user_code_file("/tmp/clone/helpers.py")


# Run by the interpreter of an environment made in the project's own folder: a helper edited between two
# scans is read again, and the environment's installed packages stay library code.
IN_ITS_OWN_ENVIRONMENT = """
import json, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
from vexo_lanthor.engine.implementations.scanner.code_scanner import library_folders
import pandas

folder = Path(sys.argv[1])
scanner = DebuggerCodeScanner()
rows = []
for count in (100, 300):
    (folder / "helpers.py").write_text(sys.argv[2].format(rows=count, column="a"), encoding="utf-8")
    scan_globals = {"__name__": "__main__", "__file__": str(folder / "main.py")}
    result = scanner.scan_code((folder / "main.py").read_text(encoding="utf-8"), scan_globals=scan_globals)
    assert result.scan_errors is None, result.scan_errors
    rows.append(len(scan_globals["frame"]))
registry = scanner.tracer_scanner.user_code_registry
print(json.dumps({"prefix": sys.prefix, "rows": rows, "folders": sorted(library_folders()),
                  "pandas_is_library": not registry.is_user_code_file(pandas.__file__),
                  "helper_is_users": registry.is_user_code_file(str(folder / "helpers.py"))}))
"""


@pytest.mark.slow
def test_a_project_that_is_its_own_environments_root_keeps_its_modules_as_the_users(tmp_path):
    import site
    import subprocess
    import venv

    folder = project(tmp_path / "project", rows=100)
    venv.EnvBuilder(with_pip=False).create(folder)
    python = folder / "bin" / "python"
    # The environment sees this run's installed packages (a `.pth` file), as one with them installed would.
    packages = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                              capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    os.makedirs(packages, exist_ok=True)
    with open(os.path.join(packages, "run_packages.pth"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(site.getsitepackages()) + "\n")
    done = subprocess.run([python, "-c", IN_ITS_OWN_ENVIRONMENT, str(folder), HELPER], capture_output=True,
                          text=True, timeout=240, cwd=folder)
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert os.path.samefile(seen["prefix"], folder)
    assert seen["rows"] == [100, 300]
    assert seen["helper_is_users"] and seen["pandas_is_library"]
    assert str(folder) not in seen["folders"] and packages in seen["folders"]
