import pytest
import requests

from halvin.common.restcall import RestCallError
from halvin.common.utils import exception_handler, exclude_none, inspect_workload_type
from halvin.common.values import WorkloadType


def test_exclude_none_keeps_order_falsy_values_and_the_input():
    body = {"user_id": None, "name": "n", "description": None, "exist_ok": False, "count": 0}
    result = exclude_none(body)
    assert list(result.items()) == [("name", "n"), ("exist_ok", False), ("count", 0)]
    assert result is not body and len(body) == 5


@pytest.mark.parametrize(
    "run_id, workspace_id, expected",
    [
        ("argo-run-1", None, WorkloadType.pipeline),
        ("argo-run-1", "ws-1", WorkloadType.pipeline),
        (None, "ws-1", WorkloadType.dev_instance),
        (None, None, None),
        ("", "", None),
    ],
)
def test_inspect_workload_type(clean_settings, monkeypatch, run_id, workspace_id, expected):
    for name, value in (("ARGO_WORKFLOW_RUN_ID", run_id), ("HALVIN_WORKSPACE_ID", workspace_id)):
        if value is not None:
            monkeypatch.setenv(name, value)
    assert inspect_workload_type() is expected


def test_inspect_workload_type_follows_assigned_settings(clean_settings):
    clean_settings.HALVIN_WORKSPACE_ID = 3
    assert inspect_workload_type() is WorkloadType.dev_instance
    clean_settings.ARGO_WORKFLOW_RUN_ID = "r"
    assert inspect_workload_type() is WorkloadType.pipeline


def test_exception_handler():
    original = RestCallError(404, "missing")

    @exception_handler
    def fails(error):
        raise error

    with pytest.raises(RestCallError) as info:
        fails(original)
    assert info.value is original

    with pytest.raises(RestCallError) as info:
        fails(requests.ConnectionError("refused"))
    assert info.value.status_code is None and isinstance(info.value.__cause__, requests.ConnectionError)

    with pytest.raises(KeyError):
        fails(KeyError("k"))
    assert exception_handler(lambda x: x + 1)(1) == 2
