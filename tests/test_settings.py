"""Setting look-ups: the environment first, then the per-user `.env` file, which counts only while it can be loaded
and reads as written; settings the process holds change only by their update."""

import os
import re

import pytest
from support.agents import unset

from vexo_lanthor import settings


@pytest.mark.parametrize("broken", [b"OPENAI_API_KEY=sk-\x00x\n", b"\xff\xfe=1\n", b"BAD\x00NAME=1\n"])
def test_a_settings_file_that_cannot_be_loaded_is_left_out_until_mended(user_dirs, monkeypatch, broken):
    unset(monkeypatch, "OPENAI_API_KEY", "VEXO_LLM_ENABLED")
    data, _config = user_dirs
    data.mkdir(parents=True)
    dotenv = data / ".env"
    dotenv.write_bytes(b"VEXO_LLM_ENABLED=1\n" + broken)
    assert settings.get_setting("OPENAI_API_KEY") is None and settings.get_setting("VEXO_LLM_ENABLED") is None
    assert not settings.llm_enabled()
    dotenv.write_bytes(b"VEXO_LLM_ENABLED=1\nOPENAI_API_KEY=sk-x\n")
    assert settings.get_setting("OPENAI_API_KEY") == "sk-x" and settings.llm_enabled()


def test_a_value_in_the_settings_file_reads_back_as_written(user_dirs, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    data, _config = user_dirs
    data.mkdir(parents=True)
    (data / ".env").write_text("OPENAI_API_KEY='sk-${HOME}-$USER'\n", encoding="utf-8")
    assert settings.get_setting("OPENAI_API_KEY") == "sk-${HOME}-$USER"


@pytest.fixture
def held():
    yield settings.hold_settings
    settings.release_held_settings()


def test_held_settings_change_only_by_their_update(user_dirs, monkeypatch, held):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-held")
    monkeypatch.delenv("VEXO_LLM_ENABLED", raising=False)
    held(settings.LLM_SETTINGS)
    # What the code run in the process sets later is not what the process acts on.
    monkeypatch.setenv("OPENAI_API_KEY", "sk-script")
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setenv("VEXO_TOKEN", "not held")
    assert settings.get_setting("OPENAI_API_KEY") == "sk-held" and not settings.llm_enabled()
    assert settings.get_setting("VEXO_TOKEN") == "not held"
    settings.update_held_settings({"OPENAI_API_KEY": None, "GOOGLE_API_KEY": "g-1", "VEXO_LLM_ENABLED": "1",
                                   "VEXO_TOKEN": "ignored"})
    assert settings.get_setting("OPENAI_API_KEY") is None and settings.get_setting("GOOGLE_API_KEY") == "g-1"
    assert settings.llm_enabled() and settings.get_setting("VEXO_TOKEN") == "not held"
    settings.release_held_settings()
    assert settings.get_setting("OPENAI_API_KEY") == "sk-script"


# ---------------------------------------------------------------- the user's own folders and files



def _shaped(path, shape):
    if shape == "fifo":
        os.mkfifo(path)
    elif shape == "link":
        target = path.parent / "target"
        target.write_bytes(b"A=1\n")
        path.symlink_to(target)
    elif shape == "folder":
        path.mkdir()
    elif shape == "open to others":
        path.write_bytes(b"A=1\n")
        path.chmod(0o646)
    elif shape == "another user's":
        path.write_bytes(b"A=1\n")
        os.chown(path, 65534, 65534)


SHAPES = [("fifo", "it is no regular file"), ("link", "it is a link"), ("folder", "it is a folder"),
          ("open to others", "others may write to it (mode 0646)"),
          pytest.param("another user's", "it belongs to user id 65534",
                       marks=pytest.mark.skipif(os.geteuid() != 0, reason="changing an owner needs root"))]


@pytest.mark.parametrize("shape, reason", SHAPES)
def test_a_file_not_the_users_own_is_refused_by_name_without_waiting(tmp_path, shape, reason):
    path = tmp_path / ".env"
    _shaped(path, shape)
    with pytest.raises(settings.NotUsersOwnError) as refused:
        settings.read_own_file(path)
    assert str(refused.value) == f"{path} is not a file of this user's own" and refused.value.reason == reason


def test_the_users_own_file_is_read_and_a_missing_one_is_missing(tmp_path):
    path = tmp_path / ".env"
    path.write_bytes(b"A=1\n")
    path.chmod(0o600)
    assert settings.read_own_file(path) == b"A=1\n"
    with pytest.raises(FileNotFoundError):
        settings.read_own_file(tmp_path / "missing")
    # A folder others may write to: its files are refused, whoever made them.
    tmp_path.chmod(0o777)
    try:
        with pytest.raises(settings.NotUsersOwnError, match=re.escape(f"{tmp_path} is not a folder")):
            settings.read_own_file(path)
    finally:
        tmp_path.chmod(0o700)


@pytest.mark.parametrize("entry", [".env", "session", "capture_targets.yml", "vexo_lanthor_engine.db"])
def test_the_data_folder_refusal_names_the_entry_and_what_to_do(user_dirs, entry):
    data = user_dirs[0]
    data.mkdir(parents=True)
    assert settings.data_folder_refusal() is None
    os.mkfifo(data / entry)
    refusal = settings.data_folder_refusal()
    assert refusal.startswith(f"{data / entry} is not a file of this user's own (it is no regular file)")
    assert "chown" in refusal and "chmod go-w" in refusal
    # Settings lookups leave such a .env out instead of waiting on it.
    assert settings.get_setting("VEXO_NO_SUCH_SETTING") is None


AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="handing a folder to another user needs root")


def _foreign_folder(path, shape):
    """Make `path` a folder that is not the user's own, of the given shape."""
    if shape == "link":
        target = path.parent / "elsewhere"
        target.mkdir(mode=0o700)
        path.symlink_to(target)
        return target
    path.mkdir()
    if shape == "open to others":
        path.chmod(0o777)
    else:
        os.chown(path, 65534, 65534)
        path.chmod(0o755)
    return path


FOLDER_SHAPES = [("open to others", "others may write to it (mode 0777)"), ("link", "it is a link"),
                 pytest.param("another user's", "it belongs to user id 65534", marks=AS_ROOT)]


def _data_writes():
    from vexo_lanthor.engine.daemons.utils import get_or_create_dotenv
    from vexo_lanthor.engine.telemetry import utils as telemetry_utils

    def user_id(_dirs):
        telemetry_utils.get_anonymous_user_id.cache_clear()
        return telemetry_utils._get_or_create_fallback_id()

    return [
        ("configuration", "vexo-userid.txt", user_id),
        ("configuration", "session.key", lambda _dirs: settings.installation_key("VEXO_NO_SUCH_KEY", "session.key")),
        ("data", ".env", lambda _dirs: get_or_create_dotenv()),
        ("data", "session", lambda dirs: settings.write_private_file(dirs[0] / "session", b"token")),
    ]


@pytest.mark.parametrize("shape, reason", FOLDER_SHAPES)
@pytest.mark.parametrize("which, name, write", _data_writes(), ids=lambda v: v if isinstance(v, str) else "")
def test_a_folder_made_by_another_after_the_check_receives_no_file(user_dirs, monkeypatch, which, name, write,
                                                                      shape, reason):
    """The per-user folders pass the check while missing; another user then makes one (or swaps a link in):
    the write that follows is refused by the folder's name, and nothing lands in it."""
    monkeypatch.delenv("VEXO_NO_SUCH_KEY", raising=False)
    assert settings.data_folder_refusal() is None
    folder = user_dirs[0] if which == "data" else user_dirs[1]
    folder.parent.mkdir(parents=True)
    landed = _foreign_folder(folder, shape)
    with pytest.raises(Exception) as refused:
        write(user_dirs)
    chain = [refused.value, refused.value.__context__, refused.value.__cause__]
    own = [error for error in chain if isinstance(error, settings.NotUsersOwnError)]
    # The .env's refusal goes on to say what to do; every refusal starts by naming the folder.
    assert own and str(own[0]).startswith(f"{folder} is not a folder of this user's own") and own[0].reason == reason
    assert list(landed.iterdir()) == []


@pytest.mark.parametrize("shape, reason", FOLDER_SHAPES)
def test_a_configuration_folder_not_the_users_own_is_refused_at_start_by_name(user_dirs, shape, reason):
    user_dirs[1].parent.mkdir(parents=True)
    _foreign_folder(user_dirs[1], shape)
    refusal = settings.data_folder_refusal()
    assert refusal.startswith(f"{user_dirs[1]} is not a folder of this user's own ({reason})"), refusal


def test_private_files_are_made_in_the_checked_folder_with_owner_only_access(user_dirs):
    path = user_dirs[1] / "vexo-userid.txt"
    settings.write_private_file(path, b"first", exclusive=True)
    with pytest.raises(FileExistsError):
        settings.write_private_file(path, b"second", exclusive=True)
    settings.write_private_file(path, b"third")
    assert settings.read_own_file(path) == b"third"
    assert oct(path.stat().st_mode & 0o777) == "0o600" and oct(path.parent.stat().st_mode & 0o777) == "0o700"
    # No temporary file is left beside it.
    assert sorted(entry.name for entry in path.parent.iterdir()) == ["vexo-userid.txt"]
