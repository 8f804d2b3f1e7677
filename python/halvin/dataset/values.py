"""Dataset enumerations."""

from halvin.common.enum_ import StrEnum, auto

__all__ = ["DatasetFileType"]


class DatasetFileType(StrEnum):
    """File format of an uploaded dataset; the value is the file's suffix."""

    csv = auto()
    parquet = auto()
    pickle = auto()
    npy = auto()
