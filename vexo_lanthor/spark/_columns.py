"""Column references that Spark reads back as exactly one top-level column.

A bare name such as ``a.b`` is read by Spark as field ``b`` of column ``a``, and a name
holding a backquote breaks the SQL text it is written into; every column reference of
the Spark back end goes through these two functions.
"""

from __future__ import annotations

from pyspark.sql import Column
from pyspark.sql.functions import col


def quote_identifier(name: str) -> str:
    """``name`` as a backquoted Spark SQL identifier (a backquote inside is doubled)."""
    return "`" + str(name).replace("`", "``") + "`"


def column(name: str) -> Column:
    """The top-level column called ``name``, whatever characters the name holds."""
    return col(quote_identifier(name))
