"""Every public class of the package, and every public method of it, is run by the registry of
`support.kinds_entry_points` (over every column kind, on each back end it takes) or is left out below with its
reason: by the part of the package it lies in, by its kind, by its class or by its method. A new public class
or method that is in neither fails here."""

from __future__ import annotations

import dataclasses
import enum
import importlib
import inspect
import pkgutil

from support.kinds_entry_points import COVERS, ENTRY_POINTS, PANDAS_ONLY, REFUSED_ON_SPARK

PACKAGE = "vexo_lanthor"
# The parts of the package whose classes are held method by method to the registry.
CHECKED_AREAS = ("vexo_lanthor.core.snapshots", "vexo_lanthor.core.pipelines", "vexo_lanthor.core.algorithms")
# Parts of the package whose classes are no entry point the registry runs, each with its reason.
EXCLUDED_AREAS = {
    "vexo_lanthor.engine": "the editor engine: its scanner, daemons, runners and detectors work on what a user's "
                           "script records, and run the analysis through the entries of the registry",
    "vexo_lanthor.agent": "the chat agents: they read code and a vendor's answers, no dataset",
    "vexo_lanthor.authenticate": "the sign-in flow: no dataset",
    "vexo_lanthor.kernels": "the native hot paths, reached through the datasets, trees and measures of every entry",
    "vexo_lanthor.settings": "the switches read from settings",
    "vexo_lanthor.core.db": "the records of the analysis store: what the entries write",
    "vexo_lanthor.core.datasets": "the datasets and their builders: every entry builds its datasets from the kinds "
                                  "table and reads them through its analysis",
    "vexo_lanthor.spark.datasets": "the Spark datasets and their builders: every entry on Spark builds its "
                                   "datasets from the kinds table",
    "vexo_lanthor.core.models": "the model wrappers that the entries fitting or predicting use",
    "vexo_lanthor.spark.models": "the Spark prediction model that the entries predicting on Spark use",
    "vexo_lanthor.core.issues": "records of a run's findings and their builders",
    "vexo_lanthor.core.metrics": "the records metric functions return; the entries run the functions",
    "vexo_lanthor.core.measures": "the records measure functions return; the entries run the functions",
    "vexo_lanthor.core.projects": "the project that holds the snapshots; its KPI and pipeline records read back "
                                  "what was stored",
    "vexo_lanthor.core.store": "the key-value store of a run",
    "vexo_lanthor.core.config": "the analysis configuration and run details",
    "vexo_lanthor.core.scans": "the stored scan and its parts, read back",
    "vexo_lanthor.core.snapshot_stage": "names of a snapshot's stage and status",
    "vexo_lanthor.core.biasparams": "the bias settings record",
    "vexo_lanthor.core.expectations": "the normalised result record of the checks' library",
    "vexo_lanthor.core.applicability": "the warning a scan gives for a check it cannot apply",
}
# Classes of the checked areas left out whole, each with its reason.
EXCLUDED_CLASSES = {
    "ScanBracket": "the bracket every snapshot scan runs inside: run by each of them",
    "DatasetTreeNode": "a node of a dataset tree: built by the tree's search",
    "TreeNode": "a node of a tree: built by the tree's search",
    "NodeRows": "the rows of a dataset tree's node: kept by the tree's search",
    "RowSide": "one side of a dataset tree's split: kept by the tree's search",
    "NodeTotals": "the counts of a node's sides: kept by the tree's search",
    "CountedSide": "one side's counts: kept by the tree's search",
    "CollectedNodeCounter": "the counts of several levels collected in one job: kept by the dataset tree's search",
    "CollectedRows": "the rows of several levels collected in one job: kept by the dataset tree's search",
    "KnownCategoryTexts": "the texts a tree's rules name its categories by: kept by the tree",
    "KnownTextsMixin": "the texts a tree's rules name its categories by: kept by the tree",
}
# Kinds of class that run nothing of their own, each with its reason.
EXCLUDED_KINDS = (
    (lambda cls: issubclass(cls, enum.Enum), "a set of names"),
    (lambda cls: issubclass(cls, BaseException), "an error"),
    (lambda cls: inspect.isabstract(cls) or getattr(cls, "_is_protocol", False),
     "an interface: its implementations are checked"),
    (lambda cls: _is_step(cls), "a pipeline step: run by its pipeline's run"),
    (lambda cls: _is_snapshot_scan(cls), "a snapshot scan: run by the snapshot method of its name"),
    (lambda cls: (dataclasses.is_dataclass(cls) or hasattr(cls, "_fields")) and not _own_public_methods(cls),
     "a record of values"),
)

# Methods left out of the registry, each with its reason ("Class.method", or "*.method" for every class).
EXCLUDED = {
    "Snapshot.get_validator": "hands out the checks' validator of the dataset; scan_expectations runs it",
    "Snapshot.get_all_scans": "reads back the stored scans, whatever their columns",
    "SnapshotManager.get_by_id": "reads a stored snapshot back",
    "SnapshotManager.get_by_name": "reads a stored snapshot back",
    "SnapshotManager.get_all": "reads the stored snapshots back",
    "Pipeline.run": "the base of every pipeline: run through each of them",
    "IdentifyFeatureLeakPipelineAuto.run": "the leakage search of IdentifyLeakagePipeline with a model of its own "
                                           "choice; the search itself runs in the registry",
    "*.from_debias_pipeline": "builds the pipeline from another's settings; the built one runs as registered",
    "Snapshot.from_record": "reads a stored snapshot back",
    "*.from_json": "reads a stored snapshot back",
    "*.init_steps": "the steps a run executes, built by the constructor: run by run",
    "*.auto_debias": "names the default debias pipeline without running anything",
    "*.save_segments": "writes the segments a leakage run found to the store, run by the leakage scans",
    "Pipeline.add_aggregate_issue": "store bookkeeping of a run's own results",
    "Pipeline.add_dataissue": "store bookkeeping of a run's own results",
    "Pipeline.add_issue": "store bookkeeping of a run's own results",
    "Pipeline.add_segment": "store bookkeeping of a run's own results",
    "Pipeline.add_tag": "store bookkeeping of a run's own results",
    "Pipeline.assign_final": "store bookkeeping of a run's own results",
    "Pipeline.delete": "store bookkeeping of a run's own results",
    "Pipeline.undelete": "store bookkeeping of a run's own results",
    "Pipeline.default_pipeline_name": "a name, no analysis",
    "*.to_dict": "the plain form of a record a run returned",
}
# Accessors of what a run stored ("get_..."), read by the entries after their runs: no analysis of their own.
ACCESSOR_PREFIX = "get_"


def _is_step(cls) -> bool:
    from vexo_lanthor.core.pipelines.step import Step

    return issubclass(cls, Step)


def _is_snapshot_scan(cls) -> bool:
    from vexo_lanthor.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan

    return issubclass(cls, AbstractSnapshotScan)


def _own_public_methods(cls) -> list[str]:
    return sorted(name for name, value in vars(cls).items()
                  if not name.startswith("_") and (inspect.isfunction(value) or isinstance(value, classmethod)))


def _public_modules():
    package = importlib.import_module(PACKAGE)
    yield package
    for info in pkgutil.walk_packages(package.__path__, PACKAGE + "."):
        if not any(part.startswith("_") for part in info.name.split(".")[1:]):
            yield importlib.import_module(info.name)


def _public_classes() -> dict[type, str]:
    """Every public class of the package, with the module it is defined in (each once)."""
    found: dict[type, str] = {}
    for module in _public_modules():
        for name, cls in inspect.getmembers(module, inspect.isclass):
            if cls.__module__ == module.__name__ and not name.startswith("_"):
                found.setdefault(cls, module.__name__)
    return found


def _in_area(module_name: str, area: str) -> bool:
    return module_name == area or module_name.startswith(area + ".")


def _left_out(cls, module_name: str) -> str | None:
    """Why the class is left out of the registry whole, or None when it is held to it method by method."""
    for area, reason in EXCLUDED_AREAS.items():
        if _in_area(module_name, area):
            return reason
    if cls.__name__ in EXCLUDED_CLASSES:
        return EXCLUDED_CLASSES[cls.__name__]
    for kind, reason in EXCLUDED_KINDS:
        if kind(cls):
            return reason
    return None


def _tree_point(cls) -> str:
    """A tree is registered as "module.Class": two modules define a VexoDriftDecisionTree."""
    return f"{cls.__module__.rsplit('.', 1)[1]}.{cls.__name__}"


def _checked_classes() -> list[type]:
    return [cls for cls, module_name in _public_classes().items()
            if any(_in_area(module_name, area) for area in CHECKED_AREAS) and _left_out(cls, module_name) is None]


def _public_entry_points() -> set[str]:
    """What the registry must run: each tree as a whole (its search runs when it is built), and each public method
    of every other checked class, a pipeline's run included."""
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

    points = set()
    for cls in _checked_classes():
        if cls.__module__.startswith("vexo_lanthor.core.algorithms"):
            points.add(_tree_point(cls))
            continue
        if issubclass(cls, Pipeline):
            points.add(f"{cls.__name__}.run")
        points |= {f"{cls.__name__}.{name}" for name in _own_public_methods(cls)}
    return points


def _excluded(point: str) -> bool:
    if "." not in point or point.split(".", 1)[0].endswith("tree"):
        return False
    method = point.split(".", 1)[1]
    return point in EXCLUDED or f"*.{method}" in EXCLUDED or method.startswith(ACCESSOR_PREFIX)


def test_every_public_class_is_checked_or_left_out_with_its_reason():
    unplaced = sorted(f"{module_name}.{cls.__name__}" for cls, module_name in _public_classes().items()
                      if not any(_in_area(module_name, area) for area in CHECKED_AREAS)
                      and _left_out(cls, module_name) is None)
    assert not unplaced, f"neither checked nor left out with a reason: {unplaced}"
    assert all(reason.strip() for reason in [*EXCLUDED_AREAS.values(), *EXCLUDED_CLASSES.values(),
                                             *(reason for _, reason in EXCLUDED_KINDS)])


def test_every_public_method_of_a_checked_class_is_in_the_registry_or_excluded_with_its_reason():
    covered = {point for points in COVERS.values() for point in points}
    missing = sorted(point for point in _public_entry_points() if point not in covered and not _excluded(point))
    assert not missing, f"in neither the registry nor its exclusions: {missing}"


def test_the_issue_trees_and_every_snapshot_manager_are_checked():
    points = _public_entry_points()
    assert {"decisiontree.CorrelationIssueDecisionTree", "decisiontree.ProxyIssueDecisionTree",
            "decisiontree.SkewIssueDecisionTree"} <= points
    assert {"SnapshotManager.create", "TimeseriesSnapshotManager.create", "EmbeddingsSnapshotManager.create",
            "RecommenderSnapshotManager.create"} <= points


def test_the_registry_names_only_entries_and_methods_that_exist():
    assert set(COVERS) <= set(ENTRY_POINTS)
    points = _public_entry_points()
    named = {point for values in COVERS.values() for point in values}
    assert named <= points, sorted(named - points)
    assert all(reason.strip() for reason in EXCLUDED.values())


# The pipelines whose steps read a Spark dataset as it is (its trees and measures run as Spark jobs); every
# other pipeline reads its dataset's rows in memory.
TAKING_SPARK_DATASETS = ("AccuracyMetricsScanPipeline.run", "BiasMetricsScanPipeline.run",
                         "IdentifyAccuracyMetricIssuesRCA.run", "IdentifyBiasMetricIssuesRCA.run",
                         "IdentifyFeatureDriftIssuesRCA.run", "IdentifyTargetDriftIssuesRCA.run")


def test_the_pipelines_taking_spark_datasets_run_on_both_back_ends():
    on_both = {point for name, points in COVERS.items() if ENTRY_POINTS[name][0] == ("pandas", "spark")
               for point in points}
    assert not [point for point in TAKING_SPARK_DATASETS if point not in on_both]
    # The scans a snapshot of a Spark dataset offers are registered on both back ends (the few it refuses
    # are named with their reasons).
    for name in COVERS:
        if any(point.startswith("Snapshot.") for point in COVERS[name]) and name not in PANDAS_ONLY:
            assert ENTRY_POINTS[name][0] == ("pandas", "spark"), name
    assert all(reason.strip() and ENTRY_POINTS[name][0] == ("pandas",) for name, reason in PANDAS_ONLY.items())
    # An entry whose pipeline a Spark dataset cannot take is still run on Spark, where it must refuse the
    # dataset by name (`test_column_kinds`), and says which pipeline refuses it and why.
    for name, (refusing, reason) in REFUSED_ON_SPARK.items():
        assert ENTRY_POINTS[name][0] == ("pandas", "spark") and reason.strip(), name
        assert f"{refusing}.run" in _public_entry_points(), (name, refusing)
    assert not set(REFUSED_ON_SPARK) & {name for name, points in COVERS.items()
                                        if set(points) & set(TAKING_SPARK_DATASETS)}
