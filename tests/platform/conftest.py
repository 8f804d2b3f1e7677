"""Fixtures of the platform-layer tests."""

import pytest

from halvin.settings import settings


@pytest.fixture
def clean_settings(monkeypatch):
    """The settings object with no assignment and none of its variables in the environment."""
    saved_overrides = dict(settings._overrides)
    saved_registry = settings.model_registry
    settings._overrides.clear()
    settings.model_registry = None
    for name in (
        "HALVIN_PROJECT_ID", "HALVIN_WORKSPACE_ID", "HALVIN_USER_ID", "ARGO_WORKFLOW_RUN_ID",
        "HALVIN_WEBDAV_URL", "HALVIN_PROJECT_DIR", "HALVIN_SDK_TOKEN", "HALVIN_API_URL",
        "HALVIN_REST_TIMEOUT",
    ):
        monkeypatch.delenv(name, raising=False)
    yield settings
    settings._overrides.clear()
    settings._overrides.update(saved_overrides)
    settings.model_registry = saved_registry
