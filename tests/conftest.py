"""Fixtures shared by the whole suite: real database servers, started on demand, and clean settings."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Callable, Iterator

import pytest

# Import mode "importlib" leaves sys.path alone; the helpers under tests/ are
# imported as the package `tests`, so its parent must be importable however
# pytest was started (the repository root holds no `halvin` to shadow the
# installed one).
_ROOT = str(Path(__file__).resolve().parent.parent)
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)

from halvin.settings import settings  # noqa: E402
from tests.services import databases  # noqa: E402

# Every variable the settings read from the environment.
SETTING_NAMES = (
    "HALVIN_PROJECT_ID", "HALVIN_WORKSPACE_ID", "HALVIN_USER_ID", "ARGO_WORKFLOW_RUN_ID",
    "HALVIN_WEBDAV_URL", "HALVIN_PROJECT_DIR", "HALVIN_SDK_TOKEN", "HALVIN_API_URL", "HALVIN_REST_TIMEOUT",
)

# Fixtures that start a server process (a database, an S3 stand-in, rclone's WebDAV
# server). Tests that use one, directly or through a fixture parametrized by their
# names, are marked `service`: `-m "not service"` runs what a bare install can run.
SERVICE_FIXTURES = frozenset({"postgres_server", "mariadb_server", "s3_endpoint", "webdav"})


def pytest_collection_modifyitems(items):
    for item in items:
        used = set(item.fixturenames)
        callspec = getattr(item, "callspec", None)
        if callspec is not None:
            used.update(value for value in callspec.params.values() if isinstance(value, str))
        if used & SERVICE_FIXTURES:
            item.add_marker(pytest.mark.service)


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


@pytest.fixture
def clean_settings(monkeypatch):
    """The settings object with no assignment and none of its variables in the environment."""
    saved_overrides = dict(settings._overrides)
    saved_registry = settings.model_registry
    settings._overrides.clear()
    settings.model_registry = None
    for name in SETTING_NAMES:
        monkeypatch.delenv(name, raising=False)
    yield settings
    settings._overrides.clear()
    settings._overrides.update(saved_overrides)
    settings.model_registry = saved_registry
