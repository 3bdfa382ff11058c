"""Locates a data folder shipped inside the package, such as the engine store's SQL migrations."""

import sys
from pathlib import Path


def _get_sample_data_path(folder_name="sample_data") -> Path:
    """Path of `folder_name`, a path relative to the package root `vexo_lanthor/`; nothing is checked on disk.

    The engine store asks for "engine/db/migrations" and gets `vexo_lanthor/engine/db/migrations`.
    """
    if sys.modules["vexo_lanthor.engine"].__file__ is None:
        raise ValueError('Unable to find source for module "vexo_lanthor".')
    engine_file = Path(sys.modules["vexo_lanthor.engine"].__file__)
    if engine_file.name.endswith(".py"):
        # Run from source: the engine's __init__.py lies in vexo_lanthor/engine, one level below the root.
        return engine_file.parent.parent / folder_name
    # A build whose module files are not sources keeps its data under a vexo_lanthor folder beside them.
    return engine_file.parent / "vexo_lanthor" / folder_name
