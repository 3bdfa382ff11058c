"""State records of the code scanner: every traced value of a user script, its kind and its lineage links.

The capture engine builds and links these records; tests, root-cause analysis, the LLM agents and the
lineage graph read them.
"""

import warnings
from abc import abstractmethod
from collections import defaultdict
from collections.abc import Hashable, Iterable, Sequence
from enum import Enum
from typing import Any, Generic, Optional, Protocol, TypeVar, runtime_checkable
from uuid import UUID

import numpy as np
import pandas as pd
from astroid.nodes import NodeNG
from pydantic import BaseModel, ConfigDict, Field, PrivateAttr

from vexo_lanthor._two_valued import is_two_valued
from vexo_lanthor._uuids import random_uuid
from vexo_lanthor.engine.entities.scanner.func_stack import FuncStackField

T = TypeVar("T")
ClassifierFeatureType = TypeVar("ClassifierFeatureType", contravariant=True)
TargetType = TypeVar("TargetType", contravariant=True)
NNFeatureType = TypeVar("NNFeatureType")

ID_UNIQUE_CARDINALITY_THRESHOLD = 0.9
NUM_DATE_SAMPLES = 100

# Fixed by the categorical and identifier inference below; not tunables.
_CATEGORICAL_DISTINCT_SHARE = 0.05
_CATEGORICAL_CONVERSION_SHARE = 0.9
_ID_SAMPLE_ROWS = 100
_ID_SAMPLE_SEED = 13


def visit_key(state: "State") -> tuple[int, str]:
    """Deterministic order of states wherever a drawing or a mapping would follow set order."""
    return state.line_no, str(state.state_id)


def statement_file(node: Any) -> Optional[str]:
    """The path of the file the statement `node` was read from (the scanned script, or a module it imports).

    None for a statement of a text scanned without a file name, and without a statement.
    """
    if node is None:
        return None
    try:
        file = node.root().file
    except Exception:  # a node of no module: it names no file
        return None
    # A module parsed from a text of no file is named "<?>".
    if not isinstance(file, str) or not file or (file.startswith("<") and file.endswith(">")):
        return None
    return file


def get_redundant_ancestors(ancestors: set["AbstractDataState"]) -> set["AbstractDataState"]:
    """Return the members of `ancestors` that lie above (are ancestors of) some member of `ancestors`."""
    redundant: set[AbstractDataState] = set()
    for candidate in ancestors:
        # The candidate itself is not marked visited, so a cycle back to it finds it redundant.
        visited: set[State] = set()
        stack: list[State] = [candidate]
        while stack:
            current = stack.pop()
            for parent in current.parent:
                if parent in ancestors:
                    redundant.add(parent)
                if parent not in visited:
                    visited.add(parent)
                    stack.append(parent)
    return redundant


@runtime_checkable
class ClassifierProtocol(Protocol[ClassifierFeatureType, TargetType]):
    """A classifier: anything with `fit` and `predict` (found without attribute hooks, neither None)."""

    def fit(self, x: ClassifierFeatureType, y: TargetType) -> "ClassifierProtocol[ClassifierFeatureType, TargetType]": ...

    def predict(self, x: ClassifierFeatureType) -> Any: ...


@runtime_checkable
class PyTorchNNProtocol(Protocol[NNFeatureType]):
    """A neural-network module with `forward`, `parameters` and a call."""

    def forward(self, x: NNFeatureType) -> NNFeatureType: ...

    def parameters(self) -> Sequence[NNFeatureType]: ...

    def __call__(self, x: NNFeatureType) -> Any: ...


class DataStateType(str, Enum):
    """Role of a data state: plain data, the features of a model call, or its labels."""

    GENERIC = "generic"
    DATASET = "dataset"
    LABELS = "labels"


class FunctionMapping(BaseModel):
    """The user-function call that produced one or more states."""

    function_id: UUID = Field(default_factory=random_uuid)
    function_arguments: set[UUID] = Field(default_factory=set)
    function_name: str = "Anonymous"

    def metadata_json(self) -> dict[str, Any]:
        return {
            "function_name": self.function_name,
            "function_id": str(self.function_id),
            "dataset_function_arguments": [str(argument) for argument in self.function_arguments],
        }


class StateParent:
    """The two lineage link sets every state carries; kept out of dumps and the text form."""

    parent: set["State"] = Field(default_factory=set, exclude=True, repr=False)
    children: set["State"] = Field(default_factory=set, exclude=True, repr=False)


def _describe_value(value: Any) -> dict[str, Any]:
    """Type and length of a traced value, in place of the value itself, for summaries sent to LLMs."""
    value_type = type(value)
    type_name = value_type.__qualname__
    if value_type.__module__ != "builtins":
        type_name = f"{value_type.__module__}.{type_name}"
    try:
        length = len(value)
    except Exception:  # no length, or the user's __len__ failed: a summary must not fail on it
        length = None
    return {"type": type_name, "length": length}


class State(BaseModel, StateParent, Generic[T]):
    """One value traced in user code, keyed by the value's identity and its function stack."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    state_id: UUID = Field(default_factory=random_uuid)
    names: set[str] = Field(default_factory=set)
    state_name: Optional[str] = None
    line_no: int
    value: T
    parent_func_mapping: Optional[FunctionMapping] = None
    func_stack: FuncStackField = ()
    node: Optional[NodeNG] = Field(default=None, exclude=True, repr=False)
    # Set when the scan let the value go (a `ValueRelease`): the value is then an empty stand-in.
    release: Optional[Any] = Field(default=None, exclude=True, repr=False)

    @property
    def file(self) -> Optional[str]:
        """The path of the file this state's statement is in, which `line_no` counts lines of: the scanned
        script, or a helper module it imports. None without a statement, or for a text of no file."""
        return statement_file(self.node)

    @property
    def value_held(self) -> bool:
        """Whether the state still holds the value it stands for (not let go, nor refused a copy)."""
        return self.release is None

    def metadata_json(self) -> dict[str, Any]:
        """The field dump, with the value summarised by its type and length.

        The raw value would put a whole user object (a table, a secret-bearing client) into an LLM prompt.
        """
        dump = self.model_dump(exclude={"value"})
        summary: dict[str, Any] = {}
        for name, info in type(self).model_fields.items():
            if info.exclude:
                continue
            summary[name] = _describe_value(self.value) if name == "value" else dump[name]
        return summary

    # Keyed by the value's identity and the stack (`object_id`, read inline: the link sets hash states at
    # every change of a state's value).
    def __hash__(self) -> int:
        return hash((id(self.value), self.func_stack))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, State):
            # Not False: the other side is asked too (the store's stand-in for a state's former key).
            return NotImplemented
        return self.value is other.value and self.func_stack == other.func_stack

    @property
    def object_id(self) -> int:
        return id(self.value)

    def _to_node_str(self) -> str:
        return f"node_{self.state_id.hex}"

    def _build_lineage_graph(self, nodes: set["State"], edges: set[tuple["State", "State"]]) -> None:
        """Add this state, its ancestors and every parent link among them to `nodes` and `edges`."""
        nodes.add(self)
        stack: list[State] = [self]
        while stack:
            child = stack.pop()
            for parent in child.parent:
                edges.add((child, parent))
                # A state already drawn is not walked again: this bounds diamonds and ends on cycles.
                if parent not in nodes:
                    nodes.add(parent)
                    stack.append(parent)

    @property
    def lineage(self) -> str:
        """This state's ancestry as DOT text, arrows from parent to child."""
        nodes: set[State] = set()
        edges: set[tuple[State, State]] = set()
        self._build_lineage_graph(nodes, edges)
        text = ""
        for node in sorted(nodes, key=visit_key):
            label = ",\n".join(sorted(node.names))
            text += f'{node._to_node_str()} [shape="circle", label="{label}", fontsize=12]\n'
        text += "\n\n"
        for child, parent in sorted(edges, key=lambda edge: (visit_key(edge[1]), visit_key(edge[0]))):
            mapping = child.parent_func_mapping
            label = "none" if mapping is None else mapping.function_name
            text += f'{parent._to_node_str()} -> {child._to_node_str()}[label="{label}"]\n'
        return "digraph G {\n" + text + "\n}"

    @staticmethod
    def _remove_nameless_parent_states(state: "State") -> set["State"]:
        """Replace the nameless parents of `state` by their closest named ancestors; return the new parents.

        Every nameless state reached through nameless parents is rewired the same way. The walk is an
        iterative strongly-connected-component search over nameless parent links, so a cycle of nameless
        states ends the walk and all its members get the named ancestors of the whole cycle; each state's
        result is computed once and reused when another child reaches it. No state becomes its own parent.
        """
        results: dict[int, set[State]] = {}
        index: dict[int, int] = {}
        low: dict[int, int] = {}
        on_stack: set[int] = set()
        component_stack: list[State] = []
        walk: list[tuple[State, Iterable[State]]] = []

        def enter(current: State) -> None:
            index[id(current)] = low[id(current)] = len(index)
            component_stack.append(current)
            on_stack.add(id(current))
            walk.append((current, iter([p for p in current.parent if not p.names])))

        enter(state)
        while walk:
            current, nameless_parents = walk[-1]
            descended = False
            for parent in nameless_parents:
                if id(parent) not in index:
                    enter(parent)
                    descended = True
                    break
                if id(parent) in on_stack:
                    low[id(current)] = min(low[id(current)], index[id(parent)])
            if descended:
                continue
            walk.pop()
            if walk:
                caller = walk[-1][0]
                low[id(caller)] = min(low[id(caller)], low[id(current)])
            if low[id(current)] == index[id(current)]:
                component: list[State] = []
                while True:
                    member = component_stack.pop()
                    on_stack.discard(id(member))
                    component.append(member)
                    if member is current:
                        break
                _rewire_component(component, results)
        return set(state.parent)

    def remove_nameless_parent_states(self) -> None:
        State._remove_nameless_parent_states(self)


def _rewire_component(component: list[State], results: dict[int, set[State]]) -> None:
    """Give every member of one component the named ancestors reached from it through nameless states."""
    member_ids = {id(member) for member in component}
    reached: set[State] = set()
    nameless_of: dict[int, list[State]] = {}
    for member in component:
        nameless = [parent for parent in member.parent if not parent.names]
        nameless_of[id(member)] = nameless
        reached.update(parent for parent in member.parent if parent.names)
        for parent in nameless:
            if id(parent) not in member_ids:
                reached |= results[id(parent)]
    for member in component:
        results[id(member)] = reached
        for parent in nameless_of[id(member)]:
            member.parent.discard(parent)
            # The link back may already be gone (a one-way link): discard, never fail.
            parent.children.discard(member)
        # Named direct parents stay as they were; only ancestors reached through nameless states are
        # new, and a state reached back through a cycle is never made its own parent.
        member.parent.update(ancestor for ancestor in reached if not ancestor == member)


# Why a data state's origin cannot be read (`AbstractDataState.origin_unseen`): first recorded where a
# model's method took it, or made by a statement that read values of a recorded kind no state holds.
ORIGIN_FIRST_SEEN_AT_USE = "first seen at a use"
ORIGIN_READ_UNRECORDED = "read unrecorded values"


class AbstractDataState(State[T], Generic[T]):
    """State of a table-like value; kinds supply `features`, `dataframe` and `__len__`.

    Pydantic's model metaclass is an ABCMeta, so the class and incomplete kinds cannot be instantiated.
    """

    datastate_type: DataStateType = DataStateType.GENERIC
    # The data state whose columns this one holds in the same order, one for one, set where the call that
    # made it is known to keep them (a scaler, an imputer, a ufunc, `.to_numpy()`): the root-cause walk
    # crosses from a column here to the column at the same position there, whatever either one names it.
    columns_kept_from: Optional[Any] = Field(default=None, exclude=True, repr=False)
    # Set where the statement that made the values could not be read (`ORIGIN_FIRST_SEEN_AT_USE`,
    # `ORIGIN_READ_UNRECORDED`): `origin_unseen_text` says so, and the root-cause walk stops there rather
    # than take the state's line for the values' origin.
    origin_unseen: Optional[str] = Field(default=None, exclude=True, repr=False)
    # The state of the array this one is a view of, where the view moved, dropped or repeated its columns
    # (`arr[:, ::-1]`, `arr[:, 1:]`), or of the step of its own statement it was picked from, where that
    # step's columns stand for its source's by position only (`scaler.transform(X).iloc[:, ::-1]`): no
    # column here is that state's column of the same name, and the walk links the two only by a crossing
    # read from the values.
    columns_moved_from: Optional[Any] = Field(default=None, exclude=True, repr=False)
    _id_features_cache: Optional[list[Hashable]] = PrivateAttr(default=None)

    def origin_unseen_text(self) -> Optional[str]:
        """Why the statement that made this state's values cannot be read, or None when it can.

        A state first recorded where a model's method took it, with no parent, holds a value a variable
        held before that line (one of its names is a variable's): the line only used it. A state a
        binding recorded whose statement read values of a recorded kind that no state holds has no
        parent to go on to."""
        if self.origin_unseen is None or self.parent:
            return None
        variables = sorted(name for name in self.names if isinstance(name, str) and name.isidentifier())
        if self.origin_unseen == ORIGIN_FIRST_SEEN_AT_USE:
            if not variables:
                # Made by the call's own argument expression (``fit(np.random.rand(9, 2), y)``): its line.
                return None
            return (f"'{variables[0]}' is first seen at line {self.line_no}, which only uses it: the statement "
                    "that made its values was not seen")
        named = f"'{variables[0]}'" if variables else "The value"
        return (f"{named} at line {self.line_no} was made from values the scan holds no state of, so where "
                "its values come from cannot be read")

    @property
    def feature_mapping(self) -> dict[Hashable, set[State]]:
        """Each feature name (own ones first) to the data parents that carry a feature of that name."""
        mapping: defaultdict[Hashable, set[State]] = defaultdict(set)
        for feature in self.features:
            mapping[feature]
        for parent in sorted(self.parent, key=visit_key):
            if isinstance(parent, AbstractDataState):
                for feature in parent.features:
                    mapping[feature].add(parent)
        return mapping

    def feature_present(self, afeature: str) -> bool:
        return afeature in self.features

    @property
    @abstractmethod
    def features(self) -> Sequence[Hashable]:
        """Names of the features of the wrapped data, in column order; each a label of `dataframe`."""

    @property
    def numerical_features(self) -> list[Hashable]:
        return _numerical_features(self.dataframe)

    @property
    def categorical_features(self) -> list[Hashable]:
        return _categorical_features(self.dataframe, self.features)

    @property
    @abstractmethod
    def dataframe(self) -> pd.DataFrame:
        """A pandas view of the wrapped data, one column per feature."""

    @property
    def is_lazy(self) -> bool:
        return False

    @property
    def takes_tests(self) -> bool:
        """Whether the value has rows a test can read: False for a kind's value without a first axis (a 0-d
        array), which is never a test candidate nor the comparison of one."""
        return True

    @property
    def names_its_own_columns(self) -> bool:
        """Whether the value labels its columns itself; False when `features` are names made up for a value
        without labels (a plain array, an unnamed series), which then say nothing of what a column holds."""
        return True

    @property
    def id_features(self) -> list[Hashable]:
        """Columns judged to be identifiers; worked out at the first read and kept for the state's life."""
        return self._id_features_of(None)

    def _id_features_of(self, frame: Optional[pd.DataFrame]) -> list[Hashable]:
        if self._id_features_cache is None:
            self._id_features_cache = _id_features(self.dataframe if frame is None else frame)
        return self._id_features_cache

    @property
    def id_features_in_lineage(self) -> set[Hashable]:
        """Identifier features of this state and of every data ancestor reached through data states."""
        found: set[Hashable] = set(self.id_features)
        visited: set[int] = {id(self)}
        stack: list[AbstractDataState] = [self]
        while stack:
            current = stack.pop()
            for parent in current.parent:
                if isinstance(parent, AbstractDataState) and id(parent) not in visited:
                    visited.add(id(parent))
                    found.update(parent.id_features)
                    stack.append(parent)
        return found

    @abstractmethod
    def __len__(self) -> int:
        """Number of rows (samples) of the wrapped data; also the state's truth value."""

    def number_of_features(self) -> int:
        return len(self.features)

    def feature_present_in_datastate(self, afeature: str) -> bool:
        return afeature in list(self.features)

    def _get_ancestors(self) -> dict["State", int]:
        """Every ancestor with its shortest depth, in the order each was first reached."""
        depths: dict[State, int] = {self: 0}
        stack: list[tuple[State, int]] = [(self, 0)]
        while stack:
            current, depth = stack.pop()
            for parent in current.parent:
                if parent not in depths or depth + 1 < depths[parent]:
                    depths[parent] = depth + 1
                    stack.append((parent, depth + 1))
        del depths[self]
        return depths

    def get_lowest_common_ancestor_states(
        self, comparison_state: "AbstractDataState"
    ) -> set["AbstractDataState"]:
        if self == comparison_state:
            return {self}
        common = set(self._get_ancestors()) & set(comparison_state._get_ancestors())
        return common - get_redundant_ancestors(common)

    def is_descendent(self, candidate_state: "AbstractDataState") -> bool:
        """Whether `candidate_state` is an ancestor of this state."""
        if self == candidate_state:
            return False
        visited: set[State] = set()
        stack: list[State] = [self]
        while stack:
            current = stack.pop()
            if current == candidate_state:
                return True
            for parent in current.parent:
                if parent not in visited:
                    visited.add(parent)
                    stack.append(parent)
        return False

    def get_all_states_between(self, parent_state: "AbstractDataState") -> set["AbstractDataState"]:
        """The data states strictly between this state and its ancestor `parent_state`.

        Only data states are returned: callers use the result as datasets, and the descent test that
        filters the walk is a data-state question.
        """
        collected: set[State] = set()
        if self == parent_state:
            return set()
        stack: list[State] = [self]
        while stack:
            current = stack.pop()
            for parent in current.parent:
                if parent not in collected and not current == parent_state:
                    collected.add(parent)
                    stack.append(parent)
        return {
            state
            for state in collected
            if isinstance(state, AbstractDataState) and state.is_descendent(candidate_state=parent_state)
        }

    def metadata_json(self) -> dict[str, Any]:
        """JSON-ready summary of the table and each column, read by the LLM agents by key name."""
        df = self.dataframe
        # One working-out of each feature kind per summary, all from the one frame read above.
        numerical = set(_numerical_features(df))
        categorical = set(_categorical_features(df, self.features))
        identifiers = set(self._id_features_of(df))
        summary: dict[str, Any] = {
            "id": str(self.state_id),
            "object_id": str(self.object_id),
            "variable_names": sorted(self.names),
            "table": {"number_of_rows": int(df.shape[0]), "number_of_columns": int(df.shape[1])},
            "columns": {},
            "parent_function": (
                None if self.parent_func_mapping is None else self.parent_func_mapping.metadata_json()
            ),
        }
        for position, col in enumerate(df.columns):
            series = df.iloc[:, position]
            is_id = col in identifiers
            entry: dict[str, Any] = {
                "dtype": str(series.dtype),
                "number_of_nulls": int(series.isna().sum()),
                "number_of_unique": _distinct_count(series),
                "is_id_feature": is_id,
            }
            if col in numerical and col not in categorical and not is_id:
                entry.update(_column_statistics(series))
            if col in categorical and not is_id:
                # Values with the same text (1 and "1") share a key: the count written last wins.
                entry["category_counts"] = {str(k): int(v) for k, v in series.value_counts().items()}
            summary["columns"][str(col)] = entry
        return summary


def _numerical_features(df: pd.DataFrame) -> list[Hashable]:
    return list(df.select_dtypes(include="number").columns)


def _share_converted(values: pd.Series, convert) -> float:
    with warnings.catch_warnings():
        # to_datetime warns when it cannot infer one format for arbitrary text; the share is the answer.
        warnings.simplefilter("ignore", UserWarning)
        converted = convert(values, errors="coerce")
    return float(pd.Series(converted).notna().mean())


def _categorical_features(df: pd.DataFrame, features: Iterable[Hashable]) -> list[Hashable]:
    """Features of few distinct values (two-valued ones whatever the rows: a 0/1 label is a class in a short
    table too), unless they look like dates without looking like numbers."""
    categorical: list[Hashable] = []
    for name in features:
        column = df[name]
        row_count = int(column.count())
        try:
            # Two values over more than two present cells: one of them repeats, a class (a 0/1 label).
            if row_count == 0 or (column.nunique() / row_count >= _CATEGORICAL_DISTINCT_SHARE
                                  and not (row_count > 2 and is_two_valued(column))):
                continue
            sample = column.sample(n=min(row_count, NUM_DATE_SAMPLES))
            looks_numeric = _share_converted(sample, pd.to_numeric) > _CATEGORICAL_CONVERSION_SHARE
            looks_datetime = _share_converted(sample, pd.to_datetime) > _CATEGORICAL_CONVERSION_SHARE
        except TypeError:
            # Unhashable or unconvertible cells (lists, dictionaries): not judged, not categorical.
            continue
        if looks_numeric or not looks_datetime:
            categorical.append(name)
    return categorical


def _id_features(df: pd.DataFrame) -> list[Hashable]:
    """Non-float columns whose sampled values are nearly all distinct, or whose label says "_id"."""
    sample = df.sample(n=min(_ID_SAMPLE_ROWS, len(df)), random_state=_ID_SAMPLE_SEED)
    if len(sample) == 0:
        return []
    identifiers: list[Hashable] = []
    candidates = sample.select_dtypes(exclude="float")
    for position, label in enumerate(candidates.columns):
        try:
            distinct_share = candidates.iloc[:, position].nunique() / len(sample)
        except TypeError:
            # Cells that cannot be hashed (lists, dictionaries) cannot be counted: the label decides.
            distinct_share = 0.0
        # The label test is defined for text labels only; other labels count by their values alone.
        if distinct_share > ID_UNIQUE_CARDINALITY_THRESHOLD or (
            isinstance(label, str) and "_id" in label.lower()
        ):
            identifiers.append(label)
    return identifiers


def _distinct_count(series: pd.Series) -> int:
    """Distinct non-null values; cells that cannot be hashed (lists, dictionaries) count by their text."""
    try:
        return int(series.nunique())
    except TypeError:
        return int(series.dropna().map(repr).nunique())


def _as_float(statistic: Any) -> float:
    """A statistic as a plain float; durations in seconds."""
    if statistic is pd.NaT:
        return float("nan")
    if isinstance(statistic, (pd.Timedelta, np.timedelta64)):
        return pd.Timedelta(statistic).total_seconds()
    return float(statistic)


def _column_statistics(series: pd.Series) -> dict[str, Optional[float]]:
    present = series.dropna()
    # pandas counts durations and complex numbers as numeric too: durations are reported in seconds,
    # complex numbers have no order or real mean to report.
    if present.empty or pd.api.types.is_complex_dtype(series.dtype):
        return {"min": None, "max": None, "mean": None, "std": None}
    return {
        "min": _as_float(present.min()),
        "max": _as_float(present.max()),
        "mean": _as_float(present.mean()),
        "std": _as_float(present.std()),
    }


class ModelDataset(BaseModel):
    """The data states a model was trained and validated on.

    The validation lists are pairs side by side: the labels of ``validation_dataset[i]`` are
    ``validation_labels[i]``, None for data the model only predicted on.
    """

    training_dataset: Optional[AbstractDataState] = None
    training_labels: Optional[AbstractDataState] = None
    validation_dataset: list[AbstractDataState] = Field(default_factory=list)
    validation_labels: list[Optional[AbstractDataState]] = Field(default_factory=list)

    def labelled_validation_pairs(self) -> list[tuple[AbstractDataState, AbstractDataState]]:
        """The validation (features, labels) pairs that have labels, in the order they were added."""
        return [(features, labels) for features, labels in zip(self.validation_dataset, self.validation_labels)
                if labels is not None]

    def first_validation_pair(self) -> tuple[Optional[AbstractDataState], Optional[AbstractDataState]]:
        """The first validation pair with labels; else the first validation features alone; else nothing."""
        for pair in self.labelled_validation_pairs():
            return pair
        return (self.validation_dataset[0] if self.validation_dataset else None), None


def _state_id_text(state: Optional[AbstractDataState]) -> Optional[str]:
    # A truth test on purpose: an absent state and a data state of length 0 both report null.
    return str(state.state_id) if state else None


class ModelState(State[ClassifierProtocol], ModelDataset):
    """State of a classifier, with the data states it was fitted and evaluated on."""

    def metadata_json(self) -> dict[str, Any]:
        return {
            "id": str(self.state_id),
            "object_id": str(self.object_id),
            "model": str(self.value),
            "variable_names": sorted(self.names),
            "training_dataset": {
                "features": _state_id_text(self.training_dataset),
                "labels": _state_id_text(self.training_labels),
            },
            "validation_datasets": [
                {"features": str(features.state_id), "labels": None if labels is None else str(labels.state_id)}
                for features, labels in zip(self.validation_dataset, self.validation_labels)
            ],
        }


class AbstractAgentState(State[T], Generic[T]):
    @property
    @abstractmethod
    def system_prompt(self) -> Any:
        """The system prompt used in the agent, can be a string or may be a function decorator"""

    @property
    @abstractmethod
    def tools(self) -> Any:
        """Any tools the agent can use"""

    @property
    @abstractmethod
    def model(self) -> Any:
        """The underlying model the agent uses"""


class UnstructuredState(State[T], Generic[T]):
    """State of any value that is neither table-like data, an agent nor a classifier."""

    library_used: Optional[str] = None
