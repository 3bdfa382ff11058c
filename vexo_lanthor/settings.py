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

import contextlib
import os
import stat
from collections.abc import Iterable, Mapping
from pathlib import Path

import platformdirs

APP_NAME = "vexo_lanthor"
DEFAULT_APP_AUTHOR = "vexo"
DOTENV_FILE = ".env"
# The files the daemon reads or writes in the data folder besides `.env`: the sign-in, the capture-target
# list and the two stores' SQLite files; and the sign-in's key file in the configuration folder.
SESSION_FILE = "session"
CAPTURE_TARGETS_FILE = "capture_targets.yml"
ENGINE_DB_FILE = "vexo_lanthor_engine.db"
CORE_DB_FILE = "vexo_lanthor_core.db"
DATA_FILES = (CAPTURE_TARGETS_FILE, ENGINE_DB_FILE, CORE_DB_FILE)
SESSION_KEY_FILE = "session.key"
# The files the daemon reads or writes in the configuration folder: the keys and the installation id.
USER_ID_FILE = "vexo-userid.txt"
CONFIG_FILES = (SESSION_KEY_FILE, "token.key", "model-signing.key", USER_ID_FILE)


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
    import io

    from dotenv import dotenv_values

    text = read_own_file(Path(path)).decode("utf-8")
    # Read as written: a key holding "${HOME}" is that text, not the folder.
    values = dotenv_values(stream=io.StringIO(text), interpolate=False)
    for name, value in values.items():
        problem = dotenv_problem(name, value)
        if problem is not None:
            raise ValueError(problem)
    return values


def _dotenv_values() -> dict[str, str | None]:
    path = user_data_path() / DOTENV_FILE
    try:
        return read_dotenv(path)
    except (OSError, ValueError):
        # Left out means left out: no setting of a file start-up could not load (missing, not the user's
        # own, not a regular file), until it is mended.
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


# ----------------------------------------------------------------------------- the user's own entries


class NotUsersOwnError(PermissionError):
    """A per-user folder or file the daemon will not use: another user owns it, others may write to it, it
    is a link, or it is not the kind of entry expected (a FIFO where a file belongs). The message names it."""

    def __init__(self, path: Path, kind: str, reason: str) -> None:
        super().__init__(f"{path} is not a {kind} of this user's own")
        self.path, self.kind, self.reason = path, kind, reason


def owner_uid() -> int | None:
    """The user whose folders and files the per-user entries must be: this process's (None where the
    system has no user ids)."""
    return os.geteuid() if hasattr(os, "geteuid") else None


def _not_own_reason(status: os.stat_result, folder: bool) -> str | None:
    if stat.S_ISLNK(status.st_mode):
        return "it is a link"
    if folder and not stat.S_ISDIR(status.st_mode):
        return "it is no folder"
    if not folder and not stat.S_ISREG(status.st_mode):
        return "it is no regular file" if not stat.S_ISDIR(status.st_mode) else "it is a folder"
    owner = owner_uid()
    if owner is not None and status.st_uid != owner:
        return f"it belongs to user id {status.st_uid}"
    mode = stat.S_IMODE(status.st_mode)
    # Group write is the user's own when the group is the user's own (a user-private group).
    if mode & stat.S_IWOTH or (mode & stat.S_IWGRP and hasattr(os, "getegid") and status.st_gid != os.getegid()):
        return f"others may write to it (mode {mode:04o})"
    return None


def check_own_entry(path: Path, folder: bool) -> bool:
    """Whether ``path`` exists; `NotUsersOwnError` when it does and is not the user's own folder (``folder``)
    or regular file: the user's, not writable by others, no link. The one rule for every per-user entry."""
    try:
        status = path.lstat()
    except FileNotFoundError:
        return False
    reason = _not_own_reason(status, folder)
    if reason is not None:
        raise NotUsersOwnError(path, "folder" if folder else "file", reason)
    return True


def open_own_folder(path: Path) -> int:
    """A descriptor of the user's own folder ``path`` (`check_own_entry`'s rule, judged by what was opened, so
    the folder cannot be swapped between the check and its use); the caller closes it.

    Files are then made and read relative to the descriptor (``dir_fd=``), never by a path looked up again:
    a folder another user makes or swaps in after a check never receives a file.
    `FileNotFoundError` when it is missing; `NotUsersOwnError` naming it when it is not the user's own.
    """
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except OSError as error:
        if isinstance(error, FileNotFoundError):
            raise
        # A link (ELOOP) or no folder (ENOTDIR): named by the rule.
        check_own_entry(path, folder=True)
        raise
    try:
        reason = _not_own_reason(os.fstat(fd), folder=True)
    except BaseException:
        os.close(fd)
        raise
    if reason is not None:
        os.close(fd)
        raise NotUsersOwnError(path, "folder", reason)
    return fd


def read_own_file(path: Path) -> bytes:
    """The bytes of the user's own regular file ``path`` (`check_own_entry`), read without following a link
    and without waiting on a FIFO or a device, from the user's own folder it lies in (opened first and
    checked, the file then opened relative to it); `FileNotFoundError` when it is missing."""
    folder = open_own_folder(path.parent)
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        try:
            fd = os.open(path.name, flags, dir_fd=folder)
        except OSError as error:
            if isinstance(error, FileNotFoundError):
                raise
            # A link (O_NOFOLLOW's ELOOP) or an entry that cannot be opened for reading: named by the rule.
            reason = _not_own_reason(os.stat(path.name, dir_fd=folder, follow_symlinks=False), folder=False)
            if reason is not None:
                raise NotUsersOwnError(path, "file", reason) from None
            raise
    finally:
        os.close(folder)
    try:
        # Judged by what was opened, not by the name: the entry cannot be swapped in between.
        reason = _not_own_reason(os.fstat(fd), folder=False)
        if reason is not None:
            raise NotUsersOwnError(path, "file", reason)
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def refused_entry_text(error: NotUsersOwnError) -> str:
    """What the daemon says of a per-user entry it refuses: which, why, and what the user can do."""
    return (f"{error} ({error.reason}): the daemon reads and writes nothing of its data folder. Remove it, or "
            "make it yours and closed to others (chown to your user, chmod go-w), then start the daemon again")


def data_folder_refusal() -> str | None:
    """Why the per-user data folder, or an entry the daemon reads or writes in it (or the key files of the
    configuration folder), cannot be used; None when each is the user's own or missing."""
    data = user_data_path()
    entries = [(data, True), *((data / name, False) for name in (DOTENV_FILE, SESSION_FILE, *DATA_FILES))]
    config = user_config_path()
    entries += [(config, True), *((config / name, False) for name in CONFIG_FILES)]
    for path, folder in entries:
        try:
            check_own_entry(path, folder)
        except NotUsersOwnError as error:
            return refused_entry_text(error)
        except OSError as error:
            return f"{path} cannot be looked at ({error}): the daemon reads and writes nothing of its data folder"
    return None


def ensure_private_dir(path: Path) -> Path:
    """Create ``path`` and its parents; a folder created here gets mode 0700."""
    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    return path


def write_private_file(path: Path, data: bytes, *, exclusive: bool = False) -> None:
    """Write ``data`` to ``path`` with mode 0600, in the user's own folder ``path.parent`` (made 0700 when
    missing; `NotUsersOwnError` naming it when it is not the user's own, and nothing is written).

    The folder is opened once and checked by what was opened, and the file is made relative to it: a folder
    another user makes, or swaps in, after a check never receives the file.  ``exclusive`` creates the file
    only if it does not exist (``FileExistsError`` otherwise).  Without it the file is replaced atomically:
    written to a temporary file in the same folder, then renamed over the target, so a reader never sees
    half a file.
    """
    ensure_private_dir(path.parent)
    folder = open_own_folder(path.parent)
    try:
        create = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        while True:
            temporary = f".{path.name}.{os.urandom(6).hex()}.tmp"
            try:
                fd = os.open(temporary, create, 0o600, dir_fd=folder)
                break
            except FileExistsError:
                continue
        try:
            try:
                os.fchmod(fd, 0o600)
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
            finally:
                os.close(fd)
            if exclusive:
                # link() fails when the target exists, and the target appears with its whole content at once.
                os.link(temporary, path.name, src_dir_fd=folder, dst_dir_fd=folder, follow_symlinks=False)
            else:
                os.replace(temporary, path.name, src_dir_fd=folder, dst_dir_fd=folder)
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary, dir_fd=folder)
    finally:
        os.close(folder)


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
        return _checked_key(read_own_file(path).strip(), from_file)
    except FileNotFoundError:
        pass
    from cryptography.fernet import Fernet

    key = Fernet.generate_key()
    try:
        write_private_file(path, key, exclusive=True)
    except FileExistsError:
        return _checked_key(read_own_file(path).strip(), from_file)
    return key
