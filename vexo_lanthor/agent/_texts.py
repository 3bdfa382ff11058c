"""The texts the code-fix agents give their model about a failed test and a dataset.

Values are written as plain Python values (numpy scalars unwrapped), so the model reads ``0.5``, never
``np.float64(0.5)``. The multi-region code-fix agent and the single-region fix agent share these lines.
"""

from collections.abc import Iterable, Mapping
from itertools import islice
from typing import Any

from vexo_lanthor._ordering import plain, total_key

MAX_CATEGORIES_IN_PREVIEW = 5


def text(value: Any) -> str:
    return str(plain(value))


def joined(values: Iterable[Any]) -> str:
    return ", ".join(text(value) for value in values)


def in_order(values: Iterable[Any]) -> list[Any]:
    """A set's members sorted by a total key (type name, then repr); other collections as they come."""
    if isinstance(values, (set, frozenset)):
        return sorted(values, key=lambda value: total_key(plain(value)))
    return list(values)


def pair_text(value: Any) -> str:
    """A threshold pair as "(lower, upper)", each element a plain value."""
    if isinstance(value, (tuple, list)):
        return f"({joined(value)})"
    return text(value)


def clean_list(value: Any) -> list[Any]:
    """The items of a list or tuple without the None items; anything else counts as no items."""
    if not isinstance(value, (list, tuple)):
        return []
    return [item for item in value if item is not None]


def category_preview(categories: Mapping[Any, Any]) -> str:
    """The first categories with their counts, in the mapping's order: "a: 3, b: 1"."""
    return ", ".join(
        f"{text(category)}: {text(count)}" for category, count in islice(categories.items(), MAX_CATEGORIES_IN_PREVIEW)
    )


def test_summary_lines(summary: Mapping[str, Any], dataset_id: Any, *, with_terminal_features: bool) -> list[str]:
    """What the failed test on one dataset checked and found, one line per item.

    A `results_summary` that is not a mapping (the test result's "No compatible results found") reads as
    an empty one: no features and no measures.
    """
    results = summary.get("results_summary", {})
    if not isinstance(results, Mapping):
        results = {}
    features = clean_list(results.get("features") or [])
    measures = clean_list(results.get("measure") or [])
    terminal_features = summary.get("terminal_features_set") if with_terminal_features else None

    story = [
        f"The test **{text(summary.get('test_name', 'Unknown test'))}** was executed.",
        f"It is designed to: {text(summary.get('description', ''))}",
        f"The test was run on the dataset with ID **{text(dataset_id)}**.",
    ]
    if comparison := summary.get("comparison_dataset_object_id"):
        story.append(f"It also compared this dataset to another dataset with ID **{text(comparison)}**.")
    if model := summary.get("model_object_id"):
        story.append(f"The test involved a model identified as **{text(model)}**.")
    story += ["", "### What the test discovered"]
    if thresholds := results.get("thresholds"):
        story.append(
            f"- The expected acceptable range for this test is {pair_text(thresholds)} "
            "(interpreted according to test type)."
        )
    if value := results.get("value"):
        story.append(f"- The measured value is {text(value)} and is outside the range of the thresholds.")
    if terminal_features:
        story.append(
            "The issues that have their root cause in the datasets for this test are associated with the "
            f"following features: {joined(in_order(terminal_features))}."
        )
        if summary.get("features_grouped"):
            story.append(
                " These features are grouped together and any fix should address them as a whole not individually"
            )
    elif features:
        story.append(f"The issue is associated with the following features: {joined(features)}.")
    else:
        story.append("No specific features were flagged by the test.")
    if measures:
        story.append(f"The test reported these measure values: {joined(measures)}.")
    else:
        story.append("The test did not report any associated measures.")
    return story


def dataset_summary_lines(meta: Mapping[str, Any]) -> list[str]:
    """Identity, size, names, origin and a block per column of one dataset, one line per item."""
    table = meta.get("table", {})
    story = [
        f"The dataset with ID **{text(meta.get('id'))}** (object ID {text(meta.get('object_id'))}) was used in "
        "this analysis.",
        f"It contains **{text(table.get('number_of_rows'))} rows** and **{text(table.get('number_of_columns'))} "
        "columns**.",
    ]
    if variable_names := meta.get("variable_names", []):
        # Joined as they are: names that are not texts are a fault of the producer and raise here.
        story.append(f"It is associated with the following variable names: {', '.join(variable_names)}.")
    if parent_function := meta.get("parent_function"):
        story.append(
            f"The dataset originates from the function **{text(parent_function.get('function_name'))}** "
            f"(function ID {text(parent_function.get('function_id'))})."
        )
    story += ["", "### Column-by-column summary"]
    for column, info in meta.get("columns", {}).items():
        story.append(f"- **{text(column)}** (dtype: `{text(info.get('dtype', 'unknown'))}`):")
        if info.get("is_id_feature", False):
            story.append("  - This column is marked as an identifier feature, meaning values uniquely identify rows.")
        nulls = info.get("number_of_nulls", 0)
        if nulls == 0:
            story.append("  - Contains no missing values.")
        else:
            story.append(f"  - Contains {text(nulls)} missing values.")
        story.append(f"  - Has {text(info.get('number_of_unique'))} unique values.")
        low, high = info.get("min"), info.get("max")
        if low is not None or high is not None:
            story.append(f"  - Numeric values range from {text(low)} to {text(high)}.")
            mean, std = info.get("mean"), info.get("std")
            if mean is not None and std is not None:
                story.append(f"  - Mean: {mean:.3f}, Standard deviation: {std:.3f}.")
        if categories := info.get("category_counts"):
            story.append(f"  - Categorical column with {len(categories)} categories.")
            story.append(f"  - Sample categories: {category_preview(categories)}")
        story.append("")
    story.append("This summary provides an overview of the dataset's structure and value distributions.")
    return story
