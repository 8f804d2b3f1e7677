"""HTTP client of the platform's REST interface."""

import base64
import functools
import json
import socket
import threading
import time
import urllib.parse
from typing import Any, BinaryIO, Dict, Iterable, List, Mapping, Optional, Union

import requests
import requests.adapters
import urllib3.connection
import urllib3.connectionpool
import urllib3.poolmanager

from halvin.settings import settings

__all__ = ["RestCall", "RestCallError", "restcall"]

_API_PREFIX = "/v1/"
# Paths that act in the name of the SDK user; only these carry the SDK token.
_SDK_PREFIX = "/v1/sdk/"
# Enough of an error body to tell what went wrong without flooding a traceback.
_MAX_MESSAGE_CHARS = 2000
# What is read of an error page: an error object whose message fills those characters, escaped
# as JSON, fits several times over; a longer page is cut, never held whole.
_ERROR_BODY_BYTES = 64 * 1024
# Bytes asked of the connection per read of an answer.
_READ_BLOCK_BYTES = 64 * 1024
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
        pools = _WATCHED_POOLS
        if not _POOLS_TAKE_BLOCKSIZE:
            # Each new pool hands its own arguments on to the connections it makes.
            pools = {scheme: functools.partial(pool, blocksize=_BODY_BLOCK_BYTES)
                     for scheme, pool in pools.items()}
        self.poolmanager.pool_classes_by_scheme = pools


# The deadline of the request this thread is making, for the connection it opens.
_current = threading.local()


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # closed already


class _Deadline:
    """The end of a request's time, ``seconds`` after it began (None: no end).

    A socket time-out bounds one wait for the network, not the request: a server that trickles
    its answer a byte at a time never lets it expire. So when the time is up, a timer shuts the
    request's connection down, which ends whatever send or read is waiting on it, and the error
    that this causes is reported as the time-out it is.
    """

    def __init__(self, seconds: Optional[float]) -> None:
        self.seconds = seconds
        self.expired = False
        self._sock: Optional[socket.socket] = None
        self._lock = threading.Lock()
        self._timer: Optional[threading.Timer] = None
        if seconds is not None:
            self._end = time.monotonic() + seconds
            self._timer = threading.Timer(seconds, self._expire)
            self._timer.daemon = True

    def __enter__(self) -> "_Deadline":
        _current.deadline = self
        if self._timer is not None:
            self._timer.start()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self._timer is not None:
            self._timer.cancel()
        _current.deadline = None

    def _timed_out(self) -> requests.exceptions.Timeout:
        return requests.exceptions.ReadTimeout(
            f"Read timed out: the request took longer than HALVIN_REST_TIMEOUT ({self.seconds} seconds)")

    def left(self) -> Optional[float]:
        """Seconds left, the time-out of connecting and of every wait for the network."""
        if self.seconds is None:
            return None
        left = self._end - time.monotonic()
        if left <= 0:
            raise self._timed_out()
        return left

    def watch(self, sock: socket.socket) -> None:
        with self._lock:
            self._sock = sock
            expired = self.expired
        if expired:
            _shut(sock)

    def _expire(self) -> None:
        with self._lock:
            self.expired = True
            sock = self._sock
        if sock is not None:
            _shut(sock)

    def check(self) -> None:
        # A read that the timer cut short may look like the end of the answer.
        if self.expired:
            raise self._timed_out()

    def failure(self, exc: requests.RequestException) -> requests.RequestException:
        """What ``exc``, raised by the request, is to be reported as."""
        return self._timed_out() if self.expired else exc


class _Watched:
    """A connection that hands its socket to the deadline of the request that opened it."""

    def connect(self) -> None:
        super().connect()  # type: ignore[misc]
        deadline = getattr(_current, "deadline", None)
        if deadline is not None:
            deadline.watch(self.sock)  # type: ignore[attr-defined]


class _WatchedConnection(_Watched, urllib3.connection.HTTPConnection):
    pass


class _WatchedTLSConnection(_Watched, urllib3.connection.HTTPSConnection):
    pass


class _WatchedPool(urllib3.connectionpool.HTTPConnectionPool):
    ConnectionCls = _WatchedConnection


class _WatchedTLSPool(urllib3.connectionpool.HTTPSConnectionPool):
    ConnectionCls = _WatchedTLSConnection


_WATCHED_POOLS = {"http": _WatchedPool, "https": _WatchedTLSPool}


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


def _secret_forms(secrets: Iterable[str]) -> List[str]:
    # Every way an echo may spell a secret: as sent, as a Python repr or JSON string would escape
    # it, and percent-encoded as in a URL; for the value as given and without its surrounding
    # whitespace. Longer forms go first so that none is left half replaced.
    forms = set()
    for secret in secrets:
        for value in {secret, secret.strip()}:
            forms.update((value, repr(value)[1:-1], json.dumps(value)[1:-1],
                          urllib.parse.quote(value, safe="")))
    return sorted((form for form in forms if form), key=len, reverse=True)


def _url_credentials(url: str) -> List[str]:
    # The userinfo of `user:password@host`, as written and percent-decoded, its password alone,
    # and the Basic credential that requests makes of it (an echoed header shows that one).
    authority = url.partition("://")[2]
    for end in "/?#":
        authority = authority.partition(end)[0]
    userinfo = authority.rpartition("@")[0]
    user, _, password = userinfo.partition(":")
    if not (user or password):
        return []
    user, plain_password = urllib.parse.unquote(user), urllib.parse.unquote(password)
    secrets = [userinfo, urllib.parse.unquote(userinfo), password, plain_password]
    try:
        secrets.append(base64.b64encode(f"{user}:{plain_password}".encode("latin1")).decode())
    except UnicodeEncodeError:
        pass  # requests cannot send it either
    return [secret for secret in secrets if secret]


def _redact(text: str, secrets: Iterable[str]) -> str:
    # A server, a proxy or a library may echo request headers or the address back; the secrets
    # must not travel further. The whole text is redacted before anything cuts it, so a secret
    # across the cut cannot leave its first characters behind.
    for form in _secret_forms(secrets):
        text = text.replace(form, "***")
    return text


def _redacted_copy(exc: requests.RequestException, secrets: Iterable[str]) -> Exception:
    # requests' exception keeps the request, headers included, and its message may quote a header
    # value; a copy with the redacted message alone keeps the kind of failure without those.
    message = _redact(str(exc), secrets)
    try:
        return type(exc)(message)
    except Exception:  # a subclass with a constructor of its own
        return requests.RequestException(message)


def _shortened(text: str) -> str:
    return text[:_MAX_MESSAGE_CHARS]


def _read_answer(response: requests.Response) -> None:
    # What is used of the answer, read under the request's deadline: all of a success, the start
    # of an error page (enough for its message), nothing of a redirect. The response keeps it as
    # its content, which the answer's handling reads.
    status = response.status_code
    limit = 0 if 300 <= status < 400 else None if response.ok else _ERROR_BODY_BYTES
    chunks = []
    size = 0
    if limit != 0:
        for chunk in response.iter_content(_READ_BLOCK_BYTES):
            chunks.append(chunk)
            size += len(chunk)
            if limit is not None and size >= limit:
                break
    response._content = b"".join(chunks)[:limit]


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
    sent with the SDK token as a bearer token (without surrounding whitespace), and refused with a
    ValueError when it is unset; all others go without any credential. Redirects are not followed:
    a 3xx answer is a RestCallError like any failure. ``settings.HALVIN_REST_TIMEOUT`` bounds the
    whole request: connecting, sending and reading the answer.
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
        # The address goes out as written; the token is chosen by the path's prefix. A dot
        # segment, which the transport would resolve, or a fragment, which it would cut, would
        # make the two disagree.
        if "#" in endpoint or any(part in (".", "..") for part in endpoint.partition("?")[0].split("/")):
            raise ValueError(f"endpoint must not hold '.' or '..' segments or a '#': endpoint={endpoint!r}")
        base_url = settings.HALVIN_API_URL
        if not base_url:
            raise ValueError("HALVIN_API_URL is not set: the platform's REST address is unknown")
        base_url = str(base_url)
        token = settings.HALVIN_SDK_TOKEN
        if endpoint.startswith(_SDK_PREFIX):
            bearer = _bearer_token(token)
            if not bearer:
                raise ValueError(
                    f"HALVIN_SDK_TOKEN is not set: requests under {_SDK_PREFIX!r} need the SDK token")
            headers["Authorization"] = f"Bearer {bearer}"
        secrets = _url_credentials(base_url)
        if isinstance(token, str) and token:
            secrets.append(token)
        url = base_url.rstrip("/") + endpoint
        deadline = _Deadline(settings.HALVIN_REST_TIMEOUT)
        try:
            with deadline:
                # Never follow a redirect: requests would repeat an upload as a GET without its
                # body and report that GET's answer, and a redirect elsewhere would take the
                # token along.
                response = _send(
                    method, url, headers=headers, timeout=deadline.left(), stream=True,
                    allow_redirects=False, **kwargs
                )
                with response:
                    _read_answer(response)
                deadline.check()
        except requests.RequestException as exc:
            failure = _redacted_copy(deadline.failure(exc), secrets)
        else:
            failure = None
        if failure is not None:
            # Raised outside the handler, so the original exception is not the implicit context.
            message = _redact(f"{method} {url}: {failure}", secrets)
            raise RestCallError(None, _shortened(message)) from failure
        return self._answer(response, method, endpoint, secrets)

    @staticmethod
    def _answer(response: requests.Response, method: str, endpoint: str, secrets: List[str]) -> Any:
        status = response.status_code
        if 300 <= status < 400:
            location = response.headers.get("Location")
            where = f" to {location}" if location else ""
            message = f"answer of {method} {endpoint} is a redirect{where}, which is not followed"
            raise RestCallError(status, _shortened(_redact(message, secrets)))
        if not response.ok:
            raise RestCallError(status, _shortened(_redact(_error_message(response), secrets)))
        if not response.content.strip():
            return None
        try:
            return response.json()
        except ValueError:
            # The decoder's error holds the whole answer; it must not ride along as the context.
            pass
        raise RestCallError(status, f"answer of {method} {endpoint} is not JSON")


restcall = RestCall()
