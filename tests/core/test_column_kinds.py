"""Every public entry point over the one table of every column kind (`support.column_kinds`), on pandas and
on Spark: each runs (a column it cannot take left out with a warning naming it), or refuses by name; no
bare exception. Where a twin is defined (the decimal against its float, the date against its timestamp,
the Arrow columns against their numpy twins, the wide ids against the same ids translated to 0) the
results are equal. The entry points are the registry of `support.kinds_entry_points`.
"""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest

from support import column_kinds as kinds
from support.analysis_store import sqlite_store
from support.kinds_entry_points import ENTRY_POINTS, REFUSED_ON_SPARK, KindsCase

CASES = [pytest.param(name, backend, id=f"{name}-{backend}", marks=[pytest.mark.spark] if backend == "spark" else [])
         for name, (backends, _) in ENTRY_POINTS.items() for backend in backends]
COMPLEX = "cplx"
COLUMNS = sorted(set(kinds.kinds_table(12).columns) | {"sex", COMPLEX})


BACK_END_REFUSAL = re.compile(r"(not implemented for|handler for) DataBackend\.[A-Z]+")


def _names_a_column(text: str) -> bool:
    return any(re.search(rf"""['"`]{re.escape(name)}['"`]""", text) or f"`{name}`" in text for name in COLUMNS)


def _case(backend, request):
    table = kinds.kinds_table()
    spark = request.getfixturevalue("spark") if backend == "spark" else None
    return KindsCase(table, backend, spark)


def runs_or_refuses_by_name(name, case):
    """The entry point's summary; an error must name a column of the table or be a refusal of the back end."""
    _, run = ENTRY_POINTS[name]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            return run(case)
        except Exception as error:  # noqa: BLE001 - judged by what it says
            text = " ".join([str(error), *getattr(error, "__notes__", [])])
            if isinstance(error, (NotImplementedError, TypeError)) and BACK_END_REFUSAL.search(text):
                # A scan or calculation the back end does not offer is refused by its name.
                return None
            # A library's own error (a store's, Spark's, pandas') is no refusal, whatever its text quotes.
            ours = type(error).__module__ == "builtins" or type(error).__module__.startswith("vexo_lanthor")
            assert ours, f"{type(error).__module__}.{type(error).__name__}: {text[:500]}"
            assert _names_a_column(text), f"{type(error).__name__} names no column: {text[:500]}"
            return None
        finally:
            from vexo_lanthor.core.applicability import NotApplicableWarning

            for warning in caught:
                if issubclass(warning.category, NotApplicableWarning):
                    assert _names_a_column(str(warning.message)), str(warning.message)


@pytest.fixture
def store(tmp_path):
    with sqlite_store(tmp_path):
        yield


@pytest.mark.slow
@pytest.mark.parametrize("name, backend", CASES)
def test_every_entry_point_runs_over_every_column_kind_or_refuses_by_name(name, backend, request, store):
    runs_or_refuses_by_name(name, _case(backend, request))


@pytest.mark.slow
@pytest.mark.spark
@pytest.mark.parametrize("name", list(REFUSED_ON_SPARK))
def test_an_entry_point_a_spark_dataset_cannot_take_refuses_it_by_the_pipeline_name(name, request, store):
    refusing, _ = REFUSED_ON_SPARK[name]
    _, run = ENTRY_POINTS[name]
    with pytest.raises(NotImplementedError,
                       match=rf"^{refusing} not implemented for DataBackend\.SPARK backend: \w"):
        run(_case("spark", request))


TWINNED = [name for name, (backends, _) in ENTRY_POINTS.items() if "pandas" in backends]


@pytest.mark.slow
@pytest.mark.parametrize("name", TWINNED)
def test_a_column_and_its_twin_give_equal_results(name, request, store):
    table = kinds.kinds_table()
    found = runs_or_refuses_by_name(name, KindsCase(table, "pandas"))
    twin = runs_or_refuses_by_name(name, KindsCase(kinds.plain_twin(table), "pandas"))
    assert found == twin


@pytest.mark.slow
@pytest.mark.parametrize("name", TWINNED)
def test_a_complex_column_is_refused_by_its_name_wherever_a_dataset_holds_it(name, store):
    """Complex numbers have no order: a dataset holding them refuses them by name where it is made, so every
    scan, tree and pipeline over it says so alike; an entry point over plain tables runs."""
    table = kinds.kinds_table()
    table[COMPLEX] = (np.arange(len(table)) % 7 + 1j * (np.arange(len(table)) % 3)).astype(np.complex128)
    _, run = ENTRY_POINTS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            run(KindsCase(table, "pandas"))
        except Exception as error:  # noqa: BLE001 - judged by what it says
            assert isinstance(error, TypeError) and f"'{COMPLEX}'" in str(error), f"{type(error).__name__}: {error}"
            assert "complex numbers" in str(error)


def test_a_decimal_column_is_compared_as_the_number_it_holds():
    from decimal import Decimal

    import pandas as pd

    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval

    frame = pd.DataFrame({"amt": [Decimal("48.48"), None, Decimal("NaN"), Decimal("7")]})
    assert query_eval(frame, "`amt` == 48.48").tolist() == [True, False, False, False]
    assert query_eval(frame, "`amt` > 10").tolist() == [True, False, False, False]


@pytest.mark.parametrize("condition, expected", [
    ('(`occ\\`job` == "x") or `n` > 1', [True, False, True, False]),
    ('not (`occ\\`job` == "x" and `n` > 0)', [False, True, True, True]),
    ('`occ\\`job` == "y" or not (`n` == 1)', [False, True, True, True]),
])
def test_a_nested_condition_naming_a_backquoted_column_is_read_on_pandas_as_on_spark(condition, expected):
    import pandas as pd

    from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import condition_mask

    # The last row's NA (a nullable text and a nullable integer) reads as NaN: no "==" or ">" holds it, so
    # "not" selects it at any depth.
    frame = pd.DataFrame({"occ`job": pd.array(["x", "y", "z", None], dtype="string"),
                          "n": pd.array([1, 1, 2, None], dtype="Int64")})
    assert condition_mask(frame, condition).tolist() == expected
