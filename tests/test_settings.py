import pytest

from halvin.settings import MLFlowModelRegistryData, ModelRegistrySettings, set_joined_project

ENV_SETTINGS = [
    "HALVIN_PROJECT_ID", "HALVIN_WORKSPACE_ID", "HALVIN_USER_ID", "ARGO_WORKFLOW_RUN_ID",
    "HALVIN_WEBDAV_URL", "HALVIN_PROJECT_DIR", "HALVIN_SDK_TOKEN", "HALVIN_API_URL",
]


@pytest.mark.parametrize("name", ENV_SETTINGS)
def test_environment_is_read_at_read_time_and_assignment_wins_until_deleted(
    clean_settings, monkeypatch, name
):
    settings = clean_settings
    assert getattr(settings, name) is None
    monkeypatch.setenv(name, "from-env")
    assert getattr(settings, name) == "from-env"
    monkeypatch.setenv(name, "changed")
    assert getattr(settings, name) == "changed"

    setattr(settings, name, "assigned")
    assert getattr(settings, name) == "assigned"
    setattr(settings, name, None)  # an assigned None is a value too
    assert getattr(settings, name) is None

    delattr(settings, name)
    assert getattr(settings, name) == "changed"
    with pytest.raises(AttributeError):
        delattr(settings, name)


def test_empty_environment_variable_counts_as_unset(clean_settings, monkeypatch):
    monkeypatch.setenv("ARGO_WORKFLOW_RUN_ID", "")
    assert clean_settings.ARGO_WORKFLOW_RUN_ID is None


@pytest.mark.parametrize(
    "raw, expected", [(None, 30.0), ("2.5", 2.5), ("10", 10.0)]
)
def test_rest_timeout(clean_settings, monkeypatch, raw, expected):
    if raw is not None:
        monkeypatch.setenv("HALVIN_REST_TIMEOUT", raw)
    assert clean_settings.HALVIN_REST_TIMEOUT == expected


@pytest.mark.parametrize("raw", ["soon", "0", "-1"])
def test_bad_rest_timeout_is_a_clear_error(clean_settings, monkeypatch, raw):
    monkeypatch.setenv("HALVIN_REST_TIMEOUT", raw)
    with pytest.raises(ValueError, match="HALVIN_REST_TIMEOUT"):
        clean_settings.HALVIN_REST_TIMEOUT


def test_secrets_never_shown(clean_settings, monkeypatch):
    monkeypatch.setenv("HALVIN_SDK_TOKEN", "tok-ABC-123")
    clean_settings.HALVIN_SDK_TOKEN = "tok-XYZ-789"
    data = MLFlowModelRegistryData(
        storage_url="http://127.0.0.1:9000", access_key_id="AKID", secret_access_key="s3cr3t-key"
    )
    clean_settings.model_registry = ModelRegistrySettings(data=data)
    shown = repr(clean_settings) + str(clean_settings) + repr(clean_settings.model_registry)
    for secret in ("tok-ABC-123", "tok-XYZ-789", "s3cr3t-key"):
        assert secret not in shown
    assert "AKID" in repr(data)
    # the values themselves stay available to the code that needs them
    assert data.secret_access_key == "s3cr3t-key"
    assert clean_settings.model_registry.data is data


def test_model_registry_defaults_to_none_and_is_assignable(clean_settings):
    assert clean_settings.model_registry is None
    clean_settings.model_registry = ModelRegistrySettings()
    assert clean_settings.model_registry.data is None


def test_set_joined_project(clean_settings, monkeypatch):
    monkeypatch.setenv("HALVIN_PROJECT_ID", "1")
    set_joined_project(42)
    assert clean_settings.HALVIN_PROJECT_ID == "42"


@pytest.mark.parametrize("project_id, error", [(None, TypeError), (True, TypeError), (" ", ValueError)])
def test_set_joined_project_refuses_bad_ids(clean_settings, project_id, error):
    with pytest.raises(error):
        set_joined_project(project_id)
    assert clean_settings.HALVIN_PROJECT_ID is None
