"""Scripts that each change one member of the process's state outside any list of settings, and a probe
that reads them all: run after any of them in the same process, the probe must answer as in a process no
script has run in.

`HOSTILE` maps a case to its script. `LEFT_IN_FORCE` maps the cases whose change cannot be put back to
what the scan's warning names. `PROBE` is the probe's source: run as a script it writes its answers, as
JSON, to `ANSWERS_FILE` in its working folder; `probe_answers()` runs it in the caller's process.
"""

from __future__ import annotations

import json
from typing import Any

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
}

# Cases whose change stays -> the words the scan's warning names it with.
LEFT_IN_FORCE: dict[str, tuple[str, ...]] = {
    "fork_handler": ("os.register_at_fork", "__main__.after_fork"),
    "audit_hook": ("sys.addaudithook", "__main__.audited"),
}

ANSWERS_FILE = "probe_answers.json"

PROBE = '''
import ctypes
import datetime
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

import matplotlib
import numpy
import pandas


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
