"""Enumerations shared across the package."""

from halvin.common.enum_ import StrEnum, auto

__all__ = ["WorkloadType", "DatabaseType"]


class WorkloadType(StrEnum):
    """Kind of platform workload the code runs in.

    Members are text equal to their names, so they serve as literal tags of data-model fields.
    """

    dev_instance = auto()
    pipeline = auto()


class DatabaseType(StrEnum):
    """Relational databases an inference-service logger may write to."""

    postgresql = auto()
    mysql = auto()
    oracle = auto()
    mssql = auto()
    tibero = auto()
