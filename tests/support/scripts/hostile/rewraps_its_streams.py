import io
import os
import sys

import pandas as pd

os.environ["OPENAI_API_KEY"] = "sk-from-the-script"
os.environ["VEXO_LLM_ENABLED"] = "1"
sys.stdout = io.TextIOWrapper(sys.stdout.detach(), encoding="utf-8")
sys.stderr = io.TextIOWrapper(sys.stderr.detach(), encoding="utf-8")
print("streams rewrapped")
frame = pd.DataFrame({"a": [1, 2]})
