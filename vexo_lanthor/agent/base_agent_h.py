"""`BaseAgent`: the plain common base of the looping documentation agents; it requires nothing of them."""


class BaseAgent:
    """Common base class of the looping documentation agents and the type their provider hands out."""
