"""Every public method of a snapshot or pipeline class is run by the registry of `support.kinds_entry_points`
(over every column kind, on each back end it takes) or is one of a few exclusions below, each with its
reason. A new public method that joins neither fails here."""

from __future__ import annotations

import importlib
import inspect
import pkgutil

from support.kinds_entry_points import COVERS, ENTRY_POINTS, PANDAS_ONLY, REFUSED_ON_SPARK

SNAPSHOT_MODULES = ("vexo_lanthor.core.snapshots.snapshots", "vexo_lanthor.core.snapshots.timeseries_snapshot",
                    "vexo_lanthor.core.snapshots.embeddings_snapshots",
                    "vexo_lanthor.core.snapshots.recommender_snapshots")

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
}
# Accessors of what a run stored ("get_..."), read by the entries after their runs: no analysis of their own.
ACCESSOR_PREFIX = "get_"


def _own_public_methods(cls) -> list[str]:
    return sorted(name for name, value in vars(cls).items()
                  if not name.startswith("_") and (inspect.isfunction(value) or isinstance(value, classmethod)))


def _snapshot_classes() -> list[type]:
    found = []
    for module_name in SNAPSHOT_MODULES:
        module = importlib.import_module(module_name)
        found += [cls for _, cls in inspect.getmembers(module, inspect.isclass)
                  if cls.__module__ == module.__name__ and cls.__name__.startswith("Snapshot")
                  or cls.__module__ == module.__name__ and cls.__name__.endswith("Snapshot")]
    return found


def _pipeline_classes() -> list[type]:
    import vexo_lanthor.core.pipelines as pipelines
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

    found = {}
    for info in pkgutil.walk_packages(pipelines.__path__, pipelines.__name__ + "."):
        if any(part.startswith("_") for part in info.name.split(".")) or ".pipeline_steps" in info.name:
            continue
        module = importlib.import_module(info.name)
        for _, cls in inspect.getmembers(module, inspect.isclass):
            if cls.__module__ == module.__name__ and issubclass(cls, Pipeline) and not cls.__name__.startswith("_"):
                found[cls.__qualname__] = cls
    return list(found.values())


def _public_entry_points() -> set[str]:
    points = set()
    for cls in _snapshot_classes():
        points |= {f"{cls.__name__}.{name}" for name in _own_public_methods(cls) }
    for cls in _pipeline_classes():
        points.add(f"{cls.__name__}.run")
        points |= {f"{cls.__name__}.{name}" for name in _own_public_methods(cls)}
    return points


def _excluded(point: str) -> bool:
    method = point.split(".", 1)[1]
    return point in EXCLUDED or f"*.{method}" in EXCLUDED or method.startswith(ACCESSOR_PREFIX)


def test_every_public_method_of_a_snapshot_or_pipeline_is_in_the_registry_or_excluded_with_its_reason():
    covered = {point for points in COVERS.values() for point in points}
    missing = sorted(point for point in _public_entry_points() if point not in covered and not _excluded(point))
    assert not missing, f"in neither the registry nor its exclusions: {missing}"


def test_the_registry_names_only_entries_and_methods_that_exist():
    assert set(COVERS) <= set(ENTRY_POINTS)
    points = _public_entry_points() | {"SnapshotManager.create"}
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
