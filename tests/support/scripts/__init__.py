"""Scripts as data scientists write them (load, merge, clean, split, fit, predict), read as data by the tests.

`iris_species` loads a bundled table, `sensor_readings` fills a table from a random generator and uses a
backslash continuation, a multi-line method chain, two statements on one line and a tuple assignment of
two expressions, `loan_pipeline` reads back a file through a path text, merges two tables and fits a
`Pipeline` with a `ColumnTransformer`, `codes_mixed_types` has a column of texts and integers.
`wine_report_function` has a call over several lines with a triple-quoted string inside a function,
`cancer_permutation_importance` hands the model to `permutation_importance`, `diabetes_selection_loop`
refits in a `while` loop, `wine_predict_new_rows` splits, fits, predicts on new rows and scores,
`diabetes_one_feature` indexes arrays of a bundle (`data[:, np.newaxis, 2]`), puts two statements on one
line and fits on ``y.values.ravel()``, `iris_search_results` makes a table of a search's results (a
column of dicts) and a figure's axes. The others each hold one planted fault: a join that duplicates
rows, `fillna(0)`, one column times 1000, a few prices times 1000 after the split on data with natural
outliers, shuffled labels (also under a `Pipeline` fitted on the whole frame); `CLEAN_VARIANTS` undoes
each fault for a comparison.
"""

from __future__ import annotations

from pathlib import Path

FOLDER = Path(__file__).parent
NAMES = sorted(path.stem for path in FOLDER.glob("*.py") if path.stem != "__init__")

# Planted script -> (the fault's text, the text without the fault).
CLEAN_VARIANTS = {
    "visits_join_duplicates": ('["C1", "C2", "C2", "C3"], "region": ["north", "south", "south", "west"]',
                               '["C1", "C2", "C3"], "region": ["north", "south", "west"]'),
    "visits_fillna_zero": ("cleaned = visits.fillna(0)", "cleaned = visits.dropna()"),
    "sales_scaled_column": ('X_test = X_test.assign(price=X_test["price"] * 1000)',
                            'X_test = X_test.assign(price=X_test["price"] * 1)'),
    "churn_shuffled_labels": ("y_train = pd.Series(rng.permutation(y_train.to_numpy())",
                              "y_train = pd.Series(y_train.to_numpy()"),
    "shop_prices_in_cents": ('X_test["price"] * 1000)', 'X_test["price"] * 1)'),
    "cancer_pipeline_whole_frame": ('label=rng.permutation(train["label"].to_numpy())',
                                    'label=train["label"].to_numpy()'),
}


def path_of(name: str) -> Path:
    return FOLDER / f"{name}.py"


def source_of(name: str) -> str:
    return path_of(name).read_text(encoding="utf-8")


def clean_variant(name: str) -> str:
    """The planted script's text with its fault undone (line numbers unchanged)."""
    fault, clean = CLEAN_VARIANTS[name]
    text = source_of(name)
    assert text.count(fault) == 1, name
    return text.replace(fault, clean)
