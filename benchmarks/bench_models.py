"""Records of an inference service: ours (query, then data frame) against pandas.read_sql.

A throwaway PostgreSQL server is started for the run and a logged table of 1,000,000 rows is
filled in it. Both sides run the same SELECT through the same driver (psycopg, through
SQLAlchemy, a new connection per operation) and end with a data frame of the same rows.
"""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pandas as pd
import sqlalchemy as sa
from sqlalchemy.pool import NullPool

from harness import alternating_times

ROWS = 1_000_000
TABLE = "bench_inference_log"
SELECT = f'SELECT * FROM "{TABLE}"'
_ENV = "HALVIN_BENCH_MODELS_"

_DATABASES = Path(__file__).resolve().parent.parent / "tests" / "services" / "databases.py"

# Both children import the same modules first, so that the peak memory compares the operations
# and not the import footprints.
_PREAMBLE = f"""
import os
from datetime import datetime
import pandas as pd
import sqlalchemy as sa
from sqlalchemy.engine import URL
from sqlalchemy.pool import NullPool
from halvin.inference_services.models import InferenceService
from halvin.inference_services.schemas import (
    InferenceDatabaseRecordsQuery, InferenceServiceLogger, LoggerConnectionDatabaseConfig, Serving)
env = {{k[len({_ENV!r}):]: v for k, v in os.environ.items() if k.startswith({_ENV!r})}}
"""

_OURS = """
service = InferenceService(id=1, name="bench", description=None, created_at=datetime(2024, 1, 1),
                           updated_at=datetime(2024, 1, 1), owner={"id": 1}, favorited=False, tags=[])
service._servings = [Serving(loggers=[InferenceServiceLogger(id=1, connection_config=LoggerConnectionDatabaseConfig(
    type="postgresql", host=env["HOST"], port=int(env["PORT"]), user=env["USER"], password=env["PASSWORD"],
    database=env["DATABASE"], table=env["TABLE"]))])]
frame = service.get_inference_records(InferenceDatabaseRecordsQuery()).to_dataframe()
assert len(frame) == int(env["ROWS"])
"""

_PEER = """
url = URL.create("postgresql+psycopg", username=env["USER"], password=env["PASSWORD"], host=env["HOST"],
                 port=int(env["PORT"]), database=env["DATABASE"])
engine = sa.create_engine(url, poolclass=NullPool)
with engine.connect() as conn:
    frame = pd.read_sql(sa.text(env["SELECT"]), conn)
assert len(frame) == int(env["ROWS"])
"""


def _peak_rss_of(code):
    """Peak resident memory, in bytes, of a fresh interpreter that runs `code`.

    Read from the kernel's high-water mark of the child's own address space (VmHWM): the
    getrusage figure would carry over the parent's peak, which this benchmark's parent, holding
    a million-row table's frames, would always exceed.
    """
    marker = "__bench_models_peak__"
    wrapper = (code + "\n"
               "for _line in open('/proc/self/status'):\n"
               "    if _line.startswith('VmHWM:'):\n"
               f"        print({marker!r}, int(_line.split()[1]) * 1024)\n")
    out = subprocess.run([sys.executable, "-c", wrapper], check=True, capture_output=True, text=True).stdout
    for line in reversed(out.splitlines()):
        if line.startswith(marker):
            return int(line.split()[1])
    raise RuntimeError(f"no peak memory reported by the child:\n{out}")


def _load_databases():
    spec = importlib.util.spec_from_file_location("halvin_bench_databases", _DATABASES)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _fill(server):
    server.execute(f"""
        CREATE TABLE {TABLE} (
            id INTEGER PRIMARY KEY,
            logged_at TIMESTAMP NOT NULL,
            request TEXT NOT NULL,
            response TEXT,
            latency_ms DOUBLE PRECISION,
            status INTEGER
        )""")
    # One row per logged request, as an inference logger writes them: JSON text, some nulls.
    server.execute(f"""
        INSERT INTO {TABLE}
        SELECT g,
               TIMESTAMP '2024-01-01' + g * INTERVAL '1 second',
               '{{"inputs": [' || g || ', ' || (g % 97) || ']}}',
               CASE WHEN g % 10 = 0 THEN NULL ELSE '{{"outputs": [' || (g % 7) || '.5]}}' END,
               CASE WHEN g % 13 = 0 THEN NULL ELSE (g % 1000) / 10.0 END,
               200 + (g % 3)
        FROM generate_series(1, {ROWS}) AS g""")
    server.execute(f"ANALYZE {TABLE}")


def _service(server):
    from datetime import datetime

    from halvin.inference_services.models import InferenceService
    from halvin.inference_services.schemas import InferenceServiceLogger, LoggerConnectionDatabaseConfig, Serving

    service = InferenceService(id=1, name="bench", description=None, created_at=datetime(2024, 1, 1),
                               updated_at=datetime(2024, 1, 1), owner={"id": 1}, favorited=False, tags=[])
    config = LoggerConnectionDatabaseConfig(type="postgresql", host=server.host, port=server.port, user=server.user,
                                            password=server.password, database=server.database, table=TABLE)
    service._servings = [Serving(loggers=[InferenceServiceLogger(id=1, connection_config=config)])]
    return service


def run():
    from halvin.inference_services.schemas import InferenceDatabaseRecordsQuery

    databases = _load_databases()
    server = databases.start_postgres()
    try:
        _fill(server)
        service = _service(server)
        engine = sa.create_engine(server.url(), poolclass=NullPool)

        def ours():
            return service.get_inference_records(InferenceDatabaseRecordsQuery()).to_dataframe()

        def peer():
            with engine.connect() as conn:
                return pd.read_sql(sa.text(SELECT), conn)

        # Same answer first: a speed figure of a different result would mean nothing.
        a, b = ours(), peer()
        assert list(a.columns) == list(b.columns) and len(a) == len(b) == ROWS
        pd.testing.assert_frame_equal(a.sort_values("id", ignore_index=True), b.sort_values("id", ignore_index=True))
        del a, b

        ours_times, peer_times = alternating_times(ours, peer, 5)

        env = {"HOST": server.host, "PORT": str(server.port), "USER": server.user, "PASSWORD": server.password,
               "DATABASE": server.database, "TABLE": TABLE, "SELECT": SELECT, "ROWS": str(ROWS)}
        # The password reaches the children through their environment, never their command line.
        saved = dict(os.environ)
        os.environ.update({_ENV + k: v for k, v in env.items()})
        try:
            ours_peak = _peak_rss_of(_PREAMBLE + _OURS)
            peer_peak = _peak_rss_of(_PREAMBLE + _PEER)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        engine.dispose()
    finally:
        server.stop()

    return [
        {"name": f"records query + to_dataframe, {ROWS:,} rows (PostgreSQL)", "ours": min(ours_times),
         "peer": min(peer_times), "peer_name": "pandas.read_sql, same SELECT and driver", "goal": "<= 1.10x"},
        {"name": f"records query + to_dataframe, {ROWS:,} rows: peak RSS", "ours": ours_peak, "peer": peer_peak,
         "unit": "bytes", "peer_name": "pandas.read_sql in a fresh interpreter, same imports", "goal": "<= 1.5x"},
    ]


if __name__ == "__main__":
    for row in run():
        print(row)
