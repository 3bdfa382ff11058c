import multiprocessing

import pandas as pd


class BadReading(ValueError):
    """A sensor reading no process can use."""


def checked(reading):
    if reading < 0:
        raise BadReading(f"negative reading {reading}")
    return reading * 2


if __name__ == "__main__":
    readings = pd.DataFrame({"sensor": ["a", "b", "c"], "value": [1.5, -2.0, 3.0]})
    with multiprocessing.get_context("forkserver").Pool(processes=2) as pool:
        try:
            pool.map(checked, readings["value"])
        except BadReading as error:
            refused = pd.DataFrame({"error": [str(error)]})
        kept = pool.map(checked, readings["value"].abs())
    doubled = readings.assign(doubled=kept)
