"""The dashboard HTTP client against a loopback stand-in."""

import json

import pytest
import requests

from vexo_lanthor.engine.client import http_client
from vexo_lanthor.engine.client.http_client import (
    login_to_dashboard,
    send_error_to_dashboard,
    send_user_telemetry_to_dashboard,
)


def test_login_sends_the_account_and_returns_the_key(dashboard):
    assert login_to_dashboard() == "key-1"
    [(path, headers, body)] = dashboard.requests
    assert path == "/api/login"
    assert list(json.loads(body)) == ["email", "password"]
    assert json.loads(body) == {"email": "robot@example.com", "password": "not-a-real-password"}
    assert headers["Content-Type"] == "application/json"
    assert "Authorization" not in headers


@pytest.mark.parametrize(
    ("status", "body"),
    [(201, b'{"accessToken": "key-1"}'), (401, b'{"accessToken": "key-1"}'), (200, b"<html>hello</html>")],
)
def test_login_without_a_key(dashboard, status, body):
    dashboard.replies["/api/login"] = (status, body)
    assert login_to_dashboard() is None


@pytest.mark.parametrize(("body", "error"), [(b'{"token": "x"}', KeyError), (b"[1, 2]", TypeError), (b"null", TypeError)])
def test_login_reply_of_the_wrong_shape(dashboard, body, error):
    dashboard.replies["/api/login"] = (200, body)
    with pytest.raises(error):
        login_to_dashboard()


def test_login_without_an_account_sends_nothing(dashboard, monkeypatch):
    monkeypatch.delenv("DASHBOARD_LOGIN_PASSWORD")
    assert login_to_dashboard() is None
    assert dashboard.requests == []


def test_login_to_another_dashboard(dashboard, monkeypatch):
    monkeypatch.setenv("DASHBOARD_BASE_URL", "https://dashboard.invalid")
    assert login_to_dashboard(dashboard.url) == "key-1"


def test_activities(dashboard):
    response = send_user_telemetry_to_dashboard([{"a": 1}, {"b": 2}], "key-9")
    assert response.status_code == 201
    [(path, headers, body)] = dashboard.requests
    assert (path, headers["Authorization"], json.loads(body)) == ("/api/activities", "Bearer key-9", [{"a": 1}, {"b": 2}])


def test_activities_refused(dashboard):
    dashboard.replies["/api/activities"] = (401, b"not authorized")
    with pytest.raises(requests.HTTPError) as raised:
        send_user_telemetry_to_dashboard({"a": 1}, "stale")
    assert raised.value.response.status_code == 401
    assert raised.value.args[0] is raised.value.response
    assert http_client.HTTPError is requests.HTTPError


def test_daemon_errors_return_any_status(dashboard):
    dashboard.replies["/api/daemon_errors"] = (500, b"boom")
    response = send_error_to_dashboard({"errorMessage": "x"}, "key-1")
    assert response.status_code == 500
    assert dashboard.requests[0][1]["Authorization"] == "Bearer key-1"


def test_base_url_is_not_normalised(monkeypatch):
    sent = []
    monkeypatch.setattr(requests, "post", lambda address, **kwargs: sent.append(address))
    monkeypatch.setenv("DASHBOARD_BASE_URL", "https://dashboard.example.com/")
    send_error_to_dashboard({}, "k")
    assert sent == ["https://dashboard.example.com//api/daemon_errors"]


def test_settings_are_read_when_used(monkeypatch):
    monkeypatch.setenv("DASHBOARD_BASE_URL", "https://one.example")
    assert http_client.DASHBOARD_BASE_URL == "https://one.example"
    monkeypatch.setenv("DASHBOARD_BASE_URL", "https://two.example")
    assert http_client.DASHBOARD_BASE_URL == "https://two.example"


@pytest.mark.parametrize(
    "url",
    ["http://dashboard.example.com", "ftp://127.0.0.1", "http://10.0.0.1", "https://", "dashboard.example.com", ""],
)
def test_urls_that_are_not_https_are_refused_before_sending(monkeypatch, url):
    monkeypatch.setattr(requests, "post", lambda *a, **k: pytest.fail("nothing may be sent"))
    monkeypatch.setenv("DASHBOARD_LOGIN_EMAIL", "robot@example.com")
    monkeypatch.setenv("DASHBOARD_LOGIN_PASSWORD", "secret")
    monkeypatch.setenv("DASHBOARD_BASE_URL", url or " ")
    for call in (lambda: login_to_dashboard(), lambda: send_user_telemetry_to_dashboard({}, "k"),
                 lambda: send_error_to_dashboard({}, "k")):
        with pytest.raises(ValueError):
            call()


@pytest.mark.parametrize("url", ["https://dashboard.example.com", "http://localhost:8000", "http://127.0.0.2", "http://[::1]:9"])
def test_https_and_loopback_urls_are_used(monkeypatch, url):
    sent = []

    class Reply:
        status_code = 200

    monkeypatch.setattr(requests, "post", lambda address, **kwargs: sent.append((address, kwargs["timeout"])) or Reply())
    monkeypatch.setenv("DASHBOARD_BASE_URL", url)
    send_error_to_dashboard({}, "k")
    assert sent == [(url + "/api/daemon_errors", 5)]


@pytest.mark.parametrize("status", [302, 307, 308])
def test_redirects_are_not_followed(dashboard, status):
    elsewhere = type(dashboard)()  # a second stand-in, the redirects' target
    try:
        for path in ("/api/login", "/api/activities", "/api/daemon_errors"):
            dashboard.replies[path] = (status, b"")
            dashboard.headers[path] = {"Location": elsewhere.url + path}
        assert login_to_dashboard() is None
        with pytest.raises(requests.HTTPError):
            send_user_telemetry_to_dashboard({"a": 1}, "key-1")
        assert send_error_to_dashboard({}, "key-1").status_code == status
        # Neither the password nor the key travelled to the redirects' target.
        assert elsewhere.requests == []
    finally:
        elsewhere.stop()
