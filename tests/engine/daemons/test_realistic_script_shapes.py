"""The engine on script shapes data scientists write (tests/support/scripts), on both scanners where the
scanner decides: a fix spliced into a call continued inside a function, a model handed to
`permutation_importance`, predictions on new rows beside a scored test split, a `Pipeline` fitted on the
whole frame, a loop that refits, a search's results table and a figure's axes, and root causes of a
fault planted after the split."""

import ast

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from support import scripts
from support.code_scanner import RecordingTelemetry, shared_scanner

from vexo_lanthor.agent.agent_utils import _get_codefix_region_for_state
from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.utils.code_utils import apply_code_fix

_SCANS = {}


def scan_of(name, scanner="monitoring", source=None):
    """The scan of a script (or of `source` in its place) by the monitoring or the profile-hook scanner,
    made once per test process; read it only."""
    key = (name, scanner, source)
    if key not in _SCANS:
        text = scripts.source_of(name) if source is None else source
        scan_globals = {"__name__": "__main__", "__file__": str(scripts.path_of(name))}
        if scanner == "monitoring":
            result = shared_scanner().scan_code(text, scan_globals=scan_globals)
        else:
            monitoring = shared_scanner()
            profiler = ProfilerScannerImplementation(skip_module_paths=monitoring.MODULE_PATHS_TO_SKIP,
                                                     user_code_cache=dict(monitoring.user_code_cache))
            result = profiler.scan(text, scan_globals=scan_globals)
        assert result.scan_errors is None, (name, scanner)
        _SCANS[key] = result
    return _SCANS[key]


def recommendations_of(scan):
    return utils.generate_recommendations(utils.default_test_recommender_repo_factory(), scan)


def run(scan, record, rca=None):
    return utils.run_test(scan, rca, record["line_no"], record["content"], RecordingTelemetry())


def flagged(result):
    return bool(result["result"] and len(result["result"]["issues"]))


def named(scan, name):
    return [state for state in scan.values if name in state.names]


SCANNERS = ["monitoring", "profile hook"]


# ---------------------------------------------------------------- a splice keeps the file


def test_a_fix_of_a_call_continued_inside_a_function_keeps_its_string_and_its_lines():
    source = scripts.source_of("wine_report_function")
    [report] = named(scan_of("wine_report_function"), "report")
    region = _get_codefix_region_for_state(report)
    assert region.start_column == 4 and region.end_line - region.start_line == 3
    place = (region.start_line, region.start_column, region.end_line, region.end_column)
    assert apply_code_fix(source, region.code, *place) == source
    # A fix as the model writes it (the region's own lines, one argument changed) keeps the string's text.
    fixed = apply_code_fix(source, region.code.replace('model.coef_[0]', 'model.coef_[0].round(3)'), *place)
    assert '.assign(note="""fitted on\nthe wine table""")' in fixed
    assert fixed.replace("model.coef_[0].round(3)", "model.coef_[0]") == source
    ast.parse(fixed)


# ---------------------------------------------------------------- data a library makes


@pytest.mark.parametrize("scanner", SCANNERS)
def test_copies_a_library_makes_are_not_the_models_validation_data(fresh_engine_store, scanner):
    scan = scan_of("cancer_permutation_importance", scanner)
    [forest] = [model for model in scan.get_models() if "forest" in model.names]
    assert [(sorted(f.names), sorted(l.names)) for f, l in zip(forest.validation_dataset, forest.validation_labels)] == [
        (["X_test"], ["y_test"])]
    # No state stands for a shuffled copy: every data state is one the script names.
    lines = scripts.source_of("cancer_permutation_importance").count("\n")
    assert all(1 <= state.line_no <= lines for state in scan.get_dataframes())
    accuracy = [record for record in recommendations_of(scan) if record["alias"] == "accuracy_metrics"]
    assert len(accuracy) == 1
    result = run(scan, accuracy[0])
    assert result["test_ran"] is True and not flagged(result)


# ---------------------------------------------------------------- features and labels in pairs


@pytest.mark.parametrize("scanner", SCANNERS)
def test_predictions_on_new_rows_keep_every_validation_pair_whole(fresh_engine_store, scanner):
    scan = scan_of("wine_predict_new_rows", scanner)
    [model] = [model for model in scan.get_models() if model.training_dataset is not None]
    pairs = [(sorted(features.names), None if labels is None else sorted(labels.names))
             for features, labels in zip(model.validation_dataset, model.validation_labels)]
    assert pairs == [(["X_train"], ["y_train"]), (["new_rows"], None), (["X_test"], ["y_test"])]
    # After the scan the new rows still have no labels: the model's predictions on them are none.
    [new_rows] = named(scan, "new_rows")
    assert scan.get_validation_dfstate(model, new_rows) is None
    metadata = model.metadata_json()["validation_datasets"]
    assert [entry["labels"] is None for entry in metadata] == [False, True, False]
    model_tests = [record for record in recommendations_of(scan)
                   if record["alias"] in ("accuracy_metrics", "feature_drift")]
    assert len(model_tests) == 4
    for record in model_tests:
        assert run(scan, record)["test_ran"] is True, record["alias"]


# ---------------------------------------------------------------- a pipeline fitted on the whole frame


@pytest.mark.slow
def test_a_pipeline_fitted_on_the_whole_frame_is_tested_without_its_target(fresh_engine_store):
    for source, shuffled in [(scripts.source_of("cancer_pipeline_whole_frame"), True),
                             (scripts.clean_variant("cancer_pipeline_whole_frame"), False)]:
        scan = scan_of("cancer_pipeline_whole_frame", source=source)
        records = recommendations_of(scan)
        assert [record["alias"] for record in records[:2]] == ["accuracy_metrics", "feature_drift"]
        results = [run(scan, record) for record in records[:2]]
        assert all(result["test_ran"] is True for result in results)
        assert flagged(results[0]) is shuffled


def test_a_target_the_model_reads_is_still_refused_by_name():
    code = ("import pandas as pd\n"
            "from sklearn.linear_model import LogisticRegression\n"
            "table = pd.DataFrame({'x': [1.0, 2.0, 3.0, 4.0], 'label': [0, 1, 0, 1]})\n"
            "label = table['label']\n"
            "model = LogisticRegression().fit(table, label)\n")
    result = shared_scanner().scan_code(code, scan_globals={"__file__": "reads_target.py"})
    [table], [label] = named(result, "table"), named(result, "label")
    [model] = result.get_models()
    assert isinstance(model.value, LogisticRegression)
    parameters = {"dataset": table.object_id, "dataset_label": label.object_id, "model": model.object_id}
    with pytest.raises(Exception) as caught:
        VexoV1ContextAwareRunner._construct_v1_dataset(result, "dataset", "dataset_label", parameters, None)
    assert "The target column 'label' is also among the features" in str(caught.value)


# ---------------------------------------------------------------- one candidate per name and line


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_loop_that_refits_is_one_candidate_per_name_and_line(scanner):
    scan = scan_of("diabetes_selection_loop", scanner)
    loop_line = scripts.source_of("diabetes_selection_loop").split("\n").index(
        "    X_transform = sfm.transform(X)") + 1
    assert len([state for state in scan.values if state.line_no == loop_line]) > 3
    candidates = [state for state in scan.candidate_test_states if state.line_no == loop_line]
    assert len(candidates) == 1 and candidates[0].value.shape[1] == 2
    records = recommendations_of(scan)
    at_loop = [record["alias"] for record in records if record["line_no"] == loop_line]
    assert at_loop and len(at_loop) == len(set(at_loop))


# ---------------------------------------------------------------- what users keep in tables


def test_a_search_results_table_is_checked_for_duplicates_and_axes_take_no_data_test(fresh_engine_store):
    scan = scan_of("iris_search_results")
    records = recommendations_of(scan)
    [results] = named(scan, "results")
    duplicates = [record for record in records if record["alias"] == "duplicate_rows"
                  and record["line_no"] == results.line_no]
    assert duplicates and run(scan, duplicates[0])["test_ran"] is True
    [axes] = named(scan, "axes")
    assert axes not in scan.candidate_test_states
    assert not [record for record in records if record["line_no"] == axes.line_no]


def test_duplicate_rows_compare_unhashable_cells_by_their_text():
    from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    table = pd.DataFrame({"params": [{"depth": 2}, {"depth": 3}, {"depth": 2}, ["a"]], "score": [0.5, 0.7, 0.5, 0.1]})
    dataset = SimpleDatasetBuilder.dataset(features=table)
    rows = [row for _, row in dataset.check_duplicate_row_violations()]
    assert [row["score"] for row in rows] == [0.5, 0.5]


# ---------------------------------------------------------------- the root cause where the fault was made


def root_lines(scan, line):
    """The lines the z-score root-cause walk of `line` ends at, and its text."""
    [record] = [r for r in recommendations_of(scan) if r["line_no"] == line and r["alias"] == "z_score"]
    result = run(scan, record, VexoRCARecommender())
    assert flagged(result) and result["rca_config"]
    rca = utils.run_rca(scan, record["content"], result["rca_config"])
    terminal = {(context.dataset.state.line_no, feature) for context, _result, features in
                rca.get_terminal_node_context() for feature in features}
    return terminal, rca.interpret()


@pytest.mark.slow
def test_prices_made_cents_after_the_split_are_rooted_at_the_line_that_multiplies(fresh_engine_store):
    source = scripts.source_of("shop_prices_in_cents")
    line = source.split("\n").index(next(text for text in source.split("\n") if text.startswith("X_test = "))) + 1
    terminal, text = root_lines(scan_of("shop_prices_in_cents"), line)
    assert (line, "price") in terminal
    assert f'for feature "price" is at Dataset with variable names "X_test" (created on line {line})' in text
    # Without the fault the walk still goes up to the source's own outliers: no new root.
    clean_terminal, clean_text = root_lines(scan_of("shop_prices_in_cents", source=scripts.clean_variant(
        "shop_prices_in_cents")), line)
    assert all(found_line != line for found_line, _feature in clean_terminal)
    assert f"(created on line {line})\n" not in clean_text.split(" \n\n", 1)[1] + "\n"


# ---------------------------------------------------------------- lineage from what users index


@pytest.mark.parametrize("scanner", SCANNERS)
def test_arrays_indexed_out_of_a_bundle_have_their_lines_and_parents(scanner):
    scan = scan_of("diabetes_one_feature", scanner)
    lines = scripts.source_of("diabetes_one_feature").split("\n")

    def line_of(name):
        return next(number for number, text in enumerate(lines, start=1) if text.startswith(f"{name} = "))

    found = {}
    for name in ("diabetes_X", "diabetes_X_train", "diabetes_X_test", "diabetes_y_train", "diabetes_y_test"):
        [state] = named(scan, name)
        assert state.line_no == line_of(name), name
        found[name] = state
    assert found["diabetes_X_train"].parent == {found["diabetes_X"]}
    assert found["diabetes_X_test"].parent == {found["diabetes_X"]}
    [regr] = [model for model in scan.get_models() if "regr" in model.names]
    assert regr.training_dataset is found["diabetes_X_train"] and regr.training_labels is found["diabetes_y_train"]


@pytest.mark.parametrize("scanner", SCANNERS)
def test_each_statement_of_a_shared_line_takes_its_own_parents(scanner):
    scan = scan_of("diabetes_one_feature", scanner)
    [both], [clean], [y] = named(scan, "both"), named(scan, "clean"), named(scan, "y")
    assert {name for parent in both.parent for name in parent.names} == {"sizes", "serum"}
    assert clean.parent == {both}
    # fit(clean, y.values.ravel()): the labels descend from y, on the user's line.
    [model] = [model for model in scan.get_models() if "model" in model.names]
    labels = model.training_labels
    assert y in labels.parent or any(y in parent.parent for parent in labels.parent)
    assert labels.line_no == len(lines_of("diabetes_one_feature"))


def lines_of(name):
    return scripts.source_of(name).rstrip("\n").split("\n")


# ---------------------------------------------------------------- regions of loops and parameters


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_loop_or_a_parameter_offers_its_header_never_a_part_of_it(scanner):
    name = "iris_model_comparison"
    source = scripts.source_of(name)
    scan = scan_of(name, scanner)
    lines = lines_of(name)
    def_line = lines.index("def prepare(flowers):") + 1
    [flowers] = named(scan, "flowers")
    # A decorated function's parameters are made at its def line, not at its decorator's.
    assert flowers.line_no == def_line
    assert _get_codefix_region_for_state(flowers).code == "def prepare(flowers):"
    loop_line = next(number for number, text in enumerate(lines, start=1) if text.startswith("for i, (clf, name)"))
    headers = {_get_codefix_region_for_state(state).code for state in scan.values
               if state.node is not None and state.line_no == loop_line}
    assert headers == {"\n".join(lines[loop_line - 1:loop_line + 1])}
    for state in scan.values:
        if state.node is None:
            continue
        region = _get_codefix_region_for_state(state)
        place = (region.start_line, region.start_column, region.end_line, region.end_column)
        assert region.code.strip() and region.code != "i, (clf, name)"
        assert apply_code_fix(source, region.code, *place) == source
