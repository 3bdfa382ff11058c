"""The snapshot record, its manager and its significance ranking, stored on SQLite and PostgreSQL."""

import dataclasses
import os
import subprocess
import sys
import textwrap
import typing
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401
from vexo_lanthor.core import snapshots as snapshots_package
from vexo_lanthor.core.config import vexo_pipeline_details
from vexo_lanthor.core.datasets import DataBackend, SimpleDatasetBuilder
from vexo_lanthor.core.db.events import Events, add_global_handler, handle_event, remove_global_handler
from vexo_lanthor.core.db.models import ChartSubmission, Data, ModelRecord, ProjectRecord, ScanStatus, SnapshotRecord
from vexo_lanthor.core.issues import Issue, IssueAggregate, Segment
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.projects import Project
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult as ScanClassResult
from vexo_lanthor.core.snapshots.snapshots import ScanResult, Snapshot, SnapshotManager, output_to_dataframe
from vexo_lanthor.core.snapshots.types import SnapshotScanType
from vexo_lanthor.core.store import Store

MISSING = dataclasses.MISSING
FIELDS = [
    ("id", MISSING), ("name", MISSING), ("dataset", MISSING), ("model", MISSING), ("project", MISSING),
    ("comparison_dataset", MISSING), ("bias_params", None), ("stage", SnapshotStage.PRE_PRODUCTION),
    ("status", SnapshotStatus.INITIAL), ("store", "new Store"), ("significant_features", "new list"),
    ("generate_data_profiles", False), ("enable_significance_calculation", False), ("pipeline_id", None),
    ("run_id", None),
]


def linear_frame(n_features, rows=300, seed=0):
    """Features f00, f01, ... whose weight in the target grows with their number."""
    rng = np.random.default_rng(seed)
    features = pd.DataFrame(rng.normal(size=(rows, n_features)), columns=[f"f{i:02d}" for i in range(n_features)])
    features["target"] = features.to_numpy() @ 1.5 ** np.arange(n_features)
    return features


def linear_dataset(n_features=3, seed=0, name="linear"):
    return SimpleDatasetBuilder.dataset(linear_frame(n_features, seed=seed), label="target",
                                        cont_col=[f"f{i:02d}" for i in range(n_features)], name=name)


class CountingModel(Model):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.fit_calls = 0

    def fit(self, X, y):
        self.fit_calls += 1
        return super().fit(X, y)


@pytest.fixture
def published():
    seen = []

    def record(event_type, *args):
        if event_type in (Events.SNAPSHOT_CREATED, Events.DB_RECORD_CREATED):
            seen.append((event_type, args))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


@pytest.fixture
def project(db):
    return Project("snapshots")


def stored(project, snapshot_id):
    return Snapshot(id=snapshot_id, name="s", dataset=None, model=None, project=project, comparison_dataset=None)


# ---------------------------------------------------------------------------
# The record
# ---------------------------------------------------------------------------


def test_fields_in_order_with_their_defaults():
    declared = dataclasses.fields(Snapshot)
    assert [each.name for each in declared] == [name for name, _ in FIELDS]
    for each, (name, default) in zip(declared, FIELDS):
        if default == "new Store":
            assert each.default_factory is Store
        elif default == "new list":
            assert each.default_factory is list
        else:
            assert each.default == default, name
    one, two = stored(None, "a"), stored(None, "b")
    assert one.store is not two.store and one.significant_features is not two.significant_features


def test_scan_result_is_a_tuple_of_three_tables():
    assert typing.get_origin(ScanResult) is tuple
    assert typing.get_args(ScanResult) == (pd.DataFrame, pd.DataFrame, pd.DataFrame)


def test_package_names_are_the_modules_classes():
    assert snapshots_package.Snapshot is Snapshot and snapshots_package.SnapshotManager is SnapshotManager
    assert snapshots_package.SnapshotStage is SnapshotStage and snapshots_package.SnapshotStatus is SnapshotStatus
    assert snapshots_package.SnapshotScanType is SnapshotScanType
    assert set(snapshots_package.__all__) <= set(vars(snapshots_package))


def test_identity_is_the_stored_id(published):
    new_one, other = stored(None, "x"), stored(None, "x")
    new_one.id = other.id = None
    assert new_one != new_one and new_one != other
    assert hash(new_one) == hash(None)
    assert stored(None, "a") == stored(None, "a") and hash(stored(None, "a")) == hash("a")
    assert stored(None, "a") != stored(None, "b") and stored(None, "a") != "a"
    assert published == []


def test_a_snapshot_given_an_id_publishes_and_computes_nothing(published):
    model = CountingModel(model_architecture=LinearRegression())
    snapshot = Snapshot(id="given", name="s", dataset=linear_dataset(), model=model, project=None,
                        comparison_dataset=None, enable_significance_calculation=True)
    assert published == [] and snapshot.significant_features == [] and model.fit_calls == 0


@pytest.mark.parametrize("text, names", [("a,b", ["a", "b"]), ("", [""]), (None, [""])])
def test_rebuilt_snapshots_split_the_stored_features(text, names):
    row = SnapshotRecord(id="r1", name="n", stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL,
                         significant_features=text, pipeline_id="p", run_id="r")
    owner = Project("owner", _id="o")
    from_row = Snapshot.from_record(row, owner)
    from_json = Snapshot.from_json({"id": "r1", "name": "n", "stage": "PRODUCTION", "status": "FINAL",
                                    "significant_features": text, "pipeline_id": "p", "run_id": "r"}, owner)
    for snapshot in (from_row, from_json):
        assert snapshot.significant_features == names
        assert (snapshot.id, snapshot.name, snapshot.pipeline_id, snapshot.run_id) == ("r1", "n", "p", "r")
        assert snapshot.project is owner
        assert (snapshot.dataset, snapshot.model, snapshot.comparison_dataset, snapshot.bias_params) == (None,) * 4
    assert (from_row.stage, from_row.status) == (SnapshotStage.PRODUCTION, SnapshotStatus.FINAL)
    # The JSON form's stage and status are taken as they are.
    assert (from_json.stage, from_json.status) == ("PRODUCTION", "FINAL")
    assert from_row == from_json and from_row is not from_json


def test_from_json_names_the_first_missing_key():
    record = {"name": "n", "status": 0, "pipeline_id": None}
    with pytest.raises(KeyError) as caught:
        Snapshot.from_json(record, None)
    assert caught.value.args == ("id",)
    with pytest.raises(KeyError) as caught:
        Snapshot.from_json(dict(record, id="x"), None)
    assert caught.value.args == ("stage",)


# ---------------------------------------------------------------------------
# Results as tables
# ---------------------------------------------------------------------------


def test_output_to_dataframe_keeps_each_masks_own_array():
    masks = [np.array([True, False, True]), np.array([False, True, True])]
    segments = [Segment(name=f"s{i}", business_rule=f"a > {i}", mask=mask, tags={"x"}, number_of_samples=2)
                for i, mask in enumerate(masks)]
    issues = [Issue(name="drift", feature="a", segment="s0", metric_value=0.5, threshold=(0.0, 0.3))]
    aggregates = [IssueAggregate(name="drift", features={"a"}, issues_found=1, threshold=(0.0, 0.3))]

    tables = output_to_dataframe(ScanClassResult(segments, issues, aggregates, {"accuracy": 1.0}))
    assert len(tables) == 3
    for table, records in zip(tables, (segments, issues, aggregates)):
        expected = pd.DataFrame(records)
        assert list(table.columns) == list(expected.columns)
        assert list(table.dtypes) == list(expected.dtypes)
    assert all(cell is mask for cell, mask in zip(tables[0]["mask"], masks))
    assert tables[0]["number_of_samples"].tolist() == [2, 2]
    assert tables[1]["threshold"].iloc[0] == (0.0, 0.3)


def test_output_to_dataframe_of_empty_and_short_results():
    assert all(table.shape == (0, 0) for table in output_to_dataframe(([], [], [])))
    with pytest.raises(IndexError):
        output_to_dataframe(([], []))


# ---------------------------------------------------------------------------
# Creating, storing and finding snapshots
# ---------------------------------------------------------------------------


@pytest.mark.slow
def test_create_stores_the_row_with_its_data_and_model_rows(db, project, published):
    base, other = linear_dataset(name="base"), linear_dataset(seed=1, name="other")
    model = Model(model_architecture=LinearRegression())
    snapshot = project.snapshots.create(name="first", dataset=base, comparison_dataset=other, model=model)

    assert snapshot.id is not None
    assert [args for e, args in published if e is Events.SNAPSHOT_CREATED] == [(snapshot,)]
    row = db.get(SnapshotRecord, snapshot.id)
    assert (row.name, row.project_id, row.stage, row.status) == (
        "first", project.id, SnapshotStage.PRE_PRODUCTION, SnapshotStatus.INITIAL)
    assert (row.pipeline_id, row.run_id, row.significant_features) == (None, None, "")
    assert (row.data.hash, row.comparison_data.hash) == (base.overall_checksum, other.overall_checksum)
    assert (row.model.architecture, row.model.label) == ("UserModel", model.model_label)
    # Both datasets' histograms are stored by their content.
    assert {r.hash for r in db.query(ChartSubmission)} == {base.overall_checksum, other.overall_checksum}


def test_create_takes_the_pipeline_run_in_progress(db, project):
    dataset, model = linear_dataset(), Model(model_architecture=LinearRegression())
    outside = project.snapshots.create(name="outside", dataset=dataset, model=model)
    with vexo_pipeline_details("p", "r"):
        inside = project.snapshots.create(name="inside", dataset=dataset, model=model)
        given = project.snapshots.create(name="given", dataset=dataset, model=model, pipeline_id="mine")
    assert (outside.pipeline_id, outside.run_id) == (None, None)
    assert (inside.pipeline_id, inside.run_id) == ("p", "r")
    assert (given.pipeline_id, given.run_id) == ("mine", "r")
    row = db.get(SnapshotRecord, given.id)
    assert (row.pipeline_id, row.run_id) == ("mine", "r")


def test_params_set_further_fields(db, project):
    snapshot = project.snapshots.create(name="prod", dataset=linear_dataset(), model=None,
                                        stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL)
    row = db.get(SnapshotRecord, snapshot.id)
    assert (row.stage, row.status, row.model) == (SnapshotStage.PRODUCTION, SnapshotStatus.FINAL, None)


@pytest.mark.parametrize("params", [{"colour": "red"}, {"run_id": "r"}, {"project": None}, {"id": "x"}])
def test_unknown_or_repeated_fields_are_refused_before_anything_is_stored(db, project, published, params):
    published.clear()
    with pytest.raises(TypeError):
        project.snapshots.create(name="bad", dataset=linear_dataset(), model=None, **params)
    assert published == []
    assert db.query(SnapshotRecord).count() == db.query(Data).count() == 0


class UnstorableLabel:
    """A model label that no database driver can bind."""


def test_a_failed_save_leaves_no_rows_and_a_usable_session(db, project):
    model = Model(model_architecture=LinearRegression(), model_label=UnstorableLabel())
    with pytest.raises(Exception) as caught:
        project.snapshots.create(name="unsaved", dataset=linear_dataset(), model=model)
    assert type(caught.value).__module__.startswith("sqlalchemy"), caught.value
    assert db.query(SnapshotRecord).count() == db.query(Data).count() == db.query(ModelRecord).count() == 0
    saved = project.snapshots.create(name="saved", dataset=linear_dataset(), model=None)
    assert [s.id for s in project.snapshots.get_all()] == [saved.id]


def test_create_takes_keywords_only(project):
    with pytest.raises(TypeError):
        project.snapshots.create("bad", linear_dataset(), None)


def test_lookups(db, project):
    dataset = linear_dataset()
    other_project = Project("other")
    first = project.snapshots.create(name="shared", dataset=dataset, model=None)
    second = project.snapshots.create(name="second", dataset=dataset, model=None)
    foreign = other_project.snapshots.create(name="shared", dataset=dataset, model=None)

    assert project.snapshots.get_by_id("nope") is None and project.snapshots.get_by_id(None) is None
    assert project.snapshots.get_by_id(12) is None
    found, again = project.snapshots.get_by_id(first.id), project.snapshots.get_by_id(first.id)
    assert found == first and found == again and found is not again and found.project is project
    # Across projects, labelled with the asking manager's project.
    assert project.snapshots.get_by_id(foreign.id).project is project
    assert project.snapshots.get_by_name("shared") == first
    assert project.snapshots.get_by_name("none") is None
    assert [s.id for s in project.snapshots.get_all()] == [first.id, second.id]
    assert [s.id for s in other_project.snapshots.get_all()] == [foreign.id]
    assert Project("empty").snapshots.get_all() == []
    assert SnapshotManager(SimpleNamespace(id=None)).get_all() == []


@pytest.mark.parametrize("asked", [5, np.int64(5), "5", np.str_("5")])
def test_a_name_that_is_not_text_finds_the_stored_text_and_leaves_the_session_usable(db, project, asked):
    # The name column is text: a number is stored as its text on both backends,
    # and PostgreSQL refuses to compare the text column with a number, which
    # would abort the thread's transaction for every later store call.
    created = project.snapshots.create(name=5, dataset=linear_dataset(), model=None)
    assert db.get(SnapshotRecord, created.id).name == "5"
    assert project.snapshots.get_by_name(asked) == created
    assert project.snapshots.get_by_name(6) is None
    assert [s.id for s in project.snapshots.get_all()] == [created.id]


def test_get_all_scans_lists_stored_scans_in_order(db, project):
    snapshot = project.snapshots.create(name="scanned", dataset=linear_dataset(), model=None)
    unsaved = stored(project, "x")
    unsaved.id = None
    assert unsaved.get_all_scans() == [] and stored(project, "").get_all_scans() == []
    for scan_type in (SnapshotScanType.LEAKAGE_SOURCES, SnapshotScanType.DATA_ISSUES):
        handle_event(Events.SCAN_STARTED, snapshot, {}, scan_type)
    scans = project.snapshots.get_by_id(snapshot.id).get_all_scans()
    assert [(s.name, s.type, s.status) for s in scans] == [
        ("Scan 1", "LEAKAGE SOURCES", ScanStatus.STARTED), ("Scan 2", "DATA ISSUES", ScanStatus.STARTED)]


# A hard exit while the snapshot row is being saved: at the commit's start,
# and after its rows were sent but before the transaction committed.
HARD_EXIT = textwrap.dedent("""
    import os, sys
    import numpy as np, pandas as pd
    from sqlalchemy import event
    from sqlalchemy.orm import Session
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.db.models import SnapshotRecord
    from vexo_lanthor.core.models import DefaultRandomForestClassifier
    from vexo_lanthor.core.projects import Project

    project = Project("hard exit")
    frame = pd.DataFrame({"a": np.arange(20.0), "b": np.arange(20) % 3, "y": np.arange(20) % 2})
    dataset = SimpleDatasetBuilder.dataset(frame, name="exit")

    def die(session, *args):
        if any(isinstance(row, SnapshotRecord) for row in session.new):
            os._exit(17)

    event.listen(Session, sys.argv[1], die)
    project.snapshots.create(name="never", dataset=dataset, model=DefaultRandomForestClassifier())
    sys.exit(3)
""")


@pytest.mark.slow
@pytest.mark.parametrize("hook", ["before_commit", "after_flush"])
def test_a_hard_exit_while_saving_leaves_no_snapshot_data_or_model_row(db, hook):
    result = subprocess.run([sys.executable, "-c", HARD_EXIT, hook], capture_output=True, text=True, timeout=300,
                            env=dict(os.environ))
    assert result.returncode == 17, result.stderr
    db.expire_all()
    assert db.query(SnapshotRecord).count() == db.query(Data).count() == db.query(ModelRecord).count() == 0
    assert [row.name for row in db.query(ProjectRecord)] == ["hard exit"]


# ---------------------------------------------------------------------------
# Significant features
# ---------------------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize("n_features, expected", [
    (25, [f"f{i:02d}" for i in range(24, 4, -1)]),
    (7, [f"f{i:02d}" for i in range(6, -1, -1)]),
])
def test_the_heaviest_features_come_first(n_features, expected):
    model = CountingModel(model_architecture=LinearRegression())
    snapshot = stored(None, "x")
    snapshot.dataset, snapshot.model = linear_dataset(n_features), model
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == expected and model.fit_calls == 1

    # A second run appends to the list and keeps the first twenty names.
    snapshot.significant_features = snapshot.significant_features[:5]
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == (expected[:5] + expected)[:20] and model.fit_calls == 1


def test_a_fitted_model_is_not_fitted_again_and_a_full_list_stays():
    dataset = linear_dataset(3)
    model = CountingModel(model_fitted=LinearRegression().fit(dataset.features_training, dataset.target_training))
    snapshot = stored(None, "x")
    snapshot.dataset, snapshot.model = dataset, model
    snapshot.significant_features = [f"n{i}" for i in range(20)]
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == [f"n{i}" for i in range(20)] and model.fit_calls == 0


class SparkLike:
    data_backend = DataBackend.SPARK


@pytest.mark.parametrize("dataset, model", [
    (SparkLike(), Model(model_architecture=LinearRegression())),
    (linear_dataset(), None),
])
def test_spark_datasets_and_missing_models_change_nothing(dataset, model):
    snapshot = stored(None, "x")
    snapshot.dataset, snapshot.model = dataset, model
    snapshot.calculate_significant_features()
    assert snapshot.significant_features == []


def test_a_new_snapshot_stores_its_ranking_comma_joined(db, project, published):
    snapshot = project.snapshots.create(name="ranked", dataset=linear_dataset(3),
                                        model=Model(model_architecture=LinearRegression()),
                                        enable_significance_calculation=True)
    assert snapshot.significant_features == ["f02", "f01", "f00"]
    assert db.get(SnapshotRecord, snapshot.id).significant_features == "f02,f01,f00"
    assert project.snapshots.get_by_id(snapshot.id).significant_features == ["f02", "f01", "f00"]


@pytest.mark.slow
def test_get_validator_is_the_base_datasets():
    from vexo_lanthor.core.expectations import get_validator

    snapshot = stored(None, "x")
    snapshot.dataset = linear_dataset()
    assert snapshot.get_validator() is get_validator(snapshot.dataset)
    snapshot.dataset = SparkLike()
    with pytest.raises(TypeError, match="We can only operate on VEXO Pandas datasets"):
        snapshot.get_validator()


@pytest.mark.parametrize("labels", [[0, 1, 2, 3], [("f", "a"), ("f", "b"), ("g", 1), ("y", "t")]],
                         ids=["headerless", "tuples"])
def test_a_snapshot_of_a_table_whose_labels_are_not_text_is_stored_with_its_scans(db, labels):
    from vexo_lanthor.core.db.models import DataFeatureProfile, IssueRecord

    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=120), "b": rng.choice(["x", "y"], 120),
                          "c": np.where(rng.random(120) < 0.1, np.inf, rng.normal(size=120)),
                          "t": [0, 1] * 60}).set_axis(labels, axis=1)
    dataset = SimpleDatasetBuilder.dataset(frame, label=labels[3], train_valid_test_splits=(0.7, 0.3, 0.0),
                                           name="labels")
    snapshot = Project("labels").snapshots.create(name="labels", dataset=dataset, comparison_dataset=dataset,
                                                  model=None, generate_data_profiles=True)
    summary = db.query(ChartSubmission).one().summary
    assert sorted(summary) == sorted(str(label) for label in labels)
    assert sum(summary[str(labels[2])][1]) == 120  # the infinite cells are counted in the edge bins
    assert {row.feature for row in db.query(DataFeatureProfile)} == {str(label) for label in labels}
    _, issues, _ = snapshot.scan_data_issues()
    assert len(issues) and {row.feature for row in db.query(IssueRecord)} <= {str(label) for label in labels}
    snapshot.scan_drift_metrics(drift_measures=["psi"])
