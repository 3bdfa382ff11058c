"""The RCA recommender and runner interfaces."""

import inspect

import pytest

from vexo_lanthor.engine.interfaces import rca
from vexo_lanthor.engine.interfaces.rca import AbstractRCARecommender, AbstractRCARunner


def test_package_exports():
    assert rca.__all__ == ["AbstractRCARecommender", "AbstractRCARunner"]
    assert AbstractRCARecommender.__doc__ is None and AbstractRCARunner.__doc__ is None


def test_interfaces_cannot_be_made_without_their_operation():
    class NoRecommend(AbstractRCARecommender):
        pass

    class NoRun(AbstractRCARunner):
        pass

    for abstract in (AbstractRCARecommender, AbstractRCARunner, NoRecommend, NoRun):
        with pytest.raises(TypeError):
            abstract()


def test_run_is_called_on_the_class():
    class Runner(AbstractRCARunner):
        @classmethod
        def run(cls, rca_config, test_context, code_scanner_result, logs_storage=None):
            return cls, rca_config, test_context, code_scanner_result, logs_storage

    assert Runner.run(rca_config="c", test_context="t", code_scanner_result="s") == (Runner, "c", "t", "s", None)
    assert Runner().run("c", "t", "s") == (Runner, "c", "t", "s", None)
    parameters = inspect.signature(AbstractRCARunner.run).parameters
    assert [p.annotation for p in parameters.values()] == [
        "RCAConfig", "VexoTestContext", "AbstractCodeScannerResult", "StorageTestLogs | None"]
    assert inspect.signature(AbstractRCARunner.run).return_annotation == "RCAResults"

