"""The SQL text and bind values of every dialect builder, byte for byte."""

import sys

import pytest
import sqlalchemy as sa

sqlglot = pytest.importorskip("sqlglot")

from halvin.common.schemas import DatabaseType
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType as M,
    InferenceDatabaseRecordsSorting,
)
from halvin.inference_services.sqlcraft import (
    DBQueryBuilder,
    DBQueryBuilderFactory,
    MSSQLQueryBuilder,
    MySQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)
from halvin.inference_services.values import InferenceDatabaseRecordsSortOrderType as O


def flt(column, match_type, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match_type, match_value=value)


def key(column, order):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)


def oracle_paged(query, bound, offset):
    """The ROWNUM nesting around `query`, in the builder's layout."""
    return (
        "\n"
        "                SELECT * FROM (\n"
        "                    SELECT a.*, ROWNUM rnum FROM (\n"
        f"                        {query}\n"
        f"                    {bound}\n"
        f"                ) WHERE rnum > {offset}\n"
        "            "
    )


EVERY_MATCH_TYPE = [flt("a", M.eq, 1), flt("b", M.ne, 2), flt("c", M.gt, 3), flt("d", M.lt, 4),
                    flt("e", M.gte, 5), flt("f", M.lte, 6), flt("g", M.like, "x")]
EVERY_MATCH_TYPE_BINDS = {"filter_value_0": 1, "filter_value_1": 2, "filter_value_2": 3, "filter_value_3": 4,
                          "filter_value_4": 5, "filter_value_5": 6, "filter_value_6": "%x%"}


@pytest.mark.parametrize("builder, text", [
    (PostgreSQLQueryBuilder, 'SELECT * FROM "logs" WHERE "a" = :filter_value_0 AND "b" != :filter_value_1'
                             ' AND "c" > :filter_value_2 AND "d" < :filter_value_3 AND "e" >= :filter_value_4'
                             ' AND "f" <= :filter_value_5 AND "g" ILIKE :filter_value_6'),
    (MySQLQueryBuilder, "SELECT * FROM `logs` WHERE `a` = :filter_value_0 AND `b` != :filter_value_1"
                        " AND `c` > :filter_value_2 AND `d` < :filter_value_3 AND `e` >= :filter_value_4"
                        " AND `f` <= :filter_value_5 AND `g` LIKE :filter_value_6"),
    (MSSQLQueryBuilder, "SELECT * FROM [logs] WHERE [a] = :filter_value_0 AND [b] != :filter_value_1"
                        " AND [c] > :filter_value_2 AND [d] < :filter_value_3 AND [e] >= :filter_value_4"
                        " AND [f] <= :filter_value_5 AND [g] LIKE :filter_value_6"),
    (OracleQueryBuilder, "SELECT * FROM logs WHERE a = :filter_value_0 AND b != :filter_value_1"
                         " AND c > :filter_value_2 AND d < :filter_value_3 AND e >= :filter_value_4"
                         " AND f <= :filter_value_5 AND g LIKE :filter_value_6"),
])
def test_every_match_type(builder, text):
    assert builder().build_select_query("logs", filters=EVERY_MATCH_TYPE) == (text, EVERY_MATCH_TYPE_BINDS)


def test_the_worked_example():
    text, binds = PostgreSQLQueryBuilder().build_select_query(
        "t", key("c", O.desc), [flt("a", M.eq, 1), flt("b", M.like, "x")], 10, 20)
    assert text == ('SELECT * FROM "t" WHERE "a" = :filter_value_0 AND "b" ILIKE :filter_value_1'
                    ' ORDER BY "c" desc LIMIT 10 OFFSET 20')
    assert binds == {"filter_value_0": 1, "filter_value_1": "%x%"}
    assert list(binds) == ["filter_value_0", "filter_value_1"]


@pytest.mark.parametrize("value, bound", [
    ("x", "%x%"), (5, "%5%"), ("a%b", "%a%b%"), ("_", "%_%"), (None, "%None%"), (2.5, "%2.5%"),
])
def test_pattern_binds_the_text_form_between_percent_signs(value, bound):
    assert MySQLQueryBuilder().build_select_query("t", filters=[flt("c", M.like, value)])[1] == {
        "filter_value_0": bound}


def test_filter_values_are_bound_never_written():
    hostile = "1; DROP TABLE logs; --"
    text, binds = MySQLQueryBuilder().build_select_query(
        "t", filters=[flt("a", M.eq, hostile), flt("a", M.gt, hostile), flt("b", M.like, "'")])
    assert text == "SELECT * FROM `t` WHERE `a` = :filter_value_0 AND `a` > :filter_value_1 AND `b` LIKE :filter_value_2"
    assert binds == {"filter_value_0": hostile, "filter_value_1": hostile, "filter_value_2": "%'%"}


@pytest.mark.parametrize("sorting, order_by", [
    (None, ""),
    ([], ""),
    ((), ""),
    (key("c", O.desc), ' ORDER BY "c" desc'),
    ([key("c", O.desc)], ' ORDER BY "c" desc'),
    ([key("c", O.desc), key("a", O.asc), key("b", O.desc)], ' ORDER BY "c" desc, "a" asc, "b" desc'),
    ((key("c", O.asc), key("a", O.asc)), ' ORDER BY "c" asc, "a" asc'),
])
def test_sorting(sorting, order_by):
    assert PostgreSQLQueryBuilder().build_select_query("t", sorting) == ('SELECT * FROM "t"' + order_by, {})


def test_no_filters_and_an_empty_filter_list_add_no_where():
    builder = PostgreSQLQueryBuilder()
    assert builder.build_select_query("t") == ('SELECT * FROM "t"', {})
    assert builder.build_select_query("t", filters=[]) == ('SELECT * FROM "t"', {})


BASE_PAGING = [
    (None, None, ""),
    (10, None, " LIMIT 10"),
    (10, 20, " LIMIT 10 OFFSET 20"),
    (0, 0, " LIMIT 0 OFFSET 0"),
    (-1, -5, " LIMIT -1 OFFSET -5"),
    (2.9, 1.2, " LIMIT 2 OFFSET 1"),
    (10**20, None, " LIMIT 100000000000000000000"),
]


@pytest.mark.parametrize("builder, quoted", [(PostgreSQLQueryBuilder, '"t"'), (MySQLQueryBuilder, "`t`")])
@pytest.mark.parametrize("limit, offset, tail", BASE_PAGING)
def test_limit_offset_paging(builder, quoted, limit, offset, tail):
    assert builder().build_select_query("t", limit=limit, offset=offset)[0] == f"SELECT * FROM {quoted}{tail}"


@pytest.mark.parametrize("builder, tail", [
    (PostgreSQLQueryBuilder, " OFFSET 20"),
    # MySQL takes OFFSET only after LIMIT.
    (MySQLQueryBuilder, " LIMIT 18446744073709551615 OFFSET 20"),
])
def test_an_offset_alone(builder, tail):
    assert builder().add_pagination("SELECT 1", None, 20) == "SELECT 1" + tail


def test_base_paging_without_limit_offset_support_leaves_the_text():
    builder = PostgreSQLQueryBuilder()
    builder.supports_limit_offset = False
    query = "SELECT 1"
    assert builder.add_pagination(query, 10, 20) is query


@pytest.mark.parametrize("sorting, limit, offset, tail", [
    (None, None, None, ""),
    (None, 10, 20, " ORDER BY (SELECT NULL) OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"),
    (None, 10, None, " ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"),
    (None, None, 20, " ORDER BY (SELECT NULL) OFFSET 20 ROWS"),
    (None, 0, 0, " ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 0 ROWS ONLY"),
    (key("c", O.desc), 10, 20, " ORDER BY [c] desc OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"),
    (key("c", O.desc), 10, None, " ORDER BY [c] desc OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"),
    (key("c", O.desc), None, 20, " ORDER BY [c] desc OFFSET 20 ROWS"),
    (key("c", O.desc), None, None, " ORDER BY [c] desc"),
])
def test_mssql_paging_is_valid_tsql(sorting, limit, offset, tail):
    text = MSSQLQueryBuilder().build_select_query("t", sorting, limit=limit, offset=offset)[0]
    assert text == "SELECT * FROM [t]" + tail
    # sqlglot repairs OFFSET/FETCH that T-SQL would refuse; ours needs no repair.
    assert sqlglot.parse_one(text, read="tsql").sql("tsql") == text.replace(" desc", " DESC")


@pytest.mark.parametrize("query, has_order", [
    ("SELECT * FROM [t] ORDER BY [a]", True),
    ("select * from t order\n  by a", True),
    ("SELECT * FROM [ORDER BY]", False),
    ("SELECT * FROM [a]]ORDER BY]", False),
    ("SELECT * FROM t WHERE a = 'x ORDER BY y'", False),
    ('SELECT * FROM "ORDER BY"', False),
    ("SELECT * FROM (SELECT TOP 1 * FROM t ORDER BY a) s", False),
    ("SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t", False),
    ("SELECT * FROM t -- ORDER BY a\n", False),
    ("SELECT * FROM t /* ORDER BY a */", False),
    ("SELECT * FROM t_order by_x", False),
    ("SELECT * FROM t ORDER BYa", False),
])
def test_mssql_paging_adds_an_order_only_where_the_query_has_none(query, has_order):
    tail = " OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY"
    expected = query + ("" if has_order else " ORDER BY (SELECT NULL)") + tail
    assert MSSQLQueryBuilder().add_pagination(query, 5, None) == expected


@pytest.mark.parametrize("builder", [OracleQueryBuilder, TiberoQueryBuilder])
@pytest.mark.parametrize("limit, offset, tail", [
    (None, None, None),
    (10, 20, oracle_paged("SELECT * FROM t", ") a WHERE ROWNUM <= 30", 20)),
    (5, 0, oracle_paged("SELECT * FROM t", ") a WHERE ROWNUM <= 5", 0)),
    (10, None, oracle_paged("SELECT * FROM t", ") a WHERE ROWNUM <= 10", 0)),
    (None, 20, oracle_paged("SELECT * FROM t", ") a", 20)),
    (-3, -2, oracle_paged("SELECT * FROM t", ") a WHERE ROWNUM <= -5", -2)),
    (1, 2**63, oracle_paged("SELECT * FROM t", ") a WHERE ROWNUM <= 9223372036854775809", 2**63)),
])
def test_oracle_paging_nests_rownum(builder, limit, offset, tail):
    text = builder().build_select_query("t", limit=limit, offset=offset)[0]
    assert text == (tail or "SELECT * FROM t")


@pytest.mark.parametrize("limit, offset, canonical", [
    (10, 20, "SELECT * FROM (SELECT a.*, ROWNUM AS rnum FROM (SELECT * FROM t ORDER BY c DESC) a"
             " WHERE ROWNUM <= 30) WHERE rnum > 20"),
    (10, None, "SELECT * FROM (SELECT a.*, ROWNUM AS rnum FROM (SELECT * FROM t ORDER BY c DESC) a"
               " WHERE ROWNUM <= 10) WHERE rnum > 0"),
    (None, 20, "SELECT * FROM (SELECT a.*, ROWNUM AS rnum FROM (SELECT * FROM t ORDER BY c DESC) a)"
               " WHERE rnum > 20"),
])
def test_oracle_paging_parses_as_oracle(limit, offset, canonical):
    text = OracleQueryBuilder().build_select_query("t", key("c", O.desc), limit=limit, offset=offset)[0]
    assert sqlglot.parse_one(text, read="oracle").sql("oracle") == canonical


def test_tibero_texts_are_oracle_texts():
    args = dict(table="t", sorting=key("c", O.asc), filters=[flt("a", M.like, 1)], limit=3, offset=4)
    assert TiberoQueryBuilder().build_select_query(**args) == OracleQueryBuilder().build_select_query(**args)
    assert TiberoQueryBuilder().build_schema_query("t") == OracleQueryBuilder().build_schema_query("t")


POSTGRES_SCHEMA = (
    "\n"
    "            SELECT column_name, data_type, is_nullable\n"
    "            FROM information_schema.columns\n"
    "            WHERE table_name = {}\n"
    "              AND table_schema = (\n"
    "                  SELECT n.nspname\n"
    "                  FROM pg_catalog.pg_class c\n"
    "                  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "                  WHERE c.oid = to_regclass(quote_ident(columns.table_name))\n"
    "              )\n"
    "            ORDER BY ordinal_position\n"
    "        "
)
MYSQL_SCHEMA = (
    "\n"
    "            SELECT column_name, data_type,\n"
    "                   IF(is_nullable = 'YES', 'true', 'false') as is_nullable\n"
    "            FROM information_schema.columns\n"
    "            WHERE table_name = {}\n"
    "              AND table_schema = DATABASE()\n"
    "            ORDER BY ordinal_position\n"
    "        "
)
MSSQL_SCHEMA = (
    "\n"
    "            SELECT COLUMN_NAME as column_name,\n"
    "                   DATA_TYPE as data_type,\n"
    "                   CASE WHEN IS_NULLABLE = 'YES' THEN 'true' ELSE 'false' END as is_nullable\n"
    "            FROM INFORMATION_SCHEMA.COLUMNS\n"
    "            WHERE TABLE_NAME = N{}\n"
    "              AND TABLE_SCHEMA = OBJECT_SCHEMA_NAME(OBJECT_ID(QUOTENAME(TABLE_NAME)))\n"
    "            ORDER BY ORDINAL_POSITION\n"
    "        "
)
ORACLE_SCHEMA = (
    "\n"
    "            SELECT\n"
    "                column_name,\n"
    "                data_type,\n"
    "                CASE\n"
    "                    WHEN nullable = 'Y' THEN 'true'\n"
    "                    ELSE 'false'\n"
    "                END as is_nullable\n"
    "            FROM all_tab_columns\n"
    "            WHERE table_name = UPPER({})\n"
    "              AND owner = SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA')\n"
    "            ORDER BY column_id\n"
    "        "
)


def string_literal(dialect, name):
    """The name as one string literal of the catalogue query. PostgreSQL and MySQL servers
    may or may not read a backslash as an escape, so a name holding one takes a form that
    reads the same either way."""
    body = name.replace("'", "''")
    if "\\" in name and dialect == "postgresql":
        return "E'" + body.replace("\\", "\\\\") + "'"
    if "\\" in name and dialect == "mysql":
        return "_utf8mb4 X'" + name.encode().hex().upper() + "'"
    return "'" + body + "'"


# Every dialect's catalogue query, with the dialect whose string literals it writes.
each_schema_query = pytest.mark.parametrize("builder, template, dialect", [
    (PostgreSQLQueryBuilder, POSTGRES_SCHEMA, "postgresql"),
    (MySQLQueryBuilder, MYSQL_SCHEMA, "mysql"),
    (MSSQLQueryBuilder, MSSQL_SCHEMA, "mssql"),
    (OracleQueryBuilder, ORACLE_SCHEMA, "oracle"),
    (TiberoQueryBuilder, ORACLE_SCHEMA, "oracle"),
])


@each_schema_query
@pytest.mark.parametrize("table, literals", [
    ("inference_logs", {}),
    ("it's", {}),
    ("x'; DROP TABLE t; --", {}),
    ("ünïcode", {}),
    ("back\\slash'", {"postgresql": "E'back\\\\slash'''", "mysql": "_utf8mb4 X'6261636B5C736C61736827'"}),
    ("\\", {"postgresql": "E'\\\\'", "mysql": "_utf8mb4 X'5C'"}),
])
def test_schema_queries(builder, template, dialect, table, literals):
    # Without a backslash every dialect writes the name between single quotes, each quote doubled.
    literal = literals.get(dialect, "'" + table.replace("'", "''") + "'")
    assert builder().build_schema_query(table) == template.format(literal)


@pytest.mark.parametrize("builder, dialect, other_strings", [
    (PostgreSQLQueryBuilder, "postgres", []),
    (MySQLQueryBuilder, "mysql", []),
    (MSSQLQueryBuilder, "tsql", []),
    pytest.param(OracleQueryBuilder, "oracle", ["USERENV", "CURRENT_SCHEMA"], marks=pytest.mark.skipif(
        sys.version_info < (3, 9),
        reason="sqlglot's releases for CPython 3.8 read NULLABLE in Oracle's column list as a type name and fail",
    )),
])
def test_schema_queries_parse_in_their_dialect(builder, dialect, other_strings):
    tree = sqlglot.parse_one(builder().build_schema_query("it's"), read=dialect)
    assert [e.alias_or_name.lower() for e in tree.expressions] == ["column_name", "data_type", "is_nullable"]
    # The table name is one string, whole, in the condition.
    where = tree.args["where"]
    strings = [text.this for text in where.find_all(sqlglot.exp.Literal, sqlglot.exp.National)]
    assert sorted(strings) == sorted(["it's"] + other_strings)


@pytest.mark.parametrize("builder, name, quoted", [
    (PostgreSQLQueryBuilder, "logs", '"logs"'),
    (PostgreSQLQueryBuilder, 'a"b""c', '"a""b""""c"'),
    (PostgreSQLQueryBuilder, "schema.table", '"schema.table"'),
    (PostgreSQLQueryBuilder, "", '""'),
    (PostgreSQLQueryBuilder, "a:b", '"a:b"'),
    (MySQLQueryBuilder, "a`b", "`a``b`"),
    (MySQLQueryBuilder, 'a"b', '`a"b`'),
    (MSSQLQueryBuilder, "logs", "[logs]"),
    (MSSQLQueryBuilder, "a]b", "[a]]b]"),
    (MSSQLQueryBuilder, "a[b", "[a[b]"),
    (OracleQueryBuilder, "logs", "logs"),
    (OracleQueryBuilder, "owner.LOGS_2$#", "owner.LOGS_2$#"),
    (OracleQueryBuilder, "ünï_1", "ünï_1"),
    (OracleQueryBuilder, "a٣", "a٣"),
    (TiberoQueryBuilder, "a.b.c", "a.b.c"),
])
def test_quote_identifier(builder, name, quoted):
    assert builder().quote_identifier(name) == quoted


@pytest.mark.parametrize("name", ["", "1abc", "_a", "a..b", ".a", "a.", "a b", 'a"b', "a-b", "a;b", "a/*", "a:b"])
def test_bare_names_must_be_plain_identifiers(name):
    with pytest.raises(ValueError) as info:
        OracleQueryBuilder().quote_identifier(name)
    assert str(info.value) == f"Invalid identifier: {name!r}"


def test_a_bare_table_or_column_that_is_no_plain_identifier_stops_the_select():
    with pytest.raises(ValueError, match="Invalid identifier: 'a b'"):
        OracleQueryBuilder().build_select_query("a b")
    with pytest.raises(ValueError, match="Invalid identifier: 'x--'"):
        TiberoQueryBuilder().build_select_query("t", filters=[flt("x--", M.eq, 1)])


@pytest.mark.parametrize("builder, name, quoted", [
    (PostgreSQLQueryBuilder, "a:b", '"a\\:b"'),
    (MySQLQueryBuilder, "c :filter_value_0", "`c \\:filter_value_0`"),
    (MSSQLQueryBuilder, "x::y", "[x\\:\\:y]"),
    (PostgreSQLQueryBuilder, "a\\:b", '"a\\\\:b"'),
    (PostgreSQLQueryBuilder, "a: b", '"a\\: b"'),
])
def test_colons_in_names_stay_out_of_the_placeholder_syntax(builder, name, quoted):
    text, binds = builder().build_select_query(name, filters=[flt(name, M.eq, 1)])
    assert text == f"SELECT * FROM {quoted} WHERE {quoted} = :filter_value_0"
    assert binds == {"filter_value_0": 1}


# Names that text() could misread: placeholders inside them, colons in runs and at either end,
# backslashes before colons, and word characters beyond ASCII after a colon.
TEXT_CLAUSE_NAMES = [":a:", ":0:", ":filter_value_0:", ":filter_value_1", "a\\::b", "a::b", "::", ":::x",
                     "\\", "\\:", "\\\\:", ":\\", "a:", ":a", "x\\:y:z", ":ä:", ":_", "a: :b", "'", ":'x"]


@pytest.mark.parametrize("builder", [PostgreSQLQueryBuilder, MySQLQueryBuilder, MSSQLQueryBuilder])
@pytest.mark.parametrize("name", TEXT_CLAUSE_NAMES)
def test_text_clause_reads_every_name_whole(builder, name):
    b = builder()
    text, binds = b.build_select_query(name, [key(name, O.asc)], [flt(name, M.eq, 1), flt("k", M.like, 2)])
    compiled = sa.text(text).compile()
    q = b.quote_identifier
    assert str(compiled) == (f"SELECT * FROM {q(name)} WHERE {q(name)} = :filter_value_0 AND {q('k')}"
                             f" {'ILIKE' if b.use_ilike else 'LIKE'} :filter_value_1 ORDER BY {q(name)} asc")
    assert list(compiled.params) == list(binds) == ["filter_value_0", "filter_value_1"]


@each_schema_query
@pytest.mark.parametrize("name", TEXT_CLAUSE_NAMES)
def test_text_clause_reads_every_schema_query_whole(builder, template, dialect, name):
    compiled = sa.text(builder().build_schema_query(name)).compile()
    assert str(compiled) == template.format(string_literal(dialect, name))
    assert compiled.params == {}


@pytest.mark.parametrize("direction", ["desc; DROP TABLE t", "", "ascending", "asc desc"])
def test_sort_direction_must_be_a_direction(direction):
    class Order:
        value = direction

    class Record:
        column_name = "c"
        order_type = Order()

    with pytest.raises(ValueError) as info:
        PostgreSQLQueryBuilder().build_select_query("t", [Record()])
    assert str(info.value) == f"Unsupported sort order: {direction}"


def test_sort_direction_is_written_as_given():
    class Order:
        value = "DESC"

    class Record:
        column_name = "c"
        order_type = Order()

    assert PostgreSQLQueryBuilder().build_select_query("t", [Record()])[0] == 'SELECT * FROM "t" ORDER BY "c" DESC'


@pytest.mark.parametrize("builder, query, accepted", [
    (PostgreSQLQueryBuilder, "", True),
    (PostgreSQLQueryBuilder, 'SELECT "a" FROM t', True),
    (PostgreSQLQueryBuilder, 'SELECT "a" FROM t WHERE b = \'"\'', False),
    (PostgreSQLQueryBuilder, "SELECT `a FROM t; DROP TABLE t", True),
    (MySQLQueryBuilder, "SELECT `a`, `b` FROM t", True),
    (MySQLQueryBuilder, "SELECT `a FROM t", False),
    (MySQLQueryBuilder, 'SELECT "a FROM t', True),
    (MSSQLQueryBuilder, "SELECT [a] FROM t", False),
    (MSSQLQueryBuilder, "SELECT [a], [b] FROM t", True),
    (MSSQLQueryBuilder, "SELECT [a]], [b] FROM t", False),
    (MSSQLQueryBuilder, "SELECT a]] FROM t", False),
    (OracleQueryBuilder, 'SELECT "a FROM t', True),
    (TiberoQueryBuilder, "anything at all [`\"", True),
])
def test_validate_custom_query(builder, query, accepted):
    assert builder().validate_custom_query(query) is accepted


def test_base_validation_counts_the_builders_own_quote():
    builder = OracleQueryBuilder()
    builder.identifier_quote = "'"
    assert builder.validate_custom_query("SELECT 'a'") is True
    assert builder.validate_custom_query("SELECT 'a") is False


@pytest.mark.parametrize("match_type, operator", [
    (M.eq, "="), (M.ne, "!="), (M.gt, ">"), (M.lt, "<"), (M.gte, ">="), (M.lte, "<="), (M.like, "LIKE"),
    ("gte", ">="),  # found by hash and equality, as a dictionary finds it
])
def test_get_operator(match_type, operator):
    assert MySQLQueryBuilder().get_operator(match_type) == operator


@pytest.mark.parametrize("match_type, shown", [("between", "between"), (None, "None"), (7, "7")])
def test_get_operator_refuses_other_values(match_type, shown):
    with pytest.raises(ValueError) as info:
        PostgreSQLQueryBuilder().get_operator(match_type)
    assert str(info.value) == f"Unsupported match type: {shown}"


def test_an_unknown_match_type_stops_the_select():
    class Filter:
        column_name = "a"
        match_type = "regex"
        match_value = 1

    with pytest.raises(ValueError, match="^Unsupported match type: regex$"):
        PostgreSQLQueryBuilder().build_select_query("t", filters=[Filter()])


@pytest.mark.parametrize("db_type, cls", [
    (DatabaseType.postgresql, PostgreSQLQueryBuilder),
    (DatabaseType.mysql, MySQLQueryBuilder),
    (DatabaseType.oracle, OracleQueryBuilder),
    (DatabaseType.mssql, MSSQLQueryBuilder),
    (DatabaseType.tibero, TiberoQueryBuilder),
])
def test_get_builder_makes_a_new_builder_each_time(db_type, cls):
    first, second = DBQueryBuilderFactory.get_builder(db_type), DBQueryBuilderFactory.get_builder(db_type)
    assert type(first) is cls and type(second) is cls
    assert first is not second


@pytest.mark.parametrize("db_type, shown", [(None, "None"), ("sqlite", "sqlite"), (3, "3")])
def test_get_builder_refuses_unknown_types(db_type, shown):
    with pytest.raises(ValueError) as info:
        DBQueryBuilderFactory.get_builder(db_type)
    assert str(info.value) == f"Unsupported database type: {shown}"


@pytest.mark.parametrize("call, message", [
    (lambda b: b.build_select_query(1), "argument 'table' must be str, not int"),
    (lambda b: b.build_select_query("t", filters=(flt("a", M.eq, 1),)), "argument 'filters' must be list or None, not tuple"),
    (lambda b: b.build_select_query("t", limit="5"), "argument 'limit' must be int or None, not str"),
    (lambda b: b.build_select_query("t", offset=b"5"), "argument 'offset' must be int or None, not bytes"),
    (lambda b: b.build_select_query("t", [key("c", O.asc)], [flt("a", M.eq, 1)], limit=[]), "argument 'limit' must be int or None, not list"),
    (lambda b: b.validate_custom_query(None), "argument 'query' must be str, not NoneType"),
    (lambda b: b.quote_identifier(M.eq), "argument 'identifier' must be str, not InferenceDatabaseRecordsMatchType"),
    (lambda b: b.build_schema_query(["t"]), "argument 'table_name' must be str, not list"),
    (lambda b: b.add_pagination(None, 1, 2), "argument 'query' must be str, not NoneType"),
    (lambda b: b.add_pagination(None, "1", 2), "argument 'query' must be str, not NoneType"),
    (lambda b: b.add_pagination("q", "1", 2), "argument 'limit' must be int or None, not str"),
    (lambda b: b.add_pagination("q", 1, object()), "argument 'offset' must be int or None, not object"),
])
@pytest.mark.parametrize("builder", [PostgreSQLQueryBuilder, MySQLQueryBuilder, MSSQLQueryBuilder, OracleQueryBuilder])
def test_declared_types(builder, call, message):
    with pytest.raises(TypeError) as info:
        call(builder())
    assert str(info.value) == message


def test_a_column_name_that_is_not_text_is_refused_by_quoting():
    class Filter:
        column_name = 3
        match_type = M.eq
        match_value = 1

    with pytest.raises(TypeError, match="^argument 'identifier' must be str, not int$"):
        MySQLQueryBuilder().build_select_query("t", filters=[Filter()])


def test_the_base_schema_query_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        DBQueryBuilder()
    with pytest.raises(NotImplementedError) as info:
        DBQueryBuilder.build_schema_query(PostgreSQLQueryBuilder(), "t")
    assert str(info.value) == "Subclass must implement build_schema_query"
