"""Scaffolding shared by the tests: free ports, a local HTTP server, and the leak check."""

from __future__ import annotations

import contextlib
import gc
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterator, Type

from tests.services.databases import free_port  # noqa: F401  (its home: the services start on free ports)

# The package's extension modules, by their dotted names.
NATIVE_MODULES = [
    "halvin.common.enum_",
    "halvin.modelbridge",
    "halvin.model_registry.schemas",
    "halvin.model_registry.methods.frameworks.mlflow",
    "halvin.dataset.restcall",
    "halvin.dataset.methods",
    "halvin.inference_services.values",
    "halvin.inference_services.sqlcraft",
    "halvin.inference_services.models",
]


def read_body(handler: BaseHTTPRequestHandler) -> bytes:
    """The request body, whether sent with a length or chunked."""
    if handler.headers.get("Transfer-Encoding", "").lower() != "chunked":
        return handler.rfile.read(int(handler.headers.get("Content-Length", 0)))
    chunks = []
    while True:
        size = int(handler.rfile.readline().split(b";")[0], 16)
        if size == 0:
            handler.rfile.readline()
            return b"".join(chunks)
        chunks.append(handler.rfile.read(size))
        handler.rfile.readline()


@contextlib.contextmanager
def local_server(handler: Type[BaseHTTPRequestHandler], **attributes) -> Iterator[ThreadingHTTPServer]:
    """An HTTP server on 127.0.0.1 with a free port, served from a thread; `attributes`
    are set on the server object, where the handler finds them as self.server.<name>."""
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    httpd.daemon_threads = True
    for name, value in attributes.items():
        setattr(httpd, name, value)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield httpd
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()


def child_env() -> dict:
    """The environment for a child interpreter that must import what this process
    imported (this halvin, this pydantic major), in the same order."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(entry for entry in sys.path if entry))


def server_url(httpd: ThreadingHTTPServer) -> str:
    return f"http://127.0.0.1:{httpd.server_address[1]}"


def blocks_left_behind(round_trip: Callable[[], object], rounds: int, warmup: int = 500) -> int:
    """Interpreter memory blocks still held after `rounds` calls of `round_trip`.

    Caches that fill on first use fill during the warm-up. After it, every object
    an operation leaks is at least one block per round, so a leak shows up as a
    count in the order of `rounds`, while a one-off table resize is a few blocks.
    """
    for _ in range(warmup):
        round_trip()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        round_trip()
    gc.collect()
    return sys.getallocatedblocks() - before
