"""Declarative base of the analysis store's record classes (separate from the engine store's base)."""

from sqlalchemy.orm import declarative_base

Base = declarative_base()
