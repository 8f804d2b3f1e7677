"""The sqlcraft module as the interpreter sees it: names, classes, aliases, overrides."""

import abc
import inspect
import typing

import pytest

import halvin.inference_services.sqlcraft as sqlcraft
from halvin.common.schemas import DatabaseType
from halvin.inference_services import schemas
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType as M,
    InferenceDatabaseRecordsSorting,
)
from halvin.inference_services.values import InferenceDatabaseRecordsSortOrderType as O
from tests.support import blocks_left_behind

DIALECTS = ["PostgreSQLQueryBuilder", "MySQLQueryBuilder", "MSSQLQueryBuilder", "OracleQueryBuilder",
            "TiberoQueryBuilder"]


def test_module_binds_its_names_in_order():
    names = [n for n in vars(sqlcraft) if not n.startswith("__")]
    assert names == [
        "ABC", "abstractmethod", "Any", "Dict", "Optional", "Tuple", "Union", "List", "Type",
        "InferenceDatabaseRecordsFilter", "InferenceDatabaseRecordsSorting", "DatabaseType",
        "InferenceDatabaseRecordsMatchType", "DBQueryBuilder", *DIALECTS, "ConcreteQueryBuilder", "BuilderType",
        "DBQueryBuilderFactory",
    ]
    assert sqlcraft.ABC is abc.ABC and sqlcraft.abstractmethod is abc.abstractmethod
    assert sqlcraft.Union is typing.Union and sqlcraft.Type is typing.Type
    assert sqlcraft.InferenceDatabaseRecordsMatchType is schemas.InferenceDatabaseRecordsMatchType
    assert sqlcraft.DatabaseType is DatabaseType


@pytest.mark.parametrize("name, base, doc, own", [
    ("DBQueryBuilder", abc.ABC, "Abstract base class for database-specific query builders",
     ["__init__", "validate_custom_query", "build_select_query", "build_schema_query", "quote_identifier",
      "get_operator", "add_pagination"]),
    ("PostgreSQLQueryBuilder", sqlcraft.DBQueryBuilder, None,
     ["__init__", "validate_custom_query", "build_schema_query"]),
    ("MySQLQueryBuilder", sqlcraft.DBQueryBuilder, None,
     ["__init__", "validate_custom_query", "build_schema_query", "add_pagination"]),
    ("MSSQLQueryBuilder", sqlcraft.DBQueryBuilder, None,
     ["__init__", "validate_custom_query", "build_schema_query", "add_pagination", "quote_identifier"]),
    ("OracleQueryBuilder", sqlcraft.DBQueryBuilder, None,
     ["__init__", "validate_custom_query", "build_schema_query", "add_pagination"]),
    ("TiberoQueryBuilder", sqlcraft.OracleQueryBuilder, "Tibero uses Oracle-compatible syntax", []),
])
def test_classes(name, base, doc, own):
    cls = getattr(sqlcraft, name)
    assert cls.__bases__ == (base,)
    assert type(cls) is abc.ABCMeta
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("halvin.inference_services.sqlcraft", name, doc)
    assert [n for n in vars(cls) if not n.startswith("_") or n == "__init__"] == own
    for method in own:
        assert vars(cls)[method].__qualname__ == f"{name}.{method}"


@pytest.mark.parametrize("name, quote, paging, ilike", [
    ("PostgreSQLQueryBuilder", '"', True, True),
    ("MySQLQueryBuilder", "`", True, False),
    ("MSSQLQueryBuilder", "[", True, False),
    ("OracleQueryBuilder", "", False, False),
    ("TiberoQueryBuilder", "", False, False),
])
def test_builder_attributes_in_order(name, quote, paging, ilike):
    assert vars(getattr(sqlcraft, name)()) == {"identifier_quote": quote, "supports_limit_offset": paging,
                                               "use_ilike": ilike}
    assert list(vars(getattr(sqlcraft, name)())) == ["identifier_quote", "supports_limit_offset", "use_ilike"]


def test_only_the_schema_query_is_abstract():
    assert sqlcraft.DBQueryBuilder.__abstractmethods__ == frozenset({"build_schema_query"})
    assert vars(sqlcraft.DBQueryBuilder)["build_schema_query"].__isabstractmethod__ is True
    for name in DIALECTS:
        assert getattr(sqlcraft, name).__abstractmethods__ == frozenset()

    class Incomplete(sqlcraft.DBQueryBuilder):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Incomplete()


@pytest.mark.parametrize("owner, method, doc", [
    ("DBQueryBuilder", "validate_custom_query",
     "\n        Validate if custom query is safe to execute\n\n        Parameters\n        ----------\n"
     "        query : str\n            Custom SQL query to validate\n\n        Returns\n        -------\n"
     "        bool\n            True if query is safe, False otherwise\n        "),
    ("DBQueryBuilder", "build_select_query", "Common query building logic for all RDBs"),
    ("DBQueryBuilder", "build_schema_query", "Build query to fetch table schema information"),
    ("DBQueryBuilder", "quote_identifier", "Quote database identifiers"),
    ("DBQueryBuilder", "get_operator", "Get comparison operator"),
    ("DBQueryBuilder", "add_pagination", "Add pagination clauses"),
    ("DBQueryBuilder", "__init__", None),
    ("PostgreSQLQueryBuilder", "validate_custom_query", "PostgreSQL specific query validation"),
    ("MySQLQueryBuilder", "validate_custom_query", "MySQL specific query validation"),
    ("MSSQLQueryBuilder", "validate_custom_query", "MSSQL specific query validation"),
    ("OracleQueryBuilder", "validate_custom_query", "Oracle specific query validation"),
    ("OracleQueryBuilder", "build_schema_query",
     "\n        Build query to fetch table schema information for Oracle\n\n        Parameters\n        ----------\n"
     "        table_name : str\n            Name of the table to get schema for\n\n        Returns\n        -------\n"
     "        str\n            SQL query to fetch schema information\n        "),
    ("PostgreSQLQueryBuilder", "build_schema_query", None),
    ("MySQLQueryBuilder", "add_pagination", None),
    ("MSSQLQueryBuilder", "add_pagination", None),
    ("MSSQLQueryBuilder", "quote_identifier", None),
    ("OracleQueryBuilder", "add_pagination", None),
])
def test_docstrings(owner, method, doc):
    assert vars(getattr(sqlcraft, owner))[method].__doc__ == doc


def test_signatures():
    base = sqlcraft.DBQueryBuilder
    Sorting, Filter = InferenceDatabaseRecordsSorting, InferenceDatabaseRecordsFilter
    select = inspect.signature(base.build_select_query)
    assert str(select).startswith("(self, table: str, sorting: ")
    assert list(select.parameters) == ["self", "table", "sorting", "filters", "limit", "offset"]
    assert [p.default for p in list(select.parameters.values())[2:]] == [None] * 4
    hints = typing.get_type_hints(base.build_select_query)
    assert hints["sorting"] == typing.Optional[typing.Union[Sorting, typing.List[Sorting]]]
    assert hints["filters"] == typing.Optional[typing.List[Filter]]
    assert hints["return"] == typing.Tuple[str, typing.Dict[str, typing.Any]]
    # Compared with a Python function's: typing spells Optional differently before 3.9.
    def add_pagination(self, query: str, limit: typing.Optional[int], offset: typing.Optional[int]) -> str: ...

    assert str(inspect.signature(base.add_pagination)) == str(inspect.signature(add_pagination))
    assert str(inspect.signature(sqlcraft.MSSQLQueryBuilder.add_pagination)) == str(
        inspect.signature(base.add_pagination))
    assert str(inspect.signature(base.get_operator)) == (
        "(self, match_type: halvin.inference_services.values.InferenceDatabaseRecordsMatchType) -> str")
    assert str(inspect.signature(sqlcraft.DBQueryBuilderFactory.get_builder)).startswith(
        "(db_type: halvin.common.values.DatabaseType) -> Union[")


def test_aliases_are_typing_objects():
    classes = tuple(getattr(sqlcraft, n) for n in
                    ["PostgreSQLQueryBuilder", "MySQLQueryBuilder", "OracleQueryBuilder", "MSSQLQueryBuilder",
                     "TiberoQueryBuilder"])
    assert typing.get_origin(sqlcraft.ConcreteQueryBuilder) is typing.Union
    assert typing.get_args(sqlcraft.ConcreteQueryBuilder) == classes
    assert sqlcraft.BuilderType == typing.Type[sqlcraft.ConcreteQueryBuilder]


def test_factory_class():
    factory = sqlcraft.DBQueryBuilderFactory
    assert factory.__bases__ == (object,)
    assert factory.__doc__ == "Factory class for creating database-specific query builders"
    assert [n for n in vars(factory) if not n.startswith("__")] == ["_builders", "ConcreteQueryBuilder", "get_builder"]
    assert factory.__annotations__ == {"_builders": typing.Dict[DatabaseType, sqlcraft.BuilderType]}
    assert list(factory._builders.items()) == [
        (DatabaseType.postgresql, sqlcraft.PostgreSQLQueryBuilder),
        (DatabaseType.mysql, sqlcraft.MySQLQueryBuilder),
        (DatabaseType.oracle, sqlcraft.OracleQueryBuilder),
        (DatabaseType.mssql, sqlcraft.MSSQLQueryBuilder),
        (DatabaseType.tibero, sqlcraft.TiberoQueryBuilder),
    ]
    assert factory.ConcreteQueryBuilder is sqlcraft.ConcreteQueryBuilder
    assert isinstance(vars(factory)["get_builder"], classmethod)


def test_get_builder_reads_the_table_of_the_class_it_is_called_on():
    class OnlyPostgres(sqlcraft.DBQueryBuilderFactory):
        _builders = {DatabaseType.postgresql: sqlcraft.MySQLQueryBuilder}

    assert type(OnlyPostgres.get_builder(DatabaseType.postgresql)) is sqlcraft.MySQLQueryBuilder
    with pytest.raises(ValueError, match="^Unsupported database type: oracle$"):
        OnlyPostgres.get_builder(DatabaseType.oracle)


def filters():
    return [InferenceDatabaseRecordsFilter(column_name="a", match_type=M.eq, match_value=1),
            InferenceDatabaseRecordsFilter(column_name="b", match_type=M.like, match_value="x")]


def test_python_subclass_overrides_are_called_by_the_select():
    class Shouting(sqlcraft.PostgreSQLQueryBuilder):
        def quote_identifier(self, identifier):
            return f"<{identifier.upper()}>"

        def get_operator(self, match_type):
            return "IS"

        def add_pagination(self, query, limit, offset):
            return f"{query} /* {limit}, {offset} */"

    text, binds = Shouting().build_select_query(
        "t", InferenceDatabaseRecordsSorting(column_name="c", order_type=O.asc), filters(), 5.7, None)
    assert text == "SELECT * FROM <T> WHERE <A> IS :filter_value_0 AND <B> ILIKE :filter_value_1 ORDER BY <C> asc /* 5, None */"
    assert binds == {"filter_value_0": 1, "filter_value_1": "%x%"}


def test_overrides_of_the_builders_own_operations_reach_the_other_dialects():
    class Sorted(sqlcraft.MSSQLQueryBuilder):
        def quote_identifier(self, identifier):
            return super().quote_identifier(identifier.lower())

    class Chained(sqlcraft.TiberoQueryBuilder):
        def add_pagination(self, query, limit, offset):
            return "(" + super().add_pagination(query, limit, offset).strip() + ")"

    assert Sorted().build_select_query("LOGS", limit=1)[0] == (
        "SELECT * FROM [logs] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY")
    assert Chained().build_select_query("t", offset=2)[0].startswith("(SELECT * FROM (\n")


class Between(sqlcraft.DBQueryBuilder):
    """Placed between a dialect and the base in a subclass's MRO; records what reaches it."""

    seen = []

    def __init__(self):
        Between.seen.append("__init__")
        super().__init__()

    def validate_custom_query(self, query):
        Between.seen.append("validate_custom_query")
        return super().validate_custom_query(query)

    def add_pagination(self, query, limit, offset):
        Between.seen.append("add_pagination")
        return super().add_pagination(query, limit, offset)


@pytest.mark.parametrize("dialect, reached", [
    ("PostgreSQLQueryBuilder", ["__init__", "validate_custom_query", "add_pagination"]),
    ("MySQLQueryBuilder", ["__init__", "validate_custom_query", "add_pagination"]),
    # Their own paging is complete and calls no other.
    ("MSSQLQueryBuilder", ["__init__", "validate_custom_query"]),
    ("OracleQueryBuilder", ["__init__", "validate_custom_query"]),
    ("TiberoQueryBuilder", ["__init__", "validate_custom_query"]),
])
def test_dialect_operations_call_the_next_class_in_the_mro(dialect, reached):
    class Builder(getattr(sqlcraft, dialect), Between):
        pass

    Between.seen = []
    builder = Builder()
    assert builder.validate_custom_query("SELECT 1")
    builder.build_select_query("t", limit=1, offset=5)
    assert Between.seen == reached


@pytest.mark.parametrize("operation, call, args", [
    ("__init__", lambda cls: cls(), ()),
    ("validate_custom_query", lambda cls: cls().validate_custom_query("SELECT 1"), ("SELECT 1",)),
])
@pytest.mark.parametrize("dialect", DIALECTS)
def test_a_patched_base_operation_is_reached_from_every_dialect(monkeypatch, dialect, operation, call, args):
    original = getattr(sqlcraft.DBQueryBuilder, operation)
    seen = []

    def patched(self, *arguments):
        seen.append(arguments)
        return original(self, *arguments)

    monkeypatch.setattr(sqlcraft.DBQueryBuilder, operation, patched)
    call(getattr(sqlcraft, dialect))
    assert seen == [args]


@pytest.mark.parametrize("call", [
    lambda b: b.build_select_query("t", offset=5)[0],
    lambda b: b.add_pagination("SELECT * FROM `t`", None, 5),
])
def test_mysql_paging_reaches_a_patched_base_paging(monkeypatch, call):
    seen = []

    def patched(self, query, limit, offset):
        seen.append((query, limit, offset))
        return "paged"

    monkeypatch.setattr(sqlcraft.DBQueryBuilder, "add_pagination", patched)
    assert call(sqlcraft.MySQLQueryBuilder()) == "paged"
    # MySQL's own part (a limit for a lone offset) comes first.
    assert seen == [("SELECT * FROM `t`", 18446744073709551615, 5)]


def test_mysql_paging_in_a_subclass_of_two_dialects_continues_in_the_other():
    class Both(sqlcraft.MySQLQueryBuilder, sqlcraft.MSSQLQueryBuilder):
        pass

    assert Both().build_select_query("t", offset=5)[0] == (
        "SELECT * FROM [t] ORDER BY (SELECT NULL) OFFSET 5 ROWS FETCH NEXT 18446744073709551615 ROWS ONLY")


def test_an_instance_attribute_shadows_a_native_operation():
    builder = sqlcraft.MySQLQueryBuilder()
    builder.quote_identifier = lambda identifier: identifier * 2
    assert builder.build_select_query("t")[0] == "SELECT * FROM tt"
    del builder.quote_identifier
    assert builder.build_select_query("t")[0] == "SELECT * FROM `t`"


def test_attributes_changed_on_an_instance_take_effect():
    builder = sqlcraft.PostgreSQLQueryBuilder()
    builder.identifier_quote = "'"
    builder.use_ilike = 0
    builder.supports_limit_offset = []
    assert builder.build_select_query("it's", filters=filters()[1:], limit=1)[0] == (
        "SELECT * FROM 'it''s' WHERE 'b' LIKE :filter_value_0")
    builder.identifier_quote = 7
    with pytest.raises(TypeError, match="^value 'identifier_quote' must be str or None, not int$"):
        builder.quote_identifier("t")


def _set_quote(builder):
    builder.identifier_quote = "'"


def _replace_dict(builder):
    builder.__dict__ = dict(vars(builder), identifier_quote="`")


def _override_on_class(builder):
    type(builder).quote_identifier = lambda self, identifier: f"<{identifier}>"


def _shadow_on_instance(builder):
    builder.quote_identifier = lambda identifier: f"[{identifier}]"


@pytest.mark.parametrize("change, text", [
    (_set_quote, """SELECT * FROM "t" WHERE 'a' = :filter_value_0 AND 'b' = :filter_value_1"""),
    (_replace_dict, """SELECT * FROM "t" WHERE `a` = :filter_value_0 AND `b` = :filter_value_1"""),
    (_override_on_class, """SELECT * FROM "t" WHERE <a> = :filter_value_0 AND <b> = :filter_value_1"""),
    (_shadow_on_instance, """SELECT * FROM "t" WHERE [a] = :filter_value_0 AND [b] = :filter_value_1"""),
])
def test_changes_made_during_a_select_take_effect_at_once(change, text):
    class Changing(sqlcraft.PostgreSQLQueryBuilder):
        def get_operator(self, match_type):
            change(self)
            return super().get_operator(match_type)

    records = [InferenceDatabaseRecordsFilter(column_name=c, match_type=M.eq, match_value=1) for c in "ab"]
    assert Changing().build_select_query("t", filters=records)[0] == text


def test_a_rebound_match_type_enumeration_is_read_at_call_time(monkeypatch):
    class Other:
        eq = "="
        ne = gt = lt = gte = lte = "unused"
        like = M.eq  # an eq filter now reads as a pattern

    builder = sqlcraft.PostgreSQLQueryBuilder()
    monkeypatch.setattr(sqlcraft, "InferenceDatabaseRecordsMatchType", Other)
    assert builder.build_select_query("t", filters=filters()[:1])[0] == 'SELECT * FROM "t" WHERE "a" ILIKE :filter_value_0'
    assert builder.get_operator("=") == "="
    monkeypatch.undo()
    assert builder.build_select_query("t", filters=filters()[:1])[0] == 'SELECT * FROM "t" WHERE "a" = :filter_value_0'


def test_repeated_calls_do_not_grow_memory():
    builders = [sqlcraft.DBQueryBuilderFactory.get_builder(t) for t in DatabaseType]
    sorting = [InferenceDatabaseRecordsSorting(column_name="c", order_type=O.desc)]
    records = filters() + [InferenceDatabaseRecordsFilter(column_name="é", match_type=M.gte, match_value=2)]

    def round_trip():
        for builder in builders:
            builder.build_select_query("tbl", sorting, records, 10, 20)
            builder.build_schema_query("it's")
            builder.validate_custom_query('"a"')
            builder.get_operator(M.ne)
        try:
            builders[3].quote_identifier("no good")
        except ValueError:
            pass

    assert blocks_left_behind(round_trip, 20_000, warmup=1000) < 1000
