"""Language-model back ends (OpenAI chat, Google Generative AI chat, local Ollama) and their provider.

The rule validator asks its questions through ``LLM.send_prompt``; the
provider hands out at most one back end per process, and none unless the
``VEXO_LLM_ENABLED`` switch is on.  Every LangChain integration is optional.
"""

from __future__ import annotations

import logging
import threading
from abc import ABC, abstractmethod

from vexo_lanthor import settings

try:
    from langchain_ollama.llms import OllamaLLM

    langchain_chat_ollama_present = True
except ImportError:
    langchain_chat_ollama_present = False

try:
    from langchain_core.messages import HumanMessage
    from langchain_openai import ChatOpenAI

    langchain_chat_openai_present = True
except ImportError:
    langchain_chat_openai_present = False

try:
    from langchain_core.messages import HumanMessage
    from langchain_google_genai import ChatGoogleGenerativeAI

    langchain_chat_google_present = True
except ImportError:
    langchain_chat_google_present = False


class LLMLoadingError(Exception):
    pass


class LLMProvider:
    _instance: LLM | None = None
    # Two first callers must not build two clients (and send two key checks).
    _lock = threading.Lock()

    @classmethod
    def get_instance(cls) -> LLM | None:
        """The process's back end, or None when language models are switched off or none is usable.

        The switch and the keys are read through ``settings`` at each call; a
        back end, once built, is kept for the life of the process.
        """
        if not settings.llm_enabled():
            return None
        if cls._instance is not None:
            return cls._instance
        with cls._lock:
            if cls._instance is None:
                cls._instance = cls._choose()
            return cls._instance

    @staticmethod
    def _choose() -> LLM | None:
        if langchain_chat_openai_present:
            key = settings.get_setting("OPENAI_API_KEY")
            if key:
                return ChatGPT4oLLM(openai_api_key=key)
        if langchain_chat_google_present:
            key = settings.get_setting("GOOGLE_API_KEY")
            if key:
                return GoogleLLM(google_api_key=key)
        if langchain_chat_ollama_present:
            return LocalOllama()
        return None


class LLM(ABC):
    @abstractmethod
    def send_prompt(self, prompt: str) -> str:
        """Send ``prompt`` to the model and return its reply as text."""

    @property
    @abstractmethod
    def name(self) -> str:
        """A one-line description of the back end."""


class LocalOllama(LLM):
    def __init__(self, model_name: str = "llama3.1") -> None:
        self.logger = logging.getLogger(__name__)
        try:
            self.logger.info(f"Loading Ollama model '{model_name}'...")
            self.model_name = model_name
            # A missing integration leaves OllamaLLM unbound; its NameError is
            # reported like any other failure to build the client.
            self.model = OllamaLLM(model=model_name)
            self.logger.info("Ollama model loaded successfully.")
        except Exception as e:
            raise LLMLoadingError("Error loading Ollama model.") from e

    def send_prompt(self, prompt: str) -> str:
        try:
            return self.model.invoke(prompt)
        except Exception as e:
            raise ValueError("Error during Ollama prompt generation.") from e

    @property
    def name(self) -> str:
        return f'Local Ollama running ("{self.model_name}")'


class ChatGPT4oLLM(LLM):
    def __init__(self, openai_api_key: str, model: str = "gpt-4o", temperature: float = 0.0) -> None:
        self.logger = logging.getLogger(__name__)
        self.logger.info(f"Loading ChatGPT4o model '{model}' using LangChain's ChatOpenAI...")
        if not langchain_chat_openai_present:
            raise ImportError("LangChain's ChatOpenAI integration is not installed.")
        self.model = model
        try:
            self.chat_model = ChatOpenAI(model=model, temperature=temperature, api_key=openai_api_key)
            self.logger.info("ChatGPT4o model (via ChatOpenAI) loaded successfully.")
        except Exception as e:
            raise ValueError("Error loading ChatGPT4o model") from e

    def send_prompt(self, prompt: str) -> str:
        try:
            return self.chat_model.invoke([HumanMessage(content=prompt)]).content.strip()
        except Exception as e:
            raise ValueError(f"Error during ChatGPT4o prompt generation: {e}") from e

    @property
    def name(self) -> str:
        return f'ChatGPT4o running ("{self.model}")'


class GoogleLLM(LLM):
    def __init__(self, google_api_key: str, model: str = "gemini-2.0-flash-001", temperature: float = 0.0) -> None:
        self.logger = logging.getLogger(__name__)
        self.logger.info(f"Loading Google GenAI model '{model}' using LangChain's ChatGoogleGenerativeAI..")
        if not langchain_chat_google_present:
            raise ImportError("LangChain's ChatGoogleGenerativeAI integration is not installed.")
        self.model = model
        try:
            self.chat_model = ChatGoogleGenerativeAI(
                model=model, temperature=temperature, max_tokens=None, max_retries=2, google_api_key=google_api_key)
            self.logger.info(f"{model} model (via ChatGoogleGenerativeAI) loaded successfully.")
        except Exception as e:
            raise ValueError(f"Error loading ChatGoogleGenerativeAI model '{model}'") from e

    def send_prompt(self, prompt: str) -> str:
        try:
            return self.chat_model.invoke([HumanMessage(content=prompt)]).content.strip()
        except Exception as e:
            raise ValueError(f"Error during ChatGoogleGenerativeAI {self.model} prompt generation") from e

    @property
    def name(self) -> str:
        return f'ChatGoogleGenerativeAI running ("{self.model}")'
