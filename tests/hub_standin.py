"""A model hub stand-in on 127.0.0.1 for tests and benchmarks: a hub server (model-info endpoint,
file resolve answered by a redirect) and a storage server that honours range requests and
entity tags, counting every byte it sends."""

from __future__ import annotations

import hashlib
import json
import re
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Dict, List, Optional
from urllib.parse import unquote

_RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


@dataclass
class Served:
    """One file of the storage server."""

    path: Path
    sha256: Optional[str]
    etag: str
    listed_sha256: Optional[str] = None  # what the listing claims (a corrupted copy keeps the true one)


@dataclass
class Log:
    """What the storage server was asked and sent."""

    requests: List[Dict[str, str]] = field(default_factory=list)
    bytes_sent: int = 0


class Storage:
    """The storage host: files by name at /files/NAME."""

    def __init__(self) -> None:
        self.files: Dict[str, Served] = {}
        self.log = Log()
        self.ignore_ranges = False
        # A lying server: "short" sends half the body it announces, "shifted" sends a
        # Content-Range one byte off the range asked for; "broken" ends bodies over 4 MiB
        # halfway (a download whose connection breaks, header reads unharmed).
        self.fault: Optional[str] = None
        # A pause after this many bytes of a 200 or 206 body (until `resume` is set).
        self.stall_after: Optional[int] = None
        self.resume = threading.Event()
        self.stalled = threading.Event()
        self.server = _serve(self._handler())
        self.url = f"http://127.0.0.1:{self.server.server_port}"

    def add(self, name: str, path: Path, corrupt_at: Optional[int] = None, hashed: bool = True) -> Served:
        """Serves `path` as NAME; `corrupt_at` serves a copy with that byte flipped (the
        listing still gives the true checksum); a file not `hashed` (a huge sparse one) is
        listed without a checksum."""
        sha = _sha256(path) if hashed else None
        if corrupt_at is not None:
            data = bytearray(path.read_bytes())
            data[corrupt_at] ^= 0xFF
            path = path.with_name(path.name + ".corrupt")
            path.write_bytes(bytes(data))
        stat = path.stat()
        etag = f'"{sha[:20]}"' if sha else f'"{stat.st_size:x}-{stat.st_mtime_ns:x}"'
        served = Served(path, sha, etag, sha)
        self.files[name] = served
        return served

    def _handler(self):
        storage = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                storage.log.requests.append({"path": self.path, **dict(self.headers)})
                served = storage.files.get(self.path.removeprefix("/files/"))
                if served is None:
                    self.send_error(404)
                    return
                size = served.path.stat().st_size
                start, end = 0, size - 1
                match = _RANGE.match(self.headers.get("Range", ""))
                if_range = self.headers.get("If-Range")
                partial = match and not storage.ignore_ranges and (if_range is None or if_range == served.etag)
                if partial:
                    start = int(match[1])
                    end = min(int(match[2]), size - 1) if match[2] else size - 1
                    if start >= size:
                        self.send_response(416)
                        self.send_header("Content-Range", f"bytes */{size}")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    self.send_response(206)
                    shift = 1 if storage.fault == "shifted" else 0
                    self.send_header("Content-Range", f"bytes {start + shift}-{end + shift}/{size}")
                else:
                    self.send_response(200)
                    self.send_header("Accept-Ranges", "none" if storage.ignore_ranges else "bytes")
                self.send_header("Content-Length", str(end - start + 1))
                self.send_header("ETag", served.etag)
                self.end_headers()
                count = end - start + 1
                cut = storage.fault == "short" or (storage.fault == "broken" and count > 4 << 20)
                self._send(served.path, start, count // 2 if cut else count)
                if cut:
                    self.close_connection = True

            def _send(self, path: Path, start: int, count: int):
                sent = 0
                with open(path, "rb") as f:
                    f.seek(start)
                    while sent < count:
                        step = min(count - sent, 1 << 16)
                        if storage.stall_after is not None and sent + step > storage.stall_after \
                                and not storage.resume.is_set():
                            step = max(storage.stall_after - sent, 0)
                            if step == 0:
                                storage.stalled.set()
                                storage.resume.wait(30)
                                continue
                        chunk = f.read(step)
                        try:
                            self.wfile.write(chunk)
                            self.wfile.flush()
                        except (BrokenPipeError, ConnectionResetError):
                            return
                        sent += len(chunk)
                        storage.log.bytes_sent += len(chunk)

        return Handler

    def close(self) -> None:
        self.resume.set()
        self.server.shutdown()
        self.server.server_close()


class Hub:
    """The hub: /api/models/ORG/REPO lists a repository, /ORG/REPO/resolve/main/FILE
    redirects to the storage host."""

    def __init__(self, storage: Storage) -> None:
        self.storage = storage
        self.repos: Dict[str, List[dict]] = {}
        self.targets: Dict[tuple, str] = {}  # (repo, listed name) -> storage name
        self.server = _serve(self._handler())
        self.url = f"http://127.0.0.1:{self.server.server_port}"

    def add_repo(self, repo: str, files: Dict[str, str]) -> None:
        """A repository whose listing names `files` (listed name -> storage name)."""
        siblings = []
        for listed, stored in files.items():
            served = self.storage.files[stored]
            size = served.path.stat().st_size
            lfs = {"size": size, "pointerSize": 134}
            if served.listed_sha256:
                lfs["sha256"] = served.listed_sha256
            siblings.append({"rfilename": listed, "size": size, "lfs": lfs})
        self.repos[repo] = siblings
        self.targets.update({(repo, listed): stored for listed, stored in files.items()})

    def _handler(self):
        hub = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path.startswith("/api/models/"):
                    siblings = hub.repos.get(path.removeprefix("/api/models/"))
                    if siblings is None:
                        self.send_error(404)
                        return
                    body = json.dumps({"id": path.removeprefix("/api/models/"), "siblings": siblings}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                match = re.match(r"/([^/]+/[^/]+)/resolve/main/(.+)$", path)
                stored = match and hub.targets.get((match[1], unquote(match[2])))
                if not stored:
                    self.send_error(404)
                    return
                self.send_response(302)
                self.send_header("Location", f"{hub.storage.url}/files/{stored}")
                self.send_header("Content-Length", "0")
                self.end_headers()

        return Handler

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _serve(handler) -> ThreadingHTTPServer:
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
