"""The sweep's fast paths against their references: the native comparison of namespaces with their kept
copies (`module_bindings.changed_namespaces`), and the descendants read from the threads' lists of children
(every process's /proc entry)."""

from __future__ import annotations

import itertools
import os
import subprocess
import sys
import threading
import types

import numpy as np
import pytest
from support.namespace_probes import Angry as _Angry
from support.namespace_probes import delete_entry as _delete
from support.namespace_probes import set_entry as _set

from vexo_lanthor.engine.implementations.scanner.helpers import module_bindings, process_children
from vexo_lanthor.kernels.scanner_steps import changed_namespaces


def _module():
    module = types.ModuleType("swept_probe")
    module.number, module.text, module.table = 7, "seven", np.arange(3)
    module.angry, module.nothing = _Angry(), None
    return module


def _class():
    class Probe:
        number = 7
        text = "seven"
        angry = _Angry()

        def method(self):
            return self

    return Probe


def _dict():
    return {"number": 7, "text": "seven", "angry": _Angry(), "table": np.arange(3)}


# What a script may do to a namespace after its copy was kept.
CHANGES = {
    "nothing": lambda owner: None,
    "the same object bound again": lambda owner: _set(owner, "number", 7),
    "an equal but other object": lambda owner: _set(owner, "text", "".join(["sev", "en"])),
    "another value": lambda owner: _set(owner, "number", 8),
    "a value that raises when compared": lambda owner: _set(owner, "angry", _Angry()),
    "a name added": lambda owner: _set(owner, "added", 1),
    "a name removed": lambda owner: _delete(owner, "number"),
    "removed and added back": lambda owner: (_delete(owner, "number"), _set(owner, "number", 7)),
    "one removed, another added": lambda owner: (_delete(owner, "number"), _set(owner, "other", 7)),
}
OWNERS = {"module": _module, "class": _class, "dict": _dict}


def _copy(owner):
    return dict(owner) if isinstance(owner, dict) else owner.__dict__.copy()


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("owner", list(OWNERS))
def test_the_native_comparison_finds_what_its_reference_finds(owner, change):
    namespaces = [OWNERS[name]() for name in OWNERS] + [OWNERS[owner]()]
    kept = [_copy(namespace) for namespace in namespaces]
    CHANGES[change](namespaces[-1])
    found = changed_namespaces(namespaces, kept)
    assert found == module_bindings.changed_namespaces(namespaces, kept)
    assert found == ([] if change in ("nothing", "the same object bound again") else [len(namespaces) - 1])


def test_the_native_comparison_refuses_what_is_no_namespace():
    with pytest.raises(ValueError, match="as many kept copies"):
        changed_namespaces([_dict()], [])
    with pytest.raises(TypeError, match="neither a module, a class nor a dict"):
        changed_namespaces([[1, 2]], [{}])
    with pytest.raises(TypeError, match="not a dict"):
        changed_namespaces([_dict()], [[1]])


def test_a_sweep_of_the_loaded_modules_finds_the_same_changes_natively_and_plainly(monkeypatch):
    sweep = module_bindings.ModuleBindings()
    owners = [module for module, _kept in sweep._modules] + [cls for cls, _kept in sweep._classes]
    kept = [kept for _module, kept in sweep._modules] + [kept for _cls, kept in sweep._classes]
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", "/elsewhere")
    try:
        # Other threads of the process may change a namespace meanwhile (a warning's registry): a difference
        # that is a race is gone on the next comparison, a fault is not.
        for _ in range(3):
            found = changed_namespaces(owners, kept)
            if found == module_bindings.changed_namespaces(owners, kept):
                break
        assert found == module_bindings.changed_namespaces(owners, kept)
        assert tempfile in [owners[at] for at in found]
    finally:
        sweep.restore()


def _forking_thread():
    started = []

    def run():
        started.append(subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"]))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return started[0]


# Children of this process: made on the main thread, by another thread, with children of their own, or
# ended and not yet waited for (a zombie).
KINDS = {
    "child": lambda: [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"])],
    "made by another thread": lambda: [_forking_thread()],
    "with grandchildren": lambda: [subprocess.Popen(["sh", "-c", "sleep 30 & sleep 30 & wait"])],
    "zombie": lambda: [subprocess.Popen(["true"])],
}


@pytest.mark.skipif(not os.path.exists(f"/proc/{os.getpid()}/task/{os.getpid()}/children"),
                    reason="the system keeps no lists of children")
@pytest.mark.parametrize("kinds", [combination for size in (1, 2) for combination in
                                   itertools.combinations(KINDS, size)])
def test_the_descendants_read_from_the_lists_of_children_are_every_entry_s(kinds, monkeypatch):
    made = [process for kind in kinds for process in KINDS[kind]()]
    try:
        for process in made:
            if process.args == ["true"]:
                while not _is_zombie(process.pid):
                    threading.Event().wait(0.01)
        # The shell's own children are there once it has started them both.
        shells = [process.pid for process in made if process.args[0] == "sh"]
        for _ in range(500):
            if all(len(_children_of(pid)) == 2 for pid in shells):
                break
            threading.Event().wait(0.02)
        # Other tests' processes in this worker may start or end meanwhile: a difference that is a race is
        # gone on the next comparison, a fault is not.
        for _ in range(3):
            quick = process_children.descendants()
            with monkeypatch.context() as plain_reading:
                plain_reading.setattr(process_children, "kept_children_lists", False)
                plain = process_children.descendants()
            if quick == plain:
                break
        assert quick == plain
        assert {process.pid for process in made} <= quick
    finally:
        for process in made:
            process.kill()
            process.wait()


def _children_of(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as children:
        return children.read().split()


def _is_zombie(pid):
    with open(f"/proc/{pid}/stat", "rb") as stat:
        return stat.read().rsplit(b")", 1)[1].split()[0] == b"Z"
