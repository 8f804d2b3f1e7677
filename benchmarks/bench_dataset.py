"""Saving a dataset: ours (save_dataset as Parquet) against to_parquet and one HTTP post by hand.

Both sides send a frame of 1,000,000 rows as Parquet to the same platform stand-in (the one the
tests use, tests/dataset/snapshot_server.py), served from a thread of this process on 127.0.0.1.
Ours makes the three requests of a development instance's upload; the peer writes the same
Parquet bytes and posts them once, as someone without the SDK would.
"""

import importlib.util
import io
import os
import statistics
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import requests

from harness import alternating_times, peak_rss_of

ROWS = 1_000_000
# Rounds of each side, and the figure is the median round. A round scatters by up to half
# between runs on a shared machine, even with both sides on one core: its time goes to pyarrow,
# whose work follows the caches and the page faults of the moment. The best of a few such rounds
# is a lucky draw: the best of 25 put one side 10% ahead of the other in one run of ten, with
# the two sides' medians 2% apart.
ROUNDS = 41
_ENV = "HALVIN_BENCH_DATASET_"
_SERVER = Path(__file__).resolve().parent.parent / "tests" / "dataset" / "snapshot_server.py"

# The frame: numbers, a few repeated labels and one distinct text per row, as logged data has.
_FRAME = """
rng = np.random.default_rng(7)
frame = pd.DataFrame({
    "id": np.arange(rows, dtype=np.int64),
    "latency_ms": rng.random(rows) * 100,
    "status": rng.integers(200, 204, rows).astype(np.int32),
    "model": pd.Series(rng.choice(["alpha", "beta", "gamma", "delta"], rows)),
    "request": pd.Series(np.char.add("req-", np.arange(rows).astype(str))),
})
"""

# Both children import the same modules and build the same frame first, so that the peak memory
# compares the operations and not the import footprints.
_PREAMBLE = f"""
import io
import os
import numpy as np
import pandas as pd
import requests
from halvin.dataset import methods
env = {{k[len({_ENV!r}):]: v for k, v in os.environ.items() if k.startswith({_ENV!r})}}
rows = int(env["ROWS"])
""" + _FRAME

_OURS = """
record = methods.save_dataset("bench", frame, "parquet")
assert record.id == 1
"""

_PEER = """
buffer = io.BytesIO()
frame.to_parquet(buffer)
answer = requests.post(env["UPLOAD_URL"], data=buffer.getvalue(),
                       headers={"Filename": "YmVuY2gucGFycXVldA==", "Authorization": "Bearer " + env["TOKEN"],
                                "Content-Type": "application/octet-stream"})
answer.raise_for_status()
"""


def _load_server():
    root = str(_SERVER.parent.parent.parent)
    if root not in sys.path:
        sys.path.append(root)  # the stand-in shares scaffolding under tests/
    spec = importlib.util.spec_from_file_location("halvin_bench_snapshot_server", _SERVER)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


def _frame(rows):
    namespace = {"np": np, "pd": pd, "rows": rows}
    exec(_FRAME, namespace)
    return namespace["frame"]


def run():
    from halvin.dataset import methods
    from halvin.settings import settings

    snapshot_server = _load_server()
    frame = _frame(ROWS)
    settings_env = {"HALVIN_WORKSPACE_ID": "ws1", "HALVIN_PROJECT_ID": "p7", "HALVIN_USER_ID": "u3",
                    "HALVIN_SDK_TOKEN": snapshot_server.TOKEN}
    saved_env = dict(os.environ)
    saved_overrides = dict(settings._overrides)
    with snapshot_server.PlatformServer() as server:
        platform = server.platform
        platform.add_snapshot("bench")
        upload_url = f"{server.url}/v1/sdk/workspaces/ws1/projects/p7/data-snapshots/1/upload"
        os.environ.pop("ARGO_WORKFLOW_RUN_ID", None)
        os.environ.update(settings_env, HALVIN_API_URL=server.url)
        settings._overrides.clear()
        try:
            def forget():
                # The stand-in keeps every request and file; a run keeps none of them.
                platform.requests.clear()
                platform.files[1].clear()

            def ours():
                methods.save_dataset("bench", frame, "parquet")

            def peer():
                buffer = io.BytesIO()
                frame.to_parquet(buffer)
                answer = requests.post(upload_url, data=buffer.getvalue(), headers={
                    "Filename": "YmVuY2gucGFycXVldA==", "Authorization": f"Bearer {snapshot_server.TOKEN}",
                    "Content-Type": "application/octet-stream"})
                answer.raise_for_status()

            # Same bytes first: a speed figure of a different upload would mean nothing.
            ours()
            peer()
            (_, sent), (_, posted) = platform.files[1]
            assert sent == posted
            pd.testing.assert_frame_equal(pd.read_parquet(io.BytesIO(sent)), frame)
            forget()

            ours_times, peer_times = alternating_times(ours, peer, ROUNDS, after=forget)

            os.environ.update({_ENV + "ROWS": str(ROWS), _ENV + "UPLOAD_URL": upload_url,
                               _ENV + "TOKEN": snapshot_server.TOKEN})
            ours_peak = peak_rss_of(_PREAMBLE + _OURS)
            forget()
            peer_peak = peak_rss_of(_PREAMBLE + _PEER)
            forget()
        finally:
            os.environ.clear()
            os.environ.update(saved_env)
            settings._overrides.clear()
            settings._overrides.update(saved_overrides)

    return [
        {"name": f"save_dataset as Parquet, {ROWS:,} rows, to the platform stand-in", "ours": statistics.median(ours_times),
         "peer": statistics.median(peer_times),
         "peer_name": f"to_parquet + one requests.post of the bytes, same server; median of {ROUNDS} rounds",
         "goal": "<= 1.10x"},
        {"name": f"save_dataset as Parquet, {ROWS:,} rows: peak RSS", "ours": ours_peak, "peer": peer_peak,
         "unit": "bytes", "peer_name": "the same in a fresh interpreter, same imports and frame",
         "goal": "<= 1.2x"},
    ]


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    for row in run():
        print(row)
