"""`RCAResults`: the test results of one root-cause walk, keyed by (RCA node label, test context).

It finds the contexts where issues end, draws their lineage sub-graph and explains the root causes as
text; the daemon publishes the sub-graph and the text, the code-fix orchestration uses the terminal
contexts.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterable, Iterator
from typing import Any, NamedTuple, Optional

import pandas as pd
from pydantic import BaseModel, Field

from vexo_lanthor.engine.entities.rca_config.rca_config import VexoTestContext
from vexo_lanthor.engine.entities.results.entity_test_result import EntityTestResult
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vexo_lanthor.engine.utils._ordering import plain, set_text, total_key
from vexo_lanthor.engine.utils.column_crossing import column_crossing, needs_crossing
from vexo_lanthor.engine.utils.lineage_utils import create_lineage_graph_from_nodes


logger = logging.getLogger(__name__)


def unplaceable_parents(context: VexoTestContext) -> list[State]:
    """The data parents of the context's state whose values the scan could not keep (no copy fitted its
    budget before a change in place): what changed between them and the state cannot be placed."""
    dataset = getattr(context, "dataset", None)
    state = getattr(dataset, "state", None)
    if state is None:
        return []
    return sorted((parent for parent in state.parent
                   if parent.release is not None and not parent.release.kept), key=lambda parent: parent.line_no)


def unplaceable_reason(state: State) -> str:
    """Why the walk cannot go past ``state``, a parent `unplaceable_parents` gave: its object changed after
    its line by a statement the scan did not see (the guard's sentence), or its values were not kept."""
    text = getattr(state.release, "text", None)
    if text:
        return f"{text}, so the walk stops there and cannot place the change"
    return f"the values at line {state.line_no} were not kept, so the walk cannot place the change"


def values_before_not_kept(context: VexoTestContext, _feature: Any) -> Optional[str]:
    """Why a change seen at the context's state cannot be placed there: the values before it were let go, or
    the state before it changed after its line by a statement the scan did not see."""
    unplaceable = unplaceable_parents(context)
    if not unplaceable:
        return None
    changed = [unplaceable_reason(parent) for parent in unplaceable if getattr(parent.release, "text", None)]
    if changed:
        return "; ".join(changed)
    return (f"the values before it (line {', '.join(str(parent.line_no) for parent in unplaceable)}) were not "
            "kept, so the change may come from there or from any statement in between")


def _data_parents(state: State) -> list[AbstractDataState]:
    return sorted((parent for parent in state.parent if isinstance(parent, AbstractDataState)),
                  key=lambda parent: (parent.line_no, str(parent.state_id)))


def columns_not_crossed(context: VexoTestContext, feature: Any) -> Optional[str]:
    """Why an unlabelled array (or a pick of a transformer's frame) is no root of its column: it was made
    from tables whose columns it cannot be matched to (the statement did not keep them in order, and no
    name links them), so the change may lie in any of them."""
    state = getattr(getattr(context, "dataset", None), "state", None)
    if state is None or feature is None or feature not in list(state.features):
        return None
    parents = _data_parents(state)
    blocked = [parent for parent in parents if needs_crossing(state, parent)]
    by_crossing = {id(parent) for parent in blocked}
    # A parent that holds the column by name, where names link the two, leads on.
    if not parents or any(feature in list(parent.features) for parent in parents if id(parent) not in by_crossing):
        return None
    if not blocked or any(column_crossing(state, parent) is not None for parent in blocked):
        return None
    return ("its columns cannot be matched to those of " + ", ".join(
        f'"{_joined_names(parent.names)}" (line {parent.line_no})' for parent in blocked)
        + ": the statement that made it does not keep the columns in order")


# Why the walk cannot name the context it ended at as the place where a feature's issue arose: each rule
# answers a reason, or None where it has nothing to say. The walk then names no root there and says where
# it stopped and why; a check of another kind (a value that changed after its line unseen) is one more rule.
StopRule = Callable[[VexoTestContext, Any], Optional[str]]


def origin_not_read(context: VexoTestContext, _feature: Any) -> Optional[str]:
    """Why the context's state is no root: the statement that made its values was not seen (it was first
    recorded at a line that only used it, a model's fit or score), or it read values no state holds."""
    state = getattr(getattr(context, "dataset", None), "state", None)
    text = state.origin_unseen_text() if isinstance(state, AbstractDataState) else None
    return None if text is None else f"{text}, so the walk stops there"


STOP_RULES: list[StopRule] = [values_before_not_kept, columns_not_crossed, origin_not_read]


def stop_reason(context: VexoTestContext, feature: Any = None) -> Optional[str]:
    """The first reason a rule of `STOP_RULES` gives for not naming `context` as the root of `feature`."""
    for rule in STOP_RULES:
        reason = rule(context, feature)
        if reason:
            return reason
    return None


class WalkStop(NamedTuple):
    """Where the walk stopped without naming a root, for which feature (None: its base features), and why."""

    context: VexoTestContext
    feature: Any
    reason: str


def _placeable(context: VexoTestContext, feature: Any = None) -> bool:
    """False, with a warning, where a stop rule keeps the walk from naming the context as a root."""
    reason = stop_reason(context, feature)
    if reason:
        logger.warning("The walk cannot place the change seen at line %s: %s", context.dataset.state.line_no, reason)
    return not reason


def _joined_names(names: Iterable[str]) -> str:
    return ", ".join(sorted(names))


def _context_order(context: VexoTestContext) -> tuple[int, str, str]:
    # Parents are a set: visit them by line, then state id, so walks and texts are reproducible.
    state = context.dataset.state
    return state.line_no, str(state.state_id), str(context)


def _parents_in_order(context: VexoTestContext) -> list[VexoTestContext]:
    return sorted(context.parent_contexts, key=_context_order)


def _issues_table(result: EntityTestResult) -> Any:
    return result.result[1] if result.result is not None else None


def _issue_names(result: EntityTestResult) -> set:
    issues = _issues_table(result)
    if isinstance(issues, pd.DataFrame) and "name" in issues.columns:
        return {plain(name) for name in issues["name"]}
    return set()


def _is_present(record: Any) -> bool:
    # Truth of the state on purpose: a data state with no rows counts as absent.
    return record is not None and record.state is not None and bool(record.state)


# A parent holds a child's flagged values when more than this share of them is among its own.
MOSTLY = 0.5


def _issue_rows(result: EntityTestResult, afeature: Any) -> pd.DataFrame | None:
    issues = _issues_table(result)
    if not isinstance(issues, pd.DataFrame) or "feature" not in issues.columns or not len(issues):
        return None
    rows = issues[[feature == afeature for feature in issues["feature"]]]
    return rows if len(rows) else None


def _flagged_values(rows: pd.DataFrame) -> list | None:
    """The values the issue rows flag (their value lists, joined); None when no row holds such a list."""
    if "value" not in rows.columns:
        return None
    lists = [value for value in rows["value"] if isinstance(value, (list, tuple))]
    if not lists:
        return None
    return [plain(value) for values in lists for value in values]


def _largest_excess(rows: pd.DataFrame) -> float | None:
    """How far the rows' metric lies beyond its threshold at most; None when no row holds both."""
    if "metric_value" not in rows.columns or "threshold" not in rows.columns:
        return None
    excess = [_beyond(metric, threshold) for metric, threshold in zip(rows["metric_value"], rows["threshold"])]
    excess = [value for value in excess if value is not None]
    return max(excess) if excess else None


def _beyond(metric: Any, threshold: Any) -> float | None:
    try:
        value, (low, high) = float(metric), (float(bound) for bound in threshold)
    except (TypeError, ValueError):
        return None
    if value != value:
        return None
    return max(low - value, value - high, 0.0)


def _share_among(values: list, known: Any) -> float:
    known = list(known)
    try:
        pool: Any = set(known)
        shared = sum(1 for value in values if value in pool)
    except TypeError:
        # Unhashable values (lists in a cell) are compared one by one.
        shared = sum(1 for value in values if any(value == other for other in known))
    return shared / len(values)


def _column_values(context: VexoTestContext, afeature: Any) -> list:
    """The values of one column of the context's dataset (none when it has no such column)."""
    state = context.dataset.state if context.dataset is not None else None
    if state is None or afeature not in list(state.features):
        return []
    column = state.dataframe[afeature]
    if isinstance(column, pd.DataFrame):
        column = column.iloc[:, 0]
    return [plain(value) for value in column.tolist()]


def parent_feature_of(child: VexoTestContext, parent: VexoTestContext, afeature: Any) -> Any:
    """The parent's name of the child's column `afeature`: the same name, or across a statement that kept
    an unlabelled array's columns in order, the parent's column at the same position (None if it has none)."""
    child_state, parent_state = child.dataset.state, parent.dataset.state
    if child_state is parent_state:
        return afeature
    crossing = column_crossing(child_state, parent_state)
    if crossing is None:
        # Where only a crossing may link the two, no column of the parent stands for this one.
        return None if needs_crossing(child_state, parent_state) else afeature
    return crossing.columns.get(afeature)


def parent_holds_issue(
    parent: VexoTestContext, parent_result: EntityTestResult, child: VexoTestContext,
    child_result: EntityTestResult, afeature: Any, parent_feature: Any = None,
) -> bool:
    """Whether the parent shows the very issue the child shows in `afeature`.

    The parent holds it when the same test reports the column there and, where the results say which
    values they flag, most of the child's flagged values are among the parent's flagged values, or
    failing that among the parent's values of the column as they are: a join that repeats rows repeats
    flagged values, and a split or a filter only changes which of the same values a test over the rows
    flags; a change that makes a few values 500 times larger makes values the parent never held. A
    metric beyond its threshold is held when the parent's lies at least as far beyond. Where neither
    can be read, presence decides. The parent's column is `parent_feature` where a crossing renamed it
    (`parent_feature_of`), the child's flagged values then read as the parent's values of the same rows.
    """
    parent_feature = afeature if parent_feature is None else parent_feature
    if parent_result.number_of_issues() <= 0 or parent_feature not in parent_result.get_results_features():
        return False
    child_rows, parent_rows = _issue_rows(child_result, afeature), _issue_rows(parent_result, parent_feature)
    if child_rows is None or parent_rows is None:
        return True
    child_values = _flagged_values(child_rows)
    if child_values is not None:
        crossing = (column_crossing(child.dataset.state, parent.dataset.state)
                    if parent.dataset.state is not child.dataset.state else None)
        if crossing is not None and afeature in crossing.columns:
            child_values = [plain(value) for value in crossing.parent_values(afeature, child_values)]
        parent_values = _flagged_values(parent_rows)
        if parent_values is None or not child_values:
            return True
        if _share_among(child_values, parent_values) > MOSTLY:
            return True
        return _share_among(child_values, _column_values(parent, parent_feature)) > MOSTLY
    child_excess, parent_excess = _largest_excess(child_rows), _largest_excess(parent_rows)
    if child_excess is None or parent_excess is None:
        return True
    return parent_excess >= child_excess


def feature_in_result(afeature: str, testresult: Any) -> bool:
    """Whether the issues table of a result triple names `afeature` in its "feature" column."""
    issues = testresult[1]
    if not isinstance(issues, pd.DataFrame) or "feature" not in issues.columns:
        return False
    return any(feature == afeature for feature in issues["feature"])


def interpret_context(context: VexoTestContext, prefix: str = "") -> str:
    """At most two lines: the model, then the dataset (and what it was compared with)."""
    lines = []
    if _is_present(context.model):
        model_state = context.model.state
        lines.append(
            f'{prefix}Model with variable names "{set_text(model_state.names)}" '
            f"(created on line {model_state.line_no})"
        )
        prefix = ""
    if _is_present(context.dataset):
        base = context.dataset.state
        base_text = (
            f'{prefix}Dataset with variable names "{_joined_names(base.names)}" (created on line {base.line_no})'
        )
        if _is_present(context.comparison_dataset):
            comparison = context.comparison_dataset.state
            lines.append(
                f'{base_text} compared with Dataset with variable names "{_joined_names(comparison.names)}" '
                f"(created on line {comparison.line_no})."
            )
        else:
            lines.append(base_text)
    return "\n".join(lines)


class RCAResults(BaseModel):
    """The RCA Results dataclass."""

    results: dict[tuple[str, VexoTestContext], EntityTestResult] = Field(default_factory=dict)

    def _entries(self) -> Iterator[tuple[VexoTestContext, EntityTestResult]]:
        for (_label, context), result in self.results.items():
            yield context, result

    def _climb(self, start: VexoTestContext, qualifies: Any) -> VexoTestContext:
        """Follow parent links up from `start` while a parent has a stored entry that `qualifies`.

        `qualifies(parent, result, current)` judges the first stored entries of a parent in insertion order
        against the context the walk stands on; the walk moves to the stored key's context of the first one
        that qualifies and returns where it ends.
        """
        current = start
        while True:
            step = None
            for parent in _parents_in_order(current):
                step = next(
                    (context for context, result in self._entries()
                     if context == parent and qualifies(parent, result, current)),
                    None,
                )
                if step is not None:
                    break
            if step is None:
                return current
            current = step

    def get_terminal_node_context(self) -> list[tuple[VexoTestContext, EntityTestResult, set]]:
        """The contexts the walk names as root causes, each with the features rooted there.

        A feature's contexts are those `interpret_features` names for it, and no other: a context up the
        lineage that reports issues of its own in the same feature (natural outliers of the loaded table)
        is not where the issue the walk followed arose, and its statement is no fix for it. A context
        whose results name no feature is one where its issues end: a root without parents, or a node with
        more issues than each of its parents; it stands for its base features.
        """
        context_to_results: dict[VexoTestContext, EntityTestResult] = {}
        for context, result in self._entries():
            context_to_results[context] = result
        rooted: dict[VexoTestContext, set] = {}
        for afeature, root, _start_result in self._feature_roots():
            rooted.setdefault(root, set()).add(afeature)
        terminal: list[tuple[VexoTestContext, EntityTestResult, set]] = []
        for context, result in context_to_results.items():
            if result.number_of_issues() <= 0:
                continue
            parent_results = [context_to_results[parent] for parent in _parents_in_order(context)]
            if context in rooted:
                terminal.append((context, result, rooted[context]))
            elif not result.get_results_features() and _placeable(context) and (
                not parent_results
                or max(parent.number_of_issues() for parent in parent_results) < result.number_of_issues()
            ):
                terminal.append((context, result, set(context.base_features)))
        return terminal

    def get_rca_data_lineage_subgraph(self, lineage_format: str = "dot") -> str:
        """The lineage graph of the base datasets of the contexts with issues along the RCA paths."""
        context_stack = [
            (context, result)
            for context, result in self._entries()
            if result.number_of_issues() > 0 and context.child_context is None
        ]
        # In the order the walk meets them: states of one line are drawn in that order on every run.
        node_set: dict[State, None] = {}
        while context_stack:
            context, result = context_stack.pop()
            if result.number_of_issues() <= 0:
                continue
            node_set.setdefault(context.dataset.state)
            for parent in _parents_in_order(context):
                # A parent is judged by its first recorded result.
                parent_result = next(result for entry, result in self._entries() if entry == parent)
                context_stack.append((parent, parent_result))
        return create_lineage_graph_from_nodes(states_in_lineage=list(node_set), lineage_format=lineage_format)

    def interpret(self) -> str:
        """The tested contexts, then the root causes."""
        tested = [
            "Tested : " + interpret_context(context=context)
            for context, result in self._entries()
            if result.result is not None
        ]
        root_causes = [text for text in (self.interpret_features(), self.interpret_base_feature_set(),
                                         self.interpret_stops()) if text]
        return "\n".join(tested) + " \n\n" + "\n".join(root_causes)

    def _test_features(self) -> set:
        """The features of the issues of the test the walk started from (its first context's results);
        every reported feature where those name none (a model's metric, say)."""
        entry = {plain(feature) for context, result in self._entries()
                 if context.child_context is None and result.result is not None
                 for feature in result.get_results_features()}
        if entry:
            return entry
        features: set = set()
        for _context, result in self._entries():
            if result.result is not None:
                features |= result.get_results_features()
        return features

    def _walk_features(self) -> tuple[list[tuple[Any, VexoTestContext, EntityTestResult]], list[WalkStop]]:
        """(feature as the root names it, root context, the result the walk started from) for each feature of
        the test's issues, in order, and where the walk stopped without a root.

        A feature's walk starts at the first context reporting it and climbs while a parent holds the very
        issue (`parent_holds_issue`), following the column across a statement that kept an unlabelled array's
        columns in order; where it ends is the feature's root cause, unless a stop rule says the change
        cannot be placed there.
        """
        results_by_context = {context: result for context, result in self._entries()}
        roots, stops = [], []
        for afeature in sorted(self._test_features(), key=total_key):
            start = next(
                (
                    (context, result)
                    for context, result in self._entries()
                    if result.result is not None
                    and isinstance(_issues_table(result), pd.DataFrame)
                    and feature_in_result(afeature=afeature, testresult=result.result)
                ),
                None,
            )
            if start is None:
                continue
            start_context, start_result = start
            root, feature = start_context, afeature
            while True:
                step = None
                for parent in _parents_in_order(root):
                    parent_feature = parent_feature_of(root, parent, feature)
                    if parent_feature is None:
                        continue
                    found = next(
                        (context for context, result in self._entries()
                         if context == parent and isinstance(_issues_table(result), pd.DataFrame)
                         and len(_issues_table(result)) > 0
                         and feature_in_result(afeature=parent_feature, testresult=result.result)
                         and parent_holds_issue(parent, result, root, results_by_context[root], feature,
                                                parent_feature)),
                        None,
                    )
                    if found is not None:
                        step = (found, parent_feature)
                        break
                if step is None:
                    break
                root, feature = step
            reason = stop_reason(root, feature)
            if reason:
                logger.warning("The walk cannot place the change seen at line %s: %s", root.dataset.state.line_no,
                               reason)
                stops.append(WalkStop(context=root, feature=feature, reason=reason))
            else:
                roots.append((feature, root, start_result))
        return roots, stops

    def _feature_roots(self) -> list[tuple[Any, VexoTestContext, EntityTestResult]]:
        return self._walk_features()[0]

    def walk_stops(self) -> list[WalkStop]:
        """Where the walk stopped without naming a root (for a feature, or a context's base features), and
        why: the change seen there cannot be placed at its state."""
        stops = list(self._walk_features()[1])
        for context, result in self._entries():
            if result.number_of_issues() > 0 and not result.get_results_features():
                reason = stop_reason(context)
                if reason and all(stop.context is not context for stop in stops):
                    stops.append(WalkStop(context=context, feature=None, reason=reason))
        return stops

    def interpret_features(self) -> str:
        """One line per feature with issues: the context furthest up the lineage still reporting it."""
        return "\n".join(
            f"Root cause of issue {set_text(_issue_names(start_result))} for feature "
            f'"{afeature}" is at {interpret_context(root)}'
            for afeature, root, start_result in self._feature_roots()
        )

    def interpret_stops(self) -> str:
        """One line per place the walk stopped without a root: "The walk stopped at <state>: <reason>"."""
        return "\n".join(
            "The walk stopped at " + interpret_context(stop.context).replace("\n", ", ")
            + ("" if stop.feature is None else f' for feature "{stop.feature}"') + f": {stop.reason}."
            for stop in self.walk_stops()
        )

    def interpret_base_feature_set(self) -> str:
        """One line per distinct list of base features: where its set of issue kinds is found highest up."""
        if not self.results:
            return ""
        feature_lists: list[list[str]] = []
        for context, _result in self._entries():
            if context.base_features and context.base_features not in feature_lists:
                feature_lists.append(list(context.base_features))
        lines = []
        for feature_set in (set(features) for features in feature_lists):
            start = next(
                (
                    (context, result)
                    for context, result in self._entries()
                    if set(context.base_features) == feature_set and result.result is not None
                ),
                None,
            )
            if start is None:
                continue
            start_context, start_result = start
            start_issues = _issue_names(start_result)

            def same_issues(
                parent: VexoTestContext,
                result: EntityTestResult,
                _current: VexoTestContext,
                feature_set: set = feature_set,
                start_issues: set = start_issues,
            ) -> bool:
                return (
                    result.result is not None
                    and set(parent.base_features) == feature_set
                    and _issue_names(result) == start_issues
                )

            root = self._climb(start_context, same_issues)
            lines.append(
                f"Root cause(s) of issues {set_text(start_issues)} for feature set {set_text(feature_set)} "
                f"found at: {interpret_context(root)}"
            )
        return "\n".join(lines)
