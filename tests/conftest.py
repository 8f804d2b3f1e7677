"""Fixtures shared by the whole suite: real database servers, started on demand."""

from __future__ import annotations

from typing import Callable, Iterator

import pytest

from tests.services import databases


def _server(start: Callable[[], databases.DatabaseServer]) -> Iterator[databases.DatabaseServer]:
    # A missing package is a failure, not a skip: the test command installs it,
    # so its absence means the environment is broken.
    try:
        server = start()
    except databases.ServiceUnavailable as exc:
        failure = str(exc)
    else:
        failure = None
    if failure is not None:
        pytest.fail(failure, pytrace=False)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[databases.DatabaseServer]:
    """A PostgreSQL server on 127.0.0.1 with a database owned by a password user."""
    yield from _server(databases.start_postgres)


@pytest.fixture(scope="session")
def mariadb_server() -> Iterator[databases.DatabaseServer]:
    """A MariaDB server (MySQL dialect) on 127.0.0.1 with a database and a password user."""
    yield from _server(databases.start_mariadb)
