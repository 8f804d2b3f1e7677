"""save_dataset: the file written for each format, the upload of each workload, and cleanup."""

import base64
import io
import os
import pickle
import re
import tempfile

import numpy as np
import pandas as pd
import pytest

from halvin.common.restcall import RestCallError
from halvin.dataset import methods as m
from halvin.dataset.schemas import DatasetInfo
from halvin.dataset.values import DatasetFileType

SDK = "/v1/sdk/workspaces/ws1/projects/p7/data-snapshots"
INTERNAL = "/v1/internal/workspaces/projects/p7/data-snapshots"
FRAME = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, None, 2.5], "c": ["x", "ÿ", "z"]})
ARRAY = np.arange(6, dtype=np.float64).reshape(3, 2)


@pytest.fixture
def temp_dirs(monkeypatch):
    """Names of the temporary directories that the calls make."""
    made = []
    original = tempfile.TemporaryDirectory

    def spy(*args, **kwargs):
        directory = original(*args, **kwargs)
        made.append(directory.name)
        return directory

    monkeypatch.setattr(tempfile, "TemporaryDirectory", spy)
    return made


@pytest.fixture
def uploads(monkeypatch):
    """What each upload function received, and the file system as it saw it."""
    seen = []
    for name in ("sdk_upload_data_snapshot", "internal_upload_data_snapshot"):
        def spy(*args, _endpoint=getattr(m, name), _name=name, **kwargs):
            binary = kwargs["binary"]
            directory = os.path.dirname(binary.name)
            seen.append({"function": _name, "args": args, "kwargs": kwargs, "directory": directory,
                         "files": os.listdir(directory), "position": binary.tell(), "open": not binary.closed})
            return _endpoint(*args, **kwargs)

        monkeypatch.setattr(m, name, spy)
    return seen


@pytest.mark.parametrize(
    "file_type, data, read",
    [
        (DatasetFileType.csv, FRAME, lambda raw: raw == FRAME.to_csv().encode()),
        ("csv", ARRAY, lambda raw: raw == pd.DataFrame(ARRAY).to_csv().encode()),
        (DatasetFileType.parquet, FRAME, lambda raw: pd.read_parquet(io.BytesIO(raw)).equals(FRAME)),
        ("parquet", ARRAY, lambda raw: np.array_equal(pd.read_parquet(io.BytesIO(raw)).to_numpy(), ARRAY)),
        (DatasetFileType.pickle, FRAME, lambda raw: pickle.loads(raw).equals(FRAME)),
        ("pickle", ARRAY, lambda raw: type(pickle.loads(raw)) is np.ndarray and np.array_equal(pickle.loads(raw), ARRAY)),
        (DatasetFileType.npy, ARRAY, lambda raw: np.array_equal(np.load(io.BytesIO(raw)), ARRAY)),
        ("npy", FRAME,
         lambda raw: pd.DataFrame(np.load(io.BytesIO(raw), allow_pickle=True)).equals(pd.DataFrame(FRAME.to_numpy()))),
    ],
)
def test_save_in_a_development_instance(platform, temp_dirs, uploads, file_type, data, read):
    record = m.save_dataset("sales", data, file_type, "x" * 99)

    assert type(record) is DatasetInfo and record.name == "sales" and record.description == "x" * 99
    upload = platform.requests[-1]
    assert [r.target for r in platform.requests] == [
        f"POST {SDK}", f"POST {SDK}/1/upload-metadata", f"POST {SDK}/1/upload"]
    filename = base64.b64decode(upload.headers["Filename"]).decode()
    assert re.fullmatch(rf"[0-9a-f]{{32}}\.{file_type}", filename)
    assert read(upload.body)
    assert platform.files[1] == [(filename, upload.body)]

    (seen,) = uploads
    assert seen["function"] == "sdk_upload_data_snapshot" and seen["args"] == ()
    assert list(seen["kwargs"]) == ["name", "filename", "binary", "description"]
    assert seen["kwargs"]["filename"] == filename and seen["files"] == [filename]
    assert seen["open"] and seen["position"] == 0 and seen["kwargs"]["binary"].closed
    # One temporary directory, named with the suffix "w+", gone once the call returned.
    assert temp_dirs == [seen["directory"]] and seen["directory"].endswith("w+")
    assert not os.path.exists(seen["directory"])


def test_every_save_draws_a_new_file_name(platform, uploads):
    m.save_dataset("sales", FRAME, "csv")
    m.save_dataset("sales", FRAME, "csv")
    first, second = (seen["kwargs"]["filename"] for seen in uploads)
    assert first != second


def test_save_in_a_pipeline(pipeline, temp_dirs, uploads):
    record = m.save_dataset("fresh", ARRAY, DatasetFileType.npy)

    assert type(record) is DatasetInfo and record.name == "fresh"
    (request,) = pipeline.requests
    assert request.target == f"POST {INTERNAL}/sdk" and "Filename" not in request.headers
    (seen,) = uploads
    assert seen["function"] == "internal_upload_data_snapshot"
    assert list(seen["kwargs"]) == ["name", "binary", "description"]
    parts = request.multipart()
    assert [name for name, _, _ in parts] == ["user_id", "name", "argo_workflow_run_id", "file"]
    assert np.array_equal(np.load(io.BytesIO(parts[-1][2])), ARRAY)
    assert not any(os.path.exists(d) for d in temp_dirs)


@pytest.mark.parametrize(
    "answer, message",
    [((), "Server returned an empty response"), (({"status": "ok"},), "Server response holds no data snapshot"),
     (({"data_snapshot": None},), "Server response holds no data snapshot")],
)
def test_pipeline_answer_without_a_data_snapshot(pipeline, temp_dirs, answer, message):
    pipeline.answer("POST", f"{INTERNAL}/sdk", *answer)
    with pytest.raises(ValueError) as info:
        m.save_dataset("fresh", FRAME, "csv")
    assert str(info.value) == message
    assert len(temp_dirs) == 1 and not os.path.exists(temp_dirs[0])


@pytest.mark.parametrize(
    "setup, args, error, message, dir_made",
    [
        ("unknown", ("ds", [1, 2], "csv"), ValueError, "Unable to inspect workload type", False),
        (None, ("ds", [[1, 2]], "csv", "x" * 100), ValueError, "data is not supported object", False),
        (None, ("ds", {"a": [1]}, "csv"), ValueError, "data is not supported object", False),
        (None, ("ds", FRAME["a"], "csv"), ValueError, "data is not supported object", False),
        (None, ("ds", FRAME, "csv", "x" * 100), ValueError, "Description must be less than 100 characters", False),
        (None, ("ds", np.zeros((2, 2, 2)), "npy"), ValueError, "Must pass 2-d input. shape=(2, 2, 2)", False),
        (None, ("ds", FRAME, "xlsx"), ValueError, "file_type is not supported type", True),
        (None, ("ds", FRAME, "../../etc/x"), ValueError, "file_type is not supported type", True),
        (None, ("ds", FRAME, 5), TypeError, 'can only concatenate str (not "int") to str', True),
        ("unsupported", ("ds", FRAME, "csv"), ValueError,
         "entity name of launch param is set to unsupported workload type: gpu-job", True),
        (None, ("ds", pd.DataFrame({"a": [1, "x"]}), "parquet"), Exception, None, True),
        ("failing upload", ("ds", FRAME, "pickle"), RestCallError, None, True),
    ],
)
def test_save_failures_leave_nothing_behind(platform, clean_settings, monkeypatch, temp_dirs, uploads,
                                            setup, args, error, message, dir_made):
    if setup == "unknown":
        clean_settings.HALVIN_WORKSPACE_ID = None
    elif setup == "unsupported":
        monkeypatch.setattr(m, "inspect_workload_type", lambda: "gpu-job")
    elif setup == "failing upload":
        platform.answer("POST", f"{SDK}/1/upload", {"detail": "storage is full"}, status=507)
    with pytest.raises(error) as info:
        m.save_dataset(*args)
    if message is not None:
        assert str(info.value) == message
    assert len(temp_dirs) == (1 if dir_made else 0)
    assert not any(os.path.exists(d) for d in temp_dirs)
    if setup == "failing upload":
        assert uploads[0]["kwargs"]["binary"].closed
    else:
        assert uploads == [] and platform.requests == []


def test_save_argument_types(platform):
    with pytest.raises(TypeError, match=r"^argument 'name' must be str, not DatasetFileType$"):
        m.save_dataset(DatasetFileType.csv, FRAME, "csv")
    with pytest.raises(TypeError, match=r"^argument 'description' must be str or None, not bytes$"):
        m.save_dataset("ds", FRAME, "csv", b"about")
    assert platform.requests == []
