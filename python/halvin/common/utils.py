"""Small helpers shared by the platform layer."""

import functools
from typing import Any, Callable, Dict, Mapping, Optional, TypeVar

import requests

from halvin.common.restcall import RestCallError
from halvin.common.values import WorkloadType
from halvin.settings import settings

__all__ = ["exclude_none", "exception_handler", "inspect_workload_type"]

F = TypeVar("F", bound=Callable[..., Any])


def exclude_none(d: Mapping[str, Any]) -> Dict[str, Any]:
    """A new dictionary holding the entries of ``d`` whose value is not None, in order."""
    return {key: value for key, value in d.items() if value is not None}


def exception_handler(func: F) -> F:
    """Let REST failures of ``func`` surface as :class:`RestCallError`.

    Errors of the REST client pass unchanged; a transport error of ``requests`` that escaped it
    becomes a ``RestCallError`` without status, chained to the original.
    """

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        try:
            return func(*args, **kwargs)
        except requests.RequestException as exc:
            status = exc.response.status_code if exc.response is not None else None
            raise RestCallError(status, str(exc)) from exc

    return wrapper  # type: ignore[return-value]


def inspect_workload_type() -> Optional[WorkloadType]:
    """The kind of workload this process runs in, from the settings.

    A pipeline step carries its Argo workflow run id; a development instance carries its
    workspace id (and no run id). Neither means the workload cannot be told: None.
    """
    if settings.ARGO_WORKFLOW_RUN_ID:
        return WorkloadType.pipeline
    if settings.HALVIN_WORKSPACE_ID:
        return WorkloadType.dev_instance
    return None
