"""Setting look-ups: the environment first, then the per-user `.env` file, which counts only while it can be loaded."""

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
