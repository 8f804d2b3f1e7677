"""The module as loaded, and the record sets' conversions to data frames and dictionaries."""

import abc

import pandas as pd
import pytest
from pandas.errors import EmptyDataError

import halvin.inference_services.models as models
from halvin.common.schemas import BasePydanticInfo
from halvin.inference_services.models import InferenceDatabaseRecords, InferenceRecords
from halvin.modelbridge import PYDANTIC_V2
from tests.support import blocks_left_behind

SCHEMA_ERROR = "Schema is not initialized. Make sure the storage logger is properly configured and accessible."
ID_VALUE = [
    {"column_name": "id", "data_type": "integer", "is_nullable": "NO"},
    {"column_name": "value", "data_type": "text", "is_nullable": "YES"},
]


def record_set(rows=None, schema=None, is_select=True, keys=None):
    records = InferenceDatabaseRecords()
    records._rows = rows
    records._records_schema = schema
    records._is_select_query = is_select
    records._row_keys = keys
    return records


def test_module_binds_imports_in_order_then_classes():
    names = [n for n in vars(models) if not n.startswith("__")]
    assert names == [
        "json", "EmptyDataError", "override", "ABC", "abstractmethod", "datetime", "pd",
        "Optional", "List", "Dict", "Any", "Union", "PrivateAttr", "PYDANTIC_V2",
        "InferenceDatabaseRecordsQuery", "OwnerData", "TagData", "Serving", "LoggerConnectionDatabaseConfig",
        "DBQueryBuilderFactory", "BasePydanticInfo", "DatabaseConfig", "DatabaseClient", "text", "DatabaseType",
        "InferenceRecords", "InferenceDatabaseRecords", "InferenceService",
    ]
    assert models.pd is pd and models.EmptyDataError is EmptyDataError and models.PYDANTIC_V2 is PYDANTIC_V2
    for cls in (InferenceRecords, InferenceDatabaseRecords, models.InferenceService):
        assert cls.__module__ == "halvin.inference_services.models"
        assert cls.__qualname__ == cls.__name__


def test_abstract_record_set():
    assert InferenceRecords.__bases__ == (abc.ABC, BasePydanticInfo)
    assert InferenceRecords.__abstractmethods__ == {"to_dataframe", "to_dict"}
    assert InferenceRecords.to_dict.__override__ is True
    assert InferenceRecords.to_dataframe.__doc__.startswith("Convert records to pandas DataFrame")
    assert InferenceRecords.to_dict.__doc__.startswith("Convert records to dictionary format")
    with pytest.raises(TypeError, match="abstract"):
        InferenceRecords()
    # A subclass that implements one conversion only is still abstract.
    half = type("Half", (InferenceRecords,), {"to_dataframe": lambda self: None})
    with pytest.raises(TypeError, match="to_dict"):
        half()
    # The abstract bodies, reached explicitly, raise without a message.
    for name in ("to_dataframe", "to_dict"):
        with pytest.raises(NotImplementedError) as info:
            getattr(InferenceRecords, name)(InferenceDatabaseRecords())
        assert info.value.args == ()


def test_database_record_set_shape():
    assert InferenceDatabaseRecords.__bases__ == (InferenceRecords,)
    assert InferenceDatabaseRecords.__doc__ == "Inference service database records"
    assert not InferenceDatabaseRecords.__abstractmethods__
    fields = InferenceDatabaseRecords.model_fields if PYDANTIC_V2 else InferenceDatabaseRecords.__fields__
    assert fields == {}
    assert list(InferenceDatabaseRecords.__private_attributes__) == [
        "_rows", "_records_schema", "_is_select_query", "_row_keys"]
    fresh = InferenceDatabaseRecords()
    assert (fresh._rows, fresh._records_schema, fresh._is_select_query, fresh._row_keys) == (None, None, True, None)
    # The pydantic-1 configuration exists only under pydantic 1.
    config = InferenceDatabaseRecords.__dict__.get("Config")
    if PYDANTIC_V2:
        assert config is None
    else:
        assert config.__bases__ == (object,)
        assert config.__qualname__ == "InferenceDatabaseRecords.Config"
        assert config.underscore_attrs_are_private is True and config.allow_underscore_names is True
    # Methods stay methods (neither fields nor private attributes) under both majors.
    for name in ("_get_column_names", "to_dataframe", "to_dict"):
        method = getattr(fresh, name)
        assert method.__self__ is fresh
        assert method.__qualname__ == f"InferenceDatabaseRecords.{name}"


def test_conversions_of_rows_with_a_schema():
    records = record_set([(1, "a"), (2, "b")], ID_VALUE)
    frame = records.to_dataframe()
    assert list(frame.columns) == ["id", "value"]
    assert frame.values.tolist() == [[1, "a"], [2, "b"]]
    assert records.to_dict() == {"result": [{"id": 1, "value": "a"}, {"id": 2, "value": "b"}]}
    # Read-only: a second round gives the same.
    assert records.to_dataframe().equals(frame)
    assert records._get_column_names() == ["id", "value"]


class _Pair(tuple):
    pass


class _Reversed(tuple):
    def __iter__(self):
        return iter(tuple(tuple.__iter__(self))[::-1])


@pytest.mark.parametrize("make, expected", [
    (tuple, [[1, "a"], [2, "b"]]),
    (list, [[1, "a"], [2, "b"]]),
    (_Pair, [[1, "a"], [2, "b"]]),
    # A row's own iteration decides its values, as `tuple(row)` in pandas has it.
    (_Reversed, [["a", 1], ["b", 2]]),
])
def test_frame_of_every_kind_of_row(make, expected):
    frame = record_set([make((1, "a")), make((2, "b"))], ID_VALUE).to_dataframe()
    assert frame.values.tolist() == expected and list(frame.columns) == ["id", "value"]


@pytest.mark.parametrize("rows", [[], None])
def test_no_rows_give_an_empty_frame_with_the_schema_columns(rows):
    frame = record_set(rows, ID_VALUE).to_dataframe()
    assert list(frame.columns) == ["id", "value"] and len(frame) == 0


@pytest.mark.parametrize("schema", [None, []])
def test_missing_or_empty_schema(schema):
    with pytest.raises(ValueError) as info:
        record_set([(1, "a")], schema).to_dataframe()
    assert str(info.value) == SCHEMA_ERROR
    with pytest.raises(ValueError, match="^Schema is not initialized"):
        record_set([(1, "a")], schema).to_dict()
    with pytest.raises(ValueError, match="^Schema is not initialized"):
        record_set([], schema).to_dataframe()
    # Without rows the dictionary never consults the schema.
    assert record_set([], schema).to_dict() == {"result": []}


@pytest.mark.parametrize("schema", [None, ID_VALUE])
def test_statement_without_row_set(schema):
    records = record_set([], schema, is_select=False)
    # The schema is checked first by to_dataframe, the row-set flag first by to_dict.
    expected = EmptyDataError if schema else ValueError
    with pytest.raises(expected):
        records.to_dataframe()
    with pytest.raises(EmptyDataError) as info:
        records.to_dict()
    assert info.value.args == ()


def test_schema_entry_without_column_name():
    records = record_set([(1,)], [{"column_name": "id"}, {"name": "value"}])
    for convert in (records.to_dataframe, records.to_dict):
        with pytest.raises(ValueError) as info:
            convert()
        assert str(info.value) == "Invalid schema format: missing 'column_name'"
        assert isinstance(info.value.__cause__, KeyError)
        assert info.value.__suppress_context__


def test_schema_entry_that_cannot_be_subscripted_passes_its_error():
    with pytest.raises(TypeError):
        record_set([(1,)], [3]).to_dataframe()


@pytest.mark.parametrize("rows, keys, expected", [
    # Labelled by the row set's own names, whatever order or subset of the table it holds.
    ([(0.5, 1, "ok")], ["score", "id", "status"], [{"score": 0.5, "id": 1, "status": "ok"}]),
    ([("ok",), ("bad",)], ["status"], [{"status": "ok"}, {"status": "bad"}]),
    ([], ["status"], []),
    # Rows assigned without names of their own take the schema's.
    ([(1, "a")], None, [{"id": 1, "value": "a"}]),
])
def test_rows_are_labelled_by_their_own_names(rows, keys, expected):
    records = record_set(rows, ID_VALUE, keys=keys)
    assert records.to_dict() == {"result": expected}
    frame = records.to_dataframe()
    assert list(frame.columns) == (keys if keys is not None else ["id", "value"])
    assert frame.to_dict("records") == expected


@pytest.mark.parametrize("rows, keys, message", [
    ([(1, "a"), (1,)], None, "Row 1 has 1 values for 2 column names"),
    ([(1, "a", 9)], None, "Row 0 has 3 values for 2 column names"),
    ([(1, "a")], ["id"], "Row 0 has 2 values for 1 column names"),
    ([(1, "a")], ["id", "id"], "Column name 'id' is given twice: a row dictionary holds one value per name"),
])
def test_rows_that_cannot_be_labelled_exactly(rows, keys, message):
    with pytest.raises(ValueError) as info:
        record_set(rows, ID_VALUE, keys=keys).to_dict()
    assert str(info.value) == message


def test_repeated_names_stay_apart_in_the_frame():
    frame = record_set([(1, 2)], ID_VALUE, keys=["id", "id"]).to_dataframe()
    assert list(frame.columns) == ["id", "id"] and frame.values.tolist() == [[1, 2]]


def test_row_of_wrong_length_is_pandas_error():
    with pytest.raises(ValueError, match="columns"):
        record_set([(1, "a", "extra")], ID_VALUE).to_dataframe()


def test_fresh_record_set():
    fresh = InferenceDatabaseRecords()
    with pytest.raises(ValueError, match="^Schema is not initialized"):
        fresh.to_dataframe()
    # Rows were never assigned although a row set is claimed: a clear error, not an iteration failure.
    with pytest.raises(ValueError, match="^Records are not initialized"):
        fresh.to_dict()
    with pytest.raises(ValueError, match="^Records are not initialized"):
        record_set(None, ID_VALUE).to_dict()


def test_conversions_read_the_attributes_when_called():
    records = record_set([(1, "a")], ID_VALUE)
    records._records_schema = [{"column_name": "x"}, {"column_name": "y"}]
    assert records.to_dict() == {"result": [{"x": 1, "y": "a"}]}
    records._row_keys = ["p", "q"]
    assert records.to_dict() == {"result": [{"p": 1, "q": "a"}]}
    records._is_select_query = 0
    with pytest.raises(EmptyDataError):
        records.to_dict()


def test_repeated_conversions_and_their_errors_do_not_leak():
    good = record_set([(1, "a"), (2, "b")], ID_VALUE)
    broken = record_set([(1,)], [{"name": "id"}])

    def round_trip():
        good.to_dict()
        good._get_column_names()
        try:
            broken.to_dict()
        except ValueError:
            pass

    assert blocks_left_behind(round_trip, 5000) < 2500
