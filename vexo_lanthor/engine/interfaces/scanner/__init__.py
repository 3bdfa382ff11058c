"""The scanner interfaces and the scan result interface that the rest of the engine codes against."""

from vexo_lanthor.engine.interfaces.scanner.code_scanner import AbstractCodeScanner, AbstractCodeTracer
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult, ScanExceptionDict

__all__ = ["AbstractCodeScanner", "AbstractCodeScannerResult", "AbstractCodeTracer", "ScanExceptionDict"]
