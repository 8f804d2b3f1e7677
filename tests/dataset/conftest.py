"""Fixtures of the dataset tests: the settings, and the platform stand-in they point at."""

import pytest

from tests.dataset.snapshot_server import TOKEN, PlatformServer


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
