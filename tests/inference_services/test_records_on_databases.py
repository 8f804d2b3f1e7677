"""The records queries of an inference service over the real database client and servers."""

import json

import pytest

from halvin.inference_services.models import InferenceService
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsQuery,
    InferenceServiceLogger,
    LoggerConnectionDatabaseConfig,
    Serving,
)


@pytest.fixture(params=["postgres_server", "mariadb_server"])
def server(request):
    return request.getfixturevalue(request.param)


@pytest.fixture
def service(server):
    server.execute("CREATE TABLE plat_logs (id INTEGER NOT NULL, status VARCHAR(20), latency FLOAT)")
    server.execute("INSERT INTO plat_logs VALUES (1, 'ok', 0.5), (2, 'error', 1.5), (3, 'ok', 2.5)")
    service = InferenceService(
        id=1, name="svc", description=None, created_at="2024-01-02T03:04:05",
        updated_at="2024-01-02T03:04:05", owner={"id": 1}, favorited=False, tags=[],
    )
    connection = LoggerConnectionDatabaseConfig(
        type=server.type, host=server.host, port=str(server.port), user=server.user,
        password=server.password, database=server.database, table="plat_logs",
    )
    service._servings = [Serving(loggers=[InferenceServiceLogger(id=1, connection_config=connection)])]
    try:
        yield service
    finally:
        server.execute("DROP TABLE plat_logs")


def test_structured_query(service):
    query = InferenceDatabaseRecordsQuery(
        filters=[{"column_name": "status", "match_type": "eq", "match_value": "ok"}],
        sorting={"column_name": "id", "order_type": "desc"},
        limit=10,
    )
    records = service.get_inference_records(query)
    frame = records.to_dataframe()
    assert list(frame.columns) == ["id", "status", "latency"]
    assert frame["id"].tolist() == [3, 1]
    assert records.to_dict()["result"][0] == {"id": 3, "status": "ok", "latency": 2.5}


def test_custom_statement_without_row_set_is_committed(server, service):
    records = service.get_inference_records("UPDATE plat_logs SET status = 'seen' WHERE id = 2")
    assert records._rows == [] and not records._is_select_query
    assert [tuple(r) for r in server.execute("SELECT status FROM plat_logs WHERE id = 2")] == [("seen",)]


def test_schema(service):
    schema = json.loads(service.get_inference_records_schema())
    assert [c["column_name"] for c in schema] == ["id", "status", "latency"]
