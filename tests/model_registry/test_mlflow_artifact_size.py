"""Artifact size: an S3-compatible server started here on 127.0.0.1, and the local file system."""

import logging
import os
import socket
import subprocess
import sys
import time
from types import SimpleNamespace

import boto3
import mlflow
import pytest
from botocore.exceptions import ClientError

pytest.importorskip("sklearn")

from sklearn.linear_model import LinearRegression  # noqa: E402

from halvin.model_registry.methods.frameworks import mlflow as adapter
from halvin.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings
from tests.support import free_port

ACCESS_KEY_ID = "AKIDHALVINTEST"
SECRET_ACCESS_KEY = "hv-secret-Qx9w2Lm7"


@pytest.fixture(scope="module")
def s3_endpoint(tmp_path_factory):
    """URL of a moto S3 server process on 127.0.0.1, stopped after the module."""
    port = free_port()
    log = tmp_path_factory.mktemp("moto") / "server.log"
    with open(log, "wb") as out:
        server = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
            stdout=out,
            stderr=subprocess.STDOUT,
        )
    try:
        deadline = time.monotonic() + 60
        while True:
            if server.poll() is not None:
                pytest.fail(f"moto server exited: {log.read_text()}", pytrace=False)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail("moto server did not start within 60 s", pytrace=False)
                time.sleep(0.1)
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@pytest.fixture(autouse=True)
def local_only_aws(monkeypatch, tmp_path):
    # Nothing from the machine's AWS set-up or proxies may steer the client away from 127.0.0.1.
    for name in ("AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL",
                 "AWS_ENDPOINT_URL_S3", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "aws-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "aws-credentials"))
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")


@pytest.fixture
def registry(monkeypatch):
    """Sets the registry's storage settings: `registry(data)`; restored afterwards."""

    def use(data):
        monkeypatch.setattr(settings, "model_registry", ModelRegistrySettings(data))

    return use


@pytest.fixture
def s3(s3_endpoint, registry):
    """A client of the test server; the registry settings point at it."""
    registry(MLFlowModelRegistryData(s3_endpoint, ACCESS_KEY_ID, SECRET_ACCESS_KEY))
    client = boto3.client(
        "s3", endpoint_url=s3_endpoint, aws_access_key_id="setup", aws_secret_access_key="setup",
        region_name="us-east-1",
    )
    yield client
    for bucket in client.list_buckets()["Buckets"]:
        for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket["Name"]):
            keys = [{"Key": item["Key"]} for item in page.get("Contents", [])]
            if keys:
                client.delete_objects(Bucket=bucket["Name"], Delete={"Objects": keys})
        client.delete_bucket(Bucket=bucket["Name"])


def run_at(location):
    return SimpleNamespace(info=SimpleNamespace(artifact_uri=location))


def model_at(path):
    return SimpleNamespace(artifact_path=path)


class RecordingBoto3:
    """Passes every call on to boto3 and keeps what the adapter asked for."""

    def __init__(self):
        self.clients = []
        self.listings = []

    def client(self, *args, **kwargs):
        self.clients.append((args, kwargs))
        real = boto3.client(*args, **kwargs)
        recorder = self

        class Client:
            def list_objects_v2(self, **listing):
                recorder.listings.append(listing)
                return real.list_objects_v2(**listing)

        return Client()


def test_s3_sums_the_objects_under_the_bucket_and_prefix(s3, s3_endpoint, monkeypatch):
    s3.create_bucket(Bucket="models")
    s3.create_bucket(Bucket="other")
    for bucket, key, size in [
        ("models", "7/abc/artifacts/model/MLmodel", 3),
        ("models", "7/abc/artifacts/model/data/model.pkl", 5),
        ("models", "7/abc/artifacts/other/MLmodel", 7),
        # Keys are relative to the bucket: a key that starts with a slash is another path.
        ("models", "/7/abc/artifacts/model/MLmodel", 11),
        ("other", "7/abc/artifacts/model/MLmodel", 13),
    ]:
        s3.put_object(Bucket=bucket, Key=key, Body=b"x" * size)
    recording = RecordingBoto3()
    monkeypatch.setattr(adapter, "boto3", recording)

    size = adapter.get_artifact_size_bytes(run_at("s3://models/7/abc/artifacts"), model_at("model"))

    assert size == 8 and type(size) is int
    assert recording.clients == [
        (("s3",), {"endpoint_url": s3_endpoint, "aws_access_key_id": ACCESS_KEY_ID,
                   "aws_secret_access_key": SECRET_ACCESS_KEY}),
    ]
    assert recording.listings == [{"Bucket": "models", "Prefix": "7/abc/artifacts/model/"}]


def test_s3_counts_every_page_of_the_models_folder_alone(s3, monkeypatch):
    s3.create_bucket(Bucket="models")
    sizes = [1 + i % 7 for i in range(1105)]  # more objects than one listing answer holds
    for i, size in enumerate(sizes):
        s3.put_object(Bucket="models", Key=f"7/abc/artifacts/model/part-{i:04d}", Body=b"x" * size)
    # Folders whose names begin with the model's: not part of it.
    s3.put_object(Bucket="models", Key="7/abc/artifacts/model_backup/MLmodel", Body=b"x" * 1000)
    s3.put_object(Bucket="models", Key="7/abc/artifacts/modelx", Body=b"x" * 3)
    recording = RecordingBoto3()
    monkeypatch.setattr(adapter, "boto3", recording)

    assert adapter.get_artifact_size_bytes(run_at("s3://models/7/abc/artifacts"), model_at("model")) == sum(sizes)
    assert len(recording.listings) == 2
    assert [listing["Prefix"] for listing in recording.listings] == ["7/abc/artifacts/model/"] * 2
    assert "ContinuationToken" not in recording.listings[0] and recording.listings[1]["ContinuationToken"]
    # A path that already ends with the separator keeps one.
    assert adapter.get_artifact_size_bytes(run_at("s3://models/7/abc/artifacts"), model_at("model_backup/")) == 1000


@pytest.mark.parametrize(
    "artifact_path, expected", [("model", 3 + 5), ("model#2", 7), ("model?v=3", 11), ("model#2/", 7)]
)
def test_s3_folder_names_holding_url_characters(s3, monkeypatch, artifact_path, expected):
    s3.create_bucket(Bucket="models")
    for key, size in [
        ("7/abc/artifacts/model/MLmodel", 3),
        ("7/abc/artifacts/model/data/model.pkl", 5),
        ("7/abc/artifacts/model#2/MLmodel", 7),
        ("7/abc/artifacts/model?v=3/MLmodel", 11),
    ]:
        s3.put_object(Bucket="models", Key=key, Body=b"x" * size)
    recording = RecordingBoto3()
    monkeypatch.setattr(adapter, "boto3", recording)

    assert adapter.get_artifact_size_bytes(run_at("s3://models/7/abc/artifacts"), model_at(artifact_path)) == expected
    assert recording.listings == [{"Bucket": "models", "Prefix": f"7/abc/artifacts/{artifact_path.rstrip('/')}/"}]


def test_s3_prefix_without_objects_holds_nothing(s3):
    s3.create_bucket(Bucket="models")
    s3.put_object(Bucket="models", Key="7/abc/artifacts/other/MLmodel", Body=b"xyz")
    assert adapter.get_artifact_size_bytes(run_at("s3://models/7/abc/artifacts"), model_at("model")) == 0


def test_s3_store_of_a_logged_model(s3, s3_endpoint, tmp_path, monkeypatch):
    s3.create_bucket(Bucket="mlflow")
    # MLflow's own S3 client takes the server and keys from the environment.
    monkeypatch.setenv("MLFLOW_S3_ENDPOINT_URL", s3_endpoint)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "mlflow-writer")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "mlflow-writer")
    previous = mlflow.get_tracking_uri()
    mlflow.set_tracking_uri((tmp_path / "mlruns").as_uri())
    try:
        experiment = mlflow.create_experiment("s3", artifact_location="s3://mlflow/experiments")
        with mlflow.start_run(experiment_id=experiment) as run:
            info = mlflow.sklearn.log_model(LinearRegression().fit([[0.0], [1.0]], [0.0, 1.0]), "model",
                                            pip_requirements=[])
    finally:
        mlflow.set_tracking_uri(previous)
    prefix = f"experiments/{run.info.run_id}/artifacts/model/"
    stored = [item for item in s3.list_objects_v2(Bucket="mlflow")["Contents"] if item["Key"].startswith(prefix)]
    assert stored
    assert adapter.get_artifact_size_bytes(run, info) == sum(item["Size"] for item in stored)


def test_s3_errors_pass_through_without_the_secret(s3, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ClientError) as raised:
        adapter.get_artifact_size_bytes(run_at("s3://missing-bucket/1/run/artifacts"), model_at("model"))
    assert raised.value.response["Error"]["Code"] == "NoSuchBucket"
    assert SECRET_ACCESS_KEY not in str(raised.value) + repr(raised.value)
    assert SECRET_ACCESS_KEY not in caplog.text


@pytest.fixture
def local_artifacts(tmp_path, registry):
    """A run's artifact folder under a folder with a space; model folders whose names hold "#" and "?"."""
    registry(MLFlowModelRegistryData("http://127.0.0.1:1", ACCESS_KEY_ID, SECRET_ACCESS_KEY))
    artifacts = tmp_path / "my runs" / "artifacts"
    (artifacts / "model" / "data" / "empty").mkdir(parents=True)
    (artifacts / "model" / "MLmodel").write_bytes(b"abc")
    (artifacts / "model" / "data" / "model.pkl").write_bytes(b"12345")
    for folder, size in [("model#2", 7), ("model?v=3", 11)]:
        (artifacts / folder).mkdir()
        (artifacts / folder / "MLmodel").write_bytes(b"x" * size)
    (artifacts / "beside.txt").write_bytes(b"not part of the model")
    (artifacts / "nothing").mkdir()
    return artifacts


@pytest.mark.parametrize(
    "artifact_path, expected", [("model", 8), ("model#2", 7), ("model?v=3", 11), ("nothing", 0)]
)
def test_local_files_are_summed_at_any_depth(local_artifacts, artifact_path, expected):
    run = run_at(local_artifacts.as_uri())
    assert "/my%20runs/" in run.info.artifact_uri
    assert adapter.get_artifact_size_bytes(run, model_at(artifact_path)) == expected


@pytest.mark.parametrize("location_below, artifact_path", [("artifacts", "absent"), ("gone", "model")])
def test_local_folder_that_is_not_there_is_an_error(local_artifacts, location_below, artifact_path):
    location = local_artifacts.parent / location_below
    with pytest.raises(FileNotFoundError) as raised:
        adapter.get_artifact_size_bytes(run_at(location.as_uri()), model_at(artifact_path))
    assert raised.value.filename == str(location / artifact_path)


def test_local_store_of_a_logged_model(tmp_path, registry):
    registry(MLFlowModelRegistryData("http://127.0.0.1:1", ACCESS_KEY_ID, SECRET_ACCESS_KEY))
    previous = mlflow.get_tracking_uri()
    mlflow.set_tracking_uri((tmp_path / "my runs").as_uri())
    try:
        with mlflow.start_run() as run:
            info = mlflow.sklearn.log_model(LinearRegression().fit([[0.0], [1.0]], [0.0, 1.0]), "model",
                                            pip_requirements=[])
    finally:
        mlflow.set_tracking_uri(previous)
    assert "/my%20runs/" in run.info.artifact_uri
    folder = tmp_path / "my runs" / run.info.experiment_id / run.info.run_id / "artifacts" / "model"
    on_disk = sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder) for f in files)
    assert on_disk > 0
    assert adapter.get_artifact_size_bytes(run, info) == on_disk


OTHER_STORAGE = SimpleNamespace(storage_url="http://127.0.0.1:1", access_key_id="a", secret_access_key="b")
S3_DATA = MLFlowModelRegistryData("http://127.0.0.1:1", "a", "b")


@pytest.mark.parametrize(
    "run, model_registry, artifact_path, error, message",
    [
        # The run is tested first, whatever the settings hold.
        (None, None, "model", ValueError, "not found active run"),
        # Then the settings, whatever the location is, local included.
        (run_at("file:///tmp/x"), None, "model", ValueError, "There are no model registry"),
        (run_at("s3://b/x"), ModelRegistrySettings(None), "model", ValueError, "There are no model registry"),
        # Then the scheme; s3 needs storage settings of the registry's own class.
        (run_at("s3://models/7"), ModelRegistrySettings(OTHER_STORAGE), "model", ValueError,
         "unsupported url schema: run.info.artifact_uri='s3://models/7'"),
        (run_at("/tmp/mlruns/1"), ModelRegistrySettings(S3_DATA), "model", ValueError,
         "unsupported url schema: run.info.artifact_uri='/tmp/mlruns/1'"),
        # Location and path are joined as text.
        (run_at("file:///tmp/x"), ModelRegistrySettings(S3_DATA), None, TypeError, None),
    ],
)
def test_failures_in_order(monkeypatch, run, model_registry, artifact_path, error, message):
    monkeypatch.setattr(settings, "model_registry", model_registry)
    with pytest.raises(error) as raised:
        adapter.get_artifact_size_bytes(run=run, model_info=model_at(artifact_path))
    if message is not None:
        assert raised.value.args == (message,)
