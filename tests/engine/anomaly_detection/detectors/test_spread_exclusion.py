"""The spread tests (z-score, IQR, MAD, median MAD) by one rule: a column they cannot judge is left out, named.

A two-valued column (a 0/1 label, a boolean) has no spread to judge by: its quartiles, median and median
absolute deviation sit on its commoner value, and every row of the rarer one was flagged (statsmodels'
``modechoice`` table: all 210 ones of its 0/1 choice). A complex column has no order. Either is named in the
result with the reason, never judged, and a guardian built from the firewall's texts checks nothing there.
"""

import textwrap

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.anomaly_detection.data_firewall import DataFirewall
from vexo_lanthor.engine.anomaly_detection.data_firewall.data_guardian import DataValidationError, ThresholdGuardian
from vexo_lanthor.engine.anomaly_detection.detectors.univariate_tests import IQRTest, MADTest, MedianMADTest, ZScoreTest

SIZE = 40
# Fewer than a quarter positives: q1 = q3 = 0 and the median absolute deviation 0, so the fences were [0, 0].
POSITIVES = [3, 11, 20, 29, 33]


def _flags(kind):
    ones = np.zeros(SIZE, dtype=np.int64)
    ones[POSITIVES] = 1
    if kind == "int64 0/1":
        return ones
    if kind == "int8 codes 3/7":
        return np.where(ones == 1, 7, 3).astype(np.int8)
    if kind == "uint8 0/1":
        return ones.astype(np.uint8)
    if kind == "float 0/1":
        return ones.astype(float)
    if kind == "float 0/1 with NaN":
        values = ones.astype(float)
        values[[0, 17]] = np.nan
        return values
    if kind == "float -1/1":
        return np.where(ones == 1, 1.0, -1.0)
    if kind == "Int64 with NA":
        return pd.array([None if position == 17 else int(value) for position, value in enumerate(ones)], dtype="Int64")
    if kind == "Float64":
        return pd.array(ones.astype(float), dtype="Float64")
    if kind == "bool":
        return ones.astype(bool)
    if kind == "boolean with NA":
        return pd.array([None if position == 17 else bool(value) for position, value in enumerate(ones)],
                        dtype="boolean")
    if kind == "Arrow int":
        return pd.array(ones, dtype="int64[pyarrow]")
    raise AssertionError(kind)


FORMS = ["int64 0/1", "int8 codes 3/7", "uint8 0/1", "float 0/1", "float 0/1 with NaN", "float -1/1", "Int64 with NA",
         "Float64", "bool", "boolean with NA", "Arrow int"]
TESTS = [ZScoreTest, IQRTest, MADTest, MedianMADTest]
TWO_VALUED_REASON = ("it holds two distinct values only: its spread only says how rare the rarer value is, and every "
                     "row of that value would be flagged")
COMPLEX_REASON = "it holds complex numbers, which have no order: no quantile, median or fence of them exists"


def _frame(flags):
    # Beside the label: a column with one real outlier, which every anomaly test still flags.
    amount = np.linspace(10.0, 12.0, SIZE)
    amount[25] = 500.0
    return pd.DataFrame({"label": flags, "amount": amount})


def _left_out(test, reason):
    kind = {"test_type": "regularity"} if isinstance(test, MedianMADTest) else {}
    return {"test": test._test_name, **kind, "left_out": reason}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("test_class", TESTS, ids=lambda cls: cls.__name__)
def test_a_two_valued_column_is_left_out_and_named(test_class, form):
    test = test_class()
    frame = _frame(_flags(form))
    found = test.run_test(frame)
    assert list(found) == ["label", "amount"]
    assert found["label"] == _left_out(test, TWO_VALUED_REASON)
    assert test.get_relevant_columns(frame) == ["amount"]
    if "outlier_values" in found["amount"]:
        assert found["amount"]["outlier_values"] == [500.0]
    # A third value makes the column one with a spread: judged as before.
    three = frame.assign(label=np.r_[np.zeros(SIZE - 2), 1.0, 2.0])
    assert "left_out" not in test.run_test(three)["label"]


@pytest.mark.parametrize("values", [np.linspace(0, 1, SIZE) + 1j, np.full(SIZE, 2 + 3j)], ids=["spread", "constant"])
@pytest.mark.parametrize("test_class", TESTS, ids=lambda cls: cls.__name__)
def test_a_complex_column_is_left_out_with_its_reason(test_class, values):
    # The IQR test raised a bare TypeError of pandas' quantile here.
    test = test_class()
    found = test.run_test(_frame(values))
    assert found["label"] == _left_out(test, COMPLEX_REASON)
    assert "left_out" not in found["amount"]


def _firewall(tmp_path, data, test_name):
    path = tmp_path / "firewall.yaml"
    path.write_text(textwrap.dedent(f"""
        tests:
          - name: {test_name}
        interpreters:
          - {{name: UnivariateThresholdInterpreter, test: {test_name}}}
        recommendations:
          analyze_numerical_outlier_recommendations:
            interpreters: [UnivariateThresholdInterpreter]
        """), encoding="utf-8")
    return DataFirewall(data, config_path=str(path))


@pytest.mark.parametrize("form", ["int64 0/1", "float 0/1 with NaN", "bool", "Int64 with NA", "Arrow int"])
@pytest.mark.parametrize("test_class", TESTS, ids=lambda cls: cls.__name__)
def test_the_guardian_takes_every_batch_of_a_two_valued_column(tmp_path, test_class, form):
    frame = _frame(_flags(form))
    firewall = _firewall(tmp_path, frame, test_class.__name__)
    result = firewall.run_all_from_config()
    name = test_class()._test_name
    entry = result[test_class.__name__]
    assert (False, f"Column 'label' was left out by {name}: {TWO_VALUED_REASON}.") in entry["interpretations"]
    recommendations = result["analyze_numerical_outlier_recommendations"]
    assert recommendations["label"] == (f"For feature 'label': not tested for outliers, left out: "
                                        f"{TWO_VALUED_REASON}.")
    # A batch of positive rows, or of every row but the outlier, passes the guardian.
    positives = frame.iloc[POSITIVES]
    assert ThresholdGuardian(positives).apply_recommendations(recommendations) is None
    assert ThresholdGuardian(frame.drop(index=25)).apply_recommendations(recommendations) is None
    if test_class is not MedianMADTest:
        # The real outlier is still refused, by the amount column alone.
        with pytest.raises(DataValidationError) as raised:
            firewall.create_data_guardian(ThresholdGuardian, recommendations)
        assert [line.split("'")[1] for line in str(raised.value).splitlines()[1:]] == ["amount"]
    # No expectation is written for the left-out column.
    assert all(config["parameters"]["column"] != "label" for config in firewall_expectations(firewall, frame, entry))


def firewall_expectations(firewall, frame, entry):
    from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import UnivariateThresholdInterpreter

    return UnivariateThresholdInterpreter(frame).interpret(entry["results"], return_expectations_only=True)


def test_a_left_out_entry_gives_way_to_a_reporter_that_examined_the_feature():
    from vexo_lanthor.engine.anomaly_detection.interpreters.interpreters import UnivariateThresholdInterpreter

    frame = _frame(_flags("int64 0/1"))
    firewall = DataFirewall(frame)
    left = UnivariateThresholdInterpreter(frame)
    left.results = IQRTest().run_test(frame)
    examined = UnivariateThresholdInterpreter(frame)
    examined.results = {"label": {"outlier_count": 1, "outlier_values": [1], "lower_bound": 0, "upper_bound": 0}}
    for order in ([left, examined], [examined, left]):
        consolidated = firewall.consolidate_numerical_interpretations(order)
        assert list(consolidated) == ["label", "amount"]
        assert consolidated["label"]["outlier_count"] == 1
