"""The root-cause trees judged at their bounds alone, for tests of what a search does with the issues it finds (their
cap, the trees metrics share) on tables too small for a segment to pass its bound by more than chance reaches."""

from __future__ import annotations


def judge_at_the_bound(monkeypatch) -> None:
    """Every tree's node past its bound is an issue, and ends its branch, whatever level chance reaches at its
    sizes."""
    from vexo_lanthor.core.algorithms import abstract_dataset_decision_tree, abstract_decision_tree

    for module in (abstract_decision_tree, abstract_dataset_decision_tree):
        monkeypatch.setattr(module, "past_chance", lambda tree, node: True)
        monkeypatch.setattr(module, "branch_settled", lambda tree, node: True)
