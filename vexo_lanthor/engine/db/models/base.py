"""Declarative base of the engine store's tables (separate from the analysis store's base)."""

from sqlalchemy.orm import declarative_base

EngineBase = declarative_base()
