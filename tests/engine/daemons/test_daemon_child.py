"""The daemon as the editor extension sees it: a child process over real ZeroMQ sockets.

One daemon serves the module (the example is scanned once); the start-up and exit tests start their own.
"""

import json

import pytest
from vexo_lanthor.engine.daemons._extension_stand_in import EXAMPLE, DaemonChild, scan_request


@pytest.fixture(scope="module")
def example(daemon):
    """The example's lineage and recommendations, scanned once for the module."""
    daemon.send(scan_request(EXAMPLE))
    lineage = daemon.reply("df_lineage", 600)
    return lineage, daemon.reply("recommendations", 120)


def test_start_up_lines_pong_first_and_exit(tmp_path):
    child = DaemonChild(tmp_path, args=["--not-ours", "1"])
    try:
        child.start()  # the first reply is the pong
        assert child.exit() == 0
    finally:
        child.close()
    lines = child.stdout.splitlines()
    waiting = lines.index(f"Waiting for subscribers to join on port {child.publish_port}")
    assert lines[waiting + 1] == f"Listening on port {child.subscribe_port}"
    assert lines[waiting + 2].endswith("Waiting")
    assert lines[-2:] == ["Received Message 'exit'", "BYE!"]


def test_taken_publish_port_is_reported_to_the_dashboard(tmp_path, dashboard):
    with socket_bound() as port:
        child = DaemonChild(tmp_path, publish_port=port, extra_env={
            "DASHBOARD_BASE_URL": dashboard.url, "DASHBOARD_LOGIN_EMAIL": "robot@example.com",
            "DASHBOARD_LOGIN_PASSWORD": "not-a-real-password", "VEXO_TELEMETRY_ENABLED": "1"})
        try:
            child.launch(port)
            assert child.process.wait(60) == 1
        finally:
            child.close()
    line = next(line for line in child.stdout.splitlines() if line.startswith("ZMQ Error "))
    assert line.endswith(f" raised while trying to bind to port {port}")
    assert "Waiting for subscribers" not in child.stdout
    [report] = dashboard.bodies("/api/daemon_errors")
    assert report["eventType"] == "main" and report["label"] == ""
    assert report["errorMessage"].startswith("ZMQError: ")


class socket_bound:
    """A TCP port held by a listening socket of this process."""

    def __enter__(self):
        import socket

        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen()
        return self.socket.getsockname()[1]

    def __exit__(self, *exc):
        self.socket.close()


def test_malformed_requests_are_printed_and_get_no_reply(daemon):
    daemon.send({"action": "Ping"})
    daemon.send([1])
    daemon.send({"action": 3})
    daemon.send_raw(b"\xff")
    daemon.ping()
    assert daemon.drain() == []
    out = daemon.stdout
    assert "Received Message 'Ping'\nUnknown action: Ping\n" in out
    assert '{"error": "JSON message expected to be a dictionary"}\n' in out
    assert '{"error": "Expecting string action name in the message"}\n' in out
    assert '{"error": "UnicodeDecodeError: ' in out
    # A failure path reads the members a request lacks as null, and names the first missing one.
    reply = daemon.ask({"action": "test"}, "test_failure")
    assert reply == {"type": "test_failure", "result": "The 'test' request has no 'test_id'", "test_id": None,
                     "filename": None}


def test_scan_without_a_file(daemon):
    reply = daemon.ask({"action": "scan", "path": {}}, "scan_failure")
    assert json.dumps(reply) == '{"type": "scan_failure", "result": "No file provided", "filename": null}'


def test_example_scan_test_and_logs(daemon, example):
    lineage, recommendations = example
    assert list(lineage) == ["type", "result", "filename", "scan_error", "warnings"]
    assert lineage["filename"] == str(EXAMPLE) and lineage["scan_error"] is None and lineage["warnings"] == []
    assert set(json.loads(lineage["result"])) >= {"objects", "edges"}
    assert recommendations["msg"] == f"Scanned {EXAMPLE}"
    ranks = [r["rank"] for r in recommendations["result"]]
    assert ranks and ranks == sorted(ranks)
    best = recommendations["result"][0]
    reply = daemon.ask({"action": "test", "test_id": best["test_id"], "path": str(EXAMPLE),
                        "line_no": best["line_no"], "test_config": best["content"]}, "test_result", 600)
    assert reply["filename"] == str(EXAMPLE)
    assert list(reply["result"])[-1] == "test_id" and reply["result"]["test_id"] == best["test_id"]
    logs = daemon.ask({"action": "get_logs", "query_args": {}}, "test_logs")
    assert [row["test_name"] for row in logs["result"]] == [reply["result"]["test_name"]]


def test_failures_without_a_scan_or_an_agent(daemon):
    reply = daemon.ask({"action": "test", "test_id": "t1", "path": "never.py", "line_no": 1, "test_config": {}},
                       "test_failure")
    assert json.dumps(reply) == ('{"type": "test_failure", "result": "never.py has not been scanned (scan it again)", '
                                 '"test_id": "t1", "filename": "never.py"}')
    vaz = daemon.ask({"action": "run_vaz", "test_id": "t1", "path": "never.py"}, "vaz_failure")
    assert vaz["result"] == {"state": "error", "result": "LLM agent not available", "test_id": "t1",
                             "filename": "never.py"} and "filename" not in set(vaz) - {"type", "result"}
    assessment = daemon.ask({"action": "run_assessment_agent", "path": "never.py"}, "assessment_error")
    assert assessment == {"type": "assessment_error", "result": {"state": "error", "result": "LLM agent not available"},
                          "filename": "never.py"}


def test_scripts_that_exit_or_run_their_own_event_loop(daemon, tmp_path):
    exits = tmp_path / "exits.py"
    exits.write_text("import sys\nsys.exit(3)\n", encoding="utf-8")
    loops = tmp_path / "loops.py"
    loops.write_text("import asyncio\n\nasync def answer():\n    return 42\n\nvalue = asyncio.run(answer())\n",
                     encoding="utf-8")
    failure = daemon.ask(scan_request(exits), "scan_failure", 300)
    assert failure["result"] == "SystemExit: 3" and failure["filename"] == str(exits)
    lineage = daemon.ask(scan_request(loops), "df_lineage", 300)
    assert lineage["scan_error"] is None
    daemon.reply("recommendations", filename=str(loops))


def test_llm_settings_update(daemon):
    reply = daemon.ask({"action": "update_LLM_config", "enableLLMIntegration": False, "provider": "openai",
                        "apiKey": "K"}, "llm_enabled")
    assert reply == {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}
    values = daemon.dotenv()
    assert values["VEXO_LLM_ENABLED"] == "0" and values["OPENAI_API_KEY"] == "K"
    daemon.ask({"action": "update_LLM_config", "enableLLMIntegration": "false", "provider": "OpenAI",
                "apiKey": "K"}, "llm_enabled")
    values = daemon.dotenv()
    assert values["VEXO_LLM_ENABLED"] == "0"
    assert not {"OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY"} & set(values)
    assert "LLM Key saved in: " in daemon.stdout


def test_support_text_and_sign_in_state(daemon):
    text = daemon.ask({"action": "getSupportInfo"}, "getSupportInfo")["supportText"]
    assert [line.split(": ")[0] for line in text.splitlines()][:7] == [
        "Platform", "Python Executable", "Python Version", "Current Env", "In VEnv?", "Vexo Version", "User ID"]
    assert daemon.ask({"action": "getAuthenticationState"}, "authenticated") == {"type": "authenticated", "user": None}
    assert daemon.ask({"action": "logout"}, "authenticated") == {"type": "authenticated", "user": None}


def test_ping_round_trips(daemon):
    # Each ping gets its own pong and no other reply; how fast is benchmarks/bench_daemon.py's to say (a
    # loaded machine answers slowly, never wrongly).
    for _ in range(50):
        daemon.ping()
    assert daemon.drain() == []
