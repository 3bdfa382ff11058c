"""The code scanner: static analysis of the user's source and the capture of traced values."""
