import os
import subprocess
import sys

import pytest

import vexo_lanthor.engine.entities.scanner as scanner

PUBLIC = [
    "AbstractDataState",
    "AbstractAgentState",
    "ClassifierProtocol",
    "DataStateFactory",
    "DataStateType",
    "DataframeState",
    "FunctionMapping",
    "ModelDataset",
    "ModelState",
    "State",
    "AgentStateFactory",
    "UnstructuredState",
    "StateFactory",
]


def test_public_names():
    assert scanner.__all__ == PUBLIC
    namespace: dict = {}
    exec("from vexo_lanthor.engine.entities.scanner import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(PUBLIC)
    assert not hasattr(scanner, "NumpyArrayState") and not hasattr(scanner, "PydanticAgentState")


@pytest.mark.slow
def test_importing_any_module_of_the_package_fills_both_registries():
    code = (
        "import os\n"
        "from vexo_lanthor.engine.entities.scanner.base_state_objects import State\n"
        "from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory\n"
        "from vexo_lanthor.engine.entities.scanner.agentstate_factory import AgentStateFactory\n"
        "import pandas\n"
        "print(pandas.DataFrame in DataStateFactory.registry, len(AgentStateFactory.registry) > 0,"
        " os.environ['TF_CPP_MIN_LOG_LEVEL'])\n"
    )
    env = dict(os.environ)
    env.pop("TF_CPP_MIN_LOG_LEVEL", None)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True", "3"]


@pytest.mark.slow
def test_lineage_utilities_load_first_without_an_import_cycle():
    code = "import vexo_lanthor.engine.utils.lineage_utils as m; import vexo_lanthor.engine.entities.scanner as s; print(len(s.__all__))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "13"
