"""The chain differential on a lineage of four dataset states, every metric requested.

Four states of 1e5 and 1e6 rows x 20 numeric columns (19 features and "target"), each derived from
the next one (rescaled, shifted, a few missing values). Prints the time per compared pair with the
mutual information left out, each operation's share of one pair, the moments and correlation against
scipy's and pandas' own computations, the mutual information of one frame apart (estimated from
three features at 1e6 rows), and how often each state's table was built (once per state and walk).
Run from the repository root: ``.venv/bin/python benchmarks/bench_chain_differential.py``. Prints;
never fails on a time.
"""

import time

import numpy as np
import pandas as pd
from harness import best_time
from scipy.stats import kurtosis, skew

from vexo_lanthor.engine.entities.scanner import DataframeState
from vexo_lanthor.engine.rca.data_diff.chain_differential import METRICS, SingleChainDifferential
from vexo_lanthor.engine.rca.data_diff.data_differential import DataDifferential

SIZES = [10**5, 10**6]
STATES = 4
COLUMNS = 20
ALL_METRICS = [name for name, _, _ in METRICS]
MI_FULL_LIMIT = 10**5
MI_SAMPLE_FEATURES = 3


class CountedState(DataframeState):
    """Counts the tables built from it: each read of `dataframe` copies the whole frame."""

    def model_post_init(self, context) -> None:
        super().model_post_init(context)
        self._views = 0

    @property
    def dataframe(self) -> pd.DataFrame:
        self._views += 1
        return super().dataframe


def chain(rows: int) -> list[CountedState]:
    """The most derived state first; each state is its parent rescaled and shifted."""
    rng = np.random.default_rng(0)
    root = pd.DataFrame({f"x{k}": rng.normal(k, 1 + k / 10, rows) for k in range(COLUMNS - 1)})
    root["target"] = (root["x0"] + root["x1"] + rng.normal(size=rows) > 1).astype(int)
    frames = [root]
    for step in range(1, STATES):
        child = frames[-1] * (1 + 0.02 * step) + 0.1 * step
        child["target"] = frames[-1]["target"]
        child.iloc[rng.integers(0, rows, rows // 1000), step] = np.nan
        frames.append(child)
    return [CountedState(line_no=k, value=frame, names={f"s{k}"}) for k, frame in enumerate(reversed(frames))]


def scipy_moments(frame: pd.DataFrame) -> list:
    """The moments as scipy computes them, column by column: the reference of `calc_moments`."""
    rows = []
    for label in frame.columns:
        values = frame[label].dropna().to_numpy(dtype="float64")
        rows.append((values.mean(), np.var(values, ddof=1), skew(values, bias=False),
                     kurtosis(values, fisher=False, bias=False)))
    return rows


def without_mi(function):
    """Run `function` with the mutual information answered empty (it is timed apart)."""
    original = DataDifferential.calc_mi
    DataDifferential.calc_mi = staticmethod(lambda df, label_col="target", discrete_features="auto":
                                            pd.Series(dtype="float64", name="MI"))
    try:
        return function()
    finally:
        DataDifferential.calc_mi = staticmethod(original)


def main() -> None:
    for rows in SIZES:
        states = chain(rows)
        pairs = len(states) - 1
        print(f"\n{STATES} states of {rows:,} rows x {COLUMNS} numeric columns, metrics {', '.join(ALL_METRICS)}")
        walk = without_mi(lambda: best_time(lambda: SingleChainDifferential.run_full_chain_analysis(
            states, metrics=ALL_METRICS), repeat=1 if rows >= 10**6 else 3))
        print(f"  walk without mutual information: {walk:.3f} s, {walk / pairs:.3f} s per pair")
        for state in states:
            state._views = 0
        without_mi(lambda: SingleChainDifferential.run_full_chain_analysis(states, metrics=ALL_METRICS))
        print(f"  tables built per state in one walk: {[state._views for state in states]}")
        view = best_time(lambda: states[0].dataframe, repeat=3)
        print(f"  building one state's table: {view:.3f} s")
        child, parent = states[0].value, states[1].value
        print(f"  {'operation':<28}{'s per pair':>12}")
        for name, operation, keyword in METRICS:
            elapsed = without_mi(lambda: best_time(
                lambda: getattr(DataDifferential, operation)(child, parent, **{keyword: "target"}), repeat=1))
            print(f"  {name + ' (' + operation + ')':<28}{elapsed:>12.3f}")
        raw = best_time(lambda: DataDifferential.calc_moments(child, exclude_col="target"), repeat=1)
        print(f"  {'raw moments of one frame':<28}{raw:>12.3f}")
        complete = states[-1].value
        print(f"  against the libraries, on the complete root table:{'library s':>12}{'here s':>10}{'ratio':>8}")
        for title, library, here in [
            ("moments (scipy skew, kurtosis)", lambda: scipy_moments(complete),
             lambda: DataDifferential.calc_moments(complete)),
            ("correlation (pandas corr)", lambda: complete.corr(), lambda: DataDifferential.calc_corr_matrix(complete)),
        ]:
            t_library, t_here = best_time(library, repeat=1), best_time(here, repeat=1)
            print(f"    {title:<46}{t_library:>12.3f}{t_here:>10.3f}{t_library / t_here:>7.1f}x")
        # scikit-learn's estimate is one nearest-neighbour search per feature: above MI_FULL_LIMIT rows a
        # few features are timed and the time scaled to all of them.
        features = COLUMNS - 1 if rows <= MI_FULL_LIMIT else MI_SAMPLE_FEATURES
        frame = child.iloc[:, list(range(features)) + [COLUMNS - 1]]
        start = time.perf_counter()
        DataDifferential.calc_mi(frame, label_col="target")
        elapsed = (time.perf_counter() - start) * (COLUMNS - 1) / features
        mark = "" if features == COLUMNS - 1 else f" est. from {features} features"
        print(f"  mutual information of one frame ({COLUMNS - 1} features, scikit-learn): {elapsed:.1f} s{mark}; "
              f"a walk computes it once per state, and twice more per pair when \"mi\" is requested")


if __name__ == "__main__":
    main()
