import enum
import inspect

import pytest

import halvin.common.enum_ as enum_module
from halvin.common.enum_ import StrEnum, auto


class Letters(StrEnum):
    a = auto()
    B = auto()
    X = "y"


def test_module_binds_names_in_order():
    names = [n for n in vars(enum_module) if not n.startswith("__")]
    assert names == ["Enum", "auto", "Any", "List", "_", "StrEnum"]
    assert enum_module.auto is enum.auto
    assert enum_module._ is enum.auto
    assert StrEnum.__bases__ == (str, enum.Enum)
    assert type(StrEnum) is type(enum.Enum)


def test_auto_members_take_their_own_names():
    assert [m.value for m in Letters] == ["a", "B", "y"]
    assert Letters.a == "a"
    assert {"a": 1}[Letters.a] == 1
    assert hash(Letters.a) == hash("a")


@pytest.mark.parametrize("member, text", [(Letters.a, "a"), (Letters.B, "B"), (Letters.X, "X")])
def test_str_and_repr_give_the_name(member, text):
    assert str(member) == text
    assert repr(member) == text


@pytest.mark.parametrize(
    "value, expected",
    [("a", True), ("B", True), ("A", False), ("a ", False), ("y", True), ("X", False), ("", False)],
)
def test_has_value_is_exact(value, expected):
    assert Letters.has_value(value) is expected


@pytest.mark.parametrize("value", [Letters.a, None, 1, b"a", ["a"]])
def test_has_value_refuses_anything_but_exact_text(value):
    with pytest.raises(TypeError, match="argument 'value' must be str"):
        Letters.has_value(value)


def test_base_without_members():
    assert StrEnum.has_value("a") is False
    assert list(StrEnum) == []


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, 1, 0, []), "argument 'name' must be str, not NoneType"),
        (("n", "1", 0, []), "argument 'start' must be int, not str"),
        (("n", 1, None, []), "argument 'count' must be int, not NoneType"),
        (("n", 1, 0, ()), "argument 'last_values' must be list, not tuple"),
    ],
)
def test_generate_next_value_checks_declared_types(args, message):
    with pytest.raises(TypeError, match=message):
        StrEnum._generate_next_value_(*args)


def test_generate_next_value_returns_name_and_converts_numbers():
    assert StrEnum._generate_next_value_("abc", 1.5, 2.0, []) == "abc"
    assert StrEnum._generate_next_value_(name="n", start=1, count=0, last_values=[1]) == "n"


def test_documentation_and_signatures():
    assert StrEnum.__doc__.strip() == "Mixin class for using auto()"
    assert "Used by auto to get an appropriate value for an enum member" in StrEnum._generate_next_value_.__doc__
    doc = StrEnum.has_value.__doc__
    for part in ("Check if the value is in the enum", "Parameters", "Returns", "Examples", "True"):
        assert part in doc
    assert StrEnum.__repr__.__doc__ is None
    assert list(inspect.signature(StrEnum.has_value).parameters) == ["value"]
    assert list(inspect.signature(StrEnum._generate_next_value_).parameters) == [
        "name", "start", "count", "last_values"]
    assert isinstance(vars(StrEnum)["_generate_next_value_"], staticmethod)
    assert isinstance(vars(StrEnum)["has_value"], classmethod)


def test_members_are_not_made_from_methods():
    # The methods are descriptors; the enumeration machinery must not take them for members.
    assert "has_value" not in StrEnum.__members__
    assert "__str__" not in Letters.__members__
