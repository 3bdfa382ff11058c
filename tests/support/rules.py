"""Stand-ins for the rule library's records (items with bounds, categorical and bare items, rules)
and a synthetic history of rule-mining runs for the parameter optimizer."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd


@dataclass
class Item:
    """A numeric item over ``name`` with the interval [min_val, max_val]; None bounds make it categorical."""

    name: str
    min_val: Any = None
    max_val: Any = None

    def __str__(self) -> str:
        return f"{self.name}({self.min_val}, {self.max_val})"


def num(name: str, low: Any, high: Any) -> Item:
    return Item(name, low, high)


def cat(name: str, value: str) -> Item:
    """A categorical item: its bounds are unset."""
    return Item(f"{name}={value}")


@dataclass
class Bare:
    """An item without bound attributes at all."""

    name: str

    def __str__(self) -> str:
        return self.name


@dataclass(eq=False)
class Rule:
    antecedent: list = field(default_factory=list)
    consequent: list = field(default_factory=list)
    confidence: float = 1.0

    def __repr__(self) -> str:
        return f"Rule({[str(i) for i in self.antecedent]} => {[str(i) for i in self.consequent]}, {self.confidence})"


def synthetic_history(rows: int = 50, seed: int = 0) -> pd.DataFrame:
    """Past mining runs whose time grows with population, iterations and table size."""
    rng = np.random.default_rng(seed)
    history = pd.DataFrame({
        "run": np.arange(rows),
        "lam": rng.integers(25, 76, rows),
        "mu": rng.integers(15, 46, rows),
        "k": rng.uniform(5, 15, rows),
        "c_r": rng.uniform(0.425, 1.275, rows),
        "c_a": rng.uniform(0.6, 1.8, rows),
        "max_iters": rng.integers(1, 21, rows),
        "num_samples": rng.integers(100, 5000, rows),
        "num_features": rng.integers(3, 20, rows),
    })
    history["execution_time"] = 2e-7 * history.lam * history.max_iters * history.num_samples * history.num_features
    history["num_expectations"] = history.num_features * 0.5 + history.max_iters * 0.1
    return history
