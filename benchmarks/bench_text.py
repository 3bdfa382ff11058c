"""Per-value text checks of the mixed-datatype metrics: pandas/Python reference vs the native kernels.

Run from the repository root: ``.venv/bin/python benchmarks/bench_text.py``.
Each check runs on an object column of 10**5, 10**6 and 10**7 values built to
make it scan every value (a passing column, or one whose only failure is its
last value); the reference is timed up to 10**6 values and scaled above.  The
date-layout column is half dates, half words.  Then the nine checks' total on
one 10**6-value column, with the share of ``proportion_of_invalid_dates``.
"""

import time
import uuid

import numpy as np
import pandas as pd

from harness import compare
from vexo_lanthor.core.metrics.mixed_datatypes import metrics as mix
from vexo_lanthor.kernels import text

SIZES = [10**5, 10**6, 10**7]
REFERENCE_LIMIT = 10**6
# A date-layout reference call costs about 90 µs per word (nine failing
# strptime calls): sample it below the other checks' limit.
DATE_REFERENCE_LIMIT = 10**5


def column(pool: list[str], last: str | None = None):
    def make(n: int) -> tuple[pd.Series]:
        rng = np.random.default_rng(0)
        values = np.array(pool, dtype=object)[rng.integers(0, len(pool), size=n)]
        if last is not None:
            values[-1] = last
        return (pd.Series(values, dtype=object),)

    return make


DATES = ["2024-01-31", "31/01/2024", "January 5, 2024", "5 Feb 2023", "20240229", "12/25/2024",
         "apple", "banana split", "n/a", "unknown value"]
WORDS = ["alpha-beta", "gamma delta", "epsilon_zeta", "eta.theta", "iota/kappa", "lambda mu", "café au lait"]
UUIDS = [str(uuid.UUID(int=k * 7919)) for k in range(1, 200)]
INTEGERS = [str(k) for k in range(1000)] + ["1e3", " 42 "]
EMAILS = [f"user{k}@example{k % 7}.com" for k in range(1000)]
UPPER = ["ALPHA", "BETA-2", "GAMMA DELTA", "EPSILON"]

CHECKS = [
    ("count_date_string_formats (half dates, half words)", column(DATES), text.count_date_formats_reference,
     text.count_date_formats, DATE_REFERENCE_LIMIT),
    ("different_separators_count", column(WORDS), text.separator_rows_reference, text.separator_rows,
     REFERENCE_LIMIT),
    ("check_valid_uuid", column(UUIDS, last="not a uuid"), text.valid_uuid_reference, text.valid_uuid,
     REFERENCE_LIMIT),
    ("check_utf_8_encoding", column(WORDS + ["日本語", "Ελληνικά"], last="\ud800"),
     text.utf_8_encoding_reference, text.utf_8_encoding, REFERENCE_LIMIT),
    ("check_mixed_capitalisation", column(UPPER, last="mixed Case"), text.mixed_capitalisation_reference,
     text.mixed_capitalisation, REFERENCE_LIMIT),
    ("check_unique_integers", column(INTEGERS, last="x"), text.unique_integers_reference, text.unique_integers,
     REFERENCE_LIMIT),
    ("check_unique_emails", column(EMAILS, last="not an address"), text.unique_emails_reference,
     text.unique_emails, REFERENCE_LIMIT),
]


def nine_checks_total(n: int) -> None:
    (series,) = column(DATES + WORDS + UUIDS[:5] + INTEGERS[:5] + EMAILS[:5])(n)
    times = {}
    for check in mix.MIXED_DATATYPES_METRICS_REGISTRY:
        start = time.perf_counter()
        check(series)
        times[check.__name__] = time.perf_counter() - start
    total = sum(times.values())
    print(f"\nThe nine checks on one column of {n:,} values: {total:.3f} s")
    for name, seconds in times.items():
        print(f"  {name:<32} {seconds:8.3f} s  {100 * seconds / total:5.1f}%")


if __name__ == "__main__":
    print(f"native text kernels: {'yes' if text._kernel('flag_scan') is not None else 'no (reference only)'}")
    for title, make, reference, native, limit in CHECKS:
        compare(title, SIZES, make, reference, native, reference_limit=limit, repeat=1)
    nine_checks_total(10**6)
