"""Generated tables shaped like public tables users scan (no file is read or downloaded), for the root-cause
search benchmarks: the column kinds, value counts and distinct counts of those tables, with values drawn at random.

``participation`` (872 rows), ``fair`` (6,366), ``males`` (4,360, text columns whose missing cells are None) and
``randhie`` (20,190) carry a 0/1 or text target; ``airports`` (3,376) holds text columns with 3,376, 3,237 and 2,674
distinct values beside a 5-value one; ``id_rows`` is a table with a unique text id per row.
"""

from __future__ import annotations

import numpy as np
import pandas as pd


def _text(values) -> np.ndarray:
    return np.asarray(values, dtype=object)


def participation(rows: int = 872, seed: int = 0) -> tuple[pd.DataFrame, str]:
    """Labour-force participation: a yes/no target, a near-unique income, ages in tenths of decades."""
    rng = np.random.default_rng(seed)
    age = rng.integers(20, 63, rows) / 10.0
    nyc = rng.choice([0, 0, 0, 1, 2], rows)
    foreign = _text(rng.choice(["no", "yes"], rows, p=[0.75, 0.25]))
    odds = 0.8 - 1.2 * nyc - 0.6 * (age - 4.0) + 0.9 * (foreign == "yes")
    lfp = _text(np.where(rng.random(rows) < 1 / (1 + np.exp(-odds)), "yes", "no"))
    frame = pd.DataFrame({"lfp": lfp, "lnnlinc": rng.normal(10.7, 0.6, rows).round(4), "age": age,
                          "educ": rng.integers(1, 22, rows), "nyc": nyc, "noc": rng.integers(0, 7, rows),
                          "foreign": foreign})
    return frame, "lfp"


def fair(rows: int = 6366, seed: int = 1) -> tuple[pd.DataFrame, str]:
    """Extramarital affairs: small-integer ratings, a 0/1 target and a skewed continuous column."""
    rng = np.random.default_rng(seed)
    rate = rng.integers(1, 6, rows)
    affairs = np.where(rng.random(rows) < 0.68, 0.0, rng.exponential(1.5, rows).round(6))
    frame = pd.DataFrame({
        "rate_marriage": rate, "age": rng.choice([17.5, 22.0, 27.0, 32.0, 37.0, 42.0], rows),
        "yrs_married": rng.choice([0.5, 2.5, 6.0, 9.0, 13.0, 16.5, 23.0], rows),
        "children": rng.choice([0.0, 1.0, 2.0, 3.0, 4.0, 5.5], rows), "religious": rng.integers(1, 5, rows),
        "educ": rng.choice([9, 12, 14, 16, 17, 20], rows), "occupation": rng.integers(1, 7, rows),
        "occupation_husb": rng.integers(1, 7, rows), "affairs": affairs,
        "had_affair": ((affairs > 0) | (rng.random(rows) < 0.05 * (5 - rate))).astype(int)})
    return frame, "had_affair"


def males(rows: int = 4360, seed: int = 2) -> tuple[pd.DataFrame, str]:
    """Wages of young men: a person id repeated per year, text categories, None cells in one of them."""
    rng = np.random.default_rng(seed)
    people = -(-rows // 8)
    residence = _text(rng.choice(["north_east", "nothern_central", "rural_area", "south"], rows))
    residence[rng.random(rows) < 1245 / 4360] = None
    married = _text(rng.choice(["no", "yes"], rows))
    frame = pd.DataFrame({
        "nr": np.repeat(rng.choice(np.arange(10, 13000), people, replace=False), 8)[:rows],
        "year": np.tile(np.arange(1980, 1988), people + 1)[:rows], "school": rng.integers(3, 17, rows),
        "exper": rng.integers(0, 19, rows), "union": _text(rng.choice(["no", "yes"], rows, p=[0.76, 0.24])),
        "ethn": _text(rng.choice(["other", "black", "hisp"], rows, p=[0.73, 0.12, 0.15])), "married": married,
        "health": _text(rng.choice(["no", "yes"], rows, p=[0.98, 0.02])),
        "wage": rng.normal(1.65, 0.53, rows).round(7),
        "industry": _text(rng.choice([f"industry_{i}" for i in range(12)], rows)),
        "occupation": _text(rng.choice([f"occupation_{i}" for i in range(9)], rows)), "residence": residence})
    return frame, "married"


def randhie(rows: int = 20190, seed: int = 3) -> tuple[pd.DataFrame, str]:
    """Health insurance experiment: visit counts, a few coded levels, 0/1 health flags."""
    rng = np.random.default_rng(seed)
    health = rng.choice(3, rows, p=[0.55, 0.4, 0.05])
    frame = pd.DataFrame({
        "mdvis": np.minimum(rng.poisson(2.8, rows), 77), "lncoins": rng.choice([0.0, 2.3026, 3.2189, 3.9120, 4.6052],
                                                                                 rows),
        "idp": rng.integers(0, 2, rows), "lpi": rng.choice([0.0, 4.6, 5.8, 6.3, 6.8, 7.2], rows),
        "fmde": rng.choice([0.0, 5.8, 6.9, 7.5, 8.1], rows), "physlm": rng.choice([0.0, 0.24, 0.36, 0.48], rows),
        "disea": rng.integers(0, 59, rows).astype(float), "hlthg": (health == 1).astype(int),
        "hlthf": (health == 2).astype(int), "hlthp": (rng.random(rows) < 0.02).astype(int)})
    return frame, "hlthg"


def airports(rows: int = 3376, seed: int = 4, shift: float = 0.0) -> pd.DataFrame:
    """Airports: a code per row, names and cities of 3,237 and 2,674 values, 5 countries, 56 states, coordinates."""
    rng = np.random.default_rng(seed)
    names = np.array([f"Airport {i}" for i in range(3237)], dtype=object)
    cities = np.array([f"City {i}" for i in range(2674)], dtype=object)
    name = np.concatenate([names, rng.choice(names, rows - len(names))]) if rows >= len(names) else names[:rows]
    city = np.concatenate([cities, rng.choice(cities, rows - len(cities))]) if rows >= len(cities) else cities[:rows]
    latitude = rng.normal(38.0, 8.0, rows)
    return pd.DataFrame({
        "iata": _text([f"{chr(65 + i // 676 % 26)}{chr(65 + i // 26 % 26)}{chr(65 + i % 26)}{i // 17576}"
                       for i in range(rows)]),
        "name": _text(rng.permutation(name)), "city": _text(rng.permutation(city)),
        "state": _text(rng.choice([f"S{i:02d}" for i in range(56)], rows)),
        "country": _text(rng.choice(["USA", "Thailand", "Palau", "N Mariana Islands", "Federated States of Micronesia"],
                                    rows, p=[0.9982, 0.0003, 0.0003, 0.0006, 0.0006])),
        "latitude": latitude + shift * (latitude > 40), "longitude": rng.normal(-95.0, 15.0, rows)})


def id_rows(rows: int, seed: int = 5) -> pd.DataFrame:
    """A unique text id per row beside an age, a region, an income, a 0/1 target and a 0/1 prediction."""
    rng = np.random.default_rng(seed)
    age = rng.integers(18, 80, rows)
    income = rng.normal(50.0, 15.0, rows) + (age > 60) * 20.0
    target = (income + rng.normal(0.0, 10.0, rows) > 60).astype(int)
    return pd.DataFrame({"id": _text([f"ID{i:07d}" for i in range(rows)]), "age": age,
                         "region": _text(rng.choice(["north", "south", "east", "west"], rows)), "income": income,
                         "target": target, "prediction": np.where(age > 60, 1 - target, target)})


def customers(rows: int = 4000, seed: int = 6, shift: float = 0.0) -> pd.DataFrame:
    """Customers: 13 columns of mixed kinds as exported tables hold them (ages and counts, rounded amounts and
    rates, a float with missing values, text of 2 to 40 levels, a signup date), ``shift`` moving the balances and
    rates of the north's customers."""
    rng = np.random.default_rng(seed)
    region = _text(rng.choice(["north", "south", "east", "west", "centre"], rows, p=[0.3, 0.25, 0.2, 0.15, 0.1]))
    balance = rng.normal(1200.0, 900.0, rows).round(2) + shift * 400.0 * (region == "north")
    balance[rng.random(rows) < 0.06] = np.nan
    return pd.DataFrame({
        "age": rng.integers(18, 90, rows), "income": np.exp(rng.normal(10.3, 0.6, rows)).round(0),
        "children": rng.choice(6, rows, p=[0.35, 0.25, 0.2, 0.1, 0.06, 0.04]), "balance": balance,
        "rate": (rng.gamma(2.0, 1.5, rows) + shift * (region == "north")).round(1),
        "tenure": rng.exponential(4.0, rows).round(2), "region": region,
        "job": _text(rng.choice([f"job_{i}" for i in range(40)], rows)),
        "education": _text(rng.choice(["none", "school", "college", "bachelor", "master", "doctorate"], rows)),
        "married": _text(rng.choice(["no", "yes"], rows)), "channel": _text(rng.choice(["web", "shop", "phone"], rows)),
        "signup": pd.Timestamp("2018-01-01") + pd.to_timedelta(rng.integers(0, 2000, rows), "D"),
        "churned": (rng.random(rows) < 0.2).astype(int)})
