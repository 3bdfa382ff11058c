"""`RCAConfigTestPool`: the RCA configurations of the pool files, found by the name of the failed test.

A pool file is a JSON array of `RCARecommenderConfig` entries. The RCA recommender reads the default
folder `config` beside this module; a caller may hand another folder, or the JSON text of one file.
"""

from __future__ import annotations

import fnmatch
import os
from importlib.resources import files
from importlib.resources.abc import Traversable
from pathlib import Path
from typing import Optional, Union

from pydantic import TypeAdapter

from vexo_lanthor.engine.entities.rca_config import RCARecommenderConfig

POOL_FILE_PATTERN = "*.json"

ConfigOrPath = Union[str, os.PathLike, Traversable]


def default_pool_folder() -> Traversable:
    """The folder of the shipped pool files, found from this package's own location."""
    return files(__package__).joinpath("config")


def _as_folder(path: Union[os.PathLike, Traversable]) -> Traversable:
    """A folder argument as a traversable folder; a filesystem path becomes a `pathlib.Path`."""
    return Path(os.fspath(path)) if isinstance(path, os.PathLike) else path


def _pool_files(folder: Traversable) -> list[Traversable]:
    """The entries directly inside `folder` named like a pool file, case-sensitively, in name order.

    A sub-folder whose name matches is listed too: reading it fails, as any unreadable pool file does.
    A missing folder, or a path naming a file, lists nothing.
    """
    if not folder.is_dir():
        return []
    found = [entry for entry in folder.iterdir() if fnmatch.fnmatchcase(entry.name, POOL_FILE_PATTERN)]
    # Name order: the listing order of a folder differs between file systems, and the later file wins
    # a test name that two files hold.
    return sorted(found, key=lambda entry: entry.name)


class RCAConfigTestPool:
    """Every entry read, in reading order (`cfgs`), and the last entry of each test name (`cfgs_lookup`).

    The subscript hands out the pool's own record; the pool reads nothing after construction.
    """

    def __init__(self, config_or_path: Optional[ConfigOrPath] = None) -> None:
        self.cfgs: list[RCARecommenderConfig] = []
        validator = TypeAdapter(list[RCARecommenderConfig])
        if config_or_path is None:
            config_or_path = default_pool_folder()
        if isinstance(config_or_path, (str, bytes, bytearray)):
            # Text is the JSON of one pool file, never a file or folder name.
            self.cfgs.extend(validator.validate_json(config_or_path))
        else:
            folder = _as_folder(config_or_path)
            for entry in _pool_files(folder):
                # JSON text is UTF-8 whatever the platform's default encoding.
                with entry.open("r", encoding="utf-8") as handle:
                    text = handle.read()
                self.cfgs.extend(validator.validate_json(text))
        self.cfgs_lookup: dict[str, RCARecommenderConfig] = {}
        for entry in self.cfgs:
            self.cfgs_lookup[entry.test_name] = entry

    def __getitem__(self, index: str) -> RCARecommenderConfig:
        return self.cfgs_lookup[index]

    def __contains__(self, index: object) -> bool:
        return index in self.cfgs_lookup

    def __len__(self) -> int:
        return len(self.cfgs_lookup)

