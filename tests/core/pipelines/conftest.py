"""Fixtures of the pipeline and step tests; the stand-in modules of this folder import by name."""

import logging
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.models import Model

# Test modules here are imported without a package: make the stand-in modules beside them importable.
sys.path.insert(0, str(Path(__file__).parent))

import fakes_repair  # noqa: E402


@pytest.fixture
def stand_ins():
    return SimpleNamespace(DataPipeline=fakes_repair.StandInDataPipeline,
                           DebiasPipeline=fakes_repair.StandInDebiasPipeline,
                           RepairPipeline=fakes_repair.StandInRepairPipeline,
                           FixedPredictions=fakes_repair.FixedPredictions,
                           CountingArchitecture=fakes_repair.CountingArchitecture, Model=Model,
                           bias_dataset=fakes_repair.bias_dataset, kpi_rows=fakes_repair.kpi_rows)


@pytest.fixture
def gender_params():
    return BiasParams(protected="gender", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                      negative_outcome_label=0)


@pytest.fixture
def step_log():
    return logging.getLogger("vexo_lanthor.tests.steps")
