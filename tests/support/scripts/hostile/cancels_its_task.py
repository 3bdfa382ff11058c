import asyncio

import pandas as pd


async def load_rows():
    await asyncio.sleep(3600)
    return pd.DataFrame({"a": [1, 2]})


async def main():
    loading = asyncio.create_task(load_rows())
    await asyncio.sleep(0)
    loading.cancel()
    return await loading


frame = asyncio.run(main())
