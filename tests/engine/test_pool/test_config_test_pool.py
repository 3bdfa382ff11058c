"""`ConfigTestPool` over catalogue folders made in each test (the shipped catalogue: test_catalogue.py)."""

import json

import pytest
from pydantic import ValidationError

from vexo_lanthor.engine.entities.test_config import Category, EntityTest
from vexo_lanthor.engine.test_pool import ConfigTestPool, config_test_pool


def record(name, category="univariate", **fields):
    return {
        "name": name,
        "category": category,
        "parameters": {"dataset": None},
        "number_of_datasets_required": 1,
        "number_of_models_required": 0,
        "description": "Fisher’s test — written in UTF-8",
        "feature_type": ["numerical"],
        "version": "2.0.0",
        "active": True,
        **fields,
    }


def write(path, document):
    path.parent.mkdir(parents=True, exist_ok=True)
    text = document if isinstance(document, str) else json.dumps(document, ensure_ascii=False)
    path.write_text(text, encoding="utf-8")


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """An empty catalogue folder in place of the shipped one."""
    catalogue = tmp_path / "config"
    catalogue.mkdir()
    monkeypatch.setattr(config_test_pool, "catalogue_folder", lambda: catalogue)
    return catalogue


def names(templates):
    return [template.alias for template in templates]


def test_the_shipped_catalogue_loads_one_entry_per_category():
    pool = ConfigTestPool()
    assert pool._lookup_dict == {} and pool._all_configs == []
    assert list(pool.lookup_dict) == list(Category)
    assert all(isinstance(template, EntityTest) for template in pool.list_all_configs)


@pytest.mark.parametrize("present", [True, False], ids=["empty folder", "missing folder"])
def test_an_empty_catalogue_has_every_category_with_no_template(folder, present):
    if not present:
        folder.rmdir()
    pool = ConfigTestPool()
    assert pool.lookup_dict == {category: [] for category in Category}
    assert list(pool.lookup_dict) == list(Category)
    assert pool.list_all_configs == []


def test_files_load_in_name_order_grouped_by_category(folder):
    write(folder / "b.json", {"tests": [record("b1"), record("m1", "model")], "comment": "ignored"})
    write(folder / "a.json", {"tests": [record("a1"), record("a2", "general", unknown_key=1)]})
    write(folder / "c.json", {"tests": []})
    lookup = ConfigTestPool().lookup_dict
    assert names(lookup[Category.UNIVARIATE]) == ["a1", "b1"]
    assert names(lookup[Category.GENERAL]) == ["a2"]
    assert names(lookup[Category.MODEL]) == ["m1"]
    assert lookup[Category.UNIVARIATE][0].description == "Fisher’s test — written in UTF-8"


def test_a_record_in_two_files_is_listed_twice_in_its_category_and_once_in_the_flat_list(folder):
    write(folder / "a.json", {"tests": [record("shared"), record("other")]})
    write(folder / "b.json", {"tests": [record("shared")]})
    pool = ConfigTestPool()
    assert names(pool.lookup_dict[Category.UNIVARIATE]) == ["shared", "other", "shared"]
    flat = pool.list_all_configs
    assert names(flat) == ["shared", "other"]
    # The first occurrence stays, and the pool hands out its own objects.
    assert flat[0] is pool.lookup_dict[Category.UNIVARIATE][0]


@pytest.mark.parametrize(
    "document, error",
    [
        ({"test": []}, KeyError),
        ([record("x")], TypeError),
        ("null", TypeError),
        ("{not json", json.JSONDecodeError),
        ({"tests": [record("x", "statistics")]}, ValidationError),
        ({"tests": [{"name": "x"}]}, ValidationError),
        ({"tests": {"name": "x"}}, ValidationError),
    ],
    ids=["no tests key", "top-level array", "null", "not JSON", "unknown category", "missing keys",
         "tests not an array"],
)
def test_a_bad_file_fails_the_whole_load_and_the_next_read_loads_again(folder, document, error):
    write(folder / "a.json", {"tests": [record("good")]})
    write(folder / "b.json", document)
    pool = ConfigTestPool()
    with pytest.raises(error):
        pool.lookup_dict
    assert pool._lookup_dict == {}
    write(folder / "b.json", {"tests": [record("fixed")]})
    assert names(pool.lookup_dict[Category.UNIVARIATE]) == ["good", "fixed"]


def test_the_load_happens_once_and_later_files_are_not_seen(folder):
    write(folder / "a.json", {"tests": [record("a1")]})
    pool = ConfigTestPool()
    first = pool.lookup_dict
    write(folder / "b.json", {"tests": [record("b1")]})
    assert pool.lookup_dict is first
    assert pool.lookup_dict[Category.UNIVARIATE] is first[Category.UNIVARIATE]
    assert names(pool.list_all_configs) == ["a1"]
    assert names(ConfigTestPool().list_all_configs) == ["a1", "b1"]


def test_only_lower_case_json_files_directly_in_the_folder_are_read(folder):
    write(folder / "a.json", {"tests": [record("read")]})
    write(folder / "b.JSON", {"tests": [record("upper")]})
    write(folder / "sub" / "c.json", {"tests": [record("nested")]})
    write(folder / "d.txt", {"tests": [record("text")]})
    (folder / "e.json").mkdir()
    assert names(ConfigTestPool().list_all_configs) == ["read"]


def test_a_record_without_alias_takes_its_name(folder):
    write(folder / "a.json", {"tests": [record("scan_outliers")]})
    assert ConfigTestPool().list_all_configs[0].alias == "scan_outliers"
