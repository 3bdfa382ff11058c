"""Reading the user's script or notebook, entering its folder, the daemon's .env file, request values."""

import json
import os
import stat
import sys
from pathlib import Path

import pytest

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.daemons.utils import chdir_project_workspace, get_file_source, working_directory


def notebook(path, *cells):
    path.write_text(json.dumps({"cells": list(cells), "metadata": {}, "nbformat": 4}), encoding="utf-8")
    return str(path)


def code(*lines):
    return {"cell_type": "code", "source": list(lines), "outputs": [], "execution_count": None}


@pytest.mark.parametrize("name", ["nb.ipynb", "nb.IPYNB"])
def test_notebook_code_cells_joined(tmp_path, name):
    path = notebook(tmp_path / name, code("a = 1\n", "b = 2"),
                    {"cell_type": "markdown", "source": "# not code"}, code("c = 3"), code("d = 'é'\n"), code("e"))
    assert get_file_source(path) == "a = 1\nb = 2\nc = 3\nd = 'é'\n\ne"


def test_notebook_edge_cases(tmp_path):
    assert get_file_source(notebook(tmp_path / "empty.ipynb", {"cell_type": "raw", "source": "x"})) == ""
    # A cell whose source is one text, as notebook files may have it, beside a list-of-lines cell.
    one_text = {"cell_type": "code", "source": "a = 1\nb = 2", "outputs": [], "execution_count": None}
    assert get_file_source(notebook(tmp_path / "text.ipynb", one_text, code("c = 3"))) == "a = 1\nb = 2\nc = 3"
    with pytest.raises(AssertionError, match=r"^cell 2 of notebook .*bad\.ipynb: its source is neither"):
        get_file_source(notebook(tmp_path / "bad.ipynb", code("a"), {"cell_type": "code", "source": 7}))
    with pytest.raises(json.JSONDecodeError):
        (tmp_path / "broken.ipynb").write_text("{", encoding="utf-8")
        get_file_source(str(tmp_path / "broken.ipynb"))
    # Another suffix after the notebook's is a plain file.
    (tmp_path / "nb.ipynb.bak").write_text("plain\n", encoding="utf-8")
    assert get_file_source(str(tmp_path / "nb.ipynb.bak")) == "plain\n"


def test_plain_file_is_read_afresh(tmp_path):
    path = tmp_path / "job.py"
    path.write_text("x = 1\ny = 2\n", encoding="utf-8")
    assert get_file_source(str(path)) == "x = 1\ny = 2\n"
    path.write_text("x = 3\n", encoding="utf-8")
    assert get_file_source(str(path)) == "x = 3\n"
    path.unlink()
    with pytest.raises(utils.UnreadableSourceError, match=f"^{path} no longer exists$"):
        get_file_source(str(path))


@pytest.fixture
def restored():
    cwd, path = Path.cwd(), list(sys.path)
    yield cwd, path
    os.chdir(cwd)
    sys.path[:] = path


def test_working_directory(tmp_path, restored):
    cwd, path = restored
    with working_directory(tmp_path):
        assert Path.cwd() == tmp_path and sys.path[0] == str(tmp_path)
    assert (Path.cwd(), sys.path) == (cwd, path)
    with pytest.raises(KeyError):
        with working_directory(tmp_path):
            raise KeyError("body")
    assert (Path.cwd(), sys.path) == (cwd, path)
    # An entry that is no longer first is left where it is.
    with working_directory(tmp_path):
        sys.path.insert(0, "other")
    assert sys.path[:2] == ["other", str(tmp_path)] and Path.cwd() == cwd


@pytest.fixture
def project(tmp_path):
    (tmp_path / "P" / "src").mkdir(parents=True)
    (tmp_path / "Q").mkdir()
    return tmp_path


@pytest.mark.parametrize("filename, workspace, entered", [
    ("P/src/job.py", "P", "P"),
    ("P/src/job.py", None, "P/src"),
    ("P/src/job.py", "", "P/src"),
    ("P/src/job.py", "P/src/job.py", "P/src"),  # no directory
    ("P/src/job.py", "Q", "P/src"),  # does not hold the file
    ("P/src/job.py", "P/s", "P/src"),  # whole components only
    ("P/src/job.py", "P/src/deeper", "P/src"),  # missing
    (None, "P", "P"),  # no file: no containment test
    ("", None, "."),
    ("P/nowhere/job.py", None, "."),
])
def test_project_folder_choice(project, restored, filename, workspace, entered):
    os.chdir(project)
    with chdir_project_workspace(filename, workspace):
        assert Path.cwd() == (project / entered).resolve()
        # The chosen folder as given; the starting folder when nothing else fits.
        assert sys.path[-1] == (str(project) if entered == "." else entered)
    assert Path.cwd() == project and sys.path == restored[1]


def test_absolute_workspace_holds_a_relative_file(project, restored):
    os.chdir(project)
    with chdir_project_workspace("P/src/job.py", str(project / "P")):
        assert Path.cwd() == project / "P" and sys.path[-1] == str(project / "P")


def test_project_folder_is_restored_after_errors(project, restored, monkeypatch):
    os.chdir(project)
    with pytest.raises(KeyError):
        with chdir_project_workspace("P/src/job.py", "P"):
            raise KeyError("body")
    assert Path.cwd() == project and sys.path == restored[1]
    # The body removed the entry: no error on the way out.
    with chdir_project_workspace("P/src/job.py", "P"):
        sys.path.remove("P")
    assert Path.cwd() == project and sys.path == restored[1]
    # A folder that cannot be entered: its own error, not a complaint about the import path.
    real_chdir = os.chdir

    def refuse(path):
        if str(path) == "P":
            raise PermissionError("no entry")
        real_chdir(path)

    monkeypatch.setattr(os, "chdir", refuse)
    with pytest.raises(PermissionError, match="no entry"):
        with chdir_project_workspace("P/src/job.py", "P"):
            pass
    assert Path.cwd() == project and sys.path == restored[1]


def test_dotenv_is_created_private_once(user_dirs, capsys):
    data, _config = user_dirs
    path = utils.get_or_create_dotenv()
    assert path == data / ".env" and path.read_bytes() == b""
    assert capsys.readouterr().out == f".env file created at {path}\n"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600 and stat.S_IMODE(data.stat().st_mode) == 0o700
    path.write_text("OPENAI_API_KEY=k\n", encoding="utf-8")
    assert utils.get_or_create_dotenv() == path and capsys.readouterr().out == ""
    assert path.read_text(encoding="utf-8") == "OPENAI_API_KEY=k\n"


def test_dotenv_in_an_existing_folder_and_a_directory_in_its_place(user_dirs, capsys):
    data, _config = user_dirs
    data.mkdir(parents=True)
    assert utils.get_or_create_dotenv() == data / ".env"
    assert capsys.readouterr().out.startswith(".env file created at ")
    (data / ".env").unlink()
    (data / ".env").mkdir()
    assert utils.get_or_create_dotenv() == data / ".env" and capsys.readouterr().out == ""


def test_dotenv_that_cannot_be_created(user_dirs, capsys):
    data, _config = user_dirs
    data.parent.mkdir(parents=True)
    data.write_text("a file where the folder belongs", encoding="utf-8")
    with pytest.raises(Exception) as raised:
        utils.get_or_create_dotenv()
    assert str(raised.value) == ("Unable to create .env file automatically. Please try creating a .env file at "
                                 f"location: {data}")
    assert type(raised.value) is Exception and raised.value.__context__ is not None
    assert capsys.readouterr().out == ""


def _data_folder_shaped(data, shape):
    # The data folder as another user may make it again after the daemon started.
    if shape == "link":
        elsewhere = data.parent / "elsewhere"
        elsewhere.mkdir(mode=0o700)
        data.symlink_to(elsewhere)
        return "it is a link"
    data.mkdir()
    if shape == "another user's":
        os.chown(data, 65534, 65534)
        return "it belongs to user id 65534"
    data.chmod(0o777)
    return "others may write to it (mode 0777)"


@pytest.mark.parametrize("shape", [
    "writable by others", "link",
    pytest.param("another user's", marks=pytest.mark.skipif(
        not (hasattr(os, "geteuid") and os.geteuid() == 0), reason="handing a folder to another user needs root")),
])
def test_dotenv_in_a_data_folder_not_the_users_own_is_refused_by_what_it_is(user_dirs, capsys, shape):
    data, _config = user_dirs
    data.parent.mkdir(parents=True)
    reason = _data_folder_shaped(data, shape)
    with pytest.raises(PermissionError) as raised:
        utils.get_or_create_dotenv()
    assert str(raised.value) == (
        f"{data} is not a folder of this user's own ({reason}): the daemon reads and writes nothing of its data "
        "folder. Remove it, or make it yours and closed to others (chown to your user, chmod go-w), then start "
        "the daemon again")
    assert not os.path.lexists(data / ".env") and capsys.readouterr().out == ""


@pytest.mark.parametrize("payload, section, key, value", [
    ({"path": {"file": "job.py", "workspace": "P"}}, "path", "file", "job.py"),
    ({"path": {"file": "job.py"}}, "path", "workspace", None),
    ({"path": {"file": None}}, "path", "file", None),
    ({}, "path", "file", None),
    ({"path": "job.py"}, "path", "file", None),
    ({"path": ["job.py"]}, "path", "file", None),
    ({"path": None}, "path", "file", None),
])
def test_get_value_from_json(payload, section, key, value):
    before = json.dumps(payload)
    assert utils.get_value_from_json(payload, section, key) == value
    assert json.dumps(payload) == before


DEEP = "a/" * 100_000


@pytest.mark.parametrize(("path", "folder", "inside"), [
    ("/work/ws", "/work/ws", True),
    ("/work/ws/job.py", "/work/ws", True),
    ("/work/ws/job.py", "/work/ws/", True),
    ("/work/wsx/job.py", "/work/ws", False),
    ("/work/w", "/work/ws", False),
    ("/work", "/work/ws", False),
    ("/anything/at/all", "/", True),
    (f"/work/ws/{DEEP}job.py", "/work/ws", True),
    (f"/work/wsx/{DEEP}job.py", "/work/ws", False),
    (f"/work/ws/{DEEP}job.py", f"/work/ws/{DEEP}", True),
    (f"/work/ws/{DEEP}job.py", f"/work/ws/{DEEP}a", False),
])
def test_a_path_lies_within_a_folder_by_whole_components(path, folder, inside):
    assert utils.path_within(path, folder) is inside
    if len(path) < 1_000:
        # The parents walk agrees (on a deep path it takes most of a minute).
        assert Path(path).is_relative_to(folder) is inside
