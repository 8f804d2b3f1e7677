"""The database fixtures themselves: reachable, password-protected, scoped to their database."""

import pytest
import sqlalchemy


@pytest.fixture(params=["postgres_server", "mariadb_server"])
def server(request):
    return request.getfixturevalue(request.param)


def test_execute_round_trip(server):
    server.execute("CREATE TABLE fixture_probe (id INTEGER PRIMARY KEY, label VARCHAR(20))")
    try:
        assert server.execute(
            "INSERT INTO fixture_probe VALUES (:id, :label)", {"id": 1, "label": "a'b"}
        ) == []
        rows = server.execute("SELECT id, label FROM fixture_probe WHERE id = :id", {"id": 1})
        assert [tuple(r) for r in rows] == [(1, "a'b")]
        assert rows[0].label == "a'b"
    finally:
        server.execute("DROP TABLE fixture_probe")


def test_failed_statement_rolls_back_alone(server):
    server.execute("CREATE TABLE fixture_tx (id INTEGER PRIMARY KEY)")
    try:
        server.execute("INSERT INTO fixture_tx VALUES (1)")
        with pytest.raises(sqlalchemy.exc.IntegrityError):
            server.execute("INSERT INTO fixture_tx VALUES (1)")
        assert [tuple(r) for r in server.execute("SELECT id FROM fixture_tx")] == [(1,)]
    finally:
        server.execute("DROP TABLE fixture_tx")


def test_url_connects_to_the_created_database(server):
    assert server.host == "127.0.0.1" and isinstance(server.port, int)
    engine = sqlalchemy.create_engine(server.url())
    try:
        with engine.connect() as conn:
            current = "current_database()" if server.type == "postgresql" else "DATABASE()"
            assert conn.execute(sqlalchemy.text(f"SELECT {current}")).scalar_one() == server.database
    finally:
        engine.dispose()


def test_wrong_password_is_refused(server):
    engine = sqlalchemy.create_engine(server.url().set(password="not-" + server.password))
    try:
        with pytest.raises(sqlalchemy.exc.OperationalError):
            with engine.connect():
                pass
    finally:
        engine.dispose()


def test_password_stays_out_of_repr(server):
    assert server.password not in repr(server)
    assert server.password not in repr(server.url())


@pytest.mark.parametrize("server_class, package", [
    ("PostgresServer", "postgresql"),
    ("MariaDBServer", "mariadb-server"),
])
def test_missing_server_package_is_named(monkeypatch, server_class, package):
    from tests.services import databases

    monkeypatch.setattr(databases.glob, "glob", lambda pattern: [])
    monkeypatch.setattr(databases.shutil, "which", lambda *args, **kwargs: None)
    server = getattr(databases, server_class)()
    with pytest.raises(databases.ServiceUnavailable, match=f"'{package}'"):
        server.start()
    assert server.directory is None
