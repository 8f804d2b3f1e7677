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
from tests.support import blocks_left_behind, child_env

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
    with pytest.raises(MemoryError):
        probe.exhaust_memory()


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


def test_module_is_kept_apart_from_the_function_dict():
    import pickle

    fn = vars(probe.Record)["scaled"]
    saved = fn.__dict__
    try:
        fn.__dict__ = {}
        assert fn.__module__ == "halvin._hvprobe" and "__module__" not in vars(fn)
        assert pickle.loads(pickle.dumps(fn)) is fn
        fn.__module__ = "elsewhere"
        assert fn.__module__ == "elsewhere" and vars(fn) == {}
    finally:
        fn.__module__ = "halvin._hvprobe"
        fn.__dict__ = saved
    assert type(fn).__module__ == "halvin"


# ---- soundness: each case runs in a child interpreter, so a crash fails its
# test instead of ending the run; every case also runs under -X dev.

CHILD_PRELUDE = """
import ctypes, gc, sys, weakref
import halvin.common.enum_
import halvin.modelbridge as mb
T = type(mb._noop)
"""

SOUNDNESS_CASES = {
    "type_cannot_be_instantiated": """
for make in (lambda: T(), lambda: object.__new__(T), lambda: T.__new__(T)):
    try:
        make()
    except TypeError:
        pass
    else:
        raise AssertionError("made an empty compiled function")
assert repr(mb._noop).startswith("<compiled function _noop")
""",
    "type_is_immutable_and_named_by_text": """
for act in (
    lambda: setattr(T, "__repr__", None),
    lambda: setattr(T, "extra", 1),
    lambda: delattr(T, "__repr__"),
    lambda: type.__setattr__(T, "extra", 1),
    lambda: object.__setattr__(T, "extra", 1),
    lambda: setattr(type(T), "__setattr__", None),  # the metatype, where the interpreter needs one
):
    try:
        act()
    except TypeError:
        pass
    else:
        raise AssertionError("changed the shared function type")
assert (T.__module__, T.__name__, T.__qualname__) == ("halvin", "compiled_function", "compiled_function")
assert mb._noop.__module__ == "halvin.modelbridge"
""",
    "each_function_holds_one_reference_to_the_type": """
import halvin._hvprobe as probe
before = sys.getrefcount(T)
for _ in range(100):
    probe.make_holder(None)
assert sys.getrefcount(T) == before, sys.getrefcount(T) - before
""",
    "collector_sees_what_a_function_holds": """
import halvin._hvprobe as probe
box = []
fn = probe.make_holder(box)
box.append(fn)
referents = gc.get_referents(fn)
assert all(any(r is x for r in referents) for x in (fn.__name__, fn.__qualname__, box))
dead = weakref.ref(fn)
del fn, box, referents
gc.collect()
assert dead() is None, "a cycle through a held object was not collected"
""",
    "module_functions_show_the_namespace_they_hold": """
import importlib
for module, path in (
    ("halvin.modelbridge", "model_dump"),
    ("halvin.dataset.methods", "get_dataset"),
    ("halvin.dataset.restcall", "sdk_get_data_snapshot_by_name"),
    ("halvin.model_registry.methods.frameworks.mlflow", "evaluate_model"),
    ("halvin.model_registry.schemas", "Revision.parse"),
):
    owner = importlib.import_module(module)
    fn = owner
    for part in path.split("."):
        fn = getattr(fn, part)
    fn = getattr(fn, "__func__", fn)
    assert any(r is vars(owner) for r in gc.get_referents(fn)), (module, path)
""",
    "signature_built_reentrantly_is_kept_once": """
import inspect
import halvin._hvprobe as probe
fn = probe.make_holder(None)

class Reentering:
    entered = False
    def __getattr__(self, name):
        if not Reentering.entered:
            Reentering.entered = True
            fn.__signature__
        return getattr(inspect, name)

sys.modules["inspect"] = Reentering()
try:
    sig = fn.__signature__
finally:
    sys.modules["inspect"] = inspect
assert Reentering.entered and str(sig) == "(key: object = None) -> object" and fn.__signature__ is sig
del fn.__signature__, sig
gc.collect()
left = [o for o in gc.get_objects() if type(o) is inspect.Signature and str(o) == "(key: object = None) -> object"]
assert not left, left
""",
    "recursion_through_native_code_alone": """
import functools, types
from halvin.inference_services.sqlcraft import PostgreSQLQueryBuilder
b = PostgreSQLQueryBuilder()
b.quote_identifier = b.build_select_query
ns = types.SimpleNamespace()
# pydantic 1 spells the operation parse_obj.
ns.model_validate = ns.parse_obj = functools.partial(mb.model_validate, ns)

def recurse():
    for call in (lambda: b.build_select_query("t"), lambda: mb.model_validate(ns, {})):
        try:
            call()
        except RecursionError:
            pass
        else:
            raise AssertionError("recursed without end")

recurse()
# A thread's stack may be far smaller than the main one.
import threading
threading.stack_size(256 * 1024)
failures = []
def checked():
    try:
        recurse()
    except BaseException as exc:
        failures.append(exc)
worker = threading.Thread(target=checked)
worker.start()
worker.join()
assert not failures, failures
assert b.build_select_query.__name__ == "build_select_query"
""",
    "running_function_outlives_its_last_reference": """
import halvin._hvprobe as probe

class Box:
    pass

def drop_the_getter(obj):
    prop.__init__(lambda self: "replaced")
    gc.collect()

prop = property(probe.make_caller(drop_the_getter))
Box.value = prop
assert Box().value is drop_the_getter
assert Box().value == "replaced"
""",
    "annotations_serve_get_type_hints": """
import typing
import halvin._hvprobe as probe
assert typing.get_type_hints(mb.model_dump) == {}
assert typing.get_type_hints(probe.make_holder(None)) == {"key": object, "return": object}
import inspect
fn = probe.make_holder(None)
assert str(inspect.signature(fn)) == "(key: object = None) -> object"
fn.__annotations__ = {"key": int}
assert str(inspect.signature(fn)) == "(key: int = None)"
""",
}


# Each allocation of the operation fails in turn, either alone ("once") or
# with every allocation after it ("from_then_on"): the operation raises
# MemoryError or gets over it, as Python code would. A RuntimeError is the
# interpreter's own only (io's locks), never a C++ exception's message in
# place of the MemoryError already raised.
NO_MEMORY = """
import io, json, os, sys, tempfile
import _testcapi
import halvin.modelbridge as mb

def operation_of(name):
    if name == "builder":
        from halvin.inference_services import sqlcraft
        from halvin.inference_services.schemas import InferenceDatabaseRecordsFilter as Filter
        builder = sqlcraft.PostgreSQLQueryBuilder()
        filters = [Filter(column_name="a", match_type="eq", match_value=1),
                   Filter(column_name="b", match_type="like", match_value="x")]
        return lambda: builder.build_select_query("t", None, filters, 5, 10)
    if name == "revision":
        from halvin.model_registry import schemas
        return lambda: schemas.Revision.load(io.StringIO('{"revision": "rev2"}')).to_dict()
    if name == "records":
        from halvin.inference_services.models import InferenceDatabaseRecords
        records = InferenceDatabaseRecords()
        records._rows = [(1, "a"), (2, "b")]
        records._records_schema = [{"column_name": "id", "data_type": "integer", "is_nullable": "NO"},
                                   {"column_name": "value", "data_type": "text", "is_nullable": "YES"}]
        records._is_select_query = True
        return records.to_dict
    if name == "signature":
        import numpy as np
        import pandas as pd
        from halvin.model_registry import schemas
        context = schemas.Revisionable.BuilderContext(
            mlflow_model_info={"model_uri": "runs:/r/model"}, framework="sklearn",
            inputs_sample={"predict": [pd.DataFrame({"x": [1.0]})]}, outputs_sample={"predict": [np.array([1.0])]})
        return lambda: schemas.ModelSignature.build(context)
    path = os.path.join(tempfile.mkdtemp(), "model.json")
    with open(path, "w") as f:
        json.dump({"a": [1, 2]}, f)

    # parse_file closes its file as pydantic 1's does: a file left to the
    # collector warns (ResourceWarning) from its finaliser, and CPython 3.11's
    # warnings (setup_context in Python/_warnings.c) crash when that warning
    # cannot allocate its "sys" filename.
    def read_json(cls, path):
        with open(path) as f:
            return json.load(f)

    class Model:
        model_validate = classmethod(lambda cls, data: data)
        parse_file = classmethod(read_json)

    return lambda: mb.model_validate_file(Model, path)

def attempt(operation, start):
    _testcapi.set_nomemory(start, start + 1 if sys.argv[2] == "once" else 0)
    try:
        operation()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc
    _testcapi.remove_mem_hooks()
    return None

operation = operation_of(sys.argv[1])
operation()
failures = 0
for start in range(100000):
    exc = attempt(operation, start)
    if exc is None:
        # Well past the operation's last allocation.
        if start > failures + 200:
            break
        continue
    failures = start
    if isinstance(exc, RuntimeError) and not str(exc).startswith("can't allocate"):
        raise AssertionError((start, exc))
"""


@pytest.mark.parametrize("mode", ["once", "from_then_on"])
@pytest.mark.parametrize("operation", ["builder", "revision", "records", "signature", "model_validate_file"])
def test_failed_allocations_are_memory_errors(operation, mode, dev):
    if operation == "signature" and V2 and mode == "from_then_on":
        pytest.skip("pydantic-core aborts the process when its own error path cannot allocate")
    if operation == "signature" and not V2 and mode == "once":
        pytest.skip("pydantic 1's compiled pydantic.fields (ModelField._apply_validators) "
                    "crashes with SIGSEGV after one failed allocation")
    import sys

    _testcapi = pytest.importorskip("_testcapi", reason="this interpreter is built without _testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("_testcapi has no set_nomemory here")

    result = run_child_argv([sys.executable] + (["-X", "dev"] if dev else []) + ["-c", NO_MEMORY, operation, mode])
    assert result.returncode == 0, result.stderr[-3000:]


def run_child_argv(argv):
    import subprocess

    return subprocess.run(argv, env=child_env(), capture_output=True, text=True, timeout=600)


def run_child(code, dev):
    import sys

    return run_child_argv([sys.executable] + (["-X", "dev"] if dev else []) + ["-c", code])


@pytest.fixture(params=[False, True], ids=["plain", "dev"])
def dev(request):
    return request.param


@pytest.mark.parametrize("case", list(SOUNDNESS_CASES))
def test_soundness_in_a_child_interpreter(case, dev):
    result = run_child(CHILD_PRELUDE + SOUNDNESS_CASES[case], dev)
    assert result.returncode == 0, result.stderr


STATE_DICT = """
import ctypes, sys
api = ctypes.pythonapi
get_interp = getattr(api, "PyInterpreterState_Get", None) or api._PyInterpreterState_Get
get_interp.restype = ctypes.c_void_p
api.PyInterpreterState_GetDict.restype = ctypes.py_object
api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
state = api.PyInterpreterState_GetDict(get_interp())
"""


@pytest.mark.parametrize(
    "impostor",
    ["42", "type('compiled_function', (), {})", "type(lambda: None)"],
    ids=["not_a_type", "other_type", "function_type"],
)
def test_a_foreign_function_type_is_refused_with_import_error(impostor, dev):
    key = "__halvin_native_function_type_v4__"
    code = STATE_DICT + f"""
state[{key!r}] = {impostor}
try:
    import halvin.common.enum_
except ImportError as e:
    assert "incompatible native function type" in str(e), e
else:
    raise AssertionError("imported with a foreign function type")
"""
    result = run_child(code, dev)
    assert result.returncode == 0, result.stderr


SUBINTERP = """
import os, sys, tempfile
import _testcapi
out = tempfile.mktemp()
code = '''
try:
    import halvin.common.enum_
    outcome = "imported"
except ImportError as e:
    outcome = "ImportError: " + str(e)
with open(%r, "w") as f:
    f.write(outcome)
''' % out

def in_subinterpreter():
    assert _testcapi.run_in_subinterp(code) == 0
    with open(out) as f:
        outcome = f.read()
    os.unlink(out)
    assert outcome.startswith("ImportError:") and "sub-interpreter" in outcome, outcome
"""


@pytest.mark.parametrize("main_first", [False, True], ids=["sub_then_main", "main_then_sub"])
def test_sub_interpreters_are_refused_and_the_main_import_keeps_working(main_first, dev):
    pytest.importorskip("_testcapi", reason="this interpreter is built without _testcapi")
    import _testcapi

    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("_testcapi has no run_in_subinterp here")
    main = "import halvin.common.enum_ as e\nassert e.StrEnum.has_value.__name__ == 'has_value'\n"
    steps = [main, "in_subinterpreter()\n"] if main_first else ["in_subinterpreter()\n", main]
    code = SUBINTERP + "".join(steps) + "del sys.modules['halvin.common.enum_']\n" + main
    result = run_child(code, dev)
    assert result.returncode == 0, result.stderr


EMBED = r"""
#include <Python.h>
#include <stdio.h>

static const char* kImport =
    "try:\n"
    "    import halvin.common.enum_ as e\n"
    "    assert e.StrEnum.has_value.__name__ == 'has_value'\n"
    "    print('imported', flush=True)\n"
    "except ImportError as exc:\n"
    "    print('ImportError', exc, flush=True)\n";

int main(void) {
    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(kImport) != 0) return 1;
        if (Py_FinalizeEx() < 0) return 2;
    }
    return 0;
}
"""


def test_import_after_the_interpreter_is_initialised_again(tmp_path):
    import os
    import shutil
    import subprocess
    import sys
    import sysconfig

    cc = shutil.which(sysconfig.get_config_var("CC").split()[0] if sysconfig.get_config_var("CC") else "cc")
    if cc is None or not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("needs a C compiler and an interpreter built as a shared library")
    source = tmp_path / "embed.c"
    source.write_text(EMBED)
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_python_version()
    binary = tmp_path / "embed"
    build = [cc, str(source), "-o", str(binary), "-I", sysconfig.get_paths()["include"], "-L", libdir,
             f"-lpython{version}", f"-Wl,-rpath,{libdir}"]
    subprocess.run(build, check=True, capture_output=True)
    result = subprocess.run([str(binary)], env=child_env(), capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first == "imported"
    assert second == "imported" or second.startswith("ImportError") and "re-initialised" in second, second


class Local:
    pass


@pytest.mark.parametrize(
    "value, shown",
    [
        (__import__("collections").deque(), "deque"),  # a heap type named "collections.deque" on 3.13
        (__import__("collections").OrderedDict(), "OrderedDict"),
        (__import__("decimal").Decimal(1), "Decimal"),
        (Local(), "Local"),
    ],
)
def test_type_errors_name_the_type_alike_on_every_interpreter(value, shown):
    with pytest.raises(TypeError) as info:
        enum_module.StrEnum.has_value(value)
    assert str(info.value) == f"argument 'value' must be str, not {shown}"


def test_stub_generation_reads_every_native_module(tmp_path):
    pytest.importorskip("mypy.stubgen", reason="mypy is not installed here")
    import subprocess
    import sys

    modules = ["halvin.modelbridge", "halvin.common.enum_", "halvin._hvprobe"]
    # mypy ships compiled: its modules run through their main(), not -m.
    argv = [sys.executable, "-c", "import sys; from mypy.stubgen import main; main(sys.argv[1:])", "-o", str(tmp_path)]
    for name in modules:
        argv += ["-m", name]
    result = run_child_argv(argv)
    assert result.returncode == 0, result.stderr
    stub = (tmp_path / "halvin" / "modelbridge.pyi").read_text()
    assert "model_dump" in stub
