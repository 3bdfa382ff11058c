"""Masks of the Spark datasets: clause-form texts select what query_eval selects on the pandas twin of the rows.

The twin is the frame ``toPandas`` gives: a double column as float64 (null and NaN both NaN),
a float column as float32 (a number is compared with it as the float32 it reads as), and a text
column as an object one (a null is None), whose missing value satisfies only "!=" and is
selected under "not"; an integer column as ``Int64``, whose missing value no clause selects.
Nested conditions (parentheses, "or", "not (...)") read each clause so at every depth, combined
as pandas combines them on the twin.
"""

import numpy as np
import pytest
from pyspark.errors import AnalysisException, ArithmeticException, NumberFormatException, ParseException

from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import condition_mask
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition, query_eval
from vexo_lanthor.spark.datasets._conditions import apply_condition, condition_column

CLAUSE_CONDITIONS = [
    "`x` <= 0",
    "not `x` <= 0",          # selects the null and the NaN row
    "`x` > 0",               # Spark ranks NaN above every number; here NaN is not above anything
    "not `x` > 0",
    "`x` != 1.0",
    "not `x` != 1.0",
    "`x` == nan",
    "`x` != nan",
    "not `x` >= -inf",
    "`s` == 'a'",
    "`s` != 'a'",            # the missing text is selected, as NumPy compares None in an object column
    "not `s` == 'a'",
    "`s` < 'b' and `x` >= -1",
    "`i` == 2",
    "not `i` < 2",           # nor is the missing integer, negated or not
    "`i` != 2",
    "not `i` == nan",
    "`a.b` > 1 and not `s` == \"c\"",
    "`g` <= 0.1",            # 0.1 reads as the float32 0.1 the column holds, not as the double below it
    "`g` == 0.1",
    "not `g` > 0.1",
]


@pytest.fixture(scope="module")
def frame(spark):
    # Built in SQL so that NaN and null stay apart (an Arrow transfer turns NaN into null).
    return spark.sql("""
        SELECT * FROM VALUES
            (0, 1.0D, 'a', 1L, 0, CAST(0.1 AS FLOAT)),
            (1, double('NaN'), NULL, NULL, 2, CAST(NULL AS FLOAT)),
            (2, CAST(NULL AS DOUBLE), 'b', 2L, 3, CAST(0.3 AS FLOAT)),
            (3, -1.0D, 'a', 3L, 1, CAST(0.1 AS FLOAT)),
            (4, 0.0D, 'c', 0L, 5, CAST(-2.5 AS FLOAT))
        AS t(row, x, s, i, `a.b`, g)""")


def test_clause_conditions_select_what_query_eval_selects_on_the_pandas_twin(frame):
    rows = frame.toPandas().astype({"i": "Int64"})
    assert rows["s"].dtype == object
    columns = [condition_column(frame, parse_condition(text)).alias(f"c{k}") for k, text in enumerate(CLAUSE_CONDITIONS)]
    selected = frame.select("row", *columns).orderBy("row").toPandas()
    for k, text in enumerate(CLAUSE_CONDITIONS):
        expected = query_eval(rows, text)
        assert selected[f"c{k}"].tolist() == expected.tolist(), text
    assert selected["c1"].tolist() == [True, True, True, False, False]
    by_text = {text: selected[f"c{k}"].tolist() for k, text in enumerate(CLAUSE_CONDITIONS)}
    assert by_text["not `s` == 'a'"] == [False, True, True, False, True]
    assert by_text["not `i` < 2"] == [False, False, True, True, False]
    assert by_text["`g` <= 0.1"] == [True, False, False, True, True]


NESTED_CONDITIONS = [
    "(`s` != 'a')",
    "`s` != 'a' or `i` != 2",
    "not (`s` == 'a' or `i` <= 2)",
    "not (`x` <= 0)",
    "(`i` < 2 or `x` > 0) and not (`s` == 'b')",
    "not (not `i` == 2 and `s` != 'c') or `g` <= 0.1",
    "((`x` != 1.0) or (`i` > 5)) and (`g` > -3 or `s` == 'z')",
]


@pytest.mark.parametrize("condition", NESTED_CONDITIONS)
def test_nested_conditions_select_what_pandas_selects_on_the_twin(frame, condition):
    rows = frame.toPandas().astype({"i": "Int64"})
    # The pandas reader of nested conditions gives a NumPy mask (pandas' own eval gave a Series).
    twin = [int(row) for row in rows["row"][np.asarray(condition_mask(rows, condition), dtype=bool)]]
    assert sorted(r.row for r in apply_condition(frame, condition).select("row").collect()) == twin


@pytest.mark.parametrize("condition, rows", [
    ("not `x` <= 0", [0, 1, 2]),
    ("x > 0 OR s = 'b'", [0, 1, 2]),       # Spark SQL, passed on unchanged (NaN > 0 in Spark)
    ("`x` = 1.0", [0]),                    # "=" is no clause operator: Spark SQL
    ("i IS NULL", [1]),
])
def test_apply_condition_reads_clauses_and_passes_other_text_to_spark(frame, condition, rows):
    assert sorted(r.row for r in apply_condition(frame, condition).select("row").collect()) == rows


@pytest.mark.parametrize("condition, error", [
    ("`s` == 3", NumberFormatException),   # ANSI refuses to read 'a' as a number, when the rows are read
    ("i / 0 > 1", ArithmeticException),     # so does a SQL mask that divides by zero
    ("`zz` == 1", AnalysisException),
    ("x >", ParseException),
])
def test_spark_errors_reach_the_caller(frame, condition, error):
    with pytest.raises(error):
        apply_condition(frame, condition).count()


def test_a_nan_clause_still_names_its_column(frame):
    with pytest.raises(AnalysisException):
        apply_condition(frame, "`zz` == nan")
