"""Scan classes that run on a snapshot, and the result tuple they return."""
