"""The module-level bindings of the loaded libraries, and `sys.modules`, taken before a script and put back after.

A script may rebind any name of a module the process had loaded before it (`ssl._create_default_https_context`,
`tempfile.tempdir`, `urllib.request.install_opener`'s opener, `csv` in `sys.modules`, a method of
`pandas.DataFrame`): left so, the change would hold for every later script of the process. One sweep covers
them all. Before the script it keeps a shallow copy of the namespace of every plain module in `sys.modules`
(the standard library's and the libraries', whoever imported them), of every class those modules reach (the
classes they bind, their bases and the classes nested in them: the classes a script patches,
`pd.DataFrame.head = ...`, `LogisticRegression.predict = ...`), and of `sys.modules` itself. After
it, what differs by identity is put back: a rebound or removed name gets its object again, a name the script
added goes (but a submodule, which the import system binds in its package), a replaced or removed entry of
`sys.modules` is the kept module again. Modules the script imported for the first time stay loaded, as the
import system left them; the pure-Python ones among them whose definitions had to be taken back out of an
older module (a library whose import patches another) are dropped from `sys.modules`, so that the next
import runs them, and their patch, again.

The copies outlive their sweep (`kernels.kept_namespaces`): the interpreter's dict watcher marks a copy
dirty at the first change of its namespace, so the next sweep takes a clean copy as it is instead of copying
again, and after the script finds a namespace whose copy is still clean unchanged without reading it. What
changed meanwhile is copied and compared entry by entry, as without them (`reuse_kept_copies = False`).

A function's code, defaults and keyword defaults are no entries of a namespace: a function watcher notes
them as they were before a change (`kept_namespaces.begin_function_sweep`), and those of the functions the
kept namespaces bind are put back. The standard library's registries, the plain containers its modules
hold (`copyreg.dispatch_table`, `mimetypes`' maps, `logging`'s level names), are compared by content and put
back (`KeptRegistries`).

Left out: this package's own modules and astroid, which its scanner drives while the script runs (their
state is the scanner's own to keep), the import system's bookkeeping (its settings are the import path),
`__main__` and `__mp_main__` (the program's namespace, and the script's while it runs), and modules of a
class of their own (a lazy module, whose own code fills it when first used). The contents of other
mutable objects (a library's dict, a list) are not compared: the settings kept that way have rows of their
own (`process_settings`).

The process's registries that have no getter (`atexit`, `os.register_at_fork`, `sys.addaudithook`,
`os.putenv` and `os.unsetenv`, `codecs.register` and `codecs.register_error`, the ABCs' `register`) are
watched while the script runs (`WatchedRegistrations`): its exit functions and codec searches are
unregistered after it, an error handler it replaced is registered again, the variables it put straight into
the C environment are set back, an ABC it registered a class with holds what it held before (a later
project's `isinstance(x, Sequence)` answers as on a new process), and what cannot be taken back (an at-fork
handler, an audit hook, a new error handler) is named in the scan's warnings. What a library's own first
import registers (matplotlib's `pyplot` closing its figures at exit, NumPy's scalar types with `numbers`) is
the library's, kept as its module is.
"""

from __future__ import annotations

import _abc
import abc
import atexit
import codecs
import contextlib
import functools
import logging
import operator
import os
import sys
import threading
from collections.abc import Callable
from types import FunctionType, ModuleType
from typing import Any

from vexo_lanthor.kernels import kept_namespaces

# The package whose own modules the sweep leaves alone, and the packages it drives itself while a script
# runs: astroid's inference fills in its classes as it goes (`Const._proxied`).
_OWN_PACKAGES = (__name__.split(".", 1)[0], "astroid")
# The import system's own bookkeeping (a counter of path changes that must only grow): what a script may
# change of it is the import path, a row of its own.
_IMPORT_SYSTEM = frozenset({"_frozen_importlib", "_frozen_importlib_external", "importlib._bootstrap",
                            "importlib._bootstrap_external"})
_PROGRAM_NAMESPACES = frozenset({"__main__", "__mp_main__"})
# A class that cannot be changed (a built-in or an extension's immutable type): nothing to keep.
_IMMUTABLE_TYPE = 1 << 8
_MISSING = object()

# The sweeps in progress (a scanner's inside the daemon's isolation): what this package drops on purpose
# (`let_go`) is not put back by any of them.
_active: list[ModuleBindings] = []
_active_lock = threading.Lock()


_LEFT_OUT = _PROGRAM_NAMESPACES | _IMPORT_SYSTEM

# The copies kept from one sweep to the next hold the namespaces' values: let go of at exit, before the
# modules' own values are, and through the registry itself even while a sweep's watch stands in for it.
getattr(atexit.register, "__wrapped__", atexit.register)(kept_namespaces.forget)


def _swept(name: str, module: Any) -> bool:
    return (type(module) is ModuleType and name not in _PROGRAM_NAMESPACES and name not in _IMPORT_SYSTEM
            and name.partition(".")[0] not in _OWN_PACKAGES)


def swept_modules(entries: dict[str, Any]) -> tuple[list[ModuleType], list[bool]]:
    """The modules of a copy of `sys.modules` the sweep keeps, in its order, and whether each is a top-level
    package (its name has no dot)."""
    swept = [(name, module) for name, module in entries.items() if _swept(name, module)]
    return [module for _name, module in swept], ["." not in name for name, _module in swept]


def differing_entries(current: Any, kept: dict[str, Any]) -> list[str]:
    """The names of `kept` whose entry in `current` is not the very object kept (rebound or gone)."""
    return [name for name, module in kept.items() if current.get(name, _MISSING) is not module]


class ModuleBindings:
    """The bindings of the loaded modules and of the classes they reach, the code and defaults of the
    functions those bind, the standard library's registries, and `sys.modules`, as when made."""

    def __init__(self) -> None:
        reuse = reuse_kept_copies
        # A mapping of another kind put in its place is copied as it reads itself.
        entries = kept_namespaces.copies([sys.modules])[0] if reuse and type(sys.modules) is dict else dict(sys.modules)
        self._entries = entries
        self._reused = reuse
        swept = kept_namespaces.swept_modules(entries, _LEFT_OUT, _OWN_PACKAGES) if reuse else None
        modules, _top_level = swept if swept is not None else swept_modules(entries)
        module_copies = kept_namespaces.copies(modules) if reuse else [module.__dict__.copy() for module in modules]
        classes = kept_namespaces.changeable_classes(module_copies) if reuse else changeable_classes(module_copies)
        class_copies = kept_namespaces.copies(classes) if reuse else [cls.__dict__.copy() for cls in classes]
        # A function's code and defaults are no entries of a namespace: noted as they change (the watch's
        # start), or on the plain path kept for every function the namespaces bind.
        self._function_sweep = kept_namespaces.begin_function_sweep() if reuse else -1
        self._functions = [] if self._function_sweep >= 0 else [
            (function, _function_attributes(function)) for function in reached_functions(module_copies + class_copies)]
        # The namespaces and their copies, position by position.
        self._swept_modules: tuple[list[ModuleType], list[dict[str, Any]]] = (modules, module_copies)
        self._swept_classes: tuple[list[type], list[dict[str, Any]]] = (classes, class_copies)
        # The standard library's registries: the contents of the containers its modules hold.
        self._registries = KeptRegistries(modules, module_copies, reuse)
        # Modules this package dropped meanwhile, by identity: neither their entries nor their packages'
        # names for them come back.
        self._let_go: set[int] = set()
        with _active_lock:
            _active.append(self)

    @property
    def _modules(self) -> list[tuple[ModuleType, dict[str, Any]]]:
        """Each module kept, with its copy."""
        return list(zip(*self._swept_modules, strict=True))

    @property
    def _classes(self) -> list[tuple[type, dict[str, Any]]]:
        """Each class kept, with its copy."""
        return list(zip(*self._swept_classes, strict=True))

    def let_go(self, module: ModuleType) -> None:
        self._let_go.add(id(module))

    def restore(self) -> list[str]:
        """Put back every binding and entry that changed; returns the names of what was put back."""
        with _active_lock:
            if self in _active:
                _active.remove(self)
            last = not _active
        put_back: list[str] = []
        taken_back: list[Any] = []
        changed = _changed_namespaces(self._reused)
        modules, module_copies = self._swept_modules
        classes, class_copies = self._swept_classes
        changed_modules = [(modules[at], module_copies[at]) for at in changed(modules, module_copies)]
        changed_classes = [(classes[at], class_copies[at]) for at in changed(classes, class_copies)]
        for module, kept in changed_modules:
            if id(module) not in self._let_go:
                self._put_back(module, kept, module.__name__, put_back, taken_back, is_class=False)
        for cls, kept in changed_classes:
            self._put_back(cls, kept, f"{cls.__module__}.{cls.__qualname__}", put_back, taken_back,
                           is_class=True)
        self._put_back_functions(put_back)
        self._registries.restore(put_back, taken_back)
        self._put_back_entries(put_back)
        self._drop_patching_modules(taken_back)
        if self._reused and last:
            # The copies of what changed meanwhile (what was put back included) can serve no later sweep.
            kept_namespaces.release_dirty()
        return put_back

    def _put_back(self, namespace: Any, kept: dict[str, Any], label: str, put_back: list[str],
                  taken_back: list[Any], is_class: bool) -> None:
        current = namespace.__dict__
        for name in [name for name in current if name not in kept]:
            value = current.get(name, _MISSING)
            if not is_class and _is_submodule(namespace, name, value):
                continue
            with contextlib.suppress(AttributeError, TypeError):
                delattr(namespace, name)
                put_back.append(f"{label}.{name}")
                taken_back.append(value)
        for name, value in kept.items():
            now = current.get(name, _MISSING)
            if now is value or id(value) in self._let_go:
                continue
            with contextlib.suppress(AttributeError, TypeError):
                setattr(namespace, name, value)
                put_back.append(f"{label}.{name}")
                if now is not _MISSING:
                    taken_back.append(now)

    def _put_back_functions(self, put_back: list[str]) -> None:
        """The code, defaults and keyword defaults of the functions the kept namespaces bind, as they were."""
        if self._function_sweep >= 0:
            kept = None
            if kept_namespaces.function_changes_since(self._function_sweep):
                # Only the process's own functions: those the script made are its own to change.
                kept = {id(function) for function in reached_functions(
                    self._swept_modules[1] + self._swept_classes[1])}
            changed = kept_namespaces.end_function_sweep(self._function_sweep, kept)
            put_back.extend(f"{_function_label(function)}.__code__/__defaults__" for function in changed)
            return
        for function, (code, defaults, keyword_defaults) in self._functions:
            now = _function_attributes(function)
            if now[0] is code and now[1] is defaults and now[2] is keyword_defaults:
                continue
            with contextlib.suppress(ValueError, TypeError):
                function.__code__ = code
            function.__defaults__ = defaults
            function.__kwdefaults__ = keyword_defaults
            put_back.append(f"{_function_label(function)}.__code__/__defaults__")

    def _put_back_entries(self, put_back: list[str]) -> None:
        modules = sys.modules
        kept = self._entries
        if self._reused and type(modules) is dict:
            if kept_namespaces.unchanged(modules, kept):
                return
            differing = kept_namespaces.differing_entries(modules, kept)
        else:
            differing = differing_entries(modules, kept)
        for name in differing:
            module = kept[name]
            if id(module) in self._let_go:
                continue
            modules[name] = module
            put_back.append(f"sys.modules[{name!r}]")

    def _drop_patching_modules(self, taken_back: list[Any]) -> None:
        """Drop from `sys.modules` the pure-Python modules first imported by the script that defined what was
        taken back out of an older module: their next import makes their change again."""
        if not taken_back:
            return
        kept = self._entries
        for value in taken_back:
            owner = getattr(value, "__module__", None) if callable(value) else None
            if not isinstance(owner, str) or owner in kept or owner in _PROGRAM_NAMESPACES:
                continue
            module = sys.modules.get(owner)
            if isinstance(module, ModuleType) and str(getattr(module, "__file__", "")).endswith(".py"):
                del sys.modules[owner]


# The native comparison (`kernels.scanner_steps.changed_namespaces`) or, switched off, its Python reference.
native_comparison = True
# The kept copies reused from one sweep to the next where a dict watcher proves their namespaces unchanged,
# and the comparison that does not read those (`kernels.kept_namespaces`); switched off, every namespace is
# copied again and compared entry by entry (`native_comparison` then chooses how), its reference.
reuse_kept_copies = True


def changed_namespaces(namespaces: list[Any], kept: list[dict[str, Any]]) -> list[int]:
    """The positions of the namespaces (modules or classes) whose entries differ from their kept copies by
    identity, value by value in the order bound: a name rebound, removed or added shows."""
    same = operator.is_
    return [at for at, (namespace, copy) in enumerate(zip(namespaces, kept, strict=True))
            if len(entries := (namespace if isinstance(namespace, dict) else namespace.__dict__)) != len(copy)
            or not all(map(same, entries.values(), copy.values()))]


def _changeable(value: Any) -> bool:
    return isinstance(value, type) and not value.__flags__ & _IMMUTABLE_TYPE


def changeable_classes(copies: list[dict[str, Any]]) -> list[type]:
    """The classes among the values of the copies that can be changed (neither built in nor otherwise
    immutable) and the classes they reach (their bases, the classes their own dicts bind, again and again),
    each once: the copies' own in the order first met, then each one's reach in the order walked. These are
    the classes a script patches: a method of `LogisticRegression`, bound by no top-level package, or of a
    base that only its subclasses' bases name."""
    classes = {id(value): value for copy in copies for value in copy.values() if _changeable(value)}
    walked = list(classes.values())
    for cls in walked:
        if not issubclass(type(cls), type):
            # An object that only claims a class's `__class__`: it reaches nothing.
            continue
        # The direct bases: theirs are walked in turn, so every class of the order of bases is met.
        for value in (*type.__dict__["__bases__"].__get__(cls), *type.__dict__["__dict__"].__get__(cls).values()):
            if id(value) not in classes and _changeable(value):
                classes[id(value)] = value
                walked.append(value)
    return walked


def reached_functions(copies: list[dict[str, Any]]) -> list[FunctionType]:
    """The functions the copies bind, and those their static and class methods and properties wrap, each
    once in the order met: the functions whose own attributes (code, defaults) a sweep keeps."""
    found: dict[int, FunctionType] = {}
    for copy in copies:
        for value in copy.values():
            kind = type(value)
            if kind is FunctionType:
                found.setdefault(id(value), value)
            elif kind in (staticmethod, classmethod):
                wrapped = value.__func__
                if type(wrapped) is FunctionType:
                    found.setdefault(id(wrapped), wrapped)
            elif kind is property:
                for wrapped in (value.fget, value.fset, value.fdel):
                    if type(wrapped) is FunctionType:
                        found.setdefault(id(wrapped), wrapped)
    return list(found.values())


def _function_attributes(function: FunctionType) -> tuple[Any, Any, Any]:
    return function.__code__, function.__defaults__, function.__kwdefaults__


def _function_label(function: FunctionType) -> str:
    return f"{getattr(function, '__module__', None) or '?'}.{getattr(function, '__qualname__', '?')}"


def _changed_namespaces(reused: bool = False) -> Callable[[list[Any], list[dict[str, Any]]], list[int]]:
    if reused:
        return kept_namespaces.changed
    if native_comparison:
        from vexo_lanthor.kernels.scanner_steps import changed_namespaces as native

        return native
    return changed_namespaces


def _is_submodule(package: ModuleType, name: str, value: Any) -> bool:
    """Whether `value` is `package`'s submodule `name`, bound by the import system when it was imported."""
    return (isinstance(value, ModuleType) and getattr(value, "__name__", None) == f"{package.__name__}.{name}"
            and sys.modules.get(value.__name__) is value)


def let_go(module: ModuleType) -> None:
    """`module` is dropped from `sys.modules` on purpose: no sweep in progress puts it back."""
    with _active_lock:
        sweeps = list(_active)
    for sweep in sweeps:
        sweep.let_go(module)


# ----------------------------------------------------------------------------- the standard library's registries

# Modules of the standard library whose containers are left alone (by first dotted part): those that have rows
# of their own (`sys`'s import path and modules, `gc`'s lists, `os`'s environment, whose mapping also sets the
# C environment), those whose containers track live threads, processes and weak references (an entry added
# while the script ran belongs to a thread or child still running), and ctypes, whose caches hold types
# their users compare by identity.
_REGISTRIES_LEFT_ALONE = frozenset({
    "sys", "gc", "os", "posix", "threading", "_thread", "subprocess", "multiprocessing", "concurrent",
    "asyncio", "_asyncio", "_multiprocessing", "selectors", "weakref", "_weakrefset", "ctypes", "_ctypes",
    "importlib", "zipimport",
})
_CONTAINERS = (dict, list, set)


@functools.cache
def _standard_library_folders() -> tuple[tuple[str, ...], tuple[str, ...]]:
    """(the standard library's folders, the installed packages' folders, which may lie inside them)."""
    import sysconfig

    paths = sysconfig.get_paths()

    def folders(*keys: str) -> tuple[str, ...]:
        return tuple(sorted({os.path.join(os.path.realpath(paths[key]), "") for key in keys if key in paths}))

    return folders("stdlib", "platstdlib"), folders("purelib", "platlib")


def is_standard_library(module: ModuleType) -> bool:
    """Whether `module` is the interpreter's own: built in, frozen, or loaded from the standard library's
    folders (not from the installed packages' inside them)."""
    spec = getattr(module, "__spec__", None)
    origin = getattr(spec, "origin", None) if spec is not None else getattr(module, "__file__", None)
    if origin in ("built-in", "frozen"):
        answer = True
    elif not isinstance(origin, str):
        answer = False
    else:
        path = os.path.realpath(origin)
        standard, installed = _standard_library_folders()
        answer = path.startswith(standard) and not path.startswith(installed)
    return answer


# Module -> whether its namespace may hold registries (a standard-library module not left alone), by
# identity, the module held.
_holds_registries: dict[int, tuple[ModuleType, bool]] = {}
# The modules of the last sweep and the positions of those among them that may hold registries: the next
# sweep, over the same modules, takes the positions without asking each module again.
_last_positions: tuple[list[ModuleType], list[int]] = ([], [])


def _may_hold_registries(module: ModuleType) -> bool:
    known = _holds_registries.get(id(module))
    if known is not None and known[0] is module:
        return known[1]
    answer = module.__name__.partition(".")[0] not in _REGISTRIES_LEFT_ALONE and is_standard_library(module)
    _holds_registries[id(module)] = (module, answer)
    return answer


def _registry_positions(modules: list[ModuleType]) -> list[int]:
    global _last_positions
    last, positions = _last_positions
    if len(last) == len(modules) and all(map(operator.is_, last, modules)):
        return positions
    positions = [at for at, module in enumerate(modules) if _may_hold_registries(module)]
    _last_positions = (modules, positions)
    return positions


def registry_containers(module: ModuleType, copy: dict[str, Any]) -> list[tuple[str, Any]]:
    """The containers (dicts, lists, sets) a standard-library module's namespace holds, as `copy` gives it:
    bound at its top level, members of a tuple it binds, or attributes of an instance of one of its own
    classes (`mimetypes._db.types_map_inv`), each with its name; none for a module left alone."""
    name = module.__name__
    if name.partition(".")[0] in _REGISTRIES_LEFT_ALONE or not is_standard_library(module):
        return []
    found: list[tuple[str, Any]] = []

    def add(label: str, value: Any) -> None:
        kind = type(value)
        if kind in _CONTAINERS:
            found.append((label, value))
        elif kind is tuple:
            found.extend((f"{label}[{at}]", member) for at, member in enumerate(value) if type(member) in _CONTAINERS)

    for binding, value in copy.items():
        if binding.startswith("__"):
            continue
        kind = type(value)
        if kind in _CONTAINERS or kind is tuple:
            add(f"{name}.{binding}", value)
        elif getattr(kind, "__module__", None) == name and not isinstance(
                value, (type, ModuleType, FunctionType, logging.Logger)):
            # A logger's handlers and filters are the loggers' row's, which closes the script's handlers.
            attributes = getattr(value, "__dict__", None)
            if type(attributes) is dict:
                for attribute, held in list(attributes.items()):
                    add(f"{name}.{binding}.{attribute}", held)
    return found


class KeptRegistries:
    """The contents of the standard library's containers, as when made; `restore` puts back what changed.

    A script's `copyreg.pickle`, `mimetypes.add_type`, `logging.addLevelName`, `email.charset.add_charset`
    or `copy._deepcopy_dispatch[...] = ...` would hold for every later script: each registry a module keeps
    in a plain container is compared by content and put back. Caches among them (`re`'s compiled patterns)
    are put back too, which costs a later call no more than a miss.
    """

    def __init__(self, modules: list[ModuleType], copies: list[dict[str, Any]], reuse: bool) -> None:
        labelled = list({id(container): (label, container) for at in _registry_positions(modules)
                         for label, container in _containers_of(modules[at], copies[at])}.values())
        self._labels = [label for label, _container in labelled]
        self._containers = [container for _label, container in labelled]
        dicts = [container for container in self._containers if type(container) is dict]
        dict_copies = iter(kept_namespaces.copies(dicts) if reuse and dicts else [value.copy() for value in dicts])
        self._reused = reuse
        self._kept = [next(dict_copies) if type(container) is dict else container.copy()
                      for container in self._containers]

    def restore(self, put_back: list[str], taken_back: list[Any]) -> None:
        containers, kept = self._containers, self._kept
        dicts = [at for at, container in enumerate(containers) if type(container) is dict]
        compare = kept_namespaces.changed if self._reused else changed_namespaces
        changed = [dicts[at] for at in compare([containers[at] for at in dicts], [kept[at] for at in dicts])]
        for at, container in enumerate(containers):
            kind = type(container)
            if kind is list and (len(container) != len(kept[at]) or
                                 not all(map(operator.is_, container, kept[at]))):
                changed.append(at)
            elif kind is set and container != kept[at]:
                changed.append(at)
        for at in sorted(changed):
            container, was = containers[at], kept[at]
            if type(container) is dict:
                taken_back.extend(value for key, value in container.items() if was.get(key, _MISSING) is not value)
                taken_back.extend(key for key in container if key not in was)
                for key in [key for key in container if key not in was]:
                    del container[key]
                for key, value in was.items():
                    if container.get(key, _MISSING) is not value:
                        container[key] = value
            elif type(container) is list:
                taken_back.extend(value for value in container if not any(value is old for old in was))
                container[:] = was
            else:
                taken_back.extend(container - was)
                container.clear()
                container.update(was)
            put_back.append(self._labels[at])


# A module's containers with the kept copy they were read from (held), by module name: a copy handed out
# again is a namespace proven unchanged, whose containers are the same objects, so the copy is not read
# again. A module's new copy takes its old one's place (a namespace changed at every scan, `atexit` under
# the registration watch, is copied at every scan): one entry per module.
_containers_by_module: dict[str, tuple[dict[str, Any], list[tuple[str, Any]]]] = {}


def _containers_of(module: ModuleType, copy: dict[str, Any]) -> list[tuple[str, Any]]:
    name = copy.get("__name__")
    key = name if isinstance(name, str) else f"<{id(module)}>"
    cached = _containers_by_module.get(key)
    if cached is None or cached[0] is not copy:
        found = registry_containers(module, copy)
        if len(_containers_by_module) > 2 * len(sys.modules) + 1024:
            # Modules no longer loaded.
            _containers_by_module.clear()
        _containers_by_module[key] = (copy, found)
        return found
    return cached[1]


# ----------------------------------------------------------------------------- registries without a getter

class WatchedRegistrations:
    """While installed, the calls that register with the process for good are noted, then passed on."""

    def __init__(self) -> None:
        self.exit_functions: list[Callable[..., Any]] = []
        self.fork_handlers: list[Callable[..., Any]] = []
        self.audit_hooks: list[Callable[..., Any]] = []
        self.environment_names: set[str] = set()
        self.codec_searches: list[Callable[..., Any]] = []
        # Error handler name -> the handler it named before the script (None: none).
        self.error_handlers: dict[str, Any] = {}
        # ABC's id -> (the ABC, the classes registered with it before the script's first registration).
        self.abc_registries: dict[int, tuple[abc.ABCMeta, list[type]]] = {}
        # (ABC, class) a library's first import registered meanwhile: the library's, kept.
        self.library_abc_registrations: list[tuple[abc.ABCMeta, type]] = []
        self._originals = (atexit.register, os.register_at_fork, sys.addaudithook, os.putenv, os.unsetenv,
                           codecs.register, codecs.register_error, vars(abc.ABCMeta)["register"])
        (register, register_at_fork, add_audit_hook, putenv, unsetenv, register_codec, register_error,
         register_abc) = self._originals

        def watched_register(function: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
            if not _by_a_library_import():
                self.exit_functions.append(function)
            return register(function, *args, **kwargs)

        def watched_register_at_fork(**handlers: Any) -> None:
            register_at_fork(**handlers)
            if not _by_a_library_import():
                self.fork_handlers.extend(handler for handler in handlers.values() if callable(handler))

        def watched_add_audit_hook(hook: Callable[..., Any], /) -> None:
            add_audit_hook(hook)
            if not _by_a_library_import():
                self.audit_hooks.append(hook)

        def watched_putenv(name: Any, value: Any, /) -> None:
            putenv(name, value)
            self.environment_names.add(os.fsdecode(name))

        def watched_unsetenv(name: Any, /) -> None:
            unsetenv(name)
            self.environment_names.add(os.fsdecode(name))

        def watched_register_codec(search: Callable[..., Any], /) -> None:
            register_codec(search)
            if not _by_a_library_import():
                self.codec_searches.append(search)

        def watched_register_error(name: str, handler: Callable[..., Any], /) -> None:
            if isinstance(name, str) and name not in self.error_handlers and not _by_a_library_import():
                try:
                    self.error_handlers[name] = codecs.lookup_error(name)
                except LookupError:
                    self.error_handlers[name] = None
            register_error(name, handler)

        def watched_register_abc(cls: abc.ABCMeta, subclass: type) -> type:
            if _by_a_library_import():
                self.library_abc_registrations.append((cls, subclass))
            elif id(cls) not in self.abc_registries:
                self.abc_registries[id(cls)] = (cls, registered_classes(cls))
            return register_abc(cls, subclass)

        for watched, original in zip((watched_register, watched_register_at_fork, watched_add_audit_hook,
                                      watched_putenv, watched_unsetenv, watched_register_codec,
                                      watched_register_error, watched_register_abc), self._originals, strict=True):
            watched.__wrapped__ = original  # type: ignore[attr-defined]
            watched.__doc__ = original.__doc__
        atexit.register = watched_register
        os.register_at_fork = watched_register_at_fork
        sys.addaudithook = watched_add_audit_hook
        os.putenv = watched_putenv
        os.unsetenv = watched_unsetenv
        codecs.register = watched_register_codec
        codecs.register_error = watched_register_error
        abc.ABCMeta.register = watched_register_abc  # type: ignore[method-assign]

    def restore(self) -> list[str]:
        """Take back what can be; returns the warnings naming what cannot."""
        (register, register_at_fork, add_audit_hook, putenv, unsetenv, register_codec, register_error,
         register_abc) = self._originals
        atexit.register, os.register_at_fork, sys.addaudithook = register, register_at_fork, add_audit_hook
        os.putenv, os.unsetenv = putenv, unsetenv
        codecs.register, codecs.register_error = register_codec, register_error
        abc.ABCMeta.register = register_abc  # type: ignore[method-assign]
        self._take_back_abc_registrations()
        for function in self.exit_functions:
            atexit.unregister(function)
        for search in self.codec_searches:
            # Also empties the codecs' cache, which may hold what the search found.
            codecs.unregister(search)
        added_handlers = []
        for name, handler in sorted(self.error_handlers.items()):
            if handler is not None:
                register_error(name, handler)
            else:
                added_handlers.append(name)
        for name in sorted(self.environment_names):
            with contextlib.suppress(OSError, ValueError):
                if name in os.environ:
                    putenv(name, os.environ[name])
                else:
                    unsetenv(name)
        warnings = []
        if self.fork_handlers:
            warnings.append(
                f"The script registered {len(self.fork_handlers)} fork handler(s) with os.register_at_fork "
                f"({_names(self.fork_handlers)}), which cannot be unregistered: they run at every later fork "
                "of this process.")
        if added_handlers:
            warnings.append(
                f"The script registered the codec error handler(s) {', '.join(map(repr, added_handlers))} with "
                "codecs.register_error, which cannot be unregistered: they stay known to this process.")
        if self.audit_hooks:
            warnings.append(
                f"The script added {len(self.audit_hooks)} audit hook(s) with sys.addaudithook "
                f"({_names(self.audit_hooks)}), which cannot be removed: they see every later audited event "
                "of this process.")
        return warnings

    def _take_back_abc_registrations(self) -> None:
        """Each ABC the script registered a class with holds the classes it held before again (and those a
        library's first import registered meanwhile).

        The interpreter has no way to unregister: the ABC's registry is emptied and filled again, as the
        interpreter's own regression tests restore theirs. Every ABC's cache of answers goes then too: an
        ABC above it may have cached a class as its subclass through the registration taken back."""
        reset = False
        for cls, kept in self.abc_registries.values():
            wanted = [*kept, *(subclass for owner, subclass in self.library_abc_registrations if owner is cls)]
            if {id(found) for found in registered_classes(cls)} == {id(held) for held in wanted}:
                continue
            _abc._reset_registry(cls)
            _abc._reset_caches(cls)
            for subclass in wanted:
                # The interpreter's own registration, past every watch (an enclosing sweep's included).
                _abc._abc_register(cls, subclass)
            reset = True
        if reset:
            for cls in every_abc():
                _abc._reset_caches(cls)


def registered_classes(cls: abc.ABCMeta) -> list[type]:
    """The classes registered with the ABC `cls` (`cls.register`) still alive, in no particular order."""
    return [found for reference in _abc._get_dump(cls)[0] if (found := reference()) is not None]


def every_abc() -> list[abc.ABCMeta]:
    """Every class of the process whose metaclass is `abc.ABCMeta` (or derives from it), found through the
    subclasses of `object`."""
    found: list[abc.ABCMeta] = []
    seen, pending = {id(object)}, [object]
    while pending:
        for subclass in type.__subclasses__(pending.pop()):
            if id(subclass) not in seen:
                seen.add(id(subclass))
                pending.append(subclass)
                if isinstance(subclass, abc.ABCMeta):
                    found.append(subclass)
    return found


@functools.cache
def _library_folders() -> tuple[str, ...]:
    """The interpreter's and the installed packages' folders."""
    standard, installed = _standard_library_folders()
    return tuple(sorted({*standard, *installed}))


def _by_a_library_import() -> bool:
    """Whether the registration is made while the top-level code of a library module is imported (the
    interpreter's or an installed package's), in a function it calls too (NumPy registers its scalar types
    with `numbers` so): the library's own, which its module, staying loaded, will not make again. The
    nearest module code up the stack decides: a script's, or a module of its own project's, makes it the
    script's."""
    frame: Any = sys._getframe(1)
    while frame is not None and frame.f_code.co_name != "<module>":
        frame = frame.f_back
    if frame is None:
        return False
    path = frame.f_globals.get("__file__")
    return isinstance(path, str) and os.path.realpath(path).startswith(_library_folders())


def _names(functions: list[Callable[..., Any]]) -> str:
    return ", ".join(f"{getattr(function, '__module__', None) or '?'}."
                     f"{getattr(function, '__qualname__', None) or type(function).__name__}"
                     for function in functions)
