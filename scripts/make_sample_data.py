"""Generate the bundled "credit" sample data set (a synthetic loan-approval table).

Writes ``vexo_lanthor/core/sample_data/credit.csv`` and ``credit.pkl`` (the same
table, pickled as a pandas DataFrame by the installed pandas).  The seed is
fixed, so running it again gives the same rows.  Run it from anywhere:

    .venv/bin/python scripts/make_sample_data.py

Target: ``approved`` (1 = loan approved, the positive outcome).  Protected
attributes: ``gender`` (privileged "male", unprivileged "female") and
``age_group`` (privileged "26-40", unprivileged "18-25").  Approval leans
towards the privileged groups on purpose, so bias scans have something to find.
"""

from __future__ import annotations

import io
import pickle
from pathlib import Path

import numpy as np
import pandas as pd

NAME = "credit"
SEED = 20240611
ROWS = 3000
OUT_DIR = Path(__file__).resolve().parent.parent / "vexo_lanthor" / "core" / "sample_data"


def _age_group(age: np.ndarray) -> np.ndarray:
    return np.select(
        [age <= 25, age <= 40, age <= 60],
        ["18-25", "26-40", "41-60"],
        default="61+",
    )


def make_table(rows: int = ROWS, seed: int = SEED) -> pd.DataFrame:
    rng = np.random.default_rng(seed)

    age = rng.integers(18, 76, size=rows)
    gender = rng.choice(["female", "male"], size=rows, p=[0.48, 0.52])
    employment = rng.choice(["employed", "self-employed", "unemployed"], size=rows, p=[0.7, 0.2, 0.1])
    housing = rng.choice(["own", "rent", "free"], size=rows, p=[0.45, 0.45, 0.10])
    purpose = rng.choice(
        ["car", "education", "furniture", "business", "other"], size=rows, p=[0.3, 0.15, 0.2, 0.15, 0.2]
    )
    credit_history = rng.choice(["good", "fair", "poor"], size=rows, p=[0.55, 0.3, 0.15])
    num_dependents = rng.integers(0, 5, size=rows)
    loan_duration_months = rng.choice([6, 12, 18, 24, 36, 48, 60], size=rows)

    # Income in thousands a year: rises with age up to the fifties, lower without work.
    base_income = rng.lognormal(mean=3.6, sigma=0.45, size=rows)
    age_factor = 1.0 + 0.02 * np.minimum(age - 18, 35)
    work_factor = np.select([employment == "unemployed", employment == "self-employed"], [0.35, 1.1], 1.0)
    income = np.round(base_income * age_factor * work_factor, 2)
    savings = np.round(rng.gamma(shape=1.5, scale=4.0, size=rows) * (income / 40.0), 2)
    loan_amount = np.round(rng.lognormal(mean=2.3, sigma=0.6, size=rows) * (1 + loan_duration_months / 48), 2)

    history_effect = np.select([credit_history == "good", credit_history == "poor"], [0.9, -1.2], 0.0)
    work_effect = np.select([employment == "unemployed", employment == "self-employed"], [-1.1, -0.2], 0.3)
    housing_effect = np.where(housing == "own", 0.3, 0.0)
    burden = loan_amount / np.maximum(income, 1.0)
    age_group = _age_group(age)
    # The deliberate bias of the sample: the privileged groups get a lift the
    # other features do not explain.
    bias = np.where(gender == "male", 0.45, 0.0) + np.where(age_group == "26-40", 0.35, 0.0)
    logit = (
        -0.2
        + history_effect
        + work_effect
        + housing_effect
        - 2.0 * burden
        + 0.04 * savings
        - 0.12 * num_dependents
        + bias
        + rng.normal(0.0, 0.5, size=rows)
    )
    approved = (rng.random(rows) < 1.0 / (1.0 + np.exp(-logit))).astype(int)

    return pd.DataFrame(
        {
            "age": age,
            "age_group": age_group,
            "gender": gender,
            "employment": employment,
            "housing": housing,
            "purpose": purpose,
            "credit_history": credit_history,
            "num_dependents": num_dependents,
            "income": income,
            "savings": savings,
            "loan_amount": loan_amount,
            "loan_duration_months": loan_duration_months,
            "approved": approved,
        }
    )


def main() -> None:
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    csv_text = make_table().to_csv(index=False, lineterminator="\n")
    (OUT_DIR / f"{NAME}.csv").write_text(csv_text, encoding="utf-8")
    # The pickle holds the table exactly as the CSV reads back, so both files
    # load to equal frames.
    table = pd.read_csv(io.StringIO(csv_text))
    with open(OUT_DIR / f"{NAME}.pkl", "wb") as handle:
        pickle.dump(table, handle, protocol=4)
    print(f"wrote {len(table)} rows to {OUT_DIR / NAME}.csv and .pkl; approval rate {table['approved'].mean():.3f}")


if __name__ == "__main__":
    main()
