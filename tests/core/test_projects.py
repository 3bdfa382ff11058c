"""Projects: creation and changes through the store's handlers, listing and opening, KPIs and the data summary."""

import datetime
import json
import re

import numpy as np
import pandas as pd
import pytest
from sqlalchemy.exc import IntegrityError

from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401
from vexo_lanthor.core import projects
from vexo_lanthor.core.db.events import Events, add_global_handler, remove_global_handler
from vexo_lanthor.core.db.models import ChartSubmission, ProjectRecord
from vexo_lanthor.core.projects import Project
from vexo_lanthor.core.snapshots import SnapshotManager, TimeseriesSnapshotManager

DEFAULT_KEYS = [
    "nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis",
    "debias_pipeline_kpis", "percentage_fn_privileged", "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain",
    "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
]
DATA_RUN = {"percentage_fn_privileged": 0.1, "percentage_fn_unprivileged": 0.3,
            "diff_priv_unpriv_due_mislabel": 0.2, "additional_good_customers_potential_gain": 12, "rows": 100}
DEBIAS_RUN = {"decrease_in_diff_priv_unpriv_due_mislabel": 0.05,
              "decrease_in_nr_customers_mislabeled_due_bias": 3, "percentage_capture_additional_good_customers": 0.4}


@pytest.fixture
def published():
    seen = []

    def record(event_type, *args):
        if event_type in (Events.PROJECT_CREATED, Events.PROJECT_UPDATED, Events.PROJECT_KPIS_UPDATED):
            seen.append((event_type, args))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


class FinalPipeline:
    """Stands in for a debias pipeline: counts being told it is final."""

    def __init__(self):
        self.final_calls = 0

    def assign_final(self):
        self.final_calls += 1


def stored_project(db, name, created, deleted=False, criteria=None):
    row = ProjectRecord(name=name, created=created, deleted=deleted, selection_criteria=criteria)
    db.add(row)
    db.commit()
    return row.id


# ---------------------------------------------------------------------------
# Creation, identity and text forms
# ---------------------------------------------------------------------------


def test_module_exports():
    assert projects.__all__ == ["open", "get_all_projects"]


def test_a_new_project_is_stored_once_with_its_id(db, published):
    project = Project("A", selection_criteria="age > 30")
    assert [event for event, _ in published] == [Events.PROJECT_CREATED]
    assert published[0][1] == (project,)
    row = db.get(ProjectRecord, project.id)
    assert (row.name, row.selection_criteria, row.deleted) == ("A", "age > 30", False)
    assert isinstance(project.snapshots, SnapshotManager) and project.snapshots._project is project
    assert isinstance(project.timeseries_snapshots, TimeseriesSnapshotManager)
    assert project.recommender_snapshots._project is project and project.embeddings_snapshots._project is project
    assert project.run_validated is False


@pytest.mark.parametrize("given_id", ["p1", ""])
def test_a_project_given_an_id_publishes_nothing(published, given_id):
    project = Project("A", _id=given_id)
    assert project.id == given_id and published == []


def test_kpis_default_in_order_and_complete_the_callers_mapping(published):
    project = Project("C", _id="c")
    assert list(json.loads(project.get_kpis())) == DEFAULT_KEYS
    assert project.get_kpis() == json.dumps(project.kpis, indent=2)

    given = {"nr_issues_found": 5}
    seeded = Project("D", _id="d", _kpis=given)
    assert seeded.kpis is given and list(given) == DEFAULT_KEYS and given["nr_issues_found"] == 5
    empty = {}
    assert Project("E", _id="e", _kpis=empty).kpis is not empty
    # Lists are never shared between projects.
    assert project.kpis["types_pipeline_run"] is not Project("F", _id="f").kpis["types_pipeline_run"]


@pytest.mark.parametrize("attribute", ["name", "selection_criteria"])
def test_a_change_is_published_once_and_stored(db, published, attribute):
    project = Project("A", selection_criteria="old")
    published.clear()
    seen_at_publication = []

    def record(event_type, *args):
        seen_at_publication.append(getattr(project, attribute))

    add_global_handler(record)
    try:
        setattr(project, attribute, getattr(project, attribute))
        assert published == []
        setattr(project, attribute, "new")
    finally:
        remove_global_handler(record)
    assert published == [(Events.PROJECT_UPDATED, (project,))]
    assert seen_at_publication[0] == "new"
    db.expire_all()
    assert getattr(db.get(ProjectRecord, project.id), attribute) == "new"


def test_text_forms_and_identity():
    project = Project("<b>x</b>", _id="<i>")
    assert repr(Project("A", _id="p1")) == '<VEXO:Project [p1] "A">'
    assert project._repr_html_() == "\n<h3>&lt;b&gt;x&lt;/b&gt;</h3>\n<p>Project ID: &lt;i&gt;</p>\n"
    assert Project("A", _id="p1") == Project("A", _id="p2")
    assert hash(Project("A", _id="p1")) == hash("A")
    assert Project("A", _id="p1") != "A"


def test_repr_without_id_shows_none():
    project = Project("A", _id="x")
    project.id = None
    assert repr(project) == '<VEXO:Project [None] "A">'


def test_from_json_ignores_selection_criteria_and_needs_both_keys(published):
    project = Project.from_json({"name": "A", "id": "p1", "selection_criteria": "x"})
    assert (project.name, project.id, project.selection_criteria) == ("A", "p1", None) and published == []
    with pytest.raises(KeyError):
        Project.from_json({"name": "A"})


# ---------------------------------------------------------------------------
# Listing and opening
# ---------------------------------------------------------------------------


def test_open_creates_only_when_allowed(db, published):
    with pytest.raises(FileNotFoundError) as caught:
        projects.open("B", create_if_missing=False)
    assert str(caught.value) == "No existing project 'B'"
    assert db.query(ProjectRecord).count() == 0

    created = projects.open("B")
    assert created.id is not None and [e for e, _ in published] == [Events.PROJECT_CREATED]
    reopened = projects.open("B")
    assert reopened == created and reopened is not created and reopened.id == created.id
    assert db.query(ProjectRecord).count() == 1


@pytest.mark.parametrize("name, text", [(5, "5"), (np.int64(7), "7"), (2.5, "2.5")])
def test_a_name_that_is_not_text_is_stored_and_found_as_its_text(db, name, text):
    created = projects.open(name)
    assert created.name == text
    assert db.query(ProjectRecord.name).one() == (text,)
    assert projects.open(text).id == projects.open(name).id == created.id
    assert db.query(ProjectRecord).count() == 1


def test_a_project_cannot_take_the_name_of_another(db):
    first, second = Project("A"), Project("B")
    with pytest.raises(ValueError, match="^Another project is named 'A' already$"):
        second.name = "A"
    assert second.name == "B"
    assert sorted(name for (name,) in db.query(ProjectRecord.name)) == ["A", "B"]
    second.name = "C"
    assert projects.open("C", create_if_missing=False).id == second.id != first.id


def test_one_project_per_name_and_deleted_rows_count(db, published):
    start = datetime.datetime(2024, 1, 1)
    first = stored_project(db, "A", start, criteria="first")
    with pytest.raises(IntegrityError):
        stored_project(db, "A", start + datetime.timedelta(days=1), criteria="second")
    db.rollback()
    gone = stored_project(db, "Gone", start, deleted=True)

    listed = projects.get_all_projects()
    assert sorted(project.name for project in listed) == ["A", "Gone"]
    opened = projects.open("A", create_if_missing=False)
    assert (opened.id, opened.selection_criteria) == (first, "first")
    assert projects.open("Gone", create_if_missing=False).id == gone
    # A project made for a name that is stored already is that stored project.
    assert Project("A").id == first
    assert [event for event, _ in published] == [Events.PROJECT_CREATED] and db.query(ProjectRecord).count() == 2


def test_get_project_record_reads_the_row(db):
    project = Project("A")
    assert project._get_project_record(db).name == "A"
    assert Project("Z", _id="missing")._get_project_record(db) is None


# ---------------------------------------------------------------------------
# KPIs
# ---------------------------------------------------------------------------


def test_counters_add_up_and_every_call_publishes(db, published):
    project = Project("K")
    published.clear()
    project.update_kpis(nr_issues_found=3)
    project.update_kpis(nr_issues_found=4, nr_issues_tested=0)
    project.update_kpis()
    assert project.kpis["nr_issues_found"] == 7 and project.kpis["nr_issues_tested"] == 0
    assert published == [(Events.PROJECT_KPIS_UPDATED, (project, project.kpis))] * 3


def test_pipeline_types_are_kept_distinct(db):
    project = Project("K")
    project.update_kpis(types_pipeline_run=["data", "debias"])
    project.update_kpis(types_pipeline_run=["data", "debias"])
    assert sorted(project.kpis["types_pipeline_run"]) == ["data", "debias"]


def test_data_runs_overwrite_and_debias_runs_assign_the_final_pipeline(db):
    project = Project("K")
    pipeline = FinalPipeline()
    smaller = dict(DATA_RUN, diff_priv_unpriv_due_mislabel=0.01)
    project.update_kpis(data_pipeline_kpis=DATA_RUN)
    project.update_kpis(data_pipeline_kpis=smaller, debias_pipeline_kpis=DEBIAS_RUN, pipeline_object=pipeline)
    assert project.kpis["data_pipeline_kpis"] == [DATA_RUN, smaller]
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == 0.01
    assert project.kpis["debias_pipeline_kpis"][0] is DEBIAS_RUN
    assert pipeline.final_calls == 1
    assert all(project.kpis[key] == value for key, value in DEBIAS_RUN.items())

    table = project.get_kpis_dataframe()
    assert list(table.index) == [0, 1, 2]
    assert table["rows"].tolist()[:2] == [100, 100] and np.isnan(table["rows"].iloc[2])
    assert table["decrease_in_nr_customers_mislabeled_due_bias"].iloc[2] == 3


def test_kpis_dataframe_of_one_data_and_one_debias_run():
    project = Project("K", _id="k")
    assert project.get_kpis_dataframe().empty
    project.kpis["data_pipeline_kpis"].append(DATA_RUN)
    project.kpis["debias_pipeline_kpis"].append(DEBIAS_RUN)
    table = project.get_kpis_dataframe()
    assert list(table.index) == [0, 1]
    assert table["rows"].iloc[0] == 100 and table["decrease_in_nr_customers_mislabeled_due_bias"].iloc[1] == 3


def test_a_debias_run_without_pipeline_fails_after_the_earlier_steps(db, published):
    project = Project("K")
    published.clear()
    with pytest.raises(AttributeError):
        project.update_kpis(types_pipeline_run=["debias"], nr_pipelines_run=1, debias_pipeline_kpis=DEBIAS_RUN)
    assert project.kpis["types_pipeline_run"] == ["debias"] and project.kpis["nr_pipelines_run"] == 1
    assert project.kpis["debias_pipeline_kpis"] == [DEBIAS_RUN]
    assert project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0 and published == []


def test_a_data_run_missing_a_key_fails_and_publishes_nothing(db, published):
    project = Project("K")
    published.clear()
    with pytest.raises(KeyError):
        project.update_kpis(data_pipeline_kpis={"percentage_fn_privileged": 0.5})
    assert project.kpis["percentage_fn_privileged"] == 0.5 and published == []


class KeepsBestDebias(Project):
    def get_final_pipeline(self):
        return "final"


@pytest.mark.parametrize("decrease, replaced", [(0.01, False), (0.05, True), (0.09, True)])
def test_a_final_pipeline_keeps_the_better_debias_run(db, decrease, replaced):
    project = KeepsBestDebias("K")
    project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] = 0.05
    pipeline = FinalPipeline()
    run = dict(DEBIAS_RUN, decrease_in_diff_priv_unpriv_due_mislabel=decrease)
    project.update_kpis(debias_pipeline_kpis=run, pipeline_object=pipeline)
    assert project.kpis["debias_pipeline_kpis"] == [run]
    assert pipeline.final_calls == int(replaced)
    assert project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == (decrease if replaced else 0.05)


# ---------------------------------------------------------------------------
# Data summary
# ---------------------------------------------------------------------------


def test_submit_data_summary_stores_the_histograms_of_the_table(db):
    frame = pd.DataFrame({"age": np.arange(40) % 7, "city": ["Oslo", "Lima"] * 20, "approved": [0, 1] * 20})
    Project("S").submit_data_summary(frame)
    (row,) = db.query(ChartSubmission).all()
    assert list(row.summary) == ["age", "city", "approved"]
    assert row.summary["approved"] == [["0", "1"], [20, 20]]


@pytest.mark.parametrize("frame", [pd.DataFrame({"a": [], "b": []}), pd.DataFrame({"a": [1, 2]})])
def test_submit_data_summary_refuses_tables_it_cannot_chart(frame):
    with pytest.raises(ValueError, match=re.escape(f"shape {frame.shape}")):
        Project("S", _id="s").submit_data_summary(frame)


def test_a_debias_run_marks_a_real_pipeline_final(db):
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

    pipeline = Pipeline(name="debias", steps=[])
    project = Project("K")
    project.update_kpis(debias_pipeline_kpis=DEBIAS_RUN, pipeline_object=pipeline)
    assert pipeline.final is True
    assert project.kpis["percentage_capture_additional_good_customers"] == 0.4
