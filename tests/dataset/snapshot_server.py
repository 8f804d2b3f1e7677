"""A small stand-in for the platform's data-snapshot endpoints, served over real HTTP.

It keeps data snapshots, versions and uploaded files in memory, answers like the platform, and
records every request it receives so that tests can check what went over the wire.
"""

from __future__ import annotations

import base64
import email.parser
import email.policy
import http
import json
import re
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Any, Dict, List, Optional, Tuple

from tests.support import local_server, read_body, server_url

# The SDK token the tests' settings carry.
TOKEN = "sdk-token-7c1e4b"

SDK = "/v1/sdk/workspaces/(?P<wid>[^/]+)/projects/(?P<pid>[^/]+)/data-snapshots"
INTERNAL = "/v1/internal/workspaces/projects/(?P<pid>[^/]+)/data-snapshots"
_EMPTY = object()


@dataclass
class Request:
    method: str
    path: str
    query: List[Tuple[str, str]]
    headers: Dict[str, str]
    body: bytes
    answer: bytes = b""

    def json(self) -> Any:
        assert self.headers.get("Content-Type") == "application/json", self.headers
        return json.loads(self.body)

    def form(self) -> List[Tuple[str, str]]:
        assert self.headers.get("Content-Type") == "application/x-www-form-urlencoded", self.headers
        return urllib.parse.parse_qsl(self.body.decode(), keep_blank_values=True)

    def multipart(self) -> List[Tuple[str, Optional[str], bytes]]:
        """(field name, file name, content) of every part, in order."""
        content_type = self.headers["Content-Type"]
        assert content_type.startswith("multipart/form-data; boundary="), content_type
        raw = b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + self.body
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
        return [
            (part.get_param("name", header="content-disposition"), part.get_filename(),
             part.get_payload(decode=True))
            for part in message.iter_parts()
        ]

    @property
    def target(self) -> str:
        """Method and path with the query string, e.g. "GET /v1/...?page=1"."""
        query = urllib.parse.urlencode(self.query)
        return f"{self.method} {self.path}" + (f"?{query}" if query else "")


@dataclass
class Platform:
    requests: List[Request] = field(default_factory=list)
    snapshots: Dict[int, dict] = field(default_factory=dict)
    versions: Dict[int, List[dict]] = field(default_factory=dict)
    files: Dict[int, List[Tuple[str, bytes]]] = field(default_factory=dict)
    # (method, path) -> (status, body bytes): fixed answers that replace the platform's own.
    overrides: Dict[Tuple[str, str], Tuple[int, bytes]] = field(default_factory=dict)
    next_id: int = 1
    lock: threading.Lock = field(default_factory=threading.Lock)
    # Seconds between the bytes of every answer (of its body, or also of its status line and
    # headers); None sends answers at once.
    trickle: Optional[float] = None
    trickle_headers: bool = False
    # (bytes, seconds): request bodies are read this many bytes at a time, with a pause between.
    read_pace: Optional[Tuple[int, float]] = None

    def answer(self, method: str, path: str, body: Any = _EMPTY, status: int = 200) -> None:
        """Answer `method path` with `body`: JSON for any value, empty for none given."""
        raw = b"" if body is _EMPTY else body if isinstance(body, bytes) else json.dumps(body).encode()
        self.overrides[(method, path)] = (status, raw)

    def add_snapshot(self, name: str, description: Optional[str] = None) -> dict:
        snapshot = {"id": self.next_id, "name": name, "description": description, "project_id": 7,
                    "created_at": "2024-05-01T12:00:00"}
        self.snapshots[self.next_id] = snapshot
        self.versions[self.next_id] = []
        self.files[self.next_id] = []
        self.next_id += 1
        return snapshot

    def by_name(self, name: str) -> Optional[dict]:
        return next((s for s in self.snapshots.values() if s["name"] == name), None)

    def targets(self) -> List[str]:
        return [request.target for request in self.requests]

    # ---- the endpoints ---------------------------------------------------------------------

    def handle(self, request: Request) -> Tuple[int, Any]:
        routes = [
            ("POST", SDK, self._create_json),
            ("POST", INTERNAL, self._create_form),
            ("GET", SDK + "/name", self._get_by_name),
            ("GET", INTERNAL + "/name", self._get_by_name),
            ("POST", SDK + r"/(?P<did>\d+)/versions", self._create_version),
            ("POST", INTERNAL + r"/(?P<did>\d+)/versions", self._create_version),
            ("GET", SDK, self._list),
            ("GET", SDK + r"/(?P<did>\d+)", self._detail),
            ("POST", SDK + r"/(?P<did>\d+)/upload-metadata", self._metadata),
            ("POST", SDK + r"/(?P<did>\d+)/upload", self._upload),
            ("POST", INTERNAL + "/sdk", self._internal_upload),
            ("GET", SDK + "/tabular/code-snippet", self._snippet),
            ("GET", SDK + r"/(?P<did>\d+)/versions/(?P<vid>\d+)/code-snippet", self._snippet),
        ]
        for method, pattern, handler in routes:
            match = re.fullmatch(pattern, request.path)
            if method == request.method and match:
                did = match.groupdict().get("did")
                return handler(request, did) if did is not None else handler(request)
        return 404, {"detail": "no such endpoint"}

    def _create(self, name: str, description: Optional[str], exist_ok: bool) -> Tuple[int, Any]:
        existing = self.by_name(name)
        if existing is not None:
            return (200, existing) if exist_ok else (409, {"detail": "data snapshot already exists"})
        return 201, self.add_snapshot(name, description)

    def _create_json(self, request):
        body = request.json()
        return self._create(body["name"], body.get("description"), body["exist_ok"])

    def _create_form(self, request):
        form = dict(request.form())
        return self._create(form["name"], form.get("description"), form["exist_ok"] == "true")

    def _get_by_name(self, request):
        return 200, {"data_snapshot": self.by_name(dict(request.query)["name"])}

    def _create_version(self, request, did):
        snapshot_id = int(did)
        if snapshot_id not in self.snapshots:
            return 404, {"detail": "data snapshot not found"}
        body = request.json() if request.path.startswith("/v1/sdk/") else dict(request.form())
        versions = self.versions[snapshot_id]
        version = {"id": 100 + len(versions), "data_snapshot_id": snapshot_id, "version": len(versions) + 1,
                   "description": body.get("description")}
        versions.append(version)
        return 201, version

    def _list(self, request):
        query = dict(request.query)
        page, size = int(query["page"]), int(query["page_size"])
        items = list(self.snapshots.values())[(page - 1) * size: page * size]
        return 200, {"data_snapshots": items, "total": len(self.snapshots)}

    def _detail(self, request, did):
        return 200, {"data_snapshot": self.snapshots.get(int(did))}

    def _metadata(self, request, did):
        return 200, {"data_snapshot_id": int(did), "file_count": request.json()["file_count"]}

    def _upload(self, request, did):
        snapshot = self.snapshots[int(did)]
        name = base64.b64decode(request.headers["Filename"], validate=True).decode()
        self.files[int(did)].append((name, request.body))
        return 200, snapshot

    def _internal_upload(self, request):
        parts = request.multipart()
        fields = {name: content.decode() for name, filename, content in parts if filename is None}
        status, snapshot = self._create(fields["name"], fields.get("description"), True)
        for name, filename, content in parts:
            if name == "file":
                self.files[snapshot["id"]].append((filename, content))
        return 201, {"data_snapshot": snapshot, "user_id": fields.get("user_id")}

    def _snippet(self, request, did=None):  # noqa: ARG002
        return 200, {"code_snippet": "from halvin.dataset.methods import ..."}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self, platform: Platform) -> Optional[bytes]:
        if platform.read_pace is None:
            return read_body(self)
        block, pause = platform.read_pace
        left = int(self.headers.get("Content-Length", 0))
        chunks = []
        while left:
            chunk = self.rfile.read(min(block, left))
            if not chunk:
                return None  # the client gave up
            chunks.append(chunk)
            left -= len(chunk)
            time.sleep(pause)
        return b"".join(chunks)

    def _trickle(self, platform: Platform, status: int, raw: bytes) -> None:
        head = (f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(raw)}\r\n\r\n").encode()
        slow = head + raw if platform.trickle_headers else raw
        try:
            if not platform.trickle_headers:
                self.wfile.write(head)
            for byte in slow:
                self.wfile.write(bytes((byte,)))
                time.sleep(platform.trickle)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up

    def _handle(self):
        platform: Platform = self.server.platform
        url = urllib.parse.urlsplit(self.path)
        body = self._read_body(platform)
        if body is None:
            self.close_connection = True
            return
        request = Request(self.command, url.path, urllib.parse.parse_qsl(url.query, keep_blank_values=True),
                          dict(self.headers.items()), body)
        with platform.lock:
            platform.requests.append(request)
            override = platform.overrides.get((request.method, request.path))
            if override is not None:
                status, raw = override
            else:
                status, answer = platform.handle(request)
                raw = json.dumps(answer).encode()
            request.answer = raw
        if platform.trickle is not None:
            self._trickle(platform, status, raw)
            return
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    do_GET = do_POST = _handle


class PlatformServer:
    """The platform stand-in on 127.0.0.1 with a free port, served from a thread."""

    def __init__(self) -> None:
        self.platform = Platform()
        self._serving = local_server(_Handler, platform=self.platform)
        self.url = ""

    def __enter__(self) -> "PlatformServer":
        self.url = server_url(self._serving.__enter__())
        return self

    def __exit__(self, *exc) -> None:
        self._serving.__exit__(*exc)
