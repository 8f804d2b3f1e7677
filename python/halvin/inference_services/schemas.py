"""Records of inference services: servings, loggers and records queries."""

from typing import Any, Dict, List, Optional, Union

from pydantic import Field, SecretStr

from halvin.common.schemas import BasePydanticInfo
from halvin.inference_services.values import (
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
)
from halvin.modelbridge import PYDANTIC_V2

if PYDANTIC_V2:
    from pydantic import ConfigDict, field_validator
else:
    from pydantic import validator

__all__ = [
    "InferenceDatabaseRecordsMatchType",
    "InferenceDatabaseRecordsSortOrderType",
    "InferenceServiceLoggerType",
    "InferenceDatabaseRecordsFilter",
    "InferenceDatabaseRecordsSorting",
    "InferenceDatabaseRecordsQuery",
    "OwnerData",
    "TagData",
    "LoggerConnectionDatabaseConfig",
    "InferenceServiceLogger",
    "Serving",
]


class InferenceDatabaseRecordsFilter(BasePydanticInfo):
    """One condition of a records query: column, comparison and the value bound to it."""

    column_name: str
    match_type: InferenceDatabaseRecordsMatchType
    # Explicitly required: pydantic 1 would make a bare ``Any`` field optional.
    match_value: Any = Field(...)


class InferenceDatabaseRecordsSorting(BasePydanticInfo):
    """One sort key of a records query."""

    column_name: str
    order_type: InferenceDatabaseRecordsSortOrderType


class InferenceDatabaseRecordsQuery(BasePydanticInfo):
    """Structured records query: filters, sorting and paging, each optional."""

    filters: Optional[List[InferenceDatabaseRecordsFilter]] = None
    sorting: Optional[
        Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]
    ] = None
    limit: Optional[int] = None
    offset: Optional[int] = None


class OwnerData(BasePydanticInfo):
    """Owner of an inference service."""

    id: int
    name: Optional[str] = None
    email: Optional[str] = None


class TagData(BasePydanticInfo):
    """Tag attached to an inference service."""

    id: Optional[int] = None
    name: str


class LoggerConnectionDatabaseConfig(BasePydanticInfo):
    """Connection of a database logger: where it writes and into which table.

    ``type`` stays text so that an unsupported database is reported by the code that uses it;
    ``port`` may arrive as text from the platform and is converted where a client is made. The
    password is a secret, shown as asterisks; ``password.get_secret_value()`` gives the text.
    """

    if PYDANTIC_V2:
        model_config = ConfigDict(hide_input_in_errors=True)

    type: str
    host: str
    port: Union[int, str]
    user: str
    password: SecretStr = Field(..., repr=False)
    database: str
    table: str


_MASK = "**********"
# Lower-cased parts of key names whose values are secrets.
_SECRET_KEY_PARTS = ("password", "passwd", "secret", "token", "credential")


def _is_secret_key(key: Any) -> bool:
    return isinstance(key, str) and any(part in key.lower() for part in _SECRET_KEY_PARTS)


def _masked(value: Any) -> Any:
    """``value`` with the secrets of every dictionary in it replaced by asterisks."""
    if isinstance(value, dict):
        return {k: _MASK if _is_secret_key(k) else _masked(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_masked(v) for v in value]
    return value


class _RawConnectionConfig(dict):
    """A connection the records queries do not model, kept as the platform sent it.

    It is a plain dictionary to every reader and in dumps; only its text form hides the values
    of secret keys (a password, a token), as the modelled database connection does.
    """

    __slots__ = ()

    def __repr__(self) -> str:
        return repr(_masked(dict(self)))


def _raw_connection(value: Any) -> Any:
    return _RawConnectionConfig(value) if type(value) is dict else value


class InferenceServiceLogger(BasePydanticInfo):
    """A logger of a serving.

    Only database connections are modelled; any other kind of connection is kept as the
    platform's raw object, which the records queries refuse.
    """

    if PYDANTIC_V2:
        # The raw input of an error here may hold a connection password.
        model_config = ConfigDict(hide_input_in_errors=True)

    id: Optional[int] = None
    type: Optional[InferenceServiceLoggerType] = None
    connection_config: Union[LoggerConnectionDatabaseConfig, Dict[str, Any]]

    if PYDANTIC_V2:

        @field_validator("connection_config")
        @classmethod
        def _hide_raw_secrets(cls, value: Any) -> Any:
            return _raw_connection(value)

    else:

        @validator("connection_config")
        def _hide_raw_secrets(cls, value: Any) -> Any:
            return _raw_connection(value)


class Serving(BasePydanticInfo):
    """A serving of an inference service and its loggers."""

    if PYDANTIC_V2:
        model_config = ConfigDict(hide_input_in_errors=True)

    id: Optional[int] = None
    loggers: List[InferenceServiceLogger] = []
