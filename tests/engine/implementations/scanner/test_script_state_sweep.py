"""The sweep of the process's state around a script, in the test process: after each script of the table
(tests/support/state_sweep), put back by the daemon's isolation or by a scanner, the probe answers as it
did before the script; what cannot be put back is named in the scan's warnings."""

import logging
import os

import pytest
from support import state_sweep
from support.code_scanner import EVERY_SCAN

from vexo_lanthor.engine.daemons.utils import script_isolation
from vexo_lanthor.engine.implementations.scanner.helpers.module_bindings import ModuleBindings


def isolated_run(source, scan_globals):
    """The daemon's isolation around a plain run of the script; its warnings are the isolation's log lines."""
    exec(compile(source, scan_globals["__file__"], "exec"), scan_globals)  # noqa: S102 - the table's script


def run_in(path, source, folder, caplog):
    """Run `source` through `path`; returns the warnings it gave."""
    scan_globals = {"__name__": "__main__", "__file__": str(folder / "hostile.py")}
    if path is isolated_run:
        with caplog.at_level(logging.INFO, logger="vexo_lanthor.engine.daemons.utils"):
            with script_isolation():
                isolated_run(source, scan_globals)
        return [record.getMessage() for record in caplog.records]
    result = path(source, scan_globals)
    assert result.scan_errors is None, result.scan_errors
    return list(result.warnings)


PATHS = [isolated_run, *EVERY_SCAN]


@pytest.fixture
def host(request):
    """The case's host: one that froze its heap before the script, for the cases of `HOST_FROZEN`."""
    import gc

    if request.node.callspec.params["case"] not in state_sweep.HOST_FROZEN:
        yield
        return
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


@pytest.fixture
def project(monkeypatch, tmp_path):
    """A working folder of its own (a script writes its log there)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("case", state_sweep.HOSTILE)
@pytest.mark.parametrize("path", PATHS, ids=lambda path: path.__name__)
def test_the_probe_after_a_script_answers_as_before_it(path, case, host, project, caplog):
    before = state_sweep.probe_answers()
    warnings = run_in(path, state_sweep.HOSTILE[case], project, caplog)
    assert state_sweep.probe_answers() == before
    named = [warning for warning in warnings
             if all(word in warning for word in state_sweep.LEFT_IN_FORCE.get(case, ("\0",)))]
    assert bool(named) == (case in state_sweep.LEFT_IN_FORCE), warnings


def test_a_submodule_the_script_imports_stays_loaded_and_bound_in_its_package(project, caplog, tmp_path):
    import sys

    (tmp_path / "vexo_sweep_package").mkdir()
    (tmp_path / "vexo_sweep_package" / "__init__.py").write_text("", encoding="utf-8")
    (tmp_path / "vexo_sweep_package" / "part.py").write_text("value = 3\n", encoding="utf-8")
    sys.path.insert(0, str(tmp_path))
    try:
        import vexo_sweep_package

        run_in(isolated_run, "import vexo_sweep_package.part\n", project, caplog)
        assert vexo_sweep_package.part is sys.modules["vexo_sweep_package.part"]
        assert vexo_sweep_package.part.value == 3
    finally:
        sys.path.remove(str(tmp_path))
        for name in ("vexo_sweep_package", "vexo_sweep_package.part"):
            sys.modules.pop(name, None)


def test_a_module_this_package_drops_on_purpose_is_not_brought_back():
    import sys
    import types

    from vexo_lanthor.engine.implementations.scanner.helpers.module_bindings import let_go

    module = types.ModuleType("vexo_sweep_dropped")
    sys.modules["vexo_sweep_dropped"] = module
    try:
        sweep = ModuleBindings()
        let_go(module)
        del sys.modules["vexo_sweep_dropped"]
        sweep.restore()
        assert "vexo_sweep_dropped" not in sys.modules
    finally:
        sys.modules.pop("vexo_sweep_dropped", None)


def test_a_library_whose_first_import_patches_another_is_imported_afresh(project, caplog, tmp_path):
    import sys

    (tmp_path / "vexo_sweep_patcher.py").write_text(
        "import string\ndef shout(text):\n    return text.upper()\nstring.capwords = shout\n", encoding="utf-8")
    sys.path.insert(0, str(tmp_path))
    try:
        import string

        kept = string.capwords
        run_in(isolated_run, "import vexo_sweep_patcher\n", project, caplog)
        # The patch is taken back, and the module goes: the next import patches again.
        assert string.capwords is kept
        assert "vexo_sweep_patcher" not in sys.modules
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("vexo_sweep_patcher", None)


class _ExitMarker:
    def __call__(self):
        raise AssertionError("an exit function of an earlier script ran")


@pytest.mark.parametrize("path", PATHS, ids=lambda path: path.__name__)
def test_an_exit_function_the_script_registers_is_unregistered(path, project):
    import gc
    import weakref

    marker = _ExitMarker()
    held = weakref.ref(marker)
    scan_globals = {"__name__": "__main__", "__file__": str(project / "exits.py"), "marker": marker}
    del marker
    source = "import atexit\natexit.register(marker)\ndel marker\n"
    if path is isolated_run:
        with script_isolation():
            isolated_run(source, scan_globals)
    else:
        assert path(source, scan_globals).scan_errors is None
    assert not any(function is held() for function in registered_exit_functions())
    scan_globals.clear()
    gc.collect()
    # Nothing holds it: atexit has let it go.
    assert held() is None


def registered_exit_functions():
    """The functions atexit holds: `unregister` compares each with the one given, which notes them."""
    import atexit

    seen = []

    class Lister:
        def __eq__(self, other):
            seen.append(other)
            return False

        __hash__ = object.__hash__

    atexit.unregister(Lister())
    return seen


def test_what_a_library_registers_on_its_first_import_stays_registered(project, monkeypatch, tmp_path):
    import collections.abc
    import sys

    from support.code_scanner import monitoring_scan

    from vexo_lanthor.engine.implementations.scanner.helpers import module_bindings

    library = tmp_path / "library"
    library.mkdir()
    # Registered by the module's code and by a function it calls (as NumPy registers its scalar types).
    (library / "vexo_sweep_library.py").write_text(
        "import atexit, collections.abc\nclass Cleanup:\n    def __call__(self):\n        pass\n"
        "cleanup = Cleanup()\natexit.register(cleanup)\n"
        "class Shelf:\n    pass\ncollections.abc.Sequence.register(Shelf)\n"
        "class Drawer:\n    pass\ndef _register_types():\n    collections.abc.Mapping.register(Drawer)\n"
        "_register_types()\n", encoding="utf-8")
    # The folder stands for an installed package's.
    monkeypatch.setattr(module_bindings, "_library_folders", lambda: (str(library) + "/",))
    monkeypatch.syspath_prepend(str(library))
    try:
        # The daemon's isolation around a scanner: both watch.
        with script_isolation():
            # The script registers with the same ABC before the library's import does: its own is taken back.
            result = monitoring_scan("import collections.abc\ncollections.abc.Sequence.register(dict)\n"
                                     "import vexo_sweep_library\n",
                                     {"__name__": "__main__", "__file__": str(project / "imports.py")})
        assert result.scan_errors is None
        library_module = sys.modules["vexo_sweep_library"]
        cleanup = library_module.cleanup
        # atexit still holds the library's own, and its classes are still those of the ABCs.
        assert any(function is cleanup for function in registered_exit_functions())
        assert issubclass(library_module.Shelf, collections.abc.Sequence)
        assert issubclass(library_module.Drawer, collections.abc.Mapping)
        assert not issubclass(dict, collections.abc.Sequence)
        import atexit

        atexit.unregister(cleanup)
    finally:
        sys.modules.pop("vexo_sweep_library", None)


@pytest.mark.skipif(not hasattr(os, "getpriority"), reason="no nice levels on this platform")
def test_a_nice_level_the_process_may_not_lower_again_is_named_in_the_warnings(monkeypatch):
    from vexo_lanthor.engine.implementations.scanner.helpers import process_settings

    level = os.getpriority(os.PRIO_PROCESS, 0)
    # The row alone: the whole sweep would put back the functions patched here first.
    row = dict((what, take) for what, take in process_settings.PROCESS_SETTINGS)["the scheduling priority"]
    restore = row()

    def refused(which, who, value):
        raise PermissionError(1, "Operation not permitted")

    # The script raised the level by 3; lowering it again is refused, as it is to an unprivileged process.
    monkeypatch.setattr(os, "getpriority", lambda which, who: level + 3)
    monkeypatch.setattr(os, "setpriority", refused)
    assert [warning for warning in restore()
            if f"nice level from {level} to {level + 3}" in warning and "may not lower" in warning]


@pytest.mark.parametrize("path", PATHS, ids=lambda path: path.__name__)
def test_the_log_handlers_a_script_adds_are_closed_when_taken_back(path, project, caplog):
    names = ("", "vexo_lanthor", "asyncio")
    before = {name: list(logging.getLogger(name).handlers) for name in names}
    source = ("import logging\nmade = [logging.FileHandler(f'project{name}.log') for name in ('', 'vexo_lanthor', "
              "'asyncio')]\nfor name, handler in zip(('', 'vexo_lanthor', 'asyncio'), made):\n"
              "    logging.getLogger(name).addHandler(handler)\n")
    scan_globals = {"__name__": "__main__", "__file__": str(project / "logs.py")}
    if path is isolated_run:
        with script_isolation():
            isolated_run(source, scan_globals)
    else:
        assert path(source, scan_globals).scan_errors is None
    assert {name: list(logging.getLogger(name).handlers) for name in names} == before
    # The script's handlers hold their files no longer.
    assert all(handler.stream is None for handler in scan_globals["made"])


LOADS_A_BLAS_LIBRARY = state_sweep.HOSTILE["first_loaded_thread_pool"].replace(
    "threadpoolctl.threadpool_limits(1)\n", "open('library.txt', 'w', encoding='utf-8').write(copy)\n")
LIMITS_IT_ITSELF = """\
import ctypes
library = ctypes.CDLL(open('library.txt', encoding='utf-8').read())
names = ('scipy_openblas_set_num_threads64_', 'scipy_openblas_set_num_threads', 'openblas_set_num_threads')
next(getattr(library, name) for name in names if hasattr(library, name))(1)
"""


def test_a_thread_pool_library_an_earlier_script_loaded_is_put_back_when_a_later_one_limits_it(project, caplog):
    before = state_sweep.probe_answers()
    run_in(isolated_run, LOADS_A_BLAS_LIBRARY, project, caplog)
    # Through the library's own function, not threadpoolctl: only the count read before the script shows it.
    run_in(isolated_run, LIMITS_IT_ITSELF, project, caplog)
    assert state_sweep.probe_answers() == before


@pytest.mark.parametrize("path", PATHS, ids=lambda path: path.__name__)
def test_a_thread_pool_library_the_host_loaded_between_scans_is_put_back_when_a_script_limits_it(
        path, project, caplog):
    # The libraries are found by an earlier scan; the host loads one more before the next.
    run_in(path, "pass\n", project, caplog)
    exec(compile(LOADS_A_BLAS_LIBRARY, str(project / "host.py"), "exec"), {})  # noqa: S102 - the host's own load
    before = state_sweep.probe_answers()
    warnings = run_in(path, LIMITS_IT_ITSELF, project, caplog)
    assert state_sweep.probe_answers() == before
    assert not [warning for warning in warnings if "own function" in warning]


@pytest.mark.parametrize("path", PATHS, ids=lambda path: path.__name__)
def test_a_thread_pool_library_a_script_loads_and_leaves_at_its_own_count_is_not_named(path, project, caplog):
    warnings = run_in(path, LOADS_A_BLAS_LIBRARY, project, caplog)
    assert not [warning for warning in warnings if "thread-pool library" in warning], warnings
