"""Every public callable of the native modules, called with arbitrary objects.

Whatever the arguments, a call may return or raise an ordinary exception; it
must never take the interpreter down (faulthandler reports where a crash
happened) and never raise anything outside `Exception`.
"""

import contextlib
import decimal
import enum
import faulthandler
import fnmatch
import importlib
import importlib.util
import inspect
import os
import pathlib
import socket
import subprocess
import sys

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from tests.support import NATIVE_MODULES  # noqa: E402


# Callables that reach a database or another program whatever their arguments
# are ("module:qualname", shell patterns). The platform's REST client and the
# workload probe are replaced by stand-ins below instead, so the dataset
# functions run in full. A call that reaches outside anyway fails the test
# through the guard below, naming the callable to add here.
DENY = {
    "halvin.dataset.methods:mount_dataset": "writes the rclone configuration and starts rclone",
    "halvin.model_registry.methods.frameworks.mlflow:get_artifact_size_bytes": "lists S3 storage",
    "halvin.inference_services.models:InferenceService.get_inference_records*":
        "queries the service's logging database",
}

EXAMPLES_PER_CALLABLE = 30


def _denied(module_name, qualname):
    key = f"{module_name}:{qualname}"
    return any(fnmatch.fnmatchcase(key, pattern) for pattern in DENY)


def _native_function_type():
    from halvin import modelbridge

    return type(modelbridge._noop)


def _unwrap(member, function_type):
    """The native functions behind a class member: itself, or what a wrapper holds."""
    if isinstance(member, function_type):
        return [member]
    if isinstance(member, property):
        return [f for f in (member.fget, member.fset, member.fdel) if isinstance(f, function_type)]
    # classmethod/staticmethod, and the proxies data-model libraries wrap validators in.
    for attribute in ("__func__", "wrapped", "__wrapped__"):
        inner = getattr(member, attribute, None)
        if inner is not None and inner is not member:
            return _unwrap(inner, function_type)
    return []


def _class_targets(cls, module_name, function_type, seen):
    if cls in seen:
        return
    seen.add(cls)
    if not inspect.isabstract(cls) and not _denied(module_name, cls.__qualname__):
        yield f"{module_name}:{cls.__qualname__}()", cls
    for name, member in list(vars(cls).items()):
        if isinstance(member, type) and member.__module__ == module_name:
            yield from _class_targets(member, module_name, function_type, seen)
            continue
        qualname = f"{cls.__qualname__}.{name}"
        if _denied(module_name, qualname):
            continue
        functions = _unwrap(member, function_type)
        for index, function in enumerate(functions):
            yield f"{module_name}:{qualname}[{index}]", function
        if functions and isinstance(member, (classmethod, staticmethod)):
            # Through the class as well, so that the descriptor's binding runs too.
            yield f"{module_name}:{qualname}[bound]", getattr(cls, name)


def _module_targets(module, function_type):
    seen = set()
    for name, value in list(vars(module).items()):
        if getattr(value, "__module__", None) != module.__name__:
            continue
        if isinstance(value, type):
            yield from _class_targets(value, module.__name__, function_type, seen)
        elif isinstance(value, function_type) and not _denied(module.__name__, name):
            yield f"{module.__name__}:{name}", value


def _load(module_name):
    """The module, or None when it is not built; an import error is kept to be reported."""
    try:
        if importlib.util.find_spec(module_name) is None:
            return None
    except ModuleNotFoundError:
        return None
    return importlib.import_module(module_name)


def _targets():
    params, enum_members = [], []
    try:
        function_type = _native_function_type()
    except Exception as exc:  # without modelbridge there is no shared type to look for
        return [pytest.param(exc, id="halvin.modelbridge")], enum_members
    for module_name in NATIVE_MODULES:
        try:
            module = _load(module_name)
        except Exception as exc:
            params.append(pytest.param(exc, id=module_name))
            continue
        if module is None:
            params.append(pytest.param(
                None, id=module_name,
                marks=pytest.mark.skip(reason=f"{module_name} is not built yet"),
            ))
            continue
        for value in vars(module).values():
            if isinstance(value, type) and issubclass(value, enum.Enum):
                enum_members.extend(value)
        params.extend(pytest.param(target, id=ident)
                      for ident, target in _module_targets(module, function_type))
    return params, enum_members


TARGETS, ENUM_MEMBERS = _targets()


# -- arbitrary objects -----------------------------------------------------------

class Hostile:
    """Fails every protocol an implementation might try on an argument."""

    def __repr__(self):
        return "<Hostile>"

    def __getattr__(self, name):
        if name.startswith("_"):  # leaves the test tools' own probes (_repr_pretty_) alone
            raise AttributeError(name)
        raise RuntimeError(f"hostile attribute {name}")

    def _fail(self, *args, **kwargs):
        raise RuntimeError("hostile protocol")

    __eq__ = __lt__ = __hash__ = __bool__ = __len__ = __iter__ = __str__ = _fail
    __format__ = __index__ = __int__ = __float__ = __fspath__ = __call__ = _fail
    __getitem__ = __contains__ = _fail


class LyingIndex:
    """Claims to be a number but converts to the wrong types."""

    def __index__(self):
        return "seven"

    def __int__(self):
        return 2.5

    def __float__(self):
        return "nan"


class TextSubclass(str):
    pass


class IntSubclass(int):
    pass


class DictSubclass(dict):
    pass


def _raising(protocol):
    """A class whose one protocol raises and whose others behave."""
    def fail(self, *args, **kwargs):
        raise RuntimeError(f"hostile {protocol}")
    return fail


class RaisingEq:
    __eq__ = __ne__ = _raising("__eq__")
    __hash__ = object.__hash__


class RaisingHash:
    __hash__ = _raising("__hash__")


class RaisingStr:
    __str__ = __format__ = _raising("__str__")


class RaisingLen(list):
    __len__ = _raising("__len__")


# Subclasses of the types the operations check for, each failing one protocol
# the operation may use on what it was given.
class TextRaisingEq(str):
    __eq__ = __ne__ = _raising("__eq__")
    __hash__ = str.__hash__


class TextRaisingHash(str):
    __hash__ = _raising("__hash__")


class TextRaisingStr(str):
    __str__ = __format__ = _raising("__str__")


class IntRaisingIndex(int):
    __index__ = __int__ = __eq__ = _raising("__index__")
    __hash__ = int.__hash__


class DictRaisingItems(dict):
    __getitem__ = __iter__ = __len__ = items = keys = get = _raising("dict protocol")


class _Deleted:
    def __repr__(self):
        return "<deleted>"


DELETED = _Deleted()


class Meddler:
    """Rebinds or deletes module-level names of the module under test whenever
    a protocol of it is used: a call must see the namespace as it is at each
    lookup, as function code would."""

    module = None
    changes = []  # (name, value or DELETED), one taken per protocol use

    def _meddle(self):
        if Meddler.module is not None and Meddler.changes:
            name, value = Meddler.changes.pop()
            namespace = vars(Meddler.module)
            if value is DELETED:
                namespace.pop(name, None)
            else:
                namespace[name] = value

    def __repr__(self):
        return "<Meddler>"

    def __eq__(self, other):
        self._meddle()
        return False

    def __hash__(self):
        self._meddle()
        return 0

    def __str__(self):
        self._meddle()
        return "meddler"

    def __format__(self, spec):
        return str(self)

    def __len__(self):
        self._meddle()
        return 0

    def __iter__(self):
        self._meddle()
        return iter(())

    def __bool__(self):
        self._meddle()
        return True

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._meddle()
        raise AttributeError(name)


class ListSubclass(list):
    pass


def _frames():
    import numpy
    import pandas

    return st.sampled_from([
        lambda: numpy.arange(3),
        lambda: numpy.array([[1.5, float("nan")]]),
        lambda: numpy.array(["a", None], dtype=object),
        lambda: pandas.DataFrame({"a": [1, 2], "b": ["x", None]}),
        lambda: pandas.DataFrame(),
        lambda: pandas.Series([1.0, 2.0], name="s"),
    ]).map(lambda make: make())


def _scalars():
    odd = [Hostile(), LyingIndex(), object(), TextSubclass("eq"), IntSubclass(3),
           DictSubclass(a=1), ListSubclass([1]), RaisingEq(), RaisingHash(), RaisingStr(),
           RaisingLen([1]), TextRaisingEq("eq"), TextRaisingHash("asc"), TextRaisingStr("name"),
           IntRaisingIndex(2), DictRaisingItems(a=1), Meddler(), decimal.Decimal("1.5"), 1j,
           pathlib.Path("relative/file.json"), int, str, type, Exception("x"), os,
           float("nan"), float("inf"), 2**80, -(2**63) - 1, True, b"\xff\x00", bytearray(b"ab"),
           (1, "a"), frozenset({1}), ...]
    strategies = [
        st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=20),
        st.binary(max_size=20), st.sampled_from(odd), _frames(),
        st.sampled_from(["", "*", "eq", "asc", "postgresql", "mysql", "a\x00b", "x' OR '1'='1",
                         "SELECT 1", "s3://bucket/key", "file:///tmp", "csv", "parquet", "pickle",
                         "npy", "dev_instance", "pipeline"]),
    ]
    if ENUM_MEMBERS:
        strategies.append(st.sampled_from(ENUM_MEMBERS))
    return st.one_of(strategies)


OBJECTS = st.recursive(
    _scalars(),
    lambda inner: st.one_of(
        st.lists(inner, max_size=3),
        st.dictionaries(st.one_of(st.text(max_size=8), st.integers(),
                                  st.sampled_from([RaisingEq(), TextRaisingEq("name"), Meddler()])),
                        inner, max_size=3),
        st.tuples(inner, inner),
    ),
    max_leaves=6,
)

# Server answers: mostly objects shaped like the platform's, sometimes anything.
RESPONSES = st.one_of(
    st.fixed_dictionaries({}, optional={
        key: OBJECTS for key in ("id", "name", "data_snapshot", "data_snapshots",
                                 "data_snapshot_id", "data_snapshot_version", "description")
    }),
    OBJECTS,
)


# -- stand-ins and guard -------------------------------------------------------

class StandIn:
    """What the outside world answers during one example; drawn by the test."""

    response = None
    workload = None


class FakeRestClient:
    """Takes the place of the platform's REST client: answers whatever was drawn."""

    def post(self, *args, **kwargs):
        return StandIn.response

    def get(self, *args, **kwargs):
        return StandIn.response


# (module, name, replacement) for names the native functions look up at call time.
STAND_INS = [
    ("halvin.dataset.restcall", "restcall", FakeRestClient()),
    ("halvin.dataset.methods", "inspect_workload_type", lambda: StandIn.workload),
]


class ForbiddenEffect(BaseException):
    """Not an Exception: a call reaching outside the process must fail the test."""


@pytest.fixture(scope="module", autouse=True)
def contained(tmp_path_factory):
    """Files land in a scratch folder; network connections and programs are refused."""
    if not faulthandler.is_enabled():
        faulthandler.enable()
    scratch = tmp_path_factory.mktemp("fuzz")

    def refuse(what):
        def guard(*args, **kwargs):
            raise ForbiddenEffect(f"{what} from a fuzzed call: add the callable to DENY")
        return guard

    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(scratch)
        patch.setenv("HOME", str(scratch))
        patch.setattr(socket.socket, "connect", refuse("network connection"))
        patch.setattr(socket.socket, "connect_ex", refuse("network connection"))
        patch.setattr(subprocess.Popen, "__init__", refuse("program start"))
        patch.setattr(os, "system", refuse("program start"))
        for module_name, name, replacement in STAND_INS:
            module = sys.modules.get(module_name)
            if module is not None and hasattr(module, name):
                patch.setattr(module, name, replacement)
        yield


def _parameter_names(function):
    try:
        return [p.name for p in inspect.signature(function).parameters.values()
                if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    except (TypeError, ValueError):
        return ["a", "b", "c"]


@pytest.mark.parametrize("target", TARGETS)
@settings(max_examples=EXAMPLES_PER_CALLABLE, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_arbitrary_arguments_raise_only_exceptions(target, data):
    if isinstance(target, BaseException):
        raise target  # the module is there but does not import
    StandIn.response = data.draw(RESPONSES, label="REST response")
    StandIn.workload = data.draw(OBJECTS, label="workload type")
    names = _parameter_names(target)
    count = data.draw(st.integers(0, len(names) + 1), label="positional count")
    args = [data.draw(OBJECTS, label=f"arg {i}") for i in range(count)]
    keyword_names = names[count:] + ["not_a_parameter"]
    chosen = data.draw(st.lists(st.sampled_from(keyword_names), unique=True, max_size=3),
                       label="keywords")
    kwargs = {name: data.draw(OBJECTS, label=name) for name in chosen}
    module = sys.modules.get(getattr(target, "__module__", None) or "")
    saved = dict(vars(module)) if module is not None else {}
    if module is not None:
        names = sorted(name for name in saved if not name.startswith("__"))
        Meddler.module = module
        Meddler.changes = data.draw(st.lists(st.tuples(st.sampled_from(names),
                                                       st.one_of(st.just(DELETED), OBJECTS)),
                                             max_size=3), label="module names changed during the call")
    try:
        result = target(*args, **kwargs)
    except Exception:
        return
    finally:
        Meddler.module, Meddler.changes = None, []
        if module is not None:
            _restore(vars(module), saved)
    with contextlib.suppress(Exception):
        repr(result)


def _restore(namespace, saved):
    for name in [name for name in namespace if name not in saved]:
        del namespace[name]
    for name, value in saved.items():
        if namespace.get(name, DELETED) is not value:
            namespace[name] = value
