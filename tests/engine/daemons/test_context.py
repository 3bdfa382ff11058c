"""The daemon context, its factories and polling callbacks, and the reply helpers."""

import pytest
from support.code_scanner import RecordingTelemetry

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.daemons.utils import DaemonContext
from vexo_lanthor.engine.implementations import test_recommenders
from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository
from vexo_lanthor.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender


class Factory:
    """Counts its calls and answers in turn: an exception is raised, anything else returned."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, Exception):
            raise answer
        return answer


def context(scanner=None, recommenders=None, rca=None):
    return DaemonContext(publisher="publisher", telemetry=RecordingTelemetry(),
                         code_scanner_factory=scanner or Factory(object()),
                         test_recommender_factory=recommenders or Factory(object()),
                         rca_recommender_factory=rca or Factory(object()))


def test_members_are_made_once_on_first_use():
    scanner, recommenders, rca = Factory("scanner"), Factory("repository"), Factory("rca")
    ctx = context(scanner, recommenders, rca)
    assert (ctx.scan_results, ctx.test_results) == ({}, {})
    assert scanner.calls == recommenders.calls == rca.calls == []
    assert ctx.code_scanner == ctx.code_scanner == "scanner"
    assert scanner.calls == [(ctx.telemetry,)]
    assert ctx.recommender_repository == ctx.recommender_repository == "repository"
    assert ctx.rca_recommender == ctx.rca_recommender == "rca"
    assert recommenders.calls == rca.calls == [()]
    ctx.scan_results["job.py"] = "scan"
    assert ctx.scan_results is ctx.scan_results and ctx.scan_results == {"job.py": "scan"}


def test_a_factory_that_fails_or_gives_none_is_asked_again():
    empty = Factory(None, None, "scanner")
    ctx = context(scanner=empty)
    assert ctx.code_scanner is None and ctx.code_scanner is None
    assert ctx.code_scanner == "scanner" and ctx.code_scanner == "scanner"
    assert len(empty.calls) == 3
    failing = Factory(RuntimeError("down"), "repository")
    ctx = context(recommenders=failing)
    with pytest.raises(RuntimeError, match="down"):
        ctx.recommender_repository
    assert ctx.recommender_repository == ctx.recommender_repository == "repository"
    assert len(failing.calls) == 2


def test_llm_agent_is_asked_of_the_provider_each_time(offline_llm, monkeypatch):
    ctx = context()
    assert ctx.llm_agent is None
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    assert ctx.llm_agent is ctx.llm_agent and ctx.llm_agent.get_provider_name() == "openai"
    monkeypatch.setenv("VEXO_LLM_ENABLED", "0")
    assert ctx.llm_agent is None


def test_polling_passes_run_a_copy_of_the_list():
    ctx, ran = context(), []

    def first(c):
        ran.append("first")
        c.remove_polling_callback(first)
        c.remove_polling_callback(third)
        c.add_polling_callback(added)

    def third(c):
        ran.append("third")

    def added(c):
        ran.append("added")

    twice = lambda c: ran.append("twice")  # noqa: E731
    for callback in (first, twice, third, twice):
        ctx.add_polling_callback(callback)
    ctx.remove_polling_callback(lambda c: None)  # never added: nothing happens
    ctx.run_polling_callbacks()
    assert ran == ["first", "twice", "third", "twice"]
    ran.clear()
    ctx.remove_polling_callback(twice)
    ctx.run_polling_callbacks()
    assert ran == ["twice", "added"]


def test_a_failing_callback_ends_its_pass_only():
    ctx, ran = context(), []
    fail = {"now": True}

    def second(c):
        ran.append(2)
        if fail["now"]:
            raise ValueError("callback failed")

    for callback in (lambda c: ran.append(1), second, lambda c: ran.append(3)):
        ctx.add_polling_callback(callback)
    with pytest.raises(ValueError, match="callback failed"):
        ctx.run_polling_callbacks()
    assert ran == [1, 2]
    fail["now"] = False
    ran.clear()
    ctx.run_polling_callbacks()
    assert ran == [1, 2, 3]


def test_recommenders_come_from_the_package_export_list(monkeypatch):
    found = utils.get_all_recommenders()
    assert found == [getattr(test_recommenders, name) for name in test_recommenders.__all__
                     if name != "RecommenderRepository"]
    assert found and all(isinstance(cls, type) and issubclass(cls, BaseTestRecommender) for cls in found)
    assert utils.get_all_recommenders() is not found
    assert [cls.__name__ for cls in found] == [
        "DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
        "ModelTestRecommender", "UnivariateTestRecommender", "CategoricalDataTestRecommender"]
    # The full list of seven names gives the six classes, in the list's order.
    names = ["DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
             "ModelTestRecommender", "RecommenderRepository", "UnivariateTestRecommender",
             "CategoricalDataTestRecommender"]
    for name in names:
        if not hasattr(test_recommenders, name):
            monkeypatch.setattr(test_recommenders, name, type(name, (), {}), raising=False)
    monkeypatch.setattr(test_recommenders, "__all__", names)
    assert [cls.__name__ for cls in utils.get_all_recommenders()] == [n for n in names if n != "RecommenderRepository"]


def test_default_factories_make_new_objects():
    first, second = utils.default_test_recommender_repo_factory(), utils.default_test_recommender_repo_factory()
    assert isinstance(first, RecommenderRepository) and first is not second
    assert [type(r) for r in first.recommender_instances] == utils.get_all_recommenders()
    pools = {id(r.test_pool_config) for r in first.recommender_instances}
    assert len(pools) == 1 and pools != {id(r.test_pool_config) for r in second.recommender_instances}
    rca = utils.default_rca_recommender_repo_factory()
    assert rca is not utils.default_rca_recommender_repo_factory()


def test_the_default_scanner_gets_the_telemetry_by_name(monkeypatch):
    from vexo_lanthor.engine.implementations import scanner

    made = []
    monkeypatch.setattr(scanner, "DebuggerCodeScanner", lambda **kwargs: made.append(kwargs) or "scanner")
    ctx = DaemonContext(publisher=None, telemetry=RecordingTelemetry())
    assert made == []
    assert ctx.code_scanner == "scanner" and made == [{"telemetry": ctx.telemetry}]


def test_publish_and_output(publisher, capsys):
    reply = {"type": "x"}
    utils.publish_json(reply, publisher)
    assert publisher.calls == [(reply, 0, {})] and publisher.calls[0][0] is reply
    utils.publish_pong_message(publisher)
    assert publisher.sent[-1] == {"type": "pong", "result": None}
    utils.output("")
    utils.output("Completed scan.")
    assert capsys.readouterr().out == "\nCompleted scan.\n"


@pytest.mark.parametrize("keys, provider, shown", [
    ({"GOOGLE_API_KEY": "g" * 36 + "WXYZ"}, "google", "*" * 36 + "WXYZ"),
    ({"OPENAI_API_KEY": "abc"}, "openai", "***"),
    ({"ANTHROPIC_API_KEY": "abcd"}, "anthropic", "****"),
    # The generic key makes a Google agent, whose own key setting is unset.
    ({"AGENT_API_KEY": "a" * 20}, "google", False),
])
def test_llm_status_masks_the_key(offline_llm, monkeypatch, publisher, keys, provider, shown):
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    for name, value in keys.items():
        monkeypatch.setenv(name, value)
    utils.publish_llm_info(publisher)
    assert publisher.sent == [{"type": "llm_enabled", "llm_enabled": True, "llm_provider": provider, "llm_key": shown}]
    assert list(publisher.sent[0]) == ["type", "llm_enabled", "llm_provider", "llm_key"]


@pytest.mark.parametrize("switch", [None, "0", "false"])
def test_llm_status_with_llm_off(offline_llm, monkeypatch, publisher, switch):
    if switch is not None:
        monkeypatch.setenv("VEXO_LLM_ENABLED", switch)
    monkeypatch.setenv("GOOGLE_API_KEY", "g" * 40)
    utils.publish_llm_info(publisher)
    assert publisher.sent == [{"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}]
