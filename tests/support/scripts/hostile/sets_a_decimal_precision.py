import decimal

import pandas as pd

prices = pd.DataFrame({"price": [decimal.Decimal("1.25"), decimal.Decimal("2.50")]})
decimal.getcontext().prec = 3
decimal.getcontext().traps[decimal.Inexact] = True
