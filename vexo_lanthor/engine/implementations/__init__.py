"""The engine's implementations of its interfaces: the code scanner, test recommenders, runners and RCA."""
