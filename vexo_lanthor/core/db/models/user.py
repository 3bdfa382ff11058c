"""The ``users`` table and the built-in user "demo" that owns every project."""

from __future__ import annotations

from sqlalchemy import TIMESTAMP, Boolean, Column, Integer, String, true
from sqlalchemy.exc import IntegrityError, NoResultFound
from sqlalchemy.orm import Session

from vexo_lanthor._sqlstore import naive_utc_now
from vexo_lanthor.core.db.models.base import Base

DEFAULT_USERNAME = "demo"


class User(Base):
    __tablename__ = "users"

    id = Column(Integer, primary_key=True, index=True)
    # Unique, so two processes creating the built-in user at once cannot both
    # succeed (the loser finds the winner's row).
    username = Column(String, nullable=True, unique=True, index=True)
    password = Column(String, nullable=True)
    full_name = Column(String, nullable=True)
    is_active = Column(Boolean, nullable=True, default=True, server_default=true())
    roles = Column(String, nullable=True)
    created = Column(TIMESTAMP, nullable=True, default=naive_utc_now)
    modified = Column(TIMESTAMP, nullable=True, onupdate=naive_utc_now)

    def __repr__(self) -> str:
        return f'<User [{self.id}] {self.username} "{self.full_name}">'

    def __json__(self) -> tuple[str, ...]:
        return ("id", "username", "full_name", "is_active", "roles")

    @classmethod
    def _query_default(cls, session: Session) -> User:
        return session.query(cls).filter(cls.username == DEFAULT_USERNAME).one()

    @classmethod
    def get_current_user(cls, session: Session) -> User:
        """Default user is 'demo'"""
        try:
            try:
                return cls._query_default(session)
            except NoResultFound:
                pass
            user = cls(username=DEFAULT_USERNAME)
            try:
                with session.begin_nested():
                    session.add(user)
            except IntegrityError:
                # Another session stored it meanwhile.  The refused insert kept
                # the transaction open (on SQLite with the write lock), so it
                # is ended here as on the creating path.
                user = cls._query_default(session)
            session.commit()
            return user
        except Exception:
            session.rollback()
            raise

    @classmethod
    def lookup(cls, username: str) -> User | None:
        from vexo_lanthor.core.db.models.session import store_transaction

        # The read's transaction ends here; the row's columns reload on use.
        with store_transaction() as session:
            return session.query(cls).filter(cls.username == username).one_or_none()

    @classmethod
    def identify(cls, user_id: str) -> User | None:
        from vexo_lanthor.core.db.models.session import store_transaction

        try:
            key = int(user_id)
        except (TypeError, ValueError):
            return None
        with store_transaction() as session:
            return session.get(cls, key)

    @property
    def identity(self):
        return self.id

    @property
    def rolenames(self) -> list[str]:
        if not isinstance(self.roles, str):
            return []
        return self.roles.split(",")
