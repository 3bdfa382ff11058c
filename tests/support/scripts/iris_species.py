import pandas as pd
from sklearn.datasets import load_iris
iris = load_iris(as_frame=True)
flowers = iris.frame.rename(columns=lambda c: c.replace(" (cm)", ""))
names = pd.DataFrame({"target": [0, 1, 2], "species": list(iris.target_names)})
wide = flowers[flowers["sepal width"] > 2.0]
