"""Helpers of the stored model registry records: JSON encoding, model path, input/output names."""

import base64
import datetime
import enum
import json
import os
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd
from mlflow.types.schema import DataType

__all__ = ["CustomEncoder", "extract_model_path_from_mlflow", "stringify_io_name_by_module"]

_IO_KINDS = ("input", "output")


class CustomEncoder(json.JSONEncoder):
    """JSON encoder for record dictionaries that hold numpy, pandas, enumeration and MLflow values.

    - numpy integer, floating and boolean scalars: the matching Python number or truth value;
    - numpy arrays: nested lists;
    - MLflow ``DataType`` members: their name ("long", "double", "string", ...), the text that
      MLflow schemas use; other enumeration members: their value;
    - pandas timestamps, dates and times: ISO 8601 text;
    - bytes: standard Base64 text.
    """

    def default(self, o: Any) -> Any:
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, DataType):
            return o.name
        if isinstance(o, enum.Enum):
            return o.value
        if isinstance(o, (datetime.datetime, datetime.date, datetime.time)):
            # pd.Timestamp is a datetime subclass.
            return o.isoformat()
        if isinstance(o, (bytes, bytearray)):
            return base64.b64encode(bytes(o)).decode("ascii")
        return super().default(o)


def _as_text(value: Any, what: str) -> str:
    if isinstance(value, str):
        return str(value)
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    raise TypeError(f"{what} must be str, not {type(value).__name__}")


def extract_model_path_from_mlflow(mlflow_model_info: Any, framework: Any) -> str:
    """The path under which MLflow stored the model, as text.

    Rule: the model's URI (``model_uri``, e.g. "runs:/<run id>/model"), which locates the model
    completely, else its ``artifact_path`` inside the run. Both are read as attributes of an
    MLflow ``ModelInfo`` or as keys of a mapping; text (or a path) is taken as the path itself.
    The framework does not change the rule: every flavor is stored the same way.
    """
    if isinstance(mlflow_model_info, (str, os.PathLike)):
        return _as_text(mlflow_model_info, "mlflow_model_info")
    for key in ("model_uri", "artifact_path"):
        if isinstance(mlflow_model_info, Mapping):
            value = mlflow_model_info.get(key)
        else:
            value = getattr(mlflow_model_info, key, None)
        if value is not None:
            return _as_text(value, key)
    raise ValueError(
        "mlflow model info has neither model_uri nor artifact_path: "
        f"mlflow_model_info={mlflow_model_info!r}"
    )


def stringify_io_name_by_module(kind: str, index: int, framework: Any, mlflow_model_info: Any) -> str:
    """Name of a model input or output: "<kind>_<index>", e.g. "input_0", "output_2".

    Names depend only on the kind and the position, so they are distinct within one list and the
    n-th sample of a method gets the same name in the signature and in the stored samples.
    """
    if kind not in _IO_KINDS:
        raise ValueError(f"kind must be 'input' or 'output': kind={kind!r}")
    if isinstance(index, bool) or not isinstance(index, int):
        raise TypeError(f"index must be int, not {type(index).__name__}")
    if index < 0:
        raise ValueError(f"index must not be negative: index={index!r}")
    return f"{kind}_{index}"
