"""A named tuple of plain values handed to user code (a row of ``itertuples``, a function's result), or a
list or tuple holding such lists and tuples (a pair of ``np.ndenumerate``), is a plain value as a tuple of
plain values is (`plain_named_tuples`, `plain_nested_containers`); the profile hook's native steps answer
a tuple of numbers and texts returned into a statement that binds nothing. Each scanner records the same
with those rules as with every such value walked, and with its native steps as without them. The table
holds such values into statements that bind or do not, ones holding tables or a model (at each depth), one
whose fields are the model methods' names, and a tuple subclass that iterates as something else."""

import numpy as np
import pandas as pd
import pytest
from support.code_scanner import shared_scanner
from support.scan_records import scan_outcome

from vexo_lanthor.engine.implementations.scanner.capture_steps import _walk_kind
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

HEAD = """
import collections
from typing import NamedTuple
import numpy as np
import pandas as pd
frame = pd.DataFrame({'a': np.arange(40.0), 'k': [i % 3 for i in range(40)], 'b': [f'x{i}' for i in range(40)]})
Split = collections.namedtuple('Split', 'train test')
class Fitted(NamedTuple):
    fit: object
    predict: object
class Model:
    def fit(self, x, y):
        return self
    def predict(self, x):
        return x
class Odd(tuple):
    def __iter__(self):
        yield frame
"""

CASES = {
    "rows of itertuples kept": "keep = []\nfor row in frame.itertuples():\n    keep.append(row)\n"
                               "out = pd.DataFrame({'v': [repr(r)[:20] for r in keep[:5]]})\n",
    "rows of itertuples of a frame read from a file, every kind": (
        "import decimal\nmixed = pd.DataFrame({'n': pd.array([1, None, 3] * 10, dtype='Int64'),\n"
        "    'w': [2**62 + i for i in range(30)], 't': pd.date_range('2026-01-01', periods=30, tz='UTC'),\n"
        "    's': pd.to_timedelta(range(30), unit='s'), 'd': [decimal.Decimal(i) / 7 for i in range(30)],\n"
        "    'c': pd.Categorical(['a', 'b', 'c'] * 10), 'f': [float('inf'), float('nan'), -1.5] * 10})\n"
        "mixed.to_pickle('mixed.pkl')\nread = pd.read_pickle('mixed.pkl')\nkeep = []\n"
        "for row in read.itertuples():\n    keep.append(row)\nout = pd.DataFrame(keep[:5])\n"),
    "rows of itertuples bound in a list": "rows = list(frame.itertuples(index=False))\nout = pd.DataFrame(rows[:5])\n",
    "the first row bound": "first = next(frame.itertuples())\nout = pd.DataFrame({'a': [first.a]})\n",
    "a row's field read into a table": "keep = []\nfor row in frame.itertuples():\n"
                                       "    keep.append(frame[['a', 'k']].iloc[[row.Index]] * row.a)\nout = pd.concat(keep[:5])\n",
    "a split of tables returned": "def split(n):\n    return Split(frame.iloc[:n], frame.iloc[n:])\n"
                                  "for n in range(3, 30):\n    parts = split(n)\n"
                                  "parts.train.loc[0, 'a'] = 1000.0\nout = parts.test.assign(z=1)\n",
    "a split of numbers returned": "def split(n):\n    return Split(n, n + 1)\nkeep = []\nfor n in range(30):\n"
                                   "    keep.append(split(n))\nout = frame.iloc[[keep[-1].train]]\n",
    "a library's tuple of arrays kept": "keep = []\nfor n in range(2, 6):\n    keep.append(np.histogram(frame['a'], bins=n))\n"
                                        "keep[-1][0][:2] *= 1000\nout = pd.DataFrame({'h': keep[-1][0]})\n",
    "a library's tuple of numbers kept": "keep = []\nfor n in range(2, 30):\n    keep.append(np.unravel_index(n, (6, 7)))\n"
                                         "out = frame.iloc[[keep[-1][0]]]\n",
    "pairs of np.ndenumerate kept": "grid = np.arange(40.0).reshape(8, 5)\nkeep = []\n"
                                    "for at, value in np.ndenumerate(grid):\n    keep.append((at, value))\n"
                                    "out = pd.DataFrame({'v': [v for _at, v in keep[:5]]})\n",
    "nested numbers returned": "def nested(n):\n    return ((n, n + 1), [n, (n, 'x')])\nkeep = []\nfor n in range(30):\n"
                               "    keep.append(nested(n))\nout = frame.iloc[[keep[-1][0][0]]]\n",
    "a table held one deep": "def nested(n):\n    return ((frame.iloc[:n], 1), 2)\nkeep = []\nfor n in range(3, 30):\n"
                             "    keep.append(nested(n))\nkeep[-1][0][0].loc[0, 'a'] = 1000.0\nout = keep[-1][0][0].assign(z=1)\n",
    "a table held two deep": "def nested(n):\n    return (((frame.iloc[:n], 1), 2), 3)\nkeep = []\nfor n in range(3, 30):\n"
                             "    keep.append(nested(n))\nkeep[-1][0][0][0].loc[0, 'a'] = 1000.0\n"
                             "out = keep[-1][0][0][0].assign(z=1)\n",
    "a table held three deep": "def nested(n):\n    return ([[(frame.iloc[:n],)], 1], 2)\nkeep = []\nfor n in range(3, 30):\n"
                               "    keep.append(nested(n))\nout = keep[-1][0][0][0][0].assign(z=1)\n",
    "a named tuple whose fields are a model's methods": (
        "def made():\n    model = Model()\n    return Fitted(model.fit, model.predict)\nkeep = [made() for _ in range(5)]\n"
        "out = frame.assign(p=keep[0].predict(frame['a']))\n"),
    "a tuple that iterates as a table": "def odd():\n    return Odd((1, 2))\nkeep = []\nfor _ in range(5):\n"
                                        "    keep.append(odd())\nout = frame.iloc[:3].assign(z=len(keep))\n",
}

SCANNERS = {"monitoring": MonitoringScannerImplementation, "profile hook": ProfilerScannerImplementation}
SCAN_GLOBALS = {"__name__": "__main__", "__file__": "named_tuples.py"}


def _scanner(kind, named, native):
    shared = shared_scanner()
    scanner = SCANNERS[kind](skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                             user_code_cache=dict(shared.user_code_cache))
    scanner.plain_named_tuples = scanner.plain_nested_containers = named
    if kind == "monitoring":
        scanner.native_line_steps = scanner.native_return_steps = native
    else:
        scanner.native_profile_user_events = native
    return scanner


@pytest.mark.parametrize("kind", SCANNERS)
@pytest.mark.parametrize("case", CASES)
def test_plain_containers_record_what_walking_them_records(tmp_path, monkeypatch, kind, case):
    monkeypatch.chdir(tmp_path)
    text = HEAD + CASES[case]
    reference = scan_outcome(_scanner(kind, named=False, native=True), text, SCAN_GLOBALS)
    assert reference[2] is None
    assert scan_outcome(_scanner(kind, named=True, native=True), text, SCAN_GLOBALS) == reference
    assert scan_outcome(_scanner(kind, named=True, native=False), text, SCAN_GLOBALS) == reference


# Values as the return walk meets them, and whether it would capture nothing of them without a target.
PLAIN = {
    "a pair of ndenumerate": (((0, 1), 2.5), True),
    "numbers two deep": (([1, (2, "x")], None), True),
    "a table one deep": (((pd.DataFrame({"a": [1.0]}), 1), 2), False),
    "an array two deep": (([(np.zeros(2),)], 1), False),
    "numbers three deep": ((((1,),),), True),
    "numbers four deep": (((((1,),),),), False),
}


@pytest.mark.parametrize("case", PLAIN)
def test_a_container_is_plain_only_where_nothing_it_holds_is_captured_or_too_deep(case):
    value, plain = PLAIN[case]
    scanner = _scanner("monitoring", named=True, native=True)

    def each(held):
        yield held
        if type(held) in (tuple, list):
            for member in held:
                yield from each(member)

    # The types' answers, as the scan's first meeting with each gives them.
    for held in each(value):
        scanner._is_captured(held)
        scanner._walk_kinds.setdefault(type(held), _walk_kind(type(held)))
    assert scanner._is_plain(value) is plain
