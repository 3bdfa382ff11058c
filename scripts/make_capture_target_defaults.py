"""Write the default capture targets of the installed libraries into the package.

The code scanner's default capture targets are the qualified names astroid
gives the registered state types (DataFrame, Series, agents, ...); working them
out parses each library's source, 10-15 s in all.  The package keeps them in
``vexo_lanthor/data/capture_target_defaults.json``, one entry per type with the
library version it was worked out for, so an installation with those versions
never infers them; any other version is inferred once and kept in the per-user
cache folder.  Run it after changing a pinned version in ``constraints.txt``:

    .venv/bin/python scripts/make_capture_target_defaults.py
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import (  # noqa: E402
    DEFAULTS_FILE,
    capture_target_defaults,
)

OUT = ROOT / "vexo_lanthor" / "data" / DEFAULTS_FILE


def main() -> None:
    document, inferred = capture_target_defaults()
    OUT.write_text(json.dumps(document, indent=1, sort_keys=True) + "\n", encoding="utf-8")
    print(f"{OUT.relative_to(ROOT)}: {len(document['types'])} types, {inferred} inferred")


if __name__ == "__main__":
    main()
