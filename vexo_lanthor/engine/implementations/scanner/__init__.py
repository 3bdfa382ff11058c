"""The code scanner: static analysis of the user's source, the tracers that run it, and the scan result store."""

from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

__all__ = ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]
