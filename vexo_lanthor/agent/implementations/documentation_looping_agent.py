"""The looping documentation agent on Google Gemini: notes section by section, then the finished documentation.

A note-taker writes bullet-point notes on the user's code for the technical and then the business section;
`DocumentationLoopingAgent` turns the code and the notes into the two-section documentation and can revise
it from the user's feedback. `PydanticAIAgentProvider` keeps one agent per process. No other part of the
system calls this module.
"""

from __future__ import annotations

from typing import Any, ClassVar

from pydantic import BaseModel
from pydantic_ai import Agent, ModelSettings
from pydantic_ai.agent import AgentRunResult

from vexo_lanthor.agent.base_agent_h import BaseAgent
from vexo_lanthor.agent.implementations._vendors import keeps_agent, vendor_model
from vexo_lanthor.engine.entities.scanner import AbstractDataState, ModelState
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
from vexo_lanthor.settings import get_setting, llm_enabled

DEFAULT_MODEL_NAME = "gemini-2.5-pro"
TECHNICAL, BUSINESS, GOVERNANCE = "Technical", "Businesss", "Governance"
NOTE_SECTIONS = (TECHNICAL, BUSINESS)

_INDENT = " " * 8
_FOCUS_INDENT = " " * 12


def show(text: str) -> None:
    """Show a progress or error line with IPython's `display` where it is installed, else print it."""
    try:
        from IPython.display import display
    except ImportError:
        print(text)
    else:
        display(text)


class LoopingDocumentationOutput(BaseModel):
    technical: str
    business: str


class LoopingDocumentationBuilderOutput(BaseModel):
    documentation: str


def _gemini_agent(owner: BaseAgent, api_key: str, model_name: str, system_prompt: str | None,
                  output_type: type[BaseModel]) -> Agent[None, Any]:
    model = vendor_model("google", api_key=api_key, model_name=model_name, settings=ModelSettings(temperature=0.0))
    # Looked up on the instance, so a subclass may bring its own built-in prompt.
    return Agent(model, system_prompt=system_prompt or owner._system_prompt, output_type=output_type)


def _section_prompt(heading: str, focus: tuple[str, ...], code: str, sr: list[dict[str, Any]]) -> str:
    focus_lines = "".join(f"\n{_FOCUS_INDENT}{line}" for line in focus)
    return (
        f"\n{_INDENT}{heading}\n\n{_INDENT}Focus on reviewing:{focus_lines}\n\n{_INDENT}Code:\n{_INDENT}"
        f"{code}"
        f"\n\n{_INDENT}Metadata from key nodes in code scan:\n{_INDENT}"
        f"{sr!r}"
        f"\n\n{_INDENT}Remember to keep all comments on the topic stated above, multiple other sections are being "
        f"written so there is no need to comment on anything else.\n{_INDENT}"
    )


_SECTIONS = {
    TECHNICAL: ("Running Technical Query", "Documentation Section: Technical Layer", (
        "- Data transformations", "- Table structures", "- Code dependencies", "- Job schedules",
        "- Model details")),
    BUSINESS: ("Running Business Query", "Documentation Section: Business Layer", (
        "- Plain-English explanations of code functionality", "- Input and output formats (in business terms)",
        "- Business logic and rules (including key steps in processing)")),
    GOVERNANCE: ("Running Governance Query", "Documentation Section: Governance Layer", (
        "- Potentially sensitive data (e.g. personal data)", "- Compliance considerations",
        "- Data retention policies")),
}


class _DocumentaionBuilderGoogleAgent(BaseAgent):
    """The note-taker: bullet-point notes on one documentation section at a time."""

    _system_prompt: ClassVar[str] = """
You are a meticulous data science assistant. Your task is to provide detailed documentaion notes for the users code for the sub-section detailed below.

Write the notes as bullet points, as concise as possible while still thorough.

Cover the requested section only: the other sections are written separately.

Make no assumptions about external context beyond the code and the metadata you are given.

Please focus on the following section:
"""

    def __init__(self, api_key: str, agent: str = DEFAULT_MODEL_NAME, system_prompt: str | None = None,
                 max_query_retries: int = 1) -> None:
        self.agent = _gemini_agent(self, api_key, agent, system_prompt, LoopingDocumentationBuilderOutput)
        self.max_query_retries = max_query_retries

    def _run_section(self, section: str, code: str, sr: list[dict[str, Any]]
                     ) -> AgentRunResult[LoopingDocumentationBuilderOutput]:
        label, heading, focus = _SECTIONS[section]
        show(label)
        return self.agent.run_sync(_section_prompt(heading, focus, code, sr))

    def _run_business_query(self, code: str, sr: list[dict[str, Any]]):
        return self._run_section(BUSINESS, code, sr)

    def _run_technical_query(self, code: str, sr: list[dict[str, Any]]):
        return self._run_section(TECHNICAL, code, sr)

    def _run_governance_query(self, code: str, sr: list[dict[str, Any]]):
        return self._run_section(GOVERNANCE, code, sr)

    def _choose_query(self, code: str, sr: list[dict[str, Any]], section: str):
        """The run result of the named section's query; None (and an error line) for an unknown name."""
        if section == TECHNICAL:
            return self._run_technical_query(code, sr)
        if section == BUSINESS:
            return self._run_business_query(code, sr)
        if section == GOVERNANCE:
            return self._run_governance_query(code, sr)
        show(f"Error: Section - {section} Not Found")
        return None

    def _get_terminal_nodes(self, scan_results: AbstractCodeScannerResult) -> list[dict[str, Any]]:
        """Metadata of the models and of the data states at either end of the lineage, in the scan's order."""
        nodes = []
        for state in scan_results.values:
            if isinstance(state, ModelState):
                nodes.append(state.metadata_json())
            elif isinstance(state, AbstractDataState):
                if not state.children or not state.parent:
                    nodes.append(state.metadata_json())
            else:
                show(f"Error: Unknown Type - {type(state)}")
        return nodes

    def looping_query(self, code: str, scan_results: AbstractCodeScannerResult) -> dict[str, str]:
        """The notes of the technical and then the business section, by section name."""
        sr = self._get_terminal_nodes(scan_results)
        return {section: self._choose_query(code, sr, section).output.documentation for section in NOTE_SECTIONS}


def _final_prompt(code: str, results_dict: dict[str, str]) -> str:
    return (
        f"\n{_INDENT}The full code for context:\n{_INDENT}{code}"
        f"\n\n{_INDENT}All of the restuts for each heading in dictionary format:\n{_INDENT}{results_dict!r}"
    )


class DocumentationLoopingAgent(BaseAgent):
    """Writes the finished technical and business documentation from the note-taker's notes."""

    _system_prompt: ClassVar[str] = """
You are a meticulous data science assistant. Your task is to provide documentaion for the users code using the notes generated previously.

The code has already been picked apart in detail and notes have been written on it; it is attached only for context.

Write the documentation with two sections:
    - Technical Layer: data transformations, table structures, code dependencies, job schedules and model details.
    - Business Layer: a plain-business-English explanation of what the code does, its inputs and its output formats. Please leave a space in the report for the user to add the name of the data owner and key stakeholders.

- Keep a professional, friendly and concise tone.
- Return the content for each heading in markdown format in a bullet point list.
- Return only the requested documentation, with no extra information.
- Focus on the code provided and make no assumptions about external context.

- Stick to the feedback already generated: the code is given only for context.
- Feedback has been provided for the Technical, Busienss, and Governance Layers.
"""

    def __init__(self, api_key: str, agent: str = DEFAULT_MODEL_NAME, system_prompt: str | None = None,
                 max_query_retries: int = 1) -> None:
        # Kept to make a note-taker for every query.
        self.api_key = api_key
        self.agent = _gemini_agent(self, api_key, agent, system_prompt, LoopingDocumentationOutput)
        self.max_query_retries = max_query_retries

    def _final_query(self, code: str, results_dict: dict[str, str]) -> AgentRunResult[LoopingDocumentationOutput]:
        return self.agent.run_sync(f"{_final_prompt(code, results_dict)}\n{_INDENT}")

    def _final_feedback_query(self, code: str, results_dict: dict[str, str], feedback_details: str
                              ) -> AgentRunResult[LoopingDocumentationOutput]:
        return self.agent.run_sync(
            f"{_final_prompt(code, results_dict)}\n\n\n{_INDENT}The user has previosuly run this workflow and said "
            f"they weren't happy with the output. They provided the following feedback on the documentation "
            f"generated last time:\n{_INDENT}{feedback_details}"
            f"\n\n{_INDENT}Please update the documentation based on this feedback.\n{_INDENT}"
        )

    def _notes(self, code: str, scan_results: AbstractCodeScannerResult) -> dict[str, str]:
        # A fresh note-taker on the default model and its own built-in prompt, whatever this agent uses.
        return _DocumentaionBuilderGoogleAgent(api_key=self.api_key).looping_query(code, scan_results)

    def query(self, code: str, scan_results: AbstractCodeScannerResult
              ) -> tuple[AgentRunResult[LoopingDocumentationOutput], dict[str, str]]:
        """(final run result, section notes): three model runs, one after the other."""
        notes = self._notes(code, scan_results)
        return self._final_query(code, notes), notes

    def feedback_query(self, code: str, scan_results: AbstractCodeScannerResult, feedback_details: str
                       ) -> tuple[AgentRunResult[LoopingDocumentationOutput], dict[str, str]]:
        """`query` with the user's feedback on an earlier documentation; the notes are written anew."""
        notes = self._notes(code, scan_results)
        return self._final_feedback_query(code, notes, feedback_details), notes


class PydanticAIAgentProvider:
    """Keeps the process's looping documentation agent, made from the Google key while LLM use is on."""

    _instance: ClassVar[BaseAgent | None] = None

    @classmethod
    def get_instance(cls) -> BaseAgent | None:
        if not llm_enabled():
            return None
        if cls._instance is None:
            key = get_setting("GOOGLE_API_KEY")
            if key is not None:
                cls._instance = DocumentationLoopingAgent(api_key=key)
                keeps_agent(cls)
        return cls._instance
