"""Every module of the package imports first, alone, in a fresh interpreter.

Importing modules one after another in one process hides import cycles: the
first import pulls in the cycle's other members in a working order.  Here each
module is the very first import of its own interpreter.
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import vexo_lanthor

PACKAGE_DIR = Path(vexo_lanthor.__file__).parent
# Entry points that run a job when imported as a module.
SKIP = {"vexo_lanthor.__main__", "vexo_lanthor.data.examples.credit_pipeline"}


def all_modules():
    names = []
    for path in sorted(PACKAGE_DIR.rglob("*.py")):
        parts = path.relative_to(PACKAGE_DIR.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        name = ".".join(parts)
        if name not in SKIP and "__pycache__" not in parts:
            names.append(name)
    return names


def import_alone(name):
    # Run from the package's parent folder so the interpreter imports the same
    # copy of the package as this test run does.
    result = subprocess.run([sys.executable, "-c", f"import {name}"], cwd=PACKAGE_DIR.parent,
                            capture_output=True, text=True, timeout=300)
    return name, result.returncode, result.stderr.strip().splitlines()[-3:]


def test_every_module_imports_first_in_a_fresh_interpreter():
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        failures = [(name, err) for name, rc, err in pool.map(import_alone, all_modules()) if rc]
    assert not failures, "\n".join(f"{name}: {' | '.join(err)}" for name, err in failures)
