"""The scanner interfaces: a scanner or tracer must supply its one operation; namespaces default to none."""

import pytest

from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.interfaces import scanner as scanner_interfaces
from vexo_lanthor.engine.interfaces.scanner import AbstractCodeScanner, AbstractCodeTracer


def test_package_names():
    assert scanner_interfaces.__all__ == [
        "AbstractCodeScanner",
        "AbstractCodeScannerResult",
        "AbstractCodeTracer",
        "ScanExceptionDict",
    ]


@pytest.mark.parametrize("interface", [AbstractCodeScanner, AbstractCodeTracer])
def test_an_implementation_without_its_operation_cannot_be_made(interface):
    incomplete = type("Incomplete", (interface,), {})
    with pytest.raises(TypeError):
        incomplete()


def test_the_text_alone_is_a_valid_call():
    class Scanner(AbstractCodeScanner):
        def scan_code(self, code_str, scan_globals=None, scan_locals=None):
            result = CodeScannerResult()
            result.imports = f"{code_str}|{scan_globals}|{scan_locals}"
            return result

    class Tracer(AbstractCodeTracer):
        def scan(self, cmd, scan_globals=None, scan_locals=None):
            return Scanner().scan_code(cmd, scan_globals=scan_globals, scan_locals=scan_locals)

    assert Scanner().scan_code("x = 1").imports == "x = 1|None|None"
    assert Tracer().scan(cmd="y = 2", scan_globals={"__file__": "f.py"}).imports == "y = 2|{'__file__': 'f.py'}|None"
