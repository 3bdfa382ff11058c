"""vexo_lanthor: a data-science quality assistant.

The analysis library lives in ``vexo_lanthor.core``; the engine behind the
editor daemon in ``vexo_lanthor.engine``; LLM agents in ``vexo_lanthor.agent``;
the Spark backend in ``vexo_lanthor.spark``.  Importing the root package loads
none of them.
"""

__version__ = "0.1.0"
