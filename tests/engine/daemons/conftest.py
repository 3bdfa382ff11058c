"""Daemon tests: a publisher that records replies, LLM providers that start empty and offline, and a daemon
child per test module (one with the hostile scripts beside it)."""

import shutil

import pydantic_ai.models
import pytest
from support.agents import KEY_VARIABLES, unset

from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild


class RecordingPublisher:
    """Keeps every `send_json` call: (object, flags, options)."""

    def __init__(self):
        self.calls = []

    def send_json(self, obj, flags=0, **kwargs):
        self.calls.append((obj, flags, kwargs))

    @property
    def sent(self):
        return [obj for obj, _flags, _options in self.calls]


@pytest.fixture
def publisher():
    return RecordingPublisher()


@pytest.fixture
def offline_llm(monkeypatch, user_dirs):
    """No model request may leave; no key or switch of the machine (nor its .env) applies."""
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", False)
    unset(monkeypatch, *KEY_VARIABLES, "VEXO_LLM_ENABLED")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", None)


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    """A daemon child started as the extension starts it, for the module; it is told to exit at the end."""
    child = DaemonChild(tmp_path_factory.mktemp("daemon"))
    try:
        yield child.start()
        child.exit()
    finally:
        child.close()


@pytest.fixture(scope="module")
def hostile_daemon(tmp_path_factory):
    """A daemon child for the module, in a folder holding a copy of each script of
    tests/support/scripts/hostile: (child, folder)."""
    from support.scripts import hostile

    folder = tmp_path_factory.mktemp("hostile")
    for path in hostile.FOLDER.glob("*.py"):
        shutil.copyfile(path, folder / path.name)
    child = DaemonChild(folder / "daemon")
    try:
        child.start()
        yield child, folder
        child.exit()
    finally:
        child.close()
