"""Enumerations and records of the platform layer, under the installed pydantic major."""

import json
from abc import ABC, abstractmethod
from typing import Any, List, Literal, Union

import pydantic
import pytest
from pydantic import BaseModel, Field, PrivateAttr

from halvin.common import schemas as common_schemas
from halvin.common.schemas import BaseInfo, BasePydanticInfo, DatabaseConfig
from halvin.common.values import DatabaseType, WorkloadType
from halvin.dataset.schemas import DatasetInfo, DatasetVersionInfo
from halvin.dataset.values import DatasetFileType
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsQuery,
    InferenceDatabaseRecordsSortOrderType,
    InferenceDatabaseRecordsSorting,
    InferenceServiceLoggerType,
    LoggerConnectionDatabaseConfig,
    OwnerData,
    Serving,
    TagData,
)
from halvin.inference_services import values as inference_values
from halvin.model_registry.values import DataSchemaType, ModelFramework, SchemaRevision
from halvin.modelbridge import PYDANTIC_V2

SECRET = "S3cr3t-pa55word"


def dump_json(record):
    return record.model_dump_json() if PYDANTIC_V2 else record.json()


@pytest.mark.parametrize(
    "enum_cls, names",
    [
        (WorkloadType, ["dev_instance", "pipeline"]),
        (DatabaseType, ["postgresql", "mysql", "oracle", "mssql", "tibero"]),
        (DatasetFileType, ["csv", "parquet", "pickle", "npy"]),
        (DataSchemaType, ["column", "tensor"]),
        (ModelFramework, ["onnx", "pytorch", "pyfunc", "sklearn", "tensorflow", "xgboost"]),
        (SchemaRevision, ["rev2"]),
    ],
)
def test_string_enumerations_are_text_equal_to_their_names(enum_cls, names):
    assert [m.name for m in enum_cls] == names
    for member in enum_cls:
        assert isinstance(member, str) and member == member.name == member.value
        assert enum_cls(member.name) is member
        assert hash(member) == hash(member.name)


def test_database_type_is_one_enumeration_and_rejects_unknown_values():
    assert common_schemas.DatabaseType is DatabaseType
    with pytest.raises(ValueError):
        DatabaseType("sqlite")


def test_model_framework_is_found_among_mlflow_flavor_names():
    sklearn_flavors = {"python_function": {}, "sklearn": {}}
    found = [m for m in ModelFramework if m in sklearn_flavors]
    assert found == [ModelFramework.sklearn]  # "python_function" must not shadow the framework
    assert "." + DatasetFileType.parquet == ".parquet"


def test_inference_enumerations_are_passed_on():
    assert InferenceDatabaseRecordsMatchType is inference_values.InferenceDatabaseRecordsMatchType
    assert InferenceDatabaseRecordsSortOrderType is inference_values.InferenceDatabaseRecordsSortOrderType
    assert InferenceServiceLoggerType is inference_values.InferenceServiceLoggerType


class DevSource(BaseModel):
    entityname: Literal[WorkloadType.dev_instance]
    resource_id: int


class PipelineSource(BaseModel):
    entityname: Literal[WorkloadType.pipeline]
    resource_id: int


class Extensions(BaseModel):
    source: Union[DevSource, PipelineSource] = Field(..., discriminator="entityname")


@pytest.mark.parametrize(
    "tag, cls", [("dev_instance", DevSource), (WorkloadType.pipeline, PipelineSource)]
)
def test_workload_type_members_are_literal_tags_of_a_discriminated_union(tag, cls):
    record = Extensions(source={"entityname": tag, "resource_id": 1})
    assert type(record.source) is cls and record.source.entityname == tag


def test_workload_type_literal_refuses_other_tags():
    with pytest.raises(pydantic.ValidationError):
        Extensions(source={"entityname": "notebook", "resource_id": 1})


class AbstractRecords(ABC, BasePydanticInfo):
    @abstractmethod
    def to_dataframe(self):
        raise NotImplementedError

    @abstractmethod
    def to_dict(self):
        raise NotImplementedError


class Records(AbstractRecords):
    _rows: List[Any] = PrivateAttr(default=None)
    _is_select_query: bool = PrivateAttr(default=True)

    if not PYDANTIC_V2:
        class Config:
            underscore_attrs_are_private = True
            allow_underscore_names = True

    def to_dataframe(self):
        return self._rows

    def to_dict(self):
        return {"result": self._rows}


def test_base_pydantic_info_admits_abc_and_private_attributes():
    assert issubclass(AbstractRecords, BaseModel)
    with pytest.raises(TypeError, match="abstract"):
        AbstractRecords()
    records = Records()
    assert records._rows is None and records._is_select_query is True
    records._rows = [(1, "a")]  # private attributes are stored without validation
    records._is_select_query = "anything"
    assert records.to_dict() == {"result": [(1, "a")]}
    assert Records()._rows is None  # defaults are per instance


def test_base_pydantic_info_to_dict_and_base_info():
    class Owner(BasePydanticInfo):
        id: int
        name: str = "x"

    assert Owner(id="3").to_dict() == {"id": 3, "name": "x"}
    assert BasePydanticInfo().to_dict() == {}
    assert isinstance(BaseInfo(), BaseInfo)


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        (DatabaseConfig, dict(type="postgresql", host="db", port=5432, database="d",
                              username="u", password=SECRET)),
        (LoggerConnectionDatabaseConfig, dict(type="mysql", host="db", port="3306", user="u",
                                              password=SECRET, database="d", table="t")),
    ],
)
def test_connection_records_never_show_the_password(cls, kwargs):
    record = cls(**kwargs)
    assert record.password.get_secret_value() == SECRET
    shown = repr(record) + str(record) + repr(record.to_dict()) + dump_json(record)
    assert SECRET not in shown
    assert "host='db'" in repr(record)
    # a copy made from the read attributes keeps the real password
    assert cls(**{k: getattr(record, k) for k in kwargs}).password.get_secret_value() == SECRET


@pytest.mark.parametrize("cls", [DatabaseConfig, LoggerConnectionDatabaseConfig])
def test_validation_errors_never_show_the_password(cls):
    with pytest.raises(pydantic.ValidationError) as info:
        cls(type="mysql", host="db", port=[1], password=SECRET)
    assert SECRET not in str(info.value) + repr(info.value)


def test_database_config_holds_an_integer_port_and_takes_members_as_type():
    config = DatabaseConfig(type=DatabaseType.mysql, host="h", port="3306", database="d",
                            username="u", password="p")
    assert config.port == 3306
    assert DatabaseType(config.type) is DatabaseType.mysql


def test_filter_and_sorting_keep_enumeration_members():
    f = InferenceDatabaseRecordsFilter(column_name="status", match_type="like", match_value="%ok%")
    assert f.match_type is InferenceDatabaseRecordsMatchType.like
    s = InferenceDatabaseRecordsSorting(column_name="ts", order_type=InferenceDatabaseRecordsSortOrderType.desc)
    assert s.order_type is InferenceDatabaseRecordsSortOrderType.desc and s.order_type.value == "desc"


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(column_name="a", match_type="between", match_value=1),
        dict(column_name="a", match_type="eq"),
        dict(match_type="eq", match_value=1),
    ],
)
def test_filter_rejects_bad_input(kwargs):
    with pytest.raises(pydantic.ValidationError):
        InferenceDatabaseRecordsFilter(**kwargs)


def test_filter_value_may_be_anything_including_none():
    for value in (None, 3, 2.5, ["x"], "text"):
        assert InferenceDatabaseRecordsFilter(column_name="a", match_type="eq", match_value=value).match_value == value


def test_query_defaults_and_sorting_forms():
    empty = InferenceDatabaseRecordsQuery()
    assert (empty.filters, empty.sorting, empty.limit, empty.offset) == (None, None, None, None)
    one = InferenceDatabaseRecordsQuery(sorting={"column_name": "a", "order_type": "asc"}, limit=10, offset=5)
    assert isinstance(one.sorting, InferenceDatabaseRecordsSorting)
    assert (one.limit, one.offset) == (10, 5)
    many = InferenceDatabaseRecordsQuery(
        filters=[{"column_name": "a", "match_type": "gte", "match_value": 1}],
        sorting=[{"column_name": "a", "order_type": "asc"}, {"column_name": "b", "order_type": "desc"}],
    )
    assert [s.order_type.value for s in many.sorting] == ["asc", "desc"]
    assert many.filters[0].match_type == InferenceDatabaseRecordsMatchType.gte


def test_serving_loggers_tell_database_connections_from_others():
    serving = Serving(loggers=[
        {"id": 1, "type": "external", "connection_config": {
            "type": "postgresql", "host": "db", "port": 5432, "user": "u",
            "password": SECRET, "database": "d", "table": "logs"}},
        {"id": 2, "connection_config": {"bucket": "b"}},
    ])
    first, second = serving.loggers
    assert isinstance(first.connection_config, LoggerConnectionDatabaseConfig)
    assert first.type is InferenceServiceLoggerType.external
    assert first.connection_config.table == "logs"
    assert not isinstance(second.connection_config, LoggerConnectionDatabaseConfig)
    assert SECRET not in repr(serving)
    assert Serving().loggers == [] and not Serving().loggers


def test_owner_and_tag():
    assert OwnerData(id=1, name="kim").name == "kim"
    assert TagData(name="prod").id is None
    with pytest.raises(pydantic.ValidationError):
        TagData(id=1)


@pytest.mark.parametrize("cls", [DatasetInfo, DatasetVersionInfo])
def test_dataset_records_from_server_objects(cls):
    answer = {"id": 12, "description": "d", "created_at": "2024-05-01T10:00:00",
              "unknown_member": {"x": 1}, "name": "n", "data_snapshot_id": 3, "version": 2}
    record = cls(**answer)
    assert record.id == 12 and record.description == "d"
    assert record.created_at.year == 2024
    assert "unknown_member" not in record.to_dict()
    json.dumps(record.to_dict(), default=str)
    with pytest.raises(pydantic.ValidationError):
        cls(name="no id")
