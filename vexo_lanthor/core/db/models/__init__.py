"""Define database records within the library.

Record classes carry the suffix ``Record`` where the library has a data object
of the same subject (``ProjectRecord`` beside the domain ``Project``); the
table names stay plain lower-case words (``ProjectRecord`` maps ``project``).
Importing this package registers every table of the analysis store on
``Base``; ``__template__`` is the pattern for new record classes and is not
imported.
"""

from .base import Base
from .charting import ChartSubmission, DataFeatureProfile
from .config import ConfigRecord
from .contributor import Contributor
from .data import Data, DataConfig
from .model import ModelRecord
from .migration import MigrationRecord
from .project import ProjectRecord
from .scan import (
    IssueAggregateRecord,
    IssueRecord,
    MetricRecord,
    ScanConfig,
    ScanRecord,
    ScanStatus,
    ScanType,
    SegmentRecord,
)
from .schemaversion import SchemaVersionRecord
from .snapshot import SnapshotRecord
from .user import User
from .session import get_engine, get_session, get_session_factory

__all__ = [
    "Base",
    "ChartSubmission",
    "DataFeatureProfile",
    "ConfigRecord",
    "Contributor",
    "Data",
    "DataConfig",
    "IssueRecord",
    "IssueAggregateRecord",
    "MetricRecord",
    "MigrationRecord",
    "ModelRecord",
    "ProjectRecord",
    "ScanRecord",
    "ScanStatus",
    "ScanConfig",
    "ScanType",
    "SchemaVersionRecord",
    "SegmentRecord",
    "SnapshotRecord",
    "User",
    "get_engine",
    "get_session",
    "get_session_factory",
]
