"""`MixedDatatypesTestRecommender`: the catalogue's mixed-datatype tests for what a data state's columns hold.

One sample of at most 1,000 rows is drawn per call (seeded, so a state gets the same sample every
time) and seven checks run on it, in order: dates written as text, UUIDs, numbers written as text and
columns of distinct values, text in one letter case, text with separators, text whose encoding can be
tested, and e-mail addresses. A check that finds columns binds the templates naming its metric in their
"metric_filter" (the date check: the templates for date features) to the state and those columns.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Hashable
from typing import TYPE_CHECKING, Any, Union
from uuid import UUID

import numpy as np
import pandas as pd

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.entities.test_config import Category, TestFeatureType
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender
from vexo_lanthor.kernels.text import EMAIL_PATTERN

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest

# Hyphen-minus, low line, full stop, colon, vertical line, solidus, reverse solidus, semicolon, comma,
# and any white space.
SEPARATOR_CLASS = r"[-_.:|/\\;,\s]"


class MixedDatatypesTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState
    input_state_sample_size = 1000

    def recommend(
        self, state: AbstractDataState, target_state: Union[State, list[State], None] = None
    ) -> list[EntityTest]:
        sample = self._get_sample(state)
        tests: list[EntityTest] = []
        for check in (self._recommend_datetime_tests, self._recommend_uuid_test, self._recommend_tests_for_numerics,
                      self._recommend_mixed_capitalisation_test, self._recommend_separators_test,
                      self._recommend_encodings_tests, self._recommend_emails_tests):
            tests.extend(check(state, sample))
        return tests

    def _get_sample(self, state: AbstractDataState, seed: int = 42) -> pd.DataFrame:
        """The state's table when it has fewer rows than the sample size, else that many rows drawn with `seed`
        (a table of exactly the sample size comes back shuffled)."""
        frame = state.dataframe  # built once: every read converts or copies the whole value
        if len(frame) < self.input_state_sample_size:
            return frame
        return frame.sample(self.input_state_sample_size, random_state=np.random.default_rng(seed=seed))

    # --- dates, numbers and distinct values ------------------------------------

    def _recommend_datetime_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        """Object columns with at least one value that reads as a date."""
        date_columns = []
        with warnings.catch_warnings():
            # pandas warns when it cannot infer one layout for arbitrary text; a single date is the answer.
            warnings.simplefilter(action="ignore", category=UserWarning)
            for label in sample.columns:
                column = sample[label]
                if column.dtype == "object" and not pd.to_datetime(column, errors="coerce").isnull().all():
                    date_columns.append(label)
        if not date_columns:
            return []
        return self._get_date_format_tests(state, features=date_columns)

    def _get_date_format_tests(self, state: AbstractDataState, features: list[Hashable]) -> list[EntityTest]:
        """Every template for date features, bound to the state and `features`."""
        return [
            template.create_entity(state, features)
            for template in self.test_pool_config.lookup_dict[Category.MIXED_DATATYPES]
            if TestFeatureType.DATETIME in template.feature_type
        ]

    def _recommend_tests_for_numerics(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        """Object columns whose every value reads as a number, and columns without a repeated value."""
        features_mixed_num: list[Hashable] = []
        features_unique_int: list[Hashable] = []
        for label in sample.columns:
            column = sample[label]
            if column.dtype == "object" and not pd.to_numeric(column, errors="coerce").isna().any():
                features_mixed_num.append(label)
            try:
                if column.is_unique:
                    features_unique_int.append(label)
            except TypeError:
                # Values that cannot be hashed (lists, dictionaries) cannot be told apart.
                continue
        tests = []
        if features_mixed_num:
            tests.extend(self._all_naming("check_mixed_numbers_characters", state, features_mixed_num))
        if features_unique_int:
            tests.extend(self._all_naming("check_unique_integers", state, features_unique_int))
        return tests

    # --- identifiers and text forms --------------------------------------------

    def _recommend_uuid_test(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        """Object columns whose every value (missing ones included) is a UUID in text form."""

        def is_valid_uuid(val: Any) -> bool:
            try:
                UUID(str(val))
                return True
            except (ValueError, TypeError):
                return False

        columns = _matching_object_columns(sample, lambda column: column.apply(is_valid_uuid).all(), guarded=False)
        return self._first_naming("check_valid_uuid", state, columns)

    def _recommend_mixed_capitalisation_test(self, state: AbstractDataState,
                                             sample: pd.DataFrame) -> list[EntityTest]:
        """Object columns whose text values are all upper case, or all lower case."""
        columns = _matching_object_columns(
            sample, lambda column: column.str.isupper().all() or column.str.islower().all(), guarded=True)
        return self._first_naming("check_mixed_capitalisation", state, columns)

    def _recommend_separators_test(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        """Object columns whose every text value holds a separator character."""
        columns = _matching_object_columns(sample, lambda column: column.str.contains(SEPARATOR_CLASS).all(),
                                           guarded=True)
        return self._first_naming("different_separators_count", state, columns)

    def _recommend_encodings_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        """Every object column."""
        columns = _matching_object_columns(sample, lambda column: True, guarded=False)
        return self._first_naming("check_utf_8_encoding", state, columns)

    def _recommend_emails_tests(self, state: AbstractDataState, sample: pd.DataFrame) -> list[EntityTest]:
        """Object columns whose every value is text matching the e-mail pattern."""
        columns = _matching_object_columns(sample, lambda column: column.str.match(EMAIL_PATTERN, na=False).all(),
                                           guarded=True)
        return self._first_naming("check_unique_emails", state, columns)

    # --- templates ---------------------------------------------------------------

    def _all_naming(self, metric: str, state: AbstractDataState, columns: list[Hashable]) -> list[EntityTest]:
        """Every template whose "metric_filter" names `metric`, bound to the state and `columns`."""
        return [
            template.create_entity(state, columns)
            for template in self.test_pool_config.lookup_dict[Category.MIXED_DATATYPES]
            if metric in template.parameters["metric_filter"]
        ]

    def _first_naming(self, metric: str, state: AbstractDataState, columns: list[Hashable]) -> list[EntityTest]:
        """The first template whose "metric_filter" names `metric`, bound to the state and `columns`; none
        when no column matched or no template names the metric."""
        if not columns:
            return []
        for template in self.test_pool_config.lookup_dict[Category.MIXED_DATATYPES]:
            if metric in template.parameters["metric_filter"]:
                return [template.create_entity(state, columns)]
        return []


def _matching_object_columns(sample: pd.DataFrame, rule: Callable[[pd.Series], Any],
                             guarded: bool) -> list[Hashable]:
    """The labels of the object columns for which `rule` holds, in column order.

    A guarded check skips a column whose examination raises AttributeError: pandas' text accessor refuses
    an object column without text, and a repeated label selects a table, which has no dtype.
    """
    matching = []
    for label in sample.columns:
        try:
            column = sample[label]
            if column.dtype == "object" and rule(column):
                matching.append(label)
        except AttributeError:
            if not guarded:
                raise
    return matching
