"""The anonymous installation id sent with every telemetry event and error report.

It is a random UUID drawn once per installation and kept in ``vexo-userid.txt``
in the per-user configuration folder; it says nothing about the host.
"""

from __future__ import annotations

import functools
import logging
from uuid import UUID, uuid4

from vexo_lanthor import settings

logger = logging.getLogger(__name__)

USER_ID_FILE = settings.USER_ID_FILE


def _read_id(path) -> UUID:
    # Read from the user's own configuration folder only (another user's folder is refused by name).
    return UUID(settings.read_own_file(path).decode("ascii").strip())


def _get_or_create_fallback_id() -> UUID:
    """The installation's stored id, drawn and stored on first use."""
    path = settings.user_config_path() / USER_ID_FILE
    try:
        return _read_id(path)
    except FileNotFoundError:
        pass
    drawn = uuid4()
    try:
        settings.write_private_file(path, str(drawn).encode("ascii"), exclusive=True)
    except FileExistsError:
        # Another process stored its id first: the installation keeps that one.
        return _read_id(path)
    except OSError as err:
        logger.debug("Unable to store the installation id in %s: %s", path, err)
    return drawn


@functools.cache
def get_anonymous_user_id() -> UUID:
    """Returns a deterministic, anonymous identifier for the installation.

    Worked out once per process.  A stored id that cannot be read or is not a
    UUID gives an id for this process only; the file is left for the user.
    """
    try:
        return _get_or_create_fallback_id()
    except (OSError, ValueError) as err:
        logger.debug("Unable to read the installation id: %s", err)
        return uuid4()
