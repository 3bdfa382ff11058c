"""Settings, per-user folders and per-installation keys.

Everything here is resolved when it is used, never at import, so the daemon's
``.env`` and a test's temporary folders take effect.  A setting comes from the
environment first, then from the per-user ``.env`` file; an empty or blank
value means unset.  A long-lived process may hold some settings as its own copy
(`hold_settings`), which the environment then no longer changes.  No secret is built into the code: a key that must exist is
generated once per installation into a file of mode 0600 in the per-user
configuration folder.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Iterable, Mapping
from pathlib import Path

import platformdirs

APP_NAME = "vexo_lanthor"
DEFAULT_APP_AUTHOR = "vexo"
DOTENV_FILE = ".env"


def dotenv_problem(name: str, value: str | None) -> str | None:
    """What keeps one line of a ``.env`` file out of the environment (a NUL, a malformed name), or None."""
    if not name or "=" in name or "\x00" in name:
        return f"a setting is named {name!r}"
    if value is not None and "\x00" in value:
        return f"the setting {name} holds a NUL character"
    return None


def read_dotenv(path: str | os.PathLike[str]) -> dict[str, str | None]:
    """The settings of the ``.env`` file at ``path``; an error naming the first problem when it cannot be used.

    A file that cannot be read or decoded, or that holds a setting the environment cannot take, is left
    out whole: the daemon's start-up says so and goes on without it.
    """
    from dotenv import dotenv_values

    # Read as written: a key holding "${HOME}" is that text, not the folder.
    values = dotenv_values(path, encoding="utf-8", interpolate=False)
    for name, value in values.items():
        problem = dotenv_problem(name, value)
        if problem is not None:
            raise ValueError(problem)
    return values


def _dotenv_values() -> dict[str, str | None]:
    path = user_data_path() / DOTENV_FILE
    if not path.is_file():
        return {}
    try:
        return read_dotenv(path)
    except (OSError, ValueError):
        # Left out means left out: no setting of a file start-up could not load, until it is mended.
        return {}


# The settings that choose whether, and with which vendor and key, prompts go to a language model.
LLM_SETTINGS = ("VEXO_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL")

# Settings the process holds as its own copy (`hold_settings`), by name; None while it holds none.
_held: dict[str, str | None] | None = None


def hold_settings(names: Iterable[str]) -> None:
    """Read the settings ``names`` from now on from a copy of their values now, never from the environment.

    The daemon holds its LLM settings so: the user's scripts run in its process, and one that changes the
    environment (also from a thread it leaves running) must not switch LLM use on or change a key. Only
    `update_held_settings` changes the copy.
    """
    global _held
    _held = {name: _unheld_setting(name) for name in names}


def update_held_settings(values: Mapping[str, str | None]) -> None:
    """Set the held copy of those of ``values`` that are held (None unsets one); nothing while none is held."""
    held = _held
    if held is None:
        return
    for name, value in values.items():
        if name in held:
            held[name] = value


def release_held_settings() -> None:
    """Read every setting from the environment and the ``.env`` file again."""
    global _held
    _held = None


def _unheld_setting(name: str) -> str | None:
    value = os.environ.get(name)
    if value is None or not value.strip():
        # The author setting locates the .env file itself, so it is read from
        # the environment only.
        value = None if name == "VEXO_APP_AUTHOR" else _dotenv_values().get(name)
    return value


def get_setting(name: str, default: str | None = None) -> str | None:
    """Value of setting ``name``: its held copy when it is held, else the environment, then the per-user ``.env``."""
    held = _held
    value = held[name] if held is not None and name in held else _unheld_setting(name)
    if value is None or not value.strip():
        return default
    return value


OFF_VALUES = frozenset({"0", "false", "no", "off"})


def is_on_text(value: str) -> bool:
    """Reading of a switch written as text: "0", "false", "no", "off" are false; other text is true."""
    return value.strip().lower() not in OFF_VALUES


def get_flag(name: str, default: bool) -> bool:
    """A boolean setting (see :func:`is_on_text`), ``default`` when unset."""
    value = get_setting(name)
    if value is None:
        return default
    return is_on_text(value)


def llm_enabled() -> bool:
    """Whether rule texts and prompts may go to a language model (``VEXO_LLM_ENABLED``, default off)."""
    return get_flag("VEXO_LLM_ENABLED", False)


def app_author() -> str:
    """The application author of the per-user folders (a folder level on Windows only)."""
    value = os.environ.get("VEXO_APP_AUTHOR")
    return value if value and value.strip() else DEFAULT_APP_AUTHOR


def user_data_path() -> Path:
    """Per-user data folder (on Linux: ``$XDG_DATA_HOME/vexo_lanthor``); not created."""
    return platformdirs.user_data_path(appname=APP_NAME, appauthor=app_author())


def user_config_path() -> Path:
    """Per-user configuration folder (on Linux: ``$XDG_CONFIG_HOME/vexo_lanthor``); not created."""
    return platformdirs.user_config_path(appname=APP_NAME, appauthor=app_author())


def user_cache_path() -> Path:
    """Per-user cache folder (on Linux: ``$XDG_CACHE_HOME/vexo_lanthor``); not created."""
    return platformdirs.user_cache_path(appname=APP_NAME, appauthor=app_author())


def ensure_private_dir(path: Path) -> Path:
    """Create ``path`` and its parents; a folder created here gets mode 0700."""
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    return path


def write_private_file(path: Path, data: bytes, *, exclusive: bool = False) -> None:
    """Write ``data`` to ``path`` with mode 0600.

    ``exclusive`` creates the file only if it does not exist (``FileExistsError``
    otherwise).  Without it the file is replaced atomically: written to a
    temporary file in the same folder, then renamed over the target, so a
    reader never sees half a file.
    """
    ensure_private_dir(path.parent)
    # mkstemp creates the file with mode 0600 under a unique name.
    fd, tmp_name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    tmp = Path(tmp_name)
    try:
        try:
            os.write(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.chmod(tmp, 0o600)
        if exclusive:
            # link() fails when the target exists, and the target appears
            # with its whole content at once.
            os.link(tmp, path)
        else:
            os.replace(tmp, path)
    finally:
        tmp.unlink(missing_ok=True)


class InvalidKeyError(ValueError):
    """A key setting or key file that does not hold a Fernet key; the message names the setting."""


def _checked_key(key: bytes | str, source: str) -> bytes:
    from cryptography.fernet import Fernet

    try:
        raw = key.encode("ascii") if isinstance(key, str) else key
        Fernet(raw)
    except ValueError:  # also binascii.Error and UnicodeEncodeError
        raise InvalidKeyError(f"{source} is not a valid Fernet key (44 characters of URL-safe Base64)") from None
    return raw


def installation_key(setting: str, filename: str) -> bytes:
    """A Fernet key: the setting ``setting`` when set, else the per-installation key file.

    The key file ``filename`` lives in the per-user configuration folder and is
    generated on first use (mode 0600).  Two processes racing to create it end
    up with the same key: the loser of the exclusive create reads the winner's.
    A malformed setting or a damaged key file raises `InvalidKeyError` naming
    the setting (and the file), never the cipher's own error.
    """
    value = get_setting(setting)
    if value is not None:
        return _checked_key(value.strip(), f"Setting {setting}")
    path = user_config_path() / filename
    # A damaged file is reported with the setting that would take its place.
    from_file = f"Key file {path} (used while setting {setting} is unset)"
    try:
        return _checked_key(path.read_bytes().strip(), from_file)
    except FileNotFoundError:
        pass
    from cryptography.fernet import Fernet

    key = Fernet.generate_key()
    try:
        write_private_file(path, key, exclusive=True)
    except FileExistsError:
        return _checked_key(path.read_bytes().strip(), from_file)
    return key
