"""Utility functions for code assessment agents."""

# Lines ending with one of these keep the batch open until a line ends with a closing bracket.
_OPENERS = ("\\", "(", "[", "{")
_CLOSERS = (")", "]", "}")
# Headers of the blocks whose bodies a cut must not split; "for" without a blank on purpose.
_HEADERS = ("def ", "class ", "for")


def batch_code(code: str, batch_size: int) -> tuple[list[str], list[int]]:
    """Split code into batches while preserving code structure.

    One pass over the lines, without parsing: a batch ends at the first line, once it holds at least
    `batch_size` lines, that leaves no bracket or continuation open (as far as line ends tell) and is no
    deeper than the last def, class or for header (a blank line resets that depth).

    Args:
        code: String containing the code to split
        batch_size: Target size for each batch

    Returns:
        A pair: the list of code chunks, and the list of line numbers where splits occur (1-based first
        lines of the chunks; one more entry, one past the last line, when the last chunk ends the code).
    """
    batches: list[str] = []
    line_numbers = [1]
    current_batch: list[str] = []
    current_indent = 0
    in_multiline = False
    for i, line in enumerate(code.split("\n"), start=1):
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped.endswith(_OPENERS):
            in_multiline = True
        current_batch.append(line)
        if len(current_batch) >= batch_size and not in_multiline and indent <= current_indent:
            batches.append("\n".join(current_batch))
            current_batch = []
            line_numbers.append(i + 1)
        # After the cut test, so a header bears only on the lines that follow it.
        if stripped.startswith(_HEADERS):
            current_indent = indent
        elif not stripped:
            current_indent = 0
        if in_multiline and stripped.endswith(_CLOSERS):
            in_multiline = False
    if current_batch:
        batches.append("\n".join(current_batch))
    return batches, line_numbers
