"""RCA configuration records (test plan, validated graph, pool entry) and the RCA test context records.

The RCA configuration pool validates its JSON files into these records, the recommender applies a failed
test's parameters to them, and the lineage runner walks `RCAConfig.rca_networkx_graph` over
`VexoTestContext`s built from a failing test and a scan.
"""

from __future__ import annotations

import copy
import warnings
from collections.abc import Sequence
from enum import Enum
from typing import TYPE_CHECKING, Any, Optional

from pydantic import BaseModel, Field, field_validator, model_validator
from pydantic_core import PydanticCustomError

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState
from vexo_lanthor.engine.utils.semver_pydantic import VexoSemanticVersion

with warnings.catch_warnings():
    warnings.filterwarnings("ignore", message="networkx backend defined more than once: nx-loopback")
    import networkx as nx

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.test_config.entity_test import EntityTest
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

MIN_EDGE_COMPONENTS = 2
TERMINAL_NODE = "T"


class TransitionCondition(str, Enum):
    success = "success"
    failure = "failure"
    either = "either"


class LineageTransitionOption(str, Enum):
    COMPARISON = "COMPARISON"
    BASE = "BASE"
    COMPARISON_LABEL = "COMPARISON_LABEL"
    BASE_LABEL = "BASE_LABEL"


class VexoRCATransitionOptions(BaseModel):
    """When an RCA edge is followed and whether its target runs one step up the data lineage."""

    condition: TransitionCondition = TransitionCondition.either
    switch_to_parent_context: bool = False
    lineage_transition_option: LineageTransitionOption = LineageTransitionOption.BASE
    maintain_base_comparison_linkage: bool = False
    feature_filter: bool = False


class VexoTests(BaseModel):
    """The tests run at each RCA node, their parameters, and which parameters a failed test's run overrides."""

    nodes: dict[str, list[str]]
    config: dict[str, dict[str, dict[str, Any]]]
    config_overrides: Optional[dict[str, dict[str, dict[str, str]]]] = None


Edge = tuple[str, str, Optional[VexoRCATransitionOptions]]


def process_edge(anedge: Sequence[Any]) -> Edge:
    """Normalise one configured edge (of at least two members) to (source, target, options or None)."""
    if len(anedge) == MIN_EDGE_COMPONENTS:
        return anedge[0], anedge[1], VexoRCATransitionOptions()
    options = anedge[2]
    if isinstance(options, bool):
        condition = TransitionCondition.failure if options else TransitionCondition.success
        return anedge[0], anedge[1], VexoRCATransitionOptions(condition=condition)
    if options is None or isinstance(options, VexoRCATransitionOptions):
        return anedge[0], anedge[1], options
    return anedge[0], anedge[1], VexoRCATransitionOptions.model_validate(options)


def _edge_list(graph: Any) -> list[Sequence[Any]]:
    """The configured edges, or a type failure of the field when `graph` is no list of edge sequences."""
    if not isinstance(graph, (list, tuple)):
        raise PydanticCustomError("list_type", "Input should be a valid list")
    for edge in graph:
        if not isinstance(edge, (list, tuple)):
            raise PydanticCustomError("tuple_type", "Input should be a valid tuple")
    return list(graph)


def _digraph(edges: list[tuple[Any, Any]]) -> nx.DiGraph:
    digraph = nx.DiGraph()
    try:
        digraph.add_edges_from(edges)
        return digraph
    except TypeError:
        # A list or a mapping cannot serve as a node label.
        raise PydanticCustomError("string_type", "Input should be a valid string") from None


class VexoRCA(BaseModel):
    """The RCA graph: edges between node labels with transition options, and the default entry point."""

    graph: list[Edge]
    default_entrypoint: str

    @classmethod
    def validate_graph_not_empty(cls, graph: list[Edge]) -> list[Edge]:
        if not graph:
            raise ValueError("Empty DAG for RCA graph.")
        return graph

    @classmethod
    def _validate_edge_members(cls, graph: Any) -> list[Sequence[Any]]:
        edges = _edge_list(graph)
        for edge in edges:
            if len(edge) < MIN_EDGE_COMPONENTS:
                raise ValueError(
                    f"Invalid edge {edge!r}. A valid edge must be a tuple with at least "
                    f"{MIN_EDGE_COMPONENTS} members."
                )
        return edges

    @classmethod
    def validate_graph_edges(cls, graph: Any) -> list[Edge]:
        """Normalise every edge and append a terminal edge for every node without an outgoing edge."""
        edges = [process_edge(edge) for edge in cls._validate_edge_members(graph)]
        if any(source == TERMINAL_NODE for source, _, _ in edges):
            raise ValueError(f'The terminal node "{TERMINAL_NODE}" canot be used as a non-terminal node.')
        sources = {source for source, _, _ in edges}
        # Nodes in order of first mention, so the terminal edges come out the same on every run.
        nodes = dict.fromkeys(node for source, target, _ in edges for node in (source, target))
        terminal_edges = [
            (node, TERMINAL_NODE, None) for node in nodes if node not in sources and node != TERMINAL_NODE
        ]
        return edges + terminal_edges

    @classmethod
    def validate_graph_no_cycles(cls, graph: Any) -> Any:
        """Refuse every cycle through two or more nodes; self loops are judged after normalisation."""
        edges = _edge_list(graph)
        digraph = _digraph([(edge[0], edge[1]) for edge in edges])
        for cycle in nx.simple_cycles(digraph):
            if len(cycle) > 1:
                raise ValueError(
                    f'Found one cycle for the nodes "{cycle!r}". The RCA graph cannot contain cycles.'
                )
        return graph

    @field_validator("graph", mode="before")
    @classmethod
    def _validate_graph_in_order(cls, graph: Any) -> list[Edge]:
        # Several before-validators of one field run in reverse declaration order; one validator keeps
        # the rules' order explicit: member count, cycles, normalisation with terminal edges, not empty.
        cls._validate_edge_members(graph)
        cls.validate_graph_no_cycles(graph)
        return cls.validate_graph_not_empty(cls.validate_graph_edges(graph))

    @field_validator("graph", mode="after")
    @classmethod
    def validate_graph_invalid_self_cycles(cls, graph: list[Edge]) -> list[Edge]:
        digraph = nx.DiGraph()
        for source, target, options in graph:
            # A repeated pair is one graph edge; an occurrence with options sets all its attributes.
            attributes = options.model_dump() if options is not None else {}
            digraph.add_edge(source, target, **attributes)
        for source, target, attributes in nx.selfloop_edges(digraph, data=True):
            if not attributes.get("switch_to_parent_context", False):
                raise ValueError(f"Self loops with no context switch {(source, target)!r} are not allowed.")
        return graph

    @model_validator(mode="wrap")
    @classmethod
    def check_entry_point_exists(cls, data: Any, handler: Any) -> VexoRCA:
        # Around the field validation rather than after it: an already built record given to an RCAConfig
        # is taken as it is, not judged again (pydantic runs "after" rules on such instances too).
        if isinstance(data, cls):
            return data
        record = handler(data)
        if record.default_entrypoint not in {source for source, _, _ in record.graph}:
            raise ValueError(f'Unknown default entry point "{record.default_entrypoint}" for RCA graph.')
        return record


class RCAConfig(BaseModel):
    """One RCA configuration: the test plan and the graph it is walked along."""

    tests: VexoTests
    rca: VexoRCA

    @model_validator(mode="after")
    def _check_rca_config(self) -> RCAConfig:
        for label, test_names in self.tests.nodes.items():
            if label == TERMINAL_NODE:
                raise ValueError(
                    f'The label "{TERMINAL_NODE}" is reserved and cannot be used as a test node label.'
                )
            if not test_names:
                raise ValueError(f'The label "{label}" has no tests associated with it.')
            if any(not test_name.strip() for test_name in test_names):
                raise ValueError(f'Empty string test found for node "{label}"')
        sources = [source for source, _, _ in self.rca.graph]
        for source in sources:
            if source not in self.tests.nodes and source != TERMINAL_NODE:
                raise ValueError(f'Unable to find node "{source}" in test nodes.')
        # Guards an already validated VexoRCA whose graph was emptied afterwards.
        if not sources:
            raise ValueError("Empty DAG for RCA graph.")
        return self

    def apply_test_overrides(self, test_parameters: dict[str, Any]) -> None:
        """Copy the failed test's run parameters into the test plan's `config`, as `config_overrides` maps them."""
        overrides = self.tests.config_overrides
        if overrides is None:
            return
        for label, label_config in self.tests.config.items():
            for test_name, test_config in label_config.items():
                test_overrides = overrides.get(label, {}).get(test_name, {})
                for parameter_name, run_parameter_name in test_overrides.items():
                    if run_parameter_name in test_parameters:
                        test_config[parameter_name] = copy.deepcopy(test_parameters[run_parameter_name])

    @property
    def rca_networkx_graph(self) -> nx.DiGraph:
        """A new directed graph of the validated edges; an edge without options carries the default ones."""
        return nx.DiGraph(
            [
                (source, target, (options or VexoRCATransitionOptions()).model_dump())
                for source, target, options in self.rca.graph
            ]
        )


class RCARecommenderConfig(BaseModel):
    """One entry of the RCA configuration pool: the configuration for a failed catalogue test."""

    test_name: str
    test_version: VexoSemanticVersion
    rca_config: RCAConfig


class VexoDataset(BaseModel):
    """Class to represent a dataset within an RCA config."""

    name: str
    object_id: Optional[int] = None
    state: AbstractDataState = Field(repr=False)
    uri: Optional[str] = None
    base: bool
    config: dict = Field(default_factory=dict)
    columns: list[str] = Field(default_factory=list)

    def __eq__(self, other: object) -> bool:
        return super().__eq__(other)

    def __hash__(self) -> int:
        return hash(self.object_id) + hash(self.base)

    @classmethod
    def from_scanned_state(
        cls,
        astate: AbstractDataState,
        *,
        is_base: Optional[bool] = None,
        column_filter: Optional[list[str]] = None,
    ) -> VexoDataset:
        features = astate.features
        if column_filter is None:
            columns = list(features)
        else:
            columns = sorted(set(features) & set(column_filter))
        return cls(
            # The names are a set: sorted, so the name (and the texts showing it) is reproducible.
            name=",".join(sorted(astate.names)),
            object_id=astate.object_id,
            state=astate,
            uri=None,
            base=False if is_base is None else is_base,
            config={},
            columns=columns,
        )


class VexoModel(BaseModel):
    """Class to represent a model within an RCA config."""

    name: str
    state: ModelState = Field(repr=False)
    object_id: Optional[int] = None
    uri: Optional[str] = None
    trained: bool

    def __eq__(self, other: object) -> bool:
        return super().__eq__(other)

    def __hash__(self) -> int:
        return hash(self.object_id) if self.object_id is None else self.object_id

    @classmethod
    def from_scanned_state(cls, astate: ModelState) -> VexoModel:
        name = min(astate.names) if astate.names else "AnonymousModel"
        return cls(name=name, state=astate, object_id=astate.object_id, uri=None, trained=False)

    @classmethod
    def get_test_contexts(cls, astate: ModelState) -> list[VexoTestContext]:
        """The model's training data against each of its validation sets, or alone when it has none.

        A model without usable (present, non-empty) training data and labels gives no context.
        """
        model = cls.from_scanned_state(astate)
        training, labels = astate.training_dataset, astate.training_labels
        # A truth test on purpose: a data state of length 0 is not usable.
        if not (training and labels):
            return []

        def dataset(state: AbstractDataState) -> VexoDataset:
            return VexoDataset.from_scanned_state(state)

        pairs = astate.labelled_validation_pairs()
        if not pairs:
            return [VexoTestContext(dataset=dataset(training), dataset_labels=dataset(labels), model=model)]
        return [
            VexoTestContext(
                dataset=dataset(training),
                dataset_labels=dataset(labels),
                comparison_dataset=dataset(validation),
                comparison_dataset_labels=dataset(validation_labels),
                model=model,
            )
            for validation, validation_labels in pairs
        ]


def get_datastate(object_id: Any, scan_results: AbstractCodeScannerResult) -> Optional[VexoDataset]:
    """The scanned data state with `object_id` as a (non-base, all columns) dataset record, or None."""
    if object_id is None:
        return None
    state = scan_results.get_dataframe_state_by_object_id(object_id)
    if state is None:
        return None
    return VexoDataset.from_scanned_state(state)


_IDENTITY_MEMBERS = ("dataset", "dataset_labels", "comparison_dataset", "comparison_dataset_labels", "model")


class VexoTestContext(BaseModel):
    """Class to represent a context within an RCA config.

    A context holds the dataset, and optionally its labels, a comparison dataset with its labels and a
    model, on which the RCA is run; it may also hold an entry point into the RCA, its parent contexts one
    step up the data lineage and the child context it was derived from.
    """

    dataset: VexoDataset
    dataset_labels: Optional[VexoDataset] = None
    comparison_dataset: Optional[VexoDataset] = None
    comparison_dataset_labels: Optional[VexoDataset] = None
    model: Optional[VexoModel] = None
    entrypoint: Optional[str] = None
    parent_contexts: set[VexoTestContext] = Field(default_factory=set)
    child_context: Optional[VexoTestContext] = None
    base_features: list[str] = Field(default_factory=list)

    def __hash__(self) -> int:
        return sum(hash(getattr(self, member)) for member in _IDENTITY_MEMBERS)

    def __eq__(self, other: object) -> bool:
        # Never follows child_context (it points back down the lineage) and ignores base_features.
        if not isinstance(other, VexoTestContext):
            return False
        for member in (*_IDENTITY_MEMBERS, "parent_contexts", "entrypoint"):
            if getattr(self, member) != getattr(other, member):
                return False
        return True

    def __str__(self) -> str:
        def name_of(record: Optional[BaseModel]) -> str:
            return "None" if record is None else record.name

        return (
            f"Base Dataset = {self.dataset.name}, Base Label Dataset = {self.dataset_labels}, "
            f"Comparison Dataset = {name_of(self.comparison_dataset)}, "
            f"Comparison Label Dataset = {self.comparison_dataset_labels}, Model = {name_of(self.model)}"
        )

    @staticmethod
    def from_test(test_config: EntityTest, scan_results: AbstractCodeScannerResult) -> VexoTestContext:
        """The first context of an RCA: the datasets and model a failing test is bound to in the scan."""
        parameters = test_config.parameters
        model_id = parameters.get("model")
        model_state = scan_results.get_model_state_by_object_id(model_id) if model_id else None
        context = VexoTestContext(
            dataset=get_datastate(object_id=parameters.get("dataset"), scan_results=scan_results),
            dataset_labels=get_datastate(object_id=parameters.get("dataset_label"), scan_results=scan_results),
            comparison_dataset=get_datastate(
                object_id=parameters.get("comparison_dataset"), scan_results=scan_results
            ),
            comparison_dataset_labels=get_datastate(
                object_id=parameters.get("comparison_dataset_label"), scan_results=scan_results
            ),
            model=VexoModel.from_scanned_state(model_state) if model_state is not None else None,
        )
        base_features: list[str] = []
        if test_config.requires_dataset_features:
            if "features" in parameters:
                base_features = list(parameters["features"])
            else:
                base_features = list(context.dataset.state.features)
            context.dataset.columns = base_features
            if context.comparison_dataset is not None:
                context.comparison_dataset.columns = base_features
        context.base_features = base_features
        return context


VexoTestContext.model_rebuild()
