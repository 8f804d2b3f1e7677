import datetime
import enum
import json
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from mlflow.models.model import ModelInfo
from mlflow.types.schema import DataType

from halvin.model_registry.methods.artifacts.common import (
    CustomEncoder,
    extract_model_path_from_mlflow,
    stringify_io_name_by_module,
)
from halvin.model_registry.methods.common import is_supported_primitive_class
from halvin.model_registry.methods.frameworks.common import has_method_names
from halvin.model_registry.values import DataSchemaType, ModelFramework, SchemaRevision


class Plain(enum.Enum):
    one = 1


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int64(3), 3),
        (np.uint8(255), 255),
        (np.float32(1.5), 1.5),
        (np.bool_(True), True),
        (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
        (np.array(["a", "b"]), ["a", "b"]),
        (DataType.long, "long"),
        (DataType.double, "double"),
        (DataType.string, "string"),
        (Plain.one, 1),
        (ModelFramework.sklearn, "sklearn"),
        (SchemaRevision.rev2, "rev2"),
        (pd.Timestamp("2024-01-02 03:04:05"), "2024-01-02T03:04:05"),
        (datetime.date(2024, 1, 2), "2024-01-02"),
        (b"\x00\xffab", "AP9hYg=="),
    ],
)
def test_custom_encoder_converts(value, expected):
    assert json.loads(json.dumps({"v": value}, cls=CustomEncoder)) == {"v": expected}


def test_custom_encoder_nested_and_unknown():
    record = {"dtype": DataType.float, "shape": [np.int64(-1), np.int64(3)], "type": DataSchemaType.tensor}
    assert json.dumps(record, cls=CustomEncoder) == '{"dtype": "float", "shape": [-1, 3], "type": "tensor"}'
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps({"v": object()}, cls=CustomEncoder)


@pytest.mark.parametrize(
    "info, expected",
    [
        (ModelInfo(artifact_path="model", flavors={}, model_uri="runs:/abc/model", model_uuid="u",
                   run_id="abc", saved_input_example_info=None, signature=None,
                   utc_time_created="", mlflow_version="2.12.1"), "runs:/abc/model"),
        (SimpleNamespace(model_uri=None, artifact_path="model"), "model"),
        ({"model_uri": "models:/m/1"}, "models:/m/1"),
        ({"artifact_path": "art"}, "art"),
        ("s3://bucket/model", "s3://bucket/model"),
    ],
)
def test_extract_model_path(info, expected):
    result = extract_model_path_from_mlflow(info, ModelFramework.sklearn)
    assert type(result) is str and result == expected


@pytest.mark.parametrize(
    "info, error", [({}, ValueError), (SimpleNamespace(), ValueError), ({"model_uri": 3}, TypeError)]
)
def test_extract_model_path_without_a_path(info, error):
    with pytest.raises(error):
        extract_model_path_from_mlflow(info, "sklearn")


def test_io_names_are_text_and_distinct_per_index():
    names = [stringify_io_name_by_module("input", i, ModelFramework.onnx, None) for i in range(5)]
    assert names == ["input_0", "input_1", "input_2", "input_3", "input_4"]
    assert all(type(n) is str for n in names)
    assert stringify_io_name_by_module("output", 0, "pyfunc", {}) == "output_0"


@pytest.mark.parametrize(
    "kind, index, error", [("inputs", 0, ValueError), ("input", -1, ValueError),
                           ("input", 1.0, TypeError), ("output", True, TypeError)]
)
def test_io_name_bad_arguments(kind, index, error):
    with pytest.raises(error):
        stringify_io_name_by_module(kind, index, None, None)


class Model:
    predict_proba = None

    def predict(self, x):
        return x


@pytest.mark.parametrize(
    "names, missing",
    [(["predict"], None), ([], None), (["predict", "transform"], "'transform'"),
     (["predict_proba"], "'predict_proba'")],
)
def test_has_method_names(names, missing):
    if missing is None:
        assert has_method_names(Model(), names)
    else:
        with pytest.raises(AttributeError, match=missing):
            has_method_names(Model(), names)


@pytest.mark.parametrize(
    "output, supported",
    [
        (pd.DataFrame({"a": [1]}), True),
        (pd.Series([1]), True),
        (np.array([1.0]), True),
        ("text", True),
        (b"bytes", True),
        ({"a": 1}, False),
        (None, False),
        (3, False),
    ],
)
def test_is_supported_primitive_class(output, supported):
    assert bool(is_supported_primitive_class(output)) is supported
