"""The sweep's kept copies reused from one sweep to the next (`kernels.kept_namespaces`) against the plain
path, which copies every namespace again and compares it entry by entry: the same copies, the same changes
found, the same names put back, whatever a script or the process does to a namespace before, between or
during the sweeps."""

from __future__ import annotations

import contextlib
import itertools
import sys
import types

import numpy as np
import pytest
from support.code_scanner import EVERY_SCAN
from support.namespace_probes import Angry as _Angry
from support.namespace_probes import delete_entry as _delete
from support.namespace_probes import set_entry as _set

from vexo_lanthor.engine.implementations.scanner.helpers import module_bindings
from vexo_lanthor.kernels import kept_namespaces


def _module():
    module = types.ModuleType("vexo_kept_probe")
    module.number, module.text, module.table, module.items = 7, "seven", np.arange(3), [1, 2]
    module.angry = _Angry()
    return module


def _class():
    class Probe:
        number = 7
        text = "seven"
        items = [1, 2]  # noqa: RUF012 - written in place by the table
        angry = _Angry()

        def method(self):
            return self

    return Probe


def _dict():
    return {"number": 7, "text": "seven", "items": [1, 2], "angry": _Angry(), "table": np.arange(3)}


def _entries(owner):
    return owner if isinstance(owner, dict) else owner.__dict__


def _through_dict(owner, name, value):
    """A module's or a dict's entry written through the dict itself (a class's cannot be)."""
    if isinstance(owner, type):
        setattr(owner, name, value)
    else:
        _entries(owner)[name] = value


def _update(owner):
    if isinstance(owner, type):
        owner.number, owner.extra = 9, 1
    else:
        _entries(owner).update(number=9, extra=1)


def _pop_last(owner):
    if isinstance(owner, type):
        delattr(owner, "method")
    else:
        _entries(owner).popitem()


# What may happen to a namespace: (what, whether its entries change).
CHANGES = {
    "nothing": (lambda owner: None, False),
    "a value written in place": (lambda owner: _entries(owner)["items"].append(3), False),
    "the same object bound again": (lambda owner: _set(owner, "number", 7), False),
    "an equal but other object": (lambda owner: _set(owner, "text", "".join(["sev", "en"])), True),
    "another value": (lambda owner: _set(owner, "number", 8), True),
    "a value that raises when compared": (lambda owner: _set(owner, "angry", _Angry()), True),
    "a name added": (lambda owner: _set(owner, "added", 1), True),
    "a name removed": (lambda owner: _delete(owner, "number"), True),
    "removed and added back": (lambda owner: (_delete(owner, "number"), _set(owner, "number", 7)), True),
    "written through the dict": (lambda owner: _through_dict(owner, "number", 8), True),
    "updated": (_update, True),
    "its last entry popped": (_pop_last, True),
    "changed and changed back": (lambda owner: (_set(owner, "number", 8), _set(owner, "number", 7)), False),
}
OWNERS = {"module": _module, "class": _class, "dict": _dict}


def _plain_copy(owner):
    return _entries(owner).copy()


def _same(first, second):
    """Whether two dicts hold the same keys bound to the very same objects, in the same order."""
    return (list(first) == list(second)
            and all(a is b for a, b in zip(first.values(), second.values(), strict=True)))


@pytest.mark.parametrize(("change", "times"), list(itertools.product(CHANGES, (1, 2))))
@pytest.mark.parametrize("owner", list(OWNERS))
def test_a_kept_copy_is_reused_only_while_its_namespace_is_unchanged(owner, change, times):
    namespaces = [make() for make in OWNERS.values()] + [OWNERS[owner]()]
    first = kept_namespaces.copies(namespaces)
    assert all(_same(copy, _plain_copy(namespace)) for copy, namespace in zip(first, namespaces, strict=True))
    do, entries_change = CHANGES[change]
    for time in range(times):
        # Done again, a removal finds nothing to remove.
        with contextlib.suppress(AttributeError, KeyError):
            do(namespaces[-1])
        found = kept_namespaces.changed(namespaces, first)
        assert found == module_bindings.changed_namespaces(namespaces, first)
        if time == 0:
            assert found == ([len(namespaces) - 1] if entries_change else [])
        again = kept_namespaces.copies(namespaces)
        assert all(_same(copy, _plain_copy(namespace)) for copy, namespace in zip(again, namespaces, strict=True))
        if kept_namespaces.watching():
            # The untouched namespaces' copies serve again; a namespace whose dict saw no event does too.
            assert all(copy is earlier for copy, earlier in zip(again[:-1], first[:-1], strict=True))
            if change in ("nothing", "a value written in place"):
                assert again[-1] is first[-1]
                assert kept_namespaces.unchanged(namespaces[-1], first[-1])
        first = again
        assert kept_namespaces.changed(namespaces, first) == []


def test_a_copy_taken_elsewhere_or_of_another_dict_is_never_taken_for_proof():
    owner = _module()
    kept = kept_namespaces.copies([owner])[0]
    other = dict(kept)
    assert not kept_namespaces.unchanged(owner, other)
    assert not kept_namespaces.unchanged(_module(), kept)
    owner.number = 8
    assert kept_namespaces.changed([owner], [other]) == [0]
    assert kept_namespaces.changed([owner], [kept]) == [0]


def test_a_freed_namespace_s_copy_is_not_reused_for_a_new_one_at_its_place():
    for _ in range(50):
        owner = {"value": object()}
        kept = kept_namespaces.copies([owner])[0]
        address = id(owner)
        del owner
        fresh = {"value": object()}
        copy = kept_namespaces.copies([fresh])[0]
        assert copy is not kept or id(fresh) != address
        assert _same(copy, fresh)
    assert kept_namespaces.release_dirty() >= 0


def test_the_kept_namespaces_refuse_what_is_no_namespace():
    with pytest.raises(ValueError, match="as many kept copies"):
        kept_namespaces.changed([_dict()], [])
    with pytest.raises(TypeError, match="neither a module, a class nor a dict"):
        kept_namespaces.copies([[1, 2]])
    with pytest.raises(TypeError, match="not a dict"):
        kept_namespaces.changed([_dict()], [[1]])


# ----------------------------------------------------------------------------- the sweep's own steps

class _ClaimsClass:
    """An object whose `__class__` claims a class's class: `isinstance(value, type)` holds."""

    @property
    def __class__(self):
        return type

    __flags__ = 0


class _ClaimsImmutable(_ClaimsClass):
    __flags__ = 1 << 8


class _Lazy:
    """An object whose attributes come from `__getattr__` (its `__class__` is still its type's)."""

    def __getattr__(self, name):
        return name


class _SubModule(types.ModuleType):
    pass


def _package_values():
    heap = type("Heap", (), {})
    # A class reaching a base and a nested class that nothing binds, and the heap class through both.
    hidden = type("Hidden", (heap,), {"Nested": type("Nested", (heap,), {})})
    reaching = type("Reaching", (hidden, type("Mixin", (), {})), {"Inner": type("Inner", (hidden,), {})})
    return {"heap": heap, "again": heap, "reaching": reaching, "builtin": int, "immutable": type(np.float64(1).dtype),
            "claims": _ClaimsClass(), "claims_immutable": _ClaimsImmutable(), "lazy": _Lazy(),
            "module": types, "function": len, "number": 3, "submodule": _SubModule("sub"),
            "meta": type("Meta", (type,), {})}


@pytest.mark.parametrize("names", [combination for size in (1, 2, 3) for combination in
                                   itertools.combinations(_package_values(), size)])
def test_the_changeable_classes_are_their_reference_s(names):
    values = _package_values()
    copies = [{name: values[name] for name in names}, {name: values[name] for name in reversed(names)}]
    assert kept_namespaces.changeable_classes(copies) == module_bindings.changeable_classes(copies)


# What changes between two walks over the same copies -> the change, given the reaching class's values.
WALK_CHANGES = {
    "nothing": lambda reaching: None,
    "a method set": lambda reaching: setattr(reaching, "method", lambda self: 1),
    "a nested class added": lambda reaching: setattr(reaching.__bases__[0], "Added", type("Added", (), {})),
    "a nested class removed": lambda reaching: delattr(reaching.__bases__[0], "Nested"),
    "a nested class set and set back": lambda reaching: (
        setattr(reaching, "Inner", type("Other", (), {})), setattr(reaching, "Inner", reaching.Inner)),
    "a base replaced": lambda reaching: setattr(reaching.__bases__[0], "__bases__", (type("Base", (), {}),)),
}


@pytest.mark.parametrize("change", list(WALK_CHANGES))
def test_a_walk_over_the_same_copies_finds_what_its_reference_finds_after_a_change(change):
    values = _package_values()
    copies = [{"reaching": values["reaching"], "number": 3}]
    assert kept_namespaces.changeable_classes(copies) == module_bindings.changeable_classes(copies)
    WALK_CHANGES[change](values["reaching"])
    assert kept_namespaces.changeable_classes(copies) == module_bindings.changeable_classes(copies)
    # A new copy binding the same classes, as a module's after a function of it was patched.
    again = [{"reaching": values["reaching"], "number": 4}]
    assert kept_namespaces.changeable_classes(again) == module_bindings.changeable_classes(again)


@pytest.mark.parametrize("change", list(WALK_CHANGES))
def test_a_walk_over_more_copies_reads_the_last_walk_where_it_still_holds(change):
    # A module imported since the last walk (the script's first scan imports some): its copy joins the
    # others, between them as sys.modules may order it, and binds a new class reaching one met before.
    values = _package_values()
    copies = [{"reaching": values["reaching"], "number": 3}, {"heap": values["heap"]}]
    assert kept_namespaces.changeable_classes(copies) == module_bindings.changeable_classes(copies)
    WALK_CHANGES[change](values["reaching"])
    joined = type("Joined", (values["reaching"].__bases__[0],), {"Own": type("Own", (), {})})
    more = [copies[0], {"joined": joined, "again": values["heap"]}, copies[1]]
    assert kept_namespaces.changeable_classes(more) == module_bindings.changeable_classes(more)
    # And back to the copies without it.
    assert kept_namespaces.changeable_classes(copies) == module_bindings.changeable_classes(copies)


class _FlagsFail(_ClaimsClass):
    """An object claiming a class's class whose flags cannot be read: a walk meeting it fails."""

    @property
    def __flags__(self):
        raise LookupError("no flags")


def test_a_walk_after_one_that_failed_part_way_finds_what_its_reference_finds():
    values = _package_values()
    holder = type("Holder", (), {"failing": _FlagsFail()})
    copies = [{"reaching": values["reaching"]}, {"holder": holder}]
    for walk in (kept_namespaces.changeable_classes, module_bindings.changeable_classes):
        with pytest.raises(LookupError):
            walk(copies)
    del holder.failing
    more = [*copies, {"heap": values["heap"], "joined": type("Joined", (values["reaching"],), {})}]
    assert kept_namespaces.changeable_classes(more) == module_bindings.changeable_classes(more)


_MODULE_ENTRIES = {
    "plain": types.ModuleType("plain"),
    "plain.part": types.ModuleType("plain.part"),
    "__main__": types.ModuleType("__main__"),
    "importlib._bootstrap": types.ModuleType("importlib._bootstrap"),
    "vexo_lanthor.part": types.ModuleType("vexo_lanthor.part"),
    "vexo_lanthor_other": types.ModuleType("vexo_lanthor_other"),
    "astroid": types.ModuleType("astroid"),
    "subclass": _SubModule("subclass"),
    "nothing": None,
    "text": "not a module",
}


@pytest.mark.parametrize("names", [combination for size in (1, 2, 3) for combination in
                                   itertools.combinations(_MODULE_ENTRIES, size)])
def test_the_swept_modules_and_the_differing_entries_are_their_references(names):
    entries = {name: _MODULE_ENTRIES[name] for name in names}
    found = kept_namespaces.swept_modules(entries, module_bindings._LEFT_OUT, module_bindings._OWN_PACKAGES)
    assert found == module_bindings.swept_modules(entries)
    current = dict(entries)
    current.pop(names[0])
    current[names[-1]] = types.ModuleType("another")
    assert (kept_namespaces.differing_entries(current, entries)
            == module_bindings.differing_entries(current, entries))


def test_a_name_that_is_no_text_leaves_the_choice_to_the_reference():
    assert kept_namespaces.swept_modules({1: types}, module_bindings._LEFT_OUT, module_bindings._OWN_PACKAGES) is None


# ----------------------------------------------------------------------------- whole sweeps

PROBE = "vexo_kept_probe_module"


def _probe_module():
    module = types.ModuleType(PROBE)
    module.number, module.items, module.Probe = 7, [1, 2], _class()
    return module


# What a script (during a sweep) or the process (between sweeps) does: each acts on the probe module of
# `sys.modules`, its class, or the entry itself.
ACTS = {
    "nothing": lambda: None,
    "rebinds a name": lambda: setattr(sys.modules[PROBE], "number", 8),
    "adds a name": lambda: setattr(sys.modules[PROBE], "added", 1),
    "removes a name": lambda: delattr(sys.modules[PROBE], "number"),
    "writes a value in place": lambda: sys.modules[PROBE].items.append(3),
    "patches a class": lambda: setattr(sys.modules[PROBE].Probe, "method", lambda self: "patched"),
    "adds to a class": lambda: setattr(sys.modules[PROBE].Probe, "added", 1),
    "replaces the entry": lambda: sys.modules.__setitem__(PROBE, types.ModuleType(PROBE)),
    "removes the entry": lambda: sys.modules.pop(PROBE),
}


def _act(what):
    """Do `what` to the probe; an act on a name the probe no longer has (its entry replaced) does nothing."""
    with contextlib.suppress(AttributeError, KeyError):
        ACTS[what]()


def _state():
    """What the sweeps leave of the probe, by identity."""
    module = sys.modules.get(PROBE)
    if module is None:
        return None
    probe = vars(module).get("Probe")
    return (id(module), [(name, id(value)) for name, value in vars(module).items()],
            [(name, id(value)) for name, value in vars(probe).items()] if probe is not None else None,
            list(module.items) if hasattr(module, "items") else None)


def _run_sweeps(monkeypatch, reuse, before, during, between, nested):
    """Two sweeps (or a sweep inside another) around `during`, `before` ahead of the first and `between`
    them; returns what each sweep put back and the probe's state after each."""
    monkeypatch.setattr(module_bindings, "reuse_kept_copies", reuse)
    module = _probe_module()
    monkeypatch.setitem(sys.modules, PROBE, module)
    # The probe is a top-level package: its class is swept too. Its objects stay alive for the comparison.
    keep = [module]
    _act(before)
    answers = []
    if nested:
        outer = module_bindings.ModuleBindings()
        _act(between)
        inner = module_bindings.ModuleBindings()
        _act(during)
        keep.append(sys.modules.get(PROBE))
        answers.append((_probe_put_back(inner.restore()), _state()))
        answers.append((_probe_put_back(outer.restore()), _state()))
        return answers, keep
    for act in (during, between):
        sweep = module_bindings.ModuleBindings()
        _act(act)
        keep.append(sys.modules.get(PROBE))
        answers.append((_probe_put_back(sweep.restore()), _state()))
        _act(between if act == during else during)
    return answers, keep


def _probe_put_back(put_back):
    return [name for name in put_back if PROBE in name]


@pytest.mark.parametrize("nested", [False, True], ids=["one after another", "one inside another"])
@pytest.mark.parametrize(("before", "during", "between"),
                         [(before, during, between) for before in ("nothing", "writes a value in place",
                                                                    "rebinds a name")
                          for during in ACTS for between in ("nothing", "rebinds a name",
                                                             "writes a value in place", "patches a class",
                                                             "replaces the entry")])
def test_sweeps_reusing_their_copies_put_back_what_the_plain_sweeps_put_back(monkeypatch, before, during, between,
                                                                              nested):
    plain, _kept = _run_sweeps(monkeypatch, False, before, during, between, nested)
    # The same module objects for the identity comparison: run the reusing path on a fresh probe, then map.
    reused, _kept_too = _run_sweeps(monkeypatch, True, before, during, between, nested)
    assert [put_back for put_back, _state in reused] == [put_back for put_back, _state in plain]
    assert [_shape(state) for _put_back, state in reused] == [_shape(state) for _put_back, state in plain]


def _shape(state):
    """A probe's state with its objects' identities replaced by their first positions: comparable across
    two runs that made their own objects."""
    if state is None:
        return None
    module, names, class_names, items = state
    seen: dict[int, int] = {}
    label = lambda ident: seen.setdefault(ident, len(seen))  # noqa: E731
    return (label(module), [(name, label(ident)) for name, ident in names],
            None if class_names is None else [(name, label(ident)) for name, ident in class_names], items)


def test_a_sweep_finds_what_the_plain_sweep_finds_in_every_loaded_module(monkeypatch):
    import tempfile

    first = module_bindings.ModuleBindings()
    first.restore()
    sweep = module_bindings.ModuleBindings()
    owners = [module for module, _kept in sweep._modules] + [cls for cls, _kept in sweep._classes]
    kept = [kept for _module, kept in sweep._modules] + [kept for _cls, kept in sweep._classes]
    # Other threads of the process may change a namespace after its copy was taken (a warning's registry):
    # such a copy is known to be stale, so no sweep hands it out again; every other copy is the plain one.
    stale = [at for at, (owner, copy) in enumerate(zip(owners, kept, strict=True))
             if not _same(copy, _plain_copy(owner))]
    assert not [owners[at] for at in stale if kept_namespaces.unchanged(owners[at], kept[at])]
    assert len(stale) < 5, [owners[at] for at in stale]
    monkeypatch.setattr(tempfile, "tempdir", "/elsewhere")
    try:
        # Other threads of the process may change a namespace meanwhile (a warning's registry): a difference
        # that is a race is gone on the next comparison, a fault is not.
        for _ in range(3):
            found = kept_namespaces.changed(owners, kept)
            if found == module_bindings.changed_namespaces(owners, kept):
                break
        assert found == module_bindings.changed_namespaces(owners, kept)
        assert tempfile in [owners[at] for at in found]
    finally:
        sweep.restore()


# ----------------------------------------------------------------------------- scans one after another

# A script's change to a loaded module, and the process's own write to it between two scans.
SCRIPTS = {
    "rebinds": "import {probe}\n{probe}.number = 99\nimport numpy as np\nvalues = np.arange(3) * {probe}.number\n",
    "adds and removes": "import {probe}\n{probe}.added = 1\ndel {probe}.items\n",
    "patches its class": "import {probe}\n{probe}.Probe.method = lambda self: 'patched'\n",
    "writes in place": "import {probe}\n{probe}.items.append(4)\n",
}
BETWEEN = {
    "nothing": lambda module: None,
    "rebinds": lambda module: setattr(module, "number", 8),
    "writes in place": lambda module: module.items.append(5),
}


@pytest.mark.parametrize("between", list(BETWEEN))
@pytest.mark.parametrize("script", list(SCRIPTS))
@pytest.mark.parametrize("scan", EVERY_SCAN, ids=lambda scan: scan.__name__)
def test_scans_one_after_another_leave_the_modules_as_the_plain_sweep_leaves_them(monkeypatch, tmp_path, scan,
                                                                                 script, between):
    source = SCRIPTS[script].format(probe=PROBE)
    shapes = {}
    for reuse in (False, True):
        monkeypatch.setattr(module_bindings, "reuse_kept_copies", reuse)
        module = _probe_module()
        monkeypatch.setitem(sys.modules, PROBE, module)
        kept = [module]
        answers = []
        for _ in range(2):
            result = scan(source, {"__name__": "__main__", "__file__": str(tmp_path / "script.py")})
            assert result.scan_errors is None, result.scan_errors
            answers.append((_state(), sorted(result.warnings), len(result.values)))
            BETWEEN[between](module)
        kept.append(module)
        shapes[reuse] = [(_shape(state), warnings, states) for state, warnings, states in answers]
    assert shapes[True] == shapes[False]
