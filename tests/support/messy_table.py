"""A small table as users have them: raw text columns, nullable dtypes holding NA, one infinite cell, an id column.

``messy_table()`` is the first rows of the bundled credit sample with its text columns as they are, plus
``loans`` (nullable ``Int64`` with NA), ``branch`` (``string[pyarrow]`` with NA), ``ref`` (unique text ids) and
one ``-inf`` in ``savings``; the target ``approved`` is 0/1. ``RuleModel`` stands in for a trained model that
takes such a table (or its values) as it is.
"""

from __future__ import annotations

from decimal import Decimal
from enum import Enum

import numpy as np
import pandas as pd

from vexo_lanthor.core.utils import load_sample

TARGET = "approved"
ROWS = 200


def messy_table(rows: int = ROWS) -> pd.DataFrame:
    data = load_sample("credit").iloc[:rows].reset_index(drop=True)
    rng = np.random.default_rng(7)
    loans = pd.array(rng.integers(0, 4, rows), dtype="Int64")
    loans[::9] = pd.NA
    branch = pd.array(rng.choice(["north", "south", "east"], rows), dtype="string[pyarrow]")
    branch[::11] = pd.NA
    data.insert(1, "loans", loans)
    data.insert(2, "branch", branch)
    data.insert(0, "ref", [f"R{i:05d}" for i in range(rows)])
    data.loc[5, "savings"] = -np.inf
    return data


class RuleModel:
    """Approves when income is above a fixed level: a model that predicts from the raw table or its values.

    The column is found by name in a frame, else by the position it has in ``columns``.
    """

    def __init__(self, columns, level: float = 50.0):
        self.position = list(columns).index("income")
        self.level = level

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = x["income"] if isinstance(x, pd.DataFrame) else np.asarray(x, dtype=object)[:, self.position]
        return (pd.to_numeric(pd.Series(np.asarray(values, dtype=object)), errors="coerce").to_numpy(dtype=float)
                > self.level).astype(int)


# ---------------------------------------------------------------------------------------------------------------
# Single-trait tables: each holds one kind of column as users have it, beside plain ones.
# ---------------------------------------------------------------------------------------------------------------

def _label(rng: np.random.Generator, rows: int) -> np.ndarray:
    return rng.integers(0, 2, rows)


def nullable_text_table(rows: int = 300) -> pd.DataFrame:
    """``region``: nullable ``string`` with NA on every seventh row; ``age`` integers; target ``label``."""
    rng = np.random.default_rng(11)
    region = pd.array(rng.choice(["north", "south", "east"], rows), dtype="string")
    region[::7] = pd.NA
    return pd.DataFrame({"region": region, "age": rng.integers(18, 80, rows), "label": _label(rng, rows)})


def headerless_table(rows: int = 200) -> pd.DataFrame:
    """A table read without a header: integer column labels 0..3, text in column 2, the 0/1 target in column 3."""
    rng = np.random.default_rng(12)
    return pd.DataFrame({0: rng.integers(18, 80, rows), 1: rng.normal(50.0, 15.0, rows).round(1),
                         2: rng.choice(["red", "green", "blue"], rows), 3: _label(rng, rows)})


def timedelta_table(rows: int = 200) -> pd.DataFrame:
    """``wait``: time spans (whole days, zero among them) beside ``age``; target ``label``."""
    rng = np.random.default_rng(13)
    return pd.DataFrame({"wait": pd.to_timedelta(rng.integers(0, 4, rows), unit="D"),
                         "age": rng.integers(18, 80, rows), "label": _label(rng, rows)})


def mixed_object_table(rows: int = 200) -> pd.DataFrame:
    """``v``: an object column of numbers and texts (2.5, 7, "low", "high") beside ``age``; target ``label``."""
    rng = np.random.default_rng(14)
    values = np.empty(rows, dtype=object)
    values[:] = [(2.5, 7, "low", "high")[k] for k in rng.integers(0, 4, rows)]
    return pd.DataFrame({"v": values, "age": rng.integers(18, 80, rows), "label": _label(rng, rows)})


def protected_with_na_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` whose protected attribute ``gender`` is nullable ``string`` with NA on every sixth row."""
    data = messy_table(rows)
    gender = pd.array(data["gender"], dtype="string")
    gender[::6] = pd.NA
    data["gender"] = gender
    return data


def text_target_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` whose target holds "yes" (approved) and "no" as text."""
    data = messy_table(rows)
    data[TARGET] = np.where(data[TARGET] == 1, "yes", "no").astype(object)
    return data


def nullable_target_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` whose target is ``Int64`` with NA on every thirteenth row."""
    data = messy_table(rows)
    target = pd.array(data[TARGET], dtype="Int64")
    target[::13] = pd.NA
    data[TARGET] = target
    return data


def quoted_text_table(rows: int = 300) -> pd.DataFrame:
    """``size``: text categories holding double quotes (15", a"b, it's "x"); ``city`` plain text; ``age``; ``label``."""
    rng = np.random.default_rng(15)
    return pd.DataFrame({"size": rng.choice(['15"', 'a"b', 'it\'s "x"', "small"], rows).astype(object),
                         "city": rng.choice(["Lima", "Oslo", "Quito"], rows).astype(object),
                         "age": rng.integers(18, 80, rows), "label": _label(rng, rows)})


def none_text_table(rows: int = 300) -> pd.DataFrame:
    """``home``: an object text column whose missing cells are None (as parquet, SQL and JSON readers give them)
    on every fourth row; ``age``; ``label``."""
    rng = np.random.default_rng(16)
    home = rng.choice(["own", "rent", "family"], rows).astype(object)
    home[::4] = None
    return pd.DataFrame({"home": home, "age": rng.integers(18, 80, rows), "label": _label(rng, rows)})


def numeric_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` with features that are all numbers: its numeric columns and ``gender`` coded 1 (male) / 0."""
    data = messy_table(rows)
    numbers = data.select_dtypes(include="number").drop(columns=[TARGET])
    return numbers.assign(gender=(data["gender"] == "male").astype(int), **{TARGET: data[TARGET]})


def text_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` with features that are all text (as a passenger list is): its text columns and the target."""
    data = messy_table(rows)
    texts = [name for name in data.columns if name != TARGET and not pd.api.types.is_numeric_dtype(data[name])]
    return data[texts + [TARGET]]


def all_missing_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` with a column ``all_nan`` that holds no value at all."""
    return messy_table(rows).assign(all_nan=np.nan)


def all_na_nullable_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` with two nullable columns that hold NA only: ``gone_f`` (``Float64``) and ``gone_i``
    (``Int64``)."""
    return messy_table(rows).assign(gone_f=pd.array([None] * rows, dtype="Float64"),
                                    gone_i=pd.array([None] * rows, dtype="Int64"))


def object_na_table(rows: int = ROWS) -> pd.DataFrame:
    """`messy_table` whose ``branch`` is a plain object column holding ``pd.NA`` (``.astype(object)`` of a
    nullable text, as a parquet or Arrow reader hands it over)."""
    data = messy_table(rows)
    data["branch"] = data["branch"].astype(object)
    return data


def overflow_table(rows: int = ROWS) -> pd.DataFrame:
    """``big``: values near 1e308 of both signs, whose sums overflow a double halfway in some orders of the
    rows; ``kind`` text; ``age``; ``label``."""
    rng = np.random.default_rng(19)
    big = 1e308 * rng.uniform(0.5, 1.0, rows) * rng.choice([-1.0, 1.0], rows)
    return pd.DataFrame({"big": big, "kind": rng.choice(["a", "b", "c"], rows).astype(object),
                         "age": rng.integers(18, 80, rows), "label": _label(rng, rows)})


def near_unique_text_table(rows: int = 400) -> pd.DataFrame:
    """Several near-unique text columns (``name``, ``code``, ``street``: almost one value per row) beside
    ``country`` (5 values), ``age`` and ``label`` (mostly whether ``age`` is above 50)."""
    rng = np.random.default_rng(20)
    age = rng.integers(18, 80, rows)
    return pd.DataFrame({"name": [f"N{i // 2 if i % 25 == 0 else i:05d}" for i in range(rows)],
                         "code": [f"C{(i * 7919) % rows:05d}" if i % 30 else "C00000" for i in range(rows)],
                         "street": [f"{i} Main St" if i % 40 else "1 Main St" for i in range(rows)],
                         "country": rng.choice(["PE", "NO", "EC", "US", "FR"], rows).astype(object),
                         "age": age, "label": ((age > 50) ^ (rng.random(rows) < 0.1)).astype(int)})


WIDE_ID_BASE = 2**60


def wide_id_table(rows: int = 300) -> pd.DataFrame:
    """64-bit ids that float64 merges: ``id`` int64 from 2**60 up (neighbours one apart, so float64 reads
    up to 256 of them as one number), ``serial`` uint64 from 2**63 (beyond int64) beside it, ``ticket``
    nullable ``Int64`` from 2**53 with NA on every eleventh row; ``region`` text, ``age``, a float ``income``
    and the target ``label``, mostly 1 on the first third of the ids."""
    rng = np.random.default_rng(22)
    order = rng.permutation(rows)
    ticket = pd.array(2**53 + order, dtype="Int64")
    ticket[::11] = pd.NA
    return pd.DataFrame({"id": np.int64(WIDE_ID_BASE) + order.astype(np.int64),
                         "serial": np.uint64(2**63) + order[::-1].astype(np.uint64),
                         "ticket": ticket,
                         "region": rng.choice(["north", "south", "east"], rows).astype(object),
                         "age": rng.integers(18, 80, rows), "income": rng.normal(50.0, 15.0, rows).round(2),
                         "label": ((order < rows // 3) ^ (rng.random(rows) < 0.1)).astype(int)})


def coded_twin(table: pd.DataFrame, protected: str, privileged: str, target: str, positive: str) -> pd.DataFrame:
    """``table`` with its text protected attribute and target coded 1 (privileged, positive) and 0 (the others)."""
    return table.assign(**{protected: (table[protected] == privileged).astype(int),
                           target: (table[target] == positive).astype(int)})


def participation_table(rows: int = 872) -> pd.DataFrame:
    """Shaped like a labour-force survey as it is published (872 women): the target ``lfp`` and the protected
    attribute ``foreign`` hold "yes" and "no" as text; log non-labour income, age in decades, years of
    education and numbers of young and older children are the features. Taking part falls with young
    children and income, and is higher for foreign women."""
    rng = np.random.default_rng(21)
    foreign = rng.random(rows) < 0.25
    nyc = rng.choice([0, 1, 2, 3], rows, p=[0.75, 0.17, 0.07, 0.01])
    noc = rng.choice(np.arange(7), rows, p=[0.35, 0.2, 0.25, 0.12, 0.05, 0.02, 0.01])
    lnnlinc = rng.normal(10.69, 0.68, rows).round(4)
    age = rng.uniform(2.0, 6.2, rows).round(1)
    educ = np.clip(rng.normal(9.3, 3.0, rows).round(), 1, 21).astype(int)
    score = 4.0 - 1.3 * nyc - 0.3 * (lnnlinc - 10.69) - 0.4 * (age - 4) + 1.1 * foreign + rng.normal(0, 1.5, rows)
    lfp = np.where(score > 3.9, "yes", "no").astype(object)
    return pd.DataFrame({"lfp": lfp, "lnnlinc": lnnlinc, "age": age, "educ": educ, "nyc": nyc, "noc": noc,
                         "foreign": np.where(foreign, "yes", "no").astype(object)})


def diagnosis_table(rows: int = 569) -> pd.DataFrame:
    """Shaped like a published tumour-diagnosis table: the target ``diagnosis`` holds "malignant" and "benign" as
    text (37 % malignant), the protected attribute ``clinic`` "north" and "south"; mean radius, texture, area
    and smoothness of the cell nuclei are the features, larger and rougher nuclei where the tumour is
    malignant."""
    rng = np.random.default_rng(23)
    malignant = rng.random(rows) < 0.37
    radius = np.where(malignant, rng.normal(17.5, 3.2, rows), rng.normal(12.1, 1.8, rows)).round(2)
    texture = (np.where(malignant, rng.normal(21.6, 3.8, rows), rng.normal(17.9, 4.0, rows))).round(2)
    smoothness = np.where(malignant, rng.normal(0.103, 0.013, rows), rng.normal(0.092, 0.013, rows)).round(4)
    return pd.DataFrame({"radius_mean": radius, "texture_mean": texture, "area_mean": (np.pi * radius**2).round(1),
                         "smoothness_mean": smoothness,
                         "clinic": np.where(rng.random(rows) < 0.5, "north", "south").astype(object),
                         "diagnosis": np.where(malignant, "malignant", "benign").astype(object)})


def treatment_table(rows: int = 2600, treated_block: int = 1100) -> pd.DataFrame:
    """Shaped like a job-training evaluation as it is published, in row order: the first rows a mix of
    controls and treated people (``treat`` 0/1), the last ``treated_block`` rows all treated; age, years of
    education, marital status and earnings before (``re75``) and after (``re78``) the programme."""
    rng = np.random.default_rng(24)
    mixed = rows - treated_block
    treat = np.r_[rng.integers(0, 2, mixed), np.ones(treated_block, dtype=int)]
    age = rng.integers(17, 55, rows)
    educ = rng.integers(3, 17, rows)
    re75 = np.where(rng.random(rows) < 0.4, 0.0, rng.gamma(2.0, 3000.0, rows)).round(2)
    re78 = (re75 * 0.8 + 1500.0 * treat + rng.gamma(2.0, 2000.0, rows)).round(2)
    return pd.DataFrame({"age": age, "educ": educ, "married": rng.integers(0, 2, rows), "re75": re75,
                         "re78": re78, "treat": treat})


def penguins_table() -> pd.DataFrame:
    """Shaped like the published penguin measurements as shipped (344 birds of three species on three islands):
    two rows (positions 3 and 339) hold no measurement and no sex, every other cell is filled. Bill length and
    depth, flipper length and body mass differ by species and sex."""
    rng = np.random.default_rng(25)
    # species: (count, islands, bill length, bill depth, flipper, body mass), means and spreads
    shapes = {"Adelie": (152, ["Torgersen", "Biscoe", "Dream"], (38.8, 2.7), (18.3, 1.2), (190.0, 6.5), (3700, 460)),
              "Chinstrap": (68, ["Dream"], (48.8, 3.3), (18.4, 1.1), (196.0, 7.1), (3733, 384)),
              "Gentoo": (124, ["Biscoe"], (47.5, 3.1), (15.0, 1.0), (217.0, 6.5), (5076, 504))}
    parts = []
    for species, (count, islands, bill, depth, flipper, mass) in shapes.items():
        male = rng.random(count) < 0.5
        size = rng.normal(0.0, 1.0, count) + np.where(male, 0.8, -0.8)
        parts.append(pd.DataFrame({
            "species": species, "island": rng.choice(islands, count),
            "bill_length_mm": (bill[0] + bill[1] * (0.6 * size + 0.8 * rng.normal(size=count))).round(1),
            "bill_depth_mm": (depth[0] + depth[1] * (0.6 * size + 0.8 * rng.normal(size=count))).round(1),
            "flipper_length_mm": (flipper[0] + flipper[1] * (0.5 * size + 0.85 * rng.normal(size=count))).round(),
            "body_mass_g": (mass[0] + mass[1] * (0.7 * size + 0.7 * rng.normal(size=count))).round(-1),
            "sex": np.where(male, "male", "female").astype(object), "year": rng.choice([2007, 2008, 2009], count)}))
    table = pd.concat(parts, ignore_index=True)
    measured = ["bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g", "sex"]
    table.loc[[3, 339], measured] = np.nan
    table["sex"] = table["sex"].astype(object)
    return table


def noisy_twin_table(rows: int = 4000) -> pd.DataFrame:
    """A target, a feature equal to it plus a little noise (correlation 0.995) with one missing cell, two
    unrelated features and a text protected attribute."""
    rng = np.random.default_rng(26)
    target = rng.normal(50.0, 10.0, rows)
    table = pd.DataFrame({"twin": target + rng.normal(0.0, 1.0, rows), "noise": rng.normal(size=rows),
                          "site": rng.choice(["a", "b", "c"], rows).astype(object),
                          "group": np.where(rng.random(rows) < 0.5, "p", "u").astype(object), "score": target})
    table.loc[1234, "twin"] = np.nan
    return table


class Colour(str, Enum):
    """Text categories as an enum of texts named as their values: a member equals (and hashes as) the plain
    text of its value, and prints as ``Colour.red``."""

    red = "red"
    blue = "blue"


class Tagged(str):
    """A text type with its own ``str``: equal to its plain text, printed with a mark."""

    def __str__(self) -> str:
        return f"<{super().__str__()}>"


def text_object_table(rows: int = 600) -> pd.DataFrame:
    """``colour``: an object column of plain texts (a new object in each cell, as a parser gives them)
    mixed with `Colour` members, `Tagged` texts and None (plain ones in the first rows); ``amount``: Decimal values with a signalling
    NaN (``Decimal('sNaN')``) and a quiet one among them; ``age``; ``label``."""
    rng = np.random.default_rng(22)
    # Mostly plain texts: too many objects to tell cells apart by identity.
    choices = rng.choice(6, rows, p=[0.35, 0.35, 0.08, 0.08, 0.07, 0.07])
    choices[:2] = [0, 1]  # plain texts first: a grouping by value takes them as the texts of their groups
    colour = np.empty(rows, dtype=object)
    for i, k in enumerate(choices):
        colour[i] = ("".join(["r", "ed"]), "".join(["bl", "ue"]), Colour.red, Colour.blue, Tagged("red"), None)[k]
    amount = np.empty(rows, dtype=object)
    amount[:] = [Decimal(int(v)) / 4 for v in rng.integers(0, 400, rows)]
    amount[::17] = Decimal("sNaN")
    amount[::23] = Decimal("NaN")
    return pd.DataFrame({"colour": colour, "amount": amount, "age": rng.integers(18, 80, rows),
                         "label": _label(rng, rows)})
