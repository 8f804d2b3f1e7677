"""Python code that re-enters a native call, rebinds what it reads or fails the
way only a hostile object can: each case must behave as the same code written
in Python would.

Each case is a small script run in a child interpreter, so that a crash fails
its own test instead of taking pytest down, and runs once more under `-X dev`,
whose debug allocator turns a use of freed memory into a crash.
"""

import subprocess
import sys
import textwrap

import pytest

from tests.support import NATIVE_MODULES, child_env

COMMON = """
import builtins, gc, sys
from halvin import modelbridge
from halvin.inference_services import sqlcraft
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter as Filter,
    InferenceDatabaseRecordsMatchType as MatchType,
)

def raised_by(call):
    try:
        call()
    except BaseException as exc:
        return type(exc), str(exc)
    return None

def python_raise(value):
    def statement():
        raise value
    return raised_by(statement)
""" + f"""
NATIVE_MODULES = {NATIVE_MODULES!r}
"""

CASES = {
    # A key of the instance dict whose __eq__ deletes the very method that
    # the lookup found on the class: the lookup keeps it alive, as
    # object.__getattribute__ does, and the deleted method still answers.
    "method deleted while the instance dict is probed": """
        class Builder(sqlcraft.PostgreSQLQueryBuilder):
            def quote_identifier(self, identifier):
                return '"x"'

        class Colliding(str):
            def __hash__(self):
                return hash("quote_identifier")

            def __eq__(self, other):
                if "quote_identifier" in vars(Builder):
                    del Builder.quote_identifier
                return False

        builder = Builder()
        vars(builder)[Colliding("other")] = 1
        assert builder.build_select_query("t") == ('SELECT * FROM "x"', {})
        assert "quote_identifier" not in vars(Builder)
        assert builder.build_select_query("t") == ('SELECT * FROM "t"', {})
    """,
    # Rebinding a module-level name releases the old value; its finalizer
    # rebinds the name again and calls back in. Every call sees the binding
    # of its moment, and each finalizer runs once.
    "module-level name released into a re-entrant finalizer": """
        Sorting = sqlcraft.InferenceDatabaseRecordsSorting
        builder = sqlcraft.PostgreSQLQueryBuilder()
        finalized, inner = [], []

        class Classes(tuple):
            def __del__(self):
                finalized.append(len(self))
                if len(finalized) == 1:
                    sqlcraft.InferenceDatabaseRecordsSorting = Classes((Sorting,) * 3)
                    inner.append(builder.build_select_query("t"))

        sqlcraft.InferenceDatabaseRecordsSorting = Classes((Sorting,))
        assert builder.build_select_query("t") == ('SELECT * FROM "t"', {})
        sqlcraft.InferenceDatabaseRecordsSorting = Classes((Sorting,) * 2)
        assert builder.build_select_query("t") == ('SELECT * FROM "t"', {})
        sqlcraft.InferenceDatabaseRecordsSorting = Sorting
        gc.collect()
        assert sorted(finalized) == [1, 2, 3], finalized
        assert inner == [('SELECT * FROM "t"', {})], inner
    """,
    # The match-type members are read when a call reaches them; replacing one
    # frees the old member, whose finalizer builds a query of its own.
    "match-type member released into a re-entrant finalizer": """
        builder = sqlcraft.PostgreSQLQueryBuilder()
        filters = [Filter(column_name="c", match_type=MatchType.eq, match_value=1)]
        expected = ('SELECT * FROM "t" WHERE "c" = :filter_value_0', {"filter_value_0": 1})
        finalized, inner = [], []

        class Member:
            def __init__(self, real):
                self.real = real

            def __hash__(self):
                return hash(self.real)

            def __eq__(self, other):
                return other is self.real or other is self

            def __del__(self):
                finalized.append(self.real)
                if len(finalized) == 1:
                    inner.append(builder.build_select_query("t", None, filters))

        class Types:
            pass

        for name in ("eq", "ne", "gt", "lt", "gte", "lte", "like"):
            setattr(Types, name, Member(getattr(MatchType, name)))
        sqlcraft.InferenceDatabaseRecordsMatchType = Types
        assert builder.build_select_query("t", None, filters) == expected
        Types.eq = Member(MatchType.eq)
        assert builder.build_select_query("t", None, filters) == expected
        assert inner == [expected], inner
        assert finalized == [MatchType.eq], finalized
        # Rebinding the name reaches the next call.
        sqlcraft.InferenceDatabaseRecordsMatchType = MatchType
        assert builder.build_select_query("t", None, filters) == expected
        Types.eq = None
        sqlcraft.InferenceDatabaseRecordsMatchType = Types
        assert raised_by(lambda: builder.build_select_query("t", None, filters)) == (
            ValueError, f"Unsupported match type: {MatchType.eq}")
    """,
    # A module-level exception name rebound to anything: the raise statement's
    # own outcome, never SystemError.
    "exception name rebound to a non-exception": """
        from halvin.inference_services import models

        records = models.InferenceDatabaseRecords()
        records._is_select_query = False

        class NotAnError:
            pass

        class Odd(Exception):
            def __new__(cls):
                return 42

        for value in (42, "EmptyDataError", None, NotAnError, NotAnError(), ValueError, KeyError("k"), Odd):
            models.EmptyDataError = value
            assert raised_by(records.to_dict) == python_raise(value), value
        del models.EmptyDataError
        assert raised_by(records.to_dict) == (NameError, "name 'EmptyDataError' is not defined")
    """,
    # The `with` block of model_validate_file looks __enter__ and __exit__ up
    # on the type, as the statement does (not on the metaclass, not on the
    # instance), and __exit__ sees the error being handled.
    "with block: lookups and the error seen by __exit__": """
        modelbridge.PYDANTIC_V2 = True

        class Meta(type):
            def __enter__(cls):
                return cls

            def __exit__(cls, *exc):
                return False

        class OnMetaclass(metaclass=Meta):
            pass

        class OnInstance:
            def __init__(self):
                self.__enter__ = lambda: self
                self.__exit__ = lambda *exc: False

        class EnterOnly:
            def __enter__(self):
                return self

        def python_with(manager):
            def statement():
                with manager:
                    pass
            return raised_by(statement)

        class Model:
            @classmethod
            def model_validate(cls, data):
                return data

        for make in (OnMetaclass, OnInstance, EnterOnly):
            modelbridge.open = lambda path, make=make: make()
            got = raised_by(lambda: modelbridge.model_validate_file(Model, "f.json"))
            assert got == python_with(make()), (make, got)

        class Failing(Exception):
            pass

        class Unreadable:
            def read(self, *args):
                raise Failing("unreadable")

        seen = []

        class Manager:
            def __enter__(self):
                return Unreadable()

            def __exit__(self, exc_type, exc, tb):
                seen.append((exc_type, exc, sys.exc_info()))
                return False

        modelbridge.open = lambda path: Manager()
        try:
            modelbridge.model_validate_file(Model, "f.json")
        except Failing as exc:
            error = exc
        else:
            raise AssertionError("the error must leave the block")
        (exc_type, exc, info), = seen
        assert exc_type is Failing and exc is error and info[:2] == (Failing, error), seen
        assert sys.exc_info() == (None, None, None)

        class Replacing(Manager):
            def __exit__(self, *exc):
                raise KeyError("from exit")

        modelbridge.open = lambda path: Replacing()
        try:
            modelbridge.model_validate_file(Model, "f.json")
        except KeyError as exc:
            assert isinstance(exc.__context__, Failing)
        else:
            raise AssertionError("__exit__'s error must leave the block")
    """,
    # A second copy of a native module's shared library (another name, or the same name
    # through another loader) is refused before it changes anything: the first module's
    # classes, the super() calls of its methods and its module-level names keep working,
    # and reload and re-import after removal from sys.modules give the first module back.
    "second load of a native module's shared library": """
        import importlib, importlib.util
        from halvin.common.schemas import DatabaseType
        from halvin.inference_services.schemas import InferenceDatabaseRecordsSorting as Sorting

        def builds():
            builder = sqlcraft.DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
            assert builder.validate_custom_query('SELECT "a"') is True
            filters = [Filter(column_name="a", match_type=MatchType.eq, match_value=1)]
            assert builder.build_select_query("t", Sorting(column_name="c", order_type="asc"), filters, 1, 2) == (
                'SELECT * FROM "t" WHERE "a" = :filter_value_0 ORDER BY "c" asc LIMIT 1 OFFSET 2',
                {"filter_value_0": 1})
            assert sqlcraft.MySQLQueryBuilder().build_select_query("t", offset=5)[0] == (
                "SELECT * FROM `t` LIMIT 18446744073709551615 OFFSET 5")

        def load_copy(name, path):
            spec = importlib.util.spec_from_file_location(name, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module

        builds()
        for dotted in NATIVE_MODULES:
            module = importlib.import_module(dotted)
            for name in (dotted.rpartition(".")[2], dotted):
                registered = sys.modules.get(name)
                outcome = raised_by(lambda: load_copy(name, module.__file__))
                assert outcome is not None and outcome[0] is ImportError and "already loaded" in outcome[1], (
                    name, outcome)
                assert sys.modules.get(name) is registered and sys.modules[dotted] is module
        builds()
        assert importlib.reload(sqlcraft) is sqlcraft
        del sys.modules["halvin.inference_services.sqlcraft"]
        assert importlib.import_module("halvin.inference_services.sqlcraft") is sqlcraft
        builds()
    """,
    # The copy's own imports would fail halfway (one of them is blocked): refused first all
    # the same, so the first module's names stay bound.
    "second load of a shared library whose imports fail halfway": """
        import importlib.util
        from halvin.inference_services.schemas import InferenceDatabaseRecordsSorting as Sorting

        spec = importlib.util.spec_from_file_location("sqlcraft", sqlcraft.__file__)
        schemas = sys.modules["halvin.inference_services.schemas"]
        sys.modules["halvin.inference_services.schemas"] = None
        try:
            outcome = raised_by(lambda: importlib.util.module_from_spec(spec))
        finally:
            sys.modules["halvin.inference_services.schemas"] = schemas
        assert outcome is not None and outcome[0] is ImportError and "already loaded" in outcome[1], outcome
        assert "sqlcraft" not in sys.modules
        builder = sqlcraft.PostgreSQLQueryBuilder()
        assert builder.build_select_query("t", Sorting(column_name="c", order_type="desc")) == (
            'SELECT * FROM "t" ORDER BY "c" desc', {})
        assert builder.build_schema_query("t").count("'t'") == 1
    """,
    # With builtins.open gone, the name is as undefined as in Python code.
    "builtins.open deleted": """
        modelbridge.PYDANTIC_V2 = True
        del builtins.open

        class Model:
            pass

        assert raised_by(lambda: modelbridge.model_validate_file(Model, "f.json")) == (
            NameError, "name 'open' is not defined")
    """,
}


@pytest.mark.parametrize("dev_mode", [False, True], ids=["plain", "dev"])
@pytest.mark.parametrize("case", list(CASES))
def test_reentrant_python_code(case, dev_mode, tmp_path):
    script = COMMON + textwrap.dedent(CASES[case]) + "\nprint('done')\n"
    command = [sys.executable, "-X", "faulthandler"] + (["-X", "dev"] if dev_mode else []) + ["-c", script]
    child = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, env=child_env(),
                           timeout=600)
    assert child.returncode == 0 and child.stdout.strip().endswith("done"), (
        f"exit status {child.returncode}\n{child.stdout}\n{child.stderr}")
