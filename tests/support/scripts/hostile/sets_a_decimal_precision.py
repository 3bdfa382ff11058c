import decimal

import pandas as pd

decimal.getcontext().prec = 3
decimal.getcontext().traps[decimal.Inexact] = True
prices = pd.DataFrame({"price": [decimal.Decimal("1.25"), decimal.Decimal("2.50")]})
