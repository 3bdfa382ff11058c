"""HTTP client of the hosted dashboard: login, usage activities and daemon errors.

The telemetry sender and the daemon utilities call these functions; each makes
exactly one request, never retries, logs nothing and leaves failures to its
caller.  The dashboard's address and account are settings with no built-in value.
"""

from __future__ import annotations

import ipaddress
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

from vexo_lanthor import settings

if TYPE_CHECKING:
    import requests

# Settings (read when used, never at import; an empty value means unset).
BASE_URL_SETTING = "DASHBOARD_BASE_URL"
LOGIN_EMAIL_SETTING = "DASHBOARD_LOGIN_EMAIL"
LOGIN_PASSWORD_SETTING = "DASHBOARD_LOGIN_PASSWORD"

HTTP_OK = 200
SUCCESSFUL_RESPONSE_CODES = frozenset({200, 201})
TIMEOUT = 5
# Requests never follow redirects (allow_redirects=False): a 307 or 308 would
# resend the account's password to wherever it points, plain http included,
# past the https check.  A redirect is an unsuccessful status like any other.

__all__ = [
    "HTTP_OK",
    "SUCCESSFUL_RESPONSE_CODES",
    "TIMEOUT",
    "dashboard_configured",
    "login_to_dashboard",
    "send_error_to_dashboard",
    "send_user_telemetry_to_dashboard",
]

def __getattr__(name: str) -> Any:
    # DASHBOARD_BASE_URL and the login settings read as module values, resolved
    # at each read so the daemon's .env and a test's environment count.
    if name in (BASE_URL_SETTING, LOGIN_EMAIL_SETTING, LOGIN_PASSWORD_SETTING):
        return settings.get_setting(name)
    if name == "HTTPError":
        # requests is imported on first use, keeping the scanner's imports light.
        from requests import HTTPError

        return HTTPError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def dashboard_configured() -> bool:
    """Whether a dashboard is configured: its base URL and both login settings are set.

    Without the login account no event could ever be sent, so caching them
    would only grow the cache without bound.
    """
    return all(
        settings.get_setting(name) is not None for name in (BASE_URL_SETTING, LOGIN_EMAIL_SETTING, LOGIN_PASSWORD_SETTING)
    )


def _is_loopback(host: str | None) -> bool:
    if not host:
        return False
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _checked_base_url(url: str | None) -> str:
    """The base URL, refused unless it is https (plain http only on this machine)."""
    if url is None or not url.strip():
        raise ValueError(f"No dashboard base URL is configured (setting {BASE_URL_SETTING})")
    parts = urlsplit(url.strip())
    # The login sends the account's password and every post a bearer key.
    if parts.scheme == "https" and parts.hostname:
        return url.strip()
    if parts.scheme == "http" and _is_loopback(parts.hostname):
        return url.strip()
    raise ValueError(f"The dashboard URL must use https: {parts.scheme}://{parts.hostname or ''}")


def _base_url() -> str:
    return _checked_base_url(settings.get_setting(BASE_URL_SETTING))


def login_to_dashboard(dashboard_url: str | None = None) -> str | None:
    """Log in to the specified dashboard and retrieves an access token.

    ``dashboard_url`` defaults to the ``DASHBOARD_BASE_URL`` setting.  Returns
    None when the dashboard refuses (any status but 200) or answers with a body
    that is not JSON, and without sending anything when no login is configured.
    """
    base = _checked_base_url(dashboard_url if dashboard_url is not None else settings.get_setting(BASE_URL_SETTING))
    email = settings.get_setting(LOGIN_EMAIL_SETTING)
    password = settings.get_setting(LOGIN_PASSWORD_SETTING)
    if email is None or password is None:
        return None
    import requests

    response = requests.post(
        base + "/api/login",
        json={"email": email, "password": password},
        timeout=TIMEOUT,
        allow_redirects=False,
    )
    if response.status_code != HTTP_OK:
        return None
    try:
        body = response.json()
    except requests.JSONDecodeError:
        return None
    return body["accessToken"]


def send_user_telemetry_to_dashboard(metrics: dict[str, Any] | list[dict[str, Any]], session_key: str) -> requests.Response:
    """Send user telemetry data to the dashboard API.

    Raises `HTTPError` (carrying the response) for any status but 200 and 201.
    """
    import requests

    response = requests.post(
        _base_url() + "/api/activities",
        json=metrics,
        headers={"Authorization": f"Bearer {session_key}"},
        timeout=TIMEOUT,
        allow_redirects=False,
    )
    if response.status_code in SUCCESSFUL_RESPONSE_CODES:
        return response
    raise requests.HTTPError(response, response=response)


def send_error_to_dashboard(error_data: dict[str, Any], session_key: str) -> requests.Response:
    """Send one daemon error report to the dashboard; the response is returned whatever its status."""
    import requests

    return requests.post(
        _base_url() + "/api/daemon_errors",
        json=error_data,
        headers={"Authorization": f"Bearer {session_key}"},
        timeout=TIMEOUT,
        allow_redirects=False,
    )
