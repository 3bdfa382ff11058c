"""The concept-drift root-cause scan against the drift root-cause scan on tables shaped like public ones: the five
shapes of ``_real_shapes`` (participation, fair, males, randhie, airports), each scan called as a user calls it
(default measures, default segment size) on a snapshot of a base table and a comparison table drawn with another
seed (10 more than the base's; airports: latitudes above 40 moved by 3 degrees).

Run from the repository root, on one core: ``taskset -c 3 .venv/bin/python benchmarks/bench_concept_drift_real_shapes.py
[--only participation fair ...] [--repeat N]``.  Each scan runs on a snapshot of a fresh SQLite store (temporary
folders).  Printed per table: both scans' seconds (best of ``--repeat``), their segment and issue counts, and the
ratio concept drift / drift against the 3x target.  Never fails on a time.
"""

import argparse
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

_SCRATCH = Path(tempfile.mkdtemp(prefix="vexo-bench-concept-real-"))
os.environ["XDG_DATA_HOME"] = str(_SCRATCH / "data")
os.environ["XDG_CONFIG_HOME"] = str(_SCRATCH / "config")
os.environ["XDG_CACHE_HOME"] = str(_SCRATCH / "cache")
os.environ["VEXO_LANTHOR_DSN"] = f"sqlite:///{_SCRATCH / 'core.db'}"
os.environ["VEXO_DSN"] = f"sqlite:///{_SCRATCH / 'engine.db'}"

# Appended: PYTHONPATH (another checkout to compare with) comes first.
HERE = Path(__file__).resolve().parent
sys.path.append(str(HERE.parent))
sys.path.append(str(HERE))

import _real_shapes as shapes  # noqa: E402
from vexo_lanthor.core.datasets import SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.projects import Project  # noqa: E402

TARGET_RATIO = 3.0


def tables():
    """(name, base frame, comparison frame, label) of each shape."""
    for seed, make in enumerate((shapes.participation, shapes.fair, shapes.males, shapes.randhie)):
        base, label = make(seed=seed)
        comparison, _ = make(seed=seed + 10)
        yield make.__name__, base, comparison, label
    yield "airports", shapes.airports(), shapes.airports(seed=9, shift=3.0), "longitude"


def best(scan, repeat: int):
    seconds, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = scan()
        seconds = min(seconds, time.perf_counter() - start)
    return seconds, result


def main() -> None:
    names = ["participation", "fair", "males", "randhie", "airports"]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=names, choices=names)
    parser.add_argument("--repeat", type=int, default=2)
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"{'table':<14} {'rows':>7} {'drift s':>8} {'seg':>5} {'iss':>5} {'concept s':>10} {'seg':>5} {'iss':>5} "
          f"{'ratio':>7} {'/ 3x':>6}")
    for name, base_frame, comparison_frame, label in tables():
        if name not in options.only:
            continue
        base = SimpleDatasetBuilder.dataset(base_frame, label=label, name=name)
        comparison = SimpleDatasetBuilder.dataset(comparison_frame, label=label, name=name + " later")
        snapshot = Project(name).snapshots.create(name=name, dataset=base, comparison_dataset=comparison, model=None)
        t_drift, (d_segments, d_issues, _) = best(snapshot.scan_drift_metrics_rca, options.repeat)
        t_concept, (c_segments, c_issues, _) = best(snapshot.scan_concept_drift_metrics_rca, options.repeat)
        ratio = t_concept / t_drift
        print(f"{name:<14} {len(base_frame):>7,} {t_drift:>8.2f} {len(d_segments):>5} {len(d_issues):>5} "
              f"{t_concept:>10.2f} {len(c_segments):>5} {len(c_issues):>5} {ratio:>6.2f}x {ratio / TARGET_RATIO:>6.2f}",
              flush=True)


if __name__ == "__main__":
    main()
