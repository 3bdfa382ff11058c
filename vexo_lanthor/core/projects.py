"""Define user facing project API

A project groups its snapshots (through its four snapshot managers), its KPIs
and a selection criterion; creation and changes are published on the event
bus, whose store handlers write the ``project`` table.
"""

from __future__ import annotations

import html
import json
from typing import Any, Dict, List, Optional

import pandas as pd
from sqlalchemy.orm import Session

from vexo_lanthor.core.db.events import Events, handle_event
from vexo_lanthor.core.db.handlers import project_name_text
from vexo_lanthor.core.db.models import ProjectRecord, get_session
from vexo_lanthor.core.db.models.session import store_operation
from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager
from vexo_lanthor.core.snapshots.recommender_snapshots import RecommenderSnapshotManager
from vexo_lanthor.core.snapshots.snapshots import SnapshotManager
from vexo_lanthor.core.snapshots.timeseries_snapshot import TimeseriesSnapshotManager

__all__ = ["open", "get_all_projects"]

_DATA_KPIS = (
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "additional_good_customers_potential_gain",
)
_DEBIAS_KPIS = (
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
)


def _default_kpis() -> Dict[str, Any]:
    # A new mapping with new lists on every call: no list is shared between projects.
    return {
        "nr_issues_found": 0,
        "nr_issues_tested": 0,
        "nr_pipelines_run": 0,
        "types_pipeline_run": [],
        "data_pipeline_kpis": [],
        "debias_pipeline_kpis": [],
        "percentage_fn_privileged": 0,
        "percentage_fn_unprivileged": 0,
        "diff_priv_unpriv_due_mislabel": 0,
        "additional_good_customers_potential_gain": 0,
        "decrease_in_diff_priv_unpriv_due_mislabel": 0,
        "decrease_in_nr_customers_mislabeled_due_bias": 0,
        "percentage_capture_additional_good_customers": 0,
    }


class Project:
    """VEXO Project object"""

    def __init__(
        self,
        name: str,
        _id: Optional[str] = None,
        _kpis: Optional[Dict[str, Any]] = None,
        selection_criteria: Optional[str] = None,
    ):
        # Names are text: a number is kept, stored and compared as its text.
        self._name = project_name_text(name)
        self.id = _id
        self.snapshots = SnapshotManager(self)
        self.recommender_snapshots = RecommenderSnapshotManager(self)
        self.embeddings_snapshots = EmbeddingsSnapshotManager(self)
        self.timeseries_snapshots = TimeseriesSnapshotManager(self)
        self.run_validated = False
        # The caller's own mapping is completed in place, not copied.
        self.kpis = _kpis if _kpis else {}
        for key, value in _default_kpis().items():
            self.kpis.setdefault(key, value)
        self._selection_criteria = selection_criteria
        # Last, so the store's handler sees the whole project; it sets `id`.
        if _id is None:
            handle_event(Events.PROJECT_CREATED, self)

    @property
    def name(self) -> str:
        """Get project name"""
        return self._name

    @name.setter
    def name(self, new_value: str) -> None:
        """Set project name"""
        new_value = project_name_text(new_value)
        if new_value != self._name:
            old_value, self._name = self._name, new_value
            try:
                handle_event(Events.PROJECT_UPDATED, self)
            except BaseException:
                # The store refused the change: the object keeps the stored name.
                self._name = old_value
                raise

    @property
    def selection_criteria(self) -> Optional[str]:
        """Get project selection_criteria"""
        return self._selection_criteria

    @selection_criteria.setter
    def selection_criteria(self, new_value: Optional[str]) -> None:
        """Set project selection_criteria"""
        if new_value != self._selection_criteria:
            self._selection_criteria = new_value
            handle_event(Events.PROJECT_UPDATED, self)

    def __repr__(self) -> str:
        return f'<VEXO:Project [{self.id}] "{self.name}">'

    def _repr_html_(self) -> str:
        """HTML Representation of our project for displaying in notebooks"""
        # Escaped: a name is user text and must never become markup or script.
        name = html.escape(str(self.name))
        project_id = html.escape(str(self.id))
        return f"\n<h3>{name}</h3>\n<p>Project ID: {project_id}</p>\n"

    @classmethod
    def from_record(cls, record: ProjectRecord) -> Project:
        """Create a project instance from a DB record"""
        return cls(name=record.name, _id=record.id, selection_criteria=record.selection_criteria)

    @classmethod
    def from_json(cls, record: Dict[str, Any]) -> Project:
        """Create a project instance from JSON"""
        return cls(name=record["name"], _id=record["id"])

    def __hash__(self) -> int:
        """Projects hashed based on their name"""
        return hash(self.name)

    def __eq__(self, o: object) -> bool:
        """Projects with matching names are considered the same"""
        if not isinstance(o, Project):
            return False
        return self.name == o.name

    def _get_project_record(self, session: Session) -> Optional[ProjectRecord]:
        return session.get(ProjectRecord, self.id)

    # ------------------------------------------------------------------ KPIs

    def get_initial_pipeline(self) -> Any:
        return None

    def get_final_pipeline(self) -> Any:
        return None

    def update_kpis(
        self,
        types_pipeline_run: Optional[List[str]] = None,
        nr_pipelines_run: Optional[int] = None,
        nr_issues_found: Optional[int] = None,
        nr_issues_tested: Optional[int] = None,
        data_pipeline_kpis: Optional[Dict[str, Any]] = None,
        debias_pipeline_kpis: Optional[Dict[str, Any]] = None,
        pipeline_object: Any = None,
    ) -> None:
        # Each argument counts only when truthy.  Changes made before a failing
        # step stay in `kpis`; the event goes out only when every step ran.
        kpis = self.kpis
        if types_pipeline_run:
            kpis["types_pipeline_run"].extend(types_pipeline_run)
        # Distinct entries, first appearance first.
        kpis["types_pipeline_run"] = list(dict.fromkeys(kpis["types_pipeline_run"]))

        for key, amount in (
            ("nr_pipelines_run", nr_pipelines_run),
            ("nr_issues_found", nr_issues_found),
            ("nr_issues_tested", nr_issues_tested),
        ):
            if amount:
                kpis[key] = kpis[key] + amount

        if data_pipeline_kpis:
            kpis["data_pipeline_kpis"].append(data_pipeline_kpis)
        if debias_pipeline_kpis:
            kpis["debias_pipeline_kpis"].append(debias_pipeline_kpis)

        if debias_pipeline_kpis and not self.get_final_pipeline():
            pipeline_object.assign_final()
            self._copy_kpis(debias_pipeline_kpis, _DEBIAS_KPIS)
        if (
            debias_pipeline_kpis
            and self.get_final_pipeline()
            and kpis[_DEBIAS_KPIS[0]] <= debias_pipeline_kpis[_DEBIAS_KPIS[0]]
        ):
            pipeline_object.assign_final()
            self._copy_kpis(debias_pipeline_kpis, _DEBIAS_KPIS)

        if data_pipeline_kpis and not self.get_initial_pipeline():
            self._copy_kpis(data_pipeline_kpis, _DATA_KPIS)
        if (
            data_pipeline_kpis
            and self.get_initial_pipeline()
            and kpis[_DATA_KPIS[2]] <= data_pipeline_kpis[_DATA_KPIS[2]]
        ):
            self._copy_kpis(data_pipeline_kpis, _DATA_KPIS)

        handle_event(Events.PROJECT_KPIS_UPDATED, self, kpis)

    def _copy_kpis(self, source: Dict[str, Any], keys: tuple[str, ...]) -> None:
        for key in keys:
            self.kpis[key] = source[key]

    def get_kpis(self) -> str:
        """Get all KPIs from the project"""
        return json.dumps(self.kpis, indent=2)

    def get_kpis_dataframe(self) -> pd.DataFrame:
        """Return a DataFrame with kpis from the DataPipelines and DebiasPipelines"""
        runs = [self.kpis.get("data_pipeline_kpis"), self.kpis.get("debias_pipeline_kpis")]
        # Empty tables are left out of the stacking: pandas warns about them
        # and they add no rows or columns.
        tables = [pd.DataFrame.from_dict(history) for history in runs if history]
        if not tables:
            return pd.DataFrame()
        result = pd.concat(tables)
        result.reset_index(drop=True, inplace=True)
        return result

    def submit_data_summary(self, data: pd.DataFrame) -> None:
        """Create histogram data and submit to remote dashboard"""
        from vexo_lanthor.core.charting import generate_summary_histograms
        from vexo_lanthor.core.datasets import SimpleDatasetBuilder

        rows, columns = data.shape
        if rows == 0 or columns < 2:
            raise ValueError(
                f"A data summary needs a table with rows and at least two columns; this one has shape {data.shape}."
            )
        # The last column is the target, the others the features.  The
        # summary is stored by content checksum, so no project id goes along.
        dataset = SimpleDatasetBuilder.dataset(data)
        generate_summary_histograms(dataset)


@store_operation
def get_all_projects() -> List[Project]:
    """Return a list of all projects"""
    session = get_session()
    # Rows marked deleted are listed too.  Creation time, then id, decides
    # which of several rows with one name wins, on every backend.
    rows = session.query(ProjectRecord).order_by(ProjectRecord.created, ProjectRecord.id).all()
    # Projects are equal by name: the first row of each name is kept.
    return list(dict.fromkeys(Project.from_record(row) for row in rows))


def open(name: str, create_if_missing: bool = True) -> Project:
    """Open a project, creating it if desired

    :param name: the project's name.
    :param create_if_missing: Create this project if it can't be found?
    """
    name = project_name_text(name)
    for project in get_all_projects():
        if project.name == name:
            return project
    if create_if_missing:
        return Project(name)
    raise FileNotFoundError(f"No existing project '{name}'")
