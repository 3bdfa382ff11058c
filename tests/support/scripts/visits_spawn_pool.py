import multiprocessing

import pandas as pd


def weekly_visits(frame):
    """Visits per week of one region, worked out in a process started afresh."""
    return frame.resample("W", on="day")["visits"].sum()


if __name__ == "__main__":
    days = pd.date_range("2024-01-01", periods=84, freq="D")
    visits = pd.DataFrame({"day": days.repeat(2), "region": ["north", "south"] * 84,
                           "visits": [(index * 7) % 23 for index in range(168)]})
    regions = [visits[visits["region"] == region] for region in ("north", "south")]
    with multiprocessing.get_context("spawn").Pool(processes=2) as pool:
        weekly = pool.map(weekly_visits, regions)
    by_week = pd.concat(weekly, axis=1, keys=["north", "south"])
