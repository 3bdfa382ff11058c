"""The engine's built-in tests and their name map."""
