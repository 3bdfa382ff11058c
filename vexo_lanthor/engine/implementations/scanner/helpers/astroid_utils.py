"""Syntax-tree helpers over astroid nodes of the user's source.

`AstParser` and the capture engine call these to infer what a name holds
(`NodeInfo`), to read which names a statement assigns and reads, to find the
loops around a statement, to split tuple-unpacking assignments, and to name the
default capture targets.  Every function takes and returns the tree's own nodes.
"""

from __future__ import annotations

import contextlib
import functools
import importlib.metadata
import importlib.resources
import inspect
import json
import logging
import os
import sys
from collections import deque
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any, TypeAlias

import astroid
from astroid import nodes
from astroid.exceptions import InferenceError
from astroid.manager import AstroidManager
from pydantic import BaseModel, ConfigDict

logger = logging.getLogger(__name__)

# The expression kinds through which a read name climbs to the expression that
# consumes it (a callee or positional argument, an attribute, a subscript).
TYPES_TO_CHAIN = (nodes.Call, nodes.Attribute, nodes.Expr, nodes.Subscript, nodes.Slice)

AssignOrAssignName: TypeAlias = nodes.AssignName | nodes.Name

ANON_RETURN = "anon_return"
AGENT_QNAME = "pydantic_ai.agent.Agent"

_LOOP_TYPES = (nodes.For, nodes.While)  # AsyncFor is a kind of For
_COMPREHENSION_VALUES = (
    nodes.ListComp,
    nodes.GeneratorExp,
    nodes.SetComp,
    nodes.DictComp,
    nodes.Lambda,
)
_NAME_TYPES = (nodes.Name, nodes.AssignName)

# Caches of what a syntax tree gives, by node: plain dicts, asked at every event of a statement run in a
# loop. Each is emptied whenever a new tree is parsed and when a scan lets its trees go
# (`clear_tree_caches`), so that no earlier scan's tree outlives the next one's parse. (Weak keys would not
# let a tree go sooner: most values hold nodes of the key's own tree, a statement's siblings, a scope's
# targets, and so keep their key alive.)
_tree_caches: list[dict[Any, Any]] = []


def tree_cache() -> dict[Any, Any]:
    """A new cache by syntax node, emptied with the others by `clear_tree_caches`."""
    cache: dict[Any, Any] = {}
    _tree_caches.append(cache)
    return cache


_node_texts: dict[Any, str] = tree_cache()


def node_text(node: nodes.NodeNG) -> str:
    """``node.as_string()``, worked out once per node: a statement run in a loop gives its text to each
    state it records, and the text is rebuilt from the whole tree below the node at every call."""
    text = _node_texts.get(node)
    if text is None:
        text = _node_texts[node] = node.as_string()
    return text


def clear_tree_caches() -> None:
    """Empty every cache made by `tree_cache`: what they hold is worked out again from the current trees."""
    for cache in _tree_caches:
        cache.clear()


class NodeInfo(BaseModel):
    """Inferred type and origin information for a single astroid node."""

    model_config = ConfigDict(arbitrary_types_allowed=True, frozen=True)

    local_name: str
    pytype: str | None
    qname: str | None
    node: nodes.NodeNG | None


ReadResult: TypeAlias = tuple[dict[str, set[str]], list[str]]


# --------------------------------------------------------------------------
# Statement reading


def get_outermost_node(anode: nodes.NodeNG) -> nodes.NodeNG:
    """Get the outermost node before the current scope.

    Returns:
        The outermost node: the ancestor just below the node's scope, or just
        below the nearest enclosing ``while``, ``if`` or ``for``.
    """
    scope = anode.scope()
    current = anode
    while True:
        parent = current.parent
        if parent is None or parent is scope or isinstance(parent, (nodes.While, nodes.If, nodes.For)):
            return current
        current = parent


def get_name_origin(aname: nodes.Name) -> nodes.NodeNG | None:
    """Get the most recent definition of a given name node.

    Returns:
        The node where the name was defined, or none if can't be found.
    """
    _, bindings = aname.lookup(aname.name)
    if not bindings:
        return None
    return get_outermost_node(bindings[-1])


# How often inference is tried again when another thread changed a module while astroid read it.
INFERENCE_TRIES = 3


def _inferred(anode: nodes.NodeNG) -> list:
    """`anode.inferred()`, tried again when a module changed under astroid's reading of it.

    Astroid builds a compiled module by reading its live attributes: a dictionary among them (the import
    table, for one) that another thread changes meanwhile (an import in a thread the user's script or the
    daemon started) raises RuntimeError. Astroid caches a compiled module before reading its attributes,
    so the modules first built during a failed try are dropped from its cache and read again whole; after
    the last try the node counts as not inferred.
    """
    cache = AstroidManager().astroid_cache
    for attempt in range(INFERENCE_TRIES):
        known = set(cache)
        try:
            return anode.inferred()
        except RuntimeError as error:
            if "changed size during iteration" not in str(error):
                raise
            for name in [name for name in list(cache) if name not in known]:
                cache.pop(name, None)
            logger.debug("Inference of %r met a module that changed meanwhile (try %d)", anode, attempt + 1)
    return []


def get_node_info(anode: nodes.NodeNG) -> list[NodeInfo]:
    """One `NodeInfo` per value astroid infers for the node; empty when inference fails."""
    try:
        values = _inferred(anode)
        if not values:
            return []
        if isinstance(anode, nodes.Name):
            origin = get_name_origin(anode)
        else:
            origin = get_outermost_node(anode)
        infos = []
        for value in values:
            pytype = value.pytype() if isinstance(value, astroid.Instance) else None
            # Uninferable answers every call with itself, so its scope name is no text.
            qname = value.scope().qname()
            infos.append(
                NodeInfo(
                    local_name=anode.repr_name(),
                    pytype=pytype,
                    qname=qname if isinstance(qname, str) else None,
                    node=origin,
                )
            )
        return infos
    except InferenceError:
        logger.debug("Inference failed for node %r", anode)
        return []


def format_func_name(node: nodes.NodeNG) -> str:
    """Take a node and format it for the func mapping."""
    return node.as_string().split("(", 1)[0]


def _read_names(
    walked: nodes.NodeNG | None,
    parent_info: dict[str, set[str]],
    formatted: Callable[[nodes.NodeNG], str],
) -> None:
    if walked is None:
        return
    for name_node in walked.nodes_of_class(_NAME_TYPES):
        parent_info.setdefault(name_node.name, set()).add(formatted(name_node))


def _target_name(target: nodes.NodeNG) -> str:
    # astroid names a nested tuple or list target after its type ("tuple");
    # such a target, like a subscript or a starred one, names no variable.
    if isinstance(target, (nodes.AssignName, nodes.AssignAttr)):
        return target.repr_name()
    return ""


def parse_assign(node: nodes.Assign) -> ReadResult:
    """Return the associated mappings for an assign node."""
    parent_info: dict[str, set[str]] = {}
    assign_names: list[str] = []
    for target in node.targets:
        if isinstance(target, nodes.Tuple):
            assign_names.extend(_target_name(element) for element in target.elts)
        else:
            assign_names.append(_target_name(target))
    _read_names(node.value, parent_info, lambda n: format_func_name(_get_chained_parent_node(n, node)))
    return parent_info, assign_names


def parse_annotated_assign(node: nodes.AnnAssign) -> ReadResult:
    """Return the associated mappings for an annotated assign node."""
    parent_info: dict[str, set[str]] = {}
    assign_names = [_target_name(node.target)]
    _read_names(node.value, parent_info, lambda n: format_func_name(_get_chained_parent_node(n, node)))
    return parent_info, assign_names


def _get_chained_parent_node(node: nodes.NodeNG, stop_node: nodes.NodeNG) -> nodes.NodeNG:
    """Walk up the parent chain while the parent is a chainable expression node."""
    current = node
    while (
        current.parent is not None
        and current.parent is not stop_node
        and isinstance(current.parent, TYPES_TO_CHAIN)
    ):
        current = current.parent
    return current


def parse_call(node: nodes.Call) -> ReadResult:
    """Return the mappings of a call read on its own; it assigns its first name."""
    parent_info: dict[str, set[str]] = {}
    assign_names: list[str] = []
    call_name = format_func_name(node)
    for name_node in node.nodes_of_class(_NAME_TYPES):
        if not assign_names:
            assign_names.append(name_node.repr_name())
        parent_info.setdefault(name_node.name, set()).add(call_name)
    return parent_info, assign_names


def parse_return(node: nodes.Return) -> ReadResult:
    """Return the mappings of a return statement; it assigns nothing."""
    parent_info: dict[str, set[str]] = {}
    if node.value is not None:
        value_name = format_func_name(node.value)
        _read_names(node.value, parent_info, lambda _n: value_name)
    return parent_info, [ANON_RETURN]


def parse_anon_node(node: nodes.NodeNG) -> ReadResult:
    """Return the mappings of any other node; explicitly always anon returns."""
    parent_info: dict[str, set[str]] = {}
    node_name = format_func_name(node)
    _read_names(node, parent_info, lambda _n: node_name)
    return parent_info, [ANON_RETURN]


_NODE_PARSERS: dict[type, Callable] = {
    nodes.Assign: parse_assign,
    nodes.AnnAssign: parse_annotated_assign,
    nodes.Call: parse_call,
    nodes.Return: parse_return,
}


def parse_node_info(node: nodes.NodeNG) -> ReadResult:
    """Parse astroid node to get info of any vars and their relationships.

    Returns the names the statement reads, each with the formatted names of
    what consumes it, and the names it assigns ("anon_return" when none).
    """
    try:
        known = _node_reads.get(node)
    except TypeError:
        known = None
    if known is None:
        # The exact class decides: a subclass of a listed kind is read as anonymous.
        known = _NODE_PARSERS.get(type(node), parse_anon_node)(node)
        with contextlib.suppress(TypeError):
            _node_reads[node] = known
    # Copies: a caller may change what it is given, and the statement is read again at its next run.
    parents, names = known
    return {name: set(operations) for name, operations in parents.items()}, list(names)


# What a statement reads and assigns, worked out once per statement: it is asked at every value a call
# returns into it (rendering the statement's calls as text each time), and syntax trees never change
# (emptied at every parse, `tree_cache`).
_node_reads: dict[Any, ReadResult] = tree_cache()


# --------------------------------------------------------------------------
# Capture-target inference


def get_scope_info(
    ascope: nodes.LocalsDictNodeNG,
) -> tuple[dict[tuple[str, nodes.NodeNG, nodes.NodeNG | None], nodes.NodeNG], dict[nodes.NodeNG, list[AssignOrAssignName]]]:
    """The name lookup tables of one scope.

    Returns ``scope_lookup``, mapping (name, name node, origin) of every read and
    binding below the scope to its outer node, and ``outer_node_lookup``,
    mapping each such outer node to the names inside it that the scope binds.
    """
    scope_lookup: dict[tuple[str, nodes.NodeNG, nodes.NodeNG | None], nodes.NodeNG] = {}
    outer_node_lookup: dict[nodes.NodeNG, list[AssignOrAssignName]] = {}
    local_names = ascope.locals
    for name_node in ascope.nodes_of_class(_NAME_TYPES):
        if isinstance(name_node, nodes.Name):
            origin = get_name_origin(name_node)
        else:
            origin = name_node.parent
        outer = get_outermost_node(name_node)
        scope_lookup[(name_node.name, name_node, origin)] = outer
        # The list only feeds set additions, so one listing per outer node gives
        # the same targets as listing it again for every name inside it.
        if outer not in outer_node_lookup:
            outer_node_lookup[outer] = [n for n in outer.nodes_of_class(_NAME_TYPES) if n.name in local_names]
    return scope_lookup, outer_node_lookup


# --------------------------------------------------------------------------
# Default capture targets


def get_qname_from_object(obj: Any) -> str | None:
    """The qualified type name astroid gives the class of ``obj`` (or ``obj`` itself when a class)."""
    cls = obj if isinstance(obj, type) else type(obj)
    source_file = Path(inspect.getfile(cls))
    module_name = getattr(obj, "__module__", None) or cls.__qualname__
    text = source_file.read_text(encoding="utf-8")
    module = astroid.parse(text, module_name=module_name, path=source_file.absolute().as_uri())
    inferred = next(module.igetattr(cls.__qualname__), None)
    if inferred is None:
        raise InferenceError(f"No value inferred for {cls.__qualname__} in {module_name}")
    instance = inferred.instantiate_class()
    pytype = getattr(instance, "pytype", None)
    if pytype is None:
        return None
    result = pytype()
    if result is astroid.Uninferable or not isinstance(result, str):
        return None
    return result


# The default capture targets are worked out by astroid (seconds per library)
# and kept per library version: in the package (for the versions it was built
# against) and in the per-user cache folder (for any other).
DEFAULTS_FILE = "capture_target_defaults.json"
_DEFAULTS_FORMAT = 1


def _defaults_header() -> dict[str, Any]:
    python = f"{sys.version_info.major}.{sys.version_info.minor}"
    return {"format": _DEFAULTS_FORMAT, "python": python, "astroid": astroid.__version__}


def library_version(module_name: str) -> str | None:
    """The library and version a module comes from ("pandas 2.3.3"); None when nothing names its version.

    The installed distribution of the top-level package answers first, then
    the package's ``__version__``, then the size and time of the module's file.
    """
    top = module_name.partition(".")[0]
    try:
        return f"{top} {importlib.metadata.version(top)}"
    except (importlib.metadata.PackageNotFoundError, ValueError):
        pass
    version = getattr(sys.modules.get(top), "__version__", None)
    if isinstance(version, str):
        return f"{top} {version}"
    path = getattr(sys.modules.get(module_name), "__file__", None)
    if not isinstance(path, str):
        return None
    try:
        status = os.stat(path)
    except OSError:
        return None
    return f"{top} file {status.st_size} {status.st_mtime_ns}"


def _read_defaults(path: Any) -> dict[str, Any]:
    """The entries of a defaults document written under the running interpreter and astroid; else none."""
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    if not isinstance(document, dict) or {k: document.get(k) for k in _defaults_header()} != _defaults_header():
        return {}
    entries = document.get("types")
    return entries if isinstance(entries, dict) else {}


def capture_target_defaults(known: Sequence[Mapping[str, Any]] = ()) -> tuple[dict[str, Any], int]:
    """The defaults document of the registered state types, and how many entries astroid worked out.

    An entry is taken from the first of the ``known`` entry mappings that has
    it for the installed version of its library; the rest are inferred.  An
    entry names the type by module and qualified name and holds its library
    version and capture-target name (null when astroid cannot resolve one).
    """
    from vexo_lanthor.engine.entities.scanner import AgentStateFactory, DataStateFactory

    entries: dict[str, Any] = {}
    inferred = 0
    for value_type in AgentStateFactory.registered_types() + DataStateFactory.registered_types():
        name = f"{value_type.__module__}.{value_type.__qualname__}"
        library = library_version(value_type.__module__)
        entry = next(
            (
                source[name]
                for source in known
                if library is not None
                and isinstance(source.get(name), dict)
                and source[name].get("library") == library
            ),
            None,
        )
        if entry is None:
            inferred += 1
            try:
                qname = get_qname_from_object(value_type)
            except Exception as err:  # noqa: BLE001 - one odd type must not stop every parse
                logger.warning("Skipping capture target %r: its qualified name cannot be resolved (%s)", value_type, err)
                qname = None
            entry = {"library": library, "qname": qname}
        entries[name] = entry
    return {**_defaults_header(), "types": entries}, inferred


def _shipped_defaults_path() -> Any:
    return importlib.resources.files("vexo_lanthor.data") / DEFAULTS_FILE


@functools.cache
def _default_qnames() -> frozenset[str]:
    from vexo_lanthor import settings

    cache_path = settings.user_cache_path() / DEFAULTS_FILE
    cached = _read_defaults(cache_path)
    document, inferred = capture_target_defaults([_read_defaults(_shipped_defaults_path()), cached])
    if inferred:
        # Entries without a version to key them by are worked out again next time.
        kept = {name: entry for name, entry in document["types"].items() if entry["library"] is not None}
        try:
            text = json.dumps({**document, "types": {**cached, **kept}}, indent=1, sort_keys=True)
            settings.write_private_file(cache_path, text.encode("utf-8"))
        except OSError as err:
            logger.debug("Capture-target defaults not cached at %s: %s", cache_path, err)
    qnames = {entry["qname"] for entry in document["types"].values() if isinstance(entry.get("qname"), str)}
    qnames.add(AGENT_QNAME)
    return frozenset(qnames)


def get_default_qnames() -> set[str]:
    """The default capture targets: the qualified names of every registered state type.

    Inferring them parses the source module of each registered type, so the
    result is kept per library version (see `capture_target_defaults`) and
    worked out once per process; each call returns a new set.
    """
    return set(_default_qnames())


get_default_qnames.cache_clear = _default_qnames.cache_clear  # type: ignore[attr-defined]


# --------------------------------------------------------------------------
# Loops and loop variables


def find_enclosing_loop_astroid(node: nodes.NodeNG | None) -> nodes.For | nodes.While | None:
    """The innermost loop that is the node or one of its ancestors, or none."""
    current = node
    while current is not None:
        if isinstance(current, _LOOP_TYPES):
            return current
        current = current.parent
    return None


def find_all_enclosing_loop_astroid(node: nodes.NodeNG | None) -> list[nodes.For | nodes.While]:
    """The loops around the node up to the nearest function definition, innermost first."""
    loops = []
    current = node
    while current is not None and not isinstance(current, nodes.FunctionDef):
        if isinstance(current, _LOOP_TYPES):
            loops.append(current)
        current = current.parent
    return loops


def get_loop_iterated_variables(loop_node: nodes.NodeNG) -> set[tuple[str, int]]:
    """Get all variables that are iterated over in a loop header.

    Returns:
        Set of (variable_name, line_number) tuples representing iteration targets.
    """
    # Every nested loop is examined once: the result is a set, so examining a
    # deep loop again from each loop around it would add nothing.
    pairs: set[tuple[str, int]] = set()
    pending = [loop_node]
    visited: set[int] = set()
    while pending:
        current = pending.pop()
        if id(current) in visited:
            continue
        visited.add(id(current))
        if isinstance(current, nodes.For) and current.target is not None:
            for name_node in current.target.nodes_of_class(nodes.AssignName):
                if name_node.lineno is not None:
                    pairs.add((name_node.name, name_node.lineno))
        for statement in getattr(current, "body", None) or ():
            pending.extend(statement.nodes_of_class(_LOOP_TYPES))
    return pairs


def is_list_comprehension(node: nodes.NodeNG | None) -> bool:
    """Check a node to see if it is a list comprehension.

    For example the assignment ``x = [foo(a) for a in b]``; also the other
    comprehensions, generator expressions and lambdas.
    """
    return isinstance(node, (nodes.Assign, nodes.AnnAssign)) and isinstance(node.value, _COMPREHENSION_VALUES)


# --------------------------------------------------------------------------
# Tuple-return splitting


def is_tuple_return(node: nodes.NodeNG) -> bool:
    """Check a node to confirm it is a tuple multi-return.

    Returns:
        True if its a tuple return we can split.
    """
    return (
        isinstance(node, nodes.Assign)
        and isinstance(node.targets[0], nodes.Tuple)
        and isinstance(node.value, nodes.Tuple)
        and len(node.targets[0].elts) == len(node.value.elts)
    )


def split_tuple_return(node: nodes.Assign) -> deque[nodes.Assign]:
    """Splits a return of two tuples into a dequeue of assign nodes.

    Returns:
        A deque of assign nodes split from the initial node.
    """
    split: deque[nodes.Assign] = deque()
    target = node.targets[0]
    if not isinstance(target, nodes.Tuple) or not isinstance(node.value, nodes.Tuple):
        return split
    for index, target_element in enumerate(target.elts):
        value_element = node.value.elts[index]
        assign = nodes.Assign(
            lineno=target_element.lineno,
            col_offset=target_element.col_offset,
            parent=node.parent,
            end_lineno=value_element.end_lineno,
            end_col_offset=value_element.end_col_offset,
        )
        # postinit only sets the fields: the shared elements keep their own
        # parent links into the original assignment.
        assign.postinit(targets=[target_element], value=value_element, type_annotation=None)
        if is_tuple_return(assign):
            split.extend(split_tuple_return(assign))
        else:
            split.append(assign)
    return split
