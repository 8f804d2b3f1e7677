"""Fixtures of the dataset tests: the settings, and the platform stand-in they point at."""

import pytest

from halvin.settings import settings
from tests.dataset.snapshot_server import TOKEN, PlatformServer

SETTING_NAMES = (
    "HALVIN_PROJECT_ID", "HALVIN_WORKSPACE_ID", "HALVIN_USER_ID", "ARGO_WORKFLOW_RUN_ID",
    "HALVIN_WEBDAV_URL", "HALVIN_PROJECT_DIR", "HALVIN_SDK_TOKEN", "HALVIN_API_URL", "HALVIN_REST_TIMEOUT",
)


@pytest.fixture
def clean_settings(monkeypatch):
    """The settings object with no assignment and none of its variables in the environment."""
    saved = dict(settings._overrides)
    settings._overrides.clear()
    for name in SETTING_NAMES:
        monkeypatch.delenv(name, raising=False)
    yield settings
    settings._overrides.clear()
    settings._overrides.update(saved)


@pytest.fixture
def platform(clean_settings):
    """The platform stand-in, with the settings of a development instance pointing at it."""
    with PlatformServer() as server:
        clean_settings.HALVIN_API_URL = server.url
        clean_settings.HALVIN_WORKSPACE_ID = "ws1"
        clean_settings.HALVIN_PROJECT_ID = "p7"
        clean_settings.HALVIN_USER_ID = "u3"
        clean_settings.HALVIN_SDK_TOKEN = TOKEN
        yield server.platform


@pytest.fixture
def pipeline(platform, clean_settings):
    """The same, in a pipeline step (the run id makes the workload a pipeline)."""
    clean_settings.ARGO_WORKFLOW_RUN_ID = "run-9"
    return platform
