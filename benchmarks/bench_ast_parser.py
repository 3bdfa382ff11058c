"""Time `AstParser` on a generated 2,000-line script and 100,000 `parse_user_function` calls.

Run from the repository root: ``.venv/bin/python benchmarks/bench_ast_parser.py``.
The parsers are isolated, so no per-user capture-target list is read or written.
Prints times only; never fails on one.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import best_time  # noqa: E402

from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser  # noqa: E402

FRAME = "pandas.core.frame.DataFrame"
CALLS = 100_000
REFERENCE_CALLS = 2_000


def generated_script(lines: int = 2_000) -> str:
    """A script of about ``lines`` lines: frames, user functions, loops and comprehensions."""
    out = ["import pandas as pd", "import numpy as np", ""]
    block = 0
    while len(out) < lines - 12:
        out += [
            f"frame_{block} = pd.DataFrame({{'a': [1, 2], 'b': [3, 4]}})",
            f"def clean_{block}(frame, limit={block}):",
            "    kept = frame.dropna()",
            "    picked = [c for c in kept.columns if c != 'b']",
            "    for column in picked:",
            "        kept[column] = kept[column].fillna(limit)",
            "    return kept",
            f"result_{block} = clean_{block}(frame_{block})",
            f"total_{block} = result_{block}.sum()",
            f"if total_{block} is not None:",
            f"    report_{block} = total_{block}",
            "",
        ]
        block += 1
    return "\n".join(out) + "\n"


def main() -> None:
    source = generated_script()
    print(f"\nAstParser on a generated script of {source.count(chr(10)):,} lines")
    start = time.perf_counter()
    AstParser(source, run_isolated=True, registered_types=[FRAME])
    print(f"  first parse (astroid also builds pandas' modules): {time.perf_counter() - start:10.3f} s")
    parse = best_time(lambda: AstParser(source, run_isolated=True, registered_types=[FRAME]), repeat=3)
    print(f"  warm parse and capture-target inference:            {parse:10.3f} s")

    parser = AstParser(source, run_isolated=True, registered_types=[FRAME])
    function = parser.line_mappings.get(5)  # def clean_0
    entry = parser.line_mappings.get(11)  # result_0 = clean_0(frame_0)
    print(f"\nparse_user_function of {function.name} ({CALLS:,} calls)")
    start = time.perf_counter()
    for _ in range(CALLS):
        parser.parse_user_function(function, entry)
    cached = time.perf_counter() - start
    targets = len(parser.locals_to_capture[function])

    # Reference: re-derive the function's targets and rebuild the mapping on
    # every call, as a parser without the per-scope cache does.
    start = time.perf_counter()
    for _ in range(REFERENCE_CALLS):
        parser._populate_nodes_to_capture(function)
        parser._populate_target_object_mappings()
    reference = (time.perf_counter() - start) * CALLS / REFERENCE_CALLS
    print(f"{'calls':>12} {'reference s':>14} {'cached s':>12} {'ratio':>10}")
    print(f"{CALLS:>12,} {reference:>14.3f} {cached:>12.3f} {reference / cached:>9.1f}x est.")
    print(f"  {cached / CALLS * 1e6:.2f} us per call; {targets} capture targets in {function.name}")


if __name__ == "__main__":
    main()
