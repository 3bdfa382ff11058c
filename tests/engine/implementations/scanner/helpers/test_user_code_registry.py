"""UserCodeRegistry: folder rules over a cache of decisions by file name."""

import os
import sys

import pytest

from vexo_lanthor.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry


def frame_of(filename):
    namespace = {"sys": sys}
    exec(compile("frame = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["frame"]


def test_without_skip_paths_everything_is_user_code_and_nothing_is_cached():
    registry = UserCodeRegistry(initial_user_code_cache={"/tmp/a.py": False}, skip_module_paths=None)
    assert registry.is_user_code(frame_of("/tmp/a.py")) and registry.is_user_code_file("/tmp/a.py")
    assert registry._user_code_cache == {"/tmp/a.py": False}


@pytest.mark.parametrize(
    "name, expected",
    [
        # A sibling folder whose name starts the same is not inside the library folder.
        ("/opt/library/x.py", True),
        ("/opt/lib/x.py", False),
        ("/opt/lib/sub/x.py", False),
        # A project is the user's wherever it lies, under the temporary folder too.
        ("/tmpdata/job.py", True),
        ("/tmp/run.py", True),
        ("/tmp/clone/helpers.py", True),
        ("<frozen abc>", False),
        ("/home/user/job.py", True),
        ("<string>", True),
        # Text compiled and run by code other than the running script.
        ("<string outside the script>", False),
        ("/opt/other/x.py", True),
    ],
)
def test_folder_rules(name, expected):
    registry = UserCodeRegistry(skip_module_paths={"/opt/lib"})
    assert registry.is_user_code(frame_of(name)) is expected
    assert registry._user_code_cache[name] is expected


def test_a_cached_answer_wins_and_the_constructor_arguments_are_copied():
    initial = {"/tmp/a.py": True}
    skip = {"/opt/lib"}
    registry = UserCodeRegistry(initial_user_code_cache=initial, skip_module_paths=skip)
    initial["/tmp/a.py"] = False
    skip.add("/home")
    assert registry.is_user_code(frame_of("/tmp/a.py"))
    assert registry.is_user_code(frame_of("/home/job.py"))


def test_clear_forgets_initial_entries_too():
    attrs = "<attrs generated methods jsonschema._types.TypeChecker>"
    registry = UserCodeRegistry(
        initial_user_code_cache={attrs: False, "<frozen abc>": False}, skip_module_paths=set()
    )
    assert not registry.is_user_code_file(attrs)
    registry.clear()
    assert registry.is_user_code_file(attrs) and not registry.is_user_code_file("<frozen abc>")


def test_a_relative_file_name_shares_the_entry_of_its_absolute_form(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    registry = UserCodeRegistry(skip_module_paths=set())
    registry.is_user_code_file("job.py")
    assert list(registry._user_code_cache) == [os.path.join(str(tmp_path), "job.py")]
    registry.is_user_code_file(str(tmp_path / "job.py"))
    assert len(registry._user_code_cache) == 1
