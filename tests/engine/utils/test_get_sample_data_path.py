import sys
import types
from pathlib import Path

import pytest

import vexo_lanthor.engine
from vexo_lanthor.engine.utils.get_sample_data_path import _get_sample_data_path

PACKAGE_ROOT = Path(vexo_lanthor.engine.__file__).parent.parent


def test_migrations_folder_is_the_engine_stores():
    assert _get_sample_data_path("engine/db/migrations") == PACKAGE_ROOT / "engine" / "db" / "migrations"
    assert _get_sample_data_path() == PACKAGE_ROOT / "sample_data"


@pytest.fixture
def engine_file(monkeypatch):
    def set_file(path):
        fake = types.ModuleType("vexo_lanthor.engine")
        fake.__file__ = path
        monkeypatch.setitem(sys.modules, "vexo_lanthor.engine", fake)

    return set_file


@pytest.mark.parametrize(
    "file, folder, expected",
    [
        ("/r/vexo_lanthor/engine/__init__.py", "sample_data", "/r/vexo_lanthor/sample_data"),
        ("/r/vexo_lanthor/engine/__init__.py", "engine/db/migrations", "/r/vexo_lanthor/engine/db/migrations"),
        # Not a source file: data lies in a vexo_lanthor folder beside the module file.
        ("/dist/__init__.pyc", "sample_data", "/dist/vexo_lanthor/sample_data"),
        ("/dist/__init__.PY", "sample_data", "/dist/vexo_lanthor/sample_data"),
        ("/a.py/engine.so", "x", "/a.py/vexo_lanthor/x"),
        ("/r/vexo_lanthor/engine/__init__.py", "/abs/folder", "/abs/folder"),
    ],
)
def test_path_rules(engine_file, file, folder, expected):
    engine_file(file)
    assert _get_sample_data_path(folder) == Path(expected)


def test_missing_file_is_refused(engine_file):
    engine_file(None)
    with pytest.raises(ValueError, match='^Unable to find source for module "vexo_lanthor".$'):
        _get_sample_data_path("engine/db/migrations")
