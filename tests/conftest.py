"""Test-wide isolation: no test touches the real per-user folders or stores.

The per-user data, configuration and cache folders and both SQL stores are pointed at
one temporary folder per test process before any package module is imported:
under pytest-xdist every worker has its own folder, so workers share no file
or database.  Tests that need a pristine folder of their own use the
``user_dirs`` fixture.
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

import vexo_lanthor  # the root package loads nothing else

# Shared test helpers live in tests/support, importable as "support".
sys.path.insert(0, str(Path(__file__).parent))

# An xdist worker is an interpreter started with "python -c", whose __main__
# has neither a file nor a spec.  PySpark's Connect package takes that for a
# doctest run and exits the process when it is imported (Great Expectations
# imports it), so the worker's __main__ gets the file of the program it runs,
# as __main__ has under the serial "pytest" launcher.
_main = sys.modules["__main__"]
if os.environ.get("PYTEST_XDIST_WORKER") and getattr(_main, "__spec__", None) is None \
        and not hasattr(_main, "__file__"):
    import execnet.gateway_base

    _main.__file__ = execnet.gateway_base.__file__

# PYTEST_XDIST_WORKER ("gw0", ...) is set before a worker loads this file.
_RUN_DIR = Path(tempfile.mkdtemp(prefix=f"vexo-tests-{os.environ.get('PYTEST_XDIST_WORKER', 'main')}-"))
os.environ["XDG_DATA_HOME"] = str(_RUN_DIR / "data")
os.environ["XDG_CONFIG_HOME"] = str(_RUN_DIR / "config")
os.environ["XDG_CACHE_HOME"] = str(_RUN_DIR / "cache")
os.environ["VEXO_DSN"] = f"sqlite:///{_RUN_DIR / 'vexo_lanthor_engine.db'}"
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{_RUN_DIR / 'vexo_lanthor_core.db'}"
# The rule miner's libraries import matplotlib: no display, and its cache
# stays in the run's folder.
os.environ["MPLBACKEND"] = "Agg"
os.environ["MPLCONFIGDIR"] = str(_RUN_DIR / "matplotlib")
# Spark workers must run this interpreter, not the first python3 on the PATH.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
# Child interpreters started by tests import the same copy of the package as
# this run (the installed one under ./bootstrap.sh test, the working tree under
# "python -m pytest"), never whatever the working directory holds: "python -c"
# would otherwise put the working directory first on sys.path.
os.environ["PYTHONSAFEPATH"] = "1"
os.environ["PYTHONPATH"] = os.pathsep.join(
    filter(None, [str(Path(vexo_lanthor.__file__).parent.parent), os.environ.get("PYTHONPATH")]))
# Under CI every property-based test draws the same examples each run, so a
# submission's result does not depend on the luck of the draw; developers'
# runs keep drawing fresh examples.
if os.environ.get("CI"):
    from hypothesis import settings as _hypothesis_settings

    _hypothesis_settings.register_profile("ci", derandomize=True, print_blob=True)
    _hypothesis_settings.load_profile("ci")
# Telemetry never leaves a test run.
os.environ.pop("DASHBOARD_BASE_URL", None)
os.environ.pop("VEXO_TOKEN", None)


# The run's lazy Spark session, and the clean-up after a test interrupted inside a Spark call.
from support.spark import after_interrupted_calls, clear_cache, spark  # noqa: E402,F401

# A test still running a while after its time-out ends the test process with every thread's stack.
from support.hang_watch import pytest_runtest_protocol  # noqa: E402,F401


# The longest test files: started first, so that they run beside the many
# short files instead of after them, where they alone would set the run's length.
_START_FIRST = ("test_main.py", "test_imports.py", "test_daemon_child.py")
# Files whose tests start daemon children or the main job: slow as a whole, and
# given this many seconds a test (a daemon's first scan alone may take minutes on
# a loaded machine) unless they set their own time-out.
_SLOW_FILES = ("test_main.py", "test_imports.py", "test_daemon_child.py", "test_daemon_fuzz.py",
               "test_daemon_openai.py", "test_daemon_isolation.py", "test_realistic_scripts_child.py",
               "test_daemon_vendor_switch.py", "test_daemon_hostile_scripts.py", "test_daemon_second_user.py",
               "test_daemon_script_leftovers.py", "test_daemon_agent_failures.py", "test_script_signals.py",
               "test_daemon_scan_memory.py", "test_daemon_parent.py", "test_daemon_endpoints.py")
_SLOW_FILE_TIMEOUT = 900
# Every xdist worker that runs a Spark test starts a JVM of its own (half a
# minute each): the Spark tests go to at most this many workers.
SPARK_GROUPS = 3
# A file of more tests than this (a long parametrized table) is spread over
# groups of at most this many, its tests in their collected order: one group
# would hold a worker for the table's whole length (11,000 cases, 11 minutes)
# while the others have finished. Its module fixtures are made once a group.
GROUP_SIZE = 1500


def pytest_collection_modifyitems(session, config, items):
    """Spark and daemon-child tests are marked slow; every test gets an xdist group.

    Under "--dist loadgroup" a group runs on one worker.  The tests that use the
    Spark session share SPARK_GROUPS groups, so at most that many workers start a
    JVM; they are dealt to the groups in turn, in the order they were collected,
    so that the cases of one long parametrized test (a minute each, some) are
    spread over the groups rather than making one group the run's tail (a module
    fixture of theirs is made once a group).  Every other test is grouped by its
    file, so module fixtures are made once, a file of more than GROUP_SIZE tests
    in consecutive runs of GROUP_SIZE.
    """
    spark_group = {}
    for item in items:
        if uses_spark(item):
            spark_group[item.nodeid] = f"spark-{len(spark_group) % SPARK_GROUPS}"
    table_part = _table_parts([item for item in items if not uses_spark(item)])
    for item in items:
        if uses_spark(item):
            item.add_marker(pytest.mark.slow)
            group = spark_group[item.nodeid]
        else:
            if item.path.name in _SLOW_FILES:
                item.add_marker(pytest.mark.slow)
                if item.get_closest_marker("timeout") is None:
                    item.add_marker(pytest.mark.timeout(_SLOW_FILE_TIMEOUT))
            group = str(item.path.relative_to(config.rootpath))
            part = table_part.get(item.nodeid)
            if part is not None:
                group = f"{group}::part-{part}"
        item.add_marker(pytest.mark.xdist_group(group))
    # xdist hands out the groups in the order of their first test: the long ones first.
    items.sort(key=lambda item: (item.path.name not in _START_FIRST, not uses_spark(item)))


def _table_parts(items) -> dict[str, int]:
    """The part (0, 1, ...) of each test of a file of more than GROUP_SIZE tests, by node id: consecutive
    runs of GROUP_SIZE in the order collected."""
    by_file: dict = {}
    for item in items:
        by_file.setdefault(item.path, []).append(item)
    parts = {}
    for tests in by_file.values():
        if len(tests) > GROUP_SIZE:
            for position, item in enumerate(tests):
                parts[item.nodeid] = position // GROUP_SIZE
    return parts


def uses_spark(item) -> bool:
    """The test asks for the Spark session: by the fixture (directly or through fixtures), or, when it asks
    with ``request.getfixturevalue``, by the ``spark`` mark."""
    return "spark" in item.fixturenames or item.get_closest_marker("spark") is not None


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_RUN_DIR, ignore_errors=True)


@pytest.fixture
def user_dirs(tmp_path, monkeypatch):
    """Fresh per-user data and configuration folders for one test."""
    data, config = tmp_path / "data", tmp_path / "config"
    monkeypatch.setenv("XDG_DATA_HOME", str(data))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    return data / "vexo_lanthor", config / "vexo_lanthor"


@pytest.fixture(scope="module", autouse=True)
def _spark_cache_per_module():
    """Frames a module's Spark datasets persisted leave the shared session's cache with the module."""
    yield
    clear_cache()


@pytest.fixture(autouse=True)
def _spark_jobs_of_interrupted_calls():
    """A test whose Spark call was interrupted (its time-out) leaves no job running for the next one."""
    yield
    after_interrupted_calls()


@pytest.fixture
def interruptible():
    """SIGINT raises `KeyboardInterrupt` for the test (a test runner may ignore it), as in a plain run."""
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
