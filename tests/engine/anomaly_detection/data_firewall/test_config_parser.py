"""The data firewall's configuration: loading, validation, class lookup and building tests and interpreters."""

import sys
import textwrap

import pandas as pd
import pytest
import yaml

from vexo_lanthor.engine.anomaly_detection.data_firewall.config_parser import ConfigParser
from vexo_lanthor.engine.anomaly_detection.detectors import univariate_tests as univariate
from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import (
    BaseDataInterpreter,
    CorrelationInterpreter,
    UnivariateThresholdInterpreter,
)

DETECTORS = "vexo_lanthor.engine.anomaly_detection.detectors"
INTERPRETERS = "vexo_lanthor.engine.anomaly_detection.interpreters.interpreters"


@pytest.fixture
def config(tmp_path):
    """Writes a YAML document (dedented) and returns its path."""
    def write(text: str) -> str:
        path = tmp_path / "firewall.yaml"
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return str(path)
    return write


def test_an_empty_mapping_builds_nothing(config):
    parser = ConfigParser(config("{}\n"))
    assert parser.config == {}
    assert (parser.initialize_tests(), parser.initialize_interpreters(pd.DataFrame()),
            parser.get_test_interpreter_mapping()) == ({}, {}, {})


def test_unknown_classes_name_the_class_and_the_search(config):
    with pytest.raises(ValueError) as raised:
        ConfigParser(config("tests: [{name: FooTest}]\ninterpreters: [{name: NopeInterpreter}]\n"))
    assert str(raised.value) == "Test class 'FooTest' not found. Please ensure it is correctly defined."
    assert isinstance(raised.value.__cause__, ImportError)
    assert str(raised.value.__cause__) == f"Class 'FooTest' not found in module '{DETECTORS}' or its submodules."
    with pytest.raises(ValueError) as raised:
        ConfigParser(config("interpreters: [{name: NopeInterpreter}]\n"))
    assert str(raised.value) == "Interpreter class 'NopeInterpreter' not found. Please ensure it is correctly defined."
    assert str(raised.value.__cause__) == (f"Class 'NopeInterpreter' not found in module '{INTERPRETERS}' "
                                           "or its submodules.")


def test_lookup_order_and_accepted_names(monkeypatch):
    parser = ConfigParser.__new__(ConfigParser)
    assert parser._import_class(DETECTORS, "MissingValuesTest") is univariate.MissingValuesTest
    # The package comes first: what it binds under the name wins over the submodule.
    import vexo_lanthor.engine.anomaly_detection.detectors as package

    class Replacement:
        pass

    monkeypatch.setattr(package, "ZScoreTest", Replacement)
    assert parser._import_class(DETECTORS, "ZScoreTest") is Replacement
    assert parser._import_class(INTERPRETERS, "BaseDataInterpreter") is BaseDataInterpreter
    assert parser._import_class(INTERPRETERS, "CorrelationInterpreter") is CorrelationInterpreter
    # Whatever else the searched modules bind is not a class a configuration may name.
    for prefix, name in [(DETECTORS, "DataFrame"), (DETECTORS, "clean_rules"), (DETECTORS, "pd"),
                         (DETECTORS, "UnivariateThresholdInterpreter"), (INTERPRETERS, "EntityTest"),
                         (INTERPRETERS, "ABC"), (INTERPRETERS, "ZScoreTest"), ("os", "PathLike")]:
        with pytest.raises(ImportError, match=f"^Class '{name}' not found in module '{prefix}' or its submodules.$"):
            parser._import_class(prefix, name)


def test_a_module_that_fails_to_import_binds_nothing(config, monkeypatch):
    monkeypatch.setitem(sys.modules, f"{DETECTORS}.univariate_tests", None)  # importing it raises ImportError
    with pytest.raises(ValueError, match="^Test class 'MissingValuesTest' not found"):
        ConfigParser(config("tests: [{name: MissingValuesTest}]\n"))
    ConfigParser(config("tests: [{name: CorrelationTest}]\n"))


def test_recommendations_are_attribute_names_of_the_firewall(config):
    ConfigParser(config("recommendations: {__init__: {}, run_all_from_config: null, analyze_date_results: {}}\n"))
    with pytest.raises(ValueError) as raised:
        ConfigParser(config("recommendations: {analyse_date_results: {}}\n"))
    assert str(raised.value) == ("Recommendation function 'analyse_date_results' not found in DataFirewall class. "
                                 "Please ensure it is correctly defined.")


@pytest.mark.parametrize("text, error, words", [
    ("", AttributeError, ["mapping", "NoneType"]),
    ("- tests\n", AttributeError, ["mapping", "list"]),
    ("tests: {name: ZScoreTest}\n", TypeError, ["'tests'", "sequence", "dict"]),
    ("interpreters: [UnivariateThresholdInterpreter]\n", TypeError, ["'interpreters'", "mapping", "str"]),
    ("recommendations: [analyze_date_results]\n", TypeError, ["'recommendations'", "mapping", "list"]),
    ("tests: [{parameters: {}}]\n", KeyError, ["name"]),
    ("tests: [{name: ZScoreTest\n", yaml.YAMLError, []),
    ("tests: !!python/object/apply:os.system [echo unsafe]\n", yaml.YAMLError, []),
])
def test_documents_of_the_wrong_shape(config, text, error, words):
    with pytest.raises(error) as raised:
        ConfigParser(config(text))
    assert all(word in str(raised.value) for word in words), str(raised.value)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ConfigParser(str(tmp_path / "absent.yaml"))


def test_null_sections_count_as_empty(config):
    parser = ConfigParser(config("tests:\ninterpreters:\nrecommendations:\n"))
    assert parser.initialize_tests() == {} and parser.get_test_interpreter_mapping() == {}


def test_tests_are_built_with_their_parameters(config):
    path = config("""
        tests:
          - name: ZScoreTest
            parameters: {threshold: 3}
          - name: MissingValuesTest
          - name: ZScoreTest          # a name given again keeps its place with the later parameters
            parameters: {threshold: 2.5}
          - name: CorrelationTest
            parameters: {method: pearson, corr_threshold: 0.5}
            display: ignored
        """)
    parser = ConfigParser(path)
    tests = parser.initialize_tests()
    assert list(tests) == ["ZScoreTest", "MissingValuesTest", "CorrelationTest"]
    assert tests["ZScoreTest"].threshold == 2.5 and type(tests["ZScoreTest"].threshold) is float
    assert (tests["CorrelationTest"].method, tests["CorrelationTest"].corr_threshold) == ("pearson", 0.5)
    assert parser.initialize_tests()["ZScoreTest"] is not tests["ZScoreTest"]


@pytest.mark.parametrize("test, key, value, shown", [
    ("ZScoreTest", "threshold", ".nan", "nan"),
    ("MADTest", "threshold", ".NaN", "nan"),
    ("DateRangeTest", "date_range_threshold_years", ".nan", "nan"),
    ("CorrelationTest", "corr_threshold", ".nan", "nan"),
    ("ZScoreTest", "threshold", "-3", "-3"),
    ("ZScoreTest", "threshold", "0", "0"),
    ("ZScoreTest", "threshold", "true", "True"),
    ("ZScoreTest", "threshold", ".inf", "inf"),
    ("ZScoreTest", "threshold", "'3'", "'3'"),
    ("ZScoreTest", "threshold", "1e3", "'1e3'"),  # YAML 1.1 reads a float without a dot as text
    ("ZScoreTest", "threshold", "null", "None"),
    ("DominantTypeTest", "mostly_threshold", "-0.5", "-0.5"),
])
def test_a_threshold_that_is_no_positive_finite_number_is_refused_when_read(config, test, key, value, shown):
    # Such a bound switches the test off silently (NaN never compares true: "No outliers detected") or makes
    # every row an outlier (a negative z-score bound puts the minimum above the maximum).
    path = config(f"tests:\n  - name: MissingValuesTest\n  - name: {test}\n    parameters: {{{key}: {value}}}\n")
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value) == (f"The parameter '{key}' of test '{test}' must be a positive finite number, not "
                                 f"{shown}; give a number above 0, or leave the key out for its default.")


def test_positive_thresholds_are_read_as_given(config):
    path = config("tests:\n  - {name: ZScoreTest, parameters: {threshold: 2}}\n"
                  "  - {name: DateRangeTest, parameters: {date_range_threshold_years: 0.5}}\n"
                  "  - {name: CorrelationTest, parameters: {corr_threshold: 0.8, method: pearson}}\n")
    tests = ConfigParser(path).initialize_tests()
    assert tests["ZScoreTest"].threshold == 2 and tests["CorrelationTest"].corr_threshold == 0.8
    assert tests["DateRangeTest"].date_range_threshold_days == 0.5 * 365


@pytest.mark.parametrize("entry, error", [
    ("{name: ZScoreTest, parameters: {cutoff: 3}}", TypeError),
    ("{name: MahalanobisTest}", TypeError),
    ("{name: ZScoreTest, parameters: [3]}", TypeError),
])
def test_constructor_errors_come_when_tests_are_built(config, entry, error):
    parser = ConfigParser(config(f"tests: [{entry}]\n"))
    with pytest.raises(error):
        parser.initialize_tests()


def test_interpreters_and_their_tests(config):
    path = config("""
        interpreters:
          - {name: UnivariateThresholdInterpreter, tests: [ZScoreTest, IQRTest]}
          - {name: CorrelationInterpreter, test: CorrelationTest, tests: [Ignored]}
          - {name: MissingValuesInterpreter}
          - {name: MultivariateFeatureAnomalyInterpreter, test: IQRTest}
          - {name: NumericRangeInterpreter, test: NotConfigured}
        """)
    parser = ConfigParser(path)
    data = pd.DataFrame({"x": [1, 2, 3]})
    interpreters = parser.initialize_interpreters(data)
    assert list(interpreters) == ["UnivariateThresholdInterpreter", "CorrelationInterpreter",
                                  "MissingValuesInterpreter", "MultivariateFeatureAnomalyInterpreter",
                                  "NumericRangeInterpreter"]
    assert isinstance(interpreters["UnivariateThresholdInterpreter"], UnivariateThresholdInterpreter)
    assert interpreters["UnivariateThresholdInterpreter"].total_data_points == 3
    assert interpreters["MultivariateFeatureAnomalyInterpreter"].data is data
    assert interpreters["NumericRangeInterpreter"].data is None
    assert parser.get_test_interpreter_mapping() == {
        "ZScoreTest": "UnivariateThresholdInterpreter", "IQRTest": "MultivariateFeatureAnomalyInterpreter",
        "CorrelationTest": "CorrelationInterpreter", "NotConfigured": "NumericRangeInterpreter"}


def test_the_file_is_read_as_utf8(config):
    parser = ConfigParser(config("# Prüfung – ümlaut\nrecommendations: {}\nnote: \"Größe\"\n"))
    assert parser.config["note"] == "Größe"


# A "billion laughs" document: each alias stands for nine of the one before, so the last is a value of 9**8
# leaves written out, from a file of a few hundred bytes.
LAUGHS = "".join(f"  - &l{level} [{', '.join([f'*l{level - 1}'] * 9)}]\n" for level in range(1, 9))
LAUGHS = "anchors:\n  - &l0 lol\n" + LAUGHS


@pytest.mark.parametrize("where, head", [
    ("tests:\n  - name: ZScoreTest\n    parameters: {threshold: *l8}\n",
     "The parameter 'threshold' of test 'ZScoreTest' must be a positive finite number, not [[[["),
    ("tests:\n  - name: *l8\n", "Test class '[[[["),
    ("interpreters:\n  - name: *l8\n", "Interpreter class '[[[["),
    ("tests:\n  - name: *l8\n    parameters: [1]\n", "Test class '[[[["),
    ("interpreters:\n  - name: ZScoreInterpreter\n    tests: {a: *l8}\n", None),
])
def test_a_value_an_alias_expands_is_quoted_by_a_short_prefix(config, where, head):
    path = config(LAUGHS + where)
    assert len(open(path, encoding="utf-8").read()) < 700
    try:
        parser = ConfigParser(path)
        if head is None:
            parser.get_test_interpreter_mapping()
    except (ValueError, TypeError) as error:
        message = str(error)
    else:
        pytest.fail("the configuration was not refused")
    assert len(message) < 400, message[:400]
    if head is not None:
        assert message.startswith(head), message


@pytest.mark.parametrize("digits", [310, 4000])
def test_a_threshold_too_large_for_a_float_is_refused_by_name(config, digits):
    path = config(f"tests:\n  - name: ZScoreTest\n    parameters: {{threshold: {'9' * digits}}}\n")
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    bits = int("9" * digits).bit_length()
    assert str(raised.value) == (f"The parameter 'threshold' of test 'ZScoreTest' is too large: an integer of {bits} "
                                 "bits, beyond the range of a floating-point number; give a number above 0, or "
                                 "leave the key out for its default.")
    # One digit fewer than a float's range still reads (and is a positive finite number).
    ConfigParser(config("tests:\n  - name: ZScoreTest\n    parameters: {threshold: " + "9" * 300 + "}\n"))


def test_an_integer_too_long_to_read_is_refused_naming_the_file(config):
    path = config(f"tests:\n  - name: ZScoreTest\n    parameters: {{threshold: {'9' * 5000}}}\n")
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    assert str(raised.value) == (f"The data firewall configuration {path} holds an integer too long to read as a "
                                 "number (Exceeds the limit (4300 digits) for integer string conversion); give a "
                                 "number above 0, or leave the key out for its default.")


# Each isolation forest setting, at the test's top level and inside the feature detector's forest settings:
# what is refused, and the message's start after "The parameter '<name>' of test '<test>' ".
FOREST_PLACES = {
    "IsolationForestTest": "{key}: {value}",
    "IsolationForestFeatureDetector": "isolation_forest_params: {{{key}: {value}}}",
}
TREES = "must be a whole number of trees from 1 to 100000, not "
SHARE = "must be 'auto' or a share above 0 and at most 0.5, not "
REFUSED_SETTINGS = {
    ("n_estimators", "*l8"): TREES + "[[[[",
    ("n_estimators", "9" * 310): TREES + "9999",
    ("n_estimators", "0"): TREES + "0;",
    ("n_estimators", "-5"): TREES + "-5;",
    ("n_estimators", "2.5"): TREES + "2.5;",
    ("n_estimators", "true"): TREES + "True;",
    ("n_estimators", "ten"): TREES + "'ten';",
    ("n_estimators", "null"): TREES + "None;",
    ("contamination", "*l8"): SHARE + "[[[[",
    ("contamination", "0"): SHARE + "0;",
    ("contamination", "0.6"): SHARE + "0.6;",
    ("contamination", ".nan"): SHARE + "nan;",
    ("contamination", "'none'"): SHARE + "'none';",
    ("contamination", "9" * 310): SHARE + "9999",
}


@pytest.mark.parametrize("test", list(FOREST_PLACES))
@pytest.mark.parametrize("key, value", list(REFUSED_SETTINGS), ids=lambda value: str(value)[:12])
def test_an_isolation_forest_setting_of_another_kind_is_refused_by_name_with_a_short_quote(config, test, key, value):
    parameters = FOREST_PLACES[test].format(key=key, value=value)
    path = config(LAUGHS + f"tests:\n  - name: {test}\n    parameters: {{{parameters}}}\n")
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    message = str(raised.value)
    name = key if test == "IsolationForestTest" else f"isolation_forest_params.{key}"
    assert message.startswith(f"The parameter '{name}' of test '{test}' {REFUSED_SETTINGS[key, value]}"), message
    assert message.endswith("or leave the key out for its default.") and len(message) < 400


@pytest.mark.parametrize("test", list(FOREST_PLACES))
@pytest.mark.parametrize("trees, share", [(1, "auto"), (50, 0.1), (100000, 0.5)])
def test_isolation_forest_settings_of_their_kind_are_built_as_given(config, test, trees, share):
    parameters = FOREST_PLACES[test].format(key="n_estimators", value=trees)
    parameters = parameters.replace(f"n_estimators: {trees}", f"n_estimators: {trees}, contamination: {share}")
    built = ConfigParser(config(f"tests:\n  - name: {test}\n    parameters: {{{parameters}}}\n")).initialize_tests()
    held = built[test]
    settings = held.isolation_forest_params if test == "IsolationForestFeatureDetector" else vars(held)
    assert (settings["n_estimators"], settings["contamination"]) == (trees, share)


@pytest.mark.parametrize("test, parameters", [
    ("ZScoreTest", "{test_type: *l8}"),
    ("MahalanobisTest", "{features: *l8}"),
    ("IsolationForestFeatureDetector", "{isolation_forest_params: {max_samples: *l8}}"),
    ("IsolationForestFeatureDetector", "{isolation_forest_params: *l8}"),
], ids=["test_type", "features", "another forest setting", "the forest settings"])
def test_any_parameter_an_alias_expands_past_the_limit_is_refused_by_name(config, test, parameters):
    path = config(LAUGHS + f"tests:\n  - name: {test}\n    parameters: {parameters}\n")
    with pytest.raises(ValueError) as raised:
        ConfigParser(path)
    message = str(raised.value)
    assert message.startswith(f"The parameter '") and f"of test '{test}' holds more than 10000 items written out" \
        in message, message
    assert len(message) < 400
