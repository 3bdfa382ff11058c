"""What every LLM agent provider shares: the on/off switch, the order of the key settings and the vendors.

A provider class keeps its own agent in its class attribute `_instance` and asks `shared_agent` for it;
a vendor agent class takes its `get_model`, default model name and provider name from a vendor mixin.
A key read here goes to the vendor's provider object only: it is never logged, put into an error text or
kept on our own objects.
"""

from __future__ import annotations

import importlib
import json
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, ClassVar

from vexo_lanthor.settings import get_setting, llm_enabled

if TYPE_CHECKING:
    from pydantic_ai import ModelSettings
    from pydantic_ai.models import Model


@dataclass(frozen=True)
class Vendor:
    """One LLM vendor: its pydantic-ai model and provider types (module, class) and default model."""

    name: str
    model_type: tuple[str, str]
    provider_type: tuple[str, str]
    default_model_name: str


VENDORS: dict[str, Vendor] = {
    "openai": Vendor("openai", ("pydantic_ai.models.openai", "OpenAIChatModel"),
                     ("pydantic_ai.providers.openai", "OpenAIProvider"), "gpt-4o"),
    "google": Vendor("google", ("pydantic_ai.models.google", "GoogleModel"),
                     ("pydantic_ai.providers.google", "GoogleProvider"), "gemini-2.5-pro"),
    "anthropic": Vendor("anthropic", ("pydantic_ai.models.anthropic", "AnthropicModel"),
                        ("pydantic_ai.providers.anthropic", "AnthropicProvider"), "claude-sonnet-4-5"),
}

# The first set key chooses the vendor; the generic AGENT_API_KEY is a Google key.
KEY_ORDER: tuple[tuple[str, str], ...] = (
    ("AGENT_API_KEY", "google"),
    ("GOOGLE_API_KEY", "google"),
    ("OPENAI_API_KEY", "openai"),
    ("ANTHROPIC_API_KEY", "anthropic"),
)


def _load(path: tuple[str, str]) -> Any:
    module, name = path
    return getattr(importlib.import_module(module), name)


# A vendor that accepts a request and never answers must not hold the daemon for long: each request
# gets this many seconds, and one that fails or times out is tried once more.
REQUEST_TIMEOUT_SECONDS = 60.0
REQUEST_RETRIES = 1
# The vendors' own addresses, as their client libraries default to them.
OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1"
ANTHROPIC_DEFAULT_BASE_URL = "https://api.anthropic.com"


def _provider(spec: Vendor, api_key: str) -> Any:
    """The vendor's provider over the key, with bounded requests (time-out and retries above)."""
    from pydantic_ai.models import create_async_http_client

    http_client = create_async_http_client(timeout=REQUEST_TIMEOUT_SECONDS)  # type: ignore[arg-type]
    provider_type = _load(spec.provider_type)
    # The address comes from OPENAI_BASE_URL or ANTHROPIC_BASE_URL when set, as the vendor's own client would
    # take it, but read as a setting: the daemon holds its copy, which no script's environment changes.
    if spec.name == "openai":
        from openai import AsyncOpenAI

        base_url = get_setting("OPENAI_BASE_URL", OPENAI_DEFAULT_BASE_URL)
        return provider_type(openai_client=AsyncOpenAI(api_key=api_key, base_url=base_url, max_retries=REQUEST_RETRIES,
                                                       timeout=REQUEST_TIMEOUT_SECONDS, http_client=http_client))
    if spec.name == "anthropic":
        from anthropic import AsyncAnthropic

        base_url = get_setting("ANTHROPIC_BASE_URL", ANTHROPIC_DEFAULT_BASE_URL)
        return provider_type(anthropic_client=AsyncAnthropic(api_key=api_key, base_url=base_url,
                                                             max_retries=REQUEST_RETRIES,
                                                             timeout=REQUEST_TIMEOUT_SECONDS, http_client=http_client))
    return provider_type(api_key=api_key, http_client=http_client)


def _name_vendor_in_answers(model: Any, vendor: str) -> None:
    """Have `model`'s requests turn an answer it cannot read into a `VendorAnswerError` naming `vendor`.

    The model keeps its vendor's own type; only this instance's `request` is wrapped.
    """
    from pydantic_ai.exceptions import UnexpectedModelBehavior

    request = model.request

    async def checked_request(*args: Any, **kwargs: Any) -> Any:
        try:
            response = await request(*args, **kwargs)
        except json.JSONDecodeError as error:
            raise VendorAnswerError(vendor, f"it is not JSON: {error}") from error
        except RecursionError as error:
            # JSON nested deeper than the interpreter's recursion limit (a body of 200,000 brackets): no API
            # answers so, and the bare "maximum recursion depth exceeded" would name neither vendor nor answer.
            raise VendorAnswerError(vendor, "it is nested too deeply to be read") from error
        except (AttributeError, TypeError, IndexError, KeyError, AssertionError) as error:
            # An answer of the wrong shape, read as far as it goes: a body that is no JSON object handed on
            # as a text (a page in place of an answer), `"choices": 5`, an empty list of choices, a content
            # item of no known kind.
            raise VendorAnswerError(vendor, f"{type(error).__name__}: {error}") from error
        except UnexpectedModelBehavior as error:
            # The model's own check of the answer's shape (a member missing or of the wrong type).
            raise VendorAnswerError(vendor, str(error).splitlines()[0]) from error
        unreadable = unreadable_part(response)
        if unreadable is not None:
            raise VendorAnswerError(vendor, unreadable)
        return response

    model.request = checked_request
    model.vexo_vendor = vendor


def unreadable_part(response: Any) -> str | None:
    """What makes a part of a model's `response` unreadable (a text part without text, a tool call without a
    tool's name), or None.

    A vendor's client reads an answer's items without checking them: Anthropic's takes a content block of a
    kind it does not know for a text block whose text is missing, and the framework meets the missing text
    only when it joins the parts (a bare "can only concatenate str" naming no vendor).
    """
    from pydantic_ai.messages import TextPart, ThinkingPart, ToolCallPart

    for position, part in enumerate(getattr(response, "parts", None) or ()):
        if isinstance(part, (TextPart, ThinkingPart)) and not isinstance(part.content, str):
            return f"its part {position + 1} has no text: a block of no known kind, or one lacking its text"
        if isinstance(part, ToolCallPart) and not isinstance(part.tool_name, str):
            return f"its part {position + 1} calls a tool without naming it"
    return None


def vendor_of(model: Any) -> str:
    """The vendor `model` talks to: the name it was made for (`vendor_model`), else the model's own system."""
    return getattr(model, "vexo_vendor", None) or getattr(model, "system", None) or "model"


def answer_lacked(error: BaseException) -> str:
    """What the vendor's last answer lacked, in one line, from the framework's error that ended a run once the
    answers never took the shape asked for (its cause: the output's validation errors, or the retry asked for)."""
    from pydantic import ValidationError

    cause = error.__cause__
    while cause is not None:
        if isinstance(cause, ValidationError):
            return _validation_lacks(cause.errors(include_url=False))
        retry = getattr(cause, "tool_retry", None)
        if retry is not None:
            content = retry.content
            return _validation_lacks(content) if isinstance(content, list) else _first_line(str(content))
        if cause.__cause__ is None and str(cause):
            return _first_line(str(cause))
        cause = cause.__cause__
    return _first_line(str(error))


def _validation_lacks(errors: list[Any]) -> str:
    def where(found: Any) -> str:
        return ".".join(str(part) for part in found.get("loc", ()) if part != "__root__")

    missing = [where(found) for found in errors if isinstance(found, dict) and found.get("type") == "missing"]
    if missing:
        return "it lacks " + ", ".join(missing)
    if not errors or not isinstance(errors[0], dict):
        return "it is not of the shape asked for"
    first = errors[0]
    if first.get("type") == "json_invalid":
        return "it is no JSON object of the members asked for"
    more = f" (and {len(errors) - 1} more)" if len(errors) > 1 else ""
    return f"{where(first) or 'the answer'}: {_first_line(str(first.get('msg', 'not of the shape asked for')))}{more}"


def _first_line(text: str) -> str:
    return text.strip().splitlines()[0] if text.strip() else "no text"


@contextmanager
def answers_named(model: Any) -> Iterator[None]:
    """A run of an agent over `model` ended by answers that never took the shape asked for (the framework's
    "Exceeded maximum output retries") raises `VendorAnswerError` naming the vendor and what the answer
    lacked, in one line, chained to the framework's error."""
    from pydantic_ai.exceptions import UnexpectedModelBehavior

    try:
        yield
    except UnexpectedModelBehavior as error:
        raise VendorAnswerError(vendor_of(model), answer_lacked(error)) from error


class VendorAnswerError(RuntimeError):
    """The vendor's service answered with something that is no answer of its API: the message names the vendor."""

    def __init__(self, vendor: str, detail: str) -> None:
        self.message = f"The {vendor} service's answer was not understood ({detail})"
        super().__init__(self.message)


def vendor_model(vendor: str, *, api_key: str, model_name: str, settings: ModelSettings | None = None) -> Model:
    """A new model of `vendor`, talking through a new provider built from the key alone.

    Its client gives every request `REQUEST_TIMEOUT_SECONDS` and retries it at most `REQUEST_RETRIES`
    times. Without `settings` the model keeps the library's defaults.

    The vendor's client library is imported here, so only the vendor in use is ever loaded.
    """
    spec = VENDORS[vendor]
    model = _load(spec.model_type)(model_name=model_name, provider=_provider(spec, api_key), settings=settings)
    _name_vendor_in_answers(model, vendor)
    return model


def configured_key() -> tuple[str, str] | None:
    """(vendor, key) of the first key setting that is set, in `KEY_ORDER`; later settings are not read."""
    for setting, vendor in KEY_ORDER:
        key = get_setting(setting)
        if key is not None:
            return vendor, key
    return None


# Every provider class that has kept an agent, and what else keeps a vendor's model or key choice: a
# settings change forgets them all (`forget_agents`).
_keepers: list[Any] = []
_forgetters: list[Callable[[], None]] = []


def keeps_agent(provider: Any) -> None:
    """Note that `provider` keeps an agent in `_instance`, so that `forget_agents` drops it."""
    if provider not in _keepers:
        _keepers.append(provider)


def on_forget_agents(forget: Callable[[], None]) -> None:
    """Have `forget_agents` call `forget` too (a kept choice of model that is no provider's agent)."""
    if forget not in _forgetters:
        _forgetters.append(forget)


def forget_agents() -> None:
    """Drop every kept agent, with its vendor client and key, and every kept choice of model.

    Called when the LLM settings change: each agent is built again, from the settings as they then are,
    by its next use, so a removed key or a vendor left is never used again.
    """
    for provider in list(_keepers):
        provider._instance = None
    for forget in list(_forgetters):
        forget()


def shared_agent(provider: Any, agent_types: Mapping[str, type]) -> Any:
    """The agent kept in `provider._instance`, built on first need from the first key that is set.

    None while LLM use is switched off (the kept agent stays kept) or while no key is set (nothing is
    kept, so a key set later is found by the next call). A failing build leaves nothing kept.
    """
    if not llm_enabled():
        return None
    if provider._instance is None:
        found = configured_key()
        if found is None:
            return None
        vendor, key = found
        provider._instance = agent_types[vendor](api_key=key)
        keeps_agent(provider)
    return provider._instance


class _VendorAgent:
    """The vendor-specific part of an agent class; each mixin below names its vendor."""

    vendor: ClassVar[str]

    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        return vendor_model(self.vendor, api_key=api_key, model_name=model_name, settings=settings)

    def get_default_model_name(self) -> str:
        return VENDORS[self.vendor].default_model_name

    def get_provider_name(self) -> str:
        return self.vendor


class OpenAIVendor(_VendorAgent):
    vendor = "openai"


class GoogleVendor(_VendorAgent):
    vendor = "google"


class AnthropicVendor(_VendorAgent):
    vendor = "anthropic"
