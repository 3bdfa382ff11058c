"""`PydanticPrompt`: the user prompt of every code-fix query, with the script's imports inside it."""

from vexo_lanthor.agent.prompts.prompt import Prompt

_BEFORE_IMPORTS = "\n".join([
    "",
    "The following code snippets (indexed by dataset id) produced datasets that resulted in a failed test as "
    "outlined in the test summary.",
    "",
    "Use the following rules to suggest a code fix.",
    "",
    "1. Fix only the issues shown in the test summary as having their root cause in the test and associated "
    "datasets.",
    "2. If you are unable to identify the root cause issue then consider all issues to have their root cause in "
    "the test and associated",
    "dataset.",
    "3. The suggested code fix should preserve the schema and integrity of any dataframe.",
    "4. Fix the issue at the original lines identified by the code snippet. Keep the code fix as specific the "
    "features (if any)",
    "associated with the issue as possible but under no circumstances violate the schema and integrity of any "
    "dataframes.",
    "",
    "Imports:",
    "",
])
_AFTER_IMPORTS = "\n".join([
    "",
    "",
    "Do not reinterpret the metadata; use the summaries exactly as written.",
    "",
    "Output the corrected Python code snippets and a short explanation explaining why the code was fixed.",
    "",
])


class PydanticPrompt(Prompt):
    """The fixed code-fix instructions, naming the script's import statements when there are any."""

    @staticmethod
    def _create_prompt(imports: str = "") -> str:
        text = str(imports)
        description = f"These are the packages imported in my script: {text}" if text else ""
        return _BEFORE_IMPORTS + description + _AFTER_IMPORTS
