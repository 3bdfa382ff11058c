"""Masks of the Spark datasets: clause-form texts select what query_eval selects on the pandas twin of the rows.

The twin is the frame ``toPandas`` gives: a double column as float64 (null and NaN both NaN),
a float column as float32 (a number is compared with it as the float32 it reads as), a text
column as an object one (a null is None), an integer column as ``Int64``: whatever the type, a
missing value satisfies only "!=" and "not" negates that answer, at every depth (parentheses,
"or", "not (...)"), as the pandas reader reads the twin.
"""

import numpy as np
import pytest
from pyspark.errors import AnalysisException, ArithmeticException, NumberFormatException, ParseException

from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import condition_mask
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition, query_eval
from pyspark.sql import functions as F

from vexo_lanthor.spark._columns import column_kinds
from vexo_lanthor.spark.datasets._conditions import (_expression, _tree_column, apply_condition, condition_column,
                                                      condition_sql)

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
    "not `i` < 2",           # the missing integer is selected, as NaN is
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
    assert by_text["not `i` < 2"] == [False, True, True, True, False]
    assert by_text["`i` != 2"] == [True, True, False, True, True]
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


# -- one reading of a missing cell for every Spark type ---------------------------------------------
#
# Each Spark type's column holds nulls in rows 1 and 4; its pandas twin is the plain one (float64 with
# NaN, objects with None, datetime64 with NaT). Every operator at every depth selects on Spark what the
# pandas reader selects on that twin, through both translations (the column, and the SQL text a level
# count writes).

_SPARK_VALUES = {
    # type -> (the SQL literals of rows 0..7, None for null; the value compared with)
    "bigint": (["1", None, "3", "2", None, "5", "2", "4"], 2),
    "int": (["1", None, "3", "2", None, "5", "2", "4"], 2),
    "smallint": (["1", None, "3", "2", None, "5", "2", "4"], 2),
    "double": (["1.0D", None, "double('NaN')", "2.0D", None, "5.0D", "2.0D", "4.0D"], 2.0),
    "float": (["1.0", None, "3.0", "2.0", None, "5.0", "2.0", "4.0"], 2.0),
    "decimal(10,2)": (["1.00", None, "3.00", "2.00", None, "5.00", "2.00", "4.00"], 2.0),
    "string": (["'a'", None, "'b'", "'c'", None, "'a'", "'b'", "'c'"], "b"),
    "boolean": (["true", None, "false", "true", None, "false", "true", "false"], True),
    "timestamp": (["'2020-01-01'", None, "'2020-01-03'", "'2020-01-02'", None, "'2020-01-05'", "'2020-01-02'",
                   "'2020-01-04'"], "2020-01-02 00:00:00"),
}
_SPARK_DEPTHS = [
    "{}",
    "not {}",
    "not ({})",
    "{} or `k` == 1",
    "not ({} or `k` == 1)",
    "not {} and `k` == 0",
    "not ({} and `k` == 0)",
    "(`k` == 1 or not ({})) and `k` >= 0",
]
_SPARK_OPERATORS = ["==", "!=", "<", "<=", ">", ">="]


def _spark_missing_frame(spark, kind):
    literals, _ = _SPARK_VALUES[kind]
    rows = ", ".join(f"({row}, {row % 2}, CAST({'NULL' if literal is None else literal} AS {kind}))"
                     for row, literal in enumerate(literals))
    return spark.sql(f"SELECT * FROM VALUES {rows} AS t(row, k, c)")


def _plain_twin(frame):
    twin = frame.toPandas()
    values = twin["c"]
    if values.dtype == object and len(values.dropna()) and not isinstance(values.dropna().iloc[0], (str, bool)):
        values = values.astype("float64")   # decimals, as the datasets read them
    elif values.dtype.kind in "iuf" or str(values.dtype) in ("Int64", "Int32", "Int16"):
        values = values.astype("float64")
    twin["c"] = values
    return twin.sort_values("row").reset_index(drop=True)


@pytest.mark.parametrize("kind", list(_SPARK_VALUES))
def test_a_missing_cell_reads_on_spark_as_on_the_plain_pandas_twin(spark, kind):
    frame = _spark_missing_frame(spark, kind)
    twin = _plain_twin(frame)
    assert twin["c"].isna().tolist()[1] and twin["c"].isna().tolist()[4]
    value = _SPARK_VALUES[kind][1]
    literal = repr(value) if not isinstance(value, str) else f"'{value}'"
    conditions = [depth.format(f"`c` {op} {literal}") for op in _SPARK_OPERATORS for depth in _SPARK_DEPTHS]
    kinds = column_kinds(frame)
    columns = [F.coalesce(_tree_column(_expression(text), kinds), F.lit(False)).alias(f"t{k}")
               for k, text in enumerate(conditions)]
    # The clause forms again as the SQL text a level count writes.
    clause_forms = [(k, text) for k, text in enumerate(conditions) if "(" not in text and " or " not in text]
    columns += [F.expr(condition_sql(parse_condition(text), kinds)).alias(f"q{k}") for k, text in clause_forms]
    selected = frame.select("row", *columns).orderBy("row").toPandas()
    for k, text in enumerate(conditions):
        expected = np.asarray(condition_mask(twin, text), dtype=bool).tolist()
        assert selected[f"t{k}"].tolist() == expected, text
        if (k, text) in clause_forms:
            assert selected[f"q{k}"].tolist() == expected, text
    # The rule itself: a missing cell meets only "!=", and "not" negates that.
    for op in _SPARK_OPERATORS:
        plain = conditions.index(f"`c` {op} {literal}")
        negated = conditions.index(f"not `c` {op} {literal}")
        assert [selected[f"t{plain}"][row] for row in (1, 4)] == [op == "!="] * 2
        assert [selected[f"t{negated}"][row] for row in (1, 4)] == [op != "!="] * 2
