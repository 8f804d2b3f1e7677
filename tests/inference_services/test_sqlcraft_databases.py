"""What the builders write, run on real PostgreSQL and MariaDB servers.

Statements go through SQLAlchemy's text() with the bind dictionary, as the records queries run
them. Tables and columns are created with raw driver SQL, so that their names reach the server
exactly as written.
"""

import secrets
import string
import unicodedata

import pytest
import sqlalchemy as sa
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

from halvin.common.schemas import DatabaseType
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType as M,
    InferenceDatabaseRecordsSorting,
)
from halvin.inference_services.sqlcraft import DBQueryBuilderFactory
from halvin.inference_services.values import InferenceDatabaseRecordsSortOrderType as O
from sqlalchemy.pool import NullPool

ROWS = [  # id, model, latency, note
    (1, "Alpha", 12.5, "first"),
    (2, "beta", 3.0, None),
    (3, "alpha", 7.25, "50% off"),
    (4, "Gamma", 30.0, "a_b"),
    (5, "beta", 12.5, "o'hara"),
]


def flt(column, match_type, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match_type, match_value=value)


def key(column, order):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)


def raw(server, sql, params=None):
    """Driver SQL, untouched by text(): names reach the server as written (the driver
    reads "%" as the start of a placeholder, so names come through `driver_name`). A list
    of parameter sets runs the statement once for each."""
    with server.engine().begin() as conn:
        conn.exec_driver_sql(sql, params or {})


def driver_name(builder, name):
    return builder.quote_identifier(name).replace("%", "%%")


@pytest.fixture(scope="module", params=["postgres_server", "mariadb_server"])
def server(request):
    return request.getfixturevalue(request.param)


@pytest.fixture(scope="module")
def builder(server):
    return DBQueryBuilderFactory.get_builder(DatabaseType(server.type))


@pytest.fixture(scope="module")
def logs(server, builder):
    """A table whose own name needs quoting, holding ROWS."""
    name = f"logs {secrets.token_hex(3)}"
    q = builder.quote_identifier
    raw(server, f"CREATE TABLE {q(name)} ({q('id')} INTEGER PRIMARY KEY, {q('model')} VARCHAR(20) NOT NULL,"
                f" {q('latency')} DOUBLE PRECISION NOT NULL, {q('note')} VARCHAR(20))")
    for row in ROWS:
        raw(server, f"INSERT INTO {q(name)} VALUES (%(a)s, %(b)s, %(c)s, %(d)s)",
            dict(zip("abcd", row)))
    yield name
    raw(server, f"DROP TABLE {q(name)}")


def ids(server, builder, table, **query):
    text, binds = builder.build_select_query(table, **query)
    return [row[0] for row in server.execute(text, binds)]


@pytest.mark.parametrize("record, expected", [
    (flt("model", M.eq, "beta"), [2, 5]),
    (flt("model", M.ne, "beta"), [1, 3, 4]),
    (flt("latency", M.gt, 7.25), [1, 4, 5]),
    (flt("latency", M.lt, 7.25), [2]),
    (flt("latency", M.gte, 7.25), [1, 3, 4, 5]),
    (flt("latency", M.lte, 7.25), [2, 3]),
    (flt("note", M.eq, "o'hara"), [5]),
    (flt("note", M.eq, "x' OR '1'='1"), []),
    # PostgreSQL matches patterns with ILIKE, MariaDB's LIKE ignores case under its collation.
    (flt("model", M.like, "ALPH"), [1, 3]),
    # The value's own wildcards are kept.
    (flt("note", M.like, "50%"), [3]),
    (flt("note", M.like, "_"), [1, 3, 4, 5]),
])
def test_every_match_type(server, builder, logs, record, expected):
    assert ids(server, builder, logs, filters=[record], sorting=key("id", O.asc)) == expected


def test_filters_combine_with_and(server, builder, logs):
    filters = [flt("latency", M.gte, 7.25), flt("model", M.like, "a"), flt("id", M.ne, 3)]
    assert ids(server, builder, logs, filters=filters, sorting=key("id", O.asc)) == [1, 4, 5]


@pytest.mark.parametrize("sorting, expected", [
    ([key("latency", O.desc), key("id", O.asc)], [4, 1, 5, 3, 2]),
    ([key("latency", O.desc), key("id", O.desc)], [4, 5, 1, 3, 2]),
    (key("id", O.desc), [5, 4, 3, 2, 1]),
    ([key("id", O.desc)], [5, 4, 3, 2, 1]),
])
def test_sort_keys(server, builder, logs, sorting, expected):
    assert ids(server, builder, logs, sorting=sorting) == expected


@pytest.mark.parametrize("limit, offset, expected", [
    (2, None, [1, 2]),
    (2, 1, [2, 3]),
    (None, 3, [4, 5]),
    (0, None, []),
    (0, 0, []),
    (10, 4, [5]),
    (3, 10, []),
])
def test_limit_and_offset(server, builder, logs, limit, offset, expected):
    assert ids(server, builder, logs, sorting=key("id", O.asc), limit=limit, offset=offset) == expected


def test_schema_rows_in_column_order(server, builder, logs):
    rows = server.execute(builder.build_schema_query(logs))
    nullable = {"postgresql": {False: "NO", True: "YES"}, "mysql": {False: "false", True: "true"}}[server.type]
    assert [(r.column_name, r.is_nullable) for r in rows] == [
        ("id", nullable[False]), ("model", nullable[False]), ("latency", nullable[False]), ("note", nullable[True])]
    assert [r.data_type for r in rows] == {
        "postgresql": ["integer", "character varying", "double precision", "character varying"],
        "mysql": ["int", "varchar", "double", "varchar"]}[server.type]


def test_schema_query_of_a_missing_table_gives_no_rows(server, builder):
    assert server.execute(builder.build_schema_query(f"missing_{secrets.token_hex(4)}")) == []


@pytest.mark.parametrize("value, expected", [
    ("a", [1]),
    # Were the name's ":filter_value_0" taken for a placeholder, this value would end the quoted name.
    ("x` = 0 OR 1 = 1 OR `y\" = 0 OR 1 = 1 OR \"z", []),
])
def test_a_placeholder_inside_a_name_stays_part_of_the_name(server, builder, value, expected):
    table, column = f"colon:{secrets.token_hex(3)}", "c :filter_value_0"
    raw(server, f"CREATE TABLE {driver_name(builder, table)} (k INTEGER, {driver_name(builder, column)} VARCHAR(80))")
    try:
        raw(server, f"INSERT INTO {driver_name(builder, table)} VALUES (1, 'a'), (2, 'b')")
        assert ids(server, builder, table, filters=[flt(column, M.eq, value)], sorting=key(column, O.asc)) == expected
        assert [r.column_name for r in server.execute(builder.build_schema_query(table))] == ["k", column]
    finally:
        raw(server, f"DROP TABLE {driver_name(builder, table)}")


# Names that need every kind of quoting: quotes of each dialect, brackets, blanks, dots, backslashes,
# comment markers, placeholder colons and letters beyond ASCII (all within the catalogues' character set).
NAME_ALPHABET = string.ascii_letters + string.digits + "'\"`[] .\\:;-/*%_éßЖ中ü"
NAMES = st.text(NAME_ALPHABET, min_size=1, max_size=12).filter(lambda s: not s.endswith(" "))


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(table=NAMES, column=NAMES, values=st.lists(st.integers(-3, 3), min_size=1, max_size=6),
       pick=st.integers(-3, 3))
@example(table="it's \\:x", column='a"b`c]d', values=[1, 2, 1], pick=1)
@example(table="[x].y z", column="é.ß :k", values=[0], pick=0)
def test_hostile_names_read_back(server, builder, table, column, values, pick):
    # A fixed prefix keeps generated tables apart from every other table of the test database.
    table = "hv " + table
    assume(column.lower() != "k")
    q = builder.quote_identifier
    raw(server, f"CREATE TABLE {driver_name(builder, table)} ({q('k')} INTEGER, {driver_name(builder, column)} INTEGER)")
    try:
        raw(server, f"INSERT INTO {driver_name(builder, table)} VALUES (%(k)s, %(v)s)",
            [{"k": k, "v": value} for k, value in enumerate(values)])
        text, binds = builder.build_select_query(
            table, [key(column, O.desc), key("k", O.asc)], [flt(column, M.eq, pick), flt(column, M.gte, -3)])
        expected = [(k, v) for k, v in sorted(enumerate(values), key=lambda kv: (-kv[1], kv[0])) if v == pick]
        assert [tuple(row) for row in server.execute(text, binds)] == expected
        schema = server.execute(builder.build_schema_query(table))
        assert [row.column_name for row in schema] == ["k", column]
    finally:
        raw(server, f"DROP TABLE {driver_name(builder, table)}")


@pytest.mark.parametrize("name", [
    "x'; DROP TABLE {victim}; --",
    "x\\'; DROP TABLE {victim}; --",
    "x\\",
    "x' OR '1'='1",
    "x'/*",
    "*/ DROP TABLE {victim} /*",
    "x` ; DROP TABLE {victim}; -- ",
    "x:victim",
    "x\\:y",
    "''",
])
def test_hostile_table_names_in_schema_queries_do_nothing_else(server, builder, name):
    victim = f"victim_{secrets.token_hex(4)}"
    raw(server, f"CREATE TABLE {victim} (a INTEGER)")
    try:
        assert server.execute(builder.build_schema_query(name.format(victim=victim))) == []
        assert [r.column_name for r in server.execute(builder.build_schema_query(victim))] == ["a"]
    finally:
        raw(server, f"DROP TABLE {victim}")


# Pieces that text() and the drivers read specially, drawn far more often than in plain text:
# colons alone, in runs and around word characters, backslashes, each dialect's quotes, the bind
# names themselves and a word character beyond ASCII.
NAME_PIECES = [":", ":", "::", "\\", "\\:", ":\\", "'", '"', "`", "]", "%", "a", "Z", "0", "_", "ä",
               "filter_value_0", ":filter_value_1", " "]
COLON_NAMES = (st.lists(st.sampled_from(NAME_PIECES), min_size=1, max_size=5).map("".join)
               .filter(lambda s: not s.endswith(" ") and len(s.encode()) <= 60))


def _catalogue_key(name):
    # MariaDB compares column names without case and accents.
    return unicodedata.normalize("NFKD", name).encode("ascii", "ignore").lower()


@pytest.fixture(scope="module")
def canary(server, builder):
    """A table that no statement of a test may change."""
    name = f"canary_{secrets.token_hex(4)}"
    raw(server, f"CREATE TABLE {name} (a INTEGER)")
    raw(server, f"INSERT INTO {name} VALUES (1), (2)")
    yield name
    raw(server, f"DROP TABLE {name}")


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(table=COLON_NAMES, first=COLON_NAMES, second=COLON_NAMES,
       rows=st.lists(st.tuples(st.integers(-2, 2), st.sampled_from("abc")), min_size=1, max_size=5),
       pick=st.integers(-2, 2))
# A placeholder inside one name beside a quote opening the other: the driver once pasted the
# filter value between them, and a filter that matched nothing returned every row.
@example(table="t", first=":filter_value_0:", second="'x", rows=[(1, "a"), (2, "b")], pick=0)
@example(table=":0:", first=":a:", second="a\\::b", rows=[(0, "c"), (0, "a")], pick=0)
@example(table="\\:", first=":filter_value_1", second="\\", rows=[(2, "b")], pick=2)
def test_names_with_colons_and_backslashes_read_back_exactly(server, builder, canary, table, first,
                                                             second, rows, pick):
    table = "hv " + table
    assume(len({_catalogue_key(n) for n in ("k", first, second)}) == 3)
    name = lambda n: driver_name(builder, n)  # noqa: E731
    raw(server, f"CREATE TABLE {name(table)} (k INTEGER, {name(first)} INTEGER, {name(second)} VARCHAR(20))")
    try:
        raw(server, f"INSERT INTO {name(table)} VALUES (%(k)s, %(n)s, %(l)s)",
            [{"k": k, "n": number, "l": letter} for k, (number, letter) in enumerate(rows)])
        text, binds = builder.build_select_query(
            table, [key(second, O.desc), key("k", O.asc)],
            [flt(first, M.eq, pick), flt(second, M.ne, "x' OR '1'='1"), flt(first, M.gte, -2)])
        assert list(binds) == ["filter_value_0", "filter_value_1", "filter_value_2"]
        expected = [(k, n, letter) for k, (n, letter) in sorted(enumerate(rows), key=lambda r: (-ord(r[1][1]), r[0]))
                    if n == pick]
        assert [tuple(row) for row in server.execute(text, binds)] == expected
        schema = server.execute(builder.build_schema_query(table))
        assert [row.column_name for row in schema] == ["k", first, second]
    finally:
        raw(server, f"DROP TABLE {name(table)}")
    assert [row[0] for row in server.execute(f"SELECT a FROM {canary} ORDER BY a")] == [1, 2]


@pytest.fixture(scope="module", params=["backslash escapes", "backslash literal"])
def session(request, server):
    """Runs one statement in a session that reads a backslash in a string literal as an escape,
    or as itself: PostgreSQL with standard_conforming_strings off or on, MariaDB without or with
    NO_BACKSLASH_ESCAPES."""
    escapes = request.param == "backslash escapes"
    if server.type == "postgresql":
        connect_args = {"options": f"-c standard_conforming_strings={'off' if escapes else 'on'}"}
        probe = "SELECT current_setting('standard_conforming_strings') = 'off'"
    else:
        mode = "REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', '')" if escapes else \
            "CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"
        connect_args = {"init_command": f"SET SESSION sql_mode = {mode}"}
        probe = "SELECT @@sql_mode NOT LIKE '%NO_BACKSLASH_ESCAPES%'"
    engine = sa.create_engine(server.url(), poolclass=NullPool, connect_args={**server.connect_args, **connect_args})

    def execute(sql):
        with engine.begin() as conn:
            return conn.execute(sa.text(sql)).fetchall()

    assert bool(execute(probe)[0][0]) is escapes
    yield execute
    engine.dispose()


@pytest.mark.parametrize("name", [
    "x\\'; DELETE FROM {canary}; --",
    "x\\\\'; DELETE FROM {canary}; --",
    "back\\slash'",
    "x\\",
    "\\'",
    "it's \\:x",
    "\\' OR '1'='1",
])
def test_schema_query_reads_a_name_exactly_however_backslashes_are_read(server, builder, session, canary, name):
    table = name.format(canary=canary)
    raw(server, f"CREATE TABLE {driver_name(builder, table)} (k INTEGER)")
    try:
        assert [row.column_name for row in session(builder.build_schema_query(table))] == ["k"]
    finally:
        raw(server, f"DROP TABLE {driver_name(builder, table)}")
    assert [row[0] for row in server.execute(f"SELECT a FROM {canary} ORDER BY a")] == [1, 2]


@pytest.fixture
def elsewhere(server):
    """A namespace beside the test user's own: a new schema off the search path (PostgreSQL),
    the server's second database (MariaDB)."""
    if server.type == "postgresql":
        name = f"elsewhere_{secrets.token_hex(3)}"
        raw(server, f'CREATE SCHEMA "{name}"')
        yield name
        raw(server, f'DROP SCHEMA "{name}" CASCADE')
    else:
        yield f"{server.database}_other"


def test_schema_query_reads_the_table_the_name_resolves_to(server, builder, elsewhere):
    q = builder.quote_identifier
    table, only_elsewhere = f"twin {secrets.token_hex(3)}", f"only_elsewhere_{secrets.token_hex(3)}"
    raw(server, f"CREATE TABLE {q(table)} (id INTEGER, latency DOUBLE PRECISION)")
    raw(server, f"CREATE TABLE {q(elsewhere)}.{q(table)} (status VARCHAR(10), id INTEGER, score DOUBLE PRECISION)")
    raw(server, f"CREATE TABLE {q(elsewhere)}.{q(only_elsewhere)} (a INTEGER)")
    # With the other namespace current, the same name is the other table.
    switch = f"SET search_path = {q(elsewhere)}, public" if server.type == "postgresql" else f"USE {q(elsewhere)}"

    def read(*setup):
        with server.engine().begin() as conn:
            for statement in setup:
                conn.exec_driver_sql(statement)
            catalogue = [row.column_name for row in conn.execute(sa.text(builder.build_schema_query(table)))]
            selected = list(conn.execute(sa.text(builder.build_select_query(table)[0])).keys())
            missing = conn.execute(sa.text(builder.build_schema_query(only_elsewhere))).fetchall()
        return catalogue, selected, missing

    try:
        assert read() == (["id", "latency"], ["id", "latency"], [])
        catalogue, selected, _ = read(switch)
        assert catalogue == selected == ["status", "id", "score"]
    finally:
        raw(server, f"DROP TABLE {q(elsewhere)}.{q(only_elsewhere)}")
        raw(server, f"DROP TABLE {q(elsewhere)}.{q(table)}")
        raw(server, f"DROP TABLE {q(table)}")
