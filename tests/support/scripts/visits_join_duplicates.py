import numpy as np
import pandas as pd

rng = np.random.default_rng(11)
visits = pd.DataFrame({
    "visit_id": np.arange(400),
    "clinic": rng.choice(["C1", "C2", "C3"], 400),
    "duration": rng.gamma(4.0, 5.0, 400).round(1),
})
# Two rows for clinic C2: every C2 visit comes back twice after the merge.
clinics = pd.DataFrame({"clinic": ["C1", "C2", "C2", "C3"], "region": ["north", "south", "south", "west"]})
enriched = visits.merge(clinics, on="clinic", how="left")
