"""Remote model files: hub addresses, and reading only a file's header over HTTP range requests."""

import os
import re
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass
from typing import Any, Dict, Optional

from velmora.commands._shared import terminal_safe

DEFAULT_HUB = "https://huggingface.co"
HUB_PREFIX = "hub:"
DEFAULT_REVISION = "main"
TIMEOUT_SECONDS = 30
# The first range request covers most small headers; later ones double, up to a bound, so
# a large tokenizer costs a few requests and what is fetched past the header stays below
# one request (at most 2 MiB).
FIRST_RANGE = 64 * 1024
LARGEST_RANGE = 2 * 1024 * 1024
_CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+|\*)$")
_UNSATISFIED_RANGE = re.compile(r"bytes \*/(\d+)$")


class RemoteError(Exception):
    """A remote file that cannot be read as asked, with a message for the user."""


def hub_address() -> str:
    """The hub's base address: VELMORA_HUB, else the public hub."""
    return (os.environ.get("VELMORA_HUB") or DEFAULT_HUB).rstrip("/")


def is_remote(text: str) -> bool:
    """Whether a model argument names a remote file (an HTTP(S) address or hub:ORG/REPO/FILE)."""
    return text.startswith(("http://", "https://", HUB_PREFIX))


def hub_file_url(repo: str, filename: str, revision: str = DEFAULT_REVISION) -> str:
    """The hub's resolve address of one file of a repository."""
    quote = urllib.parse.quote
    return f"{hub_address()}/{quote(repo)}/resolve/{quote(revision, safe='')}/{quote(filename)}"


def remote_url(text: str) -> str:
    """The HTTP(S) address of a remote model argument; hub:ORG/REPO/FILE.gguf is resolved against the hub."""
    if not text.startswith(HUB_PREFIX):
        return text
    parts = text[len(HUB_PREFIX):].split("/")
    if len(parts) < 3 or not all(parts):
        raise RemoteError(f"{text}: expected hub:ORG/REPO/FILE.gguf")
    return hub_file_url("/".join(parts[:2]), "/".join(parts[2:]))


def file_name_of(url: str) -> str:
    """The last path segment of an address, unquoted."""
    return urllib.parse.unquote(urllib.parse.urlsplit(url).path.rsplit("/", 1)[-1])


class _HttpOnlyRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects (the hub sends files to a storage host; the request's headers,
    its range included, go along) but only to HTTP(S) addresses."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme not in ("http", "https"):
            raise RemoteError(f"{req.full_url}: redirected to a non-HTTP address")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


_opener = urllib.request.build_opener(_HttpOnlyRedirects)


def open_url(url: str, headers: Optional[Dict[str, str]] = None):
    """Opens an address with the given headers; errors other than HTTP statuses become
    RemoteError. HTTP error statuses come back as responses with their code."""
    from velmora import __version__

    request = urllib.request.Request(
        url, headers={"Accept-Encoding": "identity", "User-Agent": f"velmora/{__version__}", **(headers or {})})
    try:
        return _opener.open(request, timeout=TIMEOUT_SECONDS)
    except urllib.error.HTTPError as error:
        return error
    except (urllib.error.URLError, OSError) as error:
        reason = getattr(error, "reason", error)
        raise RemoteError(f"cannot reach {url}: {reason}") from error


def http_failure(url: str, response) -> RemoteError:
    return RemoteError(f"{url}: the server answered {response.status} {terminal_safe(str(response.reason))}")


def read_exactly(response, count: int, url: str) -> bytes:
    """`count` bytes of a body; a body that ends first is a server fault."""
    chunks, got = [], 0
    while got < count:
        chunk = response.read(min(count - got, 1 << 20))
        if not chunk:
            raise RemoteError(f"{url}: the server sent {got} of the {count} bytes it announced")
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


@dataclass
class ContentRange:
    start: int
    end: int  # inclusive
    total: Optional[int]


def content_range(response, url: str) -> ContentRange:
    """The Content-Range of a 206 answer, checked against its Content-Length."""
    match = _CONTENT_RANGE.match(response.headers.get("Content-Range", "").strip())
    if not match:
        raise RemoteError(f"{url}: a partial answer without a usable Content-Range")
    start, end = int(match[1]), int(match[2])
    total = None if match[3] == "*" else int(match[3])
    length = response.headers.get("Content-Length")
    if end < start or (total is not None and end >= total) or (
            length is not None and length.isdigit() and int(length) != end - start + 1):
        raise RemoteError(f"{url}: the server's lengths disagree (Content-Range {match[0]}, "
                          f"Content-Length {terminal_safe(str(length))})")
    return ContentRange(start, end, total)


def strong_etag(response) -> Optional[str]:
    """The entity tag if it is a strong one (only those may guard a range)."""
    tag = response.headers.get("ETag")
    return tag if tag and not tag.startswith("W/") else None


class RangeReader:
    """A read(n) stream over a remote file that fetches only what is read, by range
    requests that grow as reading goes on. It counts what it transferred. The file must
    not change between requests (guarded by If-Range on a strong entity tag)."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.size: Optional[int] = None
        self.etag: Optional[str] = None
        self.transferred = 0
        self.requests = 0
        self._buffer = b""
        self._pos = 0
        self._next = 0  # file offset of the byte after the buffer
        self._window = FIRST_RANGE

    def read(self, n: int = -1) -> bytes:
        if self._pos == len(self._buffer):
            self._fetch()
        stop = len(self._buffer) if n < 0 else min(len(self._buffer), self._pos + n)
        chunk = self._buffer[self._pos:stop]
        self._pos = stop
        return chunk

    def _fetch(self) -> None:
        start = self._next
        if self.size is not None and start >= self.size:
            return
        end = start + self._window - 1
        self._window = min(self._window * 2, LARGEST_RANGE)
        headers = {"Range": f"bytes={start}-{end}"}
        if self.etag:
            headers["If-Range"] = self.etag
        self.requests += 1
        with open_url(self.url, headers) as response:
            if response.status == 416:
                total = _UNSATISFIED_RANGE.match(response.headers.get("Content-Range", "").strip())
                self.size = int(total[1]) if total else start
                self._take(b"")
                return
            if response.status == 200:
                self._whole_file(response, start, end)
                return
            if response.status != 206:
                raise http_failure(self.url, response)
            span = content_range(response, self.url)
            if span.start != start:
                raise RemoteError(f"{self.url}: asked for bytes from {start}, the server sent them from {span.start}")
            if self.size is not None and span.total is not None and span.total != self.size:
                raise RemoteError(f"{self.url}: the file changed on the server while it was read")
            if span.total is not None:
                self.size = span.total
            if self.etag is None:
                self.etag = strong_etag(response)
            self._take(read_exactly(response, span.end - span.start + 1, self.url))

    def _whole_file(self, response, start: int, end: int) -> None:
        """A 200 answer: the server ignored the range, or (with If-Range) the file changed.
        A file no larger than the range asked for is taken as it is; anything larger is
        refused rather than downloaded whole."""
        if start > 0:
            raise RemoteError(f"{self.url}: the file changed on the server while it was read")
        length = response.headers.get("Content-Length")
        if length is None or not length.isdigit() or int(length) > end + 1:
            raise RemoteError(
                f"{self.url}: the server ignores range requests (it answered with the whole file"
                f"{'' if length is None else f' of {int(length):,} bytes' if length.isdigit() else ''}); "
                "refusing to download it to read the header")
        data = read_exactly(response, int(length), self.url)
        self.size = len(data)
        self._take(data)

    def _take(self, data: bytes) -> None:
        self.transferred += len(data)
        self._buffer, self._pos = data, 0
        self._next += len(data)


@dataclass
class RemoteModel:
    """What reading a remote header gives: the address, the file's size, the parsed
    header (velmora.engine.reader.GgufHeader) and the derived ModelSpec."""

    url: str
    size: int
    header: Any
    spec: Any
    transferred: int
    requests: int
    etag: Optional[str]


def read_remote_model(text: str) -> RemoteModel:
    """Reads the header of a remote GGUF file (an HTTP(S) address or hub:ORG/REPO/FILE.gguf),
    transferring only the bytes the header takes (plus at most one range request's worth),
    and derives its ModelSpec. Raises RemoteError with a message for the user."""
    import struct

    from velmora.engine.reader import model_spec_from_metadata, read_gguf_header

    url = remote_url(text)
    stream = RangeReader(url)
    try:
        header = read_gguf_header(stream)
    except ValueError as error:  # "Not a GGUF file", unknown value types, impossible tensor sizes
        raise RemoteError(f"{url}: {error}") from error
    except (struct.error, OverflowError) as error:
        raise RemoteError(f"{url}: the GGUF header ends early or is corrupt ({error})") from error
    if stream.size is None:
        raise RemoteError(f"{url}: the server did not say how large the file is")
    spec = model_spec_from_metadata(header.metadata, stream.size, file_name_of(url))
    return RemoteModel(url, stream.size, header, spec, stream.transferred, stream.requests, stream.etag)
