"""The interface every built-in test implements."""
