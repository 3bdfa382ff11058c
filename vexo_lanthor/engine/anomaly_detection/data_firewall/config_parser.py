"""Reads and checks the data firewall's YAML configuration, and builds the tests and interpreters it names.

The document has three top-level keys, each optional::

    tests:                      # anomaly test classes, with constructor keywords
      - name: ZScoreTest
        parameters: {threshold: 2.5}
    interpreters:               # interpreter classes and the test(s) each one reads
      - name: UnivariateThresholdInterpreter
        test: ZScoreTest
    recommendations:            # DataFirewall recommendation methods and their interpreters
      analyze_numerical_outlier_recommendations:
        interpreters: [UnivariateThresholdInterpreter]

`DataFirewall.run_all_from_config` makes a new parser on every run.
"""

from __future__ import annotations

import importlib
import inspect
import math
import reprlib
from typing import Any

import pandas as pd
import yaml

TEST_MODULE = "vexo_lanthor.engine.anomaly_detection.detectors"
INTERPRETER_MODULE = "vexo_lanthor.engine.anomaly_detection.interpreters.interpreters"
# Searched, in this order, after the module itself.
SUBMODULES = ("univariate_tests", "multivariate_tests", "feature_anomaly_detector")

# The only classes a configuration may name: the file is outside input, so whatever else a searched module
# binds (an imported library class, a rule function) is never called from it.
ACCEPTED_CLASSES: dict[str, frozenset[str]] = {
    TEST_MODULE: frozenset({
        "CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest", "IsolationForestFeatureDetector",
        "IsolationForestTest", "MADTest", "MahalanobisFeatureDetector", "MahalanobisTest", "MedianMADTest",
        "MissingValuesTest", "PositiveValueTest", "TypeCheckTest", "ZScoreTest",
    }),
    INTERPRETER_MODULE: frozenset({
        "BaseDataInterpreter", "CorrelationInterpreter", "DateRangeInterpreter", "MissingValuesInterpreter",
        "MultivariateFeatureAnomalyInterpreter", "NumericRangeInterpreter", "RuleInterpreter",
        "TypeDominanceInterpreter", "UnivariateThresholdInterpreter",
    }),
}


# The firewall class whose attributes a configuration's recommendations name. The module `data_firewall`,
# which parses configurations with this one, registers its class when it loads; importing this module loads
# its package, which loads `data_firewall` first. So the two modules import each other in one direction only.
_firewall_class: type | None = None


def register_firewall_class(firewall: type) -> None:
    """Make `firewall` the class whose attribute names the recommendations of a configuration must be."""
    global _firewall_class
    _firewall_class = firewall


def _type_name(value: Any) -> str:
    return type(value).__name__


# How much of a configuration value a message quotes. A YAML alias can stand for a value many times the
# file's size (a 451-byte "billion laughs" file is a value of 52 million characters written out): the
# quote is made by a bounded repr, never by writing the value out first.
QUOTE_LIMIT = 80
_QUOTE = reprlib.Repr(maxlevel=3, maxtuple=4, maxlist=4, maxarray=4, maxdict=4, maxset=4, maxfrozenset=4,
                      maxdeque=4, maxstring=QUOTE_LIMIT, maxlong=40, maxother=QUOTE_LIMIT)


def quoted(value: Any) -> str:
    """A short quote of a configuration value for a message: its repr cut to a prefix (``...`` after it)."""
    text = _QUOTE.repr(value)
    return text if len(text) <= QUOTE_LIMIT else text[:QUOTE_LIMIT] + "..."


def _named(value: Any) -> str:
    """A name as a message quotes it: a text as it is (cut to a prefix), anything else by its short quote."""
    if isinstance(value, str):
        return value if len(value) <= QUOTE_LIMIT else value[:QUOTE_LIMIT] + "..."
    return quoted(value)


def _section(config: Any, section: str, kind: type) -> Any:
    """The ``section`` of the document, a list or a dict as ``kind`` says; absent or null counts as empty."""
    if not isinstance(config, dict):
        raise AttributeError("The data firewall configuration must be a mapping with the keys 'tests', "
                             f"'interpreters' and 'recommendations'; the document is {_type_name(config)}")
    value = config.get(section)
    if value is None:
        return kind()
    if not isinstance(value, kind):
        shape = "a sequence" if kind is list else "a mapping"
        raise TypeError(f"The '{section}' section of the data firewall configuration must be {shape}, "
                        f"not {_type_name(value)}")
    return value


def _entries(config: Any, section: str) -> list[dict[str, Any]]:
    """The entries of the ``tests`` or ``interpreters`` sequence, each a mapping."""
    entries = _section(config, section, list)
    for entry in entries:
        if not isinstance(entry, dict):
            raise TypeError(f"Each entry of the '{section}' section must be a mapping, not {_type_name(entry)}")
    return entries


def recommendation_entries(config: Any) -> dict[Any, Any]:
    """The ``recommendations`` mapping of the document: recommendation method name to its settings."""
    return _section(config, "recommendations", dict)


def _parameters(entry: dict[str, Any]) -> dict[str, Any]:
    parameters = entry.get("parameters")
    if parameters is None:
        return {}
    if not isinstance(parameters, dict):
        raise TypeError(f"The 'parameters' of test '{_named(entry['name'])}' must be a mapping, "
                        f"not {_type_name(parameters)}")
    return parameters


def _too_large_for_a_float(value: Any) -> bool:
    if isinstance(value, bool) or not isinstance(value, int):
        return False
    try:
        float(value)
    except OverflowError:
        return True
    return False


def _positive_finite(value: Any) -> bool:
    # A NaN bound compares false with every value, so the test never flags anything; a negative one puts the
    # lower bound above the upper and flags every row; YAML's `true` would read as 1.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    return math.isfinite(value) and value > 0


# The most items a parameter's value may hold written out: a YAML alias that stands for itself many times over
# (a "billion laughs" file) is a value of millions of items in a file of a few hundred bytes, and the library
# that checks it would write it out in its message, or run out of memory doing so.
WRITTEN_OUT_LIMIT = 10_000
_DEFAULT = "or leave the key out for its default."
# The most trees an isolation forest is built with: a count of hundreds of digits would never finish.
MOST_TREES = 100_000
# The parameter whose mapping holds an isolation forest's own settings, checked key by key as a test's are.
FOREST_SETTINGS = "isolation_forest_params"


def _written_out_size(value: Any, limit: int = WRITTEN_OUT_LIMIT) -> int:
    """How many items ``value`` holds written out (each list, mapping and scalar one), counted up to just past
    ``limit``: a part shared by reference counts each time it stands, yet the walk stops at the limit."""
    count = 0
    pending = [value]
    while pending and count <= limit:
        item = pending.pop()
        count += 1
        if isinstance(item, dict):
            pending.extend(item.keys())
            pending.extend(item.values())
        elif isinstance(item, (list, tuple, set)):
            pending.extend(item)
    return count


def _whole_number_of_trees(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 < value <= MOST_TREES


def _contamination(value: Any) -> bool:
    if isinstance(value, str):
        return value == "auto"
    # Compared as it is: an integer of hundreds of digits has no float (and is no share either).
    return not isinstance(value, bool) and isinstance(value, (int, float)) and 0 < value <= 0.5


def parameter_problem(key: Any, value: Any) -> tuple[str, str] | None:
    """Why a test's parameter ``key`` cannot take ``value``, as (the parameter's name, the rest of the message),
    or None when it can.

    A key naming a threshold takes a positive finite number; `n_estimators` a whole number of trees from 1 to
    `MOST_TREES`; `contamination` "auto" or a share above 0 and at most 0.5; the mapping
    `isolation_forest_params` the same for its own keys. Any value holds at most `WRITTEN_OUT_LIMIT` items
    written out. Messages quote a value by a short prefix.
    """
    name = _named(key)
    if key == "n_estimators":
        if _whole_number_of_trees(value):
            return None
        return name, (f"must be a whole number of trees from 1 to {MOST_TREES}, not {quoted(value)}; give such "
                      f"a number, {_DEFAULT}")
    if key == "contamination":
        if _contamination(value):
            return None
        return name, (f"must be 'auto' or a share above 0 and at most 0.5, not {quoted(value)}; give one, "
                      f"{_DEFAULT}")
    if isinstance(key, str) and "threshold" in key:
        if _too_large_for_a_float(value):
            return name, (f"is too large: an integer of {value.bit_length()} bits, beyond the range of a "
                          f"floating-point number; give a number above 0, {_DEFAULT}")
        if not _positive_finite(value):
            return name, f"must be a positive finite number, not {quoted(value)}; give a number above 0, {_DEFAULT}"
        return None
    if key == FOREST_SETTINGS and isinstance(value, dict):
        for inner_key, inner_value in value.items():
            problem = parameter_problem(inner_key, inner_value)
            if problem is not None:
                return f"{name}.{problem[0]}", problem[1]
        return None
    if _written_out_size(value) > WRITTEN_OUT_LIMIT:
        return name, (f"holds more than {WRITTEN_OUT_LIMIT} items written out (a YAML alias that stands for "
                      f"itself over and over), starting {quoted(value)}; give a plain value, {_DEFAULT}")
    return None


def _takes_data(cls: type) -> bool:
    try:
        return "data" in inspect.signature(cls).parameters
    except (TypeError, ValueError):  # no signature to read
        return False


class ConfigParser:
    """Loads a data firewall configuration and checks that every class and function it names exists."""

    def __init__(self, config_path: str) -> None:
        self.config = self._load_config(config_path)
        self.validate_config()

    def _load_config(self, config_path: str) -> dict[str, Any]:
        """The document of the YAML file, read as UTF-8 with the safe loader (an empty file gives None)."""
        with open(config_path, encoding="utf-8") as handle:
            try:
                return yaml.safe_load(handle)
            except ValueError as error:
                # Python refuses to read an integer of more than its digit limit (4300 digits) from text.
                if "integer string conversion" not in str(error):
                    raise
                raise ValueError(f"The data firewall configuration {config_path} holds an integer too long to "
                                 f"read as a number ({error.args[0].split(':')[0]}); give a number above 0, "
                                 "or leave the key out for its default.") from None

    def validate_config(self) -> None:
        """Checks the tests, the interpreters and the recommendations, in this order."""
        self.validate_tests()
        self.validate_interpreters()
        self.validate_recommendations()

    def validate_tests(self) -> None:
        """Every test entry names a test class, and every parameter it sets is of its kind (`parameter_problem`)."""
        self._validate_classes("tests", TEST_MODULE, "Test")
        for entry in _entries(self.config, "tests"):
            parameters = entry.get("parameters")
            # Parameters of another shape are refused when the test is built.
            if isinstance(parameters, dict):
                for key, value in parameters.items():
                    problem = parameter_problem(key, value)
                    if problem is not None:
                        where, text = problem
                        raise ValueError(f"The parameter '{where}' of test '{_named(entry['name'])}' {text}")

    def validate_interpreters(self) -> None:
        """Every interpreter entry names an interpreter class; its tests are not compared with the tests."""
        self._validate_classes("interpreters", INTERPRETER_MODULE, "Interpreter")

    def _validate_classes(self, section: str, module_prefix: str, kind: str) -> None:
        # Only the class's existence is checked; an entry without a name fails with a KeyError.
        for entry in _entries(self.config, section):
            name = entry["name"]
            try:
                self._import_class(module_prefix, name)
            except ImportError as error:
                raise ValueError(f"{kind} class '{_named(name)}' not found. Please ensure it is correctly "
                                 "defined.") from error

    def validate_recommendations(self) -> None:
        """Every recommendation key is an attribute name of `DataFirewall` (the registered firewall class)."""
        firewall = _firewall_class
        if firewall is None:
            raise RuntimeError("No data firewall class is registered: import "
                               "vexo_lanthor.engine.anomaly_detection.data_firewall first")
        names = set(dir(firewall))
        for recommendation_name in recommendation_entries(self.config):
            if recommendation_name not in names:
                raise ValueError(f"Recommendation function '{_named(recommendation_name)}' not found in DataFirewall "
                                 "class. Please ensure it is correctly defined.")

    def initialize_tests(self) -> dict[str, Any]:
        """A new instance of every configured test, built with its parameters as keywords; a name given again
        keeps its first place and takes the later entry's parameters."""
        tests: dict[str, Any] = {}
        for entry in _entries(self.config, "tests"):
            name = entry["name"]
            tests[name] = self._import_class(TEST_MODULE, name)(**_parameters(entry))
        return tests

    def initialize_interpreters(self, data: pd.DataFrame) -> dict[str, Any]:
        """A new instance of every configured interpreter; the classes that take ``data`` receive this table."""
        interpreters: dict[str, Any] = {}
        for entry in _entries(self.config, "interpreters"):
            name = entry["name"]
            cls = self._import_class(INTERPRETER_MODULE, name)
            interpreters[name] = cls(data) if _takes_data(cls) else cls()
        return interpreters

    def get_test_interpreter_mapping(self) -> dict[str, str]:
        """Test name to the name of the interpreter that reads its result; a later entry wins."""
        mapping: dict[str, str] = {}
        for entry in _entries(self.config, "interpreters"):
            name = entry["name"]
            if "test" in entry:
                mapping[entry["test"]] = name
            elif "tests" in entry:
                tests = entry["tests"]
                if not isinstance(tests, list):
                    raise TypeError(f"The 'tests' of interpreter '{_named(name)}' must be a sequence, "
                                    f"not {_type_name(tests)}")
                for test_name in tests:
                    mapping[test_name] = name
        return mapping

    def _import_class(self, module_prefix: str, class_name: str) -> Any:
        """The class a configuration names, from the module ``module_prefix`` or else its submodules.

        The first module that binds an accepted class under the name wins; a module that fails to import
        counts as binding nothing.
        """
        accepted = isinstance(class_name, str) and class_name in ACCEPTED_CLASSES.get(module_prefix, ())
        for module_name in (module_prefix, *(f"{module_prefix}.{sub}" for sub in SUBMODULES)):
            try:
                module = importlib.import_module(module_name)
            except ImportError:
                continue
            found = getattr(module, class_name, None) if accepted else None
            if isinstance(found, type):
                return found
        raise ImportError(f"Class '{_named(class_name)}' not found in module '{module_prefix}' or its submodules.")
