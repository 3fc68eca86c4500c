"""Loopback HTTP servers for the adapter tests: an Ollama-like and an OpenAI-compatible one.

Each server records every request (method, path, headers, body) and answers each path with a
reply function; tests replace replies to show a server's faults. Replies write raw HTTP, so
streams can be chunked or not, stall, break off, or hold bytes that are not UTF-8.
"""

import json
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Dict, Iterable, List


@dataclass
class Request:
    method: str
    path: str
    headers: Dict[str, str]
    body: bytes

    @property
    def json(self):
        return json.loads(self.body)


Reply = Callable[[BaseHTTPRequestHandler, Request], None]


def write_head(handler, status=200, reason="OK", headers=()):
    handler.wfile.write(f"HTTP/1.1 {status} {reason}\r\n".encode())
    for name, value in headers:
        handler.wfile.write(f"{name}: {value}\r\n".encode())
    handler.wfile.write(b"\r\n")


def json_reply(value, status=200, reason="OK") -> Reply:
    """The value as a JSON body with its length."""
    return raw_reply(json.dumps(value).encode(), status, reason)


def raw_reply(body: bytes, status=200, reason="OK", content_type="application/json") -> Reply:
    def reply(handler, request):
        write_head(handler, status, reason, [("Content-Type", content_type), ("Content-Length", len(body))])
        handler.wfile.write(body)

    return reply


def stream_reply(lines: Iterable[bytes], chunked=True, stall_after=None, pause=0.0) -> Reply:
    """The lines as one streamed body, each line in its own chunk (or, not chunked, a body
    that ends when the connection closes). `stall_after` seconds of silence follow the lines."""

    def reply(handler, request):
        headers = [("Content-Type", "text/event-stream")]
        write_head(handler, headers=headers + ([("Transfer-Encoding", "chunked")] if chunked else []))
        for line in lines:
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(line), line) if chunked else line)
            handler.wfile.flush()
            if pause:
                time.sleep(pause)
        if stall_after:
            time.sleep(stall_after)
        if chunked:
            handler.wfile.write(b"0\r\n\r\n")

    return reply


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        request = Request(self.command, self.path, dict(self.headers.items()), self.rfile.read(length))
        server = self.server.owner
        server.requests.append(request)
        reply = server.replies.get(self.path.split("?")[0])
        if reply is None:
            raw_reply(b'{"error": "not found"}', 404, "Not Found")(self, request)
        else:
            reply(self, request)
        self.close_connection = True

    do_GET = do_POST = do_DELETE = _serve


class Server:
    """A threaded HTTP server on 127.0.0.1 (a free port) answering from `replies`."""

    def __init__(self, replies: Dict[str, Reply]):
        self.replies = dict(replies)
        self.requests: List[Request] = []
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The Ollama REST API.

OLLAMA_MODELS = [
    {"name": "llama3.2:3b", "size": 4_500_000_000,
     "details": {"family": "llama", "quantization_level": "Q4_K_M", "parameter_size": "3.2B"}},
    {"name": "nomic-embed-text:latest", "size": 274_302_450,
     "details": {"family": "nomic-bert", "quantization_level": "F16", "parameter_size": "137M"}},
]


def ollama_lines(pieces, done_content=""):
    """Ollama's stream: one JSON object per line, the last with "done" true."""
    lines = [json.dumps({"model": "m", "message": {"role": "assistant", "content": p}, "done": False}).encode() + b"\n"
             for p in pieces]
    return lines + [json.dumps({"message": {"role": "assistant", "content": done_content}, "done": True}).encode()
                    + b"\n"]


def ollama_chat(pieces=("Hel", "lo", "!")) -> Reply:
    def reply(handler, request):
        if request.json.get("stream"):
            stream_reply(ollama_lines(pieces))(handler, request)
        else:
            json_reply({"message": {"role": "assistant", "content": "".join(pieces)}, "done": True})(handler, request)

    return reply


def ollama_replies() -> Dict[str, Reply]:
    return {
        "/api/version": json_reply({"version": "0.5.7"}),
        "/api/tags": json_reply({"models": OLLAMA_MODELS}),
        "/api/pull": json_reply({"status": "success"}),
        "/api/generate": json_reply({"response": "", "done": True}),
        "/api/chat": ollama_chat(),
    }


# The OpenAI-compatible API.

def sse_chunk(content=None, role=None) -> bytes:
    delta = {}
    if role is not None:
        delta["role"] = role
    if content is not None:
        delta["content"] = content
    return b"data: " + json.dumps({"id": "c1", "object": "chat.completion.chunk",
                                   "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}).encode() + b"\n\n"


def sse_lines(pieces) -> List[bytes]:
    """A server's event stream: a comment, the role, the pieces, [DONE]."""
    return [b": ping\n\n", sse_chunk(role="assistant")] + [sse_chunk(p) for p in pieces] + [b"data: [DONE]\n\n"]


def openai_chat(pieces=("Hel", "lo", "!")) -> Reply:
    def reply(handler, request):
        if request.json.get("stream"):
            stream_reply(sse_lines(pieces))(handler, request)
        else:
            json_reply({"id": "c1", "object": "chat.completion", "choices": [
                {"index": 0, "message": {"role": "assistant", "content": "".join(pieces)},
                 "finish_reason": "stop"}]})(handler, request)

    return reply


def openai_replies(model_ids=("org/Model-7B-Instruct-GGUF", "other")) -> Dict[str, Reply]:
    return {
        "/v1/models": json_reply({"object": "list", "data": [{"id": m, "object": "model"} for m in model_ids]}),
        "/v1/chat/completions": openai_chat(),
    }
