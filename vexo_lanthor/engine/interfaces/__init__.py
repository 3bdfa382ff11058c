"""Abstract interfaces of the engine: what the daemon, runners and agents code against."""
