"""The REST client against a real HTTP server on 127.0.0.1."""

import email.parser
import email.policy
import io
import json
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

import pytest

from halvin.common.restcall import RestCallError, restcall
from tests.support import free_port, local_server, read_body, server_url

TOKEN = "sdk-token-5f2a9c"


class Recorder:
    def __init__(self):
        self.requests = []
        # path (without query) -> (status, body bytes, content type, delay seconds)
        self.answers = {}

    def answer(self, path, status=200, body=b'{"ok": true}', content_type="application/json",
               delay=0.0):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.answers[path] = (status, body, content_type, delay)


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
        status, body, content_type, delay = recorder.answers.get(
            url.path, (200, b'{"ok": true}', "application/json", 0.0))
        if delay:
            time.sleep(delay)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except BrokenPipeError:
            pass  # the client gave up waiting (time-out test)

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


def test_sdk_path_without_token_goes_out_unauthenticated(server, clean_settings):
    clean_settings.HALVIN_SDK_TOKEN = None
    restcall.get("/v1/sdk/x")
    assert "Authorization" not in server.requests[0]["headers"]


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
