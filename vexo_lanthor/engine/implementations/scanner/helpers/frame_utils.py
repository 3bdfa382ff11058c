"""Frame helpers of the capture engine: shared constants, frame file names, keys and digests, and asyncio task following.

The scanner registries, the parser registry and the function stack builder key
their entries by what these give a frame; `FrameUtils.get_back_frame` finds a
frame's logical caller, across asyncio tasks for coroutines.
"""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import linecache
import os
import threading
from collections.abc import Iterator
from pathlib import Path
from types import CodeType, CoroutineType, FrameType
from typing import Any, ClassVar, Protocol

import xxhash

from vexo_lanthor.engine.utils.cache_utils import LRUCache

# The most parent-task levels one `get_back_frame` call climbs.
MAX_TASK_DEPTH = 10


class _ReuseCounter(Protocol):
    def __getitem__(self, frame: FrameType, /) -> int: ...


# The code objects of the running scans' scripts (id -> (the code, how many runs hold it)): the script's text
# and every function, class body and comprehension compiled from it. While a script runs, code made from
# text ("<string>") without a module spec is the script's only when it is one of them: a library that runs
# text of its own (a named tuple's `__new__`, a generated `__init__`, a module made from a string) has
# neither the script's statements nor its lines.
_script_codes: dict[int, tuple[CodeType, int]] = {}
_script_codes_lock = threading.Lock()


def _codes_within(code: CodeType) -> list[CodeType]:
    found = [code]
    for kept in found:
        found.extend(constant for constant in kept.co_consts if isinstance(constant, CodeType))
    return found


@contextlib.contextmanager
def script_code(code: CodeType) -> Iterator[None]:
    """While the block runs, ``code`` and the code compiled within it are a running script's (see
    `FrameUtils.get_filename_from_frame`)."""
    codes = _codes_within(code)
    with _script_codes_lock:
        for each in codes:
            held = _script_codes.get(id(each))
            _script_codes[id(each)] = (each, 1 if held is None else held[1] + 1)
    try:
        yield
    finally:
        with _script_codes_lock:
            for each in codes:
                held = _script_codes.pop(id(each), None)
                if held is not None and held[1] > 1:
                    _script_codes[id(each)] = (each, held[1] - 1)


class CoroutineHelpers:
    """Helper class for working with coroutine objects."""

    @staticmethod
    def _coro_frame(coro: Any) -> FrameType | None:
        frame = getattr(coro, "cr_frame", None)
        if frame is not None:
            return frame
        return getattr(coro, "ag_frame", None)

    @staticmethod
    def _coro_await(coro: Any) -> Any:
        awaited = getattr(coro, "cr_await", None)
        if awaited is not None:
            return awaited
        return getattr(coro, "ag_await", None)

    @staticmethod
    def iter_coro_chain(coro: Any) -> Iterator[tuple[Any, FrameType | None]]:
        """Iterate through a chain of coroutines, yielding each coroutine and its associated frame."""
        seen: set[int] = set()
        current = coro
        while current is not None:
            if id(current) in seen:
                # A cycle of awaits ends the chain instead of looping.
                return
            seen.add(id(current))
            yield current, CoroutineHelpers._coro_frame(current)
            current = CoroutineHelpers._coro_await(current)


def _code_flag(name: str) -> int:
    return int(getattr(inspect, name, 0))


class FrameConstants:
    """The scanner's shared string constants and code flags."""

    FROZEN_PREFIX = "<frozen"
    # The temporary folder's name. A file under it is no less the user's: where a file lies decides nothing
    # beyond the library folders (`is_library_file`).
    TMP_PREFIX = "/tmp"
    # The file name under which the code scanner compiles and runs the user's script.
    STRING_MARKER = "<string>"
    # The name of code made from text that is not a running script's (a library's `exec` of a generated
    # function or module while the script imports it): none of the script's statements.
    FOREIGN_STRING = "<string outside the script>"
    MAIN_FUNC = "main"
    LAMBDA_FUNC = "<lambda>"
    ASYNCIO_INTERNAL_MODULES: frozenset[str] = frozenset(
        {
            "asyncio.base_events",
            "asyncio.base_tasks",
            "asyncio.coroutines",
            "asyncio.events",
            "asyncio.futures",
            "asyncio.locks",
            "asyncio.queues",
            "asyncio.runners",
            "asyncio.streams",
            "asyncio.taskgroups",
            "asyncio.tasks",
        }
    )
    ASYNC_FLAGS: int = (
        _code_flag("CO_COROUTINE") | _code_flag("CO_ASYNC_GENERATOR") | _code_flag("CO_ITERABLE_COROUTINE")
    )


def _all_tasks() -> set[asyncio.Task] | None:
    """The running loop's pending tasks, or None when no loop runs in this thread."""
    try:
        return asyncio.all_tasks()
    except RuntimeError:
        return None


class FrameHelpers:
    """Which frames are asyncio's own or asynchronous user code, and which task runs a frame."""

    @staticmethod
    def find_task_for_frame(target_frame: FrameType) -> asyncio.Task | None:
        """Find the asyncio task associated with a given frame object."""
        tasks = _all_tasks()
        if tasks is None:
            return None
        for task in tasks:
            coro = task.get_coro()
            if not isinstance(coro, CoroutineType):
                continue
            frame = coro.cr_frame
            while frame is not None:
                if frame is target_frame:
                    return task
                frame = frame.f_back
        return None

    @staticmethod
    def is_internal_frame(frame: FrameType) -> bool:
        """Determine if a frame is part of the internal asyncio module."""
        return frame.f_globals.get("__name__", "") in FrameConstants.ASYNCIO_INTERNAL_MODULES

    @staticmethod
    def is_async_user_frame(frame: FrameType) -> bool:
        """Determine if a frame represents an asynchronous user code execution."""
        return bool(frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS) and not FrameHelpers.is_internal_frame(frame)

    @staticmethod
    def first_async_user_frame_above(frame: FrameType) -> FrameType | None:
        """Find the first async user frame in the call stack above the given frame."""
        current = frame.f_back
        while current is not None:
            if FrameHelpers.is_async_user_frame(current):
                return current
            current = current.f_back
        return None

    @staticmethod
    def last_user_frame_in_task(task: asyncio.Task) -> FrameType | None:
        """Find the last user frame in an asyncio task's coroutine chain."""
        last = None
        for _element, frame in CoroutineHelpers.iter_coro_chain(task.get_coro()):
            if frame is not None and not FrameHelpers.is_internal_frame(frame):
                last = frame
        return last


def _task_group_type() -> type | None:
    return getattr(asyncio, "TaskGroup", None)


class TaskHelpers:
    """Helper class for finding parent-child relationships between asyncio tasks."""

    _TASK_GROUP_TYPE: type | None = _task_group_type()

    @staticmethod
    def _gather_parent_of(child: asyncio.Task) -> asyncio.Task | None:
        tasks = _all_tasks()
        if tasks is None:
            return None
        for candidate in tasks:
            if candidate is child:
                continue
            waiter = getattr(candidate, "_fut_waiter", None)
            if waiter is None:
                continue
            gathered = getattr(waiter, "_children", None)
            if gathered is not None and child in gathered:
                return candidate
        return None

    @staticmethod
    def _is_task_group(value: Any) -> bool:
        if TaskHelpers._TASK_GROUP_TYPE is not None:
            return isinstance(value, TaskHelpers._TASK_GROUP_TYPE)
        return all(hasattr(value, name) for name in ("_tasks", "_parent_task", "_aborting"))

    @staticmethod
    def _taskgroup_parent_of(child: asyncio.Task) -> asyncio.Task | None:
        tasks = _all_tasks()
        if tasks is None:
            return None
        for candidate in tasks:
            if candidate is child:
                continue
            for _element, frame in CoroutineHelpers.iter_coro_chain(candidate.get_coro()):
                if frame is None:
                    continue
                for value in list(frame.f_locals.values()):
                    if not TaskHelpers._is_task_group(value):
                        continue
                    owned = getattr(value, "_tasks", None)
                    if owned is not None and child in owned:
                        return candidate
        return None

    @staticmethod
    def find_parent_task(child: asyncio.Task) -> asyncio.Task | None:
        """Find the parent task of a given child task."""
        parent = TaskHelpers._gather_parent_of(child)
        if parent is not None:
            return parent
        parent = TaskHelpers._taskgroup_parent_of(child)
        if parent is not None:
            return parent
        tasks = _all_tasks()
        if tasks is None:
            return None
        child_coro = child.get_coro()
        for candidate in tasks:
            if candidate is child:
                continue
            if any(element is child_coro for element, _frame in CoroutineHelpers.iter_coro_chain(candidate.get_coro())):
                return candidate
            waiter = getattr(candidate, "_waiter", None)
            if waiter is None:
                continue
            if any(element is child for element in getattr(waiter, "_children", [])):
                return candidate
            for callback, _context in getattr(child, "_callbacks", None) or ():
                if getattr(callback, "__self__", None) is waiter:
                    return candidate
        return None


class FrameUtils:
    """File names, source text, keys, digests and logical callers of interpreter frames."""

    _filename_cache: ClassVar[LRUCache[str, str]] = LRUCache[str, str](maxlen=32)

    @classmethod
    def canonic(cls, filename: str) -> str:
        """Return canonical form of filename."""
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        canonical = cls._filename_cache.get(filename)
        if canonical is None:
            # Keyed by the raw name: a relative name keeps the resolution of its
            # first use until it is evicted.
            canonical = os.path.normcase(os.path.abspath(filename))
            cls._filename_cache[filename] = canonical
        return canonical

    @classmethod
    def get_filename_from_frame(cls, frame: FrameType) -> str:
        """Get filename/path from a frame."""
        filename = frame.f_code.co_filename
        if filename == FrameConstants.STRING_MARKER:
            spec = frame.f_globals.get("__spec__")
            # A spec without an origin (a namespace or built-in module) names no file.
            if spec is not None and getattr(spec, "origin", None) is not None:
                return str(Path(spec.origin).absolute())
            codes = _script_codes
            if codes:
                code = frame.f_code
                held = codes.get(id(code))
                if held is None or held[0] is not code:
                    return FrameConstants.FOREIGN_STRING
            # A name in angle brackets is its own canonical form (`canonic`).
            return filename
        return cls.canonic(filename)

    @classmethod
    def get_code_source(cls, filepath: str) -> str:
        """Open and reads given filepath, returns none if errors."""
        return "".join(linecache.updatecache(filepath))

    @staticmethod
    def build_frame_key(
        frame: FrameType, frame_resuse_dict: _ReuseCounter | None = None
    ) -> tuple[tuple[int, int, int], ...]:
        """Build a cache key from the frame chain."""
        reuse_count = frame_resuse_dict[frame] if frame_resuse_dict is not None else 0
        return ((id(frame), reuse_count, frame.f_lasti),)

    @staticmethod
    def create_hash_from_frame(frame: FrameType, seed: int) -> str:
        """Create a content-based hash of a frame."""
        code = frame.f_code
        text = repr((code.co_filename, code.co_name, code.co_firstlineno, frame.f_lineno, frame.f_lasti, id(code)))
        digest = xxhash.xxh64(seed=seed)
        digest.update(text.encode("utf-8"))
        return digest.hexdigest()

    @staticmethod
    def get_back_frame(frame: FrameType, default_base_frame: FrameType | None = None) -> FrameType | None:
        """Get the back frame for a given frame."""
        if not frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            return frame.f_back
        task = FrameHelpers.find_task_for_frame(frame)
        if task is None:
            # A coroutine awaited inside a task, or no running loop: the plain caller.
            return frame.f_back
        caller = FrameHelpers.first_async_user_frame_above(frame)
        if caller is not None:
            return caller
        # The outermost frame of a task: its caller is the frame of the parent
        # task that waits for it, skipping parents that run only asyncio code.
        visited = {id(task)}
        child = task
        for _level in range(MAX_TASK_DEPTH):
            parent_task = TaskHelpers.find_parent_task(child)
            if parent_task is None:
                return frame.f_back if frame.f_back is not None else default_base_frame
            if id(parent_task) in visited:
                return None
            visited.add(id(parent_task))
            caller = FrameHelpers.last_user_frame_in_task(parent_task)
            if caller is None:
                child = parent_task
                continue
            return None if caller == frame else caller
        return None
