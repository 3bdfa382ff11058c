import numpy as np
import pandas as pd

rng = np.random.default_rng(12)
visits = pd.DataFrame({
    "visit_id": np.arange(400),
    "clinic": rng.choice(["C1", "C2", "C3"], 400),
    "duration": rng.gamma(4.0, 5.0, 400).round(1),
})
visits.loc[rng.choice(400, 40, replace=False), "duration"] = np.nan
# Missing durations become zero-minute visits.
cleaned = visits.fillna(0)
long_visits = cleaned[cleaned["duration"] > 30]
