"""Model signatures inferred from samples with MLflow's schema inference, and the stored model configuration."""

import datetime
import inspect
import json

import mlflow
import numpy as np
import pandas as pd
import pydantic
import pytest
from mlflow.exceptions import MlflowException
from mlflow.models import infer_signature
from mlflow.types.schema import DataType

import halvin.modelbridge as mb
from halvin.model_registry import schemas
from halvin.model_registry.schemas import (
    ColumnDataSchema,
    IOSample,
    ModelConfig,
    ModelSignature,
    Revisionable,
    TensorDataSchema,
)
from halvin.model_registry.values import DataSchemaType, ModelFramework, SchemaRevision
from tests.support import blocks_left_behind


def rule_messages(excinfo):
    """The messages of the rules that failed, without pydantic 2's "Value error, " prefix."""
    return [e["msg"].replace("Value error, ", "", 1) for e in excinfo.value.errors()]


def context(**attributes):
    attributes.setdefault("mlflow_model_info", {"model_uri": "runs:/r/model"})
    attributes.setdefault("framework", ModelFramework.sklearn)
    return Revisionable.BuilderContext(**attributes)


class _Echo(mlflow.pyfunc.PythonModel):
    def predict(self, context, model_input):
        return model_input


@pytest.fixture(scope="module")
def model_info(tmp_path_factory):
    """A real ModelInfo: a tiny pyfunc model logged into a file store in a temporary directory."""
    previous = mlflow.get_tracking_uri()
    mlflow.set_tracking_uri((tmp_path_factory.mktemp("mlflow") / "mlruns").as_uri())
    try:
        with mlflow.start_run():
            yield mlflow.pyfunc.log_model("model", python_model=_Echo(), pip_requirements=["mlflow"])
    finally:
        mlflow.set_tracking_uri(previous)


# ---- one schema from one sample ------------------------------------------------------------

MANY_DTYPES = pd.DataFrame(
    {
        "i8": np.array([1, 2], dtype=np.int8),
        "i16": np.array([1, 2], dtype=np.int16),
        "i32": np.array([1, 2], dtype=np.int32),
        "i64": np.array([1, 2], dtype=np.int64),
        "u8": np.array([1, 2], dtype=np.uint8),
        "u32": np.array([1, 2], dtype=np.uint32),
        "f32": np.array([0.5, 1.5], dtype=np.float32),
        "f64": [0.5, float("nan")],
        "flag": [True, False],
        "text": ["a", "b"],
        "raw": [b"a", b"b"],
        "when": pd.to_datetime(["2024-01-01", "2024-02-01"]),
        "level": pd.Series(["lo", "hi"], dtype="category"),
        "nullable": pd.array([1, None], dtype="Int64"),
        "string": pd.array(["x", "y"], dtype="string"),
    }
)


def test_frame_columns_follow_mlflow_inference():
    schema = ModelSignature.generate_io_field("input_0", MANY_DTYPES)
    assert type(schema) is ColumnDataSchema
    assert (schema.name, schema.type) == ("input_0", DataSchemaType.column)
    expected = [(c.name, c.type) for c in infer_signature(MANY_DTYPES).inputs.inputs]
    assert [(s.name, s.dtype) for s in schema.schema_] == expected
    assert all(s.shape == [1] for s in schema.schema_)
    assert {s.dtype for s in schema.schema_} >= {DataType.integer, DataType.long, DataType.float,
                                                  DataType.double, DataType.boolean, DataType.string,
                                                  DataType.binary, DataType.datetime}


def test_series_is_named_after_the_input_not_itself():
    schema = ModelSignature.generate_io_field("output_1", pd.Series([1.5, 2.5], name="score"))
    assert [(s.name, s.dtype, s.shape) for s in schema.schema_] == [("output_1", DataType.double, [1])]


@pytest.mark.parametrize(
    "array, dtype, shape",
    [
        (np.zeros((4, 3)), "float64", [-1, 3]),
        (np.zeros((2, 3, 5), dtype=np.int32), "int32", [-1, 3, 5]),
        (np.array(["ab", "c"]), str(np.dtype("str")), [-1]),
        (np.array([b"ab", b"c"]), str(np.dtype("bytes")), [-1]),
        (np.array([[True]]), "bool", [-1, 1]),
    ],
)
def test_array_gives_one_tensor(array, dtype, shape):
    schema = ModelSignature.generate_io_field("input_0", array)
    assert type(schema) is TensorDataSchema and schema.type is DataSchemaType.tensor
    [spec] = schema.schema_
    assert (spec.name, spec.dtype, spec.shape) == ("input_0", dtype, shape)
    assert spec.dtype == str(infer_signature(array).inputs.inputs[0].type)


class OddModule:
    """A sample kind whose class text holds a lone surrogate."""


OddModule.__module__ = "samples\ud800"


class OddText:
    """A schema-list element whose text form UTF-8 cannot carry."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"OddText({self.name})\ud800"


@pytest.mark.parametrize("sample", [[1, 2], "text", b"bytes", {"a": [1]}, None, OddModule()])
def test_unknown_sample_type(sample):
    with pytest.raises(ValueError) as excinfo:
        ModelSignature.generate_io_field("input_0", sample)
    assert str(excinfo.value) == f"unknown sample type: type={type(sample)}"


@pytest.mark.parametrize("name", [None, 0, ModelFramework.sklearn])
def test_name_must_be_exactly_text(name):
    with pytest.raises(TypeError, match=rf"^argument 'name' must be str, not {type(name).__name__}$"):
        ModelSignature.generate_io_field(name, pd.Series([1]))


def test_mlflow_errors_pass_unchanged():
    with pytest.raises(MlflowException, match="Unsupported numpy data type"):
        ModelSignature.generate_io_field("input_0", pd.DataFrame({"big": np.array([1], dtype=np.uint64)}))


def test_frame_without_columns_gives_an_empty_schema():
    assert ModelSignature.generate_io_field("input_0", pd.DataFrame()).schema_ == []


# ---- signatures of a model's methods ----------------------------------------------------------

FRAME = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
ARRAY = np.ones((2, 2))


@pytest.mark.parametrize("build", [ModelSignature.build, IOSample.build])
@pytest.mark.parametrize(
    "missing, reported",
    [
        (["mlflow_model_info", "inputs_sample", "framework"], "mlflow_model_info"),
        (["inputs_sample", "framework"], "inputs_sample"),
        (["framework"], "framework"),
    ],
)
def test_presence_tests_in_order(build, missing, reported):
    attributes = {"mlflow_model_info": None, "inputs_sample": {"predict": [FRAME]}, "framework": "sklearn"}
    for name in missing:
        del attributes[name]
    ctx = Revisionable.BuilderContext(**attributes)
    with pytest.raises(ValueError) as excinfo:
        build(ctx)
    assert str(excinfo.value) == f"not found {reported} in builder context: context={ctx!r}"


def test_errors_other_than_a_missing_attribute_pass():
    class Failing(Revisionable.BuilderContext):
        @property
        def framework(self):
            raise KeyError("framework store down")

    with pytest.raises(KeyError, match="framework store down"):
        ModelSignature.build(Failing(mlflow_model_info=None, inputs_sample={}))


def test_build_names_and_orders_every_method():
    signatures = ModelSignature.build(context(
        inputs_sample={"predict": [FRAME, pd.Series([1.0])], "predict_proba": [FRAME]},
        outputs_sample={"predict": [ARRAY], "predict_proba": [pd.Series([0.5])]},
    ))
    assert list(signatures) == ["predict", "predict_proba"]
    predict = signatures["predict"]
    assert type(predict) is ModelSignature
    assert [s.name for s in predict.inputs] == ["input_0", "input_1"]
    assert [type(s) for s in predict.inputs] == [ColumnDataSchema, ColumnDataSchema]
    assert [(s.name, type(s)) for s in predict.outputs] == [("output_0", TensorDataSchema)]
    assert [s.name for s in predict.inputs[0].schema_] == ["a", "b"]


@pytest.mark.parametrize(
    "outputs",
    [
        {},  # no attribute at all
        {"outputs_sample": {}},
        {"outputs_sample": {"predict": []}},
        {"outputs_sample": {"predict": None}},
    ],
)
def test_method_without_output_samples_has_no_outputs(outputs):
    [(name, signature)] = ModelSignature.build(context(inputs_sample={"predict": [FRAME]}, **outputs)).items()
    assert signature.outputs is None and len(signature.inputs) == 1


def test_empty_inputs_with_one_output():
    signature = ModelSignature.build(context(inputs_sample={"f": []}, outputs_sample={"f": [ARRAY]}))["f"]
    assert signature.inputs == [] and len(signature.outputs) == 1


def test_inputs_may_not_mix_kinds_but_inputs_and_outputs_may_differ():
    with pytest.raises(pydantic.ValidationError):
        ModelSignature.build(context(inputs_sample={"predict": [FRAME, ARRAY]}))
    signature = ModelSignature.build(context(inputs_sample={"p": [FRAME]}, outputs_sample={"p": [ARRAY]}))["p"]
    assert (type(signature.inputs[0]), type(signature.outputs[0])) == (ColumnDataSchema, TensorDataSchema)


def test_build_uses_the_subclass_generator_and_makes_module_signatures():
    seen = []

    class Recording(ModelSignature):
        @staticmethod
        def generate_io_field(name, sample):
            seen.append((name, type(sample).__name__))
            return ModelSignature.generate_io_field(name, sample)

    signatures = Recording.build(context(inputs_sample={"p": [FRAME]}, outputs_sample={"p": [ARRAY]}))
    assert seen == [("input_0", "DataFrame"), ("output_0", "ndarray")]
    assert type(signatures["p"]) is ModelSignature


def test_naming_function_is_looked_up_at_every_call(monkeypatch):
    calls = []

    def same_name(kind, index, framework, info):
        calls.append((kind, index, framework, info))
        return "dup"

    monkeypatch.setattr(schemas, "stringify_io_name_by_module", same_name)
    ctx = context(inputs_sample={"p": [FRAME, FRAME]}, mlflow_model_info="info")
    with pytest.raises(pydantic.ValidationError) as excinfo:
        ModelSignature.build(ctx)
    assert calls == [("input", 0, ModelFramework.sklearn, "info"), ("input", 1, ModelFramework.sklearn, "info")]
    [message] = rule_messages(excinfo)
    assert message.startswith("Duplicated names in the schema list: [ColumnDataSchema(name='dup'")

    monkeypatch.setattr(schemas, "stringify_io_name_by_module", lambda *args: b"input_0")
    with pytest.raises(TypeError, match="^argument 'name' must be str, not bytes$"):
        ModelSignature.build(ctx)


def test_unique_names_rule_and_outputs_none():
    column = ModelSignature.generate_io_field("x", FRAME)
    with pytest.raises(pydantic.ValidationError) as excinfo:
        ModelSignature(inputs=[column, column], outputs=None)
    assert rule_messages(excinfo) == [f"Duplicated names in the schema list: {[column, column]}"]
    assert ModelSignature(inputs=[column], outputs=None).outputs is None
    assert ModelSignature.validate_unique_name(None) is None
    with pytest.raises(ValueError) as excinfo:
        ModelSignature.validate_unique_name([OddText("a"), OddText("a")])
    assert str(excinfo.value) == "Duplicated names in the schema list: [OddText(a)\ud800, OddText(a)\ud800]"
    with pytest.raises(pydantic.ValidationError):
        ModelSignature(inputs=[column])  # outputs must be given, None or a list
    with pytest.raises(pydantic.ValidationError):
        ModelSignature(inputs=None, outputs=None)


def test_signature_fields_and_note():
    assert list(mb.get_model_fields(ModelSignature)) == ["inputs", "outputs"]
    assert "MLflow 2.12.1" in ModelSignature.__doc__
    assert list(inspect.signature(ModelSignature.generate_io_field).parameters) == ["name", "sample"]
    assert list(inspect.signature(ModelSignature.build).parameters) == ["context"]


# ---- model configuration ---------------------------------------------------------------------

@pytest.mark.parametrize("name, ok", [("predict", True), ("class", True), ("_p2", True), ("a-b", False),
                                      ("1x", False), ("", False), ("a b", False)])
def test_method_names_must_be_identifiers(name, ok):
    flavors = {"model_path": "m", "framework": "sklearn"}
    signature = ModelSignature(inputs=[], outputs=None)
    if ok:
        assert list(ModelConfig(flavors=flavors, signatures={name: signature}).signatures) == [name]
        return
    with pytest.raises(pydantic.ValidationError) as excinfo:
        ModelConfig(flavors=flavors, signatures={"ok": signature, name: signature})
    assert rule_messages(excinfo) == ["Key names in signatures should take a form of python method name"]


def test_config_class_variables_are_not_fields():
    assert list(mb.get_model_fields(ModelConfig)) == ["flavors", "signatures", "extensions"]
    assert (ModelConfig.schema_name, ModelConfig.revision) == ("halvin_model_config", SchemaRevision.rev2)
    assert ModelConfig.get_filename() == "halvin_model_config.json"
    assert ModelConfig(flavors={"model_path": "m", "framework": "x"}, signatures={}).extensions is None


@pytest.mark.parametrize(
    "missing, reported",
    [
        (["mlflow_model_info", "framework", "inputs_sample", "launch_params"], "mlflow_model_info"),
        (["framework", "inputs_sample"], "framework"),  # flavors first
        (["inputs_sample", "image_snapshot_info"], "inputs_sample"),  # then the signatures
        (["launch_params"], "launch_params"),  # extensions last
    ],
)
def test_config_build_reports_in_build_order(builder_context, missing, reported):
    ctx = builder_context(*missing)
    with pytest.raises(ValueError) as excinfo:
        ModelConfig.build(ctx)
    assert str(excinfo.value) == f"not found {reported} in builder context: context={ctx!r}"


def test_config_build_and_record_file(builder_context, model_info, tmp_path):
    frame = pd.DataFrame({"größe": [1.5], "n": [3]})
    ctx = builder_context(mlflow_model_info=model_info, inputs_sample={"predict": [frame]},
                          outputs_sample={"predict": [np.array([[1, 2]], dtype=np.int32)]})

    class Sub(ModelConfig):
        pass

    config = Sub.build(ctx)
    assert type(config) is ModelConfig
    assert config.flavors.model_path == model_info.model_uri
    assert config.extensions.model_info.artifact_size == 2048

    path = tmp_path / ModelConfig.get_filename()
    with open(path, "w") as fp:
        assert config.dump(fp) is None
    created = config.extensions.model_info.created_at
    assert abs(created - datetime.datetime.now().timestamp()) < 5
    expected = {
        "flavors": {"model_path": model_info.model_uri, "framework": "sklearn"},
        "signatures": {
            "predict": {
                "inputs": [{"name": "input_0", "type": "column", "schema": [
                    {"name": "größe", "dtype": "double", "shape": [1]},
                    {"name": "n", "dtype": "long", "shape": [1]},
                ]}],
                "outputs": [{"name": "output_0", "type": "tensor", "schema": [
                    {"name": "output_0", "dtype": "int32", "shape": [-1, 2]},
                ]}],
            }
        },
        "extensions": {
            "model_info": {"created_at": created, "artifact_size": 2048},
            "container": {"image_url": "registry.local/serving:1",
                          "service": {"name": "image_snapshots", "resource_uuid": "snapshot-1"}},
            "source": None,
            "halvin_sdk_version": None,
        },
    }
    written = path.read_bytes()
    assert written == json.dumps(expected).encode("ascii")  # ASCII only: \u escapes

    with open(path) as fp:
        loaded = ModelConfig.load(fp)
    column = loaded.signatures["predict"].inputs[0]
    assert type(column) is ColumnDataSchema and column.type is DataSchemaType.column
    assert column.schema_[0].dtype == "double"  # read back as the text MLflow schemas use
    again = tmp_path / "again.json"
    with open(again, "w") as fp:
        loaded.dump(fp)
    assert again.read_bytes() == written
    assert config.from_dict(json.loads(written)) == loaded


def test_config_without_outputs_writes_null(tmp_path):
    config = ModelConfig(flavors={"model_path": "m", "framework": ModelFramework.onnx},
                         signatures={"run": ModelSignature.build(context(inputs_sample={"run": [ARRAY]}))["run"]})
    path = tmp_path / "c.json"
    with open(path, "w") as fp:
        config.dump(fp)
    stored = json.loads(path.read_text())
    assert stored["signatures"]["run"]["outputs"] is None and stored["extensions"] is None
    assert stored["flavors"]["framework"] == "onnx"
    with open(path) as fp:
        assert ModelConfig.load(fp).signatures["run"].outputs is None


def test_repeated_builds_and_failures_hold_no_memory():
    numeric = pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5]})
    ctx = context(inputs_sample={"p": [numeric, pd.Series([1.0])]}, outputs_sample={"p": [ARRAY]})
    duplicated = [schemas.ColumnSpec(name="a", dtype="long")] * 2
    failing = [
        (lambda: ModelSignature.generate_io_field("x", [1]), ValueError),
        (lambda: IOSample.generate_io_field(pd.Series([], dtype=float), "x"), ValueError),
        (lambda: ModelSignature.build(Revisionable.BuilderContext()), ValueError),
        (lambda: ColumnDataSchema(name="x", type="column", schema=duplicated), pydantic.ValidationError),
        (lambda: schemas.SchemaSpec.validate_name(3), TypeError),
    ]

    def round_trip():
        ModelSignature.build(ctx)
        IOSample.build(ctx)
        for call, error in failing:
            # plain try/except: pytest.raises keeps its own bookkeeping per use
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError(f"{error.__name__} expected")

    assert blocks_left_behind(round_trip, 2000, warmup=100) < 1000
