"""The protected-attribute settings shared by all bias work.

Dataset builders, bias scans, segment trees, pipelines and snapshots read the
five fields by name; the configuration decorators build one from a
"bias_params" section entry.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class BiasParams:
    protected: str | None
    privileged: Any | None
    unprivileged: Any | None
    positive_outcome_label: Any | None
    negative_outcome_label: Any | None
