"""`AstParser`: the static index of one source text of user code.

The code scanner builds one per scan for the script and the parser registry one
per further user file; the monitoring callbacks and the capture engine then ask
it, line by line, for statements, scopes and capture targets.
"""

from __future__ import annotations

import ast
import os
import threading
import time
from collections import defaultdict
from collections.abc import Iterable
from pathlib import Path
from types import CodeType

import astroid
import yaml
from astroid import nodes
from astroid.context import _invalidate_cache as _clear_inference_results
from astroid.inference_tip import clear_inference_tip_cache
from astroid.nodes._base_nodes import LookupMixIn

from vexo_lanthor import settings
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import (
    NodeInfo,
    clear_tree_caches,
    get_default_qnames,
    get_name_origin,
    get_node_info,
    get_scope_info,
)

CAPTURE_TARGETS_FILE = settings.CAPTURE_TARGETS_FILE
STRING_KEY = "<string>"
MAIN_FUNC = "main"


def _capture_target_names(document: object) -> set[str] | None:
    """The names a capture-target document lists; None for an empty document."""
    if document is None:
        return None
    if isinstance(document, (set, frozenset, list, tuple, dict)):
        names = set(document)
        if all(isinstance(name, str) for name in names):
            return names
        raise ValueError("every capture target must be a qualified type name (text)")
    raise ValueError(f"a capture-target list must be a set, list or mapping of names, not {type(document).__name__}")


# The names of the capture-target text read last, by its bytes: the same text, read again at every scan,
# is not parsed again. Off, every text is parsed (the reference).
memo_capture_targets = True
_last_capture_targets: tuple[bytes, frozenset[str] | None] | None = None


def _capture_targets_read(text: bytes) -> set[str] | None:
    """The names the capture-target list's text lists (a new set each time); None for an empty list."""
    global _last_capture_targets
    last = _last_capture_targets
    if memo_capture_targets and last is not None and last[0] == text:
        return None if last[1] is None else set(last[1])
    names = _capture_target_names(yaml.safe_load(text.decode("utf-8")))
    if memo_capture_targets:
        _last_capture_targets = (text, None if names is None else frozenset(names))
    return names


# Stamps of the modules astroid holds, by module name: (path, (modification
# time, size)), or (path, None) for a file that cannot be examined.
_module_stamps: dict[str, tuple[str, tuple[int, int] | None]] = {}
_module_stamps_lock = threading.Lock()
_last_sweep_ns = time.time_ns()
# Modification times are stamped coarsely by some file systems: a change this
# close to a sweep is taken as made after it.
_STAMP_SLACK_NS = 2_000_000_000


def _source_stamp(path: str) -> tuple[int, int] | None:
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_mtime_ns, status.st_size


def _refresh_astroid_caches() -> None:
    """Forget what astroid kept from earlier parsers that no longer holds.

    astroid keeps every module it reads (the user's own modules that a script
    imports included) for the life of the process, and memoises every
    inference result keyed by node.  The daemon scans again and again while
    the user edits: the first would answer from a module's old text, the
    second would keep every earlier scan's syntax tree alive.  So the modules
    whose file changed since astroid read them are dropped, and the inference
    results are cleared (each parser infers over a new tree anyway).  astroid's
    bounded caches of lookups, metaclass attributes and brain inferences keep
    the nodes and inference contexts they were asked with (up to a thousand
    earlier trees): they are cleared too, as are the scanner's own caches by
    node (`clear_tree_caches`).
    """
    global _last_sweep_ns
    cache = astroid.MANAGER.astroid_cache
    with _module_stamps_lock:
        started = time.time_ns()
        for name, module in list(cache.items()):
            path = module.file
            if not isinstance(path, str) or not os.path.isabs(path):
                continue  # built from a living module or a text: no file to compare
            stamp = _source_stamp(path)
            known = _module_stamps.get(name)
            if known is None:
                # Read after the previous sweep began: it may hold the text from
                # before a change made since then.
                stale = stamp is not None and stamp[0] >= _last_sweep_ns - _STAMP_SLACK_NS
            else:
                stale = known != (path, stamp)
            if stale:
                cache.pop(name, None)
                _module_stamps.pop(name, None)
            else:
                _module_stamps[name] = (path, stamp)
        _last_sweep_ns = started
    forget_tree_caches()


def forget_tree_caches() -> None:
    """Empty astroid's caches by node (inference results, lookups, metaclass attributes, brain inferences)
    and the scanner's own (`clear_tree_caches`): they hold the trees they were asked about."""
    _clear_inference_results()
    clear_inference_tip_cache()
    LookupMixIn.lookup.cache_clear()
    nodes.ClassDef._metaclass_lookup_attribute.cache_clear()
    clear_tree_caches()


def _callee_name(func: nodes.NodeNG) -> str | None:
    if isinstance(func, nodes.Attribute):
        return func.attrname
    if isinstance(func, nodes.Name):
        return func.name
    return None


def _node_span(node: nodes.NodeNG) -> tuple[int, int, int, int]:
    # The order of the positions the interpreter gives an instruction.
    return (node.lineno, node.end_lineno, node.col_offset, node.end_col_offset)


def _scope_start_line(scope: nodes.LocalsDictNodeNG) -> int:
    # astroid puts a decorated definition's lineno on its first decorator; the
    # decorators run in the enclosing scope, so the scope starts at its def line.
    if isinstance(scope, (nodes.FunctionDef, nodes.ClassDef)):
        return scope.fromlineno
    return 1 if scope.lineno is None else scope.lineno


class AstParser:
    """Static index of one source text: statements and scopes by line, capture targets by scope."""

    NODE_TYPES_TO_CAPTURE = (
        nodes.Expr,
        nodes.Assign,
        nodes.AnnAssign,
        nodes.AugAssign,
        nodes.Delete,
        nodes.Return,
        nodes.For,
        nodes.If,
        nodes.While,
        nodes.With,
        nodes.AsyncWith,
        nodes.Assert,
        nodes.Raise,
    )
    NODES_TYPES_TO_IGNORE = (nodes.FunctionDef, nodes.Arguments, nodes.ClassDef, nodes.Const)
    # Statements that hold no others: the only ones that can share a line as siblings.
    SIMPLE_STATEMENTS = (nodes.Expr, nodes.Assign, nodes.AnnAssign, nodes.AugAssign, nodes.Delete, nodes.Return)

    def __init__(
        self,
        source_str: str,
        run_isolated: bool = False,
        registered_types: Iterable[str] | None = None,
        path: str | None = None,
    ) -> None:
        self.line_mappings: defaultdict[int, nodes.NodeNG | None] = defaultdict(lambda: None)
        # Lines that several simple statements share (``x = 1; y = f(x)``): each of them, in source order.
        self.shared_lines: dict[int, tuple[nodes.NodeNG, ...]] = {}
        self.locals_info: defaultdict[nodes.LocalsDictNodeNG, dict[str, list[NodeInfo]]] = defaultdict(dict)
        self.locals_to_capture: defaultdict[nodes.LocalsDictNodeNG, set[tuple[str, NodeInfo]]] = defaultdict(set)
        self.target_object_mappings: defaultdict[str, dict[int, set[NodeInfo]]] = defaultdict(dict)
        self.types_to_capture: set[str] = set()
        self.scope_mappings: dict[int, nodes.LocalsDictNodeNG] = {}
        # Working caches; they change no answer, only how often it is worked out.
        self._node_infos: dict[nodes.NodeNG, list[NodeInfo]] = {}
        self._closed_sizes: dict[nodes.LocalsDictNodeNG, int] = {}
        # Bumped whenever targets may have been added; the index of targets by
        # line is rebuilt when it was built at an older count.
        self._targets_version = 0
        self._mapped_targets_version = -1
        self._node_scopes: dict[nodes.NodeNG, nodes.LocalsDictNodeNG] = {}
        # (entry statement, function) pairs whose call was found to pass no
        # captured name, with the entry scope's target count at that time.
        self._args_checked: dict[tuple[nodes.NodeNG, nodes.FunctionDef], int] = {}
        self._user_call_names: dict[tuple[nodes.NodeNG, str], list[frozenset[str]]] = {}
        self._args_added: set[nodes.FunctionDef] = set()
        self._func_names: dict[int, str] = {}

        _refresh_astroid_caches()
        self.source_text = source_str
        # The file the text was read from (None for a text of no file): every statement's module names it
        # (`statement_file`), so a state made in a helper module the script imports says where its line is.
        self.path = path
        self.base_module = astroid.parse(source_str, path=path)
        self._populate_line_mappings()
        self.isolated = run_isolated
        if registered_types is not None:
            for qname in registered_types:
                self.register_type(qname)
        self._populate_structures()

    # ------------------------------------------------------------------
    # Construction

    def _populate_line_mappings(self) -> None:
        # Parents are visited before their children, and a later write wins: a
        # nested captured statement takes its own lines from the statement
        # around it, and siblings are visited last first, so on a shared line
        # the first statement in the source wins.
        stack: list[nodes.NodeNG] = [self.base_module]
        while stack:
            node = stack.pop()
            if isinstance(node, self.NODE_TYPES_TO_CAPTURE) and node.lineno is not None:
                start, end = node.block_range(node.lineno)
                for line in range(start, end + 1):
                    self.line_mappings[line] = node
            if isinstance(node, nodes.Match):
                # A match binds at its cases, not at its header: the subject's lines are the statement's, each
                # case's pattern and guard lines are the pattern's (which binds its captures from the subject).
                for line in range(node.lineno, node.subject.end_lineno + 1):
                    self.line_mappings[line] = node
                for case in node.cases:
                    last = case.guard if case.guard is not None else case.pattern
                    for line in range(case.pattern.lineno, last.end_lineno + 1):
                        self.line_mappings[line] = case.pattern
            if isinstance(node, nodes.FunctionDef) and node.lineno is not None:
                # astroid's lineno of a decorated function is its first
                # decorator, which is also the line the interpreter reports when
                # the function starts; the def line itself maps here as well.
                self.line_mappings[node.lineno] = node
                self.line_mappings[node.fromlineno] = node
            stack.extend(node.get_children())
        by_line: defaultdict[int, list[nodes.NodeNG]] = defaultdict(list)
        for statement in self.base_module.nodes_of_class(self.SIMPLE_STATEMENTS):
            if statement.lineno is None or statement.end_lineno is None:
                continue
            for line in range(statement.lineno, statement.end_lineno + 1):
                by_line[line].append(statement)
        for line, statements in by_line.items():
            if len(statements) > 1:
                self.shared_lines[line] = tuple(
                    sorted(statements, key=lambda statement: (statement.lineno, statement.col_offset))
                )

    def statement_at(self, lineno: int, position: tuple[int, int, int, int] | None) -> nodes.NodeNG | None:
        """The statement of ``lineno`` that holds the instruction at ``position`` (line, end line, column,
        end column, as the interpreter gives it).

        A line event names a line, not a statement: where a line holds several statements, the one whose
        span holds the instruction is meant. Without a position, or with none holding it, the line's mapped
        statement answers.
        """
        shared = self.shared_lines.get(lineno)
        if shared is not None and position is not None:
            line, _end_line, column, _end_column = position
            for statement in shared:
                if (statement.lineno, statement.col_offset) <= (line, column) < (
                    statement.end_lineno,
                    statement.end_col_offset,
                ):
                    return statement
        return self.line_mappings.get(lineno)

    def _populate_structures(self) -> None:
        self.load_config()
        if not self.types_to_capture:
            self.types_to_capture = get_default_qnames()
            if not self.isolated:
                self.save_config()
        self._populate_scope_mappings()
        self._populate_locals_info(self.base_module)
        for scope, names in self.locals_info.items():
            for local_name, infos in names.items():
                for info in infos:
                    if info.qname in self.types_to_capture or info.pytype in self.types_to_capture:
                        self.locals_to_capture[scope].add((local_name, info))
        self._populate_nodes_to_capture(self.base_module)
        self._populate_target_object_mappings()

    def _populate_scope_mappings(self) -> None:
        # A nested scope is pushed again by every scope around it and so written
        # after them: each line ends with its innermost scope, and on a line that
        # two sibling scopes share, the first in the source.
        stack: list[nodes.LocalsDictNodeNG] = [self.base_module]
        while stack:
            scope = stack.pop()
            start = _scope_start_line(scope)
            end = scope.block_range(start)[-1]
            for line in range(start, end + 1):
                self.scope_mappings[line] = scope
            stack.extend(inner for inner in scope.nodes_of_class(nodes.LocalsDictNodeNG) if inner is not scope)

    def _node_info(self, anode: nodes.NodeNG) -> list[NodeInfo]:
        infos = self._node_infos.get(anode)
        if infos is None:
            infos = self._node_infos[anode] = get_node_info(anode)
        return infos

    def _populate_locals_info(self, ascope: nodes.LocalsDictNodeNG) -> None:
        """Populate the locals info using the current base tree.

        This maps local names to their pytype, qname and outer node.
        """
        for scope in ascope.nodes_of_class(nodes.LocalsDictNodeNG):
            for local_name, definitions in scope.locals.items():
                for definition in definitions:
                    if not isinstance(definition, nodes.NodeNG) or isinstance(definition, self.NODES_TYPES_TO_IGNORE):
                        continue
                    infos = self._node_info(definition)
                    if infos:
                        self.locals_info[scope].setdefault(local_name, []).extend(infos)

    def scope_line_object_mappings(self, scope: nodes.LocalsDictNodeNG | None) -> dict[int, set[NodeInfo]]:
        """The capture targets of ``scope`` grouped by the first line of their statement."""
        by_line: defaultdict[int, set[NodeInfo]] = defaultdict(set)
        # A snapshot: a thread entering a user function may add targets meanwhile.
        for _name, info in tuple(self.locals_to_capture.get(scope, ())):
            if info.node is not None and isinstance(info.node.lineno, int):
                by_line[info.node.lineno].add(info)
        return dict(by_line)

    def _populate_nodes_to_capture(self, ascope: nodes.LocalsDictNodeNG) -> None:
        """Spread the capture targets of ``ascope`` to related names until nothing is added."""
        seen: set[tuple[str, nodes.NodeNG, nodes.NodeNG | None]] = set()
        init_local_names: set[tuple[str, NodeInfo]] | None = None
        scope_lookup, outer_node_lookup = get_scope_info(ascope)
        targets = self.locals_to_capture[ascope]
        skip_names: dict[str, bool] = {}
        while init_local_names != targets:
            init_local_names = set(targets)
            init_local_names_set = {(name, info.node) for name, info in init_local_names}
            for key, outer_node in scope_lookup.items():
                if key in seen:
                    continue
                name, _anode, node_origin = key
                if (name, node_origin) not in init_local_names_set:
                    continue
                for call_name in outer_node_lookup[outer_node]:
                    if self._never_a_target(call_name.name, ascope, skip_names):
                        continue
                    call_info = self._node_info(call_name)
                    if call_info:
                        targets.update((call_name.name, info) for info in call_info)
                    else:
                        if isinstance(call_name, nodes.Name):
                            call_origin = get_name_origin(call_name)
                        else:
                            call_origin = call_name.parent
                        targets.add(
                            (call_name.name, NodeInfo(local_name=call_name.name, pytype=None, qname=None, node=call_origin))
                        )
                    seen.add(key)
        # The size the last pass found closed: a target another thread adds
        # after it still counts as new and gets spread on the next call.
        self._closed_sizes[ascope] = len(init_local_names)
        self._targets_version += 1

    def _never_a_target(self, name: str, ascope: nodes.LocalsDictNodeNG, memo: dict[str, bool]) -> bool:
        # Names bound by an import, a definition, a parameter list or a constant,
        # in the module or in the scope, are never spread to.
        skip = memo.get(name)
        if skip is None:
            definitions = [*self.base_module.locals.get(name, ()), *ascope.locals[name]]
            skip = memo[name] = any(
                isinstance(d, (nodes.Import, nodes.ImportFrom, *self.NODES_TYPES_TO_IGNORE)) for d in definitions
            )
        return skip

    def _populate_target_object_mappings(self) -> None:
        """Index every capture target by the last line of its statement's block, in line order."""
        by_end_line = self.target_object_mappings[STRING_KEY]
        # Taken first: targets another thread adds meanwhile bring a rebuild on the next call.
        version = self._targets_version
        # Snapshots: another thread running user code may add scopes and targets meanwhile.
        for targets in tuple(self.locals_to_capture.values()):
            for _name, info in tuple(targets):
                if info.node is None or info.node.lineno is None:
                    continue
                end_line = info.node.block_range(info.node.lineno)[-1]
                if by_end_line.get(end_line) is None:
                    by_end_line[end_line] = set()
                by_end_line[end_line].add(info)
        self.target_object_mappings[STRING_KEY] = dict(sorted(by_end_line.items(), key=lambda item: item[0]))
        self._mapped_targets_version = version

    def _scope_of(self, node: nodes.NodeNG) -> nodes.LocalsDictNodeNG:
        scope = self._node_scopes.get(node)
        if scope is None:
            scope = self._node_scopes[node] = node.scope()
        return scope

    # ------------------------------------------------------------------
    # User functions

    def parse_user_function(self, current_node: nodes.NodeNG, entry_node: nodes.NodeNG) -> None:
        """Parse a user function to get nodes to capture.

        This uses the current and entry node to get the arguments passed into
        the function: when the call reads a captured name of the calling scope,
        the function's parameters become capture targets too.
        """
        current_scope = self._scope_of(current_node)
        if not isinstance(current_scope, nodes.FunctionDef):
            return
        # Targets only ever grow, so an unchanged count means a test, a
        # re-derivation or a rebuild would add nothing: a function called
        # 100,000 times is examined once per new target, not once per call.
        if current_scope not in self._args_added:
            entry_targets = self.locals_to_capture.get(self._scope_of(entry_node), ())
            checked_key = (entry_node, current_scope)
            if self._args_checked.get(checked_key) != len(entry_targets):
                self._args_checked[checked_key] = len(entry_targets)
                qualifying = self._qualifying_call_names(entry_node, current_scope.name)
                captured = {name for name, _info in tuple(entry_targets)} if qualifying else set()
                if any(names & captured for names in qualifying):
                    # Adding the parameters again would add the same pairs.
                    self._add_function_args(current_scope)
                    self._args_added.add(current_scope)
        if self._closed_sizes.get(current_scope) != len(self.locals_to_capture[current_scope]):
            self._populate_nodes_to_capture(current_scope)
        if self._mapped_targets_version != self._targets_version:
            self._populate_target_object_mappings()

    def _qualifying_call_names(self, entry_node: nodes.NodeNG, func_name: str) -> list[frozenset[str]]:
        """The names read by each call in ``entry_node`` whose callee is named ``func_name``."""
        key = (entry_node, func_name)
        cached = self._user_call_names.get(key)
        if cached is None:
            cached = self._user_call_names[key] = [
                frozenset(name.name for name in call.nodes_of_class(nodes.Name))
                for call in entry_node.nodes_of_class(nodes.Call)
                if call.func.repr_name() == func_name
            ]
        return cached

    def _add_function_args(self, afunc: nodes.FunctionDef) -> None:
        """Takes a function definition and adds its arguments as targets to capture."""
        parameters = afunc.args.args
        if parameters is None:
            return
        for parameter in parameters:
            for info in self._node_info(parameter):
                self.locals_to_capture[afunc].add((parameter.name, info))
        self._targets_version += 1

    def get_func_name(self, lineno: int) -> str:
        """Get the name of the first function the line belongs to."""
        name = self._func_names.get(lineno)
        if name is None:
            name = self._func_names[lineno] = self._enclosing_function_name(lineno)
        return name

    def _enclosing_function_name(self, lineno: int) -> str:
        node = self.line_mappings.get(lineno)
        if node is None:
            return MAIN_FUNC
        if isinstance(node, nodes.FunctionDef):
            return node.repr_name()
        for ancestor in node.node_ancestors():
            if isinstance(ancestor, nodes.FunctionDef):
                return ancestor.repr_name()
        return MAIN_FUNC

    def call_argument_texts(
        self, lineno: int, span: tuple[int, int, int, int] | None, callee: CodeType
    ) -> dict[str, str]:
        """The source text of each argument a call at ``lineno`` hands to ``callee``'s parameters, by parameter name.

        ``span`` (line, end line, column, end column) picks the call when the
        statement holds several calls of that name; without one, only a
        statement with a single such call answers.  Starred arguments end the
        positional ones and ``**`` arguments are skipped.
        """
        return {parameter: self.source_of(argument)
                for parameter, argument in self.call_arguments(lineno, span, callee).items()}

    def call_arguments(
        self, lineno: int, span: tuple[int, int, int, int] | None, callee: CodeType
    ) -> dict[str, nodes.NodeNG]:
        """The expression of each argument a call at ``lineno`` hands to ``callee``'s parameters, by parameter
        name, found as `call_argument_texts` finds their texts."""
        statement = self.line_mappings.get(lineno)
        if statement is None:
            return {}
        calls = [
            call
            for call in statement.nodes_of_class(nodes.Call)
            if _callee_name(call.func) == callee.co_name
        ]
        chosen = next((call for call in calls if span is not None and _node_span(call) == span), None)
        if chosen is None:
            if len(calls) != 1:
                return {}
            chosen = calls[0]
        parameters = callee.co_varnames[: callee.co_argcount + callee.co_kwonlyargcount]
        positional = list(parameters[: callee.co_argcount])
        if isinstance(chosen.func, nodes.Attribute) and positional[:1] in (["self"], ["cls"]):
            positional = positional[1:]
        arguments: dict[str, nodes.NodeNG] = {}
        for parameter, argument in zip(positional, chosen.args):
            if isinstance(argument, nodes.Starred):
                break
            arguments[parameter] = argument
        for keyword in chosen.keywords or ():
            if keyword.arg is not None and keyword.arg in parameters:
                arguments[keyword.arg] = keyword.value
        return arguments

    def source_of(self, node: nodes.NodeNG) -> str:
        """The node's text as written in the source; astroid's rendering when its position is unknown."""
        segment = None
        if None not in _node_span(node):
            segment = ast.get_source_segment(self.source_text, node)  # type: ignore[arg-type]
        return segment if segment else node.as_string()

    def get_imports(self) -> str:
        """Every import statement of the text, one per line, the last in the source first."""
        pending = list(self.base_module.get_children())
        lines: list[str] = []
        while pending:
            node = pending.pop()
            if isinstance(node, (nodes.Import, nodes.ImportFrom)):
                lines.append(node.as_string())
            pending.extend(node.get_children())
        return "\n".join(lines)

    # ------------------------------------------------------------------
    # Capture-target list

    def load_config(self) -> None:
        """Load the config from the yaml."""
        if self.isolated:
            return
        try:
            path = self._get_or_create_config()
            names = _capture_targets_read(settings.read_own_file(path))
        except Exception as err:
            raise Exception("Unable to read config file") from err
        if names is not None:
            self.types_to_capture = names

    def register_type(self, qname: str) -> None:
        """Register a given qname to be captured by the parser."""
        self.types_to_capture.add(qname)

    def remove_type(self, qname: str) -> None:
        """Remove a qname from the objects to be captured."""
        self.types_to_capture.discard(qname)

    def save_config(self) -> None:
        """Save the current config to the yaml."""
        try:
            path = self._get_or_create_config()
            text = yaml.safe_dump(set(self.types_to_capture), default_flow_style=False)
            # Replaced whole, so a parser reading meanwhile never sees half a list.
            settings.write_private_file(path, text.encode("utf-8"))
        except Exception as err:
            raise Exception(f"Unable to write config to {self._get_or_create_config()}") from err

    def _get_or_create_config(self) -> Path:
        """Make sure the capture-target list and its folder exist; return the list's path."""
        directory = settings.user_data_path()
        try:
            settings.ensure_private_dir(directory)
            path = directory / CAPTURE_TARGETS_FILE
            if not path.exists():
                path.touch(exist_ok=True)
            return path
        except Exception as err:
            raise Exception(
                "Unable to create config file automatically. Please try creating a "
                f"capture_targets.yml file at location: {directory}"
            ) from err
