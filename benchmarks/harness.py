"""Small timing harness for the native kernels: reference vs native, with ratios.

Run a benchmark as a script from the repository root, e.g.
``.venv/bin/python benchmarks/bench_correlation.py``.  Benchmarks print; they
never fail on a time.
"""

from __future__ import annotations

import gc
import os
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import Any


def built_in_place(root: Path) -> bool:
    """Whether the checkout at ``root`` has its native core built beside its sources (`scripts/dev-build.sh`);
    a fresh clone has none until then."""
    return any((root / "vexo_lanthor").glob("_native*"))


def checkout_when_built(root: Path) -> None:
    """Import the package from the checkout at ``root`` when its native core is built in place, right after
    PYTHONPATH's entries (another checkout to compare with comes first); else from the installed package."""
    if built_in_place(root):
        entries = [entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
        sys.path.insert(1 + len(entries), str(root))


def absolute_pythonpath() -> str:
    """PYTHONPATH with each entry made absolute: for a child process run in another folder, where
    ``PYTHONPATH=.`` must still name the checkout it was given in."""
    return os.pathsep.join(os.path.abspath(entry) for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                           if entry)


def best_time(fn: Callable[[], Any], repeat: int = 3, min_time: float = 0.2) -> float:
    """Best wall time of one call of ``fn`` over ``repeat`` rounds.

    Fast calls are looped within a round until it lasts ``min_time`` seconds,
    so timer resolution does not dominate.
    """
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        loops, elapsed = 0, 0.0
        start = time.perf_counter()
        while True:
            fn()
            loops += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time or elapsed * 10 >= min_time * loops:
                break
        best = min(best, elapsed / loops)
    return best


def compare(
    title: str,
    sizes: Iterable[int],
    make_args: Callable[[int], Sequence[Any]],
    reference: Callable[..., Any],
    native: Callable[..., Any],
    *,
    reference_limit: int | None = None,
    repeat: int = 3,
) -> list[tuple[int, float, float, float]]:
    """Time ``reference`` and ``native`` on inputs of each size and print the ratios.

    Above ``reference_limit`` rows the reference is timed on a sample of
    ``reference_limit`` rows and scaled linearly (marked "est.").
    """
    print(f"\n{title}")
    print(f"{'size':>12} {'reference s':>14} {'native s':>12} {'ratio':>10}")
    rows = []
    for size in sizes:
        args = make_args(size)
        t_native = best_time(lambda: native(*args), repeat)
        if reference_limit is not None and size > reference_limit:
            sample_args = make_args(reference_limit)
            t_ref = best_time(lambda: reference(*sample_args), 1) * size / reference_limit
            mark = " est."
        else:
            t_ref = best_time(lambda: reference(*args), repeat)
            mark = ""
        ratio = t_ref / t_native if t_native > 0 else float("inf")
        print(f"{size:>12,} {t_ref:>14.6f} {t_native:>12.6f} {ratio:>9.1f}x{mark}")
        rows.append((size, t_ref, t_native, ratio))
    return rows
