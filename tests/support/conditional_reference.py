"""The counting form of the conditional target tables, kept as the oracle their class-code form must equal."""

from collections import Counter
from typing import Any, Dict, List, Tuple

import numpy as np

from vexo_lanthor.core.datasets.utils import (
    MISSING_CLASS,
    _as_numbers,
    class_keys,
    calculate_conditionals_from_counter,
)


def reference_conditional_probs(
    base_dataset,
    comparison_dataset,
    number_of_bins: int = 10,
) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    """The counting form the table code replaced: Counters and per-row lists (the oracle of the equality test).

    Categorical columns are counted by value, every other column by its quantile
    bin (1 .. number_of_bins) over both datasets together; both tables of a
    feature have the same rows and columns in the same order. Missing values form
    one class of their own (`MISSING_CLASS`, the last row or column), present in
    both tables whenever either dataset has one; bin edges ignore them.
    """

    def get_counter_values(values, all_values, is_categorical: bool = True) -> Tuple[Counter, List[Any]]:
        if is_categorical:
            keys = class_keys(values)
            values_counter = Counter(keys)
            for value in class_keys(all_values):
                if value not in values_counter:
                    values_counter[value] = 0
            return values_counter, keys
        probabilities = [k / number_of_bins for k in range(number_of_bins)]
        all_numbers = _as_numbers(all_values)
        numbers = _as_numbers(values)
        # A single NaN among the values would make every edge NaN and put all the
        # other values in one bin, so the edges come from the values that are present.
        present = all_numbers[~np.isnan(all_numbers)]
        edges = np.quantile(present, probabilities) if len(present) else np.full(number_of_bins, np.nan)
        digitized_values_list = np.digitize(numbers, edges).tolist()
        missing = np.isnan(numbers)
        if missing.any():
            digitized_values_list = [
                MISSING_CLASS if gone else bin_number for bin_number, gone in zip(digitized_values_list, missing)
            ]
        values_counter = Counter(digitized_values_list)
        if np.isnan(all_numbers).any() and MISSING_CLASS not in values_counter:
            values_counter[MISSING_CLASS] = 0
        return values_counter, digitized_values_list

    def complete_bins(counter: Counter) -> None:
        for bin_number in range(1, number_of_bins + 1):
            if bin_number not in counter:
                counter[bin_number] = 0

    conditional_dict: Dict[str, Tuple[np.ndarray, np.ndarray]] = {}

    base_target, comparison_target = base_dataset.target, comparison_dataset.target
    target_values_all = list(base_target) + list(comparison_target)
    sides = []
    for dataset, target in ((base_dataset, base_target), (comparison_dataset, comparison_target)):
        target_is_categorical = dataset.is_target_categorical()
        counter, values = get_counter_values(target, target_values_all, target_is_categorical)
        if not target_is_categorical:
            # Completed like a binned feature, so both tables have a row per bin.
            complete_bins(counter)
        sides.append((dataset, counter, values))

    categorical_features = base_dataset.categorical_features
    for feature_name in base_dataset.feature_names:
        feature_values = [dataset.feature(feature_name) for dataset, _, _ in sides]
        feature_values_all = list(feature_values[0]) + list(feature_values[1])
        feature_is_categorical = feature_name in categorical_features
        tables = []
        for (_, target_counter, target_values), values in zip(sides, feature_values):
            feature_counter, feature_list = get_counter_values(values, feature_values_all, feature_is_categorical)
            if not feature_is_categorical:
                complete_bins(feature_counter)
            tables.append(
                calculate_conditionals_from_counter(target_counter, feature_counter, target_values, feature_list)
            )
        conditional_dict[feature_name] = (tables[0], tables[1])
    return conditional_dict
