"""HTTP client of the platform's REST interface."""

import functools
import json
import urllib.parse
from typing import Any, BinaryIO, Dict, List, Mapping, Optional, Union

import requests
import requests.adapters
import urllib3.poolmanager

from halvin.settings import settings

__all__ = ["RestCall", "RestCallError", "restcall"]

_API_PREFIX = "/v1/"
# Paths that act in the name of the SDK user; only these carry the SDK token.
_SDK_PREFIX = "/v1/sdk/"
# Enough of an error body to tell what went wrong without flooding a traceback.
_MAX_MESSAGE_CHARS = 2000
# Bytes read from a file body per send. The connection's default (8 or 16 KiB) turns the upload
# of a large dataset file into thousands of small writes, which cost as much as the transfer.
_BODY_BLOCK_BYTES = 1 << 20


# urllib3 1.x (the line that CPython 3.8's botocore holds) keys its pools by a fixed set of
# connection arguments, without the block size: there it cannot go through the pool manager.
_POOLS_TAKE_BLOCKSIZE = "key_blocksize" in urllib3.poolmanager.PoolKey._fields


class _Transport(requests.adapters.HTTPAdapter):
    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        if _POOLS_TAKE_BLOCKSIZE:
            kwargs.setdefault("blocksize", _BODY_BLOCK_BYTES)
        super().init_poolmanager(*args, **kwargs)
        if not _POOLS_TAKE_BLOCKSIZE:
            # Each new pool hands its own arguments on to the connections it makes.
            self.poolmanager.pool_classes_by_scheme = {
                scheme: functools.partial(pool, blocksize=_BODY_BLOCK_BYTES)
                for scheme, pool in self.poolmanager.pool_classes_by_scheme.items()
            }


def _send(method: str, url: str, **kwargs: Any) -> requests.Response:
    # One session per request, as requests.request makes, with the transport above.
    with requests.Session() as session:
        transport = _Transport()
        session.mount("http://", transport)
        session.mount("https://", transport)
        return session.request(method, url, **kwargs)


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


def _token_forms(token: str) -> List[str]:
    # Every way an echo may spell the token: as sent, as a Python repr or JSON string would escape
    # it, and percent-encoded as in a URL; for the setting as given and without its surrounding
    # whitespace. Longer forms go first so that none is left half replaced.
    forms = set()
    for value in {token, token.strip()}:
        forms.update((value, repr(value)[1:-1], json.dumps(value)[1:-1],
                      urllib.parse.quote(value, safe="")))
    return sorted((form for form in forms if form), key=len, reverse=True)


def _redact(text: str, token: Optional[str]) -> str:
    # A server, a proxy or a library may echo request headers back; the token must not travel
    # further. The whole text is redacted before anything cuts it, so a token across the cut
    # cannot leave its first characters behind.
    if token:
        for form in _token_forms(token):
            text = text.replace(form, "***")
    return text


def _redacted_copy(exc: requests.RequestException, token: Optional[str]) -> Exception:
    # requests' exception keeps the request, headers included, and its message may quote a header
    # value; a copy with the redacted message alone keeps the kind of failure without those.
    message = _redact(str(exc), token)
    try:
        return type(exc)(message)
    except Exception:  # a subclass with a constructor of its own
        return requests.RequestException(message)


def _shortened(text: str) -> str:
    return text[:_MAX_MESSAGE_CHARS]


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
    return text


def _bearer_token(token: Any) -> Optional[str]:
    # Tokens read from secret files usually end in a line break; whitespace around a token is
    # never part of it, so it is stripped. Anything else that a header cannot carry is refused
    # here, before requests would refuse it with the header value (the token) in its message.
    if token is None:
        return None
    if not isinstance(token, str):
        raise TypeError(f"HALVIN_SDK_TOKEN must be str, not {type(token).__name__}")
    token = token.strip()
    if any(not "\x21" <= char <= "\x7e" for char in token):
        raise ValueError(
            "HALVIN_SDK_TOKEN holds characters that an HTTP header cannot carry: a bearer token is "
            "made of visible ASCII characters"
        )
    return token or None


def _form_value(value: Any) -> Any:
    # requests would send True as "True"; JSON-style truth values are what web frameworks parse.
    if isinstance(value, bool):
        return "true" if value else "false"
    return value


class RestCall:
    """Sends one request per call to the server named by ``settings.HALVIN_API_URL``.

    Settings are read at every call. Paths must begin with "/v1/"; those under "/v1/sdk/" are
    sent with the SDK token as a bearer token (without surrounding whitespace), all others without
    any credential. Redirects are not followed: a 3xx answer is a RestCallError like any failure.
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
        if endpoint.startswith(_SDK_PREFIX):
            bearer = _bearer_token(token)
            if bearer:
                headers["Authorization"] = f"Bearer {bearer}"
        if not isinstance(token, str):
            token = None
        url = str(base_url).rstrip("/") + endpoint
        try:
            # Never follow a redirect: requests would repeat an upload as a GET without its body
            # and report that GET's answer, and a redirect elsewhere would take the token along.
            response = _send(
                method, url, headers=headers, timeout=settings.HALVIN_REST_TIMEOUT,
                allow_redirects=False, **kwargs
            )
        except requests.RequestException as exc:
            failure = _redacted_copy(exc, token)
        else:
            failure = None
        if failure is not None:
            # Raised outside the handler, so the original exception is not the implicit context.
            message = _redact(f"{method} {url}: {failure}", token)
            raise RestCallError(None, _shortened(message)) from failure
        with response:
            return self._answer(response, method, endpoint, token)

    @staticmethod
    def _answer(response: requests.Response, method: str, endpoint: str, token: Optional[str]) -> Any:
        status = response.status_code
        if 300 <= status < 400:
            location = response.headers.get("Location")
            where = f" to {location}" if location else ""
            message = f"answer of {method} {endpoint} is a redirect{where}, which is not followed"
            raise RestCallError(status, _shortened(_redact(message, token)))
        if not response.ok:
            raise RestCallError(status, _shortened(_redact(_error_message(response), token)))
        if not response.content.strip():
            return None
        try:
            return response.json()
        except ValueError:
            # The decoder's error holds the whole answer; it must not ride along as the context.
            pass
        raise RestCallError(status, f"answer of {method} {endpoint} is not JSON")


restcall = RestCall()
