"""ASTParser registry for the tracer scanner.

The code scanner and the capture engine get the one `AstParser` of a running
frame's source file here; it is made on first use and kept until the next scan.
"""

from __future__ import annotations

import threading
from types import FrameType

from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameUtils


def script_path(name: object) -> str | None:
    """The file a source named `name` was read from: a path; None for a pseudo-name ("<string>") or no text."""
    if not isinstance(name, str) or not name or (name.startswith("<") and name.endswith(">")):
        return None
    return name


class ParserRegistry:
    """Registry for AST parsers, keyed by filename.

    One parser per file; every access holds the registry's lock, so the
    parsers can be shared between the threads that run user code.
    """

    def __init__(self) -> None:
        """Initialize the parser registry with a lock and an empty dictionary."""
        # Not re-entrant: nothing run under it (frame helpers, the source
        # reader, AstParser) may call back into the registry.
        self._parser_lock = threading.Lock()
        self._parser_dict: dict[str, AstParser] = {}

    def get(self, frame: FrameType) -> AstParser | None:
        """The parser of the frame's source file, or None when it has none."""
        key = FrameUtils.get_filename_from_frame(frame)
        # A parser, once stored whole, stays until `clear`: found without the lock, it is the answer. Not
        # found, the lock waits for a thread that may be making it (`get_or_create`).
        parser = self._parser_dict.get(key)
        if parser is not None:
            return parser
        with self._parser_lock:
            return self._parser_dict.get(key)

    def set(self, frame: FrameType, val: AstParser) -> None:
        """Store ``val`` as the parser of the frame's source file."""
        with self._parser_lock:
            self._parser_dict[FrameUtils.get_filename_from_frame(frame)] = val

    def __getitem__(self, key: str) -> AstParser:
        with self._parser_lock:
            return self._parser_dict[key]

    def __setitem__(self, key: str, val: AstParser) -> None:
        with self._parser_lock:
            self._parser_dict[key] = val

    def get_or_create(self, frame: FrameType) -> AstParser:
        """The parser of the frame's source file, parsed from disk on first use."""
        key = FrameUtils.get_filename_from_frame(frame)
        with self._parser_lock:
            parser = self._parser_dict.get(key)
            if parser is not None:
                return parser
            # Parsed under the lock, so two threads asking for one file make one parser.
            parser = AstParser(FrameUtils.get_code_source(key), path=script_path(key))
            self._parser_dict[key] = parser
            return parser

    def clear(self) -> None:
        """Clear the parser registry."""
        with self._parser_lock:
            self._parser_dict.clear()
