"""Dataset record operations and their workload dispatch, against the platform stand-in."""

import inspect

import pydantic
import pytest

from halvin.common.restcall import RestCallError
from halvin.dataset import methods as m
from halvin.dataset.schemas import DatasetInfo, DatasetVersionInfo

SDK = "/v1/sdk/workspaces/ws1/projects/p7/data-snapshots"
INTERNAL = "/v1/internal/workspaces/projects/p7/data-snapshots"
UNSUPPORTED = "entity name of launch param is set to unsupported workload type"


@pytest.fixture
def server(platform):
    """The platform holding the data snapshot "ds" (id 1)."""
    platform.add_snapshot("ds", "first")
    return platform


@pytest.fixture(params=["dev_instance", "pipeline", "unsupported", "unknown"])
def workload(request, server, clean_settings, monkeypatch):
    """Each kind of workload the operations meet."""
    if request.param == "pipeline":
        clean_settings.ARGO_WORKFLOW_RUN_ID = "run-9"
    elif request.param == "unsupported":
        monkeypatch.setattr(m, "inspect_workload_type", lambda: "gpu-job")
    elif request.param == "unknown":
        clean_settings.HALVIN_WORKSPACE_ID = None
    return request.param


def _is(cls, **fields):
    return lambda result: type(result) is cls and all(getattr(result, k) == v for k, v in fields.items())


OPERATIONS = [
    pytest.param(lambda: m.create_dataset("new", "about"), [f"POST {SDK}"], [f"POST {INTERNAL}"],
                 _is(DatasetInfo, id=2, name="new", description="about"), id="create_dataset"),
    pytest.param(lambda: m.create_dataset_version("ds", "v"),
                 [f"GET {SDK}/name?name=ds", f"POST {SDK}/1/versions"],
                 [f"GET {INTERNAL}/name?name=ds&user_id=u3", f"POST {INTERNAL}/1/versions"],
                 _is(DatasetVersionInfo, data_snapshot_id=1, version=1, description="v"), id="create_dataset_version"),
    pytest.param(lambda: m.create_dataset_version_by_id(1.0, "v"), [f"POST {SDK}/1/versions"], None,
                 _is(DatasetVersionInfo, data_snapshot_id=1), id="create_dataset_version_by_id"),
    pytest.param(lambda: m.get_dataset_list(), [f"GET {SDK}?page=1&page_size=1000"], None,
                 lambda result: [(type(r), r.name) for r in result] == [(DatasetInfo, "ds")], id="get_dataset_list"),
    pytest.param(lambda: m.get_dataset(1), [f"GET {SDK}/1"], None, _is(DatasetInfo, id=1, name="ds"),
                 id="get_dataset"),
    pytest.param(lambda: m.get_code_snippet_to_upload_dataset("ds", "df", "csv"),
                 [f"GET {SDK}/tabular/code-snippet?name=ds&data=df&file_type=csv"], None,
                 lambda result: type(result) is dict and "code_snippet" in result, id="upload_snippet"),
    pytest.param(lambda: m.get_code_snippet_to_import_dataset(1, 2), [f"GET {SDK}/1/versions/2/code-snippet"], None,
                 lambda result: type(result) is dict and "code_snippet" in result, id="import_snippet"),
]


@pytest.mark.parametrize("call, dev_targets, pipeline_targets, check", OPERATIONS)
def test_workload_dispatch(server, workload, call, dev_targets, pipeline_targets, check):
    if workload == "unknown":
        with pytest.raises(ValueError, match="^Unable to inspect workload type$"):
            call()
    elif workload == "unsupported":
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == UNSUPPORTED
    elif workload == "pipeline" and pipeline_targets is None:
        with pytest.raises(NotImplementedError, match="^Not implemented yet$"):
            call()
    else:
        assert check(call())
        assert server.targets() == (dev_targets if workload == "dev_instance" else pipeline_targets)
        return
    assert server.requests == []


DESCRIBED = [
    pytest.param(lambda d: m.create_dataset("new", d), f"POST {SDK}", id="create_dataset"),
    pytest.param(lambda d: m.create_dataset_version("ds", description=d), f"POST {SDK}/1/versions",
                 id="create_dataset_version"),
    pytest.param(lambda d: m.create_dataset_version_by_id(1, d), f"POST {SDK}/1/versions",
                 id="create_dataset_version_by_id"),
]


@pytest.mark.parametrize("call, target", DESCRIBED)
def test_description_limit(server, clean_settings, call, target):
    call("x" * 99)
    assert server.requests[-1].target == target
    assert server.requests[-1].json()["description"] == "x" * 99
    server.requests.clear()
    with pytest.raises(ValueError, match="^Description must be less than 100 characters$"):
        call("é" * 100)
    # The workload type is asked first, even for a description that is too long.
    clean_settings.HALVIN_WORKSPACE_ID = None
    with pytest.raises(ValueError, match="^Unable to inspect workload type$"):
        call("x" * 100)
    assert server.requests == []


def test_create_dataset_passes_the_truth_of_exist_ok_by_position(server, monkeypatch):
    calls = []
    endpoint = m.sdk_create_data_snapshot

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return endpoint(*args, **kwargs)

    monkeypatch.setattr(m, "sdk_create_data_snapshot", spy)
    record = m.create_dataset("ds", exist_ok=1)
    assert calls == [(("ds", None, True), {})]
    assert record.id == 1 and record.description == "first"
    # Without exist_ok the platform refuses the existing name; its error reaches the caller.
    with pytest.raises(RestCallError, match="already exists"):
        m.create_dataset("ds")


@pytest.mark.parametrize(
    "answer, error, message, versions",
    [
        ({}, ValueError, "Dataset 'ds' does not exist.", 0),
        ({"data_snapshot": None}, ValueError, "Dataset 'ds' does not exist.", 0),
        ({"data_snapshot": {"name": "ds"}}, ValueError, "Data snapshot id does not exist.", 0),
        ({"data_snapshot": {"id": None}}, ValueError, "Data snapshot id does not exist.", 0),
        ({"data_snapshot": []}, TypeError, "value 'data_snapshot' must be dict or None, not list", 0),
        ({"data_snapshot": {"id": "1"}}, TypeError, "value 'dataset_id' must be int or None, not str", 0),
        # An id that is not exactly an integer names no dataset: it is never rounded to one.
        ({"data_snapshot": {"id": 1.99}}, ValueError, "value 'dataset_id' must be a whole number, not 1.99", 0),
        ({"data_snapshot": {"id": True}}, TypeError, "value 'dataset_id' must be int or None, not bool", 0),
        (None, ValueError, "Server returned an empty response", 0),
        ({"data_snapshot": {"id": 1.0}}, None, None, 1),
    ],
)
def test_create_dataset_version_reads_the_lookup(server, answer, error, message, versions):
    server.answer("GET", f"{SDK}/name", *([] if answer is None else [answer]))
    if error is None:
        assert m.create_dataset_version("ds").data_snapshot_id == 1
    else:
        with pytest.raises(error) as info:
            m.create_dataset_version("ds")
        assert str(info.value) == message
    assert len(server.requests) == 1 + versions
    assert len(server.versions[1]) == versions


@pytest.mark.parametrize(
    "call, path",
    [
        (lambda: m.create_dataset("new"), ("POST", SDK)),
        (lambda: m.create_dataset_version("ds"), ("POST", f"{SDK}/1/versions")),
        (lambda: m.create_dataset_version_by_id(1), ("POST", f"{SDK}/1/versions")),
        (lambda: m.get_dataset_list(), ("GET", SDK)),
        (lambda: m.get_dataset(1), ("GET", f"{SDK}/1")),
    ],
)
def test_empty_answer_where_a_record_is_read(server, call, path):
    server.answer(*path)
    with pytest.raises(ValueError, match="^Server returned an empty response$"):
        call()


def test_code_snippets_are_handed_back_as_sent(server):
    server.answer("GET", f"{SDK}/1/versions/2/code-snippet")
    assert m.get_code_snippet_to_import_dataset(1, 2) is None
    server.answer("GET", f"{SDK}/tabular/code-snippet", {"code": "x = 1", "lines": [1]})
    assert m.get_code_snippet_to_upload_dataset("ds", "df", "parquet") == {"code": "x = 1", "lines": [1]}


def test_get_dataset_list_pages_and_missing_member(server):
    for name in ("b", "c", "d"):
        server.add_snapshot(name)
    assert [r.name for r in m.get_dataset_list(page=2, page_size=2.0)] == ["c", "d"]
    assert server.targets() == [f"GET {SDK}?page=2&page_size=2"]
    server.answer("GET", SDK, {"total": 0})
    assert m.get_dataset_list() == []


@pytest.mark.parametrize("answer, expected", [({}, None), ({"data_snapshot": None}, None)])
def test_get_dataset_without_a_data_snapshot(server, answer, expected):
    server.answer("GET", f"{SDK}/5", answer)
    assert m.get_dataset(5) is expected


def test_get_dataset_expands_an_empty_object_into_a_record(server):
    server.answer("GET", f"{SDK}/5", {"data_snapshot": {}})
    with pytest.raises(pydantic.ValidationError):
        m.get_dataset(5)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: m.create_dataset(b"ds"), "argument 'name' must be str, not bytes"),
        (lambda: m.create_dataset_version("ds", 1), "argument 'description' must be str or None, not int"),
        (lambda: m.get_dataset("1"), "argument 'dataset_id' must be int, not str"),
        (lambda: m.get_dataset_list(page_size=None), "argument 'page_size' must be int, not NoneType"),
        (lambda: m.get_code_snippet_to_import_dataset(1, "2"), "argument 'dataset_version_id' must be int, not str"),
    ],
)
def test_wrong_argument_types_send_nothing(server, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert server.requests == []


def test_module_namespace_in_load_order():
    names = [name for name in vars(m) if not name.startswith("__")]
    assert names == [
        "contextlib", "logging", "os", "pickle", "tempfile", "Path", "PIPE", "Popen", "List", "Optional", "Union",
        "uuid4", "np", "pd", "inspect_workload_type", "WorkloadType",
        "internal_create_data_snapshot", "internal_create_data_snapshot_version",
        "internal_get_data_snapshot_by_name", "internal_upload_data_snapshot", "sdk_create_data_snapshot",
        "sdk_create_data_snapshot_version", "sdk_get_code_snippet_to_import_data_snapshot",
        "sdk_get_code_snippet_to_upload_tabular_data_snapshot", "sdk_get_data_snapshot_by_name",
        "sdk_get_data_snapshot_detail", "sdk_get_data_snapshot_list", "sdk_upload_data_snapshot",
        "DatasetInfo", "DatasetVersionInfo", "DatasetFileType", "settings", "logger",
        "save_dataset", "create_dataset", "create_dataset_version", "create_dataset_version_by_id",
        "get_dataset_list", "get_dataset", "mount_dataset", "get_code_snippet_to_upload_dataset",
        "get_code_snippet_to_import_dataset",
    ]
    assert m.logger.name == "halvin.dataset.methods"


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("save_dataset", "(name, data, file_type, description=None)", "upload tabular dataset to the Halvin system"),
        ("create_dataset", "(name, description=None, exist_ok=False)", "create dataset directory to the Halvin system"),
        ("create_dataset_version", "(dataset_name, description=None)", "create dataset version to the Halvin system"),
        ("create_dataset_version_by_id", "(dataset_id, description=None)", None),
        ("get_dataset_list", "(page=1, page_size=1000)", "Get list of datasets."),
        ("get_dataset", "(dataset_id)", "Get dataset data by id"),
        ("mount_dataset", "()", None),
        ("get_code_snippet_to_upload_dataset", "(name, data, file_type)",
         "Get code snippet to upload tabular data snapshot"),
        ("get_code_snippet_to_import_dataset", "(dataset_id, dataset_version_id)",
         "Get code snippet to import data snapshot"),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    function = getattr(m, name)
    assert function.__module__ == "halvin.dataset.methods"
    assert str(inspect.signature(function)) == signature
    assert (function.__doc__ if doc is None else function.__doc__.splitlines()[0]) == doc


def test_create_dataset_documents_exist_ok_in_its_own_words():
    lines = [line.strip() for line in m.create_dataset.__doc__.splitlines()]
    assert lines[lines.index("exist_ok : bool, optional") + 1] == "if True, do not raise Error if dataset already exist"
