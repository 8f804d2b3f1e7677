from logging import Logger
from subprocess import PIPE
from typing import Any, Dict, List, Optional, Union

import numpy as np
import pandas as pd  # type: ignore[import-untyped]

from halvin.dataset.schemas import DatasetInfo, DatasetVersionInfo
from halvin.dataset.values import DatasetFileType
from halvin.settings import settings

logger: Logger

def save_dataset(
    name: str,
    data: Union[pd.DataFrame, np.ndarray[Any, Any]],
    file_type: DatasetFileType,
    description: Optional[str] = None,
) -> DatasetInfo: ...
def create_dataset(
    name: str, description: Optional[str] = None, exist_ok: bool = False
) -> DatasetInfo: ...
def create_dataset_version(
    dataset_name: str, description: Optional[str] = None
) -> DatasetVersionInfo: ...
def create_dataset_version_by_id(
    dataset_id: int, description: Optional[str] = None
) -> DatasetVersionInfo: ...
def get_dataset_list(page: int = 1, page_size: int = 1000) -> List[DatasetInfo]: ...
def get_dataset(dataset_id: int) -> Optional[DatasetInfo]: ...
def mount_dataset() -> None: ...
def get_code_snippet_to_upload_dataset(
    name: str, data: str, file_type: str
) -> Dict[str, Any]: ...
def get_code_snippet_to_import_dataset(
    dataset_id: int, dataset_version_id: int
) -> Dict[str, Any]: ...
