"""A Spark dataset and a pandas dataset built from the same messy pandas frame read every column alike.

The frame holds what ``spark.createDataFrame`` takes from users: a text and a boolean column
of Python objects with None among them (object dtype), a plain boolean, a nullable integer (``Int64``) with NA,
a double with NaN and an infinite value. Spark reads the text and boolean nulls as the object
column's missing cell, the integer's as ``Int64``'s NA (all read as NaN is), and both back ends agree on which
measures a text column takes and which columns are numerical.
"""

import warnings

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.applicability import NotApplicableWarning, apply_to_column
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column as qc
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures.drift_measures import earth_mover_distance, jensen_shannon, kolmogorov_smirnov, psi
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset

pytestmark = pytest.mark.slow

ROWS = 300
FEATURES = ["s", "b", "f", "n", "x"]


def messy_frame() -> pd.DataFrame:
    rng = np.random.default_rng(5)
    text = rng.choice(["a", "b", "c"], ROWS).astype(object)
    text[rng.random(ROWS) < 0.1] = None
    flags = (rng.random(ROWS) < 0.5).astype(object)
    flags[rng.random(ROWS) < 0.1] = None
    numbers = pd.array(rng.integers(0, 40, ROWS), dtype="Int64")
    numbers[rng.random(ROWS) < 0.1] = pd.NA
    x = rng.normal(10, 3, ROWS)
    x[rng.random(ROWS) < 0.1] = np.nan
    x[7] = np.inf
    return pd.DataFrame({"s": text, "b": flags, "f": rng.random(ROWS) < 0.3, "n": numbers, "x": x,
                         "t": rng.integers(0, 2, ROWS)})


@pytest.fixture(scope="module")
def twins(spark):
    frame = messy_frame()
    kinds = dict(feature_names=FEATURES, categorical_features=["s", "b", "f"], continuous_features=["n", "x"],
                 target_name="t")
    pandas_ds = SimplePandasDataset(x_train=frame[FEATURES], y_train=frame["t"], **kinds)
    spark_ds = SimpleSparkDataset(training_data=spark.createDataFrame(frame), **kinds)
    return frame, pandas_ds, spark_ds


CONDITIONS = [
    f"{qc('s')} == 'a'", f"{qc('s')} != 'a'", f"not {qc('s')} == 'a'", f"not {qc('s')} != 'a'",
    f"{qc('b')} == True", f"{qc('b')} != True", f"not {qc('b')} == False", f"{qc('f')} == True",
    f"not {qc('f')} == True",
    f"{qc('n')} <= 20", f"not {qc('n')} <= 20", f"{qc('n')} != 3", f"not {qc('n')} == 3", f"{qc('n')} > 20",
    f"{qc('x')} <= 10", f"not {qc('x')} <= 10", f"{qc('x')} != 10.5", f"{qc('x')} > 10",
    f"not {qc('s')} == 'b' and not {qc('n')} <= 10", f"{qc('s')} != 'c' and {qc('b')} != False",
    # The same reading inside parentheses, "or" and "not (...)", and their mixtures.
    f"({qc('s')} != 'a')", f"{qc('s')} != 'a' or {qc('b')} != True", f"not ({qc('s')} == 'a' or {qc('n')} <= 2)",
    f"not ({qc('x')} <= 10) and ({qc('b')} == True or {qc('n')} > 20)",
    f"({qc('s')} == 'c' or not ({qc('b')} != False and {qc('x')} > 9)) or {qc('n')} == 3",
]


def test_every_filter_count_is_the_pandas_twins(twins):
    frame, pandas_ds, spark_ds = twins
    assert frame["s"].isna().sum() > 10 and frame["b"].isna().sum() > 10
    counts = {condition: (spark_ds.filter_count(condition), pandas_ds.filter_count(condition))
              for condition in CONDITIONS}
    assert {condition: spark for condition, (spark, _) in counts.items()} == \
        {condition: pandas for condition, (_, pandas) in counts.items()}
    # A missing cell lies on the "!=" side and under "not", the object column's None and the Int64 NA alike.
    assert counts[f"{qc('s')} != 'a'"][0] == int((frame["s"] != "a").sum())
    assert counts[f"not {qc('n')} == 3"][0] == int((frame["n"] != 3).fillna(True).sum())


def test_numerical_columns_and_text_measures_agree(twins, spark):
    frame, pandas_ds, spark_ds = twins
    # A boolean column is numerical (0/1) on both; "b" with None is an object column on pandas.
    numerical = [name for name in FEATURES if name != "b"]
    assert {name: spark_ds.is_numerical(name) for name in numerical} == \
        {name: bool(pandas_ds.is_numerical(name)) for name in numerical} == \
        {"s": False, "f": True, "n": True, "x": True}
    samples = {"pandas": (frame["s"].iloc[:150], frame["s"].iloc[150:]),
               "spark": (spark.createDataFrame(frame[["s"]].iloc[:150]), spark.createDataFrame(frame[["s"]].iloc[150:]))}
    reasons = {}
    for backend, (first, second) in samples.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            applied, _ = apply_to_column("Measure", "kolmogorov_smirnov", "s", kolmogorov_smirnov, first, second)
        assert not applied
        reasons[backend] = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
    assert reasons["spark"] == reasons["pandas"] == [
        "Measure 'kolmogorov_smirnov' is not applicable to feature 's': it holds text"]


def test_earth_mover_distance_refuses_spark_frames_by_name(spark):
    first, second = (spark.createDataFrame(pd.DataFrame({"v": [0.5, 1.5, 2.0]})) for _ in range(2))
    with pytest.raises(TypeError, match="earth_mover_distance does not take Spark DataFrames"):
        earth_mover_distance(first, second)


RNG = np.random.default_rng(2)
FLAGS = [list(RNG.random(200) < 0.5), list(RNG.random(200) < 0.3)]
INSTANTS = list(pd.date_range("2024-01-01", periods=50, freq="D"))


@pytest.mark.parametrize("first, second, kwargs", [
    (FLAGS[0], FLAGS[1], {}),                                    # a boolean column: numbers 0/1
    ([None] + FLAGS[0][1:], FLAGS[1], {}),                      # ... holding None
    (FLAGS[0], FLAGS[1], {"breakpoints": [0.0, 0.5, 1.0]}),
    ([-np.inf, np.nan], [-np.inf, 1.0], {}),                     # no finite value in the first sample
    ([np.nan, np.nan], [1.0, 2.0], {"breakpoints": [0.0, 1.0, 2.0]}),
], ids=["bool", "bool with None", "bool on edges", "no finite value", "only missing"])
@pytest.mark.parametrize("measure", [psi, jensen_shannon])
def test_binned_measures_of_every_column_kind_are_the_pandas_twins(spark, measure, first, second, kwargs):
    spark_samples = [spark.createDataFrame(pd.DataFrame({"v": pd.Series(values, dtype=object)}))
                     for values in (first, second)]
    expected = measure(pd.Series(first, dtype=object, name="v"), pd.Series(second, dtype=object, name="v"),
                       **kwargs).value
    found = measure(*spark_samples, **kwargs).value
    assert expected is not None and found == pytest.approx(expected, rel=1e-12, abs=1e-15, nan_ok=True)


@pytest.mark.parametrize("first, second", [
    (FLAGS[0], FLAGS[1]), ([None] + FLAGS[0][1:], FLAGS[1][:-1] + [None]),
], ids=["bool", "bool with None"])
def test_kolmogorov_smirnov_reads_a_boolean_as_spark_does(spark, first, second):
    """The twin of a Spark boolean with nulls is an object column of True, False and None: read as 0/1."""
    spark_samples = [spark.createDataFrame(pd.DataFrame({"v": pd.Series(values, dtype=object)}))
                     for values in (first, second)]
    expected = kolmogorov_smirnov(*spark_samples).value
    for kind in (pd.Series, lambda values, **_: np.asarray(values, dtype=object)):
        assert kolmogorov_smirnov(kind(first, dtype=object), kind(second, dtype=object)).value == \
            pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("values, refusal", [
    (INSTANTS, ""),  # instants are binned by their nanoseconds on both: nothing to say
    (["a", None, "b"] * 10, "Drift measure 'psi' on feature 'v': could not convert string to float: 'a'"),
], ids=["timestamps", "text"])
def test_binned_measures_refuse_what_the_pandas_twin_refuses_by_name(spark, values, refusal):
    frame = pd.DataFrame({"v": values})
    samples = {"pandas": (frame["v"], frame["v"][::-1]),
               "spark": (spark.createDataFrame(frame), spark.createDataFrame(frame.iloc[::-1]))}
    said = {}
    for backend, (first, second) in samples.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                apply_to_column("Drift measure", "psi", "v", psi, first, second)
            except ValueError as error:
                said[backend] = str(error)
            else:
                said[backend] = " ".join(str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning))
    assert said["spark"] == said["pandas"] == refusal
