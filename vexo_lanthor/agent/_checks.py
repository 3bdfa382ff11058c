"""Checks shared by the code-fix agents' output validators, and the error of a run whose retries ran out.

A failed check raises pydantic-ai's `ModelRetry`, whose text the framework sends back to the model; the
texts differ slightly between the agents and are passed in by each validator.
"""

import ast
from collections.abc import Iterator
from contextlib import contextmanager

from pydantic_ai import ModelRetry, UnexpectedModelBehavior

from vexo_lanthor.engine.utils import verify_code

INVALID_CODE_MESSAGE = "Agent failed to produce valid Python code after multiple attempts."
EMPTY_FIX_MESSAGE = "The code fix is empty."
TRY_AGAIN = "Please fix the Python syntax and try again."


def require_parsable(code: str, *, syntax_tail: str, explain_other_errors: bool = False) -> None:
    """Parse `code` alone; a syntax error (or, when asked, a structural error) becomes a retry."""
    try:
        ast.parse(code)
    except SyntaxError as error:
        raise ModelRetry(f"Syntax error on line {error.lineno or 'unknown'}: {error.msg}{syntax_tail}") from error
    except (ValueError, TypeError) as error:
        if not explain_other_errors:
            raise
        raise ModelRetry(f"Invalid code structure: {error}. Please provide valid Python code.") from error
    except (MemoryError, RecursionError) as error:
        if not explain_other_errors:
            raise
        raise ModelRetry(f"Code is too complex to parse: {error}. Please simplify the code.") from error


def require_non_empty(code_fix: str) -> None:
    """An empty fix would delete its region: it ends the run instead of being spliced or retried."""
    if code_fix == "":
        raise ValueError(EMPTY_FIX_MESSAGE)


def require_clean_splice(spliced: str, *, head: str, tail: str) -> None:
    """Retry when the checker reports errors (not mere warnings) for the script with the fixes in place.

    The checker counts at least one message whenever it reports an error, so the error text decides.
    """
    _count, errors, _warnings = verify_code(spliced)
    if errors:
        raise ModelRetry(f"{head}{errors}{tail}")


@contextmanager
def invalid_code_when_retries_run_out(error_type: type[ValueError]) -> Iterator[None]:
    """Turn the framework's `UnexpectedModelBehavior` into `error_type`, chained to it."""
    try:
        yield
    except UnexpectedModelBehavior as error:
        raise error_type(INVALID_CODE_MESSAGE) from error
