"""The engine behind the editor daemon: code scanner, state model, tests and root-cause analysis."""
