import sys

import pandas as pd


class Finder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        return None


sys.path.insert(0, "/nonexistent/shadowing/folder")
sys.meta_path.insert(0, Finder())
sys.path_hooks.insert(0, lambda entry: (_ for _ in ()).throw(ImportError(entry)))
pathed = pd.DataFrame({"a": [1, 2]})
