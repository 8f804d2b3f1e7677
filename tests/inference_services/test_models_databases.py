"""Records queries against real PostgreSQL and MariaDB servers.

Each server gets a table laid out the way an inference logger writes one (an id, a timestamp,
JSON request and response text, numbers, nulls); a service whose first logger points at it reads
it back through the package's database client.
"""

import json
import secrets
from datetime import datetime

import pandas as pd
import pytest
import sqlalchemy
from pandas.errors import EmptyDataError

import halvin.inference_services.models as models
from halvin.common.database import DatabaseClient
from halvin.inference_services.models import InferenceService
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsQuery,
    InferenceDatabaseRecordsSorting,
    InferenceServiceLogger,
    LoggerConnectionDatabaseConfig,
    Serving,
)
from tests.support import free_port

COLUMNS = ["id", "logged_at", "request", "response", "latency_ms", "status"]
ROWS = [
    (1, datetime(2024, 5, 1, 10, 0), '{"inputs": [1, 2]}', '{"outputs": [0.5]}', 12.5, 200),
    (2, datetime(2024, 5, 1, 10, 5), '{"inputs": [3]}', None, None, 500),
    (3, datetime(2024, 5, 2, 9, 0), '{"inputs": ["Alpha"]}', '{"outputs": ["beta"]}', 7.25, 200),
    (4, datetime(2024, 5, 3, 12, 30), '{"inputs": []}', '{"outputs": []}', 30.0, 404),
    (5, datetime(2024, 5, 4, 8, 0), '{"text": "héllo"}', '{"outputs": ["ok"]}', 3.0, 200),
]
# Per dialect: column types, the catalogue's names for them, how it writes nullability, the quote.
DIALECTS = {
    "postgresql": dict(
        types=["INTEGER PRIMARY KEY", "TIMESTAMP NOT NULL", "TEXT NOT NULL", "TEXT", "DOUBLE PRECISION", "INTEGER"],
        catalogue=["integer", "timestamp without time zone", "text", "text", "double precision", "integer"],
        nullable={False: "NO", True: "YES"}, quote='"'),
    "mysql": dict(
        types=["INTEGER PRIMARY KEY", "DATETIME NOT NULL", "TEXT NOT NULL", "TEXT", "DOUBLE", "INTEGER"],
        catalogue=["int", "datetime", "text", "text", "double", "int"],
        nullable={False: "false", True: "true"}, quote="`"),
}
NULLABLE = [False, False, False, True, True, True]


@pytest.fixture(scope="module", params=["postgres_server", "mariadb_server"])
def server(request):
    return request.getfixturevalue(request.param)


@pytest.fixture(scope="module")
def table(server):
    name = f"inference_log_{secrets.token_hex(4)}"
    dialect = DIALECTS[server.type]
    columns = ", ".join(f"{c} {t}" for c, t in zip(COLUMNS, dialect["types"]))
    server.execute(f"CREATE TABLE {name} ({columns})")
    for row in ROWS:
        server.execute(f"INSERT INTO {name} VALUES (:id, :at, :req, :resp, :lat, :st)",
                       dict(zip(["id", "at", "req", "resp", "lat", "st"], row)))
    yield name
    server.execute(f"DROP TABLE {name}")


def connection(server, table, **changes):
    values = dict(type=server.type, host=server.host, port=server.port, user=server.user,
                  password=server.password, database=server.database, table=table)
    values.update(changes)
    return LoggerConnectionDatabaseConfig(**values)


def service_for(config):
    service = InferenceService(id=11, name="logged", description=None, created_at=datetime(2024, 5, 1),
                               updated_at=datetime(2024, 5, 4), owner={"id": 1}, favorited=True, tags=[])
    service._servings = [Serving(loggers=[InferenceServiceLogger(id=1, connection_config=config)])]
    return service


@pytest.fixture
def service(server, table):
    return service_for(connection(server, table))


def quoted(server, name):
    q = DIALECTS[server.type]["quote"]
    return f"{q}{name}{q}"


def expected_frame(ids):
    return pd.DataFrame([row for row in ROWS if row[0] in ids], columns=COLUMNS)


def ids_of(records):
    return [row["id"] for row in records.to_dict()["result"]]


def assert_no_password(exc, password):
    while exc is not None:
        assert password not in str(exc) and password not in repr(exc)
        exc = exc.__cause__ or exc.__context__


def by_id(order="asc"):
    return InferenceDatabaseRecordsSorting(column_name="id", order_type=order)


def test_schema_of_the_logged_table(server, service):
    dialect = DIALECTS[server.type]
    expected = [{"column_name": c, "data_type": t, "is_nullable": dialect["nullable"][n]}
                for c, t, n in zip(COLUMNS, dialect["catalogue"], NULLABLE)]
    text = service.get_inference_records_schema()
    assert json.loads(text) == expected
    assert text == json.dumps(expected)


def test_every_row_back_as_frame_and_dictionary(service):
    records = service.get_inference_records(InferenceDatabaseRecordsQuery(sorting=by_id()))
    frame = records.to_dataframe()
    pd.testing.assert_frame_equal(frame, expected_frame([1, 2, 3, 4, 5]))
    assert frame["logged_at"].dtype.kind == "M" and frame["latency_ms"].isna().tolist()[1]
    assert records.to_dict() == {"result": [dict(zip(COLUMNS, row)) for row in ROWS]}


@pytest.mark.parametrize("column, match_type, value, ids", [
    ("status", "eq", 200, [1, 3, 5]),
    ("status", "ne", 200, [2, 4]),
    ("latency_ms", "gt", 10, [1, 4]),
    ("latency_ms", "lt", 10, [3, 5]),
    ("id", "gte", 4, [4, 5]),
    ("id", "lte", 2, [1, 2]),
    ("logged_at", "gte", datetime(2024, 5, 2), [3, 4, 5]),
    ("request", "like", "inputs", [1, 2, 3, 4]),
    # Both servers match patterns without regard to case (ILIKE; MariaDB's default collation).
    ("request", "like", "alpha", [3]),
    ("response", "like", "nothing such", []),
])
def test_filters_of_every_match_type(service, column, match_type, value, ids):
    query = InferenceDatabaseRecordsQuery(
        filters=[InferenceDatabaseRecordsFilter(column_name=column, match_type=match_type, match_value=value)],
        sorting=[by_id()])
    records = service.get_inference_records(query)
    pd.testing.assert_frame_equal(records.to_dataframe(), expected_frame(ids))
    assert ids_of(records) == ids


def test_filters_are_joined(service):
    query = InferenceDatabaseRecordsQuery(filters=[
        InferenceDatabaseRecordsFilter(column_name="status", match_type="eq", match_value=200),
        InferenceDatabaseRecordsFilter(column_name="latency_ms", match_type="lt", match_value=10),
        InferenceDatabaseRecordsFilter(column_name="id", match_type="ne", match_value=5),
    ], sorting=by_id())
    assert ids_of(service.get_inference_records(query)) == [3]


@pytest.mark.parametrize("sorting, limit, offset, ids", [
    (InferenceDatabaseRecordsSorting(column_name="logged_at", order_type="desc"), None, None, [5, 4, 3, 2, 1]),
    ([InferenceDatabaseRecordsSorting(column_name="status", order_type="desc"), by_id()], None, None,
     [2, 4, 1, 3, 5]),
    (by_id(), 2, 1, [2, 3]),
    (by_id("desc"), 3, None, [5, 4, 3]),
    (by_id(), 2, 4, [5]),
    (by_id(), 0, None, []),
])
def test_sorting_and_paging(service, sorting, limit, offset, ids):
    records = service.get_inference_records(
        InferenceDatabaseRecordsQuery(sorting=sorting, limit=limit, offset=offset))
    assert ids_of(records) == ids
    frame = records.to_dataframe()
    assert list(frame.columns) == COLUMNS and frame["id"].tolist() == ids


def test_custom_select(server, table, service):
    sql = (f"SELECT * FROM {quoted(server, table)} WHERE {quoted(server, 'status')} = 200 "
           f"ORDER BY {quoted(server, 'id')} DESC")
    records = service.get_inference_records(sql)
    assert ids_of(records) == [5, 3, 1]
    assert records._is_select_query is True


def rows_of(ids, *positions):
    return [tuple(row[p] for p in positions) for row in ROWS if row[0] in ids]


@pytest.mark.parametrize("select, columns, rows", [
    # Other column orders and subsets of the table's columns.
    ("SELECT status, id, latency_ms FROM {t} ORDER BY id", ["status", "id", "latency_ms"],
     rows_of(range(1, 6), 5, 0, 4)),
    ("SELECT response FROM {t} WHERE id > 3 ORDER BY id", ["response"], rows_of([4, 5], 3)),
    ("SELECT logged_at, request, response, latency_ms, status, id FROM {t} ORDER BY id DESC",
     COLUMNS[1:] + COLUMNS[:1], rows_of(range(1, 6), 1, 2, 3, 4, 5, 0)[::-1]),
    # Aliases, a column read twice under two names, an expression.
    ("SELECT id AS status, status AS id FROM {t} WHERE id < 3 ORDER BY id", ["status", "id"],
     rows_of([1, 2], 0, 5)),
    ("SELECT id, id AS again, id * 10 AS tens FROM {t} WHERE id = 2", ["id", "again", "tens"], [(2, 2, 20)]),
    ("SELECT status, id FROM {t} WHERE id = 0", ["status", "id"], []),
])
def test_custom_select_values_keep_their_own_column_names(table, service, select, columns, rows):
    records = service.get_inference_records(select.format(t=table))
    pd.testing.assert_frame_equal(records.to_dataframe(), pd.DataFrame(rows, columns=columns))
    assert records.to_dict() == {"result": [dict(zip(columns, row)) for row in rows]}


def test_custom_select_with_repeated_or_server_made_names(server, table, service):
    # An unnamed expression is labelled with the name the server gives it.
    unnamed = {"postgresql": "?column?", "mysql": "id + 1"}[server.type]
    records = service.get_inference_records(f"SELECT id + 1, id FROM {table} WHERE id = 4")
    assert list(records.to_dataframe().columns) == [unnamed, "id"]
    assert records.to_dict() == {"result": [{unnamed: 5, "id": 4}]}
    # The same name twice: the frame keeps both columns, a dictionary cannot.
    records = service.get_inference_records(f"SELECT id, status AS id FROM {table} WHERE id = 2")
    frame = records.to_dataframe()
    assert list(frame.columns) == ["id", "id"] and frame.values.tolist() == [[2, 500]]
    with pytest.raises(ValueError, match="^Column name 'id' is given twice"):
        records.to_dict()


def test_custom_statement_without_rows(server, table, service):
    records = service.get_inference_records(f"UPDATE {table} SET status = status WHERE id = 1")
    assert records._rows == [] and records._is_select_query is False
    assert [c["column_name"] for c in records._records_schema] == COLUMNS
    for convert in (records.to_dataframe, records.to_dict):
        with pytest.raises(EmptyDataError):
            convert()


def test_custom_text_the_builder_refuses(server, table, service):
    q = DIALECTS[server.type]["quote"]
    with pytest.raises(ValueError) as info:
        service.get_inference_records(f"SELECT {q}id FROM {table}")
    assert str(info.value) == (f"query is not compatible with {server.type} database. "
                               "Please check the query syntax and database-specific features.")


def test_table_the_catalogue_does_not_list(server, table):
    service = service_for(connection(server, "not_logged_here"))
    assert service.get_inference_records_schema() == "[]"
    records = service.get_inference_records(f"SELECT * FROM {table} WHERE id = 1")
    assert len(records._rows) == 1 and records._records_schema == []
    for convert in (records.to_dataframe, records.to_dict):
        with pytest.raises(ValueError, match="^Schema is not initialized"):
            convert()
    # The database's own error for the missing table is not a ValueError: it passes unchanged.
    with pytest.raises(sqlalchemy.exc.ProgrammingError):
        service.get_inference_records(InferenceDatabaseRecordsQuery())


def test_wrong_port(server, table):
    closed_port = free_port()
    service = service_for(connection(server, table, port=str(closed_port)))
    for call in (service.get_inference_records_schema,
                 lambda: service.get_inference_records(InferenceDatabaseRecordsQuery())):
        with pytest.raises(sqlalchemy.exc.OperationalError) as info:
            call()
        assert_no_password(info.value, server.password)
    assert service._db_connection.config.port == closed_port


def test_unknown_database_type(server, table):
    service = service_for(connection(server, table, type="sqlite"))
    with pytest.raises(ValueError, match="^'sqlite' is not a valid DatabaseType$"):
        service.get_inference_records("SELECT 1")
    with pytest.raises(ValueError) as info:
        service.get_inference_records_schema()
    assert str(info.value) == (f"Failed to fetch schema for sqlite database: 'sqlite' is not a valid DatabaseType"
                               f"\nTable: {table}")
    assert_no_password(info.value, server.password)


def test_wrong_password_is_not_shown(server, table):
    wrong = "wrong-" + secrets.token_hex(8)
    service = service_for(connection(server, table, password=wrong))
    with pytest.raises(sqlalchemy.exc.OperationalError) as info:
        service.get_inference_records("SELECT 1")
    assert_no_password(info.value, wrong)
    assert_no_password(info.value, server.password)


def test_two_clients_and_two_sessions_per_query(monkeypatch, service):
    made, sessions = [], []

    class Recording(DatabaseClient):
        def __init__(self, config):
            super().__init__(config)
            made.append(self)

        def get_session(self):
            sessions.append(self)
            return super().get_session()

    monkeypatch.setattr(models, "DatabaseClient", Recording)
    records = service.get_inference_records(InferenceDatabaseRecordsQuery(limit=1, sorting=by_id()))
    assert len(made) == 2 and sessions == made
    assert service._db_connection is made[1]
    assert ids_of(records) == [1]
