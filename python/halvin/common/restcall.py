"""HTTP client of the platform's REST interface."""

import json
from typing import Any, BinaryIO, Dict, Mapping, Optional, Union

import requests

from halvin.settings import settings

__all__ = ["RestCall", "RestCallError", "restcall"]

_API_PREFIX = "/v1/"
# Paths that act in the name of the SDK user; only these carry the SDK token.
_SDK_PREFIX = "/v1/sdk/"
# Enough of an error body to tell what went wrong without flooding a traceback.
_MAX_MESSAGE_CHARS = 2000


class RestCallError(Exception):
    """A request to the platform failed.

    ``status_code`` is the HTTP status, or None when no answer arrived (connection failure,
    time-out); ``message`` is the server's explanation or the transport error's text.
    """

    def __init__(self, status_code: Optional[int], message: str) -> None:
        super().__init__(status_code, message)
        self.status_code = status_code
        self.message = message

    def __str__(self) -> str:
        if self.status_code is None:
            return f"REST call failed: {self.message}"
        return f"REST call failed with HTTP {self.status_code}: {self.message}"


def _redact(text: str, token: Optional[str]) -> str:
    # A server or proxy may echo request headers back; the token must not travel further.
    if token:
        text = text.replace(token, "***")
    return text


def _error_message(response: requests.Response) -> str:
    try:
        body = response.json()
    except ValueError:
        body = None
    if isinstance(body, dict):
        for key in ("detail", "message", "error"):
            if body.get(key) is not None:
                detail = body[key]
                return detail if isinstance(detail, str) else json.dumps(detail, default=str)
    text = response.text.strip()
    if not text:
        return response.reason or "no message"
    return text[:_MAX_MESSAGE_CHARS]


def _form_value(value: Any) -> Any:
    # requests would send True as "True"; JSON-style truth values are what web frameworks parse.
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


class RestCall:
    """Sends one request per call to the server named by ``settings.HALVIN_API_URL``.

    Settings are read at every call. Paths must begin with "/v1/"; those under "/v1/sdk/" are
    sent with the SDK token as a bearer token, all others without any credential.
    """

    def post(
        self,
        endpoint: str,
        json_data: Optional[Any] = None,
        data: Optional[Union[Mapping[str, Any], BinaryIO, bytes]] = None,
        files: Optional[Mapping[str, BinaryIO]] = None,
        headers: Optional[Mapping[str, str]] = None,
    ) -> Any:
        """POST to ``endpoint``.

        ``json_data`` is sent as a JSON body; ``data`` as form fields when it is a mapping,
        otherwise (a binary file object or bytes) streamed as the raw body; ``files`` adds file
        parts and makes the request a multipart form. Returns the decoded JSON answer, or None
        for an empty answer.
        """
        if json_data is not None and (data is not None or files is not None):
            raise ValueError("json_data cannot be combined with data or files")
        request_headers = dict(headers or {})
        if isinstance(data, Mapping):
            data = {key: _form_value(value) for key, value in data.items()}
        elif data is not None and files is None:
            request_headers.setdefault("Content-Type", "application/octet-stream")
        return self._request(
            "POST", endpoint, json=json_data, data=data, files=files, headers=request_headers
        )

    def get(self, endpoint: str, params: Optional[Mapping[str, Any]] = None) -> Any:
        """GET ``endpoint`` with optional query parameters; returns the decoded JSON answer."""
        return self._request("GET", endpoint, params=params, headers={})

    def _request(self, method: str, endpoint: str, headers: Dict[str, str], **kwargs: Any) -> Any:
        if not isinstance(endpoint, str):
            raise TypeError(f"endpoint must be str, not {type(endpoint).__name__}")
        if not endpoint.startswith(_API_PREFIX):
            raise ValueError(f"endpoint must begin with {_API_PREFIX!r}: endpoint={endpoint!r}")
        base_url = settings.HALVIN_API_URL
        if not base_url:
            raise ValueError("HALVIN_API_URL is not set: the platform's REST address is unknown")
        token = settings.HALVIN_SDK_TOKEN
        if endpoint.startswith(_SDK_PREFIX) and token:
            headers["Authorization"] = f"Bearer {token}"
        url = str(base_url).rstrip("/") + endpoint
        try:
            response = requests.request(
                method, url, headers=headers, timeout=settings.HALVIN_REST_TIMEOUT, **kwargs
            )
        except requests.RequestException as exc:
            # Transport errors name the URL only; re-raise under the one error class of this client.
            raise RestCallError(None, _redact(f"{method} {url}: {exc}", token)) from exc
        with response:
            if not response.ok:
                raise RestCallError(response.status_code, _redact(_error_message(response), token))
            if not response.content.strip():
                return None
            try:
                return response.json()
            except ValueError:
                raise RestCallError(
                    response.status_code, f"answer of {method} {endpoint} is not JSON"
                ) from None


restcall = RestCall()
