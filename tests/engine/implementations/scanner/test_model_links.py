"""Model links as the user wrote the calls: `score()`, pipelines, labels read off a table's values."""

import textwrap

import pytest
from support.code_scanner import shared_scanner

from vexo_lanthor.engine.entities.scanner import ModelState

PIPELINE_SCRIPT = """\
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
train = pd.DataFrame({"a": [0, 1, 0, 1, 0, 1], "b": [1, 2, 3, 4, 5, 6], "label": [0, 1, 0, 1, 0, 1]})
test = train.iloc[:4]
pipeline = Pipeline([("scale", StandardScaler()), ("learner", LogisticRegression())])
model = pipeline.fit(train, train["label"])
acc = model.score(test, test["label"])
"""


def scanned(source):
    scan_globals = {"__file__": "links.py"}
    result = shared_scanner().scan_code(textwrap.dedent(source), scan_globals=scan_globals)
    assert result.scan_errors is None
    return result, scan_globals


def test_a_pipelines_fit_and_score_link_the_pipeline_the_user_holds_at_the_users_lines():
    result, namespace = scanned(PIPELINE_SCRIPT)
    pipeline = result.get_model_state_by_object_id(id(namespace["pipeline"]))
    assert pipeline.names == {"pipeline", "model"}
    assert pipeline.training_dataset.state_name == "train"
    assert (pipeline.training_labels.state_name, pipeline.training_labels.line_no) == ('train["label"]', 8)
    assert [(state.state_name, state.line_no) for state in pipeline.validation_dataset] == [("test", 6)]
    assert [(state.state_name, state.line_no) for state in pipeline.validation_labels] == [('test["label"]', 9)]
    # Evaluation data descends from its table, never from the model.
    [labels] = pipeline.validation_labels
    assert {parent.state_name for parent in labels.parent} == {"test"}
    # The steps inside the pipeline take no links of their own.
    inner = namespace["pipeline"].steps[-1][1]
    for model in result.get_models():
        if model.value is inner:
            assert model.training_dataset is None and model.validation_dataset == []
    assert all(isinstance(state.line_no, int) and state.line_no <= 9 for state in result.values)


@pytest.mark.filterwarnings("ignore:Series.ravel is deprecated:FutureWarning")
@pytest.mark.parametrize("read", ["y_train.ravel()", "y_train.values", "y_train.to_numpy()", "y_train.values.ravel()"])
def test_labels_read_off_a_tables_values_descend_from_that_table(read):
    result, namespace = scanned(f"""\
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        from sklearn.model_selection import train_test_split
        data = pd.DataFrame({{"a": [0, 1, 0, 1, 0, 1, 2, 3], "label": [0, 1, 0, 1, 0, 1, 1, 0]}})
        X = data[["a"]]
        y = data["label"]
        X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.5, random_state=0)
        model = LogisticRegression()
        model.fit(X_train, {read})
        on_train = model.predict(X_train)
        on_test = model.predict(X_test)
        """)
    model = result.get_model_state("model")
    assert isinstance(model, ModelState)
    labels = model.training_labels
    assert (labels.state_name, labels.line_no) == (read, 9)
    assert {parent.state_name for parent in labels.parent} == {"y_train"}
    # Halves of one length: each prediction input pairs with its own labels, and the one-column
    # features never stand in for labels.
    assert [state.state_name for state in model.validation_dataset] == ["X_train", "X_test"]
    assert [state.state_name for state in model.validation_labels] == [read, "y_test"]


def test_the_profile_hook_scanner_links_a_pipelines_score_the_same_way():
    from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    scanner = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    namespace = {"__name__": "__main__"}
    result = profiler.scan(PIPELINE_SCRIPT, scan_globals=namespace)
    pipeline = result.get_model_state_by_object_id(id(namespace["pipeline"]))
    assert pipeline.training_dataset.value is namespace["train"]
    assert [state.value for state in pipeline.validation_dataset] == [namespace["test"]]
    [labels] = pipeline.validation_labels
    assert labels.line_no == 9 and labels.value.equals(namespace["test"]["label"])
    assert {parent.value is namespace["test"] for parent in labels.parent} == {True}
    inner = namespace["pipeline"].steps[-1][1]
    assert all(model.validation_dataset == [] for model in result.get_models() if model.value is inner)
