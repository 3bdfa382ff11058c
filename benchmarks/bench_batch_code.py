"""Code batching for the assessment agent: one linear pass over the lines, against the bare split and join.

Target: 100,000 lines in under 0.5 s. The baseline splits the text into lines and joins them back in
batches of the same size with no structure tests, the least any batching must do.

Run from the repository root: ``.venv/bin/python benchmarks/bench_batch_code.py``
"""

from pathlib import Path

from harness import checkout_when_built  # noqa: E402

checkout_when_built(Path(__file__).resolve().parent.parent)

from harness import best_time  # noqa: E402
from vexo_lanthor.agent.implementations.code_assessment_agents.utils import batch_code  # noqa: E402

TARGET_SECONDS = 0.5
# A realistic mix: functions, classes, loops, brackets over several lines, continuations, blank lines.
BLOCK = '''import pandas as pd

class Loader:
    def __init__(self, path):
        self.path = path

    def load(self):
        frame = pd.read_csv(
            self.path,
            sep=",",
        )
        return frame

def clean(frame):
    for column in frame.columns:
        frame[column] = frame[column].fillna(0)
    total = frame["a"] + \\
        frame["b"]
    return {"rows": len(frame), "total": total}
'''


def plain_batches(code, batch_size):
    lines = code.split("\n")
    return ["\n".join(lines[k:k + batch_size]) for k in range(0, len(lines), batch_size)]


def main():
    for lines in (1_000, 10_000, 100_000, 1_000_000):
        block_lines = BLOCK.count("\n")
        code = BLOCK * (lines // block_lines)
        batches, _numbers = batch_code(code, 50)
        t_plain = best_time(lambda: plain_batches(code, 50), repeat=3)
        t_batch = best_time(lambda: batch_code(code, 50), repeat=3)
        verdict = "" if lines != 100_000 else (" (target < 0.5 s: met)" if t_batch < TARGET_SECONDS
                                              else " (target < 0.5 s: MISSED)")
        print(f"{code.count(chr(10)):>9,} lines, {len(batches):>6,} batches: batch_code {t_batch:.4f} s, "
              f"split and join {t_plain:.4f} s, ratio {t_batch / t_plain:.1f}x{verdict}")


if __name__ == "__main__":
    main()
