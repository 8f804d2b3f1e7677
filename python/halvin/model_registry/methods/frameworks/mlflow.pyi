from typing import Any, Callable, Dict, Final, Optional, Tuple, Union

import mlflow  # type: ignore[import-untyped]
import numpy as np
import pandas as pd  # type: ignore[import-untyped]
from mlflow.models.model import ModelInfo  # type: ignore[import-untyped]
from mlflow.pyfunc import PyFuncModel  # type: ignore[import-untyped]

from halvin.model_registry.methods.common import ModelInputsSample, ModelOutputsSample
from halvin.model_registry.values import ModelFramework
from halvin.settings import settings

_Sample = Union[pd.DataFrame, np.ndarray[Any, Any], pd.Series, str, bytes]

def _evaluate_pyfunc_model(
    model: PyFuncModel, method_name: str, sample: _Sample
) -> ModelOutputsSample: ...
def _evaluate_basis_model(model: Any, method_name: str, sample: _Sample) -> ModelOutputsSample: ...
def _evaluate_onnx_model(model: Any, method_name: str, sample: _Sample) -> ModelOutputsSample: ...
def _evaluate_pytorch_model(
    model: Any, method_name: str, sample: _Sample
) -> ModelOutputsSample: ...
def _evaluate_tensorflow_model(
    model: Any, method_name: str, sample: _Sample
) -> ModelOutputsSample: ...
def extract_framework_type_from(model_info: ModelInfo) -> ModelFramework: ...
def get_artifact_size_bytes(run: Optional[mlflow.ActiveRun], model_info: ModelInfo) -> int: ...
def evaluate_model(
    model_info: ModelInfo, inputs_sample: ModelInputsSample
) -> ModelOutputsSample: ...

# framework -> (lazy_verifying_method_names, evaluate_fn, load_fn)
EVALUATION_FUNC_MAP: Final[
    Dict[
        ModelFramework,
        Tuple[bool, Callable[[Any, str, _Sample], ModelOutputsSample], Callable[[str], Any]],
    ]
]
