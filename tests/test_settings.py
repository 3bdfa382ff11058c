"""Setting look-ups: the environment first, then the per-user `.env` file, which counts only while it can be loaded
and reads as written; settings the process holds change only by their update."""

import pytest

from vexo_lanthor import settings


@pytest.mark.parametrize("broken", [b"OPENAI_API_KEY=sk-\x00x\n", b"\xff\xfe=1\n", b"BAD\x00NAME=1\n"])
def test_a_settings_file_that_cannot_be_loaded_is_left_out_until_mended(user_dirs, monkeypatch, broken):
    for name in ("OPENAI_API_KEY", "VEXO_LLM_ENABLED"):
        monkeypatch.delenv(name, raising=False)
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
