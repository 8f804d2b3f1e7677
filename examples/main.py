"""The main job: a tour of the halvin SDK against local stand-ins of the platform.

A plain script, one section per area of the SDK. Services the sections need are
started here, on 127.0.0.1, and stopped at the end; nothing leaves this machine.
"""

import importlib.util
import os
import sys
import warnings

# Keep the tour's output to what the SDK prints: the libraries underneath warn about their own
# deprecations, and TensorFlow (imported by MLflow's TensorFlow flavor) logs at start-up.
warnings.filterwarnings("ignore")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
from pathlib import Path

from pydantic import BaseModel

from halvin import modelbridge
from halvin.common.enum_ import StrEnum, auto
from halvin.inference_services.values import (
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
)

REPO = Path(__file__).resolve().parent.parent


def load_by_path(name, relative):
    """A helper module of the test suite (local stand-ins of services), loaded by path."""
    if str(REPO) not in sys.path:
        sys.path.append(str(REPO))  # the stand-ins share scaffolding under tests/
    spec = importlib.util.spec_from_file_location(name, REPO / relative)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def section(title):
    print(f"\n== {title}")


section("String enumerations")


class Stage(StrEnum):
    dev_instance = auto()
    pipeline = auto()


print("members:", list(Stage), "| value of dev_instance:", Stage.dev_instance.value)
print("has_value('pipeline'):", Stage.has_value("pipeline"), "| has_value('Pipeline'):", Stage.has_value("Pipeline"))
print("match types:", [str(m) for m in InferenceDatabaseRecordsMatchType])
print("sort orders:", [str(m) for m in InferenceDatabaseRecordsSortOrderType])
print("logger types:", [str(m) for m in InferenceServiceLoggerType])


section("Data-model compatibility layer")


class Point(BaseModel):
    x: int
    y: int = 0


print("pydantic 2:", modelbridge.PYDANTIC_V2)
print("compiled function types:", modelbridge.COMPILED_FUNCTION_TYPES)
point = modelbridge.model_validate(Point, {"x": 3})
print("validated:", point, "| dumped:", modelbridge.model_dump(point))
print("as JSON:", modelbridge.model_dump_json(point))
print("fields:", sorted(modelbridge.get_model_fields(Point)))


section("Model registry: an MLflow model described by one builder context")

import io
import json
import tempfile
from datetime import datetime
from types import SimpleNamespace

import mlflow
import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

from halvin.model_registry.methods.frameworks.mlflow import (
    evaluate_model,
    extract_framework_type_from,
    get_artifact_size_bytes,
)
from halvin.model_registry.schemas import IOSample, ModelConfig, Revision, Revisionable
from halvin.model_registry.values import SchemaRevision
from halvin.settings import MLFlowModelRegistryData, ModelRegistrySettings, settings

workdir = Path(tempfile.mkdtemp(prefix="halvin-example-"))
mlflow.set_tracking_uri((workdir / "mlruns").as_uri())
features = pd.DataFrame({"rooms": [2, 3, 4, 5], "area": [40.0, 65.5, 80.0, 120.0]})
price = features["area"] * 3000 + features["rooms"] * 10000
with mlflow.start_run() as run:
    model_info = mlflow.sklearn.log_model(LinearRegression().fit(features, price), "model")
    framework = extract_framework_type_from(model_info)
    inputs_sample = {"predict": [features.head(2), features.tail(3)]}
    outputs_sample = evaluate_model(model_info, inputs_sample)
    # Local artifact stores are measured too, once the registry storage is configured.
    settings.model_registry = ModelRegistrySettings(
        data=MLFlowModelRegistryData("http://127.0.0.1:9", "example-key", "example-secret"))
    artifact_size = get_artifact_size_bytes(run, model_info)
print("framework:", framework, "| artifact size:", artifact_size, "bytes")
print("outputs of predict:", [np.round(o, 1).tolist() for o in outputs_sample["predict"]])

context = Revisionable.BuilderContext(
    revision=SchemaRevision.rev2,
    mlflow_model_info=model_info,
    framework=framework,
    inputs_sample=inputs_sample,
    outputs_sample=outputs_sample,
    image_snapshot_info=SimpleNamespace(image_url="registry.local/serving/sklearn:1.4", run_uuid="snap-42"),
    artifact_size_bytes=artifact_size,
    launch_params=SimpleNamespace(source=None),
)
records = [Revision.build(context), ModelConfig.build(context), IOSample.build(context)]
model_dir = workdir / "model"
model_dir.mkdir()
for record in records:
    with open(model_dir / record.get_filename(), "w") as fp:
        record.dump(fp)
print("files:", sorted(p.name for p in model_dir.iterdir()))
revision = Revision.parse(model_dir)
with open(model_dir / ModelConfig.get_filename()) as fp:
    config = ModelConfig.load(fp)
with open(model_dir / IOSample.get_filename()) as fp:
    sample = IOSample.load(fp)
print("revision read back:", revision.revision)
signature = config.signatures["predict"]
print("predict inputs:", [(schema.name, schema.type, [spec.name for spec in schema.schema_])
                          for schema in signature.inputs])
print("predict outputs:", [(schema.name, schema.type) for schema in signature.outputs])
print("flavors:", config.flavors.framework, config.flavors.model_path)
print("first input sample field:", json.dumps(sample.signatures["predict"].inputs[0]))
for record in (revision, config, sample):
    rewritten = io.StringIO()
    record.dump(rewritten)
    same = rewritten.getvalue() == (model_dir / record.get_filename()).read_text()
    print(f"{record.get_filename()} written again from what was read: {'identical' if same else 'DIFFERENT'}")


section("SQL of one structured records query in the five dialects")

from halvin.common.schemas import DatabaseType
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsQuery,
    InferenceDatabaseRecordsSorting,
)
from halvin.inference_services.sqlcraft import DBQueryBuilderFactory

query = InferenceDatabaseRecordsQuery(
    filters=[
        InferenceDatabaseRecordsFilter(column_name="status", match_type=InferenceDatabaseRecordsMatchType.eq,
                                       match_value=200),
        InferenceDatabaseRecordsFilter(column_name="model_output", match_type=InferenceDatabaseRecordsMatchType.like,
                                       match_value="cat"),
    ],
    sorting=InferenceDatabaseRecordsSorting(column_name="latency_ms", order_type=InferenceDatabaseRecordsSortOrderType.desc),
    limit=2,
    offset=1,
)
for db_type in DatabaseType:
    builder = DBQueryBuilderFactory.get_builder(db_type)
    sql, params = builder.build_select_query(table="inference_logs", filters=query.filters, sorting=query.sorting,
                                             limit=query.limit, offset=query.offset)
    print(f"{db_type.value}:\n    " + "\n    ".join(line.strip() for line in sql.strip().splitlines()))
print("bind values:", params)


section("Inference-service records from a local PostgreSQL logging database")

from halvin.inference_services.models import InferenceService
from halvin.inference_services.schemas import (
    InferenceServiceLogger,
    LoggerConnectionDatabaseConfig,
    OwnerData,
    Serving,
)

databases = load_by_path("halvin_example_databases", "tests/services/databases.py")
with databases.start_postgres() as postgres:
    postgres.execute(
        "CREATE TABLE inference_logs (id serial PRIMARY KEY, logged_at timestamp NOT NULL, "
        "model_input text, model_output text, status integer, latency_ms double precision)")
    for row in [
        ("2026-12-01 10:00:00", '{"image": "a.png"}', '{"label": "cat"}', 200, 12.5),
        ("2026-12-01 10:00:05", '{"image": "b.png"}', '{"label": "dog"}', 200, 9.0),
        ("2026-12-01 10:00:09", '{"image": "c.png"}', None, 500, 30.1),
        ("2026-12-01 10:00:12", '{"image": "d.png"}', '{"label": "cat"}', 200, 15.2),
        ("2026-12-01 10:00:20", '{"image": "e.png"}', '{"label": "wildcat"}', 200, 11.1),
    ]:
        postgres.execute(
            "INSERT INTO inference_logs (logged_at, model_input, model_output, status, latency_ms) "
            "VALUES (:t, :i, :o, :s, :l)", dict(zip("tiosl", row)))
    service = InferenceService(
        id=7, name="image-classifier", description="classifies images", created_at=datetime(2026, 12, 1),
        updated_at=datetime(2026, 12, 1), owner=OwnerData(id=1, name="ada"), favorited=False, tags=[])
    connection = LoggerConnectionDatabaseConfig(
        type="postgresql", host=postgres.host, port=postgres.port, user=postgres.user,
        password=postgres.password, database=postgres.database, table="inference_logs")
    service._servings = [Serving(id=1, loggers=[InferenceServiceLogger(id=11, connection_config=connection)])]

    print("schema:", service.get_inference_records_schema())
    records = service.get_inference_records(query)
    print("structured query (status = 200, output like %cat%, slowest first, 2 rows after the first):")
    print(records.to_dataframe().to_string(index=False))
    # Record sets label values with the logged table's columns, so a custom query selects them all.
    custom = service.get_inference_records("SELECT * FROM inference_logs WHERE status <> 200")
    print("custom SELECT as a dictionary:", custom.to_dict()["result"])


section("Datasets: save a data frame and list datasets on a local platform stand-in")

from halvin.dataset.methods import get_dataset_list, save_dataset

snapshots = load_by_path("halvin_example_snapshots", "tests/dataset/snapshot_server.py")
with snapshots.PlatformServer() as platform:
    settings.HALVIN_API_URL = platform.url
    settings.HALVIN_WORKSPACE_ID = "ws-1"
    settings.HALVIN_PROJECT_ID = "prj-1"
    settings.HALVIN_SDK_TOKEN = snapshots.TOKEN
    dataset = save_dataset("house-prices", features.assign(price=price), "csv", "example training data")
    print("saved:", dataset)
    print("datasets:", get_dataset_list())
    print("requests:", platform.platform.targets())

print("\ndone")
