"""`VexoV1ContextAwareRunner`: runs one catalogue test on the objects of one code scan.

Univariate and data-pattern tests run a built-in test on the scanned data state. Every other test
builds analysis datasets and a model wrapper from the scanned states, adds a snapshot of them to the
project named after the test's alias, and runs the snapshot scan named like the test (or, for Great
Expectations tests, the expectation named like the alias). The run is then logged, reported to
telemetry and handed to the root-cause recommender, each when the runner or the caller provides one.
"""

from __future__ import annotations

import copy
import uuid
import warnings
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Optional, Union

import pandas as pd

from vexo_lanthor.core import projects
from vexo_lanthor.core._gx_adapter import apply_expectation, has_expectation
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from vexo_lanthor.core.datasets.utils import detect_mixed_types
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.snapshots.snapshots import SCAN_OPERATIONS
from vexo_lanthor.engine.entities.results import EntityTestResult
from vexo_lanthor.engine.entities.test_config import Category, EntityTest
from vexo_lanthor.engine.implementations.runners.engine_scans import ENGINE_SCANS
from vexo_lanthor.engine.interfaces.rca import AbstractRCARecommender
from vexo_lanthor.engine.interfaces.runners import ContextAwareAbstractRunner

if TYPE_CHECKING:
    from vexo_lanthor.core.datasets import AbstractDataset
    from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
    from vexo_lanthor.engine.interfaces.db import StorageTestLogs
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
    from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry

BUILT_IN_CATEGORIES = (Category.UNIVARIATE, Category.DATA_PATTERNS)
# The parameters naming scanned objects, removed (in this order) before a scan gets the rest.
DATA_PARAMETERS = ("dataset", "comparison_dataset", "comparison_dataset_label", "dataset_label", "model")


class ChangedAfterItsLineError(ValueError):
    """A test would read a state whose object changed after its line by a statement the scan did not see:
    the values it holds are later ones, not its line's."""


def refuse_changed_after_line(scan: Any, parameters: dict[str, Any]) -> None:
    """Check the line digests of the states a test's parameters name (a model's own data states too), and
    refuse, with the guard's sentence, a test that would read one changed after its line unseen."""
    check = getattr(scan, "check_line_digests", None)
    changed_unseen = getattr(scan, "changed_unseen", None)
    if check is None or changed_unseen is None:
        return
    ids = [parameters[key] for key in DATA_PARAMETERS if key != "model" and type(parameters.get(key)) is int]
    states = [state for state in map(scan.get_dataframe_state_by_object_id, ids) if state is not None]
    model_id = parameters.get("model")
    model = scan.get_model_state_by_object_id(model_id) if type(model_id) is int else None
    if model is not None:
        states += [state for state in (model.training_dataset, model.training_labels, *model.validation_dataset,
                                       *model.validation_labels) if state is not None]
    check(states)
    marked = [changed_unseen(object_id) for object_id in ids]
    marked += [state for state in states if state.release is not None and getattr(state.release, "changed_unseen", False)]
    for state in marked:
        if state is not None:
            raise ChangedAfterItsLineError(f"{state.release.text}: the test does not read its later values as "
                                           f"that line's")
# The scans for which a model's training data is the base dataset and its validation data the comparison.
COMPARISON_SCANS = (
    "scan_target_leakage_comparison",
    "scan_concept_drift_metrics_rca",
    "scan_concept_drift_metrics",
    "scan_target_drift_metrics_rca",
    "scan_target_drift_metrics",
    "scan_drift_metrics_rca",
    "scan_drift_metrics",
)
DATASET_ISSUE = "Dataset issue with the raw dataset"
DATASET_PARSE_FAILURE = "Failed to parse dataset to vexo 1.x format"
MODEL_PARSE_FAILURE = "Failed to parse model to vexo 1.x format"


def _now() -> datetime:
    return datetime.now(timezone.utc)


def _one_column_table(table: Union[pd.DataFrame, pd.Series]) -> pd.DataFrame:
    return table.to_frame() if isinstance(table, pd.Series) else table


def _as_text(column: pd.Series) -> pd.Series:
    """The column's present values as their text, missing values left missing."""
    return column.astype(str).where(column.notna(), None)


def _mixed_columns_as_text(table: Union[pd.DataFrame, pd.Series]) -> Union[pd.DataFrame, pd.Series]:
    """The table with every column of mixed value types (texts beside integers) read as text.

    The dataset builder refuses such columns, which would stop every test of the table, also the ones
    that look for the mixing itself; read as text, each test runs, and a value written as a number
    among codes stays visible to the checks for mixed numbers and characters.
    """
    mixed = detect_mixed_types(table)
    if not mixed:
        return table
    if isinstance(table, pd.Series):
        return _as_text(table)
    converted = table.copy()
    for position, label in enumerate(table.columns):
        if label in mixed:
            converted.isetitem(position, _as_text(table.iloc[:, position]))
    return converted


# What a target is called in a test's dataset when its state has no name of its own for it.
TARGET_NAME = "target"


def _free_name(wanted: str, taken: set) -> str:
    name, number = wanted, 0
    while name in taken:
        number += 1
        name = f"{wanted}_{number}"
    return name


def _target_apart_from_features(
    features: Union[pd.DataFrame, pd.Series], labels: Union[pd.DataFrame, pd.Series],
    features_state: Optional[AbstractDataState], labels_state: Optional[AbstractDataState],
) -> Union[pd.DataFrame, pd.Series]:
    """The labels, renamed apart from the features when their state made their names up.

    Target and features are told apart by the states they come from, never by a made-up name: a plain
    array of labels and the first column of a plain feature matrix are both "column 1" of their arrays,
    a name that says nothing of what either holds. Such a target takes a name no feature has; the
    features keep theirs (the root-cause walk matches them in the states before). A name the user gave
    (a frame's column handed as the labels) that is also a feature's is left for the refusal to name.
    """
    if labels_state is None or labels_state is features_state or labels_state.names_its_own_columns:
        return labels
    taken = set(_one_column_table(features).columns)
    columns = [labels.name] if isinstance(labels, pd.Series) else list(labels.columns)
    if taken.isdisjoint(columns):
        return labels
    renamed = []
    for _column in columns:
        renamed.append(_free_name(TARGET_NAME, taken))
        taken.add(renamed[-1])
    return labels.rename(renamed[0]) if isinstance(labels, pd.Series) else labels.set_axis(renamed, axis=1)


def _refuse_target_among_features(features: pd.DataFrame, labels: Union[pd.DataFrame, pd.Series]) -> None:
    names = [labels.name] if isinstance(labels, pd.Series) else list(labels.columns)
    shared = [name for name in names if name in features.columns]
    if shared:
        listed = ", ".join(repr(name) for name in shared)
        raise ValueError(f"The target column {listed} is also among the features: drop it from the features "
                         "or test the features without it.")


# The rows a model is tried on to see whether it reads a column.
_TRIAL_ROWS = 5


def _without_target_the_model_does_not_read(
    features: pd.DataFrame, labels: Union[pd.DataFrame, pd.Series], model: Any
) -> pd.DataFrame:
    """The features without the target columns among them, when the model predicts on them so.

    A model fitted on the whole frame, the target among its columns, whose transformer picks the columns
    it reads (a `ColumnTransformer` over named columns), never reads the target: its tests take the
    features without it. A model that cannot predict without the column keeps it, and the target
    is then refused by name.
    """
    names = [labels.name] if isinstance(labels, pd.Series) else list(labels.columns)
    shared = [name for name in names if name in features.columns]
    if not shared or model is None or not callable(getattr(model, "predict", None)):
        return features
    without = features.drop(columns=shared)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model.predict(without.head(_TRIAL_ROWS))
    except Exception:
        return features
    return without


def _squeezed_table(state: Optional[AbstractDataState]) -> Any:
    return None if state is None else state.dataframe.squeeze(axis=1)


def _table(state: Optional[AbstractDataState]) -> Optional[pd.DataFrame]:
    return None if state is None else state.dataframe


class VexoV1ContextAwareRunner(ContextAwareAbstractRunner):
    def __init__(
        self,
        code_scan_results: AbstractCodeScannerResult,
        rca_recommender: Optional[AbstractRCARecommender] = None,
        telemetry: Optional[BaseTelemetry] = None,
    ) -> None:
        self.code_scan_results = code_scan_results
        self.rca_recommender = rca_recommender
        self.telemetry = telemetry

    def run(
        self,
        test_config: EntityTest,
        line_no: Optional[int] = None,
        logs_storage: Optional[StorageTestLogs] = None,
    ) -> EntityTestResult:
        """Run the test; every failure reaches the caller, and a run that fails is neither stored,
        reported nor handed to the root-cause recommender."""
        test_name = test_config.alias
        # The caller's test and its very parameter mapping: the run works on a copy, so the record keeps
        # every parameter, the scanned-object ones included.
        result = EntityTestResult(
            run_id=uuid.uuid4(),
            test_name=test_name,
            test_params=test_config.parameters,
            test_started=_now(),
            test=test_config,
        )
        test = copy.deepcopy(test_config)
        refuse_changed_after_line(self.code_scan_results, test.parameters)
        if test.category in BUILT_IN_CATEGORIES:
            self._run_built_in(test, result)
        else:
            self._run_through_analysis(test, test_name, result)
        if logs_storage is not None:
            result.format_issue_summary()
            logs_storage.store(result)
        if self.telemetry:
            self.telemetry.event(event_type="test", label=test_name)
        if self.rca_recommender is not None:
            result.rca_config = self.rca_recommender.recommend(result)
        return result

    def _run_built_in(self, test: EntityTest, result: EntityTestResult) -> None:
        implementation = test.test
        if implementation is None:
            raise NotImplementedError(f"Test: {test.name} is not implemented")
        state = self.code_scan_results.get_dataframe_state_by_object_id(test.parameters.get("dataset"))
        del test.parameters["dataset"]
        result.result = implementation(dataset=state, **test.parameters)
        result.test_ran = True
        result.test_finished = _now()

    def _run_through_analysis(self, test: EntityTest, test_name: str, result: EntityTestResult) -> None:
        dataset, comparison_dataset, model = self._analysis_inputs(test)
        project = projects.open(name=test_name)
        snapshot = project.snapshots.create(
            name=test_name, dataset=dataset, comparison_dataset=comparison_dataset, model=model
        )
        for key in DATA_PARAMETERS:
            test.parameters.pop(key, None)
        params = test.parameters
        if test.category == Category.GREAT_EXPECTATIONS:
            validator = snapshot.get_validator()
            # Only expectations: a validator has other operations (saving, removing, ...) that a test
            # configuration must not reach.
            if has_expectation(validator, test_name):
                apply_expectation(validator, test_name, params)
                segments, issues, issue_summary = snapshot.scan_expectations(validator=validator)
                result.test_ran, result.test_finished = True, _now()
                result.result = (segments, issues, issue_summary)
            else:
                result.test_ran, result.test_finished, result.result = False, _now(), None
            return
        # Only the snapshot's scans run by name; any other attribute would be reachable otherwise.
        if test.name in ENGINE_SCANS:
            segments, issues, issue_summary = ENGINE_SCANS[test.name].scan(snapshot=snapshot, **params)
        elif test.name in SCAN_OPERATIONS:
            segments, issues, issue_summary = getattr(snapshot, test.name)(**params)
        else:
            raise ValueError(f'Unable to find appropriate test for "{test_name}"')
        result.test_ran, result.test_finished = True, _now()
        result.result = (segments, issues, issue_summary)

    def _analysis_inputs(
        self, test: EntityTest
    ) -> tuple[Optional[AbstractDataset], Optional[AbstractDataset], Optional[Model]]:
        """The base dataset, the comparison dataset and the model wrapper the test's parameters name."""
        parameters_metadata = test.metadata.get("parameters")
        parameters = test.parameters
        dataset = self._construct_v1_dataset(
            self.code_scan_results, "dataset", "dataset_label", parameters, parameters_metadata
        )
        comparison_dataset = self._construct_v1_dataset(
            self.code_scan_results, "comparison_dataset", "comparison_dataset_label", parameters, parameters_metadata
        )
        model = None
        if parameters.get("model"):
            try:
                model_state = self.code_scan_results.get_model_state_by_object_id(parameters["model"])
                if model_state is not None:
                    model = Model(model_architecture=model_state.value, model_fitted=model_state.value)
                    first_validation = model_state.first_validation_pair()
                    if test.name in COMPARISON_SCANS:
                        if dataset is None:
                            dataset = _dataset_from_states(model_state.training_dataset, model_state.training_labels)
                        if comparison_dataset is None:
                            comparison_dataset = _dataset_from_states(*first_validation)
                    elif dataset is None:
                        dataset = _dataset_from_states(*first_validation)
                        comparison_dataset = None
            except Exception as error:
                raise Exception([Exception(MODEL_PARSE_FAILURE), error])
        return dataset, comparison_dataset, model

    @staticmethod
    def _get_filtered_dataframe_or_series(
        parameters_metadata: Optional[dict[str, dict[str, Any]]],
        adataframe_state: AbstractDataState,
        parameter_name: str,
    ) -> Union[pd.DataFrame, pd.Series]:
        """The state's table, limited to the columns its parameter's feature filter names (in table order)."""
        feature_filter = None
        if parameters_metadata is not None and isinstance(parameters_metadata, dict) and (
            parameter_name in parameters_metadata
        ):
            feature_filter = parameters_metadata[parameter_name].get("features")
        table = adataframe_state.dataframe
        if isinstance(feature_filter, list) and isinstance(table, pd.DataFrame):
            wanted = set(feature_filter)
            table = table[[column for column in table.columns if column in wanted]]
        return table

    @staticmethod
    def _construct_v1_dataset(
        code_scan_results: AbstractCodeScannerResult,
        dataset_features_name: str,
        dataset_label_name: str,
        parameters: dict[str, Any],
        parameters_metadata: Optional[dict[str, dict[str, Any]]],
    ) -> Optional[AbstractDataset]:
        """The dataset of a features parameter and its labels; None when no features state is named.

        Builder errors come back wrapped as a dataset issue, every other error as a parse failure.
        """
        features_id = parameters.get(dataset_features_name)
        if not features_id:
            return None
        try:
            features_state = code_scan_results.get_dataframe_state_by_object_id(features_id)
            if features_state is None:
                return None
            features = VexoV1ContextAwareRunner._get_filtered_dataframe_or_series(
                parameters_metadata, features_state, dataset_features_name
            )
            labels = None
            if dataset_label_name in parameters:
                labels_state = code_scan_results.get_dataframe_state_by_object_id(parameters[dataset_label_name])
                if labels_state is not None:
                    labels = VexoV1ContextAwareRunner._get_filtered_dataframe_or_series(
                        parameters_metadata, labels_state, dataset_label_name
                    )
            features = _mixed_columns_as_text(features)
            if labels is not None:
                labels = _target_apart_from_features(features, _mixed_columns_as_text(labels), features_state,
                                                    labels_state)
                model_state = (code_scan_results.get_model_state_by_object_id(parameters["model"])
                               if parameters.get("model") else None)
                features = _without_target_the_model_does_not_read(
                    _one_column_table(features), labels, getattr(model_state, "value", None))
                _refuse_target_among_features(_one_column_table(features), labels)
                return SimpleDatasetBuilder.datasets(
                    validation_features=_one_column_table(features), validation_target=labels
                )
            label = parameters.get("label")
            if label is None or isinstance(label, str):
                return SimpleDatasetBuilder.dataset(features=_one_column_table(features), label=label)
            raise TypeError(f"Dataset label (name) has unknown type '{type(label)}'")
        except (DatasetError, ValueError) as error:
            raise Exception([Exception(DATASET_ISSUE), error])
        except Exception as error:
            raise Exception([Exception(DATASET_PARSE_FAILURE), error])


def _dataset_from_states(
    features_state: Optional[AbstractDataState], labels_state: Optional[AbstractDataState]
) -> AbstractDataset:
    """A validation-only dataset from a model's own data states: whole tables, labels as a series."""
    features, labels = _table(features_state), _squeezed_table(labels_state)
    if features is not None and labels is not None:
        labels = _target_apart_from_features(features, labels, features_state, labels_state)
    return SimpleDatasetBuilder.datasets(validation_features=features, validation_target=labels)
