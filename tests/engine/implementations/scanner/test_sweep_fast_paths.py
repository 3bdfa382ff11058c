"""The sweep's fast paths against their references: the native comparison of namespaces with their kept
copies (`module_bindings.changed_namespaces`), and the descendants read from the threads' lists of children
(every process's /proc entry)."""

from __future__ import annotations

import copyreg
import http.client
import itertools
import mimetypes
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


# ----------------------------------------------------------------------------- what the sweep puts back

def _reached_module():
    """A loaded library's module whose classes reach a base and a nested class no module binds."""
    module = types.ModuleType("vexo_sweep_reached")
    exec(  # noqa: S102 - the probe module's own text
        "class _Base:\n    def shared(self):\n        return 'base'\n"
        "def _make():\n    class Hidden(_Base):\n        pass\n    return Hidden\n"
        "class Outer(_make()):\n    class Inner:\n        setting = 1\n"
        "    def method(self, a=1, *, b=2):\n        return a + b\n"
        "    @staticmethod\n    def static(a=1):\n        return a\n"
        "def function(a=1, *, b=2):\n    return a + b\n"
        "del _Base, _make\n", module.__dict__)
    return module


def _hidden(module):
    return module.Outer.__bases__[0]


def _own_function():
    def made_by_the_script(a=1):
        return a

    return made_by_the_script


# What a script does -> (what it changes, given the module; what reads the member, to compare before and after).
PATCHES = {
    "a base no module binds": (lambda m: setattr(_hidden(m).__bases__[0], "shared", lambda self: "patched"),
                               lambda m: m.Outer().shared()),
    "a class between": (lambda m: setattr(_hidden(m), "added", 1), lambda m: hasattr(m.Outer, "added")),
    "a nested class": (lambda m: setattr(m.Outer.Inner, "setting", 2), lambda m: m.Outer.Inner.setting),
    "a function's code": (lambda m: setattr(m.function, "__code__", (lambda a=1, *, b=2: 42).__code__),
                          lambda m: m.function()),
    "a function's defaults": (lambda m: setattr(m.function, "__defaults__", (5,)), lambda m: m.function()),
    "a function's keyword defaults": (lambda m: setattr(m.function, "__kwdefaults__", {"b": 7}),
                                      lambda m: m.function()),
    "a method's defaults": (lambda m: setattr(m.Outer.method, "__defaults__", (5,)), lambda m: m.Outer().method()),
    "a static method's code": (lambda m: setattr(m.Outer.__dict__["static"].__func__, "__code__",
                                                 (lambda a=1: -a).__code__), lambda m: m.Outer.static()),
    "a dict registry": (lambda m: copyreg.pickle(_Pickled, _reduce_pickled), lambda m: _Pickled in copyreg.dispatch_table),
    "a list registry": (lambda m: mimetypes.knownfiles.append("/vexo/sweep.types"), lambda m: list(mimetypes.knownfiles)),
    "a set registry": (lambda m: http.client._METHODS_EXPECTING_BODY.add("VEXO"),
                       lambda m: sorted(http.client._METHODS_EXPECTING_BODY)),
}


class _Pickled:
    pass


def _reduce_pickled(value):
    return (_Pickled, ())


@pytest.mark.parametrize("reuse", [True, False], ids=["kept copies", "copied again"])
@pytest.mark.parametrize("patch", list(PATCHES))
def test_what_a_script_changes_is_put_back_by_the_fast_path_as_by_the_plain_one(patch, reuse, monkeypatch):
    module = _reached_module()
    monkeypatch.setitem(sys.modules, module.__name__, module)
    monkeypatch.setattr(module_bindings, "reuse_kept_copies", reuse)
    change, read = PATCHES[patch]
    before = read(module)
    sweep = module_bindings.ModuleBindings()
    # A function the script made is its own: what it does to it stays.
    own = _own_function()
    own.__defaults__ = (2,)
    change(module)
    assert read(module) != before
    put_back = sweep.restore()
    assert read(module) == before
    assert own() == 2
    assert put_back
