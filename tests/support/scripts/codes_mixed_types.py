import pandas as pd

df = pd.DataFrame({"code": ["A1", "B2", 3, "C4"] * 50, "x": [float(i) for i in range(200)]})
