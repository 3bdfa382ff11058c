"""Frame helpers: constants, canonical file names, source text, frame keys and digests, and asyncio back frames."""

import asyncio
import os
import sys
import types

import pytest

from vexo_lanthor.engine.implementations.scanner.helpers import frame_utils
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import (
    CoroutineHelpers,
    FrameConstants,
    FrameHelpers,
    FrameUtils,
)
from vexo_lanthor.engine.utils.cache_utils import LRUCache


@pytest.fixture
def fresh_cache(monkeypatch):
    cache = LRUCache[str, str](maxlen=32)
    monkeypatch.setattr(FrameUtils, "_filename_cache", cache)
    return cache


def frame_of(filename, globals_=None):
    namespace = dict(globals_ or {}, sys=sys)
    exec(compile("frame = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["frame"]


def test_constants():
    assert (FrameConstants.FROZEN_PREFIX, FrameConstants.TMP_PREFIX) == ("<frozen", "/tmp")
    assert (FrameConstants.STRING_MARKER, FrameConstants.MAIN_FUNC, FrameConstants.LAMBDA_FUNC) == (
        "<string>",
        "main",
        "<lambda>",
    )
    assert FrameConstants.ASYNC_FLAGS == 0x380 and len(FrameConstants.ASYNCIO_INTERNAL_MODULES) == 11
    assert frame_utils.MAX_TASK_DEPTH == 10


def test_canonic_leaves_bracketed_names_alone_and_caches_by_raw_name(fresh_cache, tmp_path, monkeypatch):
    assert FrameUtils.canonic("<string>") == "<string>" and len(fresh_cache) == 0
    assert FrameUtils.canonic("<odd") == os.path.abspath("<odd")
    monkeypatch.chdir(tmp_path)
    first = FrameUtils.canonic("a/../b.py")
    assert first == str(tmp_path / "b.py")
    monkeypatch.chdir(tmp_path.parent)
    assert FrameUtils.canonic("a/../b.py") == first


def test_canonic_evicts_the_least_recently_used_of_32_names(fresh_cache):
    for index in range(32):
        FrameUtils.canonic(f"/x/{index}.py")
    FrameUtils.canonic("/x/0.py")
    FrameUtils.canonic("/x/32.py")
    assert "/x/0.py" in fresh_cache.d and "/x/1.py" not in fresh_cache.d and len(fresh_cache) == 32


@pytest.mark.parametrize(
    "globals_, expected",
    [
        ({}, "<string>"),
        ({"__spec__": None}, "<string>"),
        ({"__spec__": types.SimpleNamespace(origin=None)}, "<string>"),
        ({"__spec__": types.SimpleNamespace(origin="pkg/../mod.py")}, "CWD/pkg/../mod.py"),
    ],
)
def test_filename_of_string_code(globals_, expected):
    assert FrameUtils.get_filename_from_frame(frame_of("<string>", globals_)) == expected.replace("CWD", os.getcwd())


def test_while_a_script_runs_only_its_own_text_is_named_as_the_script():
    # The script's text, a function it defines (its code a constant of the script's), and text another
    # piece of code compiles and runs under the same name (a named tuple's `__new__`, a generated
    # `__init__`), with a spec-less namespace and with the script's own.
    script = compile("import sys\ndef inner():\n    return sys._getframe()\nframe = sys._getframe()\n", "<string>",
                     "exec")
    namespace = {}
    with frame_utils.script_code(script):
        exec(script, namespace)
        named = {"the script": FrameUtils.get_filename_from_frame(namespace["frame"]),
                 "its function": FrameUtils.get_filename_from_frame(namespace["inner"]()),
                 "other text": FrameUtils.get_filename_from_frame(frame_of("<string>")),
                 "other text in its namespace": FrameUtils.get_filename_from_frame(frame_of("<string>", namespace))}
        with frame_utils.script_code(script):
            again = FrameUtils.get_filename_from_frame(namespace["frame"])
        after_inner = FrameUtils.get_filename_from_frame(namespace["frame"])
    assert named == {"the script": "<string>", "its function": "<string>",
                     "other text": FrameConstants.FOREIGN_STRING,
                     "other text in its namespace": FrameConstants.FOREIGN_STRING}
    assert again == after_inner == "<string>"
    # With no script running, text is named as before.
    assert FrameUtils.get_filename_from_frame(frame_of("<string>")) == "<string>"
    assert FrameUtils.get_filename_from_frame(namespace["frame"]) == "<string>"


def test_filename_of_file_code_is_canonical(tmp_path):
    assert FrameUtils.get_filename_from_frame(frame_of(str(tmp_path / "x" / ".." / "m.py"))) == str(tmp_path / "m.py")


def test_code_source(tmp_path):
    assert FrameUtils.get_code_source(str(tmp_path / "missing.py")) == ""
    empty = tmp_path / "empty.py"
    empty.write_text("")
    assert FrameUtils.get_code_source(str(empty)) == "\n"
    unterminated = tmp_path / "u.py"
    unterminated.write_text("a = 1\nb = 2")
    assert FrameUtils.get_code_source(str(unterminated)) == "a = 1\nb = 2\n"


class Counter:
    def __getitem__(self, frame):
        return 7


def test_frame_key():
    finished = frame_of("<string>")
    assert FrameUtils.build_frame_key(frame=finished) == ((id(finished), 0, finished.f_lasti),)
    assert FrameUtils.build_frame_key(frame=finished, frame_resuse_dict=Counter())[0][1] == 7
    # A live frame at two instructions gives two keys.
    running = sys._getframe()
    assert FrameUtils.build_frame_key(frame=running) != FrameUtils.build_frame_key(frame=running)


def test_frame_digest_is_stable_for_a_seed_and_differs_across_seeds():
    frame = frame_of("<string>")
    first = FrameUtils.create_hash_from_frame(frame, seed=3)
    assert first == FrameUtils.create_hash_from_frame(frame, seed=3)
    assert len(first) == 16 and int(first, 16) >= 0 and first == first.lower()
    assert FrameUtils.create_hash_from_frame(frame, seed=4) != first


# --------------------------------------------------------------------------
# Back frames


def test_a_plain_frame_returns_its_caller():
    def inner():
        return sys._getframe()

    frame = inner()
    assert FrameUtils.get_back_frame(frame) is sys._getframe()


def test_a_coroutine_driven_by_hand_returns_its_f_back():
    seen = {}

    async def inner():
        seen["frame"] = sys._getframe()
        seen["back"] = FrameUtils.get_back_frame(sys._getframe())

    with pytest.raises(StopIteration):
        inner().send(None)
    assert seen["back"] is sys._getframe()


def run(coro_factory):
    seen = {}
    asyncio.run(coro_factory(seen))
    return seen


def test_an_awaited_coroutine_returns_the_awaiting_frame():
    async def child(seen):
        seen["back"] = FrameUtils.get_back_frame(sys._getframe())

    async def parent(seen):
        seen["parent"] = sys._getframe()
        await child(seen)

    seen = run(parent)
    assert seen["back"] is seen["parent"]


def test_gathered_children_return_the_frame_waiting_on_gather():
    async def child(seen, index):
        await asyncio.sleep(0)
        seen[index] = FrameUtils.get_back_frame(sys._getframe())

    async def parent(seen):
        seen["parent"] = sys._getframe()
        await asyncio.gather(child(seen, 1), child(seen, 2))

    seen = run(parent)
    assert seen[1] is seen["parent"] and seen[2] is seen["parent"]


def test_a_task_group_child_returns_the_frame_holding_the_group():
    async def child(seen):
        await asyncio.sleep(0)
        seen["back"] = FrameUtils.get_back_frame(sys._getframe())

    async def parent(seen):
        seen["parent"] = sys._getframe()
        async with asyncio.TaskGroup() as group:
            group.create_task(child(seen))

    seen = run(parent)
    assert seen["back"] is seen["parent"]


def test_the_runner_task_without_parent_returns_its_f_back_or_the_default():
    async def main(seen):
        frame = sys._getframe()
        seen["back"] = FrameUtils.get_back_frame(frame)
        seen["f_back"] = frame.f_back

    seen = run(main)
    assert seen["back"] is seen["f_back"] and seen["back"] is not None


def test_a_chain_that_awaits_itself_yields_each_element_once():
    class Loop:
        cr_frame = None

    element = Loop()
    element.cr_await = element
    assert [item for item, _frame in CoroutineHelpers.iter_coro_chain(element)] == [element]


def test_internal_and_async_user_frames():
    async def user():
        return sys._getframe()

    coro = user()
    with pytest.raises(StopIteration) as stopped:
        coro.send(None)
    frame = stopped.value.value
    assert FrameHelpers.is_async_user_frame(frame) and not FrameHelpers.is_internal_frame(frame)
    internal = frame_of("tasks.py", {"__name__": "asyncio.tasks"})
    assert FrameHelpers.is_internal_frame(internal) and not FrameHelpers.is_async_user_frame(internal)
    assert FrameHelpers.find_task_for_frame(frame) is None
