"""The analysis library's SQL store and its event bus.

Loading this package subscribes the persistence handlers to the event bus, so
every project, snapshot, scan and dataset event is stored from the first
publication on.  Nothing connects to the database until the first session.
"""

from vexo_lanthor.core.db.handlers import register_db_handlers

register_db_handlers()
