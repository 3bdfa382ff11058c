"""A write into a part of an array that a library call split into a list of parts (views or copies), made
by a form no Python call shows (an augmented or plain subscript assignment) or by a C function handed the
part (``np.add.at``, a ufunc's ``out=``, ``.fill``), through a name bound out of the list or a loop over it
(whatever the loop iterates, at module level or in a function): a generated table of splits x bindings x
writes, scanned by both scanners.

In each cell the walk from the model's failing tests names the planted line or says where it stopped and
why, or the part's state at the split says it changed after its line unseen; the lines that only use the
parts (the model's ``fit`` and ``score``) and the line that took the part out are never a root."""

from __future__ import annotations

import itertools
import sys
from pathlib import Path

import pytest
from support.code_scanner import SCANNERS, scan_with

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "daemons"))
from test_split_bindings import walks  # noqa: E402

HEAD = ("import numpy as np\nimport pandas as pd\nfrom sklearn.datasets import load_diabetes\n"
        "from sklearn.linear_model import Ridge\nfrom sklearn.model_selection import train_test_split\n"
        "X, y = load_diabetes(return_X_y=True)\n")
# The statements that split the features into ``parts`` and the targets into ``labels``.
SPLITS = {
    "np.split": "parts = np.split(X, 2)\nlabels = np.split(y, 2)",
    "np.array_split": "parts = np.array_split(X, 3)\nlabels = np.array_split(y, 3)",
    "np.vsplit": "parts = np.vsplit(X, 2)\nlabels = np.split(y, 2)",
    "np.hsplit": "parts = np.hsplit(X, 2)\nlabels = [y, y]",
    "np.split of a frame's values": "frame = pd.DataFrame(X)\nparts = np.split(frame.values, 2)\nlabels = np.split(y, 2)",
    "train_test_split": ("parts = train_test_split(X, random_state=0)\n"
                         "labels = train_test_split(y, random_state=0)"),
}
# How the written part is reached: (the statements that take it out of the list, the indent of the write
# under them, what runs after the write). A loop writes each part in turn, whatever it iterates.
BINDINGS = {
    "bound out of the list": ("part = parts[1]", "", ""),
    "a loop over the parts": ("for part in parts:", "    ", ""),
    "a loop over enumerate": ("for i, part in enumerate(parts):", "    ", ""),
    "a loop over the parts reversed": ("for part in parts[::-1]:", "    ", ""),
    "a loop over zip with the labels": ("for part, label in zip(parts, labels):", "    ", ""),
    "a loop over indexes": ("for i in range(len(parts)):\n    part = parts[i]", "    ", ""),
    "a loop in a function": ("def bump(parts):\n    for part in parts:", "        ", "bump(parts)\n"),
}
# The planted write into ``part``.
WRITES = {
    "augmented subscript": "part[:6, 2] *= 1000",
    "subscript assignment": "part[:6, 2] = 1000.0",
    "np.add.at": "np.add.at(part, (slice(0, 6), 2), 1000.0)",
    "ufunc out=": "np.multiply(part[:6, 2], 1000.0, out=part[:6, 2])",
    ".fill": "part[:6, 2].fill(1000.0)",
}
USES = "model = Ridge(alpha=1.0).fit(parts[0], labels[0])\nprint(model.score(parts[1], labels[1]))\n"


def script(split: str, binding: str, write: str) -> tuple[str, int, set[int]]:
    """(the text, the planted write's line, the lines that only take the parts out or use them)."""
    statements, indent, after = BINDINGS[binding]
    text = HEAD + SPLITS[split] + "\n" + statements + "\n" + indent + WRITES[write] + "\n" + after + USES
    lines = text.splitlines()
    first = lines.index(statements.splitlines()[0]) + 1
    taken = set(range(first, first + len(statements.splitlines())))
    uses = {number for number, line in enumerate(lines, 1) if ".fit(" in line or ".score(" in line}
    return text, max(taken) + 1, uses | taken


CELLS = list(itertools.product(SCANNERS, SPLITS, BINDINGS, WRITES))


@pytest.mark.parametrize(("scanner", "split", "binding", "write"), CELLS, ids=["-".join(cell) for cell in CELLS])
def test_a_write_into_a_split_part_is_never_rooted_at_a_line_that_used_it(fresh_engine_store, scanner, split,
                                                                         binding, write):
    text, planted, uses = script(split, binding, write)
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "split_parts.py"})
    assert result.scan_errors is None, result.scan_errors
    answers = walks(result)
    assert answers, text
    for roots, interpretation in answers:
        assert not roots & uses, (text, roots, interpretation)
    # The planted write is named at its line, or the walk says where it stopped and why, or the state of the
    # part (or of what it views) at the split says it changed after its line unseen: each test reading it
    # is refused with that sentence.
    named = any(planted in roots or "The walk stopped at" in interpretation for roots, interpretation in answers)
    guarded = any(state.release is not None and state.release.changed_unseen for state in result.values
                  if state.line_no < planted and state.line_no not in uses)
    assert named or guarded, (text, answers)
