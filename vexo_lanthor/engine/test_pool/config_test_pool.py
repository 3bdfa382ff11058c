"""`ConfigTestPool`: the test templates of the JSON catalogue, by category and as one list.

Every `*.json` file directly inside the package folder `config` holds `{"tests": [...]}`, a list of
`EntityTest` records. The recommender repository shares one pool among its recommenders; the
root-cause runner makes its own and looks tests up by alias.
"""

from __future__ import annotations

import json
from importlib.resources import files
from importlib.resources.abc import Traversable
from os import PathLike
from typing import TypeAlias, Union

from pydantic import TypeAdapter

from vexo_lanthor.engine.entities.test_config import Category, EntityTest

CategoryTestLookup: TypeAlias = dict[Category, list[EntityTest]]

CATALOGUE_SUFFIX = ".json"

_TEST_LIST = TypeAdapter(list[EntityTest])


def catalogue_folder() -> Traversable:
    """The folder of the catalogue files, found from this package's own location."""
    return files(__package__).joinpath("config")


def catalogue_files() -> list[Traversable]:
    """The catalogue files, in name order; a missing folder holds none.

    The suffix is matched case-sensitively and sub-folders are not searched.
    """
    folder = catalogue_folder()
    if not folder.is_dir():
        return []
    found = [entry for entry in folder.iterdir() if entry.name.endswith(CATALOGUE_SUFFIX) and entry.is_file()]
    return sorted(found, key=lambda entry: entry.name)


class ConfigTestPool:
    """The catalogue's templates, loaded on first use and kept for the life of the pool.

    The pool hands out its own mapping, lists and records: they are read-only to every user, and a
    recommender deep-copies a template before it binds it.
    """

    def __init__(self) -> None:
        self._lookup_dict: CategoryTestLookup = {}
        self._all_configs: list[EntityTest] = []

    @property
    def lookup_dict(self) -> CategoryTestLookup:
        """One list of templates per category, in category order; the first read loads the catalogue.

        A load that fails leaves the pool unloaded, so the next read starts again from the first file.
        """
        if not self._lookup_dict:
            self._lookup_dict = self._create_lookup_dict(self._load_configs())
        return self._lookup_dict

    @property
    def list_all_configs(self) -> list[EntityTest]:
        """Every template once: of records equal by hash and equality, the first one stays."""
        if not self._all_configs:
            for category in Category:
                self._all_configs.extend(self.lookup_dict[category])
        self._all_configs = list(dict.fromkeys(self._all_configs))
        return self._all_configs

    @staticmethod
    def _create_lookup_dict(configs: list[EntityTest]) -> CategoryTestLookup:
        lookup: CategoryTestLookup = {category: [] for category in Category}
        for config in configs:
            for category in Category:
                if category == config.category:
                    lookup[category].append(config)
        return lookup

    def _load_configs(self) -> list[EntityTest]:
        configs: list[EntityTest] = []
        for path in catalogue_files():
            configs.extend(self._load_config(path))
        return configs

    @staticmethod
    def _load_config(config_path: Union[str, PathLike, Traversable]) -> list[EntityTest]:
        """The templates of one file, in file order. The file is JSON, so it is read as UTF-8."""
        if isinstance(config_path, (str, PathLike)):
            handle = open(config_path, encoding="utf-8")
        else:
            handle = config_path.open("r", encoding="utf-8")
        with handle:
            document = json.load(handle)
        return _TEST_LIST.validate_python(document["tests"])
