import pytest
from pydantic import BaseModel, ValidationError
from semver import Version

from vexo_lanthor.engine.utils import VexoSemanticVersion


class Config(BaseModel):
    version: VexoSemanticVersion


def test_json_round_trip_writes_text():
    config = Config.model_validate_json('{"version": "2.0.0"}')
    assert config.version == Version(2, 0, 0)
    assert config.model_dump_json() == '{"version":"2.0.0"}'
    assert Config.model_validate_json('{"version": "1.2.3-rc.1+build.5"}').model_dump_json() == (
        '{"version":"1.2.3-rc.1+build.5"}'
    )


def test_in_process_keeps_version_objects():
    version = Version(1, 4, 0)
    config = Config(version=version)
    assert config.version is version
    assert config.model_dump()["version"] is version
    assert Config(version="3.1.4").model_dump(mode="json") == {"version": "3.1.4"}


@pytest.mark.parametrize("bad", ["2.0", "", "1.a.0", 2, None])
def test_bad_versions_are_refused(bad):
    with pytest.raises(ValidationError):
        Config(version=bad)


@pytest.mark.parametrize("bad", ['"2.0"', "200", "null", "{}"])
def test_bad_json_versions_are_refused(bad):
    with pytest.raises(ValidationError):
        Config.model_validate_json(f'{{"version": {bad}}}')


def test_json_schema_describes_a_string():
    assert Config.model_json_schema()["properties"]["version"]["type"] == "string"
