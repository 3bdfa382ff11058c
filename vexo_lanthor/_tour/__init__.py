"""The sections of the main job (``python -m vexo_lanthor``), one module per area.

Each section is a function that prints its lines; those that later sections build on return what they made.
Run in the order `vexo_lanthor.__main__` gives, they make the tour; alone, each can be run and tested by itself.
"""
