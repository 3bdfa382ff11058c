"""The ``telemetry_event`` table: usage telemetry events cached until the dashboard takes them.

The access token is never stored in clear: the column mapping encrypts it with
a per-installation key (setting ``VEXO_TOKEN_KEY``, else a generated key file
in the per-user configuration folder) and decrypts it when a row is loaded.
"""

from __future__ import annotations

import logging

from sqlalchemy import TIMESTAMP, VARCHAR, Column, LargeBinary
from sqlalchemy.types import TypeDecorator

from vexo_lanthor.engine.db.models.base import EngineBase
from vexo_lanthor.engine.db.models.model_test import ascii85_text, iso_text

log = logging.getLogger(__name__)

TOKEN_KEY_SETTING = "VEXO_TOKEN_KEY"
TOKEN_KEY_FILE = "token.key"
# Marks a stored value as protected; anything else is a token cached in clear
# by an older version and is read unchanged.
PROTECTED_PREFIX = "fernet:"


def _token_cipher():
    from cryptography.fernet import Fernet

    from vexo_lanthor.settings import installation_key

    return Fernet(installation_key(TOKEN_KEY_SETTING, TOKEN_KEY_FILE))


def protect_token(token: str) -> str:
    return PROTECTED_PREFIX + _token_cipher().encrypt(token.encode("utf-8")).decode("ascii")


def reveal_token(stored: str) -> str | None:
    """The clear token of a stored value; None when it cannot be decrypted."""
    if not stored.startswith(PROTECTED_PREFIX):
        return stored
    from cryptography.fernet import InvalidToken

    try:
        return _token_cipher().decrypt(stored[len(PROTECTED_PREFIX):].encode("ascii")).decode("utf-8")
    except (InvalidToken, ValueError, UnicodeError):
        # A replaced key or a damaged value: the event is still delivered,
        # only without its token, so one bad row cannot block the start-up send.
        log.debug("Dropping a cached telemetry token that cannot be decrypted")
        return None


class ProtectedToken(TypeDecorator):
    """A VARCHAR column whose text is stored encrypted and read back in clear."""

    impl = VARCHAR
    cache_ok = True

    def process_bind_param(self, value, dialect):
        return None if value is None else protect_token(value)

    def process_result_value(self, value, dialect):
        return None if value is None else reveal_token(value)


class TelemetryEvent(EngineBase):
    __tablename__ = "telemetry_event"

    user_id = Column(LargeBinary, primary_key=True)
    session_id = Column(LargeBinary, primary_key=True)
    timestamp = Column(TIMESTAMP, primary_key=True)
    event_type = Column(VARCHAR, nullable=True)
    label = Column(VARCHAR, nullable=True)
    vexo_token = Column(ProtectedToken, nullable=True)

    def to_json(self) -> dict[str, object]:
        """The row as the hosted dashboard receives it."""
        return {
            "userIndentifier": ascii85_text(self.user_id),
            "sessionID": ascii85_text(self.session_id),
            "eventType": self.event_type,
            "label": self.label,
            "timestamp": iso_text(self.timestamp),
            "accessToken": self.vexo_token,
        }
