"""InferenceService without a database: logger lookup, clients, sessions, messages and causes.

The database client is replaced in the module's namespace by a scripted one (the module reads its
names when a method runs), which records every client, session and statement in order.
"""

import copy
import inspect
import json
import pickle
import warnings
from datetime import datetime
from types import SimpleNamespace

import pytest
from pandas.errors import EmptyDataError

import halvin.inference_services.models as models
from halvin.common.values import DatabaseType
from halvin.inference_services.models import InferenceDatabaseRecords, InferenceService
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsQuery,
    InferenceDatabaseRecordsSorting,
    InferenceServiceLogger,
    LoggerConnectionDatabaseConfig,
    OwnerData,
    Serving,
    TagData,
)
from halvin.modelbridge import PYDANTIC_V2
from tests.support import blocks_left_behind

PASSWORD = "pw-Zq81-never-shown"
ONLY_DB = "Only DB logger connection config is supported"
SCHEMA_ROWS = [
    SimpleNamespace(column_name="id", data_type="integer", is_nullable="NO"),
    SimpleNamespace(column_name="név", data_type="text", is_nullable="YES"),
]
SCHEMA_TEXT = ('[{"column_name": "id", "data_type": "integer", "is_nullable": "NO"}, '
               '{"column_name": "n\\u00e9v", "data_type": "text", "is_nullable": "YES"}]')


def db_config(table="logs", **changes):
    values = dict(type="postgresql", host="127.0.0.1", port=5432, user="logger", password=PASSWORD,
                  database="logging", table=table)
    values.update(changes)
    return LoggerConnectionDatabaseConfig(**values)


def logger(logger_id, connection=None):
    return InferenceServiceLogger(id=logger_id, connection_config=connection if connection is not None else db_config())


def make_service(*servings):
    service = InferenceService(
        id=1, name="svc", description="d", created_at="2024-01-02T03:04:05",
        updated_at=datetime(2024, 1, 3), owner={"id": 7}, favorited=False, tags=[TagData(name="t")],
    )
    service._servings = list(servings)
    return service


def assert_no_password(exc):
    while exc is not None:
        assert PASSWORD not in str(exc) and PASSWORD not in repr(exc)
        exc = exc.__cause__ or exc.__context__


class Result:
    def __init__(self, rows=(), returns_rows=True, fail_on_iter=None, keys=("id", "név")):
        self.rows = list(rows)
        self.returns_rows = returns_rows
        self.fail_on_iter = fail_on_iter
        self.names = keys

    def keys(self):
        return self.names

    def __iter__(self):
        if self.fail_on_iter is not None:
            raise self.fail_on_iter
        return iter(self.rows)


class Script:
    """Stands in for DatabaseClient: answers each execute with the next scripted outcome."""

    def __init__(self):
        self.log = []
        self.outcomes = []
        self.suppress = False

    def client_class(script):
        class Client:
            def __init__(self, config):
                self.config = config
                script.log.append(("client", self))

            def get_session(self):
                return Manager(self)

        class Manager:
            def __init__(self, client):
                self.client = client

            def __enter__(self):
                script.log.append(("enter", self.client))
                return Session(self.client)

            def __exit__(self, exc_type, exc, tb):
                script.log.append(("exit", self.client, exc_type, exc, tb))
                return script.suppress

        class Session:
            def __init__(self, client):
                self.client = client

            def execute(self, clause, *params):
                script.log.append(("execute", self.client, str(clause), params))
                outcome = script.outcomes.pop(0)
                if isinstance(outcome, BaseException):
                    raise outcome
                return outcome

        return Client

    def kinds(self):
        return [entry[0] for entry in self.log]


@pytest.fixture
def script(monkeypatch):
    s = Script()
    monkeypatch.setattr(models, "DatabaseClient", s.client_class())
    return s


@pytest.fixture
def service():
    return make_service(Serving(loggers=[logger(1), logger(2, db_config("other"))]), Serving(loggers=[logger(3)]))


# ---- the class ------------------------------------------------------------------------------


def test_service_class_shape():
    fields = InferenceService.model_fields if PYDANTIC_V2 else InferenceService.__fields__
    assert list(fields) == ["id", "name", "description", "created_at", "updated_at", "owner", "favorited", "tags"]
    assert list(InferenceService.__private_attributes__) == ["_servings", "_db_connection", "_records_schema"]
    assert InferenceService.__bases__ == (models.BasePydanticInfo,)
    assert InferenceService.__doc__.startswith("Represents an inference service")
    assert ("Config" in InferenceService.__dict__) is not PYDANTIC_V2
    assert isinstance(InferenceService.__dict__["_first_logger_connection_config"], property)
    assert InferenceService._first_logger_connection_config.__doc__ == "Get first available logger connection config"
    assert InferenceService.get_inference_records.__doc__.startswith("Get inference records from the service")
    assert str(inspect.signature(InferenceService._get_logger_connection_config)) == "(self, logger_id=None)"
    svc = make_service()
    assert (svc._servings, svc._db_connection, svc._records_schema) == ([], None, None)
    assert svc.created_at == datetime(2024, 1, 2, 3, 4, 5) and svc.owner == OwnerData(id=7)
    for name in ("_get_logger_connection_config", "_get_db_logger_connection", "get_inference_records_schema",
                 "get_inference_records"):
        assert getattr(svc, name).__self__ is svc


def test_optional_description_follows_the_installed_pydantic():
    values = dict(id=1, name="n", created_at=datetime(2024, 1, 1), updated_at=datetime(2024, 1, 1),
                  owner={"id": 1}, favorited=True, tags=[])
    if PYDANTIC_V2:
        with pytest.raises(ValueError, match="description"):
            InferenceService(**values)
    else:
        assert InferenceService(**values).description is None


@pytest.mark.parametrize("raw", [
    # A database connection the platform sent incomplete, and a connection of another kind.
    {"type": "postgresql", "host": "db", "user": "u", "password": PASSWORD},
    {"kind": "kafka", "sasl": {"Password": PASSWORD}, "brokers": [{"host": "k", "access_token": PASSWORD}]},
])
def test_raw_logger_connection_hides_its_secrets_only_in_text(raw):
    raw_logger = InferenceServiceLogger(id=1, connection_config=raw)
    serving = Serving(loggers=[raw_logger, logger(2)])
    for shown in (raw_logger, raw_logger.connection_config, serving, make_service(serving)):
        for text in (repr(shown), str(shown), f"{shown}"):
            assert PASSWORD not in text
    assert "'**********'" in repr(raw_logger)
    # To the code that reads it, and in dumps, it is the dictionary the platform sent.
    config = raw_logger.connection_config
    assert isinstance(config, dict) and config == raw and json.loads(json.dumps(config)) == raw
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dumped = raw_logger.to_dict()["connection_config"]
    assert dumped == raw and type(dumped) is dict
    for copied in (copy.deepcopy(serving), pickle.loads(pickle.dumps(serving))):
        assert copied.loggers[0].connection_config == raw and PASSWORD not in repr(copied)


# ---- finding the logger -----------------------------------------------------------------------


@pytest.mark.parametrize("logger_id, expected_table", [
    (None, "logs"), (0, "logs"), (2, "other"), (3.0, "logs"), (True, "logs"), (99, None),
])
def test_logger_connection_config_by_id(service, logger_id, expected_table):
    found = service._get_logger_connection_config(logger_id)
    if expected_table is None:
        assert found is None
    else:
        assert found.table == expected_table
    if logger_id == 3:
        assert found is service._servings[1].loggers[0].connection_config


@pytest.mark.parametrize("logger_id", ["3", b"3", [3]])
def test_logger_id_must_be_an_integer(service, logger_id):
    with pytest.raises(TypeError) as info:
        service._get_logger_connection_config(logger_id=logger_id)
    assert str(info.value) == f"argument 'logger_id' must be int or None, not {type(logger_id).__name__}"


def test_first_logger_id_must_be_an_integer_when_none_is_asked():
    odd = logger(1)
    odd.id = "one"  # assignment is not validated
    with pytest.raises(TypeError, match="^value 'logger_id' must be int or None, not str$"):
        make_service(Serving(loggers=[odd]))._get_logger_connection_config()


def test_stored_object_and_copies(service):
    stored = service._servings[0].loggers[0].connection_config
    assert service._get_logger_connection_config() is stored
    assert service._get_logger_connection_config() is service._get_logger_connection_config()
    first, second = service._first_logger_connection_config, service._first_logger_connection_config
    assert first is not second and first is not stored
    assert first == second == stored
    # Read-only (pydantic 1 words the refusal as a ValueError of its own).
    with pytest.raises((AttributeError, ValueError)):
        service._first_logger_connection_config = None


def test_other_kinds_of_logger_connection(script):
    kafka = {"kind": "kafka"}
    # The first logger decides for every operation that reads it.
    first_not_db = make_service(Serving(loggers=[logger(1, kafka), logger(2)]))
    for call in (lambda s: s._first_logger_connection_config, lambda s: s._get_logger_connection_config(2),
                 lambda s: s.get_inference_records_schema(), lambda s: s.get_inference_records("SELECT 1")):
        with pytest.raises(NotImplementedError, match=f"^{ONLY_DB}$"):
            call(first_not_db)
    # A later logger picked by its id is refused only when it is reached.
    later_not_db = make_service(Serving(loggers=[logger(1), logger(2, kafka)]))
    with pytest.raises(NotImplementedError, match=f"^{ONLY_DB}$"):
        later_not_db._get_logger_connection_config(2)
    assert later_not_db._get_logger_connection_config(1).table == "logs"
    # A first serving without loggers has nothing to query.
    no_loggers = make_service(Serving(loggers=[]), Serving(loggers=[logger(3)]))
    assert no_loggers._first_logger_connection_config is None
    assert no_loggers._get_logger_connection_config(3) is None
    for call in (lambda s: s.get_inference_records_schema(), lambda s: s.get_inference_records("SELECT 1")):
        with pytest.raises(NotImplementedError, match=f"^{ONLY_DB}$"):
            call(no_loggers)
    assert script.log == []


@pytest.mark.parametrize("servings", [None, []])
def test_service_without_servings(script, servings):
    svc = make_service()
    svc._servings = servings
    for call in (lambda: svc._first_logger_connection_config, svc._get_logger_connection_config,
                 svc.get_inference_records_schema, lambda: svc.get_inference_records("SELECT 1")):
        with pytest.raises(ValueError, match="^Inference service has no servings"):
            call()
    assert script.log == []


# ---- clients ----------------------------------------------------------------------------------


@pytest.mark.parametrize("port, expected", [(5433, 5433), ("5433", 5433), (5433.9, 5433), (True, 1)])
def test_database_client_from_the_logger_configuration(script, service, port, expected):
    config = SimpleNamespace(type="mysql", host="db", port=port, user="u", password=PASSWORD,
                             database="d", table="t")
    client = service._get_db_logger_connection(config)
    assert service._db_connection is client and script.log == [("client", client)]
    made = client.config
    assert isinstance(made, models.DatabaseConfig)
    assert (made.type, made.host, made.port, made.database, made.username) == ("mysql", "db", expected, "d", "u")
    assert made.password.get_secret_value() == PASSWORD
    again = service._get_db_logger_connection(config)
    assert again is not client and service._db_connection is again


@pytest.mark.parametrize("port, error", [("abc", ValueError), (None, TypeError)])
def test_unconvertible_port_fails_before_any_session(script, service, port, error):
    config = SimpleNamespace(type="postgresql", host="db", port=port, user="u", password=PASSWORD,
                             database="d", table="t")
    with pytest.raises(error):
        service._get_db_logger_connection(config)
    service._servings[0].loggers[0].connection_config = db_config(port="abc")
    for call in (service.get_inference_records_schema, lambda: service.get_inference_records("SELECT 1")):
        with pytest.raises(ValueError, match="invalid literal for int"):
            call()
    assert script.log == []


# ---- records queries --------------------------------------------------------------------------


def test_structured_query_runs_rows_then_schema_on_two_clients(script, service):
    rows = [(1, "a"), (2, None)]
    script.outcomes = [Result(rows), Result(SCHEMA_ROWS)]
    query = InferenceDatabaseRecordsQuery(
        filters=[InferenceDatabaseRecordsFilter(column_name="id", match_type="gte", match_value=1),
                 InferenceDatabaseRecordsFilter(column_name="név", match_type="like", match_value="a")],
        sorting=InferenceDatabaseRecordsSorting(column_name="id", order_type="desc"), limit=5, offset=1)
    records = service.get_inference_records(query)
    assert script.kinds() == ["client", "enter", "execute", "exit", "client", "enter", "execute", "exit"]
    first, second = script.log[0][1], script.log[4][1]
    assert first is not second and service._db_connection is second
    assert [entry[1] for entry in script.log[1:4]] == [first] * 3
    assert script.log[2][2:] == (
        'SELECT * FROM "logs" WHERE "id" >= :filter_value_0 AND "név" ILIKE :filter_value_1 '
        'ORDER BY "id" desc LIMIT 5 OFFSET 1',
        ({"filter_value_0": 1, "filter_value_1": "%a%"},),
    )
    assert script.log[3][2:] == (None, None, None)
    assert "information_schema.columns" in script.log[6][2] and script.log[6][3] == ()
    assert type(records) is InferenceDatabaseRecords
    assert records._rows == rows and type(records._rows) is list
    assert records._records_schema == json.loads(SCHEMA_TEXT)
    assert records._is_select_query is True
    assert records._row_keys == ["id", "név"] and type(records._row_keys) is list
    assert records.to_dict() == {"result": [{"id": 1, "név": "a"}, {"id": 2, "név": None}]}


def test_custom_text_runs_unchanged_without_bind_values(script, service):
    sql = 'SELECT "id" FROM logs WHERE note = \'x\''
    script.outcomes = [Result([(1,)], keys=("id",)), Result(SCHEMA_ROWS[:1])]
    records = service.get_inference_records(sql)
    assert script.log[2][2:] == (sql, ({},))
    assert records._rows == [(1,)] and records._row_keys == ["id"]


def test_statement_without_row_set(script, service):
    script.outcomes = [Result([], returns_rows=False), Result(SCHEMA_ROWS)]
    records = service.get_inference_records("UPDATE logs SET id = id")
    assert records._rows == [] and records._is_select_query is False and records._row_keys is None
    for convert in (records.to_dataframe, records.to_dict):
        with pytest.raises(EmptyDataError):
            convert()


def test_custom_text_the_builder_refuses(script, service):
    with pytest.raises(ValueError) as info:
        service.get_inference_records('SELECT "id FROM logs')
    assert str(info.value) == ("query is not compatible with postgresql database. "
                               "Please check the query syntax and database-specific features.")
    assert info.value.__cause__ is None
    # A client was made, no session was opened.
    assert script.kinds() == ["client"] and service._db_connection is script.log[0][1]


class TextQuery(str):
    pass


class QuerySubclass(InferenceDatabaseRecordsQuery):
    pass


@pytest.mark.parametrize("query", [None, 1, b"SELECT 1", TextQuery("SELECT 1"), DatabaseType.mysql,
                                   QuerySubclass(), {"filters": None}])
def test_query_of_another_type_fails_before_any_client(script, service, query):
    with pytest.raises(TypeError) as info:
        service.get_inference_records(query)
    assert str(info.value) == (
        f"argument 'query' must be str or InferenceDatabaseRecordsQuery, not {type(query).__name__}")
    assert script.log == [] and service._db_connection is None


@pytest.mark.parametrize("query, shown", [
    ("SELECT * FROM logs", "SELECT * FROM logs"),
    (InferenceDatabaseRecordsQuery(limit=3), 'SELECT * FROM "logs" LIMIT 3'),
])
@pytest.mark.parametrize("where", ["execute", "rows"])
def test_value_error_while_the_statement_runs(script, service, query, shown, where):
    original = ValueError("bad value")
    script.outcomes = [original if where == "execute" else Result(fail_on_iter=original)]
    with pytest.raises(ValueError) as info:
        service.get_inference_records(query)
    assert str(info.value) == (
        "Query execution failed for postgresql database: bad value\n"
        "Current database type: postgresql\n"
        f"Query: {shown}\n"
        "Please ensure your query is compatible with the target database.")
    assert info.value.__cause__ is original and info.value.__suppress_context__
    # The new error left the session block: __exit__ saw it, and no schema was read.
    exit_entry = script.log[-1]
    assert exit_entry[0] == "exit" and exit_entry[2] is ValueError and exit_entry[3] is info.value
    assert script.kinds().count("client") == 1
    assert_no_password(info.value)


def test_other_errors_leave_the_session_unchanged(script, service):
    original = RuntimeError("driver down")
    script.outcomes = [original]
    with pytest.raises(RuntimeError) as info:
        service.get_inference_records("SELECT 1")
    assert info.value is original
    assert script.log[-1][:4] == ("exit", script.log[0][1], RuntimeError, original)


def test_session_that_swallows_the_error_leaves_no_rows(script, service):
    script.outcomes = [RuntimeError("swallowed")]
    script.suppress = True
    with pytest.raises(UnboundLocalError, match="'rows'"):
        service.get_inference_records("SELECT 1")


@pytest.mark.parametrize("built, error, message", [
    (("SELECT 1", {}, "extra"), ValueError, "too many values to unpack (expected 2)"),
    (("SELECT 1",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
    (("SELECT 1", [1]), TypeError, "value 'params' must be dict or None, not list"),
    ((b"SELECT 1", {}), TypeError, "value 'query' must be str, not bytes"),
])
def test_builder_results_are_checked(script, service, monkeypatch, built, error, message):
    class Builder:
        def build_select_query(self, **kwargs):
            assert list(kwargs) == ["table", "filters", "sorting", "limit", "offset"]
            return built

    monkeypatch.setattr(models, "DBQueryBuilderFactory", SimpleNamespace(get_builder=lambda db_type: Builder()))
    with pytest.raises(error) as info:
        service.get_inference_records(InferenceDatabaseRecordsQuery())
    assert str(info.value) == message
    # SQL text that is not text is refused inside the session, where it would have run.
    opened = isinstance(built, tuple) and len(built) == 2 and isinstance(built[1], dict)
    assert script.kinds() == (["client", "enter", "exit"] if opened else ["client"])


def test_builder_bind_values_may_be_none(script, service, monkeypatch):
    class Builder:
        def build_select_query(self, **kwargs):
            return "SELECT 2", None

        def build_schema_query(self, table):
            return "SCHEMA " + table

    monkeypatch.setattr(models, "DBQueryBuilderFactory", SimpleNamespace(get_builder=lambda db_type: Builder()))
    script.outcomes = [Result([(2,)]), Result([])]
    records = service.get_inference_records(InferenceDatabaseRecordsQuery())
    assert script.log[2][2:] == ("SELECT 2", (None,)) and script.log[6][2] == "SCHEMA logs"
    assert records._records_schema == []


@pytest.mark.parametrize("db_type, message", [
    ("sqlite", "'sqlite' is not a valid DatabaseType"),
    ("", "'' is not a valid DatabaseType"),
])
def test_unknown_database_type(script, db_type, message):
    svc = make_service(Serving(loggers=[logger(1, db_config(type=db_type))]))
    with pytest.raises(ValueError) as info:
        svc.get_inference_records("SELECT 1")
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        svc.get_inference_records_schema()
    assert str(info.value) == f"Failed to fetch schema for {db_type} database: {message}\nTable: logs"
    assert str(info.value.__cause__) == message
    assert "enter" not in script.kinds() and script.kinds().count("client") == 2


def test_type_without_builder(script, service, monkeypatch):
    def get_builder(db_type):
        raise ValueError(f"Unsupported database type: {db_type}")

    monkeypatch.setattr(models, "DBQueryBuilderFactory", SimpleNamespace(get_builder=get_builder))
    with pytest.raises(ValueError, match="^Unsupported database type: postgresql$"):
        service.get_inference_records("SELECT 1")
    with pytest.raises(ValueError) as info:
        service.get_inference_records_schema()
    assert str(info.value) == ("Failed to fetch schema for postgresql database: "
                               "Unsupported database type: postgresql\nTable: logs")


# ---- the schema -------------------------------------------------------------------------------


def test_schema_text(script, service):
    script.outcomes = [Result(SCHEMA_ROWS)]
    assert service.get_inference_records_schema() == SCHEMA_TEXT
    assert script.kinds() == ["client", "enter", "execute", "exit"]
    assert service._db_connection is script.log[0][1]


def test_schema_read_failures(script, service):
    original = ValueError("no catalogue")
    script.outcomes = [original]
    with pytest.raises(ValueError) as info:
        service.get_inference_records_schema()
    assert str(info.value) == "Failed to fetch schema for postgresql database: no catalogue\nTable: logs"
    assert info.value.__cause__ is original
    assert script.log[-1][2] is ValueError and script.log[-1][3] is original
    # The failed schema read after the rows ends the records query.
    script.outcomes = [Result([(1,)]), KeyError("column_name")]
    with pytest.raises(KeyError):
        service.get_inference_records("SELECT 1")
    assert_no_password(info.value)


def test_schema_with_rows_lacking_a_column_attribute(script, service):
    script.outcomes = [Result([SimpleNamespace(column_name="id", data_type="int")])]
    with pytest.raises(AttributeError, match="is_nullable"):
        service.get_inference_records_schema()


def test_records_query_failures_do_not_leak(script, service):
    def fail_once():
        script.outcomes = [ValueError("bad value")]
        script.log.clear()
        try:
            service.get_inference_records("SELECT 1")
        except ValueError:
            pass

    assert blocks_left_behind(fail_once, 2000) < 1000
