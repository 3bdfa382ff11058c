"""A daemon child through a sample of the sweep's table (tests/support/state_sweep): after each hostile
script, the probe scanned on the same daemon answers as it did on the daemon's first scan, before any
script changed it; what cannot be put back is named in the warnings the scan's reply carries (and its log).
The whole table runs in process (tests/engine/implementations/scanner/test_script_state_sweep.py)."""

import json
import os

import pytest
from support import state_sweep

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, child_env, scan_request

pytestmark = pytest.mark.slow

SAMPLE = ("thread_stack_size", "time_zone", "unverified_https", "installed_opener", "putenv",
          "replaced_module_entry", "dlopen_flags", "root_log_handlers", "patched_pandas_method",
          "matplotlib_settings", "fork_handler", "audit_hook",
          "patched_estimator_method", "patched_groupby_method", "patched_base_repr", "patched_axes_plot",
          "class_setting", "function_keyword_defaults", "function_code", "pickle_reducer", "codec_search",
          "codec_error_handler", "mime_type", "stream_encoding", "decimal_defaults", "memory_tracing",
          "processor_affinity", "csv_field_limit", "csv_dialects", "scheduling_policy", "thread_pool_limits",
          "named_loggers", "random_seeded", "start_method", "blocked_signal", "level_name",
          "first_loaded_thread_pool", "abc_registrations", "collector_frozen", "collector_settings",
          "collector_frozen_over_host", *(("own_function_thread_pool",)
                                          if "own_function_thread_pool" in state_sweep.HOSTILE else ()),
          *(("nice_level",) if "nice_level" in state_sweep.HOSTILE else ()))


def scan(child, folder, name, source):
    path = folder / f"{name}.py"
    path.write_text(source, encoding="utf-8")
    lineage = child.ask(scan_request(str(path), folder), "df_lineage", 300, filename=str(path))
    child.reply("recommendations", 120, filename=str(path))
    assert lineage["scan_error"] is None, lineage["scan_error"]
    return lineage


def probe(child, folder):
    (folder / state_sweep.ANSWERS_FILE).unlink(missing_ok=True)
    scan(child, folder, "probe_the_process", state_sweep.PROBE)
    return json.loads((folder / state_sweep.ANSWERS_FILE).read_text(encoding="utf-8"))


def started_daemon(folder, extra_env=None):
    """(child, folder, the probe's answers on its first scan), the child ended after."""
    child = DaemonChild(folder / "daemon", extra_env)
    try:
        child.start()
        fresh = probe(child, folder)
        yield child, folder, fresh
        child.exit()
    finally:
        child.close()


@pytest.fixture(scope="module")
def sweep_daemon(tmp_path_factory):
    """(child, folder, the probe's answers on its first scan)."""
    yield from started_daemon(tmp_path_factory.mktemp("sweep"))


@pytest.fixture(scope="module")
def frozen_host_daemon(tmp_path_factory):
    """As `sweep_daemon`, on a daemon whose heap was frozen as it started (a `sitecustomize` that freezes)."""
    folder = tmp_path_factory.mktemp("sweep_frozen_host")
    (folder / "site").mkdir()
    (folder / "site" / "sitecustomize.py").write_text("import gc\ngc.freeze()\n", encoding="utf-8")
    path = os.pathsep.join([str(folder / "site"), child_env(folder / "daemon")["PYTHONPATH"]])
    yield from started_daemon(folder, {"PYTHONPATH": path})


@pytest.mark.parametrize("case", SAMPLE)
def test_the_probe_on_the_same_daemon_answers_as_on_a_fresh_one(request, case):
    child, folder, fresh = request.getfixturevalue(
        "frozen_host_daemon" if case in state_sweep.HOST_FROZEN else "sweep_daemon")
    lineage = scan(child, folder, case,
                   state_sweep.HOSTILE[case] + "import pandas\nframe = pandas.DataFrame({'a': [1]})\n")
    assert probe(child, folder) == fresh
    words = state_sweep.LEFT_IN_FORCE.get(case)
    named = [warning for warning in lineage["warnings"] if words and all(word in warning for word in words)]
    assert bool(named) == (words is not None), lineage["warnings"]
    if words:
        assert any(all(word in line for word in words) for line in child.stdout.splitlines()
                   if "Scan warning" in line), child.stdout[-2000:]
    child.ping()


DRAWS = """\
import json, random, sys
import numpy
{seed}
with open({answers!r}, "w", encoding="utf-8") as answers:
    json.dump([random.random(), float(numpy.random.random())], answers)
"""


def test_each_project_draws_streams_no_earlier_project_knows(sweep_daemon):
    child, folder, _fresh = sweep_daemon
    answers = folder / "draws.json"

    def draws(name, seed=""):
        scan(child, folder, name, DRAWS.format(seed=seed, answers=str(answers)))
        return json.loads(answers.read_text(encoding="utf-8"))

    import random

    import numpy

    seeded = draws("seeds", "random.seed(0)\nnumpy.random.seed(0)")
    assert seeded == [random.Random(0).random(), float(numpy.random.RandomState(0).random())]
    # Neither the seeded stream's next values, nor the stream one project drew from, for the next projects.
    first, second = draws("draws_first"), draws("draws_second")
    generator, legacy = random.Random(0), numpy.random.RandomState(0)
    known = {value for _ in range(3) for value in (generator.random(), float(legacy.random()))}
    assert not known & {*first, *second}
    assert first[0] != second[0] and first[1] != second[1]
