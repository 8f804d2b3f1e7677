from abc import ABC, abstractmethod
from datetime import datetime
from typing import Any, Dict, List, Optional, Union

import pandas as pd  # type: ignore[import-untyped]
from typing_extensions import override

from halvin.common.schemas import BasePydanticInfo
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsQuery,
    OwnerData,
    TagData,
)
from halvin.modelbridge import PYDANTIC_V2

class InferenceRecords(ABC, BasePydanticInfo):
    @abstractmethod
    def to_dataframe(self) -> pd.DataFrame: ...
    @override
    @abstractmethod
    def to_dict(self) -> Dict[str, Any]: ...

class InferenceDatabaseRecords(InferenceRecords):
    def to_dataframe(self) -> pd.DataFrame: ...
    def to_dict(self) -> Dict[str, Any]: ...

class InferenceService(BasePydanticInfo):
    id: int
    name: str
    description: Optional[str]
    created_at: datetime
    updated_at: datetime
    owner: OwnerData
    favorited: bool
    tags: List[TagData]
    def get_inference_records_schema(self) -> str: ...
    def get_inference_records(
        self, query: Union[str, InferenceDatabaseRecordsQuery]
    ) -> Optional[InferenceDatabaseRecords]: ...
