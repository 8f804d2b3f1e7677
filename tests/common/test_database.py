"""The database client against real PostgreSQL and MariaDB servers."""

import gc
import pickle

import pytest
import sqlalchemy
from sqlalchemy import text

from halvin.common.database import DatabaseClient
from halvin.common.schemas import DatabaseConfig

SCHEMA_QUERY = {
    "postgresql": (
        "SELECT column_name, data_type, is_nullable FROM information_schema.columns "
        "WHERE table_name = :t ORDER BY ordinal_position"
    ),
    "mysql": (
        "SELECT COLUMN_NAME AS column_name, DATA_TYPE AS data_type, IS_NULLABLE AS is_nullable "
        "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = :t "
        "ORDER BY ORDINAL_POSITION"
    ),
}


@pytest.fixture(params=["postgres_server", "mariadb_server"])
def server(request):
    return request.getfixturevalue(request.param)


def config_for(server, password=None):
    return DatabaseConfig(
        type=server.type, host=server.host, port=server.port, database=server.database,
        username=server.user, password=server.password if password is None else password,
    )


@pytest.fixture
def table(server):
    server.execute("CREATE TABLE plat_records (id INTEGER NOT NULL, label VARCHAR(20), score FLOAT)")
    server.execute("INSERT INTO plat_records VALUES (1, 'a', 0.5), (2, 'b', NULL), (3, 'c', 2.0)")
    try:
        yield "plat_records"
    finally:
        server.execute("DROP TABLE plat_records")


def test_schema_rows_read_by_attribute_inside_and_outside_the_session(server, table):
    client = DatabaseClient(config_for(server))
    with client.get_session() as session:
        result = session.execute(text(SCHEMA_QUERY[server.type]), {"t": table})
        inside = [(row.column_name, row.is_nullable) for row in result]
    assert inside == [("id", "NO"), ("label", "YES"), ("score", "YES")]
    assert result.returns_rows
    assert [row.data_type for row in result][0] in ("integer", "int")


def test_record_rows_survive_the_session(server, table):
    client = DatabaseClient(config_for(server))
    with client.get_session() as session:
        result = session.execute(
            text(f"SELECT id, label, score FROM {table} WHERE id >= :filter_value_0 ORDER BY id"),
            {"filter_value_0": 2},
        )
    assert result.returns_rows
    assert [tuple(row) for row in result] == [(2, "b", None), (3, "c", 2.0)]
    assert result.keys() == ("id", "label", "score")


def test_rows_are_the_drivers_values_unless_sqlalchemy_converts_them(server, table):
    client = DatabaseClient(config_for(server))
    numeric = "CAST(1.5 AS DECIMAL(4, 2))"
    with client.get_session() as session:
        plain = session.execute(text(f"SELECT id, label AS v, score AS v, {numeric} AS n FROM {table} ORDER BY id"))
        as_float = sqlalchemy.column("n", sqlalchemy.Numeric(asdecimal=False))
        typed = session.execute(text(f"SELECT {numeric} AS n").columns(as_float))
    first = next(iter(plain))
    # The driver's own rows: exact values, readable by name, pickled with their names.
    assert [tuple(row) for row in plain][1][:3] == (2, "b", None) and str(first.n) == "1.50"
    assert isinstance(first, tuple) and first.id == 1 and first._fields == ("id", "v", "v", "n")
    with pytest.raises(AttributeError, match="ambiguous"):
        first.v
    with pytest.raises(AttributeError, match="no column 'nope'"):
        first.nope
    copy = pickle.loads(pickle.dumps(first))
    assert copy == first and copy.id == 1
    # A column that SQLAlchemy converts keeps its conversion.
    assert [(type(row.n), row.n) for row in typed] == [(float, 1.5)]


def test_query_without_rows_and_text_clause_alone(server, table):
    client = DatabaseClient(config_for(server))
    with client.get_session() as session:
        result = session.execute(text(f"SELECT id FROM {table} WHERE id > 10"))
    assert result.returns_rows and list(result) == []


def test_statement_without_row_set_is_committed(server, table):
    client = DatabaseClient(config_for(server))
    with client.get_session() as session:
        result = session.execute(text(f"UPDATE {table} SET label = :v WHERE id = 1"), {"v": "z"})
    assert not result.returns_rows
    assert list(result) == []
    assert result.rowcount == 1
    assert [tuple(r) for r in server.execute(f"SELECT label FROM {table} WHERE id = 1")] == [("z",)]


def test_error_rolls_back_and_propagates_unchanged(server, table):
    client = DatabaseClient(config_for(server))

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with client.get_session() as session:
            session.execute(text(f"DELETE FROM {table}"))
            raise Boom
    assert len(server.execute(f"SELECT id FROM {table}")) == 3

    with pytest.raises(sqlalchemy.exc.ProgrammingError):
        with client.get_session() as session:
            session.execute(text("SELECT * FROM plat_no_such_table"))


def test_wrong_password_error_never_shows_the_password(server):
    secret = "Wr0ng-p@ss:word/%?"
    client = DatabaseClient(config_for(server, password=secret))
    with pytest.raises(sqlalchemy.exc.OperationalError) as info:
        with client.get_session() as session:
            session.execute(text("SELECT 1"))
    chain, error = [], info.value
    while error is not None:
        chain.append(str(error) + repr(error))
        error = error.__cause__ or error.__context__
    assert secret not in "".join(chain)
    assert secret not in repr(client)


def test_each_client_has_its_own_engine_and_close_releases_it(server):
    first, second = DatabaseClient(config_for(server)), DatabaseClient(config_for(server))
    for client in (first, second):
        with client.get_session() as session:
            assert [tuple(r) for r in session.execute(text("SELECT 1"))] == [(1,)]
    assert first._engine is not second._engine
    first.close()
    assert first._engine is None
    with first.get_session() as session:  # a closed client can still be used
        session.execute(text("SELECT 1"))
    del first, second
    gc.collect()


@pytest.mark.parametrize(
    "db_type, drivername",
    [
        ("postgresql", "postgresql+psycopg"),
        ("mysql", "mysql+pymysql"),
        ("mssql", "mssql+pymssql"),
        ("oracle", "oracle+oracledb"),
    ],
)
def test_engine_url_keeps_special_password_intact_without_connecting(db_type, drivername):
    secret = "p@ss:w/rd#%?&="
    config = DatabaseConfig(type=db_type, host="127.0.0.1", port=1, database="db",
                            username="user", password=secret)
    client = DatabaseClient(config)
    engine = client._get_engine()  # a closed port: building the engine must not connect
    assert engine.url.drivername == drivername
    assert engine.url.password == secret
    assert secret not in repr(engine.url) + str(engine.url) + repr(engine)
    if db_type == "oracle":
        assert engine.url.query["service_name"] == "db"
    client.close()


@pytest.mark.parametrize(
    "db_type, error, message",
    [
        ("tibero", NotImplementedError, "Tibero"),
        ("sqlite", ValueError, "Unsupported database type: 'sqlite'"),
    ],
)
def test_unsupported_types_fail_when_a_session_is_requested(db_type, error, message):
    config = DatabaseConfig(type=db_type, host="h", port=1, database="d", username="u",
                            password="pw")
    client = DatabaseClient(config)  # making the client never fails on the type
    with pytest.raises(error, match=message):
        with client.get_session():
            pass


def test_client_needs_a_database_config():
    with pytest.raises(TypeError, match="DatabaseConfig"):
        DatabaseClient({"type": "postgresql"})
