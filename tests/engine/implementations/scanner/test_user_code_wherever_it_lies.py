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
