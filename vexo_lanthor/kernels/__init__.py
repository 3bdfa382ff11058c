"""Thin Python wrappers over the native core ``vexo_lanthor._native``.

One module per native area.  Each wrapper validates and normalises its input,
hands contiguous arrays to C++, and keeps a plain-Python or numpy reference of
the same contract that tests compare against (and that handles every input the
kernel does not take).
"""
