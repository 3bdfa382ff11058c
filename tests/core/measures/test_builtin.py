"""The built-in association measures are recognised by identity, never by name."""

import numpy as np

from vexo_lanthor.core.measures import measures
from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.kernels.association import BUILTIN_MEASURE_NAMES


def test_builtin_measure_names_go_by_identity():
    found = [builtin_measure_name(m) for m in (measures.pearsons, measures.pointbiserial, measures.cramersv,
                                               measures.rankbiserial, np.corrcoef)]
    assert found == ["pearsons", "pointbiserial", "cramersv", "rankbiserial", "corrcoef"]
    assert set(found) == set(BUILTIN_MEASURE_NAMES)

    def pearsons(x, y):
        return 0.0

    assert builtin_measure_name(measures.correlation_measure(pearsons)) is None
    assert builtin_measure_name(pearsons) is None
    assert builtin_measure_name(measures.spearmans) is None
    assert builtin_measure_name("pearsons") is None
