"""The prompt store, the code-fix user prompt and the template loader."""

import pytest
import yaml

from vexo_lanthor.agent import prompts
from vexo_lanthor.agent.prompts import Prompt, PydanticPrompt, get_prompt
from vexo_lanthor.agent.prompts import prompt_store
from vexo_lanthor.agent.prompts import utils as loader_module
from vexo_lanthor.agent.prompts.utils import PromptLoader

CLOSING = "\n\nDo not reinterpret the metadata; use the summaries exactly as written.\n\nOutput the corrected"


def test_package_exports():
    assert prompts.__all__ == ["Prompt", "PydanticPrompt", "get_prompt"]


@pytest.mark.parametrize("made", [PydanticPrompt(), PydanticPrompt(imports=""), PydanticPrompt("")])
def test_code_fix_prompt_without_imports(made):
    assert len(made) == 947
    assert "Imports:\n\n\nDo not reinterpret the metadata; use the summaries exactly as written." in made
    assert made.startswith("\nThe following code snippets (indexed by dataset id)")
    assert made.endswith("explaining why the code was fixed.\n")


def test_code_fix_prompt_names_the_imports():
    one = PydanticPrompt(imports="import pandas as pd")
    assert "Imports:\nThese are the packages imported in my script: import pandas as pd" + CLOSING in one
    two = PydanticPrompt("import pandas as pd\nimport numpy as np")
    assert "my script: import pandas as pd\nimport numpy as np" + CLOSING in two
    assert isinstance(one, str) and one == PydanticPrompt._create_prompt(imports="import pandas as pd")
    assert one + "!" == str(one) + "!" and not hasattr(one, "imports")


def test_prompt_is_abstract_and_passes_its_arguments():
    with pytest.raises(TypeError):
        Prompt()

    class Greeting(Prompt):
        @staticmethod
        def _create_prompt(name, *, punctuation="."):
            return f"Hello {name}{punctuation}"

    assert Greeting("Ada", punctuation="!") == "Hello Ada!"
    assert {Greeting("Ada"): 1}["Hello Ada."] == 1


def test_stored_prompts():
    for name in ("system_prompt", "documentation_system_prompt", "assessment_system_prompt"):
        assert get_prompt(name).strip()


def test_unknown_prompt():
    with pytest.raises(Exception, match="^Unable to open config$") as caught:
        get_prompt("nope")
    assert type(caught.value) is Exception and caught.value.__cause__ is None
    assert str(caught.value.__context__) == "Prompt 'nope' not found in config"


@pytest.fixture
def prompt_file(tmp_path, monkeypatch):
    """The prompt store and the template loader read their files from `tmp_path` instead of the package."""
    monkeypatch.setattr(prompt_store, "files", lambda package: tmp_path)
    monkeypatch.setattr(loader_module, "files", lambda package: tmp_path)

    def write(name, text):
        (tmp_path / name).write_text(text, encoding="utf-8")

    return write


@pytest.mark.parametrize("content, context_type", [
    (None, FileNotFoundError),
    ("a: [unclosed", yaml.YAMLError),
    ("- a\n- b\n", TypeError),
    ("", TypeError),
    ("other: text\n", Exception),
    ("system_prompt:\n", Exception),
])
def test_store_failures(prompt_file, content, context_type):
    if content is not None:
        prompt_file("system_prompt.yml", content)
    with pytest.raises(Exception, match="^Unable to open config$") as caught:
        get_prompt("system_prompt")
    assert isinstance(caught.value.__context__, context_type)


def test_store_reads_the_file_at_every_call(prompt_file):
    prompt_file("system_prompt.yml", "system_prompt: ''\nother: é first\n")
    assert get_prompt("system_prompt") == ""
    assert get_prompt("other") == "é first"
    prompt_file("system_prompt.yml", "other: second\n")
    assert get_prompt("other") == "second"


def test_shipped_templates():
    loader = PromptLoader("reconciliation_prompts.yml")
    assert loader.render(agent_key="reconciliation_agent", template_type="system").strip()
    user = loader.render(agent_key="reconciliation_agent", template_type="user",
                         imports_description="These are the packages imported in my script: import a<b & 'c'")
    # The template prints the description unescaped: the model reads the imports as they are written.
    assert "import a<b & 'c'" in user


@pytest.mark.parametrize("content, error, message", [
    ("- a\n", TypeError, "YAML root must be a dictionary"),
    ("just text\n", TypeError, "YAML root must be a dictionary"),
    ("", TypeError, "YAML root must be a dictionary"),
    ("reconciliation_agent: text\n", TypeError, "Agent 'reconciliation_agent' must be a dictionary"),
    ("ok: {user: x}\n3: [x]\n", TypeError, "Agent '3' must be a dictionary"),
    ("a: [unclosed", yaml.YAMLError, None),
])
def test_loader_refuses_bad_files(prompt_file, content, error, message):
    prompt_file("t.yml", content)
    with pytest.raises(error) as caught:
        PromptLoader("t.yml")
    if message is not None:
        assert str(caught.value) == message


def test_loader_without_its_file(prompt_file):
    with pytest.raises(FileNotFoundError):
        PromptLoader("missing.yml")


@pytest.mark.parametrize("content, agent_key, template_type, message", [
    ("{}\n", "reconciliation_agent", "user", "Agent key 'reconciliation_agent' not found."),
    ("reconciliation_agent: {}\n", "reconciliation_agent", "user", "Agent key 'reconciliation_agent' not found."),
    ("reconciliation_agent: {system: s}\n", "reconciliation_agent", "user",
     "Template type 'user' not found for agent 'reconciliation_agent'."),
    ("reconciliation_agent: {user: ''}\n", "reconciliation_agent", "user",
     "Template type 'user' not found for agent 'reconciliation_agent'."),
    ("reconciliation_agent: {user: 0}\n", "reconciliation_agent", "user",
     "Template type 'user' not found for agent 'reconciliation_agent'."),
    ("reconciliation_agent: {user: null}\n", "reconciliation_agent", "user",
     "Template type 'user' not found for agent 'reconciliation_agent'."),
])
def test_render_of_a_missing_template(prompt_file, content, agent_key, template_type, message):
    prompt_file("t.yml", content)
    with pytest.raises(ValueError) as caught:
        PromptLoader("t.yml").render(agent_key=agent_key, template_type=template_type)
    assert str(caught.value) == message


@pytest.mark.parametrize("template, variables, expected", [
    ("'{{ imports_description }}'", {"imports_description": "a<b & \"c\" 'd'"}, "a&lt;b &amp; &#34;c&#34; &#39;d&#39;"),
    ("'<b>{{ missing }}</b>'", {}, "<b></b>"),
    ("5", {}, "5"),
    ("\"line\\n\"", {}, "line"),
    ("\"line\\n\\n\"", {}, "line\n"),
])
def test_render(prompt_file, template, variables, expected):
    prompt_file("t.yml", f"agent:\n  user: {template}\n")
    loader = PromptLoader("t.yml")
    assert loader.render(agent_key="agent", template_type="user", **variables) == expected
    assert loader.render(agent_key="agent", template_type="user", **variables) == expected
