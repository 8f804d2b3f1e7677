"""Package settings.

Every environment-backed setting is read from the process environment each time it is read, so a
change of the environment takes effect at once. Code may assign a setting; the assigned value wins
over the environment until the assignment is deleted (``del settings.NAME``). An environment
variable set to the empty text counts as unset.
"""

import os
from typing import Any, Optional

__all__ = [
    "MLFlowModelRegistryData", "ModelRegistrySettings", "Settings", "set_joined_project", "settings",
]

_UNSET = object()


class _EnvSetting:
    """A setting read from the same-named environment variable unless code assigned it."""

    def __init__(self, default: Any = None, convert=None) -> None:
        self.default = default
        self.convert = convert

    def __set_name__(self, owner, name: str) -> None:
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        value = instance._overrides.get(self.name, _UNSET)
        if value is not _UNSET:
            return value
        raw = os.environ.get(self.name)
        if not raw:
            return self.default
        return self.convert(self.name, raw) if self.convert else raw

    def __set__(self, instance, value) -> None:
        instance._overrides[self.name] = value

    def __delete__(self, instance) -> None:
        if instance._overrides.pop(self.name, _UNSET) is _UNSET:
            raise AttributeError(self.name)


def _seconds(name: str, raw: str) -> float:
    try:
        value = float(raw)
    except ValueError:
        raise ValueError(f"{name} must be a number of seconds, not {raw!r}") from None
    if not value > 0:
        raise ValueError(f"{name} must be a positive number of seconds, not {raw!r}")
    return value


class MLFlowModelRegistryData:
    """Access to the S3-compatible storage that holds the model registry's artifacts."""

    def __init__(self, storage_url: str, access_key_id: str, secret_access_key: str) -> None:
        self.storage_url = storage_url
        self.access_key_id = access_key_id
        self.secret_access_key = secret_access_key

    def __repr__(self) -> str:
        # The secret key is left out on purpose.
        return (
            f"{type(self).__name__}(storage_url={self.storage_url!r}, "
            f"access_key_id={self.access_key_id!r}, secret_access_key='**********')"
        )


class ModelRegistrySettings:
    """Model registry settings; ``data`` holds the artifact storage access, or None."""

    def __init__(self, data: Optional[MLFlowModelRegistryData] = None) -> None:
        self.data = data

    def __repr__(self) -> str:
        return f"{type(self).__name__}(data={self.data!r})"


class Settings:
    """The package's settings object (one instance: ``settings``)."""

    HALVIN_PROJECT_ID = _EnvSetting()
    HALVIN_WORKSPACE_ID = _EnvSetting()
    HALVIN_USER_ID = _EnvSetting()
    ARGO_WORKFLOW_RUN_ID = _EnvSetting()
    HALVIN_WEBDAV_URL = _EnvSetting()
    HALVIN_PROJECT_DIR = _EnvSetting()
    HALVIN_SDK_TOKEN = _EnvSetting()
    HALVIN_API_URL = _EnvSetting()
    HALVIN_REST_TIMEOUT = _EnvSetting(default=30.0, convert=_seconds)

    def __init__(self) -> None:
        object.__setattr__(self, "_overrides", {})
        # Filled by the code that knows the registry's storage; None means no registry storage.
        self.model_registry: Optional[ModelRegistrySettings] = None

    def __repr__(self) -> str:
        # Deliberately no values: the token must never be printed.
        return f"<{type(self).__name__}>"


settings = Settings()


def set_joined_project(project_id) -> None:
    """Make ``project_id`` the project that dataset operations work in.

    It is assigned to ``settings.HALVIN_PROJECT_ID`` and so wins over the environment.
    """
    if isinstance(project_id, bool) or not isinstance(project_id, (int, str)):
        raise TypeError(f"project_id must be int or str, not {type(project_id).__name__}")
    if isinstance(project_id, str) and not project_id.strip():
        raise ValueError("project_id must not be empty")
    settings.HALVIN_PROJECT_ID = str(project_id)
