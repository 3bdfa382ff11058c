"""`Telemetry`: the usage-telemetry sender, with a local cache for events it cannot send.

The daemon makes one per process and hands it to the code scanner and the test
runner.  Events are sent on a background worker, so a scan or a test never
waits for the dashboard; an event that cannot be sent is cached in the engine
store for the next daemon start, and so is one still unsent when the process
exits.  Telemetry can be switched off, and nothing is sent or cached while no
dashboard is configured.
"""

from __future__ import annotations

import atexit
import logging
import os
import threading
import time
import weakref
from collections import deque
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any
from uuid import UUID

from vexo_lanthor import settings
from vexo_lanthor.engine.client.http_client import (
    dashboard_configured,
    login_to_dashboard,
    send_user_telemetry_to_dashboard,
)
from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry
from vexo_lanthor.engine.telemetry.metrics import Event, Metric

if TYPE_CHECKING:
    from sqlalchemy.orm import Session

    from vexo_lanthor.engine.db.models.telemetry_event import TelemetryEvent

ENABLED_SETTING = "VEXO_TELEMETRY_ENABLED"
# An idle worker ends after this many seconds; the next event starts another.
_WORKER_IDLE_SECONDS = 5.0
# At interpreter exit the worker (a daemon thread, so it never holds the
# process) gets this long to finish; events still unsent are then cached.
_EXIT_GRACE_SECONDS = 2.0
# Cached events deleted per statement (three bound parameters each).
_DELETE_SLICE = 300

_module_logger = logging.getLogger(__name__)

# Senders whose worker may still hold events when the interpreter exits.
_open_senders: weakref.WeakSet[Telemetry] = weakref.WeakSet()
_exit_hook_lock = threading.Lock()
_exit_hook_registered = False


def _watch_at_exit(telemetry: Telemetry) -> None:
    global _exit_hook_registered
    with _exit_hook_lock:
        _open_senders.add(telemetry)
        if not _exit_hook_registered:
            atexit.register(_close_open_senders)
            _exit_hook_registered = True


def _close_open_senders() -> None:
    deadline = time.monotonic() + _EXIT_GRACE_SECONDS
    with _exit_hook_lock:
        senders = list(_open_senders)
    for telemetry in senders:
        try:
            telemetry.close(max(0.0, deadline - time.monotonic()))
        except Exception as err:  # an exit hook must never fail the exit
            _module_logger.debug("%s", err)


def _forget_senders_in_child() -> None:
    # A forked child has none of its parent's workers: its exit must neither
    # wait for them nor cache the parent's events a second time.
    global _open_senders, _exit_hook_lock
    _open_senders = weakref.WeakSet()
    _exit_hook_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_senders_in_child)


def _release_thread_session() -> None:
    from vexo_lanthor.engine.db.db import engine_release_thread_session

    engine_release_thread_session()


def _engine_session() -> Session:
    from vexo_lanthor.engine.db.db import engine_get_session

    return engine_get_session()


def _rollback(session: Session) -> None:
    """Leave a session whose operation failed ready for the thread's next one."""
    from vexo_lanthor._sqlstore import rollback_or_close

    rollback_or_close(session, _module_logger)


def _store_switch(db_session: Session | None) -> bool:
    """The "telemetry-enabled" value of the engine store's configuration; on when unset."""
    from vexo_lanthor.engine.db.models.config import EngineConfigRecord

    from vexo_lanthor.engine.db.db import engine_store_operation

    try:
        # A read like any other: its transaction ends here, the connection goes back to the pool.
        with engine_store_operation(db_session or _engine_session()) as session:
            value: Any = EngineConfigRecord.get(session, EngineConfigRecord.TELEMETRY_ENABLED)
    except Exception as err:
        _module_logger.debug("Unable to read the telemetry switch: %s", err)
        return True
    if value is None:
        return True
    if isinstance(value, str):
        return settings.is_on_text(value)
    return bool(value)


def _setting_switch() -> bool | None:
    """The ``VEXO_TELEMETRY_ENABLED`` switch: True, False, or None when unset."""
    value = settings.get_setting(ENABLED_SETTING)
    return None if value is None else settings.is_on_text(value)


def telemetry_enabled(db_session: Session | None = None) -> bool:
    """Whether usage telemetry may be sent or cached.

    Off when the environment setting ``VEXO_TELEMETRY_ENABLED`` says so, when no
    dashboard is configured (base URL, login e-mail and password), or, with the
    setting unset, when the
    engine store's configuration key "telemetry-enabled" holds a false value.
    """
    explicit = _setting_switch()
    if explicit is False:
        return False
    if not dashboard_configured():
        return False
    if explicit:
        return True
    return _store_switch(db_session)


class Telemetry(BaseTelemetry):
    """Records usage events and sends them to the dashboard, caching what cannot be sent."""

    def __init__(self, vexo_token: str, session_id: UUID, user_id: UUID) -> None:
        self._metrics: list[Metric] = []
        self._vexo_token = vexo_token
        self._session_id = session_id
        self._user_id = user_id
        self._session_key: str | None = None
        self.logger = logging.getLogger(__name__)
        self._pending: deque[Event] = deque()
        self._unfinished = 0
        self._in_flight: Event | None = None
        self._closing = False
        self._worker: threading.Thread | None = None
        self._condition = threading.Condition()

    @property
    def metrics(self) -> list[Metric]:
        """The in-memory cache itself: events the engine store refused."""
        return self._metrics

    @property
    def user_id(self) -> UUID:
        return self._user_id

    @property
    def session_id(self) -> UUID:
        return self._session_id

    def enabled(self, db_session: Session | None = None) -> bool:
        """Whether telemetry is on (see `telemetry_enabled`); the start-up send asks first."""
        return telemetry_enabled(db_session)

    def flush(self) -> None:
        """Empty the in-memory cache."""
        self._metrics = []

    def save_all(self, db_session: Session | None = None) -> None:
        """Write the in-memory cache to the engine store."""
        if not self._metrics:
            return
        session = db_session or _engine_session()
        try:
            session.add_all([metric.to_model() for metric in self._metrics])
            session.commit()
            self.flush()
        except Exception as err:
            _rollback(session)
            self.logger.debug("%s", err)

    def select_all(self, db_session: Session | None = None) -> list[TelemetryEvent] | None:
        """Every cached event row; empty while telemetry is off, None after a store error."""
        from vexo_lanthor.engine.db.models.telemetry_event import TelemetryEvent

        if not telemetry_enabled(db_session):
            return []
        session = db_session or _engine_session()
        try:
            rows = session.query(TelemetryEvent).all()
            session.close()
            return rows
        except Exception as err:
            _rollback(session)
            self.logger.debug("%s", err)
            return None

    def delete_all(self, db_session: Session | None = None) -> None:
        """Remove every cached event row."""
        from vexo_lanthor.engine.db.models.telemetry_event import TelemetryEvent

        session = db_session or _engine_session()
        try:
            session.query(TelemetryEvent).delete()
            session.commit()
        except Exception as err:
            _rollback(session)
            self.logger.debug("%s", err)

    def delete_events(self, rows: list[TelemetryEvent], db_session: Session | None = None) -> None:
        """Remove exactly these cached event rows, by their key (user, session, timestamp).

        Events cached after the rows were read (by this daemon or another one) stay. Failures are
        logged at debug level and leave every row in place.
        """
        from sqlalchemy import tuple_

        from vexo_lanthor.engine.db.models.telemetry_event import TelemetryEvent

        keys = [(row.user_id, row.session_id, row.timestamp) for row in rows]
        if not keys:
            return
        session = db_session or _engine_session()
        columns = tuple_(TelemetryEvent.user_id, TelemetryEvent.session_id, TelemetryEvent.timestamp)
        try:
            # In slices, so that no statement outgrows the database's limit on bound parameters.
            for start in range(0, len(keys), _DELETE_SLICE):
                session.query(TelemetryEvent).filter(columns.in_(keys[start:start + _DELETE_SLICE])).delete(
                    synchronize_session=False)
            session.commit()
        except Exception as err:
            _rollback(session)
            self.logger.debug("%s", err)

    def save_or_cache_telemetry(self, event: Event) -> None:
        """Cache one event in the engine store, else in memory."""
        session = _engine_session()
        try:
            session.add(event.to_model())
            session.commit()
        except Exception as err:
            _rollback(session)
            self.logger.debug("%s", err)
            self._metrics.append(event)

    def get_session_key(self) -> str | None:
        """The dashboard access key, logging in first when none is held (none while telemetry is off)."""
        if self._session_key is None:
            if not telemetry_enabled():
                return None
            self.logger.debug("Logging into telemetry dashboard.")
            self._session_key = login_to_dashboard()
        return self._session_key

    def event(self, event_type: str, label: str) -> None:
        """Record one usage event; it is sent, or cached, on the background worker."""
        if _setting_switch() is False:
            return
        event = Event(
            event_type=event_type,
            label=label,
            user_id=self._user_id,
            session_id=self._session_id,
            timestamp=datetime.now(UTC),
            vexo_token=self._vexo_token,
        )
        with self._condition:
            if not self._closing:
                self._pending.append(event)
                self._unfinished += 1
                self._condition.notify_all()
                if self._worker is not None:
                    return
                worker = threading.Thread(target=self._drain, name="vexo-telemetry", daemon=True)
                try:
                    worker.start()
                except RuntimeError as err:
                    # No thread can be started (the interpreter is shutting down).
                    self.logger.debug("%s", err)
                    self._pending.remove(event)
                    self._unfinished -= 1
                else:
                    self._worker = worker
                    _watch_at_exit(self)
                    return
        # Closed, or no worker: the event is cached here, without a request.
        self._cache_unsent([event])

    def wait_until_sent(self, timeout: float | None = None) -> bool:
        """Wait until every recorded event has been sent or cached; False on time-out."""
        with self._condition:
            return self._condition.wait_for(lambda: self._unfinished == 0, timeout)

    def close(self, timeout: float | None = None) -> None:
        """Stop sending: wait up to ``timeout`` seconds for the worker, then cache what it has not delivered.

        Runs by itself at interpreter exit.  The event the worker is still
        sending is cached as well, so it may reach the dashboard twice, which is
        harmless; it is never lost.  Later events are cached without a request.
        """
        with self._condition:
            self._closing = True
            self._condition.notify_all()
            self._condition.wait_for(lambda: self._unfinished == 0, timeout)
            unsent = list(self._pending)
            self._pending.clear()
            self._unfinished -= len(unsent)
            if self._in_flight is not None:
                unsent.insert(0, self._in_flight)
            self._condition.notify_all()
        self._cache_unsent(unsent)

    def _cache_unsent(self, events: list[Event]) -> None:
        if not events:
            return
        try:
            if not telemetry_enabled():
                return
            for event in events:
                self.save_or_cache_telemetry(event)
        except Exception as err:
            self.logger.debug("%s", err)

    def _drain(self) -> None:
        try:
            while True:
                with self._condition:
                    self._condition.wait_for(lambda: self._pending or self._closing, _WORKER_IDLE_SECONDS)
                    if not self._pending:
                        # Idle or closed, decided under the lock: an event recorded
                        # from now on starts a new worker (or, once closed, is cached).
                        self._worker = None
                        return
                    event = self._in_flight = self._pending.popleft()
                try:
                    self._deliver(event)
                except Exception as err:
                    # Telemetry never breaks anything, not even its own worker.
                    self.logger.debug("%s", err)
                finally:
                    with self._condition:
                        self._in_flight = None
                        self._unfinished -= 1
                        self._condition.notify_all()
        finally:
            try:
                # Give the worker's store connection back now, not whenever the
                # garbage collector finds its session.
                _release_thread_session()
            except Exception as err:
                self.logger.debug("%s", err)

    def _deliver(self, event: Event) -> None:
        if not telemetry_enabled():
            return
        try:
            if self._session_key is None:
                self.logger.debug("Logging into telemetry dashboard.")
                self._session_key = login_to_dashboard()
            if self._session_key is None:
                self.logger.debug("Unable to get valid telemetry key. Caching telemetry event.")
                self.save_or_cache_telemetry(event)
                return
            self.logger.debug("Obtained Session Key")
            response = send_user_telemetry_to_dashboard(event.to_json_dict(), self._session_key)
            self.logger.debug("%s", response.json())
            self.logger.debug("Telemetry event successfully sent to dashboard.")
        except Exception as err:
            self.logger.debug("%s", err)
            self.save_or_cache_telemetry(event)
