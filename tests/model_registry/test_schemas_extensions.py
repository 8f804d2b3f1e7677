"""Model flavors and extensions with their builds, the source-workload union, the second family of
configuration records and the registry information record."""

import time
from types import SimpleNamespace
from typing import Optional

import pydantic
import pytest

from halvin.common.schemas import BaseInfo
from halvin.common.values import WorkloadType
from halvin.model_registry import schemas
from halvin.model_registry.values import ModelFramework
from halvin.modelbridge import model_dump, model_validate


class LaunchSource(pydantic.BaseModel):
    """The source record of a caller's launch parameters: more fields than either workload has."""

    entityname: Optional[str]
    resource_id: object = 7
    dev_instance_type: Optional[str] = None
    run_uuid: Optional[str] = None
    pipeline_id: Optional[int] = None
    queue: str = "default"


def launched(**source):
    return SimpleNamespace(source=LaunchSource(**source))


def container(**service):
    return {"image_url": "img", "service": {"name": "image_snapshots", "resource_uuid": "u", **service}}


def extensions(**fields):
    return {"model_info": {"created_at": 1}, "container": container(), **fields}


def message(attribute, context):
    return f"not found {attribute} in builder context: context={context!r}"


@pytest.mark.parametrize(
    "build, missing, reported",
    [
        ("ModelFlavors", ["mlflow_model_info"], "mlflow_model_info"),
        ("ModelFlavors", ["framework"], "framework"),
        ("ModelFlavors", ["framework", "mlflow_model_info"], "mlflow_model_info"),
        ("ModelExtensions", ["mlflow_model_info"], "mlflow_model_info"),
        ("ModelExtensions", ["image_snapshot_info"], "image_snapshot_info"),
        ("ModelExtensions", ["artifact_size_bytes"], "artifact_size_bytes"),
        ("ModelExtensions", ["launch_params"], "launch_params"),
        ("ModelExtensions", ["launch_params", "image_snapshot_info"], "image_snapshot_info"),
        ("ModelExtensions", ["launch_params", "artifact_size_bytes"], "artifact_size_bytes"),
    ],
)
def test_builds_report_the_first_missing_attribute(builder_context, build, missing, reported):
    context = builder_context(*missing)
    with pytest.raises(ValueError) as excinfo:
        getattr(schemas, build).build(context)
    assert str(excinfo.value) == message(reported, context)


def test_missing_attribute_message_shows_a_repr_that_is_not_utf8(builder_context):
    context = builder_context("framework", mlflow_model_info="\udcff")
    with pytest.raises(ValueError) as excinfo:
        schemas.ModelFlavors.build(context)
    assert str(excinfo.value) == message("framework", context)


@pytest.mark.parametrize("raised, expected", [(AttributeError, ValueError), (KeyError, KeyError)])
def test_presence_test_treats_only_attribute_errors_as_missing(raised, expected):
    class Faulty(schemas.Revisionable.BuilderContext):
        @property
        def framework(self):
            raise raised("framework")

    with pytest.raises(expected):
        schemas.ModelFlavors.build(Faulty(mlflow_model_info=None))


def test_flavors_build(builder_context, monkeypatch):
    calls = []
    monkeypatch.setattr(schemas, "extract_model_path_from_mlflow", lambda *args: calls.append(args) or "models/m1")
    context = builder_context(framework=ModelFramework.onnx)
    subclass = type("Flavors", (schemas.ModelFlavors,), {"__annotations__": {}})
    flavors = subclass.build(context=context)
    assert type(flavors) is schemas.ModelFlavors
    assert calls == [(context.mlflow_model_info, ModelFramework.onnx)]
    assert (flavors.model_path, flavors.framework) == ("models/m1", "onnx")


def test_flavors_build_with_the_platform_model_path(builder_context):
    flavors = schemas.ModelFlavors.build(builder_context())
    assert flavors.model_path == "runs:/0a1b2c/model"


def test_extensions_build_without_source(builder_context):
    before = time.time()
    built = schemas.ModelExtensions.build(builder_context(mlflow_model_info=None, artifact_size_bytes=None))
    assert type(built) is schemas.ModelExtensions
    assert before - 1 <= built.model_info.created_at <= time.time()
    assert type(built.model_info.created_at) is int
    assert built.model_info.artifact_size is None
    assert built.container == schemas.RuntimeContainer(
        image_url="registry.local/serving:1",
        service=schemas.HalvinImageSnapshotService(name="image_snapshots", resource_uuid="snapshot-1"))
    assert (built.source, built.halvin_sdk_version) == (None, None)


@pytest.mark.parametrize(
    "source, expected",
    [
        (dict(entityname=WorkloadType.dev_instance, resource_id=7, dev_instance_type="gpu.small", run_uuid="r"),
         ("TavelWorkload", {"entityname": WorkloadType.dev_instance, "resource_id": 7,
                            "dev_instance_type": "gpu.small"})),
        (dict(entityname="pipeline", resource_id=3),
         ("TrainingRunWorkload", {"entityname": WorkloadType.pipeline, "resource_id": 3, "run_uuid": None,
                                  "pipeline_id": None, "pipeline_version_id": None})),
    ],
)
def test_extensions_build_with_a_source(builder_context, source, expected):
    subclass = type("Extensions", (schemas.ModelExtensions,), {"__annotations__": {}})
    built = subclass.build(builder_context(artifact_size_bytes=5, launch_params=launched(**source)))
    assert type(built) is schemas.ModelExtensions and built.model_info.artifact_size == 5
    assert type(built.source).__name__ == expected[0]
    assert model_dump(built.source) == expected[1]


@pytest.mark.parametrize("entityname", ["training", None, "DEV_INSTANCE"])
def test_extensions_build_refuses_other_entity_names(builder_context, entityname):
    with pytest.raises(ValueError, match=r"^entity name of launch parameters should be in \[dev_instance, pipeline\]$"):
        schemas.ModelExtensions.build(builder_context(launch_params=launched(entityname=entityname)))


@pytest.mark.parametrize(
    "overrides, error",
    [
        (dict(launch_params=launched(entityname="pipeline", resource_id="many")), pydantic.ValidationError),
        (dict(artifact_size_bytes="big"), pydantic.ValidationError),
        (dict(image_snapshot_info=SimpleNamespace(image_url="img", run_uuid=["u"])), pydantic.ValidationError),
        (dict(image_snapshot_info=SimpleNamespace(run_uuid="u")), AttributeError),
        (dict(launch_params=SimpleNamespace()), AttributeError),
        (dict(launch_params=SimpleNamespace(source=SimpleNamespace(entityname="pipeline"))), AttributeError),
    ],
)
def test_extensions_build_passes_errors_on(builder_context, overrides, error):
    with pytest.raises(error):
        schemas.ModelExtensions.build(builder_context(**overrides))


def test_extensions_build_looks_up_the_workload_type_at_call_time(builder_context, monkeypatch):
    monkeypatch.setattr(schemas, "WorkloadType", SimpleNamespace(dev_instance="training", pipeline="pipeline"))
    with pytest.raises(pydantic.ValidationError):
        schemas.ModelExtensions.build(builder_context(launch_params=launched(entityname="training")))


@pytest.mark.parametrize(
    "source, expected",
    [
        ({"entityname": "dev_instance", "resource_id": 1}, "TavelWorkload"),
        ({"entityname": "pipeline", "resource_id": 1, "pipeline_id": 2}, "TrainingRunWorkload"),
        (None, "NoneType"),
    ],
)
def test_source_union_is_told_apart_by_entity_name(source, expected):
    record = model_validate(schemas.ModelExtensions, extensions(source=source))
    assert type(record.source).__name__ == expected


@pytest.mark.parametrize("fields", [{}, {"source": {"entityname": "notebook", "resource_id": 1}},
                                    {"source": {"resource_id": 1}}])
def test_source_union_refuses(fields):
    with pytest.raises(pydantic.ValidationError):
        model_validate(schemas.ModelExtensions, extensions(**fields))


@pytest.mark.parametrize(
    "cls, fields",
    [
        ("TavelWorkload", {"entityname": "pipeline", "resource_id": 1}),
        ("TrainingRunWorkload", {"entityname": "dev_instance", "resource_id": 1}),
        ("HalvinImageSnapshotService", {"name": "image_snapshot", "resource_uuid": "u"}),
        ("ModelInfo", {"artifact_size": 1}),
        ("RuntimeContainer", {"image_url": "img"}),
        ("ModelFlavors", {"model_path": "p"}),
        ("MLFlowEssentialData", {"type": "wandb", "artifact_path": "a", "run_id": "r"}),
        ("WandbEssentialData", {"type": "mlflow"}),
        ("TensorSpecModel", {"dtype": "float32"}),
        ("HalvinParamModel", {"type": "columns", "schema_": []}),
        ("HalvinSignatureModel", {"inputs": []}),
        ("HalvinConfigModel", {"flavors": {"model_path": "p", "framework": "onnx"},
                               "signatures": {"predict": {"inputs": [], "outputs": None}}}),
    ],
)
def test_records_refuse_invalid_fields(cls, fields):
    with pytest.raises(pydantic.ValidationError):
        getattr(schemas, cls)(**fields)


@pytest.mark.parametrize(
    "cls, fields, dump",
    [
        ("ColumnSpecModel", {"dtype": "long"}, {"name": None, "dtype": "long", "shape": [1]}),
        ("TensorSpecModel", {"dtype": "float32", "shape": [-1, 3]}, {"name": None, "dtype": "float32", "shape": [-1, 3]}),
        ("HalvinParamModel", {"type": "columns", "schema": [{"dtype": "long"}]},
         {"type": "columns", "schema": [{"name": None, "dtype": "long", "shape": [1]}]}),
        ("MLFlowEssentialData", {"type": "mlflow", "artifact_path": "a", "run_id": "r"},
         {"type": "mlflow", "artifact_path": "a", "run_id": "r"}),
        ("WandbEssentialData", {"type": "wandb"}, {"type": "wandb"}),
        ("HalvinConfigModel",
         {"flavors": {"model_path": "p", "framework": "onnx"}, "signatures": {"predict": {"inputs": [], "outputs": []}}},
         {"flavors": {"model_path": "p", "framework": "onnx"}, "signatures": {"predict": {"inputs": [], "outputs": []}}}),
        ("ModelExtensions", extensions(source=None),
         {"model_info": {"created_at": 1, "artifact_size": None}, "container": container(), "source": None,
          "halvin_sdk_version": None}),
    ],
)
def test_records_dump_by_alias(cls, fields, dump):
    assert model_dump(getattr(schemas, cls)(**fields), by_alias=True) == dump


def test_defaults_are_not_shared():
    first, second = schemas.ColumnSpecModel(dtype="long"), schemas.ColumnSpecModel(dtype="long")
    first.shape.append(2)
    assert second.shape == [1]


def test_halvin_signatures_alias():
    assert schemas.HalvinSignatures == schemas.Dict[str, schemas.HalvinSignatureModel]


@pytest.mark.parametrize(
    "cls, doc",
    [
        ("ModelInfo", None), ("TavelWorkload", None), ("TrainingRunWorkload", None), ("ModelExtensions", None),
        ("ModelFlavors", None), ("MLFlowEssentialData", None), ("ModelFlavorsModel", None),
        ("ColumnSpecModel", "Column spec model."), ("TensorSpecModel", "Tensor spec model."),
        ("HalvinParamModel", "Halvin input model."), ("HalvinSignatureModel", "Halvin signature model."),
        ("ModelRegistryInfo", "ModelRegistry information."),
    ],
)
def test_classes_are_declared_in_the_module(cls, doc):
    value = getattr(schemas, cls)
    assert (value.__module__, value.__qualname__, value.__doc__) == (schemas.__name__, cls, doc)


def test_described_classes_carry_documentation():
    assert "image_snapshots" in schemas.HalvinImageSnapshotService.__doc__
    assert "image_url" in schemas.RuntimeContainer.__doc__
    assert "reproduce" in schemas.SourceWorkload.__doc__
    assert issubclass(schemas.TavelWorkload, schemas.SourceWorkload)


def test_registry_info_is_a_plain_info_record():
    assert schemas.ModelRegistryInfo.__bases__ == (BaseInfo,)
    assert not issubclass(schemas.ModelRegistryInfo, pydantic.BaseModel)
    assert isinstance(schemas.ModelRegistryInfo(), BaseInfo)
