"""What every section of the tour shares: the sample's name and target, its encoding, the warnings shown."""

from __future__ import annotations

import contextlib
import warnings

import pandas as pd


SAMPLE = "credit"
TARGET = "approved"
PROTECTED = ("gender", "age_group")
# Flag a group when the privileged group's approval rate exceeds its own by
# more than this many percentage points.
GAP_LIMIT = 5.0
# The "not applicable" warnings already shown: each is shown once over the whole tour.
_SHOWN_NOT_APPLICABLE: set = set()


def encode_credit(data: pd.DataFrame):
    """The sample with its text columns label-encoded (codes in sorted order), and the encoders."""
    from sklearn.preprocessing import LabelEncoder

    encoder = {column: LabelEncoder().fit(data[column]) for column in data.columns if data[column].dtype == object}
    return data.assign(**{column: e.transform(data[column]) for column, e in encoder.items()}), encoder


@contextlib.contextmanager
def not_applicable_shown():
    """Print each "not applicable" warning of the block once (over the whole job), after the block."""
    from vexo_lanthor.core.applicability import NotApplicableWarning

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", NotApplicableWarning)
        yield
    for message in dict.fromkeys(str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)):
        if message not in _SHOWN_NOT_APPLICABLE:
            _SHOWN_NOT_APPLICABLE.add(message)
            print(f"  not applicable: {message}")
