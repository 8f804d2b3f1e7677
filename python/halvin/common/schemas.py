"""Common record base classes and the database connection record."""

from typing import Any, Dict

from pydantic import BaseModel, Field, SecretStr

from halvin.common.values import DatabaseType
from halvin.modelbridge import PYDANTIC_V2

if PYDANTIC_V2:
    from pydantic import ConfigDict

__all__ = ["BaseInfo", "BasePydanticInfo", "DatabaseConfig", "DatabaseType"]


class BaseInfo:
    """Base of plain (non-validating) information records."""


class BasePydanticInfo(BaseModel):
    """Base of validated information records.

    It has no field, so every subclass decides what is required. The pydantic metaclass derives
    from ``abc.ABCMeta`` in both majors, which lets ``abc.ABC`` stand before this class in the bases
    of an abstract record.
    """

    if PYDANTIC_V2:
        model_config = ConfigDict()
    else:
        class Config:
            # Under pydantic 1 underscore names would otherwise be ignored or become fields;
            # subclasses declare their internal state with PrivateAttr.
            underscore_attrs_are_private = True

    def to_dict(self) -> Dict[str, Any]:
        """The record's fields as a new dictionary."""
        if PYDANTIC_V2:
            return self.model_dump()
        return self.dict()


class DatabaseConfig(BasePydanticInfo):
    """Connection settings of one relational database.

    ``type`` is kept as given text: an unknown type is reported when a client first needs an
    engine, where callers turn it into their own message. The password is a secret: it shows as
    asterisks in repr, str and dumps, and only the database client reads its value.
    """

    if PYDANTIC_V2:
        # A validation error would otherwise echo the offending input, which may be the password.
        model_config = ConfigDict(hide_input_in_errors=True)

    type: str
    host: str
    port: int
    database: str
    username: str
    password: SecretStr = Field(..., repr=False)
