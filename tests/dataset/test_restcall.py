"""The data-snapshot endpoint functions against the platform stand-in over real HTTP."""

import base64
import inspect
import io
import json
import time
import urllib.parse

import pytest

from halvin.common.restcall import RestCallError
from halvin.dataset import methods as m
from halvin.dataset import restcall as rc
from halvin.settings import set_joined_project
from halvin.dataset.values import DatasetFileType
from tests.dataset.snapshot_server import TOKEN

SDK = "/v1/sdk/workspaces/ws1/projects/p7/data-snapshots"
INTERNAL = "/v1/internal/workspaces/projects/p7/data-snapshots"


class ClientSpy:
    """Stands in for the module's client: records each call's form, then makes it for real."""

    def __init__(self, client):
        self.client = client
        self.calls = []

    def __getattr__(self, method):
        def call(*args, **kwargs):
            self.calls.append((method, args, kwargs))
            return getattr(self.client, method)(*args, **kwargs)

        return call


@pytest.fixture
def server(platform, clean_settings, monkeypatch):
    """The platform holding one data snapshot (id 1), and a spy on the module's client."""
    clean_settings.ARGO_WORKFLOW_RUN_ID = "run-9"
    platform.add_snapshot("ds")
    platform.spy = ClientSpy(rc.restcall)
    monkeypatch.setattr(rc, "restcall", platform.spy)
    return platform


@pytest.fixture
def upload_file(tmp_path):
    payload = bytes(range(256)) * 64
    path = tmp_path / "0123456789abcdef0123456789abcdef.csv"
    path.write_bytes(payload)
    with open(path, "rb") as binary:
        yield binary, payload


def _payload(request, kind):
    return {"json": lambda: list(request.json().items()), "form": request.form, "none": lambda: request.body}[kind]()


@pytest.mark.parametrize(
    "call, client_call, target, kind, payload",
    [
        pytest.param(
            lambda: rc.sdk_create_data_snapshot("new", "about", True),
            ("post", (SDK,), {"json_data": {"name": "new", "description": "about", "exist_ok": True}}),
            f"POST {SDK}", "json", [("name", "new"), ("description", "about"), ("exist_ok", True)],
            id="sdk_create"),
        pytest.param(
            lambda: rc.sdk_create_data_snapshot("new"),
            ("post", (SDK,), {"json_data": {"name": "new", "exist_ok": False}}),
            f"POST {SDK}", "json", [("name", "new"), ("exist_ok", False)], id="sdk_create-defaults"),
        pytest.param(
            lambda: rc.internal_create_data_snapshot("new", exist_ok=1),
            ("post", (INTERNAL,), {"data": {"user_id": "u3", "name": "new", "exist_ok": True}}),
            f"POST {INTERNAL}", "form", [("user_id", "u3"), ("name", "new"), ("exist_ok", "true")],
            id="internal_create"),
        pytest.param(
            lambda: rc.internal_create_data_snapshot(name="new", description="d", exist_ok=None),
            ("post", (INTERNAL,), {"data": {"user_id": "u3", "name": "new", "description": "d", "exist_ok": False}}),
            f"POST {INTERNAL}", "form",
            [("user_id", "u3"), ("name", "new"), ("description", "d"), ("exist_ok", "false")],
            id="internal_create-exist_ok-None"),
        pytest.param(
            lambda: rc.sdk_get_data_snapshot_by_name("a b&c"),
            ("get", (f"{SDK}/name",), {"params": {"name": "a b&c"}}),
            f"GET {SDK}/name?name=a+b%26c", "none", b"", id="sdk_by_name"),
        pytest.param(
            lambda: rc.internal_get_data_snapshot_by_name("ds"),
            ("get", (f"{INTERNAL}/name",), {"params": {"name": "ds", "user_id": "u3"}}),
            f"GET {INTERNAL}/name?name=ds&user_id=u3", "none", b"", id="internal_by_name"),
        pytest.param(
            lambda: rc.sdk_create_data_snapshot_version(1.0, "v2"),
            ("post", (f"{SDK}/1/versions",), {"json_data": {"description": "v2"}}),
            f"POST {SDK}/1/versions", "json", [("description", "v2")], id="sdk_version"),
        pytest.param(
            lambda: rc.sdk_create_data_snapshot_version(1),
            ("post", (f"{SDK}/1/versions",), {"json_data": {}}),
            f"POST {SDK}/1/versions", "json", [], id="sdk_version-no-description"),
        pytest.param(
            lambda: rc.sdk_get_data_snapshot_list(),
            ("get", (f"{SDK}?page=1&page_size=1000",), {}),
            f"GET {SDK}?page=1&page_size=1000", "none", b"", id="sdk_list-defaults"),
        pytest.param(
            lambda: rc.sdk_get_data_snapshot_list(page=2.0, page_size=50),
            ("get", (f"{SDK}?page=2&page_size=50",), {}),
            f"GET {SDK}?page=2&page_size=50", "none", b"", id="sdk_list-page-2.0"),
        pytest.param(
            lambda: rc.sdk_get_data_snapshot_detail(1.0),
            ("get", (f"{SDK}/1",), {}), f"GET {SDK}/1", "none", b"", id="sdk_detail"),
        pytest.param(
            lambda: rc.internal_create_data_snapshot_version(1, "v"),
            ("post", (f"{INTERNAL}/1/versions",),
             {"data": {"user_id": "u3", "description": "v", "argo_workflow_run_id": "run-9"}}),
            f"POST {INTERNAL}/1/versions", "form",
            [("user_id", "u3"), ("description", "v"), ("argo_workflow_run_id", "run-9")], id="internal_version"),
        pytest.param(
            lambda: rc.sdk_get_code_snippet_to_upload_tabular_data_snapshot("ds", "df", "csv"),
            ("get", (f"{SDK}/tabular/code-snippet",), {"params": {"name": "ds", "data": "df", "file_type": "csv"}}),
            f"GET {SDK}/tabular/code-snippet?name=ds&data=df&file_type=csv", "none", b"", id="upload_snippet"),
        pytest.param(
            lambda: rc.sdk_get_code_snippet_to_import_data_snapshot(1, 3.0),
            ("get", (f"{SDK}/1/versions/3/code-snippet",), {}),
            f"GET {SDK}/1/versions/3/code-snippet", "none", b"", id="import_snippet"),
    ],
)
def test_endpoint_requests(server, call, client_call, target, kind, payload):
    result = call()
    assert server.spy.calls == [client_call]
    (request,) = server.requests
    assert request.target == target
    assert _payload(request, kind) == payload
    # Only the sdk_ paths act with the SDK token.
    sdk = request.path.startswith("/v1/sdk/")
    assert request.headers.get("Authorization") == (f"Bearer {TOKEN}" if sdk else None)
    assert result == json.loads(request.answer)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: rc.sdk_get_data_snapshot_list(page="2"), "argument 'page' must be int, not str"),
        (lambda: rc.sdk_create_data_snapshot(DatasetFileType.csv), "argument 'name' must be str, not DatasetFileType"),
        (lambda: rc.internal_create_data_snapshot("ds", 5), "argument 'description' must be str or None, not int"),
        (lambda: rc.sdk_get_data_snapshot_detail(None), "argument 'data_snapshot_id' must be int, not NoneType"),
        (lambda: rc.sdk_get_code_snippet_to_upload_tabular_data_snapshot("ds", "df", DatasetFileType.csv),
         "argument 'file_type' must be str, not DatasetFileType"),
        (lambda: rc.sdk_upload_data_snapshot("ds", b"f.csv", io.BytesIO()), "argument 'filename' must be str, not bytes"),
        (lambda: rc.internal_upload_data_snapshot(None, io.BytesIO()), "argument 'name' must be str, not NoneType"),
    ],
)
def test_wrong_argument_types_send_nothing(server, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert server.requests == []


@pytest.mark.parametrize("answer, outcome", [([1, 2], TypeError), (None, None)])
def test_answer_must_be_a_dict_or_none(server, answer, outcome):
    server.answer("GET", f"{SDK}/1", *([] if answer is None else [answer]))
    if outcome is TypeError:
        with pytest.raises(TypeError, match=r"^value 'response' must be dict or None, not list$"):
            rc.sdk_get_data_snapshot_detail(1)
    else:
        assert rc.sdk_get_data_snapshot_detail(1) is None
    assert server.targets() == [f"GET {SDK}/1"]


def test_settings_and_module_names_are_read_at_every_call(server, clean_settings, monkeypatch):
    rc.sdk_get_data_snapshot_detail(1)
    clean_settings.HALVIN_WORKSPACE_ID = None
    clean_settings.HALVIN_PROJECT_ID = 8
    monkeypatch.setattr(rc, "exclude_none", lambda body: {**body, "marked": True})
    rc.sdk_create_data_snapshot_version(1)
    assert server.targets() == [
        f"GET {SDK}/1", "POST /v1/sdk/workspaces/None/projects/8/data-snapshots/1/versions"]
    assert server.requests[1].json() == {"description": None, "marked": True}


def test_module_namespace_in_load_order():
    names = [name for name in vars(rc) if not name.startswith("__")]
    assert names == [
        "base64", "Any", "BinaryIO", "Dict", "Final", "Optional", "restcall", "exception_handler", "exclude_none",
        "WorkloadType", "settings", "REQUEST_TIMEOUT",
        "sdk_upload_data_snapshot", "internal_upload_data_snapshot", "sdk_create_data_snapshot",
        "internal_create_data_snapshot", "sdk_get_data_snapshot_by_name", "internal_get_data_snapshot_by_name",
        "sdk_create_data_snapshot_version", "sdk_get_data_snapshot_list", "sdk_get_data_snapshot_detail",
        "internal_create_data_snapshot_version", "sdk_get_code_snippet_to_upload_tabular_data_snapshot",
        "sdk_get_code_snippet_to_import_data_snapshot",
    ]
    assert type(rc.REQUEST_TIMEOUT) is int and rc.REQUEST_TIMEOUT == 10


PIPELINE = "    Intended to be used in the internal environment(pipeline).\n"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("sdk_upload_data_snapshot", "(name, filename, binary, description=None)",
         "\n    Using SDK token, upload a new data snapshot in the current project\n    "),
        ("internal_upload_data_snapshot", "(name, binary, description=None)",
         "\n    Without any token, upload the new data snapshot in the current project.\n" + PIPELINE + "    "),
        ("sdk_create_data_snapshot", "(name, description=None, exist_ok=False)",
         "\n    Using SDK token, create a new data snapshot in the current project\n    "),
        ("internal_create_data_snapshot", "(name, description=None, exist_ok=False)",
         "\n    Without any token, create the new data snapshot in the current project.\n" + PIPELINE + "    "),
        ("sdk_get_data_snapshot_by_name", "(name)",
         "\n    Using SDK token, get a data snapshot by name.\n    Name should be matched exactly\n    "),
        ("internal_get_data_snapshot_by_name", "(name)",
         "\n    Without any token, get the data snapshot in the current project.\n" + PIPELINE
         + "\n    Name should be matched exactly\n    "),
        ("sdk_create_data_snapshot_version", "(data_snapshot_id, description=None)",
         "\n    Using SDK token, create a new data snapshot version.\n    "),
        ("sdk_get_data_snapshot_list", "(page=1, page_size=1000)", None),
        ("sdk_get_data_snapshot_detail", "(data_snapshot_id)", None),
        ("internal_create_data_snapshot_version", "(data_snapshot_id, description=None)",
         "\n    Without any token, create a new data snapshot version.\n" + PIPELINE + "    "),
        ("sdk_get_code_snippet_to_upload_tabular_data_snapshot", "(name, data, file_type)",
         "\n    Get code snippet to upload tabular data snapshot.\n    "),
        ("sdk_get_code_snippet_to_import_data_snapshot", "(data_snapshot_id, data_snapshot_version_id)",
         "\n    Get code snippet to import data snapshot.\n    "),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    function = getattr(rc, name)
    assert function.__name__ == name and function.__module__ == "halvin.dataset.restcall"
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc


# ---- uploads --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "filename, description",
    [("0a1b2c.csv", "about"), ("데이터 ü.parquet", None), ("", None)],
)
def test_sdk_upload_makes_three_requests(server, upload_file, filename, description):
    binary, payload = upload_file
    result = rc.sdk_upload_data_snapshot("ds", filename, binary, description)

    header = base64.b64encode(filename.encode("utf-8")).decode()
    with_description = [("description", description)] if description is not None else []
    assert server.spy.calls == [
        ("post", (SDK,), {"json_data": {"name": "ds", **dict(with_description), "exist_ok": True}}),
        ("post", (), {"endpoint": f"{SDK}/1/upload-metadata", "json_data": {**dict(with_description), "file_count": 1}}),
        ("post", (), {"endpoint": f"{SDK}/1/upload", "data": binary, "headers": {"Filename": header}}),
    ]
    create, metadata, upload = server.requests
    assert [r.target for r in server.requests] == [f"POST {SDK}", f"POST {SDK}/1/upload-metadata", f"POST {SDK}/1/upload"]
    assert list(create.json().items()) == [("name", "ds"), *with_description, ("exist_ok", True)]
    assert list(metadata.json().items()) == [*with_description, ("file_count", 1)]
    assert upload.body == payload
    assert upload.headers["Filename"] == header and header.isascii()
    assert all(r.headers["Authorization"] == f"Bearer {TOKEN}" for r in server.requests)
    assert result == json.loads(upload.answer) == server.snapshots[1]
    assert server.files[1] == [(filename, payload)]


def test_second_sdk_upload_reaches_the_same_data_snapshot(server, upload_file):
    binary, _ = upload_file
    rc.sdk_upload_data_snapshot("other", "a.csv", binary)
    binary.seek(0)
    rc.sdk_upload_data_snapshot("other", "b.csv", binary)
    assert [s["name"] for s in server.snapshots.values()] == ["ds", "other"]
    assert [name for name, _ in server.files[2]] == ["a.csv", "b.csv"]


def test_sdk_upload_converts_a_numeric_id(server, upload_file):
    server.next_id = 12
    server.add_snapshot("twelve")
    server.answer("POST", SDK, {"id": 12.0, "name": "twelve"})
    rc.sdk_upload_data_snapshot("twelve", "a.csv", upload_file[0])
    assert server.targets()[1:] == [f"POST {SDK}/12/upload-metadata", f"POST {SDK}/12/upload"]


@pytest.mark.parametrize(
    "answer, error, message",
    [
        ((), ValueError, "Data snapshot was not created: the server returned no answer"),
        (({"name": "ds"},), ValueError, "Data snapshot id does not exist."),
        (({"id": None},), ValueError, "Data snapshot id does not exist."),
        (({"id": "12"},), TypeError, "value 'data_snapshot_id' must be int or None, not str"),
        # Neither rounded nor taken as 1: the upload would go to another data snapshot.
        (({"id": 1.9},), ValueError, "value 'data_snapshot_id' must be a whole number, not 1.9"),
        (({"id": True},), TypeError, "value 'data_snapshot_id' must be int or None, not bool"),
        (({"id": float("nan")},), ValueError, "value 'data_snapshot_id' must be a whole number, not nan"),
        (({"id": float("inf")},), ValueError, "value 'data_snapshot_id' must be a whole number, not inf"),
    ],
    ids=["empty", "no-id", "null-id", "text-id", "fraction-id", "bool-id", "nan-id", "infinite-id"],
)
def test_sdk_upload_stops_without_a_data_snapshot_id(server, upload_file, answer, error, message):
    server.answer("POST", SDK, *answer)
    with pytest.raises(error) as info:
        rc.sdk_upload_data_snapshot("ds", "a.csv", upload_file[0])
    assert str(info.value) == message
    assert server.targets() == [f"POST {SDK}"]


@pytest.mark.parametrize("answer, uploaded", [((), True), (([],), False)], ids=["empty", "list"])
def test_sdk_upload_metadata_answer(server, upload_file, answer, uploaded):
    server.answer("POST", f"{SDK}/1/upload-metadata", *answer)
    if uploaded:
        rc.sdk_upload_data_snapshot("ds", "a.csv", upload_file[0])
    else:
        with pytest.raises(TypeError, match=r"^value 'response' must be dict or None, not list$"):
            rc.sdk_upload_data_snapshot("ds", "a.csv", upload_file[0])
    assert len(server.requests) == (3 if uploaded else 2)


def test_sdk_upload_of_an_unencodable_file_name_sends_no_bytes(server, upload_file):
    with pytest.raises(UnicodeEncodeError):
        rc.sdk_upload_data_snapshot("ds", "bad\udc80.csv", upload_file[0])
    assert server.targets() == [f"POST {SDK}", f"POST {SDK}/1/upload-metadata"]


@pytest.mark.parametrize("description", ["about", None])
def test_internal_upload_is_one_multipart_request(server, upload_file, description):
    binary, payload = upload_file
    result = rc.internal_upload_data_snapshot("fresh", binary, description)

    fields = {"user_id": "u3", "name": "fresh", "description": description, "argo_workflow_run_id": "run-9"}
    fields = {key: value for key, value in fields.items() if value is not None}
    assert server.spy.calls == [
        ("post", (), {"endpoint": f"{INTERNAL}/sdk", "data": fields, "files": {"file": binary}})]
    (request,) = server.requests
    assert request.target == f"POST {INTERNAL}/sdk"
    assert "Authorization" not in request.headers and "Filename" not in request.headers
    assert request.multipart() == [
        *[(key, None, value.encode()) for key, value in fields.items()],
        ("file", "0123456789abcdef0123456789abcdef.csv", payload),
    ]
    assert result == json.loads(request.answer)
    assert result["data_snapshot"]["name"] == "fresh"


# ---- values in paths, the token, the time-out ------------------------------------------------

ODD_VALUES = {
    "climbing": ("p7/../../../../internal/workspaces/projects/p7",
                 "p7%2F..%2F..%2F..%2F..%2Finternal%2Fworkspaces%2Fprojects%2Fp7"),
    "fragment": ("p7#frag", "p7%23frag"),
    "query": ("p7?admin=1", "p7%3Fadmin%3D1"),
    "percent": ("100%", "100%25"),
    "space": ("my project", "my%20project"),
    "unicode": ("프로젝트-ü", "%ED%94%84%EB%A1%9C%EC%A0%9D%ED%8A%B8-%C3%BC"),
}


def test_a_joined_project_cannot_lead_the_token_elsewhere(platform):
    value, segment = ODD_VALUES["climbing"]
    set_joined_project(value)
    m.create_dataset("n")
    (request,) = platform.requests
    assert request.target == f"POST /v1/sdk/workspaces/ws1/projects/{segment}/data-snapshots"
    assert urllib.parse.unquote(request.path.split("/")[6]) == value
    assert request.headers["Authorization"] == f"Bearer {TOKEN}"


@pytest.mark.parametrize("value, segment", list(ODD_VALUES.values()), ids=list(ODD_VALUES))
@pytest.mark.parametrize(
    "setting, call, targets",
    [
        ("HALVIN_PROJECT_ID", lambda: rc.sdk_create_data_snapshot("n"),
         ["POST /v1/sdk/workspaces/ws1/projects/{}/data-snapshots"]),
        ("HALVIN_WORKSPACE_ID", lambda: rc.sdk_get_data_snapshot_list(),
         ["GET /v1/sdk/workspaces/{}/projects/p7/data-snapshots?page=1&page_size=1000"]),
        ("HALVIN_PROJECT_ID", lambda: rc.internal_create_data_snapshot_version(1),
         ["POST /v1/internal/workspaces/projects/{}/data-snapshots/1/versions"]),
        ("HALVIN_WORKSPACE_ID", lambda: rc.sdk_upload_data_snapshot("ds", "a.csv", io.BytesIO(b"a")),
         ["POST /v1/sdk/workspaces/{}/projects/p7/data-snapshots",
          "POST /v1/sdk/workspaces/{}/projects/p7/data-snapshots/1/upload-metadata",
          "POST /v1/sdk/workspaces/{}/projects/p7/data-snapshots/1/upload"]),
        ("HALVIN_PROJECT_ID", lambda: rc.internal_upload_data_snapshot("ds", io.BytesIO(b"a")),
         ["POST /v1/internal/workspaces/projects/{}/data-snapshots/sdk"]),
    ],
    ids=["sdk-create", "sdk-list", "internal-version", "sdk-upload", "internal-upload"],
)
def test_a_setting_is_one_segment_of_the_path(server, clean_settings, setting, call, targets, value, segment):
    setattr(clean_settings, setting, value)
    call()
    assert server.targets() == [target.format(segment) for target in targets]


@pytest.mark.parametrize("value", ["", ".", ".."])
@pytest.mark.parametrize("setting", ["HALVIN_PROJECT_ID", "HALVIN_WORKSPACE_ID"])
def test_a_setting_that_would_move_the_path_is_refused(server, clean_settings, setting, value):
    setattr(clean_settings, setting, value)
    with pytest.raises(ValueError) as info:
        rc.sdk_get_data_snapshot_detail(1)
    assert str(info.value) == f"{setting} must not be '{value}': it stands as one segment of the request path"
    assert server.requests == []


@pytest.mark.parametrize("token", [None, "", " \n"])
@pytest.mark.parametrize(
    "call",
    [lambda: rc.sdk_create_data_snapshot("n"), lambda: rc.sdk_get_data_snapshot_list(),
     lambda: rc.sdk_upload_data_snapshot("ds", "a.csv", io.BytesIO(b"a"))],
    ids=["create", "list", "upload"],
)
def test_an_sdk_call_without_a_token_sends_nothing(server, clean_settings, token, call):
    clean_settings.HALVIN_SDK_TOKEN = token
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == "HALVIN_SDK_TOKEN is not set: requests under '/v1/sdk/' need the SDK token"
    assert server.requests == []
    # The internal endpoints act without any token.
    assert rc.internal_create_data_snapshot("n")["name"] == "n"


TIMEOUT = 1.0


@pytest.mark.parametrize(
    "pace",
    [
        # About 12 s each if every wait for the network had the time-out to itself.
        {"trickle": 0.1},
        {"trickle": 0.1, "trickle_headers": True},
        {"read_pace": (64 * 1024, 0.05)},
    ],
    ids=["trickled-answer", "trickled-headers", "slow-reader-of-the-upload"],
)
def test_the_time_out_bounds_the_whole_request(server, clean_settings, tmp_path, pace):
    clean_settings.HALVIN_REST_TIMEOUT = TIMEOUT
    upload = tmp_path / "big.bin"
    upload.write_bytes(bytes(range(256)) * (64 * 1024))  # 16 MiB
    for name, value in pace.items():
        setattr(server, name, value)
    with open(upload, "rb") as binary:
        started = time.monotonic()
        with pytest.raises(RestCallError) as info:
            if "read_pace" in pace:
                rc.sdk_upload_data_snapshot("ds", "big.bin", binary)
            else:
                rc.sdk_get_data_snapshot_detail(1)
        elapsed = time.monotonic() - started
    assert info.value.status_code is None and "timed out" in info.value.message
    # The upload's two small requests before the bytes take their own share.
    assert elapsed < TIMEOUT + 1.5, elapsed
