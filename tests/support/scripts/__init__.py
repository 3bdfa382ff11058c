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
each fault for a comparison. `shop_prices_loc_in_cents`, `cancer_arrays_texture_unit` (numpy arrays
through `fit` and `score`) and `visits_sentinel_in_place` change their test split in place;
`IN_PLACE_SHAPES` writes each shape of such a change on the same line, with and without the fault;
`REACHED_SHAPES` are those among them made by a call handed the table or array (`np.multiply(...,
out=...)`, `np.copyto`, `np.put`, `update`), by a write through a view of it (held in a variable, or made
by a call in the statement itself: `X_test.reshape(-1)[...] *= 1000`), or, in
`shop_prices_batch_holder`, through an object of the user's holding it.
`churn_user_model_folds` has a method of the user's own model class called by `cross_val_score` once per
fold; `iris_model_comparison` a decorated function, a class of the user's own fitted in a loop over
(model, name) pairs. `orders_model_inputs` fits a classifier and a regressor on arrays, or on each other
pairing of tables, arrays and lists `MODEL_INPUTS` names. `shop_prices_rescale_helper` changes both splits
in place through one helper of its own, the training prices times 1000. `people_scaled_scores` writes a
fault into its test split in place and scores a model on the split through a scaler; `TRANSFORMER_SHAPES`
puts other transformers (or none: `.to_numpy()`, `.values`) between the split and the model, and
`TRANSFORMER_TABLE` crosses transformers with the forms of their input. `sales_gathered_parts` writes a fault
into one of two tables, cleans each in a helper and concatenates the helper's results gathered in a list;
`GATHERED_PARTS` gathers them otherwise (`map`, a dict, a loop, a thread pool's `map`).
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
    "shop_prices_rescale_helper": ("rescale(X_train, 1000)", "rescale(X_train, 1)"),
}


_LOC = 'X_test.loc[in_cents, "price"] = X_test.loc[in_cents, "price"] * 1000'
_WHERE = 'X_test["price"] = X_test["price"].where(~in_cents, X_test["price"] * 1000)'
_SLICE = "X_test[:8, 1] = X_test[:8, 1] * 1000"
_SENTINEL = "X_test.fillna(-999.0, inplace=True)"

# A fault written in place after the split, by its shape: (script, the column it makes outlying, the
# statement of the fault, the same statement without it), each in place of the script's own fault.
IN_PLACE_SHAPES = {
    "loc assignment": ("shop_prices_loc_in_cents", "price", _LOC, _LOC.replace("* 1000", "* 1")),
    "column assignment": ("shop_prices_loc_in_cents", "price", _WHERE, _WHERE.replace("* 1000", "* 1")),
    "augmented assignment": ("shop_prices_loc_in_cents", "price", 'X_test.loc[in_cents, "price"] *= 1000',
                             'X_test.loc[in_cents, "price"] *= 1'),
    "array slice": ("cancer_arrays_texture_unit", "ndarray_DataStateType.GENERIC_col2", _SLICE,
                    _SLICE.replace("* 1000", "* 1")),
    "augmented array slice": ("cancer_arrays_texture_unit", "ndarray_DataStateType.GENERIC_col2",
                              "X_test[:8, 1] *= 1000", "X_test[:8, 1] *= 1"),
    "inplace cleaning": ("visits_sentinel_in_place", "duration", _SENTINEL,
                         'X_test.fillna(X_train["duration"].median(), inplace=True)'),
}
_TEXTURE = "ndarray_DataStateType.GENERIC_col2"
_HOLDER = 'batch.frame.loc[in_cents, "price"] *= 1000'
# Changes made by a call handed the object, through a view of it, or through an object holding it: their
# statements name no target of the object, and without the fault they leave its content as it was.
REACHED_SHAPES = {
    "ufunc output": ("cancer_arrays_texture_unit", _TEXTURE,
                     "import numpy as np\nnp.multiply(X_test[:8, 1], 1000, out=X_test[:8, 1])"),
    "copyto": ("cancer_arrays_texture_unit", _TEXTURE,
               "import numpy as np\nnp.copyto(X_test[:, 1], X_test[:, 1] * 1000, where=np.arange(len(X_test)) < 8)"),
    "put": ("cancer_arrays_texture_unit", _TEXTURE,
            "import numpy as np\nnp.put(X_test, np.arange(8) * X_test.shape[1] + 1, X_test[:8, 1] * 1000)"),
    "array view": ("cancer_arrays_texture_unit", _TEXTURE, "texture = X_test[:8, 1]\ntexture *= 1000"),
    "column view": ("shop_prices_loc_in_cents", "price",
                    'prices = X_test["price"].to_numpy()\nprices[in_cents] *= 1000'),
    "update": ("shop_prices_loc_in_cents", "price", 'X_test.update(X_test.loc[in_cents, ["price"]] * 1000)'),
    "holder": ("shop_prices_batch_holder", "price", _HOLDER),
    # A named view put in a holder and written through it; a memoryview written in a loop: the write is
    # placed at its own line, never at the view's, the holder's or the memoryview's.
    "holder of a named view": ("cancer_arrays_texture_unit", _TEXTURE,
                               'part = X_test[:40]\nheld = {"p": part}\nheld["p"][:8, 1] *= 1000'),
    "memoryview in a loop": ("cancer_arrays_texture_unit", _TEXTURE,
                             "mv = memoryview(X_test)\nfor k in range(8):\n    mv[k, 1] = mv[k, 1] * 1000"),
    # Through what a call made of it, never held in a variable.
    "array through a call": ("cancer_arrays_texture_unit", _TEXTURE,
                             "X_test.reshape(-1)[1:8 * X_test.shape[1]:X_test.shape[1]] *= 1000"),
    "column through a call": ("shop_prices_loc_in_cents", "price", 'X_test["price"].to_numpy()[in_cents] *= 1000'),
}
IN_PLACE_SHAPES.update({shape: (name, feature, faulty, faulty.replace("1000", "1"))
                        for shape, (name, feature, faulty) in REACHED_SHAPES.items()})
_IN_PLACE_FAULTS = {"shop_prices_loc_in_cents": _LOC, "cancer_arrays_texture_unit": _SLICE,
                    "visits_sentinel_in_place": _SENTINEL, "shop_prices_batch_holder": _HOLDER}


# How the orders script hands its table to the models: (features, class labels, values) as the
# scientist has them, each in place of the script's own arrays.
_ARRAYS = 'X, returned, spend = features.to_numpy(), orders["returned"].to_numpy(), orders["spend"].to_numpy()'
MODEL_INPUTS = {
    "arrays": _ARRAYS,
    "frame and series": 'X, returned, spend = features, orders["returned"], orders["spend"]',
    "frame and arrays": 'X, returned, spend = features, orders["returned"].to_numpy(), orders["spend"].to_numpy()',
    "array and series": 'X, returned, spend = features.to_numpy(), orders["returned"], orders["spend"]',
    "unnamed frame and series": ('X, returned, spend = pd.DataFrame(features.to_numpy()), '
                                 'pd.Series(orders["returned"].to_numpy()), pd.Series(orders["spend"].to_numpy())'),
    "lists": ('X, returned, spend = features.to_numpy().tolist(), orders["returned"].tolist(), '
              'orders["spend"].tolist()'),
}


def model_inputs_variant(pairing: str) -> str:
    """The orders script's text with its models fitted on one pairing of `MODEL_INPUTS`."""
    text = source_of("orders_model_inputs")
    assert text.count(_ARRAYS) == 1
    return text.replace(_ARRAYS, MODEL_INPUTS[pairing])


def in_place_variant(shape: str, clean: bool = False) -> tuple[str, str, int]:
    """(script name, text, line of the change) of one shape of `IN_PLACE_SHAPES`, with or without its fault.

    A fault of several lines stands in place of the script's own; its last line makes the change.
    """
    name, _feature, faulty, fixed = IN_PLACE_SHAPES[shape]
    text = source_of(name)
    own = _IN_PLACE_FAULTS[name]
    assert text.count(own) == 1, name
    assert faulty.count("\n") == fixed.count("\n"), shape
    line = text.split("\n").index(own) + 1 + faulty.count("\n")
    return name, text.replace(own, fixed if clean else faulty), line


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


# What stands between the people script's split and its model: (whether it keeps the columns in order, the
# text in place of "StandardScaler()", the form of "scaler.transform(X)" for either split X).
_SCALER = "StandardScaler()"
TRANSFORMER_SHAPES = {
    "standard scaler": (True, _SCALER, "scaler.transform({})"),
    "min-max scaler": (True, "MinMaxScaler()", "scaler.transform({})"),
    "robust scaler": (True, "RobustScaler()", "scaler.transform({})"),
    "imputer": (True, "SimpleImputer()", "scaler.transform({})"),
    "ufunc on arrays": (True, "FunctionTransformer(np.log1p)", "scaler.transform({}.to_numpy())"),
    "to_numpy": (True, _SCALER, "{}.to_numpy()"),
    "values": (True, _SCALER, "{}.values"),
    "principal components": (False, "PCA()", "scaler.transform({})"),
    "reversed columns": (False, "FunctionTransformer(np.fliplr)", "scaler.transform({})"),
}


# Transformers crossed with the forms of their input: (whether the transformer keeps the columns in order,
# the text in place of "StandardScaler()"); each form of "scaler.transform(X)" for either split X. A
# column-keeping transformer crosses by position whatever it is given and gives back (a frame keeping the
# names included), one that does not never crosses.
TRANSFORMERS = {
    "standard scaler": (True, _SCALER),
    "min-max scaler": (True, "MinMaxScaler()"),
    "imputer": (True, "SimpleImputer()"),
    "ufunc": (True, "FunctionTransformer(np.log1p)"),
    "scaler giving frames": (True, 'StandardScaler().set_output(transform="pandas")'),
    "imputer giving frames": (True, 'SimpleImputer().set_output(transform="pandas")'),
    "principal components": (False, "PCA()"),
    "principal components giving frames": (False, 'PCA().set_output(transform="pandas")'),
    "reversed columns": (False, "FunctionTransformer(np.fliplr)"),
}
INPUT_FORMS = {
    "frame": "scaler.transform({})",
    "array": "scaler.transform({}.to_numpy())",
    "values": "scaler.transform({}.values)",
}
TRANSFORMER_TABLE = {
    f"{transformer} on {form}": (keeps, made, INPUT_FORMS[form])
    for transformer, (keeps, made) in TRANSFORMERS.items() for form in INPUT_FORMS
}


# The walk across a transformer, generated: what the transformer does to each column (rising, falling, mixing
# them), x what it hands back (an array, or a frame with `set_output`), x how the script then picks the
# columns it scores, x whether the table's values hold ties. The walk crosses exactly where each column of
# the scored value is an order-keeping function of the table's column at its position; a falling function
# of tied values crosses as a rising one does. (keeps, transformer text).
CROSSING_TRANSFORMERS = {
    "scaler": (True, "StandardScaler()"),
    "falling function": (True, "FunctionTransformer(operator.neg, validate=True, "
                               "feature_names_out=lambda _t, names: [f'minus_{n}' for n in names])"),
    "principal components": (False, "PCA()"),
}
CROSSING_OUTPUTS = {"array": "", "frame": '.set_output(transform="pandas")'}
# (keeps the columns in their places, how the columns are taken from an array; from a frame).
CROSSING_PICKS = {
    "all": (True, "{}", "{}"),
    "reversed": (False, "{}[:, ::-1]", "{}.iloc[:, ::-1]"),
    "reordered": (False, "{}[:, [1, 2, 0]]", "{}.iloc[:, [1, 2, 0]]"),
    "two of three": (False, "{}[:, :2]", "{}.iloc[:, :2]"),
}
# "tied": the table's ages and priors are whole numbers (many rows share one); "distinct": they are not.
CROSSING_TIES = ("tied", "distinct")
CROSSING_TABLE = {
    f"{transformer} giving {output}, {pick} columns, {ties} values": (
        keeps and in_place, made + CROSSING_OUTPUTS[output],
        (on_frame if output == "frame" else on_array).format("scaler.transform({})"), ties == "tied")
    for transformer, (keeps, made) in CROSSING_TRANSFORMERS.items() for output in CROSSING_OUTPUTS
    for pick, (in_place, on_array, on_frame) in CROSSING_PICKS.items() for ties in CROSSING_TIES
}
_TIED_PEOPLE = ('people = pd.DataFrame({"age": rng.uniform(18, 70, n).round(), '
                '"priors_count": rng.uniform(0, 9, n).round(),')


def transformer_variant(shape: str) -> tuple[str, int, int]:
    """(text, line of the fault, line of the score) of the people script with one `TRANSFORMER_SHAPES`
    (or a row of `TRANSFORMER_TABLE` or `CROSSING_TABLE`)."""
    tied = True
    if shape in CROSSING_TABLE:
        _keeps, made, form, tied = CROSSING_TABLE[shape]
    else:
        _keeps, made, form = TRANSFORMER_SHAPES[shape] if shape in TRANSFORMER_SHAPES else TRANSFORMER_TABLE[shape]
    text = source_of("people_scaled_scores")
    if "operator." in made:
        text = "import operator\n" + text
    if not tied:
        assert text.count(_TIED_PEOPLE) == 1
        text = text.replace(_TIED_PEOPLE, _TIED_PEOPLE.replace(".round()", ""))
    lines = text.split("\n")
    fault = lines.index('X_test.eval("age = age + (age > 65) * 1000", inplace=True)') + 1
    score = lines.index("print(clf.score(scaler.transform(X_test), y_test))") + 1
    text = text.replace(_SCALER, made)
    for split in ("X_train", "X_test"):
        text = text.replace(f"scaler.transform({split})", form.format(split))
    return text, fault, score


# How `sales_gathered_parts` gathers the helper's results for `pd.concat`: the text in place of its two
# lines "parts = ..." and "whole = pd.concat(parts)".
_GATHERED = "parts = [cleaned(frame) for frame in (early, late)]\nwhole = pd.concat(parts)"
_CONCAT = "\nwhole = pd.concat(parts)"
GATHERED_PARTS = {
    "comprehension": _GATHERED,
    "list of map": "parts = list(map(cleaned, [early, late]))" + _CONCAT,
    "dict": 'parts = {"early": cleaned(early), "late": cleaned(late)}' + _CONCAT,
    "loop appends": "parts = []\nfor frame in (early, late):\n    parts.append(cleaned(frame))" + _CONCAT,
    "thread pool map": "with ThreadPoolExecutor(2) as pool:\n    parts = list(pool.map(cleaned, [early, late]))" + _CONCAT,
    "thread pool map in the call": (
        "with ThreadPoolExecutor(2) as pool:\n    whole = pd.concat(list(pool.map(cleaned, [early, late])))"),
    "thread pool submit": ("with ThreadPoolExecutor(2) as pool:\n"
                           "    parts = [pool.submit(cleaned, frame).result() for frame in (early, late)]" + _CONCAT),
}
# Where `gathered_variant` plants the fault: into the later table (its own line), or inside the helper, on
# the rows of the later table it is handed (so that a thread pool's threads make the change).
_TABLE_FAULT = 'late.loc[late.index[:6], "price"] *= 1000'
_HELPER = 'def cleaned(frame):\n    return frame[frame["units"] > 1]\n'
_HELPER_FAULT = ('def cleaned(frame):\n    kept = frame[frame["units"] > 1].copy()\n'
                 '    kept.loc[kept.index[kept.index >= 200][:6], "price"] *= 1000\n    return kept\n')
FAULT_PLACES = ("table", "helper")


def gathered_variant(form: str, place: str = "table") -> tuple[str, int, int]:
    """(text, line of the fault, line of the concatenation) of `sales_gathered_parts` gathered as `form`,
    its fault planted in `place` (`FAULT_PLACES`)."""
    text = source_of("sales_gathered_parts").replace(_GATHERED, GATHERED_PARTS[form])
    if place == "helper":
        # The table's line stays (a comment), so that both places give the other lines the same numbers.
        text = text.replace(_TABLE_FAULT, "# " + _TABLE_FAULT).replace(_HELPER, _HELPER_FAULT)
    lines = text.split("\n")
    fault = next(number for number, line in enumerate(lines, 1)
                 if line.strip().endswith('"price"] *= 1000') and not line.startswith("#"))
    whole = next(number for number, line in enumerate(lines, 1) if "whole = pd.concat" in line)
    return text, fault, whole
