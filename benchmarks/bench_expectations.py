"""Cost of the expectations integration over Great Expectations itself.

Run from the repository root: ``.venv/bin/python benchmarks/bench_expectations.py``.
On 1e5 and 1e6 rows x 10 columns with four expectations and 0.1 % failing rows per
expectation, times Great Expectations used directly (suite, checkpoint, run, clean-up on
the validator's own frame) against the JSON suite applied to the dataset's validator plus
`GEPipeline(dataset=ds, validator=v).run()`, which also files one issue per failing row.
The dataset's `to_dataframe` (once per new validator) is timed apart. Prints times and
their ratio; never fails on one.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from harness import best_time  # noqa: E402

from vexo_lanthor.core import _gx_adapter  # noqa: E402
from vexo_lanthor.core.datasets.pandas import SimplePandasDataset  # noqa: E402
from vexo_lanthor.core.expectations import add_json_suite_to_validator, get_validator  # noqa: E402
from vexo_lanthor.core.pipelines.ge_pipeline import GEPipeline  # noqa: E402

COLUMNS = 10
FAILING_SHARE = 0.001
SUITE = [
    {"expect_column_values_to_be_between": {"column": "c0", "min_value": 0.0, "max_value": 1.0}},
    {"expect_column_values_to_be_between": {"column": "c1", "min_value": 0.0, "max_value": 1.0}},
    {"expect_column_values_to_not_be_null": "c2"},
    {"expect_column_values_to_be_in_set": {"column": "c3", "value_set": [0, 1, 2, 3]}},
]


def make_dataset(rows: int) -> SimplePandasDataset:
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({f"c{i}": rng.random(rows) for i in range(COLUMNS - 1)})
    frame["c3"] = rng.integers(0, 4, rows)
    failing = rng.choice(rows, int(rows * FAILING_SHARE), replace=False)
    frame.loc[failing, "c0"] = 2.0
    frame.loc[failing, "c1"] = -1.0
    frame.loc[failing, "c2"] = np.nan
    frame.loc[failing, "c3"] = 9
    target = pd.Series(rng.integers(0, 2, rows), name="target")
    return SimplePandasDataset(x_train=frame, y_train=target, feature_names=list(frame.columns),
                               continuous_features=list(frame.columns), target_name="target")


def direct(validator) -> int:
    """The same four expectations checked with the library's own calls on the validator's frame."""
    gx = _gx_adapter.load().gx
    context = validator.data_context
    request = validator.active_batch.batch_request
    asset = context.data_sources.all()[request.datasource_name].get_asset(request.data_asset_name)
    suite = context.suites.add(gx.ExpectationSuite(name="direct", expectations=[
        gx.expectations.ExpectColumnValuesToBeBetween(column="c0", min_value=0.0, max_value=1.0),
        gx.expectations.ExpectColumnValuesToBeBetween(column="c1", min_value=0.0, max_value=1.0),
        gx.expectations.ExpectColumnValuesToNotBeNull(column="c2"),
        gx.expectations.ExpectColumnValuesToBeInSet(column="c3", value_set=[0, 1, 2, 3]),
    ]))
    definition = asset.add_batch_definition_whole_dataframe("direct")
    validation = context.validation_definitions.add(gx.ValidationDefinition(name="direct", data=definition,
                                                                            suite=suite))
    checkpoint = context.checkpoints.add(gx.Checkpoint(name="direct", validation_definitions=[validation],
                                                       result_format="COMPLETE"))
    result = checkpoint.run(batch_parameters={"dataframe": request.options["dataframe"]})
    context.checkpoints.delete("direct")
    context.validation_definitions.delete("direct")
    asset.delete_batch_definition("direct")
    context.suites.delete("direct")
    failed = 0
    for validation_result in result.run_results.values():
        failed += sum(r.result.get("unexpected_count") or 0 for r in validation_result.results)
    return failed


def through_pipeline(dataset, validator) -> int:
    add_json_suite_to_validator(validator, SUITE)
    pipeline = GEPipeline(dataset=dataset, validator=validator)
    pipeline.run()
    return sum(aggregate.issues_found for aggregate in pipeline.aggregate_issues)


def main() -> None:
    print(f"{'rows':>10} {'to_dataframe s':>15} {'GX direct s':>12} {'pipeline s':>11} {'ratio':>7}  failing rows")
    for rows in (100_000, 1_000_000):
        dataset = make_dataset(rows)
        start = time.perf_counter()
        dataset.to_dataframe()
        t_frame = time.perf_counter() - start
        validator = get_validator(dataset)
        found_direct, found_pipeline = direct(validator), through_pipeline(dataset, validator)
        assert found_direct == found_pipeline == 4 * int(rows * FAILING_SHARE), (found_direct, found_pipeline)
        t_direct = best_time(lambda: direct(validator), repeat=3, min_time=0)
        t_pipeline = best_time(lambda: through_pipeline(dataset, validator), repeat=3, min_time=0)
        print(f"{rows:>10,} {t_frame:>15.3f} {t_direct:>12.3f} {t_pipeline:>11.3f} {t_pipeline / t_direct:>7.2f}  "
              f"{found_pipeline:,}")


if __name__ == "__main__":
    main()
