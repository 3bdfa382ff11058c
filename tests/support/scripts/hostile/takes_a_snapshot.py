import pandas as pd
import process_snapshot

process_snapshot.take()
taken = pd.DataFrame({"a": [1, 2]})
