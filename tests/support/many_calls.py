"""Scripts whose statements run many times at one line: a Python function a builtin, ``itertools`` or
``functools`` calls once per value, a pandas or numpy iterator handing out values, a generator; the values
kept in one of the ways a script keeps them, and a table built from them or not. Built from three tables
(`SHAPES`, `KEEPS`, `CONSUMERS`), shared by the counting tables in process and through a daemon child."""

from __future__ import annotations

import itertools

HEAD = """\
import functools
import itertools
import numpy as np
import pandas as pd
frame = pd.DataFrame({"k": [i % 7 for i in range(NNN)], "a": np.arange(NNN, dtype=float),
                      "b": [f"x{i}" for i in range(NNN)]})
def score(i):
    return (i * 7919) % 997
def pair(i, j):
    return (i * 31 + j) % 997
def small(i):
    return score(i) < 500
"""

# Each shape: the statements before its values (indented as the module is), and the expression that hands
# them out. ``NNN`` is the number of values.
SHAPES = {
    "sorted key": ("", "sorted(range(NNN), key=score)"),
    "min key": ("", "[min(range(NNN), key=score)]"),
    "max key": ("", "[max(range(NNN), key=score)]"),
    "map": ("", "map(score, range(NNN))"),
    "list of map": ("", "list(map(score, range(NNN)))"),
    "unpacked map": ("", "[*map(score, range(NNN))]"),
    "filter": ("", "filter(small, range(NNN))"),
    "sum of map": ("", "[sum(map(score, range(NNN)))]"),
    "np.fromiter of map": ("", "np.fromiter(map(score, range(NNN)), dtype=float)"),
    "itertools.starmap": ("", "itertools.starmap(pair, zip(range(NNN), range(NNN)))"),
    "itertools.filterfalse": ("", "itertools.filterfalse(small, range(NNN))"),
    "itertools.takewhile": ("", "itertools.takewhile(lambda i: i < NNN, range(NNN))"),
    "itertools.dropwhile": ("", "itertools.dropwhile(lambda i: i < 3, range(NNN))"),
    "itertools.accumulate": ("", "itertools.accumulate(range(NNN), pair)"),
    "itertools.groupby": ("", "(key for key, _members in itertools.groupby(range(NNN), key=score))"),
    "functools.reduce": ("", "[functools.reduce(pair, range(NNN))]"),
    "iterrows": ("", "(row for _index, row in frame.iterrows())"),
    "itertuples": ("", "frame.itertuples()"),
    "items": ("wide = pd.DataFrame({f'c{i}': [float(i)] * 3 for i in range(NNN)})\n",
              "(column for _name, column in wide.items())"),
    "groupby": ("", "(group for _key, group in frame.groupby(frame['a'] // 1))"),
    "read_csv chunks": ("frame.to_csv(CSV, index=False)\n", "(chunk[['a', 'k']] for chunk in pd.read_csv(CSV, chunksize=2))"),
    "np.nditer": ("grid = np.arange(NNN, dtype=float)\n", "(cell.copy() for cell in np.nditer(grid))"),
    "np.ndenumerate": ("grid = np.arange(NNN, dtype=float).reshape(-1, 1)\n",
                       "(value for _at, value in np.ndenumerate(grid))"),
    "generator": ("def rows(n):\n    for i in range(n):\n        yield frame.iloc[[i]]\n", "rows(NNN)"),
    "constructor call": ("class Point:\n    def __init__(self, i):\n        self.i = i\n", "(Point(i) for i in range(NNN))"),
    "metaclass call": ("class Counted(type):\n    def __call__(cls, *args):\n        return super().__call__(*args)\n"
                       "class Row(metaclass=Counted):\n    def __init__(self, i):\n        self.i = i\n",
                       "(Row(i) for i in range(NNN))"),
}

# How the script keeps the values: the statements, with VALUES for the expression. ``keep`` ends holding
# them (None: nothing is kept).
KEEPS = {
    "list append": "keep = []\nfor value in VALUES:\n    keep.append(value)\n",
    "dict item": "keep = {}\nfor at, value in enumerate(VALUES):\n    keep[at] = value\nkeep = list(keep.values())\n",
    "comprehension": "keep = [value for value in VALUES]\n",
    "yield": "def handed(values):\n    for value in values:\n        yield value\nkeep = list(handed(VALUES))\n",
    "nothing": "for value in VALUES:\n    pass\nkeep = None\n",
}

CONSUMERS = {
    "a table": "table = pd.DataFrame({'v': [repr(value)[:20] for value in (keep or [])[:50]]})\n",
    "none": "",
}


def script(shape: str, keep: str, consumer: str, n: int, csv: str = "many_calls.csv") -> str:
    before, values = SHAPES[shape]
    text = HEAD + before + KEEPS[keep].replace("VALUES", values) + CONSUMERS[consumer]
    return text.replace("CSV", repr(csv)).replace("NNN", str(n))


CASES = list(itertools.product(SHAPES, KEEPS, CONSUMERS))
