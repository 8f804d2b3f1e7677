"""The REST client against a real HTTP server on 127.0.0.1."""

import base64
import email.parser
import email.policy
import io
import json
import time
import tracemalloc
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler
from typing import NamedTuple

import pytest

from halvin.common.restcall import RestCallError, restcall
from tests.support import free_port, local_server, read_body, server_url

TOKEN = "sdk-token-5f2a9c"


class Repeated(NamedTuple):
    """A body of `count` times `block`, written block by block: a page too big to hold."""

    block: bytes
    count: int


class Recorder:
    def __init__(self):
        self.requests = []
        # path (without query) -> (status, body bytes, content type, delay seconds, headers, reason)
        self.answers = {}

    def answer(self, path, status=200, body=b'{"ok": true}', content_type="application/json",
               delay=0.0, headers=None, reason=None):
        """The answer to requests for `path`; "@TOKEN@" in its body, headers or reason stands
        for the bearer token that the request carried (an echo, as some servers send)."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.answers[path] = (status, body, content_type, delay, headers or {}, reason)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _handle(self):
        recorder = self.server.recorder
        url = urllib.parse.urlsplit(self.path)
        recorder.requests.append({
            "method": self.command,
            "path": url.path,
            "query": urllib.parse.parse_qs(url.query),
            "headers": dict(self.headers.items()),
            "body": read_body(self),
        })
        status, body, content_type, delay, headers, reason = recorder.answers.get(
            url.path, (200, b'{"ok": true}', "application/json", 0.0, {}, None))
        echo = self.headers.get("Authorization", "").replace("Bearer ", "", 1)
        blocks = [body.block] * body.count if isinstance(body, Repeated) else [body.replace(b"@TOKEN@", echo.encode())]
        if delay:
            time.sleep(delay)
        self.send_response(status, reason and reason.replace("@TOKEN@", echo))
        for name, value in headers.items():
            self.send_header(name, value.replace("@TOKEN@", echo))
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(sum(map(len, blocks))))
        self.end_headers()
        try:
            for block in blocks:
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up (time-out) or read what it needed

    do_GET = do_POST = _handle


@pytest.fixture
def server(clean_settings):
    with local_server(Handler, recorder=Recorder()) as httpd:
        clean_settings.HALVIN_API_URL = server_url(httpd) + "/"
        clean_settings.HALVIN_SDK_TOKEN = TOKEN
        yield httpd.recorder


def _multipart(request):
    raw = b"Content-Type: " + request["headers"]["Content-Type"].encode() + b"\r\n\r\n"
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw + request["body"])
    return {part.get_param("name", header="content-disposition"): part for part in message.iter_parts()}


@pytest.mark.parametrize(
    "path, authorized",
    [
        ("/v1/sdk/workspaces/1/projects/2/data-snapshots", True),
        ("/v1/internal/workspaces/projects/2/data-snapshots", False),
        ("/v1/sdkx/other", False),
    ],
)
def test_token_only_on_sdk_paths(server, path, authorized):
    restcall.get(path)
    restcall.post(path, json_data={"a": 1})
    for request in server.requests:
        assert request["headers"].get("Authorization") == (f"Bearer {TOKEN}" if authorized else None)


@pytest.mark.parametrize("token", [None, "", " \n"])
def test_sdk_path_without_token_is_refused_before_sending(server, clean_settings, token):
    clean_settings.HALVIN_SDK_TOKEN = token
    with pytest.raises(ValueError, match="^HALVIN_SDK_TOKEN is not set: requests under '/v1/sdk/' need the SDK token$"):
        restcall.get("/v1/sdk/x")
    assert server.requests == []
    assert restcall.get("/v1/internal/x") == {"ok": True}


def test_post_json_returns_decoded_answer(server):
    server.answer("/v1/sdk/items", body={"id": 7, "name": "ü"})
    result = restcall.post("/v1/sdk/items", json_data={"name": "ü", "exist_ok": False})
    assert result == {"id": 7, "name": "ü"}
    request = server.requests[0]
    assert request["method"] == "POST"
    assert request["headers"]["Content-Type"] == "application/json"
    assert json.loads(request["body"]) == {"name": "ü", "exist_ok": False}


def test_post_form_fields(server):
    restcall.post("/v1/internal/items", data={"user_id": "u1", "name": "a b&c", "exist_ok": True})
    request = server.requests[0]
    assert request["headers"]["Content-Type"] == "application/x-www-form-urlencoded"
    assert urllib.parse.parse_qs(request["body"].decode()) == {
        "user_id": ["u1"], "name": ["a b&c"], "exist_ok": ["true"]}


def test_post_binary_file_as_raw_body(server, tmp_path):
    payload = bytes(range(256)) * 4096  # 1 MiB, every byte value
    path = tmp_path / "upload.bin"
    path.write_bytes(payload)
    with open(path, "rb") as binary:
        restcall.post(endpoint="/v1/sdk/upload", data=binary, headers={"Filename": "dXBsb2Fk"})
    request = server.requests[0]
    assert request["body"] == payload
    assert request["headers"]["Filename"] == "dXBsb2Fk"
    assert request["headers"]["Content-Type"] == "application/octet-stream"
    assert request["headers"]["Authorization"] == f"Bearer {TOKEN}"


def test_post_multipart_form_with_file(server, tmp_path):
    path = tmp_path / "0123abcd.csv"
    path.write_bytes(b"a,b\n1,2\n")
    with open(path, "rb") as binary:
        restcall.post(endpoint="/v1/internal/up/sdk", data={"user_id": "u1", "name": "ds"},
                      files={"file": binary})
    request = server.requests[0]
    assert request["headers"]["Content-Type"].startswith("multipart/form-data; boundary=")
    parts = _multipart(request)
    assert set(parts) == {"user_id", "name", "file"}
    assert parts["name"].get_content() == "ds"
    assert parts["file"].get_filename() == "0123abcd.csv"
    assert parts["file"].get_payload(decode=True) == b"a,b\n1,2\n"


def test_get_with_params_and_with_query_in_path(server):
    restcall.get("/v1/sdk/snapshots/name", params={"name": "a&b", "user_id": None})
    restcall.get("/v1/sdk/snapshots?page=2&page_size=1000")
    first, second = server.requests
    assert first["method"] == "GET" and first["query"] == {"name": ["a&b"]}
    assert second["path"] == "/v1/sdk/snapshots"
    assert second["query"] == {"page": ["2"], "page_size": ["1000"]}


@pytest.mark.parametrize("body", [b"", b"  \n"])
def test_empty_answer_is_none(server, body):
    server.answer("/v1/sdk/empty", body=body, content_type="text/plain")
    assert restcall.post("/v1/sdk/empty", json_data={}) is None


def test_non_dict_json_is_passed_on(server):
    server.answer("/v1/sdk/list", body=[1, 2])
    assert restcall.get("/v1/sdk/list") == [1, 2]


@pytest.mark.parametrize(
    "status, body, content_type, message",
    [
        (404, {"detail": "data snapshot not found"}, "application/json", "data snapshot not found"),
        (422, {"detail": [{"loc": ["name"]}]}, "application/json", '[{"loc": ["name"]}]'),
        (500, {"message": f"bad header Bearer {TOKEN}"}, "application/json", "bad header Bearer ***"),
        (502, b"upstream down", "text/plain", "upstream down"),
        (401, b"", "text/plain", "Unauthorized"),
    ],
)
def test_http_error_carries_status_and_message_but_never_the_token(
    server, status, body, content_type, message
):
    server.answer("/v1/sdk/fail", status=status, body=body, content_type=content_type)
    with pytest.raises(RestCallError) as info:
        restcall.post("/v1/sdk/fail", json_data={"a": 1})
    error = info.value
    assert (error.status_code, error.message) == (status, message)
    assert str(status) in str(error)
    assert TOKEN not in str(error) + repr(error) + repr(error.args)


def test_success_answer_that_is_not_json(server):
    server.answer("/v1/sdk/html", body=b"<html></html>", content_type="text/html")
    with pytest.raises(RestCallError, match="not JSON"):
        restcall.get("/v1/sdk/html")


@pytest.mark.parametrize("path", ["/v2/sdk/x", "v1/sdk/x", "http://elsewhere/v1/x", "/v1"])
def test_path_must_begin_with_v1(server, path):
    with pytest.raises(ValueError, match="/v1/"):
        restcall.get(path)
    assert server.requests == []


# The transport would resolve the dot segments (the first goes out to /v1/internal/x, with the
# token that its /v1/sdk/ prefix earned) or cut the path at the '#'.
@pytest.mark.parametrize("path", ["/v1/sdk/../internal/x", "/v1/sdk/./x", "/v1/internal/x/..", "/v1/sdk/x#y",
                                  "/v1/sdk/x/..?page=1"])
def test_path_must_go_out_as_written(server, path):
    with pytest.raises(ValueError, match="must not hold '.' or '..' segments or a '#'"):
        restcall.get(path)
    assert server.requests == []


def test_api_url_is_read_at_every_call(server, clean_settings):
    restcall.get("/v1/sdk/a")
    clean_settings.HALVIN_API_URL = None
    with pytest.raises(ValueError, match="HALVIN_API_URL"):
        restcall.get("/v1/sdk/a")
    assert len(server.requests) == 1


def test_connection_failure_is_a_rest_call_error(clean_settings):
    port = free_port()  # nobody listens there
    clean_settings.HALVIN_API_URL = f"http://127.0.0.1:{port}"
    clean_settings.HALVIN_SDK_TOKEN = TOKEN
    with pytest.raises(RestCallError) as info:
        restcall.get("/v1/sdk/x")
    assert info.value.status_code is None
    assert TOKEN not in str(info.value)


def test_time_out_from_settings(server, clean_settings):
    clean_settings.HALVIN_REST_TIMEOUT = 0.2
    server.answer("/v1/sdk/slow", delay=1.0)
    with pytest.raises(RestCallError) as info:
        restcall.get("/v1/sdk/slow")
    assert info.value.status_code is None


def _traceback_text(error):
    """Everything a traceback of `error` shows, its whole chain included."""
    return "".join(traceback.format_exception(type(error), error, error.__traceback__))


def assert_token_nowhere(error, token):
    text = _traceback_text(error)
    # No piece of it either, as a message cut inside the token would leave.
    assert not [token[i:i + 6] for i in range(len(token) - 5) if token[i:i + 6] in text], text
    chained = error
    while chained is not None:
        # requests keeps the request, headers included, on its exceptions.
        assert getattr(chained, "request", None) is None
        chained = chained.__cause__ or chained.__context__


ECHO_TOKEN = "hvSDK.Qm7rT2kLw9Zp4Xc8Vb1Nd6Fg3Hj5Ks0Ye.Ua"
LIMIT = 2000  # characters of an error message


def _long_page(offset):
    return ("x" * offset + "@TOKEN@" + "y" * 3000).encode()


ECHOES = {
    "json-detail": (401, {"detail": "refused token @TOKEN@"}, "application/json", None, None),
    "json-nested": (422, {"detail": {"header": "Bearer @TOKEN@"}}, "application/json", None, None),
    "json-error": (500, {"error": "Bearer @TOKEN@", "detail": None}, "application/json", None, None),
    "plain-text": (403, b"denied: Authorization: Bearer @TOKEN@", "text/plain", None, None),
    "reason": (401, b"", "text/plain", None, "Bad token @TOKEN@"),
    "location": (302, b"", "text/plain", {"Location": "/login?token=@TOKEN@"}, None),
}
ECHOES.update((f"long-page-at-{offset}", (500, _long_page(offset), "text/html", None, None))
              for offset in range(LIMIT - len(ECHO_TOKEN) - 2, LIMIT + 2))


@pytest.mark.parametrize("setting", [ECHO_TOKEN, ECHO_TOKEN + "\n", " \t" + ECHO_TOKEN + "\r\n"],
                         ids=["bare", "line-break", "whitespace"])
@pytest.mark.parametrize("status, body, content_type, headers, reason", list(ECHOES.values()), ids=list(ECHOES))
def test_an_echoed_token_never_reaches_the_error(server, clean_settings, setting, status, body,
                                                 content_type, headers, reason):
    clean_settings.HALVIN_SDK_TOKEN = setting
    server.answer("/v1/sdk/echo", status=status, body=body, content_type=content_type,
                  headers=headers, reason=reason)
    with pytest.raises(RestCallError) as info:
        restcall.post("/v1/sdk/echo", json_data={"a": 1})
    # Surrounding whitespace is stripped: the token itself went out, and came back.
    assert server.requests[0]["headers"]["Authorization"] == f"Bearer {ECHO_TOKEN}"
    assert info.value.status_code == status
    assert len(info.value.message) <= LIMIT
    assert "***" in str(info.value) or len(str(info.value)) >= LIMIT
    assert_token_nowhere(info.value, ECHO_TOKEN)


@pytest.mark.parametrize("setting", [
    ECHO_TOKEN[:20] + "\n" + ECHO_TOKEN[20:],
    ECHO_TOKEN[:20] + " " + ECHO_TOKEN[20:],
    ECHO_TOKEN + "\u00e9",
    ECHO_TOKEN + "\x00",
])
def test_a_token_no_header_can_carry_is_refused_before_sending(server, clean_settings, setting):
    clean_settings.HALVIN_SDK_TOKEN = setting
    with pytest.raises(ValueError, match="HALVIN_SDK_TOKEN") as info:
        restcall.get("/v1/sdk/x")
    assert server.requests == []
    assert_token_nowhere(info.value, ECHO_TOKEN)
    # Paths that never carry the token do not depend on it.
    assert restcall.get("/v1/internal/x") == {"ok": True}


def test_a_transport_error_chains_a_redacted_copy(clean_settings, monkeypatch):
    import requests.adapters

    def refuse(self, request, **kwargs):
        # What requests says of a header it refuses: the value, quoted.
        raise requests.exceptions.InvalidHeader(
            "Invalid leading whitespace, reserved character(s), or return character(s) in header value: "
            f"{request.headers['Authorization']!r}", request=request)

    monkeypatch.setattr(requests.adapters.HTTPAdapter, "send", refuse)
    clean_settings.HALVIN_API_URL = "http://127.0.0.1:9"
    clean_settings.HALVIN_SDK_TOKEN = ECHO_TOKEN + "\n"
    with pytest.raises(RestCallError) as info:
        restcall.get("/v1/sdk/x")
    assert info.value.status_code is None
    assert type(info.value.__cause__) is requests.exceptions.InvalidHeader
    assert str(info.value.__cause__).endswith("header value: 'Bearer ***'")
    assert info.value.__suppress_context__ and info.value.__context__ is None
    assert_token_nowhere(info.value, ECHO_TOKEN)


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_is_an_error_and_is_not_followed(server, status, tmp_path):
    server.answer("/v1/sdk/upload", status=status, body=b"", content_type="text/plain",
                  headers={"Location": "/v1/sdk/elsewhere"})
    server.answer("/v1/sdk/elsewhere", body={"id": 1})
    with pytest.raises(RestCallError) as info:
        restcall.post(endpoint="/v1/sdk/upload", data=b"payload", headers={"Filename": "eA=="})
    assert info.value.status_code == status
    assert "/v1/sdk/elsewhere" in info.value.message
    with pytest.raises(RestCallError):
        restcall.get("/v1/sdk/upload")
    assert [request["path"] for request in server.requests] == ["/v1/sdk/upload"] * 2


PAGE_BLOCK = ("<p>" + "x" * 1020 + "</p>\n").encode() * 1024  # 1 MiB


@pytest.mark.parametrize(
    "content_type, block",
    [("text/html", PAGE_BLOCK),
     ("application/json", b'{"detail": "' + PAGE_BLOCK.replace(b'"', b"'")[12:] )],
    ids=["html", "json"],
)
def test_a_huge_error_page_is_read_only_as_far_as_its_message_needs(server, content_type, block):
    server.answer("/v1/sdk/huge", status=500, body=Repeated(block, 256), content_type=content_type)  # 256 MiB
    tracemalloc.start()
    try:
        with pytest.raises(RestCallError) as info:
            restcall.get("/v1/sdk/huge")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The page cannot be parsed from its start: its text opens the message.
    assert info.value.message == block[:LIMIT].decode()
    assert peak < 4 * 2**20, peak


USERINFO = "halvin-user:pa%40ss:w0rd-7Q"  # as the URL writes it; the password is pa@ss:w0rd-7Q
URL_SECRETS = [USERINFO, "halvin-user:pa@ss:w0rd-7Q", "pa%40ss:w0rd-7Q", "pa@ss:w0rd-7Q",
               base64.b64encode(b"halvin-user:pa@ss:w0rd-7Q").decode()]


@pytest.mark.parametrize(
    "path, answer",
    [
        ("/v1/internal/x", {"status": 401, "body": b"bad credential: @TOKEN@", "content_type": "text/plain"}),
        ("/v1/sdk/x", {"status": 502, "body": "no route to http://halvin-user:pa%40ss:w0rd-7Q@127.0.0.1/v1".encode(),
                       "content_type": "text/plain"}),
        ("/v1/sdk/x", {"status": 302, "body": b"", "headers": {"Location": f"http://{USERINFO}@127.0.0.1/login"}}),
        ("/v1/sdk/x", {"delay": 1.0}),
        (None, None),
    ],
    ids=["echoed-basic-credential", "address-in-the-page", "redirect", "time-out", "refused-connection"],
)
def test_credentials_in_the_api_address_never_reach_the_error(server, clean_settings, path, answer):
    if path is None:
        clean_settings.HALVIN_API_URL = f"http://{USERINFO}@127.0.0.1:{free_port()}"
        path = "/v1/sdk/x"
    else:
        clean_settings.HALVIN_API_URL = clean_settings.HALVIN_API_URL.replace("http://", f"http://{USERINFO}@")
        clean_settings.HALVIN_REST_TIMEOUT = 0.3
        server.answer(path, **answer)
    with pytest.raises(RestCallError) as info:
        restcall.get(path)
    text = _traceback_text(info.value)
    assert "127.0.0.1" in text or "***" in text
    for secret in URL_SECRETS:
        assert secret not in text, (secret, text)
    assert_token_nowhere(info.value, "pa@ss:w0rd-7Q")
