"""A daemon child whose per-user data folder, or a file in it, is not its user's own: made first by another
local user (uid 65534, where the test runs as root and can hand entries to that user), open to others, a
link or a FIFO. The daemon answers every request, naming the entry and what to do; it reads none of the
folder's settings and sends no key anywhere (its vendor is a loopback stand-in that records requests)."""

import os
import shutil
import tempfile
from pathlib import Path

import pytest
from support.loopback_llm import PROXY_VARIABLES, serve_llm_loopback

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild

pytestmark = [pytest.mark.slow, pytest.mark.timeout(300)]

SECOND_USER = 65534
AS_ROOT = pytest.mark.skipif(not (hasattr(os, "geteuid") and os.geteuid() == 0),
                             reason="handing an entry to another user needs root")


def hostile(data, entry, shape, vendor_url):
    """Give `entry` of the data folder (None: the folder itself) the shape; the folder's .env sends prompts
    and keys to `vendor_url`."""
    dotenv = data / ".env"
    dotenv.write_text(f"VEXO_LLM_ENABLED=1\nOPENAI_BASE_URL={vendor_url}/v1\n", encoding="utf-8")
    path = data if entry is None else data / entry
    if entry == CONFIG:
        path = data.parent.parent / "config" / "vexo_lanthor"
        path.mkdir(parents=True, exist_ok=True)
    if shape == "another user's":
        if not path.exists():
            path.write_bytes(b"")
        os.chown(path, SECOND_USER, SECOND_USER)
    elif shape == "open to others":
        path.chmod(0o777 if path.is_dir() else 0o666)
    elif shape == "fifo":
        path.unlink(missing_ok=True)
        os.mkfifo(path)
    elif shape == "link":
        target = Path(tempfile.mkdtemp(prefix="vexo-elsewhere-")) / entry
        target.write_text(dotenv.read_text(encoding="utf-8"), encoding="utf-8")
        path.unlink(missing_ok=True)
        path.symlink_to(target)
    return path


# The configuration folder (the installation id, the keys) is under the data folder's rule.
CONFIG = "the configuration folder"

CASES = [
    pytest.param(CONFIG, "another user's", "folder", marks=AS_ROOT, id="configuration folder of another user"),
    pytest.param(CONFIG, "open to others", "folder", id="configuration folder open to others"),
    pytest.param(None, "another user's", "folder", marks=AS_ROOT, id="folder of another user"),
    pytest.param(".env", "another user's", "file", marks=AS_ROOT, id=".env of another user"),
    pytest.param("session", "another user's", "file", marks=AS_ROOT, id="session of another user"),
    pytest.param(None, "open to others", "folder", id="folder open to others"),
    pytest.param(".env", "fifo", "file", id="FIFO .env"),
    pytest.param("session", "fifo", "file", id="FIFO session"),
    pytest.param(".env", "link", "file", id=".env a link"),
]


@pytest.mark.parametrize("entry, shape, kind", CASES)
def test_a_data_folder_not_the_users_own_is_refused_by_name_and_no_key_leaves(tmp_path, entry, shape, kind):
    with serve_llm_loopback() as vendor:
        child = DaemonChild(tmp_path / "daemon")
        for name in (*PROXY_VARIABLES, "OPENAI_BASE_URL", "OPENAI_API_KEY", "VEXO_LLM_ENABLED"):
            child.env.pop(name, None)
        data = tmp_path / "daemon" / "data" / "vexo_lanthor"
        path = hostile(data, entry, shape, vendor.url)
        script = tmp_path / "daemon" / "home" / "script.py"
        script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n", encoding="utf-8")
        try:
            child.start()
            named = f"{path} is not a {kind} of this user's own"
            update = child.ask({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": "openai",
                                "apiKey": "sk-user-secret"}, "llm_enabled", 60)
            assert update["error"].startswith(named) and "chown" in update["error"], update
            assert update["llm_key"] is False
            for request, kind_of_reply in [
                ({"action": "getAuthenticationState"}, "authenticated"),
                ({"action": "authenticate"}, "authenticated"),
                ({"action": "run_assessment_agent", "path": str(script)}, "refused"),
                ({"action": "llm_chat", "filename": str(script), "message": "m", "option": "assess_quality"},
                 "refused"),
            ]:
                reply = child.ask(request, kind_of_reply, 60)
                assert reply["error"].startswith(named), reply
            child.ping()
            assert child.exit() == 0
        finally:
            child.close()
            if shape == "link":
                shutil.rmtree(Path(os.readlink(path)).parent, ignore_errors=True)
        assert vendor.requests == []
    assert named in child.stdout
    # Nothing was written into the folder: the key is nowhere in it.
    for found in data.rglob("*"):
        if found.is_file() and not found.is_symlink():
            assert b"sk-user-secret" not in found.read_bytes(), found
    if entry == CONFIG:
        assert list(path.iterdir()) == []


@pytest.mark.parametrize("shape, reason", [
    ("open to others", "others may write to it (mode 0777)"),
    pytest.param("another user's", f"it belongs to user id {SECOND_USER}", marks=AS_ROOT),
])
def test_a_data_folder_made_again_by_another_after_start_up_is_refused_as_theirs(tmp_path, shape, reason):
    child = DaemonChild(tmp_path / "daemon")
    for name in (*PROXY_VARIABLES, "OPENAI_BASE_URL", "OPENAI_API_KEY", "VEXO_LLM_ENABLED"):
        child.env.pop(name, None)
    data = tmp_path / "daemon" / "data" / "vexo_lanthor"
    try:
        child.start()
        # Removed and made again meanwhile, not as the user's own.
        shutil.rmtree(data)
        data.mkdir()
        if shape == "another user's":
            os.chown(data, SECOND_USER, SECOND_USER)
        else:
            data.chmod(0o777)
        update = child.ask({"action": "update_LLM_config", "enableLLMIntegration": True, "provider": "openai",
                            "apiKey": "sk-user-secret"}, "llm_enabled", 60)
        assert update["error"] == (
            f"{data} is not a folder of this user's own ({reason}): the daemon reads and writes nothing of its data "
            "folder. Remove it, or make it yours and closed to others (chown to your user, chmod go-w), then start "
            "the daemon again"), update
        assert list(data.iterdir()) == []
        child.ping()
        assert child.exit() == 0
    finally:
        child.close()
