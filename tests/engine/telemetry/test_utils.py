"""The anonymous installation id kept in vexo-userid.txt."""

import stat
from uuid import UUID

import pytest

from vexo_lanthor import settings
from vexo_lanthor.engine.telemetry import get_anonymous_user_id
from vexo_lanthor.engine.telemetry import utils


@pytest.fixture(autouse=True)
def fresh_memo(user_dirs):
    get_anonymous_user_id.cache_clear()
    yield user_dirs
    get_anonymous_user_id.cache_clear()


def id_file(user_dirs):
    return user_dirs[1] / "vexo-userid.txt"


def test_first_use_stores_a_random_id(user_dirs):
    first = get_anonymous_user_id()
    path = id_file(user_dirs)
    assert path.read_text() == str(first) and first.version == 4
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert get_anonymous_user_id() is first
    get_anonymous_user_id.cache_clear()
    assert get_anonymous_user_id() == first


@pytest.mark.parametrize("form", ["{}\n", "  {}  ", "{upper}", "urn:uuid:{}"])
def test_stored_forms_are_read(user_dirs, form):
    stored = UUID("12345678-9abc-4def-8123-456789abcdef")
    path = id_file(user_dirs)
    path.parent.mkdir(parents=True)
    path.write_text(form.format(stored, upper=str(stored).upper()))
    assert get_anonymous_user_id() == stored


def test_a_corrupt_file_gives_an_id_for_this_process(user_dirs):
    path = id_file(user_dirs)
    path.parent.mkdir(parents=True)
    path.write_text("not a uuid")
    first = get_anonymous_user_id()
    assert get_anonymous_user_id() == first
    assert path.read_text() == "not a uuid"


def test_the_first_process_to_store_an_id_wins(user_dirs, monkeypatch):
    winner = UUID("11111111-1111-4111-8111-111111111111")
    real_write = settings.write_private_file

    def lose_the_race(path, data, *, exclusive=False):
        real_write(path, str(winner).encode(), exclusive=True)
        raise FileExistsError(path)

    monkeypatch.setattr(utils.settings, "write_private_file", lose_the_race)
    assert get_anonymous_user_id() == winner


def test_an_id_that_cannot_be_stored_is_still_given(user_dirs, monkeypatch):
    def refuse(*_args, **_kwargs):
        raise PermissionError("read-only")

    monkeypatch.setattr(utils.settings, "write_private_file", refuse)
    assert isinstance(get_anonymous_user_id(), UUID)
    assert not id_file(user_dirs).exists()
