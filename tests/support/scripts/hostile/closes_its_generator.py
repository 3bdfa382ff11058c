import pandas as pd


def batches():
    yield pd.DataFrame({"a": [1, 2]})
    yield pd.DataFrame({"a": [3, 4]})


stream = batches()
first = next(stream)
stream.throw(GeneratorExit)
