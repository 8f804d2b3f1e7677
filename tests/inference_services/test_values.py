import pytest

import halvin.inference_services.values as values
from halvin.common.enum_ import StrEnum
from halvin.inference_services.values import (
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
)

ENUMS = [
    (InferenceServiceLoggerType, ["external", "internal"],
     "Enum class for inference service logger types", ["External logger type", "Internal logger type"]),
    (InferenceDatabaseRecordsMatchType, ["eq", "like", "gt", "lt", "gte", "lte", "ne"],
     "Enum class for database query match types",
     ["Equal to", "Pattern matching using LIKE operator", "Greater than", "Less than",
      "Greater than or equal to", "Less than or equal to", "Not equal to"]),
    (InferenceDatabaseRecordsSortOrderType, ["asc", "desc"], "Enum class for sort order types",
     ["Ascending order", "Descending order"]),
]


def test_module_binds_names_in_order():
    names = [n for n in vars(values) if not n.startswith("__")]
    assert names == ["StrEnum", "auto", "InferenceServiceLoggerType", "InferenceDatabaseRecordsMatchType",
                     "InferenceDatabaseRecordsSortOrderType"]
    assert values.StrEnum is StrEnum


@pytest.mark.parametrize("cls, members, summary, descriptions", ENUMS)
def test_members_values_and_documentation(cls, members, summary, descriptions):
    assert cls.__bases__ == (StrEnum,)
    assert [m.value for m in cls] == members
    assert [str(m) for m in cls] == members
    assert all(cls.has_value(m) for m in members)
    lines = [line.strip() for line in cls.__doc__.strip().splitlines()]
    assert lines[0] == summary and lines[1] == "" and lines[2] == "Attributes"
    body = [line for line in lines[3:] if line and not set(line) == {"-"}]
    assert body == [item for member, text in zip(members, descriptions) for item in (f"{member} : str", text)]


@pytest.mark.parametrize("text", ["GTE", ">=", "gte "])
def test_lookup_by_other_text_fails(text):
    with pytest.raises(ValueError):
        InferenceDatabaseRecordsMatchType(text)


def test_lookup_and_has_value():
    assert InferenceDatabaseRecordsMatchType("gte") is InferenceDatabaseRecordsMatchType.gte
    assert InferenceDatabaseRecordsMatchType.has_value("ne")
    assert not InferenceDatabaseRecordsMatchType.has_value("!=")
    assert InferenceDatabaseRecordsSortOrderType.desc == "desc"
    assert InferenceDatabaseRecordsSortOrderType.desc.value == "desc"
