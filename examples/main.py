"""The main job: a tour of the halvin SDK against local stand-ins of the platform.

A plain script, one section per area of the SDK. Services the sections need are
started here, on 127.0.0.1, and stopped at the end; nothing leaves this machine.
"""

import importlib.util
import sys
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


def load_database_services():
    """The throwaway-server helpers of the test suite, loaded by path (no pytest needed)."""
    path = REPO / "tests" / "services" / "databases.py"
    spec = importlib.util.spec_from_file_location("halvin_example_databases", path)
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


section("Local PostgreSQL (stand-in for an inference service's logging database)")

databases = load_database_services()
with databases.start_postgres() as postgres:
    print("server:", postgres)
    print("version:", postgres.execute("SELECT version()")[0][0].split(",")[0])

print("\ndone")
