"""Dataset records, built from the platform's answers.

The server's objects carry more members than the SDK needs; unknown members are ignored and every
field but the id is optional, so a newer server does not break older clients.
"""

from datetime import datetime
from typing import Optional, Union

from halvin.common.schemas import BasePydanticInfo

__all__ = ["DatasetInfo", "DatasetVersionInfo"]


class DatasetInfo(BasePydanticInfo):
    """A dataset (data snapshot) of a project."""

    id: int
    name: Optional[str] = None
    description: Optional[str] = None
    project_id: Optional[int] = None
    created_at: Optional[datetime] = None
    updated_at: Optional[datetime] = None


class DatasetVersionInfo(BasePydanticInfo):
    """One version of a dataset."""

    id: int
    data_snapshot_id: Optional[int] = None
    version: Optional[Union[int, str]] = None
    description: Optional[str] = None
    created_at: Optional[datetime] = None
    updated_at: Optional[datetime] = None
