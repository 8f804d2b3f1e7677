"""Types and checks shared by the model verification methods."""

from typing import Any, Dict, List

import numpy as np
import pandas as pd

__all__ = ["ModelInputsSample", "ModelOutputsSample", "is_supported_primitive_class"]

# Method name -> the samples (inputs) or outputs of that method, in order.
ModelInputsSample = Dict[str, List[Any]]
ModelOutputsSample = Dict[str, List[Any]]

_SUPPORTED_OUTPUT_TYPES = (pd.DataFrame, np.ndarray, pd.Series, str, bytes)


def is_supported_primitive_class(obj: Any) -> bool:
    """Whether a model output can be stored as a sample.

    Accepted are exactly the kinds that the registry's sample records can describe: pandas data
    frames and series, numpy arrays, text and bytes (subclasses included). Callers turn list
    outputs into arrays before asking.
    """
    return isinstance(obj, _SUPPORTED_OUTPUT_TYPES)
