"""The MLflow adapter module: what loading binds, the framework table and framework detection."""

import glob
import importlib.util
import inspect
import os
import sys
from types import SimpleNamespace

import mlflow as mlflow_library
import numpy as np
import pandas as pd
import pytest

import halvin.model_registry.methods.frameworks as frameworks_package
from halvin.model_registry.methods.frameworks import common as frameworks_common
from halvin.model_registry.methods.frameworks import mlflow as adapter
from halvin.model_registry.values import ModelFramework
from halvin.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings
from tests.support import blocks_left_behind

EVALUATORS = [
    "_evaluate_pyfunc_model",
    "_evaluate_basis_model",
    "_evaluate_onnx_model",
    "_evaluate_pytorch_model",
    "_evaluate_tensorflow_model",
]


def test_loading_binds_names_in_source_order():
    names = [name for name in vars(adapter) if not name.startswith("__")]
    assert names == [
        "Path", "Any", "Callable", "Dict", "Final", "Optional", "Tuple", "Union", "urlparse", "boto3",
        "mlflow", "PyFuncModel", "np", "pd", "ModelInfo",
        "ModelInputsSample", "ModelOutputsSample", "is_supported_primitive_class", "ModelFramework",
        "MLFlowModelRegistryData", "settings", "has_method_names",
        *EVALUATORS, "extract_framework_type_from", "get_artifact_size_bytes", "evaluate_model",
        "EVALUATION_FUNC_MAP",
    ]


def test_module_lives_in_its_package_and_imports_the_library():
    assert adapter.__name__ == "halvin.model_registry.methods.frameworks.mlflow"
    assert adapter.__package__ == "halvin.model_registry.methods.frameworks"
    # Same last name as the library, yet the absolute import binds the library.
    assert adapter.mlflow is mlflow_library is sys.modules["mlflow"]
    assert adapter.PyFuncModel is mlflow_library.pyfunc.PyFuncModel
    assert adapter.ModelInfo is mlflow_library.models.model.ModelInfo
    # The relative import reaches the package's own helper module.
    assert adapter.has_method_names is frameworks_common.has_method_names


def test_loading_outside_its_package_fails():
    path = glob.glob(os.path.join(frameworks_package.__path__[0], "mlflow*.so"))[0]
    spec = importlib.util.spec_from_file_location("mlflow", path)
    # A second copy of a loaded native module is refused before its body runs.
    with pytest.raises(ImportError, match="already loaded"):
        importlib.util.module_from_spec(spec)
    assert sys.modules["mlflow"] is mlflow_library


def test_framework_table_rows_in_order():
    table = adapter.EVALUATION_FUNC_MAP
    assert type(table) is dict
    assert list(table) == [
        ModelFramework.onnx, ModelFramework.pytorch, ModelFramework.pyfunc,
        ModelFramework.sklearn, ModelFramework.tensorflow, ModelFramework.xgboost,
    ]
    expected = {
        ModelFramework.onnx: (True, adapter._evaluate_onnx_model, mlflow_library.onnx.load_model),
        ModelFramework.pytorch: (False, adapter._evaluate_pytorch_model, mlflow_library.pytorch.load_model),
        ModelFramework.pyfunc: (True, adapter._evaluate_pyfunc_model, mlflow_library.pyfunc.load_model),
        ModelFramework.sklearn: (False, adapter._evaluate_basis_model, mlflow_library.sklearn.load_model),
        ModelFramework.tensorflow: (False, adapter._evaluate_tensorflow_model, mlflow_library.tensorflow.load_model),
        ModelFramework.xgboost: (False, adapter._evaluate_basis_model, mlflow_library.xgboost.load_model),
    }
    for key, entry in table.items():
        assert type(entry) is tuple and len(entry) == 3
        flag, evaluator, loader = entry
        want_flag, want_evaluator, want_loader = expected[key]
        assert flag is want_flag and evaluator is want_evaluator and loader is want_loader


@pytest.mark.parametrize(
    "flavors, expected",
    [
        # A single flavor means pyfunc, whatever its name.
        ({"python_function": {}}, ModelFramework.pyfunc),
        ({"sklearn": {}}, ModelFramework.pyfunc),
        # Table order decides between several frameworks.
        ({"python_function": {}, "pytorch": {}, "onnx": {}}, ModelFramework.onnx),
        ({"pytorch": {}, "sklearn": {}}, ModelFramework.pytorch),
        ({"python_function": {}, "tensorflow": {}}, ModelFramework.tensorflow),
        ({"python_function": {}, "xgboost": {}}, ModelFramework.xgboost),
    ],
)
def test_detection_returns_the_table_key(flavors, expected):
    found = adapter.extract_framework_type_from(SimpleNamespace(flavors=flavors))
    assert found is expected
    assert any(found is key for key in adapter.EVALUATION_FUNC_MAP)


@pytest.mark.parametrize(
    "flavors, error, message",
    [
        ({}, RuntimeError, "not found framework evaluation class: model_info.flavors={}"),
        ({"a": {}, "b": {}}, RuntimeError, "not found framework evaluation class: model_info.flavors={'a': {}, 'b': {}}"),
        (None, TypeError, "object of type 'NoneType' has no len()"),
    ],
)
def test_detection_failures(flavors, error, message):
    with pytest.raises(error) as raised:
        adapter.extract_framework_type_from(model_info=SimpleNamespace(flavors=flavors))
    assert str(raised.value) == message


def test_detection_reads_table_and_enumeration_at_call_time(monkeypatch):
    monkeypatch.setattr(adapter, "EVALUATION_FUNC_MAP", {"b": None, "a": None})
    assert adapter.extract_framework_type_from(SimpleNamespace(flavors={"a": {}, "b": {}})) == "b"
    monkeypatch.setattr(adapter, "ModelFramework", SimpleNamespace(pyfunc="generic"))
    assert adapter.extract_framework_type_from(SimpleNamespace(flavors={"x": {}})) == "generic"


@pytest.mark.parametrize("name", EVALUATORS)
@pytest.mark.parametrize("method_name, given", [(None, "NoneType"), (ModelFramework.pyfunc, "ModelFramework")])
def test_evaluators_take_exactly_text_as_method_name(name, method_name, given):
    evaluator = getattr(adapter, name)
    assert list(inspect.signature(evaluator).parameters) == ["model", "method_name", "sample"]
    with pytest.raises(TypeError, match=f"^argument 'method_name' must be str, not {given}$"):
        evaluator(object(), method_name, None)


def test_public_functions_have_their_parameters_and_documentation():
    for function, params in [
        (adapter.extract_framework_type_from, ["model_info"]),
        (adapter.get_artifact_size_bytes, ["run", "model_info"]),
        (adapter.evaluate_model, ["model_info", "inputs_sample"]),
    ]:
        assert list(inspect.signature(function).parameters) == params
        assert function.__module__ == adapter.__name__
        assert function.__doc__ and "\n" not in function.__doc__
    assert adapter.get_artifact_size_bytes.__doc__ == "calculate artifact byte size."


class _ListModel:
    def predict(self, sample):
        return [1.0, 2.0]

    def dictify(self, sample):
        return {"rows": 1}


def test_repeated_calls_keep_no_memory(monkeypatch, tmp_path):
    monkeypatch.setattr(settings, "model_registry",
                        ModelRegistrySettings(MLFlowModelRegistryData("http://127.0.0.1:1", "a", "b")))
    model = _ListModel()
    monkeypatch.setattr(adapter, "EVALUATION_FUNC_MAP",
                        {ModelFramework.sklearn: (False, adapter._evaluate_basis_model, lambda uri: model)})
    (tmp_path / "model" / "data").mkdir(parents=True)
    (tmp_path / "model" / "data" / "weights").write_bytes(b"12345")
    run = SimpleNamespace(info=SimpleNamespace(artifact_uri=tmp_path.as_uri()))
    info = SimpleNamespace(flavors={"python_function": {}, "sklearn": {}}, model_uri="uri", artifact_path="model")
    def round_trip():
        # A fresh frame each round: pandas 2.0 (the last release for CPython 3.8) keeps
        # a reference record on a frame for every copy taken of it, as long as it lives.
        sample = pd.DataFrame({"a": [1.0]})
        assert adapter.evaluate_model(info, {"predict": [sample, np.ones(1)]})["predict"][1].shape == (2,)
        assert adapter.get_artifact_size_bytes(run, info) == 5
        for call, error in [
            (lambda: adapter.evaluate_model(info, {"dictify": [sample]}), ValueError),
            (lambda: adapter.evaluate_model(info, [sample]), ValueError),
            (lambda: adapter.extract_framework_type_from(SimpleNamespace(flavors={})), RuntimeError),
            (lambda: adapter.get_artifact_size_bytes(None, info), ValueError),
            (lambda: adapter._evaluate_basis_model(model, None, sample), TypeError),
        ]:
            with pytest.raises(error):
                call()

    assert blocks_left_behind(round_trip, 2000) < 1000
