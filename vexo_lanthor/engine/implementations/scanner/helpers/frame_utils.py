"""Frame helpers of the capture engine: the scanner's shared constants and frame file names.

The scanner registries and the parser registry key their entries by the file
name these give a frame, and read a user file's text through `get_code_source`.
"""

from __future__ import annotations

import linecache
import os
from pathlib import Path
from types import FrameType
from typing import ClassVar

from vexo_lanthor.engine.utils.cache_utils import LRUCache


class FrameConstants:
    """The scanner's shared string constants."""

    # The file name under which the code scanner compiles and runs the user's script.
    STRING_MARKER = "<string>"


class FrameUtils:
    """File names and source text of interpreter frames."""

    _filename_cache: ClassVar[LRUCache[str, str]] = LRUCache[str, str](maxlen=32)

    @classmethod
    def canonic(cls, filename: str) -> str:
        """Return canonical form of filename."""
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        canonical = cls._filename_cache.get(filename)
        if canonical is None:
            # Keyed by the raw name: a relative name keeps the resolution of its
            # first use until it is evicted.
            canonical = os.path.normcase(os.path.abspath(filename))
            cls._filename_cache[filename] = canonical
        return canonical

    @classmethod
    def get_filename_from_frame(cls, frame: FrameType) -> str:
        """Get filename/path from a frame."""
        filename = frame.f_code.co_filename
        if filename == FrameConstants.STRING_MARKER:
            spec = frame.f_globals.get("__spec__")
            if spec is not None:
                return str(Path(spec.origin).absolute())
        return cls.canonic(filename)

    @classmethod
    def get_code_source(cls, filepath: str) -> str:
        """Open and reads given filepath, returns none if errors."""
        return "".join(linecache.updatecache(filepath))
