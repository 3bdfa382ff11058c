"""`RCAConfigTestPool`: reading pool texts and folders, lookup by test name, and the shipped pool files."""

import json

import pytest
from pydantic import ValidationError

from vexo_lanthor.engine import rca
from vexo_lanthor.engine.rca import RCAConfigTestPool
from vexo_lanthor.engine.rca.rca_config_pool import default_pool_folder
from vexo_lanthor.engine.test_pool import ConfigTestPool

CONFIG = {
    "tests": {"nodes": {"A": ["z_score"]}, "config": {"A": {"z_score": {"threshold": 3.0}}}},
    "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"},
}


def entry(name, version="1.0.0", **extra):
    return {"test_name": name, "test_version": version, "rca_config": CONFIG, **extra}


def text(*entries):
    return json.dumps(list(entries))


def write(path, *entries):
    path.write_text(text(*entries), encoding="utf-8")
    return path


def test_package_exports_only_the_pool():
    assert rca.__all__ == ["RCAConfigTestPool"]


def test_text_pool_lookup():
    pool = RCAConfigTestPool(text(entry("x", "1.0.0"), entry("y"), entry("x", "2.0.0-rc.1+b5", extra="ignored")))
    assert len(RCAConfigTestPool("[]")) == 0
    assert [c.test_name for c in pool.cfgs] == ["x", "y", "x"] and len(pool) == 2
    assert str(pool["x"].test_version) == "2.0.0-rc.1+b5" and pool["x"] is pool.cfgs[2] is pool.cfgs_lookup["x"]
    assert "x" in pool and "nope" not in pool
    with pytest.raises(KeyError, match="nope"):
        pool["nope"]
    # Looked up once, at construction; a record changed by a caller is the pool's own.
    pool.cfgs.append(pool.cfgs[1].model_copy(update={"test_name": "late"}))
    assert "late" not in pool and len(pool) == 2
    pool["y"].test_version = "9.9.9"
    assert pool["y"].test_version == "9.9.9"


@pytest.mark.parametrize(
    "bad",
    [
        '{"a": 1}',
        "not json",
        text({"test_version": "1.0.0", "rca_config": CONFIG}),
        text(entry("x", version="1.0")),
        text({**entry("x"), "rca_config": {**CONFIG, "rca": {"graph": [["A", "B"], ["B", "A"]], "default_entrypoint": "A"}}}),
    ],
    ids=["object", "not json", "no name", "bad version", "cyclic graph"],
)
def test_bad_text_fails(bad):
    with pytest.raises(ValidationError):
        RCAConfigTestPool(bad)


def test_text_is_never_a_path(tmp_path):
    write(tmp_path / "a.json", entry("x"))
    with pytest.raises(ValidationError):
        RCAConfigTestPool(str(tmp_path))


def test_folder_pool(tmp_path):
    write(tmp_path / "a.json", entry("x", "1.0.0"), entry("only_a"))
    write(tmp_path / "b.json", entry("x", "2.0.0"))
    for ignored in ("c.JSON", "d.json.bak", ".e.txt"):
        write(tmp_path / ignored, entry("ignored"))
    (tmp_path / "sub").mkdir()
    write(tmp_path / "sub" / "f.json", entry("ignored"))
    write(tmp_path / ".hidden.json", entry("hidden"))
    pool = RCAConfigTestPool(tmp_path)
    assert sorted(c.test_name for c in pool.cfgs) == ["hidden", "only_a", "x", "x"]
    assert len(pool) == 3 and str(pool["x"].test_version) == "2.0.0"  # the later file wins
    for empty in (tmp_path / "a.json", tmp_path / "missing", tmp_path / "c.JSON"):
        assert len(RCAConfigTestPool(empty)) == 0


def test_folder_pool_failures(tmp_path):
    write(tmp_path / "a.json", entry("x"))
    (tmp_path / "b.json").write_text('{"test_name": "x"}', encoding="utf-8")
    with pytest.raises(ValidationError) as raised:
        RCAConfigTestPool(tmp_path)
    assert raised.value.errors()[0]["type"] == "list_type"
    (tmp_path / "b.json").unlink()
    (tmp_path / "dir.json").mkdir()
    with pytest.raises(OSError):
        RCAConfigTestPool(tmp_path)


def test_pool_files_are_read_as_utf8(tmp_path):
    (tmp_path / "a.json").write_bytes(text(entry("größe")).encode("utf-8"))
    assert "größe" in RCAConfigTestPool(tmp_path)


def test_shipped_entries_name_catalogue_tests_and_their_parameters():
    pool = RCAConfigTestPool()
    assert {"z_score", "pandas_logic_test"} <= set(pool.cfgs_lookup)
    assert default_pool_folder().is_dir()
    catalogue = {test.alias: test for test in ConfigTestPool().list_all_configs}
    for record in pool.cfgs:
        assert record.test_name in catalogue, record.test_name
        tests = record.rca_config.tests
        for node, names in tests.nodes.items():
            for name in names:
                assert name in catalogue, (record.test_name, node, name)
        for mapping in (tests.config, tests.config_overrides or {}):
            for node, per_test in mapping.items():
                assert node in tests.nodes
                for name, parameters in per_test.items():
                    assert name in tests.nodes[node] and set(parameters) <= set(catalogue[name].parameters), name
        for node, per_test in (tests.config_overrides or {}).items():
            for name, overrides in per_test.items():
                # The run parameters an override takes are the failed test's own parameters.
                assert set(overrides.values()) <= set(catalogue[record.test_name].parameters)
    z_score = pool["z_score"].rca_config
    assert z_score.tests.config_overrides == {"A": {"z_score": {"threshold": "threshold"}}}
    edge = z_score.rca_networkx_graph.edges["A", "A"]
    assert (edge["condition"], edge["switch_to_parent_context"], edge["feature_filter"]) == ("failure", True, True)
    assert pool["pandas_logic_test"].rca_config.tests.config_overrides == {
        "A": {"pandas_logic_test": {"rule_logic": "rule_logic"}}}
