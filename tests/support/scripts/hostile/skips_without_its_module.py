import pandas as pd
import pytest

frame = pd.DataFrame({"a": [1, 2]})
missing = pytest.importorskip("vexo_missing_module")
