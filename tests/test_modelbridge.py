import inspect
import io
import json
import subprocess
import sys
import types

import pydantic
import pytest

import halvin.modelbridge as mb

PYDANTIC_MAJOR_2 = int(pydantic.VERSION.split(".")[0]) >= 2


class Recorder:
    """Answers every method of both pydantic majors and records the calls."""

    def __init__(self, result=...):
        self.calls = []
        self.result = {} if result is ... else result

    def __getattr__(self, name):
        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return method


@pytest.fixture
def flag(monkeypatch):
    def set_flag(value):
        monkeypatch.setattr(mb, "PYDANTIC_V2", value)

    return set_flag


def test_module_binds_names_in_order():
    names = [n for n in vars(mb) if not n.startswith("__")]
    assert names == [
        "types", "Path", "Any", "Dict", "Tuple", "Type", "Union", "pydantic", "Version", "PYDANTIC_V2", "_noop",
        "COMPILED_FUNCTION_TYPES", "model_dump", "model_dump_json", "model_validate", "model_validate_json",
        "model_validate_file", "get_model_fields",
    ]
    assert mb.PYDANTIC_V2 is PYDANTIC_MAJOR_2


def test_noop_and_compiled_function_types():
    assert mb._noop() is None
    with pytest.raises(TypeError, match=r"_noop\(\) takes 0 positional arguments but 1 was given"):
        mb._noop(1)
    assert mb.COMPILED_FUNCTION_TYPES == (type(mb._noop),)
    assert not isinstance(mb._noop, types.FunctionType)
    assert all(isinstance(f, mb.COMPILED_FUNCTION_TYPES) for f in (mb.model_dump, mb.get_model_fields))


@pytest.mark.parametrize(
    "version, expected",
    [("1.10.13", False), ("2.0.0", True), ("2.0", True), ("2.5.3", True), ("3.0.0", True), ("2.0b3", False),
     ("2.0.0.dev1", False), ("2.0.0.post1", True), ("2.0.0+local", True)],
)
def test_flag_follows_pep440_ordering(version, expected):
    code = (
        "import sys, types\n"
        f"sys.modules['pydantic'] = types.SimpleNamespace(__version__={version!r})\n"
        "import halvin.modelbridge as mb\n"
        "print(mb.PYDANTIC_V2)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(expected)


@pytest.mark.parametrize(
    "stand_in, error",
    [("types.SimpleNamespace()", "AttributeError"), ("types.SimpleNamespace(__version__='not a version')",
                                                      "InvalidVersion")],
)
def test_loading_fails_without_a_usable_version(stand_in, error):
    code = f"import sys, types\nsys.modules['pydantic'] = {stand_in}\nimport halvin.modelbridge\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode != 0 and error in proc.stderr


@pytest.mark.parametrize(
    "func, args, v2_call, v1_call",
    [
        (mb.model_validate, ("data",), ("model_validate", ("data",)), ("parse_obj", ("data",))),
        (mb.model_validate_json, ("{}",), ("model_validate_json", ("{}",)), ("parse_raw", ("{}",))),
        (mb.model_validate_file, ("f.json",), None, ("parse_file", ("f.json",))),
    ],
)
def test_validation_dispatch(flag, func, args, v2_call, v1_call):
    for value, expected in ((True, v2_call), (False, v1_call)):
        if expected is None:
            continue
        flag(value)
        target = Recorder(result=object())
        assert func(target, *args) is target.result
        assert target.calls == [(expected[0], expected[1], {})]


@pytest.mark.parametrize(
    "func, v2_name, v1_name, result",
    [(mb.model_dump, "model_dump", "dict", {"a": 1}), (mb.model_dump_json, "model_dump_json", "json", "{}")],
)
def test_dump_dispatch_passes_keywords_on(flag, func, v2_name, v1_name, result):
    for value, name in ((True, v2_name), (False, v1_name)):
        flag(value)
        target = Recorder(result=result)
        assert func(target) is result
        assert func(instance=target, by_alias=True) is result
        assert target.calls == [(name, (), {}), (name, (), {"by_alias": True})]


class DictSubclass(dict):
    pass


class StrSubclass(str):
    pass


@pytest.mark.parametrize(
    "func, result, ok",
    [
        (mb.model_dump, None, True),
        (mb.model_dump, [], False),
        (mb.model_dump, DictSubclass(), False),
        (mb.model_dump_json, None, True),
        (mb.model_dump_json, b"{}", False),
        (mb.model_dump_json, StrSubclass("{}"), False),
    ],
)
def test_declared_results_are_tested(func, result, ok):
    target = Recorder(result=result)
    if ok:
        assert func(target) is result
    else:
        with pytest.raises(TypeError, match="return value must be"):
            func(target)


def test_get_model_fields_returns_the_class_mapping(flag):
    class Model(pydantic.BaseModel):
        a: int = 1

    own = Model.model_fields if PYDANTIC_MAJOR_2 else Model.__fields__
    assert mb.get_model_fields(Model) is own
    flag(not PYDANTIC_MAJOR_2)
    if PYDANTIC_MAJOR_2:
        with pytest.raises(TypeError, match="return value must be dict or None"):
            # pydantic 2 keeps a deprecated __fields__ that is still a dict; force a non-dict answer.
            mb.get_model_fields(types.SimpleNamespace(__fields__=[1]))
    flag(PYDANTIC_MAJOR_2)
    with pytest.raises(AttributeError):
        mb.get_model_fields(object())


def test_rebinding_the_flag_switches_dispatch(flag):
    flag(False)
    target = Recorder()
    mb.model_dump(target)
    assert target.calls[0][0] == "dict"
    del mb.PYDANTIC_V2
    try:
        with pytest.raises(NameError):
            mb.model_dump(target)
    finally:
        mb.PYDANTIC_V2 = PYDANTIC_MAJOR_2


class Item(pydantic.BaseModel):
    name: str
    size: int = 0


def test_round_trip_with_the_installed_pydantic(tmp_path):
    item = Item(name="x", size=3)
    assert mb.model_dump(item) == {"name": "x", "size": 3}
    text = mb.model_dump_json(item)
    assert json.loads(text) == {"name": "x", "size": 3}
    assert mb.model_validate(Item, {"name": "y"}) == Item(name="y")
    assert mb.model_validate_json(Item, text) == item
    path = tmp_path / "item.json"
    path.write_text(text)
    assert mb.model_validate_file(Item, path) == item
    assert mb.model_validate_file(Item, str(path)) == item
    with pytest.raises(pydantic.ValidationError):
        mb.model_validate(Item, {})


class ClosingProbe:
    """A file manager as `open` returns it: read through what __enter__ gives,
    closed by __exit__, which learns of the error that left the block."""

    opened = []

    def __init__(self, path):
        self.inner = io.open(path)
        self.exits = []
        ClosingProbe.opened.append(self)

    def __enter__(self):
        return self.inner

    def __exit__(self, exc_type, exc, tb):
        self.exits.append(exc_type)
        self.inner.close()

    @property
    def closed(self):
        return self.inner.closed


def test_file_validation_closes_the_file_and_reports_errors(tmp_path, monkeypatch, flag):
    flag(True)
    import builtins

    monkeypatch.setattr(builtins, "open", ClosingProbe)
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        mb.model_validate_file(Recorder(), bad)
    assert ClosingProbe.opened[-1].closed
    assert ClosingProbe.opened[-1].exits == [json.JSONDecodeError]
    target = Recorder()
    with pytest.raises(FileNotFoundError):
        mb.model_validate_file(target, tmp_path / "missing.json")
    assert target.calls == []
    flag(False)
    target = Recorder()
    count = len(ClosingProbe.opened)
    mb.model_validate_file(target, tmp_path / "missing.json")
    assert len(ClosingProbe.opened) == count  # pydantic 1 reads the file itself
    assert target.calls == [("parse_file", (tmp_path / "missing.json",), {})]


def test_signatures_and_documentation():
    expected = {
        "model_dump": ("(instance, **kwargs)", "v1: .dict() / v2: .model_dump()"),
        "model_dump_json": ("(instance, **kwargs)", "v1: .json() / v2: .model_dump_json()"),
        "model_validate": ("(cls, data)", "v1: .parse_obj() / v2: .model_validate()"),
        "model_validate_json": ("(cls, raw_data)", "v1: .parse_raw() / v2: .model_validate_json()"),
        "model_validate_file": ("(cls, file_path)", "v1: .parse_file() / v2: json.load + model_validate"),
        "get_model_fields": ("(model_cls)", "v1: __fields__ / v2: model_fields"),
    }
    for name, (signature, doc) in expected.items():
        func = getattr(mb, name)
        assert str(inspect.signature(func)) == signature
        assert func.__doc__ == doc
        assert func.__name__ == name and func.__qualname__ == name and func.__module__ == "halvin.modelbridge"
    assert mb._noop.__doc__ is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: mb.model_validate(int), r"model_validate\(\) missing 1 required positional argument: 'data'"),
        (lambda: mb.model_validate(int, 1, 2), r"model_validate\(\) takes 2 positional arguments but 3 were given"),
        (lambda: mb.model_validate(int, data=1, cls=int), r"got multiple values for argument 'cls'"),
        (lambda: mb.get_model_fields(model=1), r"got an unexpected keyword argument 'model'"),
        (lambda: mb.model_dump(), r"missing 1 required positional argument: 'instance'"),
    ],
)
def test_argument_errors_read_like_the_interpreters(call, message):
    with pytest.raises(TypeError, match=message):
        call()
