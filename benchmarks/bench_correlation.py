"""Safe Pearson correlation: numpy reference vs the native two-pass kernel."""

import numpy as np

from harness import compare
from vexo_lanthor.kernels.correlation import safe_pearson, safe_pearson_reference


def make_args(n: int):
    rng = np.random.default_rng(0)
    x = rng.normal(1e6, 3.0, n)
    y = 0.5 * x + rng.normal(0.0, 1.0, n)
    return x, y


if __name__ == "__main__":
    compare("safe Pearson correlation (pairs)", [10**5, 10**6, 10**7], make_args,
            safe_pearson_reference, safe_pearson)
