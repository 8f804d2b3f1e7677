"""Revisionable records: the abstract interface, the stored-record base, the revision record and
the text of the record files, under whichever pydantic major is installed."""

import builtins
import inspect
import io
import json
import types
from collections import OrderedDict
from pathlib import Path
from typing import Any, ClassVar, Optional

import numpy as np
import pydantic
import pytest

from halvin.common.values import WorkloadType
from halvin.model_registry import schemas
from halvin.model_registry.values import SchemaRevision
from halvin.modelbridge import PYDANTIC_V2, get_model_fields

RECORD_CLASSES = [("Revision", "halvin_revision"), ("ModelConfig", "halvin_model_config"),
                  ("IOSample", "halvin_io_sample")]


class Probe(schemas.RevisionableSchema):
    """A stored record with one field of every kind the file format has to carry."""

    schema_name: ClassVar[str] = "halvin_probe"
    revision: ClassVar[SchemaRevision] = SchemaRevision.rev2

    kind: WorkloadType
    label: str
    note: Optional[str] = None
    ratio: float = 0.0
    items: tuple = ()
    extra: Any = None
    workload: Optional[schemas.TavelWorkload] = None


class Stored(schemas.RevisionableSchema):
    """A stored record around the nested records of a model configuration."""

    schema_name: ClassVar[str] = "halvin_stored"

    flavors: schemas.ModelFlavors
    extensions: Optional[schemas.ModelExtensions] = None


# One file, byte for byte, that both pydantic majors must write and read alike.
STORED_TEXT = (
    '{"flavors": {"model_path": "runs:/0a1b2c/model", "framework": "sklearn"}, '
    '"extensions": {"model_info": {"created_at": 1700000000, "artifact_size": null}, '
    '"container": {"image_url": "registry.local/serving:1", '
    '"service": {"name": "image_snapshots", "resource_uuid": "snapshot-1"}}, '
    '"source": {"entityname": "pipeline", "resource_id": 4, "run_uuid": "r-9", "pipeline_id": null, '
    '"pipeline_version_id": 2}, "halvin_sdk_version": null}}'
)


def dumped(record):
    fp = io.StringIO()
    assert record.dump(fp) is None
    return fp.getvalue()


def test_module_binds_names_in_order():
    pydantic_names = (["BaseModel", "ConfigDict", "Field", "field_validator"] if PYDANTIC_V2
                      else ["BaseModel", "Field", "validator"])
    assert [name for name in vars(schemas) if not name.startswith("__")] == [
        "abc", "io", "json", "datetime", "Path", "SimpleNamespace",
        "Any", "ClassVar", "Dict", "List", "Literal", "Mapping", "Optional", "Sequence", "Union",
        "np", "pd", "DataType", "_get_tensor_shape", "_infer_pandas_column", "clean_tensor_type",
        "COMPILED_FUNCTION_TYPES", "PYDANTIC_V2", "model_dump", "model_validate",
        "BaseInfo", "WorkloadType", "CustomEncoder", "extract_model_path_from_mlflow",
        "stringify_io_name_by_module", "DataSchemaType", "ModelFramework", "SchemaRevision",
        *pydantic_names, "Unpack",
        "MLFlowEssentialData", "WandbEssentialData", "ColumnSpecModel", "TensorSpecModel", "HalvinParamModel",
        "HalvinSignatureModel", "HalvinSignatures", "ModelFlavorsModel", "HalvinConfigModel", "Revisionable",
        "RevisionableSchema", "Revision", "ModelInfo", "HalvinImageSnapshotService", "RuntimeContainer",
        "SourceWorkload", "TavelWorkload", "TrainingRunWorkload", "ModelExtensions", "ModelFlavors", "SchemaSpec",
        "ColumnSpec", "TensorSpec", "DataSchema", "ColumnDataSchema", "TensorDataSchema", "ModelSignature",
        "ModelConfig", "IOField", "IOSignature", "IOSample", "ModelRegistryInfo",
    ]
    assert schemas.datetime.__name__ == "datetime" and schemas.np is np
    assert schemas.PYDANTIC_V2 is PYDANTIC_V2


def test_revisionable_interface():
    assert schemas.Revisionable.__abstractmethods__ == {"load", "to_dict", "from_dict", "build", "get_schema_name"}
    with pytest.raises(TypeError, match="abstract"):
        schemas.Revisionable()
    # The operations that pydantic models get after creation leave nothing abstract behind.
    assert schemas.RevisionableSchema.__abstractmethods__ == frozenset()
    assert schemas.Revision.__abstractmethods__ == frozenset()
    assert issubclass(schemas.RevisionableSchema, (schemas.Revisionable, schemas.BaseModel))
    # Abstract bodies are empty: called directly they give None.
    assert schemas.Revisionable.load(io.StringIO("{}")) is None
    assert schemas.Revisionable.build(None) is None
    assert schemas.Revisionable.get_schema_name() is None
    assert schemas.Revisionable.to_dict(object()) is None
    assert schemas.Revisionable.from_dict(object(), {}) is None
    with pytest.raises(TypeError, match="argument 'item' must be dict, not list"):
        schemas.Revisionable.from_dict(object(), [])


def test_builder_context():
    context_cls = schemas.Revisionable.BuilderContext
    assert context_cls.__bases__ == (schemas.SimpleNamespace,)
    assert (context_cls.__qualname__, context_cls.__module__) == ("Revisionable.BuilderContext", schemas.__name__)
    assert context_cls.__doc__ is None
    context = context_cls(framework="onnx", artifact_size_bytes=3)
    # The interpreter's own namespace repr decides the order (3.8 sorts the names).
    plain = repr(types.SimpleNamespace(framework="onnx", artifact_size_bytes=3))
    assert repr(context) == plain.replace("namespace(", "BuilderContext(", 1)
    assert context == context_cls(framework="onnx", artifact_size_bytes=3)


@pytest.mark.parametrize(
    "owner, name, kind, params",
    [
        ("Revisionable", "dump", "function", ["self", "fp"]),
        ("Revisionable", "get_filename", "classmethod", ["cls"]),
        ("Revisionable", "extract_schema_name_from_filename", "classmethod", ["cls", "filename"]),
        ("RevisionableSchema", "to_dict", "function", ["self"]),
        ("RevisionableSchema", "from_dict", "function", ["self", "item"]),
        ("RevisionableSchema", "load", "classmethod", ["cls", "fp"]),
        ("RevisionableSchema", "build", "classmethod", ["cls", "context"]),
        ("RevisionableSchema", "get_schema_name", "classmethod", ["cls"]),
        ("Revision", "parse", "classmethod", ["cls", "path"]),
        ("Revision", "build", "classmethod", ["cls", "context"]),
    ],
)
def test_operations_are_methods_of_their_class(owner, name, kind, params):
    cls = getattr(schemas, owner)
    member = inspect.getattr_static(cls, name)
    if kind == "classmethod":
        assert isinstance(member, classmethod)
        member = member.__func__
    function = member
    assert isinstance(function, schemas.COMPILED_FUNCTION_TYPES)
    assert (function.__qualname__, function.__module__) == (f"{owner}.{name}", schemas.__name__)
    assert list(inspect.signature(function).parameters) == params


def test_stored_record_configuration():
    if PYDANTIC_V2:
        assert "Config" not in vars(schemas.RevisionableSchema)
        assert schemas.RevisionableSchema.model_config == {
            "use_enum_values": True, "ignored_types": schemas.COMPILED_FUNCTION_TYPES}
        # A compiled function in a subclass body is passed over, not taken for a field.
        record_cls = type("Helped", (schemas.RevisionableSchema,), {"helper": schemas.Revision.to_dict})
        assert list(get_model_fields(record_cls)) == [] and record_cls.helper is schemas.Revision.to_dict
    else:
        config = vars(schemas.RevisionableSchema)["Config"]
        assert config.__qualname__ == "RevisionableSchema.Config" and config.__bases__ == (object,)
        assert [name for name in vars(config) if not name.startswith("__")] == ["use_enum_values"]
        assert config.use_enum_values is True
    assert schemas.Revision(revision="rev2").revision == "rev2"


def test_class_variables_are_not_fields():
    assert list(get_model_fields(schemas.Revision)) == ["revision"]
    assert list(get_model_fields(schemas.RevisionableSchema)) == []
    assert list(get_model_fields(Probe)) == ["kind", "label", "note", "ratio", "items", "extra", "workload"]
    record = Probe(kind=WorkloadType.pipeline, label="x")
    assert "schema_name" not in record.to_dict() and "revision" not in record.to_dict()


@pytest.mark.parametrize("name, schema_name", RECORD_CLASSES)
def test_file_names_of_the_record_classes(name, schema_name):
    cls = getattr(schemas, name)
    assert cls.get_schema_name() == schema_name
    assert cls.get_filename() == schema_name + ".json"
    assert cls.extract_schema_name_from_filename(cls.get_filename()) == schema_name


@pytest.mark.parametrize(
    "schema_name, error, message",
    [
        (None, ValueError, "not allowed empty schema_name"),
        ("", ValueError, "not allowed empty schema_name"),
        (5, TypeError, "return value must be str or None, not int"),
    ],
)
def test_get_filename_refuses_bad_schema_names(schema_name, error, message):
    record_cls = type("Odd", (schemas.RevisionableSchema,), {"__annotations__": {}, "schema_name": schema_name})
    with pytest.raises(error, match=message):
        record_cls.get_filename()


def test_get_filename_without_a_schema_name():
    with pytest.raises(ValueError, match="not allowed empty schema_name"):
        schemas.Revisionable.get_filename()
    with pytest.raises(AttributeError, match="schema_name"):
        schemas.RevisionableSchema.get_filename()


@pytest.mark.parametrize(
    "filename, expected",
    [
        ("halvin_revision.json", "halvin_revision"),
        ("a.json.json", "a.json"),
        (".json", ""),
        ("halvin_revision.JSON", None),
        ("halvin_revision.json ", None),
        ("halvin_revision.jsonl", None),
        ("halvin_revision", None),
        ("", None),
    ],
)
def test_extract_schema_name_from_filename(filename, expected):
    assert schemas.Revision.extract_schema_name_from_filename(filename) == expected


@pytest.mark.parametrize("filename, given", [(WorkloadType.pipeline, "WorkloadType"), (None, "NoneType"),
                                              (b"a.json", "bytes"), (Path("a.json"), "PosixPath")])
def test_extract_schema_name_takes_exactly_text(filename, given):
    with pytest.raises(TypeError, match=f"argument 'filename' must be str, not {given}"):
        schemas.Revision.extract_schema_name_from_filename(filename)


def test_stored_record_base_has_no_build():
    with pytest.raises(NotImplementedError) as excinfo:
        schemas.RevisionableSchema.build(schemas.Revisionable.BuilderContext())
    assert excinfo.value.args == ()


@pytest.mark.parametrize("revision", [SchemaRevision.rev2, "rev2"])
def test_revision_build_holds_the_value(builder_context, revision):
    subclass = type("LaterRevision", (schemas.Revision,), {"__annotations__": {}})
    record = subclass.build(builder_context(revision=revision))
    assert type(record) is schemas.Revision
    assert type(record.revision) is str and record.revision == "rev2"
    assert dumped(record) == '{"revision": "rev2"}'


def test_revision_build_without_revision(builder_context):
    with pytest.raises(AttributeError, match="revision"):
        schemas.Revision.build(builder_context("revision"))


def test_dump_writes_one_ascii_line_by_alias_in_declaration_order():
    workload = schemas.TavelWorkload(entityname=WorkloadType.dev_instance, resource_id=1)
    record = Probe(kind=WorkloadType.pipeline, label="caf\u00e9 \u2615", ratio=float("nan"), items=(1, 2),
                   extra=np.int64(5), workload=workload)
    text = dumped(record)
    assert text == json.dumps({
        "kind": "pipeline", "label": "caf\u00e9 \u2615", "note": None, "ratio": float("nan"), "items": [1, 2],
        "extra": 5, "workload": {"entityname": "dev_instance", "resource_id": 1, "dev_instance_type": None},
    })
    assert text.isascii() and "\\u2615" in text and "NaN" in text and "\n" not in text


def test_enum_values_only_on_the_stored_record_itself():
    workload = schemas.TavelWorkload(entityname="dev_instance", resource_id=1)
    item = Probe(kind="pipeline", label="x", workload=workload).to_dict()
    assert type(item["kind"]) is str
    assert type(item["workload"]["entityname"]) is WorkloadType


def test_record_file_reads_back_under_either_major():
    record = Stored.load(io.StringIO(STORED_TEXT))
    assert type(record.extensions.source) is schemas.TrainingRunWorkload
    assert record.extensions.source.entityname == WorkloadType.pipeline
    assert record.extensions.model_info.created_at == 1700000000
    assert dumped(record) == STORED_TEXT
    revision = schemas.Revision.load(io.StringIO('{"revision": "rev2"}'))
    assert revision == schemas.Revision(revision=SchemaRevision.rev2)


def test_load_reads_from_the_current_position_and_passes_unknown_keys_over():
    fp = io.StringIO('xx{"revision": "rev2", "schema_name": "other"}')
    fp.seek(2)
    assert schemas.Revision.load(fp).revision == "rev2"


def test_round_trip_through_to_dict_and_from_dict():
    record = Probe(kind=WorkloadType.dev_instance, label="x", note=None)
    item = record.to_dict()
    assert item["note"] is None
    copy = record.from_dict(item)
    assert copy == record and copy is not record and type(copy) is Probe
    revision = schemas.Revision(revision="rev2")
    assert revision.from_dict({"revision": "rev2"}) == revision


@pytest.mark.parametrize("item, given", [(OrderedDict(revision="rev2"), "OrderedDict"), (None, "NoneType"),
                                          ([("revision", "rev2")], "list")])
def test_from_dict_takes_exactly_a_dictionary(item, given):
    with pytest.raises(TypeError, match=f"argument 'item' must be dict, not {given}"):
        schemas.Revision(revision="rev2").from_dict(item)


@pytest.fixture
def opened_files(monkeypatch):
    """Every file that the module opens: (arguments, file object)."""
    files = []

    def tracking_open(*args, **kwargs):
        fp = builtins.open(*args, **kwargs)
        files.append((args, kwargs, fp))
        return fp

    monkeypatch.setattr(schemas, "open", tracking_open, raising=False)
    return files


@pytest.mark.parametrize("as_text", [True, False])
def test_revision_round_trip_through_a_directory(tmp_path, opened_files, builder_context, as_text):
    record = schemas.Revision.build(builder_context())
    with open(tmp_path / schemas.Revision.get_filename(), "w") as fp:
        record.dump(fp)
    assert (tmp_path / "halvin_revision.json").read_bytes() == b'{"revision": "rev2"}'
    parsed = schemas.Revision.parse(str(tmp_path) if as_text else tmp_path)
    assert parsed == record and parsed.revision == "rev2"
    [(args, kwargs, fp)] = opened_files
    assert args == (tmp_path / "halvin_revision.json", "r") and kwargs == {} and fp.closed


@pytest.mark.parametrize(
    "content, error",
    [
        ('{"revision": "rev9"}', pydantic.ValidationError),
        ('{"schema_name": "halvin_revision"}', pydantic.ValidationError),
        ("revision: rev2", json.JSONDecodeError),
    ],
)
def test_revision_parse_failures_close_the_file(tmp_path, opened_files, content, error):
    (tmp_path / "halvin_revision.json").write_text(content)
    with pytest.raises(error):
        schemas.Revision.parse(tmp_path)
    [(_, _, fp)] = opened_files
    assert fp.closed


def test_revision_parse_of_a_directory_without_the_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        schemas.Revision.parse(tmp_path)


def test_revision_parse_on_a_subclass_reads_its_file_as_a_revision(tmp_path):
    subclass = type("Annex", (schemas.Revision,), {"__annotations__": {}, "schema_name": "halvin_annex"})
    (tmp_path / "halvin_annex.json").write_text('{"revision": "rev2"}')
    assert type(subclass.parse(tmp_path)) is schemas.Revision


def test_module_names_are_looked_up_at_call_time(monkeypatch):
    record = schemas.Revision(revision="rev2")

    class Marking(json.JSONEncoder):
        def encode(self, o):
            return "marked"

        def iterencode(self, o, _one_shot=False):
            return iter(["marked"])

    monkeypatch.setattr(schemas, "CustomEncoder", Marking)
    assert dumped(record) == "marked"
    monkeypatch.setattr(schemas, "model_dump", lambda instance, **kwargs: [kwargs])
    with pytest.raises(TypeError, match="return value must be dict or None, not list"):
        record.to_dict()
    seen = []
    monkeypatch.setattr(schemas, "model_validate", lambda cls, data: seen.append((cls, data)) or "validated")
    assert schemas.Revision.load(io.StringIO('{"revision": "rev2"}')) == "validated"
    assert record.from_dict({"a": 1}) == "validated"
    assert seen == [(schemas.Revision, {"revision": "rev2"}), (schemas.Revision, {"a": 1})]
