"""Rule-list consolidation: the plain-Python coverage test vs the native all-pairs kernel.

Run from the repository root: ``.venv/bin/python benchmarks/bench_rules.py``
(the working tree's package is used when its native core is built in place, else the installed one).
"""

import os
from pathlib import Path
from types import SimpleNamespace

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

import numpy as np  # noqa: E402

from harness import compare  # noqa: E402
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine import rules_helpers  # noqa: E402
from vexo_lanthor.kernels import rule_cover  # noqa: E402

ATTRIBUTES = "abcdefgh"


def make_args(n: int):
    """``n`` random rules: 1 to 4 items per side over 8 attributes, a fifth of them categorical."""
    rng = np.random.default_rng(n)

    def item():
        name = ATTRIBUTES[rng.integers(len(ATTRIBUTES))]
        if rng.random() < 0.2:
            return SimpleNamespace(name=name, min_val=None, max_val=None)
        # Intervals narrow against the value range, as mined rules' are: few
        # rules cover one another, so most pairs are tested in full.
        low = float(rng.integers(0, 100))
        return SimpleNamespace(name=name, min_val=low, max_val=low + float(rng.integers(1, 25)))

    rules = [SimpleNamespace(antecedent=[item() for _ in range(rng.integers(1, 5))],
                             consequent=[item() for _ in range(rng.integers(1, 5))]) for _ in range(n)]
    return (rules,)


def python_consolidation(rules):
    return [rule for i, rule in enumerate(rules) if not rules_helpers._is_dominated(rules, i)]


if __name__ == "__main__":
    print(f"cores: {os.cpu_count()}, native kernel built: {rule_cover.NATIVE_AVAILABLE}")
    rules = make_args(2000)[0]
    assert rules_helpers.consolidate_broader_rules(rules) == python_consolidation(rules)
    compare("consolidate_broader_rules (rules)", [200, 2000], make_args,
            python_consolidation, rules_helpers.consolidate_broader_rules, repeat=1)
