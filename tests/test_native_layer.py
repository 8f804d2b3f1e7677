"""The shared native layer, proven on a throwaway module (halvin._hvprobe) that
makes an abstract base and pydantic models through it under either major."""
import functools
import inspect
import weakref

import pydantic
import pytest

import halvin._hvprobe as probe
import halvin.common.enum_ as enum_module
import halvin.modelbridge as mb
from tests.support import blocks_left_behind

FUNCTION_TYPE = type(mb._noop)
V2 = mb.PYDANTIC_V2


def fields_of(cls):
    return list(cls.model_fields if V2 else cls.__fields__)


def make(**kwargs):
    kwargs.setdefault("schema", [1])
    return probe.Record(count=2, **kwargs)


def test_one_function_type_for_every_module():
    natives = [
        vars(enum_module.StrEnum)["has_value"].__func__,
        vars(enum_module.StrEnum)["__repr__"],
        vars(probe.Record)["to_dict"],
        vars(probe.Record)["twice"].__func__,
        vars(probe.Shape)["describe"],
    ]
    assert all(type(f) is FUNCTION_TYPE for f in natives)
    assert mb.COMPILED_FUNCTION_TYPES == (FUNCTION_TYPE,)
    assert probe.COMPILED_FUNCTION_TYPES is mb.COMPILED_FUNCTION_TYPES


def test_model_fields_exclude_methods_and_class_variables():
    assert fields_of(probe.Record) == ["count", "note", "schema_"]
    assert probe.Record.label == "probe"
    assert "label" not in make().to_dict()


def test_methods_of_every_kind_bind():
    record = make()
    assert record.kind() == "record"
    assert record.describe() == "shape of kind record"
    assert record.doubled == 4
    assert probe.Record.twice(4) == 8 and record.twice(x=5) == 10
    assert record.scaled() == 6 and record.scaled(5) == 10 and record.scaled(factor=1) == 2
    assert probe.Record.build(type("Ctx", (), {"count": 7})()).count == 7
    assert record.to_dict() == {"count": 2, "note": None, "schema": [1]}
    bound = record.kind
    assert bound.__self__ is record and bound.__func__ is vars(probe.Record)["kind"]


def test_aliases_and_population_by_field_name():
    assert make().schema_ == [1]
    assert probe.Record(count=1, schema_=[3]).schema_ == [3]


def test_private_attributes_stay_private():
    record = make()
    assert record._peek() == "hidden"
    record._secret = "changed"
    assert record._peek() == "changed"
    assert "_secret" not in record.to_dict()


@pytest.mark.parametrize("cls", [probe.Record, probe.Other])
def test_validators_run_with_their_messages(cls):
    kwargs = {"count": -1, "schema": []} if cls is probe.Record else {"count": -1}
    with pytest.raises(pydantic.ValidationError, match="count must not be negative"):
        cls(**kwargs)


def test_validators_report_real_signatures_and_distinct_names():
    record_validator = vars(probe.Record)["validate_count"]
    other_validator = vars(probe.Other)["validate_count"]
    record_fn, other_fn = record_validator.__func__, other_validator.__func__
    assert str(inspect.signature(record_fn)) == "(cls, v)"
    assert record_fn.__qualname__ == "Record.validate" and other_fn.__qualname__ == "Other.validate"
    assert record_fn.__module__ == "halvin._hvprobe"


def test_abstract_operations():
    with pytest.raises(TypeError, match="abstract"):
        probe.Shape()
    assert getattr(vars(probe.Shape)["kind"], "__isabstractmethod__", False)
    assert probe.Record.__abstractmethods__ == frozenset()
    assert isinstance(make(), probe.Shape)


def test_classes_know_their_module_and_qualname():
    for cls in (probe.Shape, probe.Record, probe.Other):
        assert cls.__module__ == "halvin._hvprobe"
        assert cls.__qualname__ == cls.__name__
    if not V2:
        assert probe.Record.__config__.allow_population_by_field_name


def test_function_objects_behave_like_python_functions():
    fn = vars(probe.Record)["scaled"]
    assert str(inspect.signature(fn)) == "(self, factor=3)"
    assert fn.__name__ == "scaled" and fn.__qualname__ == "Record.scaled"
    assert fn.__get__(None, probe.Record) is fn
    fn.extra = 1
    assert fn.__dict__["extra"] == 1
    del fn.extra

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__wrapped__ is fn and wrapper.__qualname__ == "Record.scaled"
    assert weakref.ref(fn)() is fn
    assert repr(fn).startswith("<compiled function Record.scaled")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.scaled(1, 2), r"Record.scaled\(\) takes from 1 to 2 positional arguments but 3 were given"),
        (lambda r: r.scaled(1, factor=2), r"Record.scaled\(\) got multiple values for argument 'factor'"),
        (lambda r: r.scaled(size=2), r"Record.scaled\(\) got an unexpected keyword argument 'size'"),
        (lambda r: probe.Record.scaled(), r"Record.scaled\(\) missing 1 required positional argument: 'self'"),
        (lambda r: r.kind(1), r"Record.kind\(\) takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(make())


def test_exceptions_raised_in_native_code_keep_their_kind():
    with pytest.raises(TypeError, match="unsupported operand"):
        probe.Record.twice(None)


def test_repeated_calls_do_not_grow_memory():
    record = make()
    cls = enum_module.StrEnum

    def round_trip():
        record.scaled(2)
        record.kind()
        cls.has_value("a")
        try:
            cls.has_value(None)
        except TypeError:
            pass

    assert blocks_left_behind(round_trip, 100_000, warmup=1000) < 1000


def test_functions_copy_and_pickle_as_themselves():
    import copy
    import pickle

    fn = vars(probe.Record)["scaled"]
    assert copy.copy(fn) is fn
    assert copy.deepcopy(fn) is fn
    assert copy.deepcopy({"f": fn})["f"] is fn
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert pickle.loads(pickle.dumps(mb.model_dump)) is mb.model_dump
