"""`VEXO_TEST_MAPPING`: the one shared instance of each built-in test, keyed by the test's name.

`EntityTest.test` looks a catalogue test's alias up here.
"""

from vexo_lanthor.engine.implementations.vexo_tests.python.data_patterns_logic import PandasLogicTest
from vexo_lanthor.engine.implementations.vexo_tests.python.univariate import ZScore
from vexo_lanthor.engine.interfaces.vexo_tests.base_test import VexoV2Test

VEXO_TEST_MAPPING: dict[str, VexoV2Test] = {test.name: test() for test in (ZScore, PandasLogicTest)}
