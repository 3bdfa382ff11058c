"""The scan request's path checks on paths of many components (``a/`` repeated): whether the file lies inside
the workspace, against the parents walk of `PurePath.is_relative_to` it replaced (quadratic in the
components), and the refusal of a path too long to open, which answers before any path is resolved.

Run from the repository root: ``.venv/bin/python benchmarks/bench_workspace_paths.py``.
"""

import os
import tempfile
from pathlib import Path

from harness import best_time, checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

from vexo_lanthor.engine.daemons.utils import longest_path_refusal, path_within  # noqa: E402


def main():
    with tempfile.TemporaryDirectory(prefix="bench-paths-") as folder:
        for components in (1_000, 10_000, 30_000):
            path = os.path.join(folder, "a/" * components + "job.py")
            baseline = best_time(lambda: Path(path).is_relative_to(folder), repeat=1, min_time=0)
            check = best_time(lambda: path_within(path, folder))
            refusal = best_time(lambda: longest_path_refusal("scan", {"path.file": path}))
            print(f"{components:>7,} components: inside check {check * 1e6:9.1f} us against {baseline * 1e3:9.1f} ms "
                  f"({baseline / check:,.0f}x); refusal of a path too long to open {refusal * 1e6:7.1f} us")


if __name__ == "__main__":
    main()
