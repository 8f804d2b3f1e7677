"""Column and tensor specifications and the named data schemas that hold them."""

import inspect

import pytest
from mlflow.types.schema import DataType

import halvin.modelbridge as mb
from halvin.model_registry import schemas
from halvin.model_registry.schemas import (
    ColumnDataSchema,
    ColumnSpec,
    DataSchema,
    SchemaSpec,
    TensorDataSchema,
    TensorSpec,
)
from halvin.model_registry.values import DataSchemaType

ValidationError = __import__("pydantic").ValidationError
SHAPE_MESSAGE = "Shape of 'column' type schema should be [1]"


def rule_messages(excinfo):
    """The messages of the rules that failed, without pydantic 2's "Value error, " prefix."""
    return [e["msg"].replace("Value error, ", "", 1) for e in excinfo.value.errors()]


def col(name=None):
    return ColumnSpec(name=name, dtype=DataType.long)


def ten(name=None):
    return TensorSpec(name=name, dtype="float32", shape=[-1, 2])


def test_specification_defaults():
    assert (col().name, col().shape) == (None, [1])
    assert ColumnSpec(dtype="long", shape=None).shape is None
    assert ten().shape == [-1, 2]
    with pytest.raises(ValidationError):
        TensorSpec(dtype="float32")
    assert list(mb.get_model_fields(TensorSpec)) == ["name", "dtype", "shape"]


@pytest.mark.parametrize("dtype", [DataType.double, "double"])
def test_dtype_holds_text_or_the_mlflow_member(dtype):
    assert ColumnSpec(dtype=dtype).dtype is dtype


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: ColumnSpec(name="", dtype="long"), "Name is empty string"),
        (lambda: TensorSpec(name="", dtype="int8", shape=[1]), "Name is empty string"),
        (lambda: SchemaSpec(name="", dtype="long"), "Name is empty string"),
        (lambda: ColumnSpec(dtype="long", shape=[3]), SHAPE_MESSAGE),
        (lambda: ColumnSpec(dtype="long", shape=[]), SHAPE_MESSAGE),
        (lambda: ColumnSpec(dtype="long", shape=[1, 1]), SHAPE_MESSAGE),
    ],
)
def test_specification_rules(make, message):
    with pytest.raises(ValidationError) as excinfo:
        make()
    assert rule_messages(excinfo) == [message]


def _column_schema(specs):
    return ColumnDataSchema(name="x", type=DataSchemaType.column, schema=specs)


def _tensor_schema(specs):
    return TensorDataSchema(name="x", type=DataSchemaType.tensor, schema=specs)


@pytest.mark.parametrize("sequence", [list, tuple])
@pytest.mark.parametrize(
    "make, specs, phrase",
    [
        (_column_schema, [col("a"), col("a")], "Duplicated names in the schema: "),
        (_column_schema, [col("a"), col()], "Either all or none of the schema should have names: "),
        (_column_schema, [col(), col("a")], "Either all or none of the schema should have names: "),
        # a mix that also repeats a name reports the mix
        (_column_schema, [col("a"), col("a"), col()], "Either all or none of the schema should have names: "),
        (_tensor_schema, [ten("t"), ten("t")], "Duplicated names in the schema: "),
        (_tensor_schema, [ten("t"), ten()], "Either all or none of the schema should have names: "),
        (_tensor_schema, [ten(), ten()], "Tensor name is needed when there are more than one tensors: "),
    ],
)
def test_schema_naming_rules_show_the_whole_sequence(make, specs, phrase, sequence):
    given = sequence(specs)
    with pytest.raises(ValidationError) as excinfo:
        make(given)
    [message] = rule_messages(excinfo)
    # the validated sequence is shown whole, in the kind it was given
    assert message == phrase + str(given)


@pytest.mark.parametrize(
    "make, specs",
    [
        (_column_schema, [col("a"), col("b")]),
        (_column_schema, [col(), col()]),
        (_tensor_schema, [ten()]),
        (_tensor_schema, [ten("a"), ten("b")]),
        # an empty sequence is an unnamed schema: no names to mix or repeat, no second tensor
        (_column_schema, []),
        (_tensor_schema, []),
        (_tensor_schema, ()),
    ],
)
def test_schemas_that_pass(make, specs):
    schema = make(specs)
    assert type(schema.schema_) is type(specs)
    assert [s.name for s in schema.schema_] == [s.name for s in specs]


def test_schema_given_under_field_name_or_alias():
    by_alias = ColumnDataSchema(name="x", type=DataSchemaType.column, schema=[col("a")])
    by_name = ColumnDataSchema(name="x", type=DataSchemaType.column, schema_=[col("a")])
    assert by_alias == by_name
    dumped = mb.model_dump(by_alias, by_alias=True)
    assert list(dumped) == ["name", "type", "schema"]
    assert dumped["type"] is DataSchemaType.column  # no enum-values configuration here
    assert list(mb.model_dump(by_name)) == ["name", "type", "schema_"]


@pytest.mark.parametrize(
    "cls, tag, ok",
    [
        (ColumnDataSchema, DataSchemaType.column, True),
        (ColumnDataSchema, "column", True),  # as read back from a stored file
        (ColumnDataSchema, DataSchemaType.tensor, False),
        (TensorDataSchema, "tensor", True),
        (TensorDataSchema, "column", False),
        (ColumnDataSchema, "COLUMN", False),
    ],
)
def test_type_tag_admits_only_the_class_member(cls, tag, ok):
    if not ok:
        with pytest.raises(ValidationError):
            cls(name="x", type=tag, schema=[])
        return
    schema = cls(name="x", type=tag, schema=[])
    assert schema.type is DataSchemaType(tag)


def test_missing_schema_is_a_validation_error():
    with pytest.raises(ValidationError):
        ColumnDataSchema(name="x", type="column")


def test_data_schema_is_an_abstract_base_with_its_note():
    assert issubclass(DataSchema, __import__("abc").ABC)
    assert "v2 inference protocol" in DataSchema.__doc__
    assert DataSchema.__abstractmethods__ == frozenset()


class OddText:
    """A column spec whose text form UTF-8 cannot carry."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"OddText({self.name})\ud800"


@pytest.mark.parametrize(
    "call, value, outcome",
    [
        (lambda v: SchemaSpec.validate_name(v), "a", "a"),
        (lambda v: SchemaSpec.validate_name(v), None, None),
        (lambda v: SchemaSpec.validate_name(v), "", ValueError("Name is empty string")),
        (lambda v: ColumnSpec.validate_name(v), 3, TypeError("argument 'v' must be str or None, not int")),
        (lambda v: ColumnSpec.validate_shape(v), None, None),
        (lambda v: ColumnSpec.validate_shape(v), [1], [1]),
        (lambda v: ColumnSpec.validate_shape(v), (1,), TypeError("argument 'v' must be list or None, not tuple")),
        (lambda v: ColumnSpec.validate_shape(v), [2], ValueError(SHAPE_MESSAGE)),
        (lambda v: ColumnDataSchema.validate_schema(v), [], []),
        (lambda v: TensorDataSchema.validate_schema(v), ["no name attribute", 7], ValueError(
            "Tensor name is needed when there are more than one tensors: ['no name attribute', 7]")),
        # messages keep the sequence's text as it is, lone surrogates included
        (lambda v: ColumnDataSchema.validate_schema(v), [OddText("a"), OddText(None)], ValueError(
            "Either all or none of the schema should have names: [OddText(a)\ud800, OddText(None)\ud800]")),
        (lambda v: ColumnDataSchema.validate_schema(v), (OddText("a"), OddText("a")), ValueError(
            "Duplicated names in the schema: (OddText(a)\ud800, OddText(a)\ud800)")),
        (lambda v: TensorDataSchema.validate_schema(v), [OddText(None), OddText(None)], ValueError(
            "Tensor name is needed when there are more than one tensors: [OddText(None)\ud800, OddText(None)\ud800]")),
    ],
)
def test_validators_called_on_the_class(call, value, outcome):
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as excinfo:
            call(value)
        assert str(excinfo.value) == str(outcome)
    else:
        assert call(value) == outcome


def test_validators_are_native_with_distinct_qualified_names():
    function_type = mb.COMPILED_FUNCTION_TYPES[0]
    found = {}
    for cls, name in [
        (SchemaSpec, "validate_name"),
        (ColumnSpec, "validate_shape"),
        (ColumnDataSchema, "validate_schema"),
        (TensorDataSchema, "validate_schema"),
    ]:
        fn = getattr(cls, name).__func__
        assert type(fn) is function_type
        assert list(inspect.signature(fn).parameters) == ["cls", "v"]
        found[fn.__qualname__] = fn.__module__
    assert found == dict.fromkeys(
        ["SchemaSpec.validate_name", "ColumnSpec.validate_shape", "ColumnDataSchema.validate_schema",
         "TensorDataSchema.validate_schema"],
        "halvin.model_registry.schemas",
    )


@pytest.mark.parametrize("column", ["col", "c\ud800l"])
def test_shape_message_follows_the_module_binding(monkeypatch, column):
    monkeypatch.setattr(schemas, "DataSchemaType", type("Renamed", (), {"column": column}))
    with pytest.raises(ValueError) as excinfo:
        ColumnSpec.validate_shape([5])
    assert str(excinfo.value) == f"Shape of '{column}' type schema should be [1]"
