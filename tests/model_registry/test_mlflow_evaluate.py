"""Model verification: real models of every supported flavor, logged into a local MLflow file store."""

from collections import OrderedDict
from types import SimpleNamespace

import mlflow
import numpy as np
import pandas as pd
import pytest

tf = pytest.importorskip("tensorflow")
xgboost = pytest.importorskip("xgboost")
pytest.importorskip("onnx")
pytest.importorskip("sklearn")

from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from sklearn.linear_model import LinearRegression  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402

try:
    import torch
except ImportError:
    torch = None

# PyPI has PyTorch for most interpreters only as a CUDA build of several GB; the test
# command installs the CPU build on CPython 3.11 alone.
needs_torch = pytest.mark.skipif(
    torch is None, reason="PyTorch is not installed (the test command installs its CPU build on CPython 3.11 only)"
)

from halvin.model_registry.methods.frameworks import mlflow as adapter
from halvin.model_registry.values import ModelFramework

UNSUPPORTED_TAIL = "supported type must be in pd.DataFrame, np.ndarray, pd.Series, str, bytes"


def frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0.5, 1.0, 1.5]})


def _blank_column_a(data):
    # Writes into its input, as some preprocessing steps do.
    data["a"] = 0.0
    return data


if torch is not None:

    class TinyNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = torch.nn.Linear(2, 1)

        def forward(self, x):
            return self.linear(x)

        def describe(self, x):
            return f"{len(x)} rows"


class Probe(mlflow.pyfunc.PythonModel):
    def predict(self, context, model_input):
        model_input["a"] = -1.0
        return model_input

    def describe(self, context, model_input):
        return [len(model_input)]

    def context_kind(self, context, model_input):
        return type(context).__name__

    def dictify(self, context, model_input):
        return {"rows": len(model_input)}


def onnx_add_one():
    graph = helper.make_graph(
        [helper.make_node("Add", ["X", "one"], ["Y"])],
        "add_one",
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 2])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [None, 2])],
        [numpy_helper.from_array(np.ones(2, dtype=np.float32), "one")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.fixture(scope="module")
def logged(tmp_path_factory):
    """name -> (MLflow ModelInfo, the in-memory model that was logged)."""
    previous = mlflow.get_tracking_uri()
    # A store folder that does not exist yet gets its default experiment.
    mlflow.set_tracking_uri((tmp_path_factory.mktemp("tracking") / "mlruns").as_uri())
    train, target = frame(), [1.0, 2.0, 3.0]
    models = {
        "sklearn": make_pipeline(FunctionTransformer(_blank_column_a), LinearRegression()).fit(train.copy(), target),
        "xgboost": xgboost.XGBRegressor(n_estimators=2, max_depth=2).fit(train, target),
        "onnx": onnx_add_one(),
        "pyfunc": Probe(),
        "tensorflow": tf.keras.Sequential([tf.keras.Input((2,)), tf.keras.layers.Dense(1)]),
    }
    if torch is not None:
        models["pytorch"] = TinyNet()
    # Explicit (empty) requirements: inferring them starts a subprocess per model.
    log = {
        "sklearn": lambda m: mlflow.sklearn.log_model(m, "sklearn", pip_requirements=[]),
        "xgboost": lambda m: mlflow.xgboost.log_model(m, "xgboost", pip_requirements=[]),
        "onnx": lambda m: mlflow.onnx.log_model(m, "onnx", pip_requirements=[]),
        "pytorch": lambda m: mlflow.pytorch.log_model(m, "pytorch", pip_requirements=[]),
        "pyfunc": lambda m: mlflow.pyfunc.log_model("pyfunc", python_model=m, pip_requirements=[]),
        "tensorflow": lambda m: mlflow.tensorflow.log_model(m, "tensorflow", pip_requirements=[]),
    }
    try:
        with mlflow.start_run():
            yield {name: (log[name](model), model) for name, model in models.items()}
    finally:
        mlflow.set_tracking_uri(previous)


def _expected_sklearn(model):
    return model.predict(frame())


def _expected_pytorch(model):
    return model(torch.from_numpy(np.ones((1, 2), dtype=np.float32))).detach().numpy()


@pytest.mark.parametrize(
    "name, framework, inputs_sample, expected",
    [
        ("sklearn", ModelFramework.sklearn, {"predict": [frame()]}, lambda m: {"predict": [_expected_sklearn(m)]}),
        ("xgboost", ModelFramework.xgboost, {"predict": [frame()]}, lambda m: {"predict": [m.predict(frame())]}),
        # onnxruntime answers a list of outputs: it is stored as one array.
        (
            "onnx",
            ModelFramework.onnx,
            {"run": [np.zeros((3, 2), dtype=np.float32)]},
            lambda m: {"run": [np.ones((1, 3, 2), dtype=np.float32)]},
        ),
        pytest.param(
            "pytorch",
            ModelFramework.pytorch,
            {"forward": [np.ones((1, 2), dtype=np.float32)], "describe": [np.ones((4, 2))]},
            lambda m: {"forward": [_expected_pytorch(m)], "describe": ["4 rows"]},
            marks=needs_torch,
        ),
        (
            "pyfunc",
            ModelFramework.pyfunc,
            {"describe": [frame()], "context_kind": ["text", b"bytes"]},
            lambda m: {"describe": [np.array([3])], "context_kind": ["NoneType", "NoneType"]},
        ),
        (
            "tensorflow",
            ModelFramework.tensorflow,
            {"predict": [np.ones((2, 2), dtype=np.float32)]},
            lambda m: {"predict": [m.predict(np.ones((2, 2), dtype=np.float32), verbose=0)[0]]},
        ),
    ],
)
def test_evaluates_each_framework(logged, name, framework, inputs_sample, expected):
    info, model = logged[name]
    assert adapter.extract_framework_type_from(info) is framework
    outputs = adapter.evaluate_model(info, inputs_sample)
    want = expected(model)
    assert list(outputs) == list(want)
    for method, values in want.items():
        assert len(outputs[method]) == len(values)
        for got, value in zip(outputs[method], values):
            assert type(got) is type(value)
            if isinstance(value, np.ndarray):
                np.testing.assert_allclose(got, value, rtol=1e-5)
            else:
                assert got == value


@pytest.mark.parametrize("name", ["sklearn", "pyfunc"])
def test_models_that_write_into_a_data_frame_get_a_copy(logged, name):
    info, _ = logged[name]
    data = frame()
    outputs = adapter.evaluate_model(info, {"predict": [data]})
    pd.testing.assert_frame_equal(data, frame())
    assert outputs["predict"][0] is not data


def test_outputs_follow_the_order_of_methods_and_samples(logged):
    info, _ = logged["pyfunc"]
    inputs = OrderedDict([("describe", [frame().head(1), frame()]), ("context_kind", []), ("predict", [frame()])])
    outputs = adapter.evaluate_model(info, inputs)
    assert type(outputs) is dict
    assert list(outputs) == ["describe", "context_kind", "predict"]
    assert [list(array) for array in outputs["describe"]] == [[1], [3]]
    assert outputs["context_kind"] == []


def test_unsupported_output_is_refused_with_its_type(logged):
    info, _ = logged["pyfunc"]
    with pytest.raises(ValueError) as raised:
        adapter.evaluate_model(info, {"dictify": [frame()]})
    assert raised.value.args == (f"unsupported outputs_sample: <class 'dict'>{UNSUPPORTED_TAIL}",)


@pytest.mark.parametrize(
    "name, inputs_sample, error",
    [
        # Checked on the loaded model before any sample runs (the string would break predict).
        ("sklearn", {"predict": ["not a frame"], "nope": [frame()]}, AttributeError),
        pytest.param("pytorch", {"forward": ["not an array"], "nope": []}, AttributeError, marks=needs_torch),
        # Checked by the evaluator at a method's first sample: a method without samples passes.
        ("pyfunc", {"predict": [frame()], "nope": []}, None),
        ("pyfunc", {"dictify": [frame()], "nope": [frame()]}, ValueError),
        ("onnx", {"nope": [np.zeros((1, 2), dtype=np.float32)]}, AttributeError),
    ],
)
def test_missing_methods_fail_early_or_at_first_sample(logged, name, inputs_sample, error):
    info, _ = logged[name]
    if error is None:
        assert adapter.evaluate_model(info, inputs_sample)["nope"] == []
    else:
        with pytest.raises(error):
            adapter.evaluate_model(info, inputs_sample)


@pytest.mark.parametrize("name, checks", [("sklearn", [[]]), ("pyfunc", [])])
def test_empty_inputs_sample_loads_and_checks_per_framework(logged, monkeypatch, name, checks):
    seen = []
    monkeypatch.setattr(adapter, "has_method_names", lambda obj, names: seen.append(names))
    assert adapter.evaluate_model(logged[name][0], {}) == {}
    assert seen == checks and all(type(names) is list for names in seen)


def test_inputs_sample_must_be_a_dictionary_before_loading(logged, monkeypatch):
    loads = []
    evaluator = adapter._evaluate_basis_model
    monkeypatch.setattr(
        adapter, "EVALUATION_FUNC_MAP", {ModelFramework.sklearn: (False, evaluator, lambda uri: loads.append(uri))}
    )
    info, _ = logged["sklearn"]
    with pytest.raises(ValueError) as raised:
        adapter.evaluate_model(info, [("predict", [frame()])])
    assert raised.value.args == ("inputs_sample should be a dictionary",)
    assert loads == []
    # Detection comes first: an unknown model fails on its flavors.
    with pytest.raises(RuntimeError, match="not found framework evaluation class"):
        adapter.evaluate_model(SimpleNamespace(flavors={}, model_uri="unused"), [])


def test_method_names_that_are_not_exactly_text_are_refused(logged):
    class Name(str):
        pass

    with pytest.raises(TypeError, match="^argument 'method_name' must be str, not Name$"):
        adapter.evaluate_model(logged["sklearn"][0], {Name("predict"): [frame()]})


class Recorder:
    """Stands for a loaded model; records what its method receives."""

    def __init__(self):
        self.calls = []

    def unwrap_python_model(self):
        return self

    def predict(self, *args):
        self.calls.append(args)
        return ("first", "second")


SAMPLES = {
    "frame": frame(),
    "array": np.ones(2),
    "series": pd.Series([1.0, 2.0]),
    "text": "text",
    "bytes": b"bytes",
}


@pytest.mark.parametrize("kind", list(SAMPLES))
@pytest.mark.parametrize(
    "evaluator, copies_frames, leading, result",
    [
        ("_evaluate_basis_model", True, (), ("first", "second")),
        ("_evaluate_pyfunc_model", True, (None,), ("first", "second")),
        pytest.param("_evaluate_pytorch_model", False, (), ("first", "second"), marks=needs_torch),
        ("_evaluate_tensorflow_model", False, (), "first"),
    ],
)
def test_what_each_evaluator_hands_the_model(evaluator, copies_frames, leading, result, kind):
    model, sample = Recorder(), SAMPLES[kind]
    assert getattr(adapter, evaluator)(model=model, method_name="predict", sample=sample) == result
    [call] = model.calls
    assert call[: len(leading)] == leading and len(call) == len(leading) + 1
    received = call[-1]
    if copies_frames and kind == "frame":
        assert received is not sample
        pd.testing.assert_frame_equal(received, sample)
    else:
        assert received is sample


class Pair(tf.Module):
    @tf.function(input_signature=[tf.TensorSpec([None, 2], tf.float32)])
    def predict(self, x):
        return x * 2.0, x + 1.0


def test_tensorflow_evaluator_keeps_the_first_element():
    sample = np.ones((1, 2), dtype=np.float32)
    first = adapter._evaluate_tensorflow_model(Pair(), "predict", sample)
    np.testing.assert_allclose(first.numpy(), sample * 2.0)
