import numpy as np
import pandas as pd
from sklearn import datasets, linear_model
from sklearn.metrics import mean_squared_error

diabetes = datasets.load_diabetes()
diabetes_X = diabetes.data[:, np.newaxis, 2]
diabetes_X_train = diabetes_X[:-20]
diabetes_X_test = diabetes_X[-20:]
diabetes_y_train = diabetes.target[:-20]
diabetes_y_test = diabetes.target[-20:]
regr = linear_model.LinearRegression()
regr.fit(diabetes_X_train, diabetes_y_train)
diabetes_y_pred = regr.predict(diabetes_X_test)
error = mean_squared_error(diabetes_y_test, diabetes_y_pred)
frame = datasets.load_diabetes(as_frame=True).frame
sizes = frame[["bmi", "bp"]]; serum = frame[["s1", "s2"]]
both = sizes.join(serum); clean = both.dropna()
y = frame[["target"]]
model = linear_model.LinearRegression().fit(clean, y.values.ravel())
