"""A long run of dataset calls leaves no memory behind (references are released on every path)."""

import io

from halvin.common.values import WorkloadType
from halvin.dataset import methods as m
from halvin.dataset import restcall as rc
from tests.support import blocks_left_behind


class StubClient:
    """Answers like the platform, without a network: the loop measures our code alone."""

    def post(self, endpoint, json_data=None, data=None, files=None, headers=None):
        return {"id": 3, "name": "ds", "data_snapshot_id": 3, "version": 1}

    def get(self, endpoint, params=None):
        return {"data_snapshot": {"id": 3, "name": "ds"}}


def test_repeated_calls_do_not_grow_memory(clean_settings, monkeypatch):
    clean_settings.HALVIN_WORKSPACE_ID = "ws1"
    clean_settings.HALVIN_PROJECT_ID = "p7"
    monkeypatch.setattr(rc, "restcall", StubClient())
    monkeypatch.setattr(m, "inspect_workload_type", lambda: WorkloadType.dev_instance)
    binary = io.BytesIO(b"a,b\n")

    def expect(error, call):
        def run():
            try:
                call()
            except error:
                pass
        return run

    calls = [
        lambda: rc.sdk_upload_data_snapshot("ds", "naïve.csv", binary, "about"),
        lambda: rc.internal_create_data_snapshot("ds", None, 1),
        lambda: m.create_dataset_version("ds", "v"),
        lambda: m.get_dataset(3.0),
        expect(TypeError, lambda: rc.sdk_get_data_snapshot_list(page="1")),
        expect(ValueError, lambda: m.create_dataset("ds", "x" * 100)),
    ]

    def round_trip():
        for call in calls:
            call()

    assert blocks_left_behind(round_trip, 100_000 // len(calls), warmup=1000 // len(calls)) < 1000
