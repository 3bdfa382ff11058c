"""Stand-ins for the rule library's records: items with bounds, categorical and bare items, rules."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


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
