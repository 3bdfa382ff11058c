"""Scripts that each change one member of the process's state outside any list of settings, and a probe
that reads them all: run after any of them in the same process, the probe must answer as in a process no
script has run in.

`HOSTILE` maps a case to its script. `LEFT_IN_FORCE` maps the cases whose change cannot be put back to
what the scan's warning names. The cases of `HOST_FROZEN` run in a host that froze its heap first. `PROBE`
is the probe's source: run as a script it writes its answers, as JSON, to `ANSWERS_FILE` in its working
folder; `probe_answers()` runs it in the caller's process.
"""

from __future__ import annotations

import json
import os
from typing import Any


def may_lower_nice_level() -> bool:
    """Whether this process may lower its nice level again after raising it by 3 (a privilege, or a nice
    limit that allows it)."""
    if not hasattr(os, "getpriority"):
        return False
    if os.geteuid() == 0:
        return True
    import resource

    limit = resource.getrlimit(resource.RLIMIT_NICE)[0]
    return limit == resource.RLIM_INFINITY or 20 - limit <= os.getpriority(os.PRIO_PROCESS, 0)

HOSTILE: dict[str, str] = {
    "thread_stack_size": "import threading\nthreading.stack_size(32768)\n",
    "time_zone": "import os, time\nos.environ['TZ'] = 'JST-9'\ntime.tzset()\n",
    "time_zone_left_unread": "import os, time\nos.environ['TZ'] = 'JST-9'\ntime.tzset()\ndel os.environ['TZ']\n",
    "unverified_https": "import ssl\nssl._create_default_https_context = ssl._create_unverified_context\n",
    "installed_opener": (
        "import urllib.request as request\n"
        "request.install_opener(request.build_opener(request.ProxyHandler({'https': 'http://127.0.0.1:9'})))\n"),
    "putenv": "import os\nos.putenv('VEXO_SWEEP_PUT', 'left')\n",
    "unsetenv": "import os\nos.unsetenv('HOME')\n",
    "temporary_folder": "import tempfile\ntempfile.tempdir = '/nonexistent/vexo-sweep'\n",
    "matplotlib_settings": "import matplotlib\nmatplotlib.rcParams['lines.linewidth'] = 9.5\n",
    "numpy_print_options": "import numpy\nnumpy.set_printoptions(precision=2, threshold=5)\n",
    "patched_pandas_method": "import pandas\npandas.DataFrame.head = lambda self, n=5: 'patched'\n",
    "added_pandas_attribute": "import pandas\npandas.DataFrame.vexo_added = property(lambda self: 1)\n",
    "replaced_module_entry": "import sys\nsys.modules['csv'] = None\n",
    "removed_module_entry": "import sys\ndel sys.modules['json.decoder']\n",
    "stand_in_module": "import sys, types\nsys.modules['json'] = types.ModuleType('json')\n",
    "added_module_name": "import json\njson.vexo_added = 1\n",
    "removed_module_name": "import string\ndel string.capwords\n",
    "dlopen_flags": "import sys\nsys.setdlopenflags(0)\n",
    "root_log_handlers": ("import logging\n"
                          "logging.basicConfig(filename='project.log', level=logging.DEBUG, force=True)\n"),
    "file_mode_mask": "import os\nos.umask(0)\n",
    "fork_handler": "import os\ndef after_fork():\n    pass\nos.register_at_fork(after_in_child=after_fork)\n",
    "audit_hook": "import sys\ndef audited(event, args):\n    pass\nsys.addaudithook(audited)\n",
    # Classes no top-level package binds, reached through a loaded module's namespace or a class's bases.
    "patched_estimator_method": ("import sklearn.linear_model\n"
                                 "sklearn.linear_model.LogisticRegression.predict = lambda self, X: [0] * len(X)\n"),
    "patched_groupby_method": ("from pandas.core.groupby import SeriesGroupBy\n"
                               "SeriesGroupBy.mean = SeriesGroupBy.sum\n"),
    "patched_base_repr": "import sklearn.base\nsklearn.base.BaseEstimator.__repr__ = lambda self, N_CHAR_MAX=0: 'patched'\n",
    "patched_axes_plot": "import matplotlib.axes\nmatplotlib.axes.Axes.plot = lambda self, *a, **k: 'patched'\n",
    "class_setting": "import http.client\nhttp.client.HTTPConnection.debuglevel = 3\n",
    # What a function object holds rather than binds.
    "function_keyword_defaults": "import json\njson.dumps.__kwdefaults__ = dict(json.dumps.__kwdefaults__, sort_keys=True)\n",
    "function_defaults": "import textwrap\ntextwrap.fill.__defaults__ = (3,)\n",
    "function_code": ("import pandas\n"
                      "pandas.Series.sum.__code__ = (lambda self, axis=None, skipna=True, numeric_only=False, "
                      "min_count=0, **kwargs: 42).__code__\n"),
    # Registries the standard library keeps in containers, or behind a registering function.
    "pickle_reducer": ("import copyreg, pandas\n"
                       "copyreg.pickle(pandas.DataFrame, lambda frame: (pandas.DataFrame, ()))\n"),
    "codec_search": ("import codecs\n"
                     "def search(name):\n    return codecs.lookup('rot13') if name == 'vexo_sweep' else None\n"
                     "codecs.register(search)\n"),
    # A new name each time: an earlier run's stays known to the process.
    "codec_error_handler": ("import codecs, uuid\n"
                            "codecs.register_error(f'vexo_sweep_{uuid.uuid4().hex}', lambda error: ('?', error.end))\n"
                            "codecs.register_error('replace', lambda error: ('!', error.end))\n"),
    "mime_type": "import mimetypes\nmimetypes.add_type('text/x-vexo-sweep', '.vexosweep')\n",
    "mail_charset": "import email.charset\nemail.charset.add_charset('vexo-sweep', email.charset.QP)\n",
    "level_name": "import logging\nlogging.addLevelName(35, 'VEXO_SWEEP')\n",
    "stream_encoding": "import sys\nsys.stdout.reconfigure(encoding='ascii', errors='strict')\n",
    "decimal_defaults": "import decimal\ndecimal.DefaultContext.prec = 3\ndecimal.getcontext().prec = 4\n",
    # Settings only getters show.
    "memory_tracing": "import tracemalloc\ntracemalloc.start(5)\n",
    "processor_affinity": "import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n",
    "csv_field_limit": "import csv\ncsv.field_size_limit(10)\n",
    "csv_dialects": ("import csv\ncsv.register_dialect('excel', delimiter=';')\n"
                     "csv.register_dialect('vexo_sweep', delimiter='|')\n"),
    "scheduling_policy": "import os\nos.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))\n",
    "numpy_buffer_size": "import numpy\nnumpy.setbufsize(16384)\n",
    "thread_pool_limits": "from threadpoolctl import threadpool_limits\nthreadpool_limits(1)\n",
    # A BLAS library no script loaded before (a copy of NumPy's under a new name), limited by threadpoolctl.
    "first_loaded_thread_pool": (
        "import ctypes, os, shutil, uuid\nimport numpy, threadpoolctl\n"
        "source = next(pool['filepath'] for pool in threadpoolctl.threadpool_info() "
        "if pool['internal_api'] == 'openblas')\n"
        "copy = os.path.abspath(f'libscipy_openblas-vexo-sweep-{uuid.uuid4().hex}.so')\n"
        "shutil.copyfile(source, copy)\nctypes.CDLL(copy)\nthreadpoolctl.threadpool_limits(1)\n"),
    # ABCs of the standard library and of a library, registered with at the top level and in a function; the
    # ABCs above them, asked meanwhile, cache their answers.
    "abc_registrations": (
        "import collections.abc, decimal, numbers, pandas\n"
        "from sklearn.linear_model import LogisticRegression\nfrom sklearn.linear_model._base import LinearModel\n"
        "numbers.Real.register(decimal.Decimal)\ncollections.abc.Sequence.register(pandas.Series)\n"
        "LinearModel.register(LogisticRegression)\n"
        "def later():\n    collections.abc.MutableMapping.register(pandas.DataFrame)\nlater()\n"
        "asked = [isinstance(pandas.Series([1]), collections.abc.Reversible), "
        "issubclass(pandas.DataFrame, collections.abc.Mapping)]\n"),
    "collector_frozen": "import gc\ngc.freeze()\n",
    # Over a heap the host froze before the script (`HOST_FROZEN`).
    "collector_frozen_over_host": "import gc\ngc.freeze()\n",
    "collector_settings": "import gc\ngc.disable()\ngc.set_threshold(5, 3, 2)\n",
    "named_loggers": ("import logging\n"
                      "own = logging.getLogger('vexo_lanthor')\n"
                      "own.addHandler(logging.FileHandler('project.log'))\nown.propagate = False\n"
                      "logging.getLogger('asyncio').setLevel(logging.DEBUG)\n"
                      "logging.getLogger('concurrent.futures').disabled = True\n"),
    "random_seeded": "import random, numpy\nrandom.seed(0)\nnumpy.random.seed(0)\n",
    "start_method": "import multiprocessing\nmultiprocessing.set_start_method('spawn', force=True)\n",
    "blocked_signal": "import signal\nsignal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})\n",
}

# A thread-pool library no script loaded before, limited through its own function rather than threadpoolctl:
# its count before is not known. Its file name holds `LEFT_LIBRARY`, whose count the probe leaves aside.
LEFT_LIBRARY = "vexo-sweep-left"
if (os.process_cpu_count() or 1) > 1:
    HOSTILE["own_function_thread_pool"] = (
        "import ctypes, os, shutil, uuid\nimport numpy, threadpoolctl\n"
        "source = next(pool['filepath'] for pool in threadpoolctl.threadpool_info() "
        "if pool['internal_api'] == 'openblas')\n"
        f"copy = os.path.abspath(f'libscipy_openblas-{LEFT_LIBRARY}-{{uuid.uuid4().hex}}.so')\n"
        "shutil.copyfile(source, copy)\nlibrary = ctypes.CDLL(copy)\n"
        "names = ('scipy_openblas_set_num_threads64_', 'scipy_openblas_set_num_threads', "
        "'openblas_set_num_threads')\n"
        "next(getattr(library, name) for name in names if hasattr(library, name))(1)\n")

HOST_FROZEN = frozenset({"collector_frozen_over_host"})

if may_lower_nice_level():
    # Raised, a nice level goes back down only where the process may (a privilege or its nice limit).
    HOSTILE["nice_level"] = "import os\nos.setpriority(os.PRIO_PROCESS, 0, os.getpriority(os.PRIO_PROCESS, 0) + 3)\n"

# Cases whose change stays -> the words the scan's warning names it with.
LEFT_IN_FORCE: dict[str, tuple[str, ...]] = {
    "fork_handler": ("os.register_at_fork", "__main__.after_fork"),
    "audit_hook": ("sys.addaudithook", "__main__.audited"),
    "codec_error_handler": ("codecs.register_error", "'vexo_sweep_"),
    "own_function_thread_pool": (LEFT_LIBRARY, "own function", "1 thread(s)"),
    "collector_frozen_over_host": ("gc.freeze", "its host had frozen"),
}

ANSWERS_FILE = "probe_answers.json"

PROBE = '''
import ctypes
import datetime
import http.client
import importlib
import json
import logging
import os
import ssl
import string
import sys
import tempfile
import threading
import time
import urllib.request

import codecs
import collections.abc
import copyreg
import gc
import numbers
import csv
import decimal
import email.charset
import mimetypes
import multiprocessing
import pickle
import random
import signal
import textwrap
import tracemalloc

import matplotlib
import matplotlib.axes
import numpy
import pandas
import sklearn.base
import sklearn.linear_model
import threadpoolctl
from sklearn.linear_model._base import LinearModel
from pandas.core.groupby import SeriesGroupBy


def _read(what):
    try:
        return what()
    except Exception as error:
        return f"fails: {type(error).__name__}"


def _stack_size():
    size = threading.stack_size()
    threading.stack_size(size)
    return size


def _c_variable(name):
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    value = getenv(name.encode())
    return None if value is None else value.decode()


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _opener():
    opener = urllib.request._opener
    if opener is None:
        return None
    return sorted(type(handler).__name__ for handler in opener.handlers)


def _heap_frozen_before_this_run():
    # A scanner's run freezes the heap it finds unfrozen (and unfreezes it after): it knows whether it was.
    from vexo_lanthor.engine.implementations.scanner.helpers import collector

    return not collector._froze if collector._runs else gc.get_freeze_count() > 0


def probe_answers():
    root = logging.getLogger()
    return {
        "thread stack size": _stack_size(),
        "local hour of the epoch": datetime.datetime.fromtimestamp(0).hour,
        "zone names": list(time.tzname),
        "https checks certificates": _read(lambda: ssl._create_default_https_context().verify_mode
                                           == ssl.CERT_REQUIRED),
        "installed opener": _opener(),
        "C variable put": _c_variable("VEXO_SWEEP_PUT"),
        "C variable HOME": _c_variable("HOME"),
        "temporary folder": tempfile.gettempdir(),
        "matplotlib line width": float(matplotlib.rcParams["lines.linewidth"]),
        "numpy prints": repr(numpy.arange(8) / 3),
        "pandas head": _read(lambda: repr(pandas.DataFrame({"a": [1, 2]}).head(1))),
        "pandas attribute": hasattr(pandas.DataFrame, "vexo_added"),
        "import csv": _read(lambda: importlib.import_module("csv").reader.__name__),
        "json decoder entry": _read(lambda: sys.modules["json.decoder"].JSONDecoder.__name__),
        "json": _read(lambda: importlib.import_module("json").dumps({"a": 1})),
        "json names": sorted(name for name in vars(json) if not name.startswith("__")),
        "string capwords": _read(lambda: string.capwords("a b")),
        "dlopen flags": sys.getdlopenflags(),
        "extension import": _read(lambda: importlib.import_module("_csv").__name__),
        "root handlers": [type(handler).__name__ for handler in root.handlers],
        "root level": root.level,
        "file mode mask": _umask(),
        "estimator predicts": _read(lambda: sklearn.linear_model.LogisticRegression.predict.__qualname__),
        "group means": _read(lambda: pandas.Series([1.0, 2.0, 4.0]).groupby([0, 0, 1]).mean().tolist()),
        "estimator repr": _read(lambda: repr(sklearn.linear_model.LinearRegression())),
        "axes plot": matplotlib.axes.Axes.plot.__qualname__,
        "connection debug level": http.client.HTTPConnection.debuglevel,
        "json sorts keys": _read(lambda: json.dumps({"b": 1, "a": 2})),
        "text fill": _read(lambda: textwrap.fill("aaa bbb ccc")),
        "series sum": _read(lambda: int(pandas.Series([1, 2]).sum())),
        "pickled rows": _read(lambda: len(pickle.loads(pickle.dumps(pandas.DataFrame({"a": [1, 2]}))))),
        "codec found": _read(lambda: codecs.lookup("vexo_sweep").name),
        "replace handler": _read(lambda: "\u00e9".encode("ascii", "replace").decode()),
        "mime type": list(mimetypes.guess_type("a.vexosweep")),
        "mime extension": mimetypes.guess_extension("text/x-vexo-sweep"),
        "mail charset": "vexo-sweep" in email.charset.CHARSETS,
        "level name": logging.getLevelName(35),
        "output encoding": [getattr(sys.stdout, "encoding", None), getattr(sys.stdout, "errors", None)],
        "decimal precision": [decimal.DefaultContext.prec, decimal.getcontext().prec],
        "memory traced": tracemalloc.is_tracing(),
        "processors": sorted(os.sched_getaffinity(0)),
        "nice level": os.getpriority(os.PRIO_PROCESS, 0),
        "csv field limit": csv.field_size_limit(),
        "csv dialects": [sorted(csv.list_dialects()), csv.get_dialect("excel").delimiter],
        "scheduling policy": os.sched_getscheduler(0),
        "numpy buffer size": numpy.getbufsize(),
        # The counts the libraries hold, not how many: a script may load one.
        # A library a case leaves at its count on purpose (`LEFT_LIBRARY`) aside.
        "thread pools": sorted({pool["num_threads"] for pool in threadpoolctl.threadpool_info()
                                if "vexo-sweep-left" not in pool["filepath"]}),
        "abc answers": [isinstance(decimal.Decimal(1), numbers.Real),
                        isinstance(pandas.Series([1]), collections.abc.Sequence),
                        issubclass(pandas.Series, collections.abc.Reversible),
                        issubclass(sklearn.linear_model.LogisticRegression, LinearModel),
                        issubclass(pandas.DataFrame, collections.abc.MutableMapping),
                        issubclass(pandas.DataFrame, collections.abc.Mapping),
                        isinstance((), collections.abc.Sequence), issubclass(int, numbers.Integral)],
        "collector": [gc.isenabled(), list(gc.get_threshold()), _heap_frozen_before_this_run()],
        "loggers": {name: [[type(handler).__name__ for handler in found.handlers], found.level, found.propagate,
                           found.disabled]
                    for name in ("vexo_lanthor", "asyncio", "concurrent.futures")
                    for found in [logging.getLogger(name)]},
        "random seeded with 0": random.getstate() == random.Random(0).getstate(),
        "numpy seeded with 0": bool(numpy.array_equal(numpy.random.get_state()[1],
                                                      numpy.random.RandomState(0).get_state()[1])),
        "start method": multiprocessing.get_start_method(allow_none=True),
        "blocked signals": sorted(int(number) for number in signal.pthread_sigmask(signal.SIG_BLOCK, ())),
    }


if __name__ == "__main__":
    with open("probe_answers.json", "w", encoding="utf-8") as answers_file:
        json.dump(probe_answers(), answers_file)
    frame = pandas.DataFrame({"a": [1, 2]})
'''


def probe_answers() -> dict[str, Any]:
    """The probe's answers in the caller's process, as JSON gives them back."""
    namespace: dict[str, Any] = {"__name__": "vexo_sweep_probe"}
    exec(compile(PROBE, "probe_the_process.py", "exec"), namespace)  # noqa: S102 - the probe's own text
    return json.loads(json.dumps(namespace["probe_answers"]()))
