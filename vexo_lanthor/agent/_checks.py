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


# What the header of a loop or a function (a region of a value made there) needs after it to parse.
_BODY = "\n    pass"


def _parses(code: str) -> bool:
    try:
        ast.parse(code)
    except (SyntaxError, ValueError):
        return False
    return True


def is_header(code: str) -> bool:
    """Whether `code` is the header of a compound statement (``for x in y:``): it parses with a body only."""
    return not _parses(code) and _parses(code + _BODY)


def require_parsable(code: str, *, syntax_tail: str, explain_other_errors: bool = False,
                     header: bool = False) -> None:
    """Parse `code` alone (a `header` with a body after it); a syntax error (or, when asked, a structural
    error) becomes a retry."""
    try:
        ast.parse(code + _BODY if header else code)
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


# Scopes whose bindings stay inside them: a name bound there is not bound by the statement.
_INNER_SCOPES = (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)
_DEFINITIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)


def assigned_names(code: str) -> set[str] | None:
    """The plain names the statements of `code` bind at their own level (a header's with a body after it);
    None when `code` does not parse."""
    try:
        tree = ast.parse(code)
    except (SyntaxError, ValueError):
        try:
            tree = ast.parse(code + _BODY)
        except (SyntaxError, ValueError):
            return None
    names: set[str] = set()
    pending: list[ast.AST] = list(tree.body)
    while pending:
        node = pending.pop()
        if isinstance(node, _DEFINITIONS):
            names.add(node.name)
            continue
        if isinstance(node, _INNER_SCOPES):
            continue
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            names.add(node.id)
        pending.extend(ast.iter_child_nodes(node))
    return names


def require_same_assignments(original: str, code_fix: str, *, tail: str) -> None:
    """Retry when the fix no longer binds a name its region's statement binds.

    A fix replaces the whole statement: one that drops a target (``a = x`` for ``a, b = x, y``) would
    leave later code reading a name that is gone, or, spliced beside the rest, bind something else.
    """
    before = assigned_names(original)
    after = assigned_names(code_fix)
    if before is None or after is None:
        return
    missing = sorted(before - after)
    if missing:
        listed = ", ".join(f"'{name}'" for name in missing)
        raise ModelRetry(f"The code fix replaces the whole statement `{original}` but no longer assigns {listed}: "
                         f"it must assign every name the statement assigns{tail}")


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
